#pragma once

// The object model under the Processor library's shared objects: its memory functions and
// initialised flag, RefObject (an atomic reference count and a weak cell through which links
// can tell whether the object still lives), the links between objects, the debug registry of
// live objects, and ProtectedObject, a base that owns one mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {
class Mutex;
}

namespace Processor {

// Allocates `size` bytes with the ordinary allocator after setting the library's initialised
// flag; throws std::bad_alloc when memory is short. Processor objects are allocated this way.
void* Allocate(size_t size);
// Releases memory from Allocate (null is ignored).
void Free(void* memory) noexcept;
// Sets the library's initialised flag (done at the start of main and by Allocate).
void EnsureInitialized() noexcept;
// True while the library's initialised flag is set (until the library's exit handler runs).
bool IsInitialized() noexcept;

// The shared part of a weak cell: alive until the cell and every watching link released it.
struct ObjectProxy {
    std::atomic<int64_t> RefCount{1};
    // 0 while the object lives, 1 once it is being destroyed; never 0 again.
    std::atomic<uint64_t> dead{0};

    // The current count.
    int64_t GetRefCount() const noexcept { return RefCount.load(); }
};

// An object's weak cell: its proxy, made on first need.
struct GCData {
    std::atomic<ObjectProxy*> proxy{nullptr};
};

// The reference-counted base of the library's shared objects. Made with count 1; the final
// Release hands the object to OnFinalRelease, which destroys it by default.
class RefObject {
  public:
    RefObject() noexcept;
    RefObject(const RefObject&) = delete;
    RefObject& operator=(const RefObject&) = delete;
    virtual ~RefObject();

    // Takes one reference.
    void AddRef() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    // Takes one reference unless the count has dropped to 0 (the object is being released);
    // returns whether it took one.
    bool AddRefUnlessZero() noexcept {
        int64_t count = count_.load(std::memory_order_relaxed);
        while (count != 0) {
            if (count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    // Drops one reference; the last one calls OnFinalRelease.
    void Release() {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) OnFinalRelease();
    }
    // The current reference count (for the final-release checks and for tests).
    int64_t RefCount() const noexcept { return count_.load(std::memory_order_acquire); }

    // Marks the object's proxy dead and drops the cell's reference on it; frees the cell too
    // when `freeCell` is set. Always returns true.
    bool ReleaseGCData(bool freeCell) noexcept;

    // The weak cell, or null while no link has needed it.
    GCData* GetGCData() const noexcept { return gcData_.load(std::memory_order_acquire); }
    // The weak cell, found or made under the registry lock. Throws std::bad_alloc.
    GCData* ObtainGCData();

    static void* operator new(size_t size) { return Allocate(size); }
    static void operator delete(void* memory) noexcept { Free(memory); }

  protected:
    // Called after the count dropped to 0: releases the weak cell (keeping it) and deletes the
    // object.
    virtual void OnFinalRelease();

  private:
    std::atomic<int64_t> count_{1};
    std::atomic<GCData*> gcData_{nullptr};
};

// Makes the weak cell in `slot` (which must be empty: else the assertion "_GCData == 0") and
// returns it; throws std::bad_alloc. Callers hold the registry lock.
GCData* CreateGCData(std::atomic<GCData*>* slot);
// Takes the proxy out of `cell`, marks it dead and drops the cell's reference; frees the cell
// when `freeCell` is set. A null cell is reported ("object != 0") and nothing else happens.
void DetachGCData(GCData* cell, bool freeCell) noexcept;
// The proxy of `cell`, made (count 1, alive) on first need; throws std::bad_alloc.
ObjectProxy* GetObjectProxy(GCData* cell);
// Drops one reference of `proxy` and frees it with the last one.
void ReleaseObjectProxy(ObjectProxy* proxy) noexcept;

// The link modes: a watching link holds its target's proxy and stops answering once the
// target is dead; the system's links do not watch.
inline constexpr int32_t kLinkPlain = 5;
inline constexpr int32_t kLinkWatching = 7;

// Requests to a link's callback.
inline constexpr int kLinkStore = 1;
inline constexpr int kLinkRead = 3;

// Stores (kLinkStore, argument: the owner's store record) or reads (kLinkRead, argument: the
// owner's read record) the target of the link's owner.
using LinkCallback = void (*)(void* owner, int request, void* argument);

// A link from an owner structure to a target object.
struct ObjectLink {
    ObjectProxy* proxy = nullptr;
    int32_t mode = kLinkPlain;
    void* owner = nullptr;
    LinkCallback Callback = nullptr;

    // Stores a new target: `target` is the target object (null: none) whose weak cell a
    // watching link attaches to, `argument` the owner's store record. A null link is reported
    // ("ref != 0"); without a callback ("Callback != 0") nothing is stored. Throws
    // std::bad_alloc when the weak cell cannot be made.
    static void Set(ObjectLink* link, RefObject* target, void* argument);
    // Reads the target into the owner's read record `out` unless the link watches a dead
    // target (then `out` stays as it was). A null link is reported ("ref != 0").
    static void Get(ObjectLink* link, void* out);
};

// A new link (freed with DestroyObjectLink); a watching link to `target` attaches to its weak
// cell at once. Throws std::bad_alloc.
ObjectLink* CreateObjectLink(RefObject* target, int32_t mode, void* owner, LinkCallback callback);
// Drops the link's proxy and frees it (null is ignored).
void DestroyObjectLink(ObjectLink* link) noexcept;

// Registry hooks of every RefObject; they record nothing unless the registry mode is on.
void TrackObject(const void* address);
void UntrackObject(const void* address) noexcept;

// Gives one stack-frame text to a call-stack text being built (frames 0 to 3 are the walk's
// own and are skipped; others are cut to 256 bytes and separated by "\n"). Returns true to go
// on walking.
bool AppendCallStackLine(uint32_t frame, const char* line, void* text);
// The call-stack text of the caller (at most 32 frames), or "" when the walk fails.
std::string CaptureCallStack();

// A base that owns one recursive mutex for the derived object's shared data.
class ProtectedObject {
  public:
    ProtectedObject();
    ProtectedObject(const ProtectedObject&) = delete;
    ProtectedObject& operator=(const ProtectedObject&) = delete;
    virtual ~ProtectedObject();

    // The object's mutex.
    Common::Mutex& GetMutex() const noexcept { return *mutex_; }

  private:
    Common::Mutex* mutex_;
};

namespace detail {
// Clears the initialised flag (the library's exit handler does).
void ClearInitialized() noexcept;
// The registry mode (0 off, 1 addresses, 2 addresses and call stacks); the system leaves it 0.
// For tests.
void SetLiveObjectMode(int mode) noexcept;
// The number of recorded objects. For tests.
size_t LiveObjectCount();
// The text recorded for `address`, or "" when it is not recorded. For tests.
std::string LiveObjectText(const void* address);
}  // namespace detail

}  // namespace Processor
