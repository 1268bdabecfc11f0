/*
 * Builds recursive mutexes, events and threads on pthreads. An Event links waiters that live on
 * the waiting threads' own stacks; Set fills a waiter's result slot and signals that waiter's
 * condition, and the waiter then unlinks itself. The event's lock is taken before a waiter's lock,
 * and Block holds only the latter. A Thread and the thread it starts share a reference-counted
 * record, so either may end first; its handle stays non-zero until the thread is joined or
 * detached. Cancellation is expected, so clean-up sits in destructors that run during unwinding.
 */
#include "core/thread.h"

#include <signal.h>
#include <sys/time.h>

#include <cerrno>

#include "core/assertion.h"

namespace Common {

void Mutex::Init() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The owner may lock again and must unlock as often. An unlock by another thread returns an
    // error, which Unlock reports.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

int Mutex::Destroy() noexcept {
    return pthread_mutex_destroy(&mutex_);
}

int Mutex::Lock() noexcept {
    return pthread_mutex_lock(&mutex_);
}

int Mutex::Unlock() {
    const int ret = pthread_mutex_unlock(&mutex_);
    if (ret != 0)
        AssertionFailed("ret == 0 && \"Probably unlock from non-owner thread!\"", __FILE__,
                        __LINE__);
    return ret;
}

// ---- Event ----

namespace {

// The result slot of a waiter whose wait timed out; Set skips it.
void* const kTimedOut = reinterpret_cast<void*>(~uintptr_t{0});

// Holds a plain POSIX mutex for a scope, also while a cancelled thread unwinds.
class PlainLock {
  public:
    explicit PlainLock(pthread_mutex_t* mutex) noexcept : mutex_(mutex) {
        pthread_mutex_lock(mutex_);
    }
    // A cancelled condition wait takes the mutex again before unwinding starts, so this unlock is
    // correct on that path too.
    ~PlainLock() { pthread_mutex_unlock(mutex_); }
    PlainLock(const PlainLock&) = delete;
    PlainLock& operator=(const PlainLock&) = delete;

  private:
    pthread_mutex_t* mutex_;
};

timespec DeadlineFromNow(uint32_t milliseconds) {
    timeval now;
    // Wall-clock time, because condition variables with default attributes measure their deadlines
    // on the realtime clock.
    gettimeofday(&now, nullptr);
    return detail::DeadlineAfter(now, milliseconds);
}

}  // namespace

// Each waiter has its own mutex and condition, so Set can wake exactly the one it has chosen.
struct Event::Waiter {
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Null while waiting, the event when Set released it, kTimedOut after a time-out.
    void* result = nullptr;
    Waiter* previous = nullptr;
    Waiter* next = nullptr;

    Waiter() = default;
    ~Waiter() {
        pthread_cond_destroy(&condition);
        pthread_mutex_destroy(&lock);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Blocks until Set releases this waiter or the time is up; returns the event that released
    // it, or null after a time-out.
    void* Block(uint32_t milliseconds) {
        PlainLock guard(&lock);
        // Set may have released this waiter between its entry in the list and this call; waiting
        // without the test would miss that signal.
        if (result == nullptr) {
            if (milliseconds == kInfinite) {
                while (result == nullptr) {
                    const int res = pthread_cond_wait(&condition, &lock);
                    if (res != 0)
                        AssertionFailed("res == 0 || !\"pthread_cond_wait() failed\"", __FILE__,
                                        __LINE__);
                }
            } else {
                // The deadline is fixed once, so wake-ups without a result do not lengthen the
                // wait.
                const timespec deadline = DeadlineFromNow(milliseconds);
                while (result == nullptr) {
                    const int res = pthread_cond_timedwait(&condition, &lock, &deadline);
                    if (res != 0 && res != EINTR) {
                        // Set may have filled the slot just as the time ran out, and then the
                        // release wins. Otherwise the mark makes a later Set pass over this waiter
                        // instead of spending its signal on it.
                        if (result == nullptr) result = kTimedOut;
                        break;
                    }
                }
            }
        }
        return result == kTimedOut ? nullptr : result;
    }
};

Event::~Event() {
    if (!destroyed_) Destroy();
}

// Revives a destroyed event, or gives a live one a new mode and state; threads already blocked are
// not woken here, even when it starts signalled.
void Event::Init(bool manualReset, bool initiallySignalled) {
    if (destroyed_) {
        lock_.Init();
        destroyed_ = false;
    }
    MutexGuard guard(lock_);
    manualReset_ = manualReset;
    signalled_ = initiallySignalled;
}

void Event::Destroy() {
    if (destroyed_) return;
    {
        // The inner scope ends before lock_.Destroy, since a mutex must not be destroyed while
        // held.
        MutexGuard guard(lock_);
        if (first_ != nullptr)
            AssertionFailed(
                "EVENT_DATA.Waiters->empty() || !\"Destroying Event which is being Wait()'ed for\"",
                __FILE__, __LINE__);
        first_ = last_ = nullptr;
    }
    lock_.Destroy();
    destroyed_ = true;
}

void Event::Set() {
    MutexGuard guard(lock_);
    if (signalled_) return;
    // Set before looking for waiters: an auto-reset release clears it again, and with nobody to
    // release it stays for the next Wait.
    signalled_ = true;
    ReleaseWaiters();
}

// The caller holds lock_. Released waiters remain linked until they wake, so a filled slot is
// skipped. With an auto-reset event and waiters A (timed out), B and C, oldest first, A is passed
// over, B is released and C keeps waiting; a manual-reset event releases B and C.
void Event::ReleaseWaiters() {
    for (Waiter* waiter = first_; waiter != nullptr; waiter = waiter->next) {
        PlainLock waiterGuard(&waiter->lock);
        if (waiter->result != nullptr) continue;
        waiter->result = this;
        pthread_cond_signal(&waiter->condition);
        if (!manualReset_) {
            signalled_ = false;
            return;
        }
    }
}

void Event::Reset() {
    MutexGuard guard(lock_);
    signalled_ = false;
}

// The caller holds lock_. The list is searched instead of using the waiter's links directly, so a
// waiter that Destroy has already dropped changes nothing.
void Event::Unlink(Waiter* waiter) noexcept {
    for (Waiter* w = first_; w != nullptr; w = w->next) {
        if (w != waiter) continue;
        (w->previous ? w->previous->next : first_) = w->next;
        (w->next ? w->next->previous : last_) = w->previous;
        w->previous = w->next = nullptr;
        return;
    }
}

bool Event::Wait(uint32_t milliseconds) {
    Waiter waiter;
    {
        MutexGuard guard(lock_);
        // The test and the entry in the list happen under one hold of lock_, so no Set can fall
        // between them unnoticed.
        if (signalled_) {
            if (!manualReset_) signalled_ = false;
            return true;
        }
        if (milliseconds == 0) return false;
        waiter.previous = last_;
        (last_ ? last_->next : first_) = &waiter;
        last_ = &waiter;
    }

    // Takes the waiter off the list however the wait ends. A thread cancelled after Set chose
    // it hands an auto-reset signal on instead of swallowing it.
    struct Unlinker {
        Event& event;
        Waiter& waiter;
        bool completed = false;
        // The unlinker is declared after the waiter and so destroyed before it: the waiter leaves
        // the list before its stack memory goes. Taking the event's lock also waits out a
        // ReleaseWaiters that is still using the waiter.
        ~Unlinker() {
            MutexGuard guard(event.lock_);
            event.Unlink(&waiter);
            if (!completed && waiter.result == &event && !event.manualReset_) {
                event.signalled_ = true;
                event.ReleaseWaiters();
            }
        }
    } unlinker{*this, waiter};

    void* const outcome = waiter.Block(milliseconds);
    // Reached only when Block returns normally; a cancellation unwinds past it and leaves the flag
    // false.
    unlinker.completed = true;
    if (milliseconds == kInfinite && outcome != this)
        AssertionFailed("millisec != ~0U || result", __FILE__, __LINE__);
    return outcome == this;
}

size_t Event::WaiterCount() {
    MutexGuard guard(lock_);
    size_t n = 0;
    // Counts linked waiters, including those released or timed out that have not yet unlinked
    // themselves.
    for (const Waiter* w = first_; w != nullptr; w = w->next) ++n;
    return n;
}

// ---- Thread ----

struct Thread::Record {
    std::atomic<pthread_t> handle{0};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t finishedCondition = PTHREAD_COND_INITIALIZER;
    // One reference for the Thread object and one for the running thread.
    std::atomic<int64_t> refs{2};
    ThreadFunction function = nullptr;
    void* argument = nullptr;
    // Keeps this value until the function returns, and for good when the thread is cancelled or
    // exits early.
    std::atomic<uint32_t> exitCode{0xFFFFFFFF};
    bool finished = false;  // guarded by lock
};

namespace {

void ReleaseRecord(Thread::Record* record) {
    // fetch_sub gives the count before the decrement, so 1 means this was the last holder.
    if (record->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    pthread_cond_destroy(&record->finishedCondition);
    pthread_mutex_destroy(&record->lock);
    delete record;
}

void* ThreadMain(void* argument) {
    auto* record = static_cast<Thread::Record*>(argument);
    // The new thread may run before the constructor stores the handle, so it stores its own as
    // well.
    record->handle.store(pthread_self());
    // Runs when the function returns and when the thread is cancelled or exits early.
    struct Finish {
        Thread::Record* record;
        ~Finish() {
            {
                // The lock must be given up before ReleaseRecord, which may destroy it together
                // with the record.
                PlainLock guard(&record->lock);
                record->finished = true;
                pthread_cond_broadcast(&record->finishedCondition);
            }
            ReleaseRecord(record);
        }
    } finish{record};
    // The exit code is stored before Finish runs, so whoever sees finished after a normal return
    // can read it.
    record->exitCode.store(record->function(record->argument));
    return nullptr;
}

}  // namespace

Thread::Thread(ThreadFunction function, void* argument) : data_(new Record) {
    data_->function = function;
    data_->argument = argument;
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask. Blocking every signal around the creation
    // starts it with all blocked, and the creator's own mask is then restored.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t handle;
    const int rc = pthread_create(&handle, nullptr, ThreadMain, data_);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        AssertionFailed("!\"pthread_create failed\"", __FILE__, __LINE__);
        // It never runs: it counts as ended, so no wait on it can block.
        data_->finished = true;
        // No thread will drop the second reference, so the destructor's release must be the last.
        data_->refs.store(1);
        return;
    }
    data_->handle.store(handle);
}

Thread::~Thread() {
    {
        PlainLock guard(&data_->lock);
        const pthread_t handle = data_->handle.load();
        if (handle != 0) {
            AssertionFailed("!Data->Handle && \"Wait() not called for destroying thread.\"",
                            __FILE__, __LINE__);
            // A thread that was not waited for is let go: it continues on its own, and its
            // reference keeps the record alive until it ends.
            pthread_detach(handle);
            data_->handle.store(0);
        }
    }
    ReleaseRecord(data_);
}

void Thread::Wait() {
    const pthread_t handle = data_->handle.load();
    if (handle == 0) return;
    if (pthread_equal(handle, pthread_self())) {
        AssertionFailed("Data->Handle != pthread_self()", __FILE__, __LINE__);
        return;
    }
    pthread_join(handle, nullptr);
    // A joined handle is no longer valid; zero makes further Wait calls return at once.
    data_->handle.store(0);
}

bool Thread::TimedWait(uint32_t milliseconds) {
    bool finished;
    {
        PlainLock guard(&data_->lock);
        if (!data_->finished) {
            const timespec deadline = DeadlineFromNow(milliseconds);
            while (!data_->finished) {
                // POSIX has no timed join, so the wait is on the finished flag. Once that is set,
                // Wait joins a thread that has only its last steps left.
                const int res =
                    pthread_cond_timedwait(&data_->finishedCondition, &data_->lock, &deadline);
                if (res != 0 && res != EINTR) break;
            }
        }
        finished = data_->finished;
    }
    if (!finished) return false;
    Wait();
    return true;
}

void Thread::Terminate() {
    pthread_t handle;
    {
        PlainLock guard(&data_->lock);
        // A thread that has already finished is left unjoined, so it still needs Wait before the
        // Thread is destroyed.
        if (data_->finished) return;
        handle = data_->handle.load();
    }
    if (handle == 0) return;
    if (pthread_equal(handle, pthread_self())) pthread_exit(nullptr);
    pthread_cancel(handle);
    // The record's lock was released above because the cancelled thread's Finish needs it.
    // Cancellation is deferred by default, so this blocks until the thread reaches a cancellation
    // point or returns.
    pthread_join(handle, nullptr);
    data_->handle.store(0);
}

pthread_t Thread::GetHandle() const {
    return data_->handle.load();
}

void Thread::SetPriority(int32_t level) {
    const pthread_t handle = data_->handle.load();
    if (handle == 0) {
        AssertionFailed("Data->Handle", __FILE__, __LINE__);
        return;
    }
    // While this is held the thread cannot get through Finish, so the handle still names a live
    // thread in the calls below.
    PlainLock guard(&data_->lock);
    if (data_->finished) return;
    int policy;
    sched_param param;
    if (pthread_getschedparam(handle, &policy, &param) != 0) {
        AssertionFailed("false", __FILE__, __LINE__);
        return;
    }
    const int min = sched_get_priority_min(policy);
    const int max = sched_get_priority_max(policy);
    // With a range of 1 to 99, as real-time policies have on Linux, levels 0 to 3 give 1, 49, 50
    // and 99. Another level sets the present priority again.
    switch (level) {
        case 0:
            param.sched_priority = min;
            break;
        case 1:
            param.sched_priority = (min + max) / 2 - 1;
            break;
        case 2:
            param.sched_priority = (min + max) / 2;
            break;
        case 3:
            param.sched_priority = max;
            break;
        default:
            break;
    }
    pthread_setschedparam(handle, policy, &param);
}

int32_t Thread::GetPriority() {
    const pthread_t handle = data_->handle.load();
    if (handle == 0) {
        AssertionFailed("Data->Handle", __FILE__, __LINE__);
        return 2;
    }
    PlainLock guard(&data_->lock);
    if (data_->finished) return 2;
    int policy;
    sched_param param;
    if (pthread_getschedparam(handle, &policy, &param) != 0) {
        AssertionFailed("false", __FILE__, __LINE__);
        return 2;
    }
    const int min = sched_get_priority_min(policy);
    const int max = sched_get_priority_max(policy);
    const int p = param.sched_priority;
    // Maps ranges back to levels: with 1 to 99, priority 1 gives 0, 2 to 49 give 1, 50 to 98 give
    // 2 and 99 gives 3. Where minimum and maximum are equal, the first test answers 0.
    if (p <= min) return 0;
    if (p < (min + max) / 2) return 1;
    if (p >= max) return 3;
    return 2;
}

uint32_t Thread::GetExitCode() const {
    return data_->exitCode.load();
}

// A thread terminated in the middle of the sleep leaves this frame without running any code of
// it; under AddressSanitizer its redzones would then stay poisoned below the unwinding thread's
// stack pointer and give false reports, so the frame carries none.
__attribute__((no_sanitize("address"))) void SleepMs(uint32_t milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the unslept time back, so after a signal only the rest is slept.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

namespace detail {

timespec DeadlineAfter(const timeval& now, uint32_t milliseconds) noexcept {
    // Unsigned 32-bit is enough: below 1000 * 1000 + 999999.
    const uint32_t micro = (milliseconds % 1000) * 1000 + static_cast<uint32_t>(now.tv_usec);
    timespec deadline;
    // Carries full seconds out of the microseconds: 10 s 900000 µs plus 1250 ms makes micro
    // 1150000, so the seconds are 10 + 1 + 1 = 12 and the nanoseconds 150000000.
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000) +
                      static_cast<time_t>(micro / 1000000);
    deadline.tv_nsec = static_cast<long>(micro % 1000000) * 1000L;
    return deadline;
}

}  // namespace detail
}  // namespace Common
