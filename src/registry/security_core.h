#pragma once

// The process-wide state of the security library: the initialisation tag, the per-user security
// context and the store of scrambler sessions, all made by InitializeCore and kept until exit;
// and cryptographically random bytes from OpenSSL. libcrypto (loaded through the library loader)
// supplies the generator. Failures are thrown as Common::Error of facility 0x26A.

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "files/shared_buffer.h"

namespace Scrambler::Impl {
class SessionalStorage;
}

namespace Security {

namespace Detail {

// Who the process runs as: its real user and group ids, the user's name and the context name
// "security-posix-uid-<uid>".
class PosixSharedContext {
  public:
    // Reads the real ids and resolves the user's name; throws 0x26a000f when the user database
    // has no name for the user.
    PosixSharedContext();
    virtual ~PosixSharedContext();
    PosixSharedContext(const PosixSharedContext&) = delete;
    PosixSharedContext& operator=(const PosixSharedContext&) = delete;

    // The real user id.
    uint32_t UserId() const noexcept { return userId_; }
    // The real group id.
    uint32_t GroupId() const noexcept { return groupId_; }
    // The user's name from the user database.
    const std::u16string& UserName() const noexcept { return userName_; }
    // "security-posix-uid-" and the user id in decimal.
    const std::u16string& ContextName() const noexcept { return contextName_; }

  private:
    uint32_t userId_;
    uint32_t groupId_;
    std::u16string userName_;
    std::u16string contextName_;
};

// The process's context, or null before the first successful InitializeCore.
std::shared_ptr<const PosixSharedContext> GetSharedContext();

}  // namespace Detail

// Initialises the core once per process: loads OpenSSL's ciphers and digests, makes the
// per-user context and an empty session store, and records tag (a non-zero site id). Throws
// 0x26a0003 (both tags as "0x%llx") when a tag is recorded already, 0x26a000f when the user
// cannot be resolved; after a failure nothing is recorded and a later call may try again.
void InitializeCore(uint64_t tag);

// True when a tag is recorded.
bool IsCoreInitialized();

// count cryptographically random bytes in a new wiping buffer. Throws 0x26a0002 before
// initialisation, 0x26a0005 for a count of 0 or above 0x7FFFFFFF, 0x26a001a (the OpenSSL record
// as cause) when the generator fails, 0xfff2 when memory is short.
FileUtils::SharedBuffer RandBytes(uint64_t count);

// The name of the user in the user database, converted from the system code page. Throws
// 0x26a000f ("{0}" the id in decimal) at location when the database has no name for the user.
std::u16string ResolveUserName(uint32_t userId, Common::ErrorLocation location);

// A strong reference to the session store for the length of a call, or null before
// initialisation.
std::shared_ptr<Scrambler::Impl::SessionalStorage> LockSessionalStorage();

}  // namespace Security
