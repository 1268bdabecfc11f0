#pragma once

// The process-wide default provider of client credentials: it makes a handler that holds a user
// name and password, hands them out once and wipes them.

#include <cstdint>

namespace Common {

// Credentials for one authentication method.
class ClientAuthHandler {
  public:
    // The size in bytes of the credentials the handler was made with (kept after they were
    // taken).
    virtual uint32_t GetSize() const = 0;
    // Copies the credentials into DESTINATION when *LENGTH is large enough, sets *LENGTH to
    // their size and wipes the handler's copy: 0. 0 without copying for the methods 32 and 64;
    // 2 when there is nothing (left) to hand out or *LENGTH is too small (*LENGTH unchanged).
    // The first two arguments are not read.
    virtual int32_t GetData(const void* reserved1, const void* reserved2, void* destination,
                            uint32_t* length) = 0;
    // Wipes credentials that were never taken.
    virtual ~ClientAuthHandler() = default;
};

// Makes handlers.
class ClientAuthProvider {
  public:
    virtual ~ClientAuthProvider() = default;
    // The provider's capability word: 64 for the default provider.
    virtual int32_t GetCapabilities() const = 0;
    // A new handler for METHOD, owned by the caller. For method 0 it holds USER with its NUL
    // followed by PASSWORD with its NUL (UTF-16; null counts as empty); other methods hold
    // nothing. RESERVED is not read. Null only when memory is short.
    virtual ClientAuthHandler* CreateHandler(int32_t method, const void* reserved,
                                             const char16_t* user, const char16_t* password) = 0;
};

// The default provider, made before main and destroyed at exit.
ClientAuthProvider& GetDefaultClientAuthProvider();

}  // namespace Common
