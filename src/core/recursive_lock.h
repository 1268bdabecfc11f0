#pragma once

// The lock of module globals that must work at any time: a RecursiveLock in static storage is
// constant-initialised (all zeros, unlocked, no semaphore), so it works before any start-up
// initialiser has run and after its disposal at exit. It is lock-free until threads contend;
// only then does it make an operating-system semaphore, which waiters block on.

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

namespace Common {

class RecursiveLock {
  public:
    // The unlocked state without a semaphore (all zeros); cannot fail.
    constexpr RecursiveLock() noexcept = default;
    // Disposes of the lock; a static lock stays usable afterwards (late users at exit).
    ~RecursiveLock() { Dispose(); }
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    // Takes one level, blocking while another thread owns the lock. Cannot fail.
    void Enter();
    // Gives back one level taken by the calling thread; the last one lets one waiter in.
    void Leave();
    // Frees the semaphore unless a thread waits; later contention makes a new one.
    void Dispose();

    // For diagnostics and tests: Enter calls not yet matched by Leave, waiters included.
    int64_t LockCount() const noexcept { return count_.load(); }
    // For diagnostics and tests: true while the lock holds a semaphore.
    bool HasSemaphore() const noexcept { return semaphore_.load() != nullptr; }

  private:
    std::atomic<int64_t> count_{0};
    int64_t recursion_ = 0;  // the owner's levels; touched only by the owner
    std::atomic<pthread_t> owner_{0};
    std::atomic<sem_t*> semaphore_{nullptr};
    std::atomic<bool> disposeRequested_{false};

    // The semaphore, made on first need; waits out a disposal in progress.
    sem_t* ObtainSemaphore();
    // By the owner: frees the semaphore when no thread waits or is about to wait.
    void TryFreeSemaphore();
};

// Holds one level of a RecursiveLock for a scope.
class RecursiveLockGuard {
  public:
    // Enters lock once; the destructor leaves it.
    explicit RecursiveLockGuard(RecursiveLock& lock) : lock_(lock) { lock_.Enter(); }
    ~RecursiveLockGuard() { lock_.Leave(); }
    RecursiveLockGuard(const RecursiveLockGuard&) = delete;
    RecursiveLockGuard& operator=(const RecursiveLockGuard&) = delete;

  private:
    RecursiveLock& lock_;
};

}  // namespace Common
