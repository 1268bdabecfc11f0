#include "core/recursive_lock.h"

#include <sched.h>

#include <cerrno>
#include <new>

#include "core/thread.h"

namespace Common {
namespace {

// Every change of the shared fields is a sequentially consistent atomic operation, so the
// hand-over of the lock orders the owner's plain fields without further fences. The owner id
// is compared only by the thread that may have stored it, so relaxed access suffices.

// Held in the semaphore field while the owner decides whether to free the semaphore.
sem_t* const kDisposalMark = reinterpret_cast<sem_t*>(~uintptr_t{0});

// A new process-private semaphore at 0. When memory or semaphores are short it retries until
// one can be made: a waiter has no other way to block, and the owner's hand-over needs it.
sem_t* NewSemaphore() {
    for (;;) {
        auto* semaphore = new (std::nothrow) sem_t;
        if (semaphore != nullptr && sem_init(semaphore, 0, 0) == 0) return semaphore;
        delete semaphore;
        sched_yield();
    }
}

void FreeSemaphore(sem_t* semaphore) {
    sem_destroy(semaphore);
    delete semaphore;
}

}  // namespace

void RecursiveLock::Enter() {
    const pthread_t me = GetCurrentThreadId();
    const int64_t old = count_.fetch_add(1);
    if (old != 0 && pthread_equal(owner_.load(std::memory_order_relaxed), me)) {
        ++recursion_;
    } else {
        if (old != 0) {
            sem_t* semaphore = ObtainSemaphore();
            while (sem_wait(semaphore) != 0) {
                if (errno != EINTR) sched_yield();
            }
        }
        recursion_ = 1;
        owner_.store(me, std::memory_order_relaxed);
    }
    if (disposeRequested_.load()) TryFreeSemaphore();
}

void RecursiveLock::Leave() {
    if (--recursion_ != 0) {
        count_.fetch_sub(1);
        return;
    }
    owner_.store(0, std::memory_order_relaxed);
    if (count_.fetch_sub(1) - 1 > 0) sem_post(ObtainSemaphore());
}

void RecursiveLock::Dispose() {
    Enter();
    disposeRequested_.store(true);
    TryFreeSemaphore();
    Leave();
}

sem_t* RecursiveLock::ObtainSemaphore() {
    for (;;) {
        sem_t* found = semaphore_.load();
        if (found == kDisposalMark) {
            sched_yield();
            continue;
        }
        if (found != nullptr) return found;
        sem_t* fresh = NewSemaphore();
        if (semaphore_.compare_exchange_strong(found, fresh)) return fresh;
        FreeSemaphore(fresh);
    }
}

void RecursiveLock::TryFreeSemaphore() {
    sem_t* old = semaphore_.exchange(kDisposalMark);
    if (recursion_ < count_.load()) {
        semaphore_.store(old);
    } else {
        semaphore_.store(nullptr);
        if (old != nullptr) FreeSemaphore(old);
    }
}

}  // namespace Common
