/*
 * Implements counted objects whose death can be noticed by links that do not keep them alive. An
 * object gets a weak cell on first need, the cell owns a counted proxy, and watching links share
 * that proxy. When the object goes, the proxy is marked dead and ObjectLink::Get stops calling the
 * owner's callback. Cells are made under the registry lock and proxies under the proxy lock, which
 * is also held while Set or Get runs a callback. The registry lock also guards an optional map
 * from object addresses to call-stack texts.
 */
#include "text/ref_object.h"

#include <cstdlib>
#include <map>
#include <new>

#include "core/assertion.h"
#include "core/backtrace.h"
#include "core/recursive_lock.h"
#include "core/thread.h"

namespace Processor {
namespace {

std::atomic<int32_t> g_initialized{0};

// Guards the registry map and the creation of weak cells.
Common::RecursiveLock g_registryLock;
// Guards the proxies: their creation, their dead flags and the links' use of them.
Common::RecursiveLock g_proxyLock;

// Nothing in the system turns the registry on; tests do.
std::atomic<int> g_liveObjectMode{0};

constexpr uint32_t kStackMaxFrames = 32;
constexpr uint32_t kStackSkipFrames = 4;
constexpr size_t kStackLineMax = 256;

// Built on first use, so objects made during static initialisation can already be recorded.
// Callers hold g_registryLock for as long as they use the map.
std::map<const void*, std::string>& LiveObjects() {
    static std::map<const void*, std::string> objects;
    return objects;
}

// A weak cell found or made under the registry lock (with a second look after locking).
GCData* FindOrCreateGCData(std::atomic<GCData*>& slot) {
    if (GCData* cell = slot.load(std::memory_order_acquire)) return cell;
    Common::RecursiveLockGuard guard(g_registryLock);
    // Two threads may both have seen an empty slot. The one that gets the lock second must find
    // the first one's cell here, or CreateGCData would report the filled slot.
    if (GCData* cell = slot.load(std::memory_order_acquire)) return cell;
    return CreateGCData(&slot);
}

// Stores the proxy of `cell` in the link with one more reference on it.
void AttachProxy(ObjectLink* link, GCData* cell) {
    ObjectProxy* proxy = GetObjectProxy(cell);
    // GetObjectProxy takes no reference for its caller. A fresh proxy has count 1 for the cell, so
    // the first link brings it to 2. The link's old proxy must already be released, because the
    // pointer is overwritten.
    proxy->RefCount.fetch_add(1);
    link->proxy = proxy;
}

}  // namespace

void* Allocate(size_t size) {
    EnsureInitialized();
    return ::operator new(size);
}

void Free(void* memory) noexcept {
    ::operator delete(memory);
}

void EnsureInitialized() noexcept {
    g_initialized.store(1);
}

bool IsInitialized() noexcept {
    return g_initialized.load() != 0;
}

namespace detail {
void ClearInitialized() noexcept {
    g_initialized.store(0);
}
}  // namespace detail

// ---- RefObject -------------------------------------------------------------------------------

RefObject::RefObject() noexcept {
    try {
        TrackObject(this);
    } catch (...) {
        // The debug registry is best effort; an object must not fail for it.
    }
}

RefObject::~RefObject() {
    // After OnFinalRelease the proxy is already gone and this only frees the cell. An object
    // destroyed without a final release has its proxy marked dead here.
    ReleaseGCData(true);
    UntrackObject(this);
}

void RefObject::OnFinalRelease() {
    // Marks the proxy dead before any destructor runs, so a watching link stops answering while
    // the derived parts are still whole. The cell stays in its slot for the destructor to free.
    ReleaseGCData(false);
    delete this;
}

bool RefObject::ReleaseGCData(bool freeCell) noexcept {
    GCData* cell = gcData_.load(std::memory_order_acquire);
    if (cell == nullptr) return true;
    DetachGCData(cell, freeCell);
    if (freeCell) gcData_.store(nullptr, std::memory_order_release);
    return true;
}

GCData* RefObject::ObtainGCData() {
    return FindOrCreateGCData(gcData_);
}

// ---- Weak cells and proxies ------------------------------------------------------------------

GCData* CreateGCData(std::atomic<GCData*>* slot) {
    if (slot->load() != nullptr) Common::AssertionFailed("_GCData == 0", __FILE__, __LINE__);
    GCData* cell = new GCData;
    slot->store(cell, std::memory_order_release);
    return cell;
}

void DetachGCData(GCData* cell, bool freeCell) noexcept {
    if (cell == nullptr) {
        Common::AssertionFailed("object != 0", __FILE__, __LINE__);
        return;
    }
    if (ObjectProxy* proxy = cell->proxy.exchange(nullptr)) {
        // Get holds this lock from its dead check to the end of its callback, so a read in
        // progress finishes before the flag changes.
        Common::RecursiveLockGuard guard(g_proxyLock);
        proxy->dead.store(1);
        // Drops only the cell's reference. With one watching link the count goes from 2 to 1, and
        // the proxy outlives the object until that link lets go.
        ReleaseObjectProxy(proxy);
    }
    if (freeCell) delete cell;
}

ObjectProxy* GetObjectProxy(GCData* cell) {
    if (ObjectProxy* proxy = cell->proxy.load(std::memory_order_acquire)) return proxy;
    Common::RecursiveLockGuard guard(g_proxyLock);
    if (ObjectProxy* proxy = cell->proxy.load(std::memory_order_acquire)) return proxy;
    ObjectProxy* proxy = new ObjectProxy;
    cell->proxy.store(proxy, std::memory_order_release);
    if (!(proxy->GetRefCount() > 0)) {
        Common::AssertionFailed("proxy->GetRefCount() > 0", __FILE__, __LINE__);
    }
    return proxy;
}

void ReleaseObjectProxy(ObjectProxy* proxy) noexcept {
    if (!(proxy->RefCount.load() > 0)) Common::AssertionFailed("RefCount > 0", __FILE__, __LINE__);
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (proxy->RefCount.fetch_sub(1) == 1) delete proxy;
}

// ---- Links -----------------------------------------------------------------------------------

ObjectLink* CreateObjectLink(RefObject* target, int32_t mode, void* owner, LinkCallback callback) {
    auto* link = new ObjectLink;
    link->mode = mode;
    link->owner = owner;
    link->Callback = callback;
    // Any other mode, or a null target, leaves the proxy null, and Get then always asks the
    // callback. The callback is not run here, so the owner records its initial target itself.
    if (mode == kLinkWatching && target != nullptr) {
        try {
            AttachProxy(link, target->ObtainGCData());
        } catch (...) {
            delete link;
            throw;
        }
    }
    return link;
}

void DestroyObjectLink(ObjectLink* link) noexcept {
    if (link == nullptr) return;
    if (link->proxy != nullptr) ReleaseObjectProxy(link->proxy);
    delete link;
}

void ObjectLink::Set(ObjectLink* link, RefObject* target, void* argument) {
    if (link == nullptr) {
        Common::AssertionFailed("ref != 0", __FILE__, __LINE__);
        return;
    }
    // The registry lock and the proxy lock are never held together: the cell is found first.
    GCData* cell = target != nullptr ? target->ObtainGCData() : nullptr;
    Common::RecursiveLockGuard guard(g_proxyLock);
    if (link->proxy != nullptr) {
        // The old target's proxy goes before the new one is attached. A plain link, or a null
        // target, ends up with no proxy.
        ReleaseObjectProxy(link->proxy);
        link->proxy = nullptr;
    }
    if (link->Callback == nullptr) {
        Common::AssertionFailed("Callback != 0", __FILE__, __LINE__);
    } else {
        link->Callback(link->owner, kLinkStore, argument);
    }
    if (link->mode == kLinkWatching && cell != nullptr) AttachProxy(link, cell);
}

void ObjectLink::Get(ObjectLink* link, void* out) {
    if (link == nullptr) {
        Common::AssertionFailed("ref != 0", __FILE__, __LINE__);
        return;
    }
    Common::RecursiveLockGuard guard(g_proxyLock);
    if (link->proxy == nullptr || link->proxy->dead.load() == 0) {
        if (link->Callback == nullptr) {
            Common::AssertionFailed("Callback != 0", __FILE__, __LINE__);
            return;
        }
        link->Callback(link->owner, kLinkRead, out);
    }
}

// ---- Registry of live objects ----------------------------------------------------------------

bool AppendCallStackLine(uint32_t frame, const char* line, void* text) {
    // Frames 0 to 3 are passed over, so frame 4 is the first one written.
    if (frame < kStackSkipFrames || line == nullptr) return true;
    auto& out = *static_cast<std::string*>(text);
    if (!out.empty()) out += '\n';
    // The length test comes first, so a line of 300 bytes yields its first 256 and nothing after
    // them is read.
    size_t length = 0;
    while (length < kStackLineMax && line[length] != '\0') ++length;
    out.append(line, length);
    return true;
}

std::string CaptureCallStack() {
    std::string text;
    Common::BacktraceRequest request;
    request.reserved = -1;
    request.maxFrames = kStackMaxFrames;
    request.callback = AppendCallStackLine;
    request.context = &text;
    // A failed walk may already have appended some frames; they are discarded so that the result
    // is complete or empty.
    if (!Common::PrintBacktrace(request)) text.clear();
    return text;
}

void TrackObject(const void* address) {
    const int mode = g_liveObjectMode.load(std::memory_order_relaxed);
    if (mode == 0) return;
    // The stack is walked before the lock is taken, so other threads are not held up by it. Mode 1
    // records the address with an empty text.
    std::string text = mode == 2 ? CaptureCallStack() : std::string();
    Common::RecursiveLockGuard guard(g_registryLock);
    LiveObjects().emplace(address, std::move(text));
}

void UntrackObject(const void* address) noexcept {
    if (g_liveObjectMode.load(std::memory_order_relaxed) == 0) return;
    Common::RecursiveLockGuard guard(g_registryLock);
    // Erasing an address that was never recorded does nothing, which covers objects made while the
    // mode was 0.
    LiveObjects().erase(address);
}

namespace detail {

void SetLiveObjectMode(int mode) noexcept {
    g_liveObjectMode.store(mode);
}

size_t LiveObjectCount() {
    Common::RecursiveLockGuard guard(g_registryLock);
    return LiveObjects().size();
}

std::string LiveObjectText(const void* address) {
    Common::RecursiveLockGuard guard(g_registryLock);
    auto it = LiveObjects().find(address);
    // An empty result can also mean that the object was recorded in mode 1, without a call stack.
    return it != LiveObjects().end() ? it->second : std::string();
}

}  // namespace detail

// ---- ProtectedObject -------------------------------------------------------------------------

ProtectedObject::ProtectedObject() : mutex_(new Common::Mutex) {
    mutex_->Init();
}

ProtectedObject::~ProtectedObject() {
    mutex_->Destroy();
    delete mutex_;
}

}  // namespace Processor
