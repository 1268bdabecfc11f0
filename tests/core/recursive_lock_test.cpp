/*
 * Exercises the recursive lock's nesting, mutual exclusion and the lifetime of the semaphore it
 * makes under contention. The tests hold the lock on the main thread, start a second thread that
 * blocks on it, and watch LockCount and HasSemaphore until the waiter has arrived. LockCount
 * includes waiting threads as well as held levels, so one holder and one waiter read as 2. Waiting
 * for that state before calling Leave or Dispose makes the order of events certain.
 */
#include "core/recursive_lock.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/thread.h"

namespace Common {
namespace {

// Constant-initialised: usable before any initialiser of this file has run.
constinit RecursiveLock g_staticLock;

// There is no time limit, so a condition that never comes true hangs the test instead of failing
// it.
template <typename Pred>
void SpinUntil(Pred pred) {
    while (!pred()) sched_yield();
}

TEST(RecursiveLockTest, NestedLevelsWithoutContentionMakeNoSemaphore) {
    RecursiveLock lock;
    for (int i = 0; i < 3; ++i) lock.Enter();
    EXPECT_EQ(lock.LockCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(lock.HasSemaphore());
        lock.Leave();
    }
    EXPECT_EQ(lock.LockCount(), 0);
    EXPECT_FALSE(lock.HasSemaphore());
}

struct Shared {
    RecursiveLock* lock;
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
};

uint32_t EnterAndLeave(void* argument) {
    auto* shared = static_cast<Shared*>(argument);
    shared->lock->Enter();
    // Set while the lock is held, so a false value seen by the owner shows that the waiter has not
    // got in.
    shared->entered = true;
    shared->lock->Leave();
    shared->done = true;
    return 0;
}

TEST(RecursiveLockTest, ContentionMakesASemaphoreThatDisposeFrees) {
    RecursiveLock lock;
    Shared shared{&lock};
    lock.Enter();
    Thread waiter(EnterAndLeave, &shared);
    // The waiter has counted itself in and blocks on a semaphore made for it.
    SpinUntil([&] { return lock.LockCount() == 2 && lock.HasSemaphore(); });
    EXPECT_FALSE(shared.entered.load());
    lock.Leave();
    waiter.Wait();
    EXPECT_TRUE(shared.entered.load());
    EXPECT_EQ(lock.LockCount(), 0);
    EXPECT_TRUE(lock.HasSemaphore());  // kept until disposal
    lock.Dispose();
    EXPECT_FALSE(lock.HasSemaphore());

    // Still a working lock afterwards; the next Enter that finds nobody waiting frees the new
    // semaphore again.
    Shared again{&lock};
    lock.Enter();
    Thread second(EnterAndLeave, &again);
    SpinUntil([&] { return lock.LockCount() == 2 && lock.HasSemaphore(); });
    lock.Leave();
    // The semaphore is checked only after the thread has ended, because the waiter itself frees it
    // on its way through the lock.
    second.Wait();
    EXPECT_TRUE(again.entered.load());
    EXPECT_FALSE(lock.HasSemaphore());
    EXPECT_EQ(lock.LockCount(), 0);
}

TEST(RecursiveLockTest, DisposeWhileAThreadWaitsKeepsTheSemaphore) {
    RecursiveLock lock;
    Shared shared{&lock};
    lock.Enter();
    Thread waiter(EnterAndLeave, &shared);
    SpinUntil([&] { return lock.LockCount() == 2 && lock.HasSemaphore(); });
    // The waiter is blocked on this semaphore, so Dispose must leave it in place and the freeing
    // is put off until the waiter has entered.
    lock.Dispose();  // the owner disposes while the waiter waits
    EXPECT_TRUE(lock.HasSemaphore());
    EXPECT_FALSE(shared.entered.load());
    lock.Leave();
    waiter.Wait();
    EXPECT_TRUE(shared.entered.load());
    // The waiter, once in, found nobody behind it and freed the semaphore.
    EXPECT_FALSE(lock.HasSemaphore());
    EXPECT_EQ(lock.LockCount(), 0);
}

constexpr int kRounds = 50000;

struct Counted {
    RecursiveLock* lock;
    // Deliberately not atomic: the lock alone protects it, so a lapse in mutual exclusion can show
    // up as lost increments.
    uint64_t value = 0;
};

uint32_t IncrementNested(void* argument) {
    auto* counted = static_cast<Counted*>(argument);
    for (int i = 0; i < kRounds; ++i) {
        counted->lock->Enter();
        // True for 3125 of the 50000 rounds; the same test guards the matching Leave, which keeps
        // the levels balanced.
        if (i % 16 == 0) counted->lock->Enter();  // nested levels amid contention
        ++counted->value;
        if (i % 16 == 0) counted->lock->Leave();
        counted->lock->Leave();
    }
    return 0;
}

TEST(RecursiveLockTest, EightThreadsCountExactly) {
    Counted counted{&g_staticLock};
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 8; ++i)
        threads.push_back(std::make_unique<Thread>(IncrementNested, &counted));
    for (auto& thread : threads) thread->Wait();
    // 8 threads times 50000 rounds gives 400000. Reading the value without the lock is fine here
    // because every thread has been waited for.
    EXPECT_EQ(counted.value, 8u * kRounds);
    EXPECT_EQ(g_staticLock.LockCount(), 0);
    g_staticLock.Dispose();
    EXPECT_FALSE(g_staticLock.HasSemaphore());
}

TEST(RecursiveLockTest, GuardHoldsOneLevel) {
    RecursiveLock lock;
    {
        // Both guards are on one thread, so the second adds a level instead of blocking, and the
        // end of the scope gives both back.
        RecursiveLockGuard outer(lock);
        RecursiveLockGuard inner(lock);
        EXPECT_EQ(lock.LockCount(), 2);
    }
    EXPECT_EQ(lock.LockCount(), 0);
}

}  // namespace
}  // namespace Common
