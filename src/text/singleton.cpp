/*
 * Keeps the program's singletons in a doubly linked list, newest first, and takes them apart in
 * that order at exit. A node enters at the head when constructed and leaves through Unlink, either
 * from its destructor or from ShutdownSingletons. The head and the nodes' links hold counted
 * references, so a listed node stays alive until it is unlinked. One recursive lock guards the
 * list and its state, which only moves forward from active to shut down to destroyed.
 */
#include "text/singleton.h"

#include <atomic>
#include <cstdlib>

#include "core/log.h"

namespace Processor {
namespace {

constexpr int kListActive = 0;
constexpr int kListShutDown = 1;
constexpr int kListDestroyed = 2;

// Constant-initialised, so usable from any static initialiser and during exit.
struct SingletonList {
    LinkPtr head;
    int state = kListActive;
    bool setUp = false;
};
SingletonList g_list;

constexpr int kLibraryExitLogThreshold = 6;

std::atomic<void (*)()> g_libraryExitObserver{nullptr};

// The one-time set-up of the list, under the list lock.
void SetUpList() {
    // The flag is set only after Create succeeds, so a failed set-up is tried again by the next
    // caller. It stays set after exit handling, so a destroyed list is not built anew.
    if (g_list.setUp) return;
    EnsureInitialized();
    g_list.head.Create();
    g_list.state = kListActive;
    g_list.setUp = true;
    atexit(SingletonListAtExit);
}

// Runs before every other initialiser of the program, so that the handler runs after every
// exit handler registered later.
__attribute__((constructor(101))) void RegisterLibraryAtExit() {
    atexit(LibraryAtExit);
}

}  // namespace

Common::RecursiveLock& GetSingletonListLock() noexcept {
    static Common::RecursiveLock lock;
    return lock;
}

// ---- LinkPtr ---------------------------------------------------------------------------------

void LinkPtr::Callback(void* owner, int request, void* argument) {
    auto* self = static_cast<LinkPtr*>(owner);
    if (request == kLinkStore) {
        auto* store = static_cast<Store*>(argument);
        // The old owner is handed back, not released here: this runs under the proxy lock, and a
        // final release could run a destructor. LinkPtr::Set releases it afterwards.
        store->oldOwner = self->target != nullptr ? self->target->Owner() : nullptr;
        self->target = store->target;
    } else if (request == kLinkRead) {
        auto* read = static_cast<Read*>(argument);
        if (self->target != nullptr) {
            // The new reference is taken before the old one is dropped, so reading the same target
            // again cannot bring its count to 0.
            self->target->Owner()->AddRef();
            if (read->target != nullptr) read->target->Owner()->Release();
            read->target = self->target;
        }
    }
}

void LinkPtr::Create() {
    // The link keeps the address of this LinkPtr as its owner, so the LinkPtr must not move
    // between Create and Destroy.
    link = CreateObjectLink(nullptr, kLinkPlain, this, Callback);
    target = nullptr;
}

void LinkPtr::Set(SingletonBase* node) {
    RefObject* owner = node != nullptr ? node->Owner() : nullptr;
    if (owner != nullptr) owner->AddRef();
    Store store{node, owner, nullptr};
    try {
        ObjectLink::Set(link, owner, &store);
    } catch (...) {
        if (owner != nullptr) owner->Release();
        throw;
    }
    // Without a link nothing was stored, so the new reference is not kept.
    if (link == nullptr && owner != nullptr) owner->Release();
    if (store.oldOwner != nullptr) store.oldOwner->Release();
}

// A non-null result carries a reference that the caller must release; an empty link gives null.
SingletonBase* LinkPtr::Get() {
    Read read{nullptr};
    ObjectLink::Get(link, &read);
    return read.target;
}

void LinkPtr::Reset() {
    Set(nullptr);
}

// Releases no reference on the target, so a link that may hold one needs Reset first.
void LinkPtr::Destroy() noexcept {
    DestroyObjectLink(link);
    link = nullptr;
    target = nullptr;
}

// ---- SingletonBase ---------------------------------------------------------------------------

SingletonBase::SingletonBase(RefObject* owner) : owner_(owner) {
    previous_.Create();
    try {
        next_.Create();
    } catch (...) {
        previous_.Destroy();
        throw;
    }

    Common::RecursiveLockGuard guard(GetSingletonListLock());
    {
        Common::RecursiveLockGuard setUp(GetSingletonListLock());
        SetUpList();
    }
    // A node made after shut-down stays unlisted and lives as long as its users hold it.
    if (g_list.state != kListActive) return;

    SingletonBase* newest = g_list.head.Get();
    // With B at the head and C new, C's next becomes B, the head becomes C and B's previous
    // becomes C. The reference that Get took on B is then released.
    next_.Set(newest);
    g_list.head.Set(this);
    if (newest != nullptr) {
        newest->previous_.Set(this);
        newest->Owner()->Release();
    }
}

SingletonBase::~SingletonBase() {
    Unlink();
    next_.Reset();
    next_.Destroy();
    previous_.Reset();
    previous_.Destroy();
}

void SingletonBase::Unlink() {
    Common::RecursiveLockGuard guard(GetSingletonListLock());
    SingletonBase* newer = previous_.Get();
    previous_.Set(nullptr);
    SingletonBase* older = next_.Get();
    next_.Set(nullptr);

    // Taking B out of C, B, A makes C the previous of A and A the next of C. The references from
    // Get keep both neighbours alive meanwhile. The caller must keep B alive too, since these
    // steps drop the list's references to it.
    if (older != nullptr) older->previous_.Set(newer);
    if (newer != nullptr) newer->next_.Set(older);
    if (newer == nullptr) {
        SetUpList();
        // A node that was never listed has no newer neighbour either, so the head moves only if it
        // really points to this node.
        if (g_list.state == kListActive && g_list.head.target == this) g_list.head.Set(older);
    }

    if (newer != nullptr) newer->Owner()->Release();
    if (older != nullptr) older->Owner()->Release();
}

// ---- Shut-down -------------------------------------------------------------------------------

void ShutdownSingletons() {
    Common::RecursiveLock& lock = GetSingletonListLock();
    lock.Enter();
    lock.Enter();
    try {
        SetUpList();
    } catch (...) {
        lock.Leave();
        lock.Leave();
        throw;
    }
    // Makes a repeated call harmless, as when both exit handlers get here.
    if (g_list.state != kListActive) {
        lock.Leave();
        lock.Leave();
        return;
    }
    lock.Leave();

    SingletonBase* node = g_list.head.Get();
    while (node != nullptr) {
        lock.Leave();
        node->Unlink();
        lock.Enter();
        // Unlink has moved the head to the older neighbour, so reading it again gives the next
        // node with a reference of its own.
        SingletonBase* next = g_list.head.Get();
        // Released outside the list lock: a final release takes its type's lock, which is
        // taken before the list lock elsewhere.
        lock.Leave();
        node->Owner()->Release();
        lock.Enter();
        node = next;
    }
    g_list.state = kListShutDown;
    lock.Leave();
}

void SingletonListAtExit() {
    ShutdownSingletons();
    Common::RecursiveLockGuard guard(GetSingletonListLock());
    // Set before the head is dropped, so a later Unlink no longer touches the head.
    g_list.state = kListDestroyed;
    g_list.head.Reset();
    g_list.head.Destroy();
}

void LibraryAtExit() {
    if (!IsInitialized()) return;
    Common::SetLogThreshold(kLibraryExitLogThreshold);
    ShutdownSingletons();
    // Cleared after the shut-down, so destructors run by it still find the library initialised,
    // while the observer sees the flag cleared.
    detail::ClearInitialized();
    if (void (*observer)() = g_libraryExitObserver.load()) observer();
}

namespace detail {
void SetLibraryExitObserver(void (*observer)()) noexcept {
    g_libraryExitObserver.store(observer);
}
}  // namespace detail

}  // namespace Processor
