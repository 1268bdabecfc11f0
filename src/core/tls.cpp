/*
 * Keeps each thread's slot values in a map of its own, reached through one POSIX key that is made
 * on first use. Get, Set and Release touch the calling thread's map alone, so the map needs no
 * lock; what threads share is the key, the slot counter and the shut-down flags, all atomic. A
 * value's destructor runs on Release, at the end of its thread, or at exit for the thread running
 * the exit handlers. The Tls functions stand apart and wrap plain keys owned by their callers.
 */
#include "core/tls.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>

#include "core/assertion.h"
#include "core/catalogue.h"

namespace Common {
namespace {

// The destructor is stored beside the value because DestroyContainer sees just the map and has no
// TlsObject to ask.
struct Entry {
    void* value;
    TlsObject::Destructor destructor;
};

// One thread's values by slot index.
using Container = std::map<uint32_t, Entry*>;

// 0 until made: 0 is never used as a real key here.
std::atomic<int> g_containerKey{0};
std::atomic<uint32_t> g_nextSlot{0};
std::atomic<bool> g_shutDown{false};

// Runs as the key's destructor at thread end and from ShutDownThreadLocalSlots. In both cases the
// thread's value under the key is already null, so a value destructor that uses a slot does not
// reach the map being walked here.
void DestroyContainer(void* pointer) {
    auto* container = static_cast<Container*>(pointer);
    for (auto& [index, entry] : *container) {
        if (entry->value != nullptr && entry->destructor != nullptr)
            entry->destructor(entry->value);
        delete entry;
    }
    delete container;
}

// The container key, made on first use; 0 when the system has no key left.
int ContainerKey() {
    const int key = g_containerKey.load(std::memory_order_acquire);
    if (key != 0) return key;
    pthread_key_t made;
    if (pthread_key_create(&made, DestroyContainer) != 0) return 0;
    // The second key is requested while key 0 is still held, so it must be non-zero; deleting 0
    // first could hand the same key back.
    if (made == 0) {
        pthread_key_t second;
        const bool ok = pthread_key_create(&second, DestroyContainer) == 0;
        pthread_key_delete(made);
        if (!ok) return 0;
        made = second;
    }
    int expected = 0;
    // Threads racing here may each have made a key. The one that swaps 0 for its key registers the
    // exit handler, once; a loser deletes its own key and returns the winner's, which the failed
    // exchange left in expected.
    if (g_containerKey.compare_exchange_strong(expected, static_cast<int>(made))) {
        std::atexit(ShutDownThreadLocalSlots);
        return static_cast<int>(made);
    }
    pthread_key_delete(made);
    return expected;
}

// The calling thread's container (made when it has none), or null when none can be made.
Container* ThreadContainer() {
    const int key = ContainerKey();
    if (key == 0) return nullptr;
    const auto posixKey = static_cast<pthread_key_t>(key);
    auto* container = static_cast<Container*>(pthread_getspecific(posixKey));
    if (container != nullptr) return container;
    container = new (std::nothrow) Container;
    if (container == nullptr) return nullptr;
    if (pthread_setspecific(posixKey, container) != 0) {
        delete container;
        return nullptr;
    }
    return container;
}

void CheckKey(int key) {
    if (key == Tls::OUT_OF_INDEXES)
        AssertionFailed("key != Common::Tls::OUT_OF_INDEXES", __FILE__, __LINE__);
}

}  // namespace

namespace Tls {

int CreateKey(KeyDestructor destructor) {
    pthread_key_t key;
    if (pthread_key_create(&key, destructor) != 0) return OUT_OF_INDEXES;
    return static_cast<int>(key);
}

bool DeleteKey(int key) {
    CheckKey(key);
    // POSIX runs no destructors on deletion, so values still stored under the key remain the
    // caller's to free.
    return pthread_key_delete(static_cast<pthread_key_t>(key)) == 0;
}

void* GetValue(int key) {
    CheckKey(key);
    return pthread_getspecific(static_cast<pthread_key_t>(key));
}

bool SetValue(int key, void* value) {
    CheckKey(key);
    return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

}  // namespace Tls

// Indexes count up from 0 and are not given back. Set refuses after shut-down, so constructing a
// slot then throws too.
TlsObject::TlsObject(Destructor destructor, void* initialValue)
    : index_(g_nextSlot.fetch_add(1)), destructor_(destructor) {
    if (!Set(initialValue))
        throw Error(kTlsCreationFailedCode, Msg::CreationFailed, ERROR_LOCATION());
}

void* TlsObject::Get() const {
    if (g_shutDown.load()) return nullptr;
    Container* container = ThreadContainer();
    if (container == nullptr) {
        AssertionFailed("container", __FILE__, __LINE__);
        return nullptr;
    }
    const auto it = container->find(index_);
    return it == container->end() ? nullptr : it->second->value;
}

bool TlsObject::Set(void* value) {
    if (g_shutDown.load()) return false;
    Container* container = ThreadContainer();
    if (container == nullptr) {
        AssertionFailed("container", __FILE__, __LINE__);
        return false;
    }
    const auto it = container->find(index_);
    if (it != container->end()) {
        it->second->value = value;
        it->second->destructor = destructor_;
        return true;
    }
    auto* entry = new (std::nothrow) Entry{value, destructor_};
    if (entry == nullptr) return false;
    // Until emplace succeeds the entry belongs to this function, so a failed insertion must free
    // it here.
    try {
        container->emplace(index_, entry);
    } catch (const std::bad_alloc&) {
        delete entry;
        return false;
    }
    return true;
}

bool TlsObject::Release() {
    if (g_shutDown.load()) return false;
    // Reads the key directly instead of calling ContainerKey, so releasing a slot that was never
    // set creates neither key nor container.
    const int key = g_containerKey.load(std::memory_order_acquire);
    if (key == 0) return true;
    auto* container = static_cast<Container*>(pthread_getspecific(static_cast<pthread_key_t>(key)));
    if (container == nullptr) return true;
    const auto it = container->find(index_);
    if (it == container->end()) return true;
    Entry* entry = it->second;
    // Off the container first, so a destructor that uses the slot again finds it empty.
    container->erase(it);
    if (entry->value != nullptr && entry->destructor != nullptr) entry->destructor(entry->value);
    delete entry;
    return true;
}

void ShutDownThreadLocalSlots() {
    static std::atomic<bool> started{false};
    if (g_shutDown.load() || started.exchange(true)) return;
    const int key = g_containerKey.load(std::memory_order_acquire);
    if (key != 0) {
        const auto posixKey = static_cast<pthread_key_t>(key);
        void* container = pthread_getspecific(posixKey);
        // Cleared before destruction so that the key's own destructor cannot receive the same
        // container again when this thread ends.
        pthread_setspecific(posixKey, nullptr);
        if (container != nullptr) DestroyContainer(container);
    }
    g_shutDown.store(true);
}

}  // namespace Common
