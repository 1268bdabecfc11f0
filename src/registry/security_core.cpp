/*
 * Sets up the library's process-wide state once and answers from it afterwards. InitializeCore
 * builds the user context and the session store first and records the tag last, so a non-zero tag
 * means that both are in place. RandBytes checks the tag before it draws from OpenSSL, while
 * LockSessionalStorage hands out the store itself. InitializeCore takes the context lock while it
 * holds the initialisation lock; code that needs both must keep that order.
 */
#include "registry/security_core.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/crypto_library.h"
#include "core/recursive_lock.h"
#include "core/text_conversion.h"
#include "registry/openssl_error.h"
#include "registry/security_error.h"
#include "registry/sessional_storage.h"

namespace Security {
namespace {

using Scrambler::Impl::SessionalStorage;

// The initialisation lock guards the tag and the session store; the context has its own.
Common::RecursiveLock g_initLock;
// Zero stands for not initialised, so a tag of 0 would not count as recorded.
uint64_t g_tag = 0;
// The owner keeps the store alive; callers get their references through the weak pointer, which
// yields null until InitializeCore has set it.
std::shared_ptr<SessionalStorage> g_storageOwner;
std::weak_ptr<SessionalStorage> g_storage;

Common::RecursiveLock g_contextLock;
std::shared_ptr<const Detail::PosixSharedContext> g_context;

std::u16string TagText(uint64_t tag) {
    // The longest text is "0x", 16 hex digits and the terminator, 19 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, tag);
    return Common::MakeUString(text);
}

std::u16string Decimal(uint64_t value) {
    return Common::MakeUString(std::to_string(value).c_str());
}

void CreateSharedContext() {
    Common::RecursiveLockGuard guard(g_contextLock);
    // A context left by an attempt that then failed to make the store is reused by the next
    // attempt.
    if (!g_context) g_context = std::make_shared<const Detail::PosixSharedContext>();
}

}  // namespace

namespace Detail {

// Members are initialised in the order the class declares them: userId_ must stay ahead of
// userName_ and contextName_, which read it. User id 1000 gives the context name
// "security-posix-uid-1000".
PosixSharedContext::PosixSharedContext()
    : userId_(static_cast<uint32_t>(::getuid())),
      groupId_(static_cast<uint32_t>(::getgid())),
      userName_(ResolveUserName(userId_, ERROR_LOCATION())),
      contextName_(u"security-posix-uid-" + Decimal(userId_)) {}

PosixSharedContext::~PosixSharedContext() = default;

std::shared_ptr<const PosixSharedContext> GetSharedContext() {
    Common::RecursiveLockGuard guard(g_contextLock);
    return g_context;
}

}  // namespace Detail

void InitializeCore(uint64_t tag) {
    Common::RecursiveLockGuard guard(g_initLock);
    if (g_tag != 0)
        throw MakeSecurityError(kAlreadyInitializedCode, Common::Msg::SecurityAlreadyInitialized,
                                {TagText(tag), TagText(g_tag)}, ERROR_LOCATION());
    // Its result tells nothing the later calls would not: they fail on their own.
    Common::Crypto::OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                                        nullptr);
    try {
        CreateSharedContext();
        g_storageOwner = std::make_shared<SessionalStorage>();
    } catch (const std::bad_alloc&) {
        throw Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    }
    g_storage = g_storageOwner;
    g_tag = tag;
}

bool IsCoreInitialized() {
    Common::RecursiveLockGuard guard(g_initLock);
    return g_tag != 0;
}

FileUtils::SharedBuffer RandBytes(uint64_t count) {
    if (!IsCoreInitialized())
        throw MakeSecurityError(kNotInitializedCode, Common::Msg::SecurityNotInitialized, {},
                                ERROR_LOCATION());
    // The generator takes an int: a larger count would silently give fewer random bytes.
    if (count == 0 || count > 0x7FFFFFFF)
        throw MakeSecurityError(kInvalidArgumentCode, Common::Msg::SecurityInvalidArgument, {},
                                ERROR_LOCATION());
    FileUtils::SharedBuffer bytes;
    try {
        bytes = FileUtils::SharedBuffer::Allocate(count, FileUtils::SharedBuffer::Wipe::Yes);
    } catch (const std::bad_alloc&) {
        throw Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    }
    // Only a result of 1 means success; the range check above keeps the cast to int lossless.
    if (Common::Crypto::RAND_bytes(bytes.Data(), static_cast<int>(count)) != 1) {
        // The OpenSSL error is used twice: its text fills the message, and the record itself is
        // attached as the cause.
        const Common::Error cause = GetOpenSslError();
        Common::Error error =
            MakeSecurityError(kRandomBytesFailedCode, Common::Msg::SecurityRandomBytesFailed,
                              {cause.Text()}, ERROR_LOCATION());
        error.SetCause(cause);
        throw error;
    }
    return bytes;
}

std::u16string ResolveUserName(uint32_t userId, Common::ErrorLocation location) {
    Common::UserInfo user;
    if (!Common::GetUserInfo(userId, user, true))
        throw MakeSecurityError(kCannotResolveUserNameCode,
                                Common::Msg::SecurityCannotResolveUserName, {Decimal(userId)},
                                location);
    std::u16string name;
    Common::OemBytesToUtf16(name, user.name.c_str());
    return name;
}

std::shared_ptr<SessionalStorage> LockSessionalStorage() {
    Common::RecursiveLockGuard guard(g_initLock);
    // The strong reference is taken under the lock but outlives it, so the store cannot vanish
    // while the caller works with it.
    return g_storage.lock();
}

}  // namespace Security
