#pragma once

// The thread primitives of the whole system, thin layers over POSIX threads: the recursive
// Mutex of module data, the Event with manual or automatic reset and timed waits, the Thread
// object, a millisecond sleep and the id of the calling thread. Times are milliseconds;
// kInfinite means no limit. Failures are reported through the assertion handler and the
// operation goes on; nothing here throws.

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace Common {

// The time argument that waits without limit.
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// A recursive mutex held inside the object it protects or in static storage. It is usable as
// soon as it exists (constant-initialised, so a static one works before any initialiser has
// run) and needs nothing released, so a static one also stays usable during exit.
class Mutex {
public:
    constexpr Mutex() noexcept : mutex_ PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Makes the storage an unlocked recursive mutex again (after Destroy); cannot fail.
    void Init() noexcept;
    // Destroys the mutex; returns the POSIX result (0, or EBUSY while it is locked).
    int Destroy() noexcept;
    // Takes one level; the owner may lock again. Returns the POSIX result (0 on success).
    int Lock() noexcept;
    // Gives back one level. Returns the POSIX result; a failure (typically a caller that is not
    // the owner) is also reported through the assertion handler and leaves the mutex unchanged.
    int Unlock();

    // The POSIX mutex, for condition waits.
    pthread_mutex_t* Native() noexcept { return &mutex_; }

private:
    pthread_mutex_t mutex_;
};

// Holds one level of a Mutex for a scope (also while a cancelled thread unwinds).
class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) noexcept : mutex_(mutex) { mutex_.Lock(); }
    ~MutexGuard() { mutex_.Unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex_;
};

// Sleeps the whole time even when signals interrupt the sleep. Cannot fail.
void SleepMs(uint32_t milliseconds);

// The POSIX id of the calling thread.
inline pthread_t GetCurrentThreadId() noexcept {
    return pthread_self();
}

namespace detail {
// The absolute realtime deadline `milliseconds` after `now`, computed in microseconds.
timespec DeadlineAfter(const timeval& now, uint32_t milliseconds) noexcept;
}  // namespace detail

}  // namespace Common
