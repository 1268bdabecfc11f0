#pragma once

// Thread-local slots with destructors. Every TlsObject is one slot of a per-thread container
// kept under a single POSIX thread-specific key; a thread's values are destroyed (in slot order)
// when it ends, the main thread's at exit. After that shut-down no slot keeps or returns values.

#include <cstdint>

#include "core/error.h"

namespace Common {

// Code of the error thrown when a slot cannot be made (facility 0).
inline constexpr uint32_t kTlsCreationFailedCode = 0x00000006;

// The plain POSIX thread-specific keys.
namespace Tls {

// The key value meaning that no key could be made.
inline constexpr int OUT_OF_INDEXES = -1;

// Called with a thread's non-null value when the thread ends.
using KeyDestructor = void (*)(void* value);

// A new key (destructor may be null), or OUT_OF_INDEXES when the system has no key left.
int CreateKey(KeyDestructor destructor);
// Deletes the key; false when the system refuses.
bool DeleteKey(int key);
// The calling thread's value under the key, or null.
void* GetValue(int key);
// Sets the calling thread's value under the key; false when the system refuses.
bool SetValue(int key, void* value);

}  // namespace Tls

// One thread-local slot. Slots are meant to be made during start-up initialisation.
class TlsObject {
  public:
    // Applied to a thread's value of the slot when the thread ends or the value is released.
    using Destructor = void (*)(void* value);

    // Takes the next slot and sets the constructing thread's value to `initialValue`; throws
    // Common::Error 0x00000006 "Creation has failed." when that value cannot be stored.
    TlsObject(Destructor destructor, void* initialValue);
    TlsObject(const TlsObject&) = delete;
    TlsObject& operator=(const TlsObject&) = delete;

    // The calling thread's value, or null (none set, or after shut-down).
    void* Get() const;
    // Replaces the calling thread's value; an earlier value is not destroyed. False after
    // shut-down or when the thread's container cannot be made.
    bool Set(void* value);
    // Destroys and removes the calling thread's value (if any). False after shut-down.
    bool Release();

  private:
    uint32_t index_;
    Destructor destructor_;
};

// Destroys the calling (main) thread's values and stops every slot: afterwards Get gives null
// and Set and Release false. Runs at exit; later calls do nothing.
void ShutDownThreadLocalSlots();

}  // namespace Common
