#pragma once

// The thread primitives of the whole system, thin layers over POSIX threads: the recursive
// Mutex of module data, the Event with manual or automatic reset and timed waits, the Thread
// object, a millisecond sleep and the id of the calling thread. Times are milliseconds;
// kInfinite means no limit. Failures are reported through the assertion handler and the
// operation goes on; nothing here throws.

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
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
    // An unlocked recursive mutex; cannot fail.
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
    // Takes one level of mutex; the destructor gives it back.
    explicit MutexGuard(Mutex& mutex) noexcept : mutex_(mutex) { mutex_.Lock(); }
    ~MutexGuard() { mutex_.Unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    Mutex& mutex_;
};

// An event with manual or automatic reset. Waiters are released in the order they started
// waiting: Set releases every current waiter of a manual-reset event (which stays signalled) and
// only the oldest waiter of an auto-reset event (which then is not signalled; with no waiter it
// stays signalled until a Wait consumes it).
class Event {
  public:
    // An event of the given kind and state, ready for use.
    constexpr explicit Event(bool manualReset = false, bool initiallySignalled = false) noexcept
        : manualReset_(manualReset), signalled_(initiallySignalled) {}
    // Reports (through the assertion handler) an event destroyed while threads wait for it.
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Sets the kind and the state again; for an event no thread waits for.
    void Init(bool manualReset, bool initiallySignalled);
    // Ends the event; one with waiters is reported through the assertion handler.
    void Destroy();
    // Signals the event (nothing happens when it is signalled already).
    void Set();
    // Makes the event non-signalled.
    void Reset();
    // True when the event was signalled for this caller within `milliseconds` (0: a poll,
    // kInfinite: no limit); false on time-out or a poll that found it not signalled. A thread
    // cancelled while it waits leaves the event consistent.
    bool Wait(uint32_t milliseconds);
    // Wait without limit; true when released.
    bool WaitInfinite() { return Wait(kInfinite); }
    // The number of threads blocked in Wait now (for diagnostics and tests).
    size_t WaiterCount();

    // One blocked Wait call; lives in the waiting thread's frame.
    struct Waiter;

  private:
    Mutex lock_;
    Waiter* first_ = nullptr;  // oldest waiter
    Waiter* last_ = nullptr;
    bool manualReset_;
    bool signalled_;
    bool destroyed_ = false;

    // Takes the waiter off the list (under lock_).
    void Unlink(Waiter* waiter) noexcept;
    // The release walk of Set (under lock_, with signalled_ just set).
    void ReleaseWaiters();
};

// The operations of a running thread, in the order of the thread object's table.
class ThreadAccessor {
  public:
    virtual ~ThreadAccessor() = default;
    // Waits until the thread has ended and joins it; returns at once when there is no thread
    // (or, reported as an assertion, when called by the thread itself).
    virtual void Wait() = 0;
    // True (the thread joined) when the thread ends within `milliseconds`; false on time-out.
    virtual bool TimedWait(uint32_t milliseconds) = 0;
    // Ends the thread at its next cancellation point and joins it (at once when called by the
    // thread itself); its exit code stays 0xFFFFFFFF. Nothing happens to an ended thread.
    virtual void Terminate() = 0;
    // The POSIX id of the thread, or 0 when there is none (not created, or joined).
    virtual pthread_t GetHandle() const = 0;
    // Sets priority level 0 (lowest) to 3 (highest) within the thread's scheduling policy;
    // other levels keep the priority. Failures are reported as assertions.
    virtual void SetPriority(int32_t level) = 0;
    // The thread's priority level 0 to 3; 2 for an ended thread or a failed query.
    virtual int32_t GetPriority() = 0;
    // The value the thread function returned, or 0xFFFFFFFF while it runs or when it never
    // returned (terminated, not created).
    virtual uint32_t GetExitCode() const = 0;
};

// The routine a Thread runs; its result becomes the exit code.
using ThreadFunction = uint32_t (*)(void* argument);

// A thread started by its constructor with every signal blocked. The object must be waited for
// (Wait, or a TimedWait that returned true) before it is destroyed; otherwise the thread is
// detached and keeps running. Termination is deferred to the thread's next cancellation point
// (a sleep, an event wait, a read...), so a terminated thread never leaves a lock held or the
// allocator half-updated; its C++ destructors run as it ends. A thread function must not
// swallow that unwinding (catch (...) without rethrowing).
class Thread : public ThreadAccessor {
  public:
    // Starts `function(argument)` at once; a failure is reported as an assertion and the object
    // then has no thread.
    Thread(ThreadFunction function, void* argument);
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void Wait() override;
    bool TimedWait(uint32_t milliseconds) override;
    void Terminate() override;
    pthread_t GetHandle() const override;
    void SetPriority(int32_t level) override;
    int32_t GetPriority() override;
    uint32_t GetExitCode() const override;

    // Shared by the object and the running thread.
    struct Record;

  private:
    Record* data_;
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
