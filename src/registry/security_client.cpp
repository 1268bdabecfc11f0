/*
 * Puts an exception-free shell with C linkage around the security core and the session operations.
 * The operations that may throw run as lambdas inside Guarded, which turns an exception into an
 * error value. Core initialisation takes a longer way: SecurityCoreInitialize keeps its failure in
 * a per-thread slot and returns only 0 or -1, and SecurityCoreGetLastError hands that failure over
 * as serialized bytes. Security::Initialize joins the two and rebuilds the error, so both calls
 * have to run on the same thread.
 */
#include "registry/security_client.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "core/catalogue.h"
#include "core/error_text.h"
#include "core/tls.h"
#include "registry/scrambler_session.h"
#include "registry/security_core.h"
#include "registry/security_error.h"

namespace {

using FileUtils::SharedBuffer;

// What a thread's last-error slot points to.
struct StoredError {
    Common::Error error;
};

void DeleteError(void* value) {
    delete static_cast<StoredError*>(value);
}

// The calling thread's last core error (null: success so far), or null when the slot cannot
// be had.
Common::TlsObject* LastErrorSlot() noexcept {
    try {
        // If the constructor throws, the static stays unmade and the next call tries again.
        static Common::TlsObject slot(DeleteError, nullptr);
        return &slot;
    } catch (const Common::Error&) {
        return nullptr;
    }
}

// After SecurityCoreGetLastError has handed a failure over, the slot keeps its object with a
// success error, so a non-null pointer alone does not mean a failure.
bool HoldsFailure(const StoredError* stored) {
    return stored && stored->error.Code() != Common::Error::Success().Code();
}

// Runs a core operation and turns whatever it throws into the error out parameter.
template <typename Operation>
void Guarded(Common::Error& error, Operation operation) noexcept {
    // The order of the handlers matters: bad_alloc derives from std::exception, so placed after
    // that handler it would be reported as an internal error.
    try {
        operation();
    } catch (const Common::Error& caught) {
        error = caught;
    } catch (const std::bad_alloc&) {
        error = Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    } catch (const std::exception&) {
        error = Security::MakeSecurityError(
            Security::kInternalErrorCode, Common::Msg::SecurityInternalError, {}, ERROR_LOCATION());
    }
}

}  // namespace

namespace Security {

Common::Error Initialize(Common::ErrorLocation location) noexcept {
    if (SecurityCoreInitialize(location.site) == 0) return {};
    // Stays null when the failure could not be stored or copied, which leads to the fallback code
    // at the end.
    uint8_t* block = nullptr;
    uint32_t size = 0;
    SecurityCoreGetLastError(&block, &size);
    if (block) {
        Common::Error error = Common::DeserializeError(block, size);
        std::free(block);
        return error;
    }
    return Common::Error(kInvalidCoreResultCode, Common::Msg::SecurityCoreInvalidResult,
                         ERROR_LOCATION());
}

}  // namespace Security

extern "C" {

void SecurityOpenSession(const uint8_t* record, uint64_t size, uint32_t& sessionId,
                         std::u16string& keyText, Common::Error& error) noexcept {
    Guarded(error, [&] { Security::OpenSession(record, size, sessionId, keyText); });
}

void SecurityCloseSession(uint32_t sessionId) noexcept {
    Security::CloseSession(sessionId);
}

void SecurityEncryptSessionData(uint32_t sessionId, const uint8_t* data, uint64_t size,
                                SharedBuffer& out, Common::Error& error) noexcept {
    Guarded(error, [&] { out = Security::EncryptSessionData(sessionId, data, size); });
}

void SecurityDecryptSessionData(uint32_t sessionId, const uint8_t* blob, uint64_t size,
                                SharedBuffer& out, Common::Error& error) noexcept {
    Guarded(error, [&] { out = Security::DecryptSessionData(sessionId, blob, size); });
}

void SecurityRandBytes(uint64_t count, SharedBuffer& out, Common::Error& error) noexcept {
    Guarded(error, [&] { out = Security::RandBytes(count); });
}

int32_t SecurityCoreInitialize(uint64_t tag) noexcept {
    Common::Error failure;
    Guarded(failure, [&] { Security::InitializeCore(tag); });
    if (failure.IsSuccess()) return 0;
    Common::TlsObject* slot = LastErrorSlot();
    if (!slot) return -1;
    auto* stored = static_cast<StoredError*>(slot->Get());
    if (stored) {
        // The thread's existing object is reused, so a later failure overwrites an unfetched one.
        stored->error = failure;
    } else {
        stored = new (std::nothrow) StoredError{failure};
        // The slot takes the object over only when Set succeeds; otherwise it must be deleted
        // here, and the caller gets -1 with no new failure to fetch.
        if (stored && !slot->Set(stored)) delete stored;
    }
    return -1;
}

void SecurityCoreGetLastError(uint8_t** block, uint32_t* size) noexcept {
    Common::TlsObject* slot = LastErrorSlot();
    if (!slot) return;
    auto* stored = static_cast<StoredError*>(slot->Get());
    if (!HoldsFailure(stored)) return;
    try {
        uint32_t length = 0;
        const std::unique_ptr<unsigned char[]> serialized(
            Common::SerializeError(stored->error, &length));
        auto* copy = static_cast<uint8_t*>(std::malloc(length));
        if (!copy) return;
        std::memcpy(copy, serialized.get(), length);
        *block = copy;
        *size = length;
        // Reset only after the copy is handed over: a failure is fetched once, and a failed malloc
        // does not lose it.
        stored->error = Common::Error();
    } catch (const std::bad_alloc&) {
        // The failure stays in the slot for a later call.
    }
}

}  // extern "C"
