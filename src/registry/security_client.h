#pragma once

// The flat interface of the security library. Callers pass plain pointers, sizes and ids and
// get results in out parameters; no exception leaves these functions. The session and
// random-bytes functions assign their error out parameter only on failure and never reset it,
// so a caller sets it to success before the call and tests it afterwards; on failure the other
// out parameters keep their values. Out buffers are replaced, not appended to.
//
// Calling order: Security::Initialize once per process; then per session SecurityOpenSession,
// any number of SecurityEncryptSessionData and SecurityDecryptSessionData calls with its id,
// and SecurityCloseSession. SecurityRandBytes needs only the initialisation. Every function may
// be called from any thread.
//
// The functions with C linkage are the library's boundary towards lower layers: code that may
// not link the security library (the session-encrypted files) calls them by name, and the
// program that uses it links this library.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "files/shared_buffer.h"

namespace Security {

// Code of Initialize when the core reports a failure that cannot be fetched.
inline constexpr uint32_t kInvalidCoreResultCode = 0x2740004;

// Initialises the security core, tagged with the site id of location (the caller's
// ERROR_LOCATION()). Returns success; 0x26a0003 (both tags as "0x%llx") when the core is
// initialised already; 0x26a000f when the process's user has no name (the core then stays
// uninitialised); 0x2740004 when the core failed without an error to fetch.
Common::Error Initialize(Common::ErrorLocation location) noexcept;

}  // namespace Security

extern "C" {

// Opens a session on the session key record of size bytes at record (stored, scrambled form);
// on success sets sessionId to the new id and keyText to the record's "Key" text. Assigns
// error on failure: 0x26a0002 not initialised; 0x26a0001, 0x26a0016, 0x26a0017, 0x26a0018
// malformed record; 0x26a0013 fewer than 8 key bytes.
void SecurityOpenSession(const uint8_t* record, uint64_t size, uint32_t& sessionId,
                         std::u16string& keyText, Common::Error& error) noexcept;

// Forgets the session. Cannot fail: an unknown id and an uninitialised core are ignored.
void SecurityCloseSession(uint32_t sessionId) noexcept;

// On success sets out to the session-data blob of size bytes at data. Assigns error on
// failure: 0x26a0002; 0x26a0019 unknown session; 0x26a0013 more than 1 MiB; 0x26a0014
// encryption failed; 0x26a0001 key derivation failed.
void SecurityEncryptSessionData(uint32_t sessionId, const uint8_t* data, uint64_t size,
                                FileUtils::SharedBuffer& out, Common::Error& error) noexcept;

// On success sets out to the plain data of the session-data blob of size bytes at blob.
// Assigns error on failure: 0x26a0002; 0x26a0019; 0x26a0016, 0x26a0017, 0x26a0018, 0x26a0001
// malformed blob; 0x26a0013 bad length; 0x26a0015 decryption failed.
void SecurityDecryptSessionData(uint32_t sessionId, const uint8_t* blob, uint64_t size,
                                FileUtils::SharedBuffer& out, Common::Error& error) noexcept;

// On success sets out to count cryptographically random bytes. Assigns error on failure:
// 0x26a0002; 0x26a0005 count 0 (or above 0x7FFFFFFF); 0x26a001a generator failure.
void SecurityRandBytes(uint64_t count, FileUtils::SharedBuffer& out, Common::Error& error) noexcept;

// Initialises the core with tag. Returns 0 on success; -1 when it failed, the failure then
// replacing what the calling thread's last-error slot held.
int32_t SecurityCoreInitialize(uint64_t tag) noexcept;

// When the calling thread's last-error slot holds a failure: sets *block to a block made with
// malloc (the caller frees it with free) holding the failure's serialized form, *size to its
// length, and resets the slot to success. Otherwise, or when no block can be made, leaves both
// untouched.
void SecurityCoreGetLastError(uint8_t** block, uint32_t* size) noexcept;

}  // extern "C"
