/*
 * Exercises the mutex, event, thread and sleep primitives with real threads. A typical test hands
 * a small shared struct to a thread function, waits until the thread has reached a known state,
 * acts on it, and then joins it before reading the results. Progress is mostly detected through
 * WaiterCount, atomics or exit codes rather than by sleeping, so a broken primitive tends to show
 * up as a hang. Thread functions are plain function pointers, which is why lambdas capture nothing
 * and reach their data through the argument or through statics. Misuse is checked by counting the
 * messages an AssertionRecorder collects.
 */
#include "core/thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "core/assertion_recorder.h"
#include "core/syscall_filter.h"
#include "support/run_in_child.h"

namespace Common {
namespace {

using TestSupport::AssertionRecorder;

// Waits (without limit: a hang is the failure) until pred holds.
template <typename Pred>
void SpinUntil(Pred pred) {
    while (!pred()) sched_yield();
}

// Uses the monotonic clock, so a change of the system time cannot distort a measured wait.
double ElapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// ---- Mutex ----

struct Counter {
    // Guards value, which is deliberately not atomic: without mutual exclusion, overlapping
    // increments would be lost.
    Mutex mutex;
    uint64_t value = 0;
};

uint32_t IncrementMany(void* argument) {
    auto* counter = static_cast<Counter*>(argument);
    for (int i = 0; i < 200000; ++i) {
        counter->mutex.Lock();
        ++counter->value;
        counter->mutex.Unlock();
    }
    return 0;
}

TEST(MutexTest, EightThreadsCountExactly) {
    Counter counter;
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 8; ++i)
        threads.push_back(std::make_unique<Thread>(IncrementMany, &counter));
    // All threads are joined before value is read without the lock.
    for (auto& thread : threads) thread->Wait();
    EXPECT_EQ(counter.value, 8u * 200000u);
}

TEST(MutexTest, OwnerLocksAgainAndNeedsEveryUnlock) {
    Mutex mutex;
    EXPECT_EQ(mutex.Lock(), 0);
    EXPECT_EQ(mutex.Lock(), 0);
    EXPECT_EQ(mutex.Unlock(), 0);
    // Still held once: another thread cannot take it.
    static Mutex* shared;
    // The probe has to run on another thread, since the owner of a recursive mutex could simply
    // take it again. Its trylock result comes back as the exit code.
    shared = &mutex;
    Thread probe([](void*) -> uint32_t { return pthread_mutex_trylock(shared->Native()); },
                 nullptr);
    probe.Wait();
    EXPECT_EQ(probe.GetExitCode(), static_cast<uint32_t>(EBUSY));
    EXPECT_EQ(mutex.Unlock(), 0);
}

TEST(MutexTest, UnlockByNonOwnerIsReportedAndChangesNothing) {
    AssertionRecorder recorder;
    static Mutex mutex;
    mutex.Lock();
    Thread other([](void*) -> uint32_t { return static_cast<uint32_t>(mutex.Unlock()); }, nullptr);
    other.Wait();
    EXPECT_NE(other.GetExitCode(), 0u);
    EXPECT_EQ(recorder.Count("Probably unlock from non-owner thread!"), 1u);
    // Returns 0 only if the failed unlock by the other thread left this thread as owner.
    EXPECT_EQ(mutex.Unlock(), 0);  // the owner's level was kept
}

// constinit also turns this into a compile-time check: the build fails if the constructor can no
// longer be evaluated as a constant.
TEST(MutexTest, StaticMutexIsReadyBeforeInitialisers) {
    // Constant initialisation: no initialiser has to run first.
    static constinit Mutex early;
    EXPECT_EQ(early.Lock(), 0);
    EXPECT_EQ(early.Lock(), 0);
    EXPECT_EQ(early.Unlock(), 0);
    EXPECT_EQ(early.Unlock(), 0);
}

// ---- Event ----

TEST(EventTest, DeadlineCarriesMicroseconds) {
    // Adds milliseconds to a time in microseconds and carries into the seconds. In the first row
    // 999500 us + 1500 ms is 2499500 us, so 12 s becomes 14 s and 499500000 ns remain. The last
    // row adds 4294967 s and 294 ms, which would show an overflow in 32-bit arithmetic.
    struct Case {
        timeval now;
        uint32_t ms;
        timespec expected;
    } cases[] = {
        {{12, 999500}, 1500, {14, 499500000}},
        {{0, 0}, 0, {0, 0}},
        {{5, 1}, 999, {5, 999001000}},
        {{5, 999999}, 1, {6, 999000}},
        {{100, 250000}, 0xFFFFFFFE, {100 + 4294967, 544000000}},
    };
    for (const Case& c : cases) {
        const timespec got = detail::DeadlineAfter(c.now, c.ms);
        EXPECT_EQ(got.tv_sec, c.expected.tv_sec) << c.ms;
        EXPECT_EQ(got.tv_nsec, c.expected.tv_nsec) << c.ms;
    }
}

TEST(EventTest, AutoResetSignalWaitsForTheNextWait) {
    // The first argument selects manual reset, the second the initial state.
    Event event(false, false);
    EXPECT_FALSE(event.Wait(0));  // a poll does not block
    event.Set();
    EXPECT_TRUE(event.Wait(0));   // consumed ...
    EXPECT_FALSE(event.Wait(0));  // ... so the next one finds nothing
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Wait(30));
    // One millisecond of slack allows for rounding and for a different clock behind the wait.
    EXPECT_GE(ElapsedMs(start), 29.0);
}

// A signal is a state and not a count: two calls of Set satisfy one wait, and one Reset undoes
// both.
TEST(EventTest, SecondSetOnSignalledEventDoesNothing) {
    Event automatic(false, false);
    automatic.Set();
    automatic.Set();
    EXPECT_TRUE(automatic.Wait(0));
    EXPECT_FALSE(automatic.Wait(0));

    Event manual(true, false);
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));  // a waiter arriving between the two
    manual.Set();
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));
}

TEST(EventTest, InitiallySignalledAndInit) {
    Event event(false, true);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
    // Init on an existing event replaces both its mode and its state.
    event.Init(true, true);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0));  // manual reset now
    event.Destroy();
    event.Init(false, false);  // usable again after Destroy
    event.Set();
    EXPECT_TRUE(event.Wait(0));
}

// Shared by the test and one or more waiting threads, hence the atomic count of the waits that got
// the signal.
struct Waiting {
    Event* event;
    uint32_t ms;
    std::atomic<int> released{0};
};

// The exit code tells a signal (1) from a time-out (0).
uint32_t WaitOnce(void* argument) {
    auto* w = static_cast<Waiting*>(argument);
    const bool got = w->event->Wait(w->ms);
    if (got) ++w->released;
    return got ? 1 : 0;
}

TEST(EventTest, ManualResetReleasesAllWaitersAndStaysSignalled) {
    Event event(true, false);
    Waiting waiting{&event, kInfinite};
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 3; ++i) threads.push_back(std::make_unique<Thread>(WaitOnce, &waiting));
    // All three must be waiting before Set. A late thread would pass just because the event stays
    // signalled, which proves nothing about the release of waiters.
    SpinUntil([&] { return event.WaiterCount() == 3; });
    event.Set();
    for (auto& thread : threads) {
        thread->Wait();
        EXPECT_EQ(thread->GetExitCode(), 1u);
    }
    EXPECT_EQ(waiting.released.load(), 3);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.WaitInfinite());
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

// next hands each thread its number, and mutex guards order, which the threads append to after
// their release.
struct Ordered {
    Event event{false, false};
    Mutex mutex;
    std::vector<int> order;
    std::atomic<int> next{0};
};

uint32_t WaitAndRecord(void* argument) {
    auto* o = static_cast<Ordered*>(argument);
    // The number is taken before the wait. As the test starts the next thread only once this one
    // is in the waiter list, the numbers match the order of that list.
    const int me = o->next++;
    o->event.WaitInfinite();
    MutexGuard guard(o->mutex);
    o->order.push_back(me);
    return 0;
}

TEST(EventTest, AutoResetReleasesOldestWaiterOnly) {
    Ordered o;
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 3; ++i) {
        threads.push_back(std::make_unique<Thread>(WaitAndRecord, &o));
        // One at a time, so the list order is the start order.
        SpinUntil([&] { return o.event.WaiterCount() == static_cast<size_t>(i + 1); });
    }
    auto recorded = [&] {
        MutexGuard guard(o.mutex);
        return o.order.size();
    };
    for (size_t i = 1; i <= 3; ++i) {
        o.event.Set();
        // The released thread must have recorded itself before the next Set. Otherwise two
        // released threads would race for the mutex and could be recorded in the wrong order.
        SpinUntil([&] { return recorded() == i; });
        EXPECT_EQ(o.event.WaiterCount(), 3 - i);
        EXPECT_FALSE(o.event.Wait(0));  // the signal went to the waiter
    }
    for (auto& thread : threads) thread->Wait();
    EXPECT_EQ(o.order, (std::vector<int>{0, 1, 2}));
}

TEST(EventTest, TimedOutWaiterAndSetNeverBothTakeTheSignal) {
    // Time-outs racing with Set: the signal ends up either with the waiter or still in the event.
    Event event(false, false);
    for (int i = 0; i < 300; ++i) {
        // Time-outs of 0, 1 and 2 ms, together with a yield in every other round, vary which side
        // comes first.
        Waiting waiting{&event, static_cast<uint32_t>(i % 3)};
        Thread thread(WaitOnce, &waiting);
        if (i % 2 == 0) sched_yield();
        event.Set();
        // The thread's result is final only after the join. The poll that follows also consumes a
        // signal left in the event, so the next round starts unsignalled.
        thread.Wait();
        const int inEvent = event.Wait(0) ? 1 : 0;
        // A sum of 0 would mean a lost signal, a sum of 2 one that was delivered twice.
        ASSERT_EQ(waiting.released.load() + inEvent, 1) << "round " << i;
        ASSERT_EQ(event.WaiterCount(), 0u);
    }
}

TEST(EventTest, DestroyWithoutWaitersIsQuiet) {
    AssertionRecorder recorder;
    auto event = std::make_unique<Event>(false, true);
    event->Destroy();
    // Runs the destructor after an explicit Destroy while the recorder is still listening.
    event.reset();
    EXPECT_TRUE(recorder.Texts().empty());
}

// ---- Thread ----

TEST(ThreadTest, ExitCodeAfterWait) {
    static uint32_t seven = 7;
    Thread thread([](void* argument) -> uint32_t { return *static_cast<uint32_t*>(argument); },
                  &seven);
    // A value-initialised pthread_t stands for "no thread"; the handle returns to it once the
    // thread has been joined.
    EXPECT_NE(thread.GetHandle(), pthread_t{});
    thread.Wait();
    EXPECT_EQ(thread.GetExitCode(), 7u);
    EXPECT_EQ(thread.GetHandle(), pthread_t{});
    thread.Wait();  // without a thread: returns at once
}

TEST(ThreadTest, StartsWithEverySignalBlocked) {
    Thread thread(
        [](void*) -> uint32_t {
            sigset_t mask;
            // With a null set the call changes nothing and only reports the current mask.
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD, SIGPIPE, SIGHUP})
                if (!sigismember(&mask, signal)) return 0;
            return 1;
        },
        nullptr);
    thread.Wait();
    EXPECT_EQ(thread.GetExitCode(), 1u);
    // The caller's own mask is restored.
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGTERM));
}

TEST(ThreadTest, TimedWait) {
    Event release(true, false);
    // The thread cannot end before release is set, so both waits before that must time out.
    Thread thread(
        [](void* e) -> uint32_t { return static_cast<Event*>(e)->WaitInfinite() ? 3 : 4; },
        &release);
    EXPECT_FALSE(thread.TimedWait(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(thread.TimedWait(20));
    EXPECT_GE(ElapsedMs(start), 19.0);
    // A time-out leaves the thread unjoined, so a later wait can still collect it.
    EXPECT_NE(thread.GetHandle(), pthread_t{});
    release.Set();
    EXPECT_TRUE(thread.TimedWait(kInfinite));
    EXPECT_EQ(thread.GetHandle(), pthread_t{});  // joined
    EXPECT_EQ(thread.GetExitCode(), 3u);
    EXPECT_TRUE(thread.TimedWait(0));  // ended: true at once
}

TEST(ThreadTest, TimedWaitZeroJoinsFinishedThread) {
    Thread thread([](void*) -> uint32_t { return 5; }, nullptr);
    // The exit code is visible before the thread has really ended, so TimedWait(0) may still
    // return false for a while.
    SpinUntil([&] { return thread.GetExitCode() == 5; });
    // The function has returned; the thread ends a moment later.
    while (!thread.TimedWait(0)) sched_yield();
    EXPECT_EQ(thread.GetHandle(), pthread_t{});
}

// inside tells the test how far the thread has come; after would show that code behind the
// blocking call was still executed.
struct Blocked {
    Event event{false, false};
    Mutex mutex;
    std::atomic<bool> inside{false};
    std::atomic<bool> after{false};
};

TEST(ThreadTest, TerminateEndsThreadBlockedInEventWait) {
    Blocked b;
    Thread thread(
        [](void* argument) -> uint32_t {
            auto* blocked = static_cast<Blocked*>(argument);
            blocked->inside = true;
            blocked->event.WaitInfinite();
            blocked->after = true;
            return 0;
        },
        &b);
    // inside is set before the wait begins, so only the waiter count proves that the thread has
    // reached it.
    SpinUntil([&] { return b.event.WaiterCount() == 1; });
    thread.Terminate();
    EXPECT_EQ(thread.GetHandle(), pthread_t{});
    // All bits set marks a thread that was ended instead of returning. Terminate has joined it as
    // well, since the handle is already cleared.
    EXPECT_EQ(thread.GetExitCode(), 0xFFFFFFFFu);
    EXPECT_FALSE(b.after.load());
    // The event was left consistent: no stale waiter, and it still works.
    EXPECT_EQ(b.event.WaiterCount(), 0u);
    b.event.Set();
    // The signal is still there, so the terminated waiter did not swallow it.
    EXPECT_TRUE(b.event.Wait(0));
    thread.Terminate();  // ended: nothing happens
    thread.Wait();
}

TEST(ThreadTest, TerminatedThreadReleasesTheLocksItHeld) {
    Blocked b;
    Thread thread(
        [](void* argument) -> uint32_t {
            auto* blocked = static_cast<Blocked*>(argument);
            // Its destructor has to run while the thread is being ended, or the mutex would stay
            // locked for good.
            MutexGuard guard(blocked->mutex);
            blocked->inside = true;
            blocked->event.WaitInfinite();
            return 0;
        },
        &b);
    SpinUntil([&] { return b.event.WaiterCount() == 1; });
    thread.Terminate();
    // Zero means that this thread now holds the mutex, so it has to unlock it again.
    EXPECT_EQ(pthread_mutex_trylock(b.mutex.Native()), 0);
    b.mutex.Unlock();
}

TEST(ThreadTest, TerminateEndsThreadInSleep) {
    Blocked b;
    Thread thread(
        [](void* argument) -> uint32_t {
            auto* blocked = static_cast<Blocked*>(argument);
            MutexGuard guard(blocked->mutex);
            blocked->inside = true;
            for (;;) SleepMs(1000);
        },
        &b);
    // Set after the lock is taken, so the mutex is certainly held when Terminate is called. The
    // loop has no exit, which leaves termination as the only way out.
    SpinUntil([&] { return b.inside.load(); });
    thread.Terminate();
    EXPECT_EQ(thread.GetExitCode(), 0xFFFFFFFFu);
    EXPECT_EQ(pthread_mutex_trylock(b.mutex.Native()), 0);
    b.mutex.Unlock();
}

struct SelfEnding {
    // Holds the thread back until self has been assigned; the thread starts running before the
    // test can store the pointer.
    Event ready{true, false};
    Thread* self = nullptr;
    std::atomic<bool> after{false};
};

TEST(ThreadTest, TerminateFromTheThreadItself) {
    SelfEnding s;
    Thread thread(
        [](void* argument) -> uint32_t {
            auto* me = static_cast<SelfEnding*>(argument);
            me->ready.WaitInfinite();
            me->self->Terminate();
            me->after = true;
            return 1;
        },
        &s);
    s.self = &thread;
    s.ready.Set();
    EXPECT_TRUE(thread.TimedWait(kInfinite));
    EXPECT_FALSE(s.after.load());
    EXPECT_EQ(thread.GetExitCode(), 0xFFFFFFFFu);
}

TEST(ThreadTest, WaitByTheThreadItselfIsReported) {
    AssertionRecorder recorder;
    SelfEnding s;
    Thread thread(
        [](void* argument) -> uint32_t {
            auto* me = static_cast<SelfEnding*>(argument);
            me->ready.WaitInfinite();
            me->self->Wait();  // must return instead of deadlocking
            return 2;
        },
        &s);
    s.self = &thread;
    s.ready.Set();
    thread.Wait();
    // The thread went on past its refused Wait and returned normally.
    EXPECT_EQ(thread.GetExitCode(), 2u);
    EXPECT_EQ(recorder.Count("Data->Handle != pthread_self()"), 1u);
}

TEST(ThreadTest, DestroyWithoutWaitIsReportedAndDetaches) {
    AssertionRecorder recorder;
    // Statics, because the detached thread still uses them after its Thread object is gone.
    static Event done(true, false);
    static std::atomic<bool> ran{false};
    {
        Thread thread(
            [](void*) -> uint32_t {
                // Keeps the function running while the enclosing block ends and destroys the
                // Thread object.
                SleepMs(10);
                ran = true;
                done.Set();
                return 0;
            },
            nullptr);
    }
    EXPECT_EQ(recorder.Count("Wait() not called for destroying thread."), 1u);
    EXPECT_TRUE(done.WaitInfinite());  // the detached thread ran on
    EXPECT_TRUE(ran.load());
}

// On Linux the priority range of the time-sharing policy is just 0, so every level maps to the
// same value and reads back as 0.
TEST(ThreadTest, PriorityUnderTimeSharingIsAlwaysLowest) {
    Event release(true, false);
    Thread thread([](void* e) -> uint32_t { return static_cast<Event*>(e)->WaitInfinite(); },
                  &release);
    for (int level : {0, 1, 2, 3, 7}) {
        thread.SetPriority(level);
        EXPECT_EQ(thread.GetPriority(), 0) << level;
    }
    release.Set();
    thread.Wait();
}

TEST(ThreadTest, PriorityLevelsUnderRealTimePolicy) {
    Event release(true, false);
    Thread thread([](void* e) -> uint32_t { return static_cast<Event*>(e)->WaitInfinite(); },
                  &release);
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(thread.GetHandle(), SCHED_FIFO, &param) != 0) {
        // The thread must be released and joined before skipping too, as it is blocked on a local
        // event.
        release.Set();
        thread.Wait();
        GTEST_SKIP() << "no permission for a real-time policy";
    }
    const int min = sched_get_priority_min(SCHED_FIFO);
    const int max = sched_get_priority_max(SCHED_FIFO);
    // Asks the system for the real priority, so SetPriority is checked independently of
    // GetPriority.
    auto current = [&] {
        int policy;
        sched_param p;
        pthread_getschedparam(thread.GetHandle(), &policy, &p);
        return p.sched_priority;
    };
    thread.SetPriority(3);
    EXPECT_EQ(current(), max);
    EXPECT_EQ(thread.GetPriority(), 3);
    thread.SetPriority(2);
    // With the usual Linux range of 1 to 99, level 3 gives 99, level 2 gives 50, level 1 gives 49
    // and level 0 gives 1.
    EXPECT_EQ(current(), (min + max) / 2);
    EXPECT_EQ(thread.GetPriority(), 2);
    thread.SetPriority(1);
    EXPECT_EQ(current(), (min + max) / 2 - 1);
    EXPECT_EQ(thread.GetPriority(), 1);
    thread.SetPriority(0);
    EXPECT_EQ(current(), min);
    EXPECT_EQ(thread.GetPriority(), 0);
    thread.SetPriority(9);  // unknown level: unchanged
    EXPECT_EQ(current(), min);
    release.Set();
    thread.Wait();
}

TEST(ThreadTest, PriorityOfAThreadWithoutHandleIsReported) {
    AssertionRecorder recorder;
    Thread thread([](void*) -> uint32_t { return 0; }, nullptr);
    thread.Wait();
    thread.SetPriority(3);
    // Without a handle the answer is 2, whatever was set before. Both calls report, hence the
    // count of two below.
    EXPECT_EQ(thread.GetPriority(), 2);
    EXPECT_EQ(recorder.Count("Assertion failed: Data->Handle,"), 2u);
}

TEST(ThreadTest, CreationFailureLeavesAnObjectWithoutThreadInChild) {
    // The filter cannot be removed once installed, so it must be confined to a child process.
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        // Both calls are denied because the C library may create threads with either one. Exit
        // code 77 tells the parent to skip.
        if (!TestSupport::DenySystemCalls({{SYS_clone, EAGAIN}, {SYS_clone3, EAGAIN}})) return 77;
        AssertionRecorder recorder;
        Thread thread([](void*) -> uint32_t { return 1; }, nullptr);
        EXPECT_EQ(recorder.Count("pthread_create failed"), 1u);
        EXPECT_EQ(thread.GetHandle(), pthread_t{});
        EXPECT_TRUE(thread.TimedWait(kInfinite));  // nothing to wait for
        thread.Terminate();
        thread.Wait();
        // The function never ran, so the exit code is the same as for a terminated thread.
        EXPECT_EQ(thread.GetExitCode(), 0xFFFFFFFFu);
        return 0;
    });
    if (result.exitCode == 77) GTEST_SKIP() << "seccomp filters are not available";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// ---- SleepMs ----

std::atomic<int> g_signals{0};

TEST(SleepTest, SleepsTheWholeTimeThroughSignals) {
    struct sigaction action {};
    action.sa_handler = [](int) { ++g_signals; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the sleep is interrupted
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    g_signals = 0;
    static pthread_t sleeper;
    // pthread_kill aims at this very thread, so the signals interrupt its sleep and nobody else's.
    sleeper = pthread_self();
    Thread interrupter(
        [](void*) -> uint32_t {
            // The signals arrive after about 40, 80 and 120 ms, well within the 250 ms sleep.
            for (int i = 0; i < 3; ++i) {
                SleepMs(40);
                pthread_kill(sleeper, SIGUSR1);
            }
            return 0;
        },
        nullptr);
    const auto start = std::chrono::steady_clock::now();
    SleepMs(250);
    const double elapsed = ElapsedMs(start);
    // Joined before the old handler returns: a late SIGUSR1 under the default action would end the
    // whole process.
    interrupter.Wait();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(elapsed, 249.0);
    EXPECT_EQ(g_signals.load(), 3);
}

}  // namespace
}  // namespace Common
