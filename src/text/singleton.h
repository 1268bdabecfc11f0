#pragma once

// Process-wide singletons of the Processor library: made on first use, kept alive by the
// singleton list (newest first) without any user holding them, and released newest first when
// the list shuts down at exit. A singleton still held by a user at shut-down is unlinked and
// lives until that user releases it; a use after shut-down makes a fresh, unlisted instance.
//
// Lock order: a singleton type's lock, then the list lock, then the registry lock or the proxy
// lock (never both).

#include <atomic>
#include <utility>

#include "core/recursive_lock.h"
#include "text/ref_object.h"

namespace Processor {

class SingletonBase;

// A link owning one reference on its target node's owner (the singleton object).
struct LinkPtr {
    ObjectLink* link = nullptr;
    SingletonBase* target = nullptr;

    // The store record of kLinkStore: the new target and its owner (already referenced by the
    // caller); receives the old owner for the caller to release.
    struct Store {
        SingletonBase* target;
        RefObject* owner;
        RefObject* oldOwner;
    };
    // The read record of kLinkRead: receives the target with a reference on its owner (an
    // owner already in it is released first).
    struct Read {
        SingletonBase* target;
    };
    static void Callback(void* owner, int request, void* argument);

    // Creates the link (plain mode, no target). Throws std::bad_alloc.
    void Create();
    // Points the link at `node` (null: none), taking a reference on its owner and releasing
    // the previous one.
    void Set(SingletonBase* node);
    // The target with one reference on its owner (the caller releases it), or null.
    SingletonBase* Get();
    // Stores nothing and releases the previous owner.
    void Reset();
    // Frees the link.
    void Destroy() noexcept;
};

// A node of the singleton list; one inside each singleton object.
class SingletonBase {
  public:
    // Registers the node as the newest of the list (unless the list is shut down).
    explicit SingletonBase(RefObject* owner);
    // Unlinks the node and frees its links.
    ~SingletonBase();
    SingletonBase(const SingletonBase&) = delete;
    SingletonBase& operator=(const SingletonBase&) = delete;

    // Takes the node out of the list, joining its neighbours.
    void Unlink();

    // The singleton object the node lives in.
    RefObject* Owner() const noexcept { return owner_; }

  private:
    RefObject* owner_;
    LinkPtr previous_;  // the next newer node
    LinkPtr next_;      // the next older node

    friend void ShutdownSingletons();
};

// Releases every listed singleton, newest first, and marks the list shut down; does nothing
// when it was shut down already.
void ShutdownSingletons();
// The exit handler of the list: shuts it down and frees its head.
void SingletonListAtExit();
// The library's exit handler, registered before any other so that it runs last: raises the
// log threshold to 6, shuts the list down and clears the initialised flag.
void LibraryAtExit();
// The list's recursive lock.
Common::RecursiveLock& GetSingletonListLock() noexcept;

namespace detail {
// Called at the end of LibraryAtExit (null: nothing), so a test can see when it ran.
void SetLibraryExitObserver(void (*observer)()) noexcept;
}  // namespace detail

// A singleton object: T's members and the list node; the node is unlinked before T's
// destructor runs. T derives from RefObject.
template <class T, bool kShutdown = true>
class SingletonShutdown : public T, public SingletonBase {
  public:
    template <class... Args>
    explicit SingletonShutdown(Args&&... args)
        : T(std::forward<Args>(args)...), SingletonBase(static_cast<RefObject*>(this)) {}
};

// A process-wide singleton of type T: Acquire gives the one instance (made on first use) with
// a reference that the caller drops with Release.
template <class T, bool kShutdown = true>
class Singleton : public SingletonShutdown<T, kShutdown> {
  public:
    template <class... Args>
    explicit Singleton(Args&&... args)
        : SingletonShutdown<T, kShutdown>(std::forward<Args>(args)...) {}

    // The instance with one reference for the caller; made when there is none, or when the
    // instance's last reference has just been dropped (its final release then destroys it).
    // Throws what T's constructor throws (nothing is kept then).
    static T* Acquire() {
        Common::RecursiveLockGuard guard(lock_);
        Singleton* instance = instance_.load(std::memory_order_acquire);
        // A count back from 0 would give the object two final releases, the later one reading
        // freed memory; a dying instance is replaced instead.
        if (instance == nullptr || !instance->AddRefUnlessZero()) {
            instance = new Singleton();
            instance_.store(instance, std::memory_order_release);
        }
        return instance;
    }

    // The current instance without a reference, or null. For tests.
    static T* Peek() noexcept { return instance_.load(std::memory_order_acquire); }

  protected:
    // Destroys the object unless its count is no longer 0; a replaced instance (see Acquire)
    // is destroyed too, and the instance pointer is cleared only while it points here.
    void OnFinalRelease() override {
        lock_.Enter();
        if (this->RefCount() != 0) {
            lock_.Leave();
            return;
        }
        Singleton* self = this;
        instance_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
        lock_.Leave();
        this->ReleaseGCData(false);
        delete this;
    }

  private:
    static inline std::atomic<Singleton*> instance_{nullptr};
    static inline Common::RecursiveLock lock_;
};

}  // namespace Processor
