/*
 * Keeps open sessions in a store shared by the process and runs encryption and decryption under
 * the session an id names. OpenSession unscrambles and checks a key record, scrambles its key
 * bytes again and files them under a fresh id; the data calls look that id up and hand the work to
 * the session, which forwards to the AES routines. The store's mutex covers only map and id
 * access, so slow cipher work in one thread does not hold up others. Shared pointers keep a
 * session alive for a running call even after CloseSession has removed it.
 */
#include "registry/scrambler_session.h"

#include <memory>
#include <string>
#include <utility>

#include "core/catalogue.h"
#include "core/text_conversion.h"
#include "core/thread.h"
#include "files/scramble.h"
#include "registry/encrypted_blob.h"
#include "registry/scrambler_encrypt.h"
#include "registry/security_core.h"
#include "registry/security_error.h"
#include "registry/sessional_storage.h"

namespace Scrambler::Impl {

using FileUtils::SharedBuffer;

namespace {

// Checked once in CreateSession, before a session object exists.
constexpr uint64_t kMinKeyBytes = 8;

std::u16string Decimal(uint64_t value) {
    return Common::MakeUString(std::to_string(value).c_str());
}

}  // namespace

ScramblerSession::~ScramblerSession() = default;

ScramblerSessionImpl::ScramblerSessionImpl(SharedBuffer scrambledKeyBytes)
    : keyBytes_(std::move(scrambledKeyBytes)) {}

// The bytes come out still scrambled, unlike those UnscrambleSeed returns. Zero is refused just
// like a size beyond the stored bytes.
SharedBuffer ScramblerSessionImpl::GetSeed(uint64_t size) const {
    if (size == 0 || size > keyBytes_.Size())
        throw Security::MakeSecurityError(Security::kBufferSizeNotSupportedCode,
                                          Common::Msg::SecurityBufferSizeNotSupported,
                                          {Decimal(size)}, ERROR_LOCATION());
    return SharedBuffer::Copy(keyBytes_.Data(), size, SharedBuffer::Wipe::Yes);
}

// The traits hold no state, so a fresh object per call costs nothing and needs no locking.
// keyBytes_ is passed on scrambled; the key derivation unscrambles its own temporary copy.
SharedBuffer ScramblerSessionImpl::Encrypt(const uint8_t* data, uint64_t size) const {
    const SessionScramblerTraits traits;
    return EncryptDataImpl(traits, keyBytes_, data, size);
}

SharedBuffer ScramblerSessionImpl::Decrypt(const uint8_t* data, uint64_t size) const {
    const SessionScramblerTraits traits;
    return DecryptDataImpl(traits, keyBytes_, data, size);
}

namespace {

std::shared_ptr<ScramblerSession> CreateSession(SharedBuffer scrambledKeyBytes) {
    if (scrambledKeyBytes.Size() < kMinKeyBytes)
        throw Security::MakeSecurityError(Security::kBufferSizeNotSupportedCode,
                                          Common::Msg::SecurityBufferSizeNotSupported,
                                          {Decimal(scrambledKeyBytes.Size())}, ERROR_LOCATION());
    return std::make_shared<ScramblerSessionImpl>(std::move(scrambledKeyBytes));
}

// The open session of the id; the storage mutex is held only for the lookup.
std::shared_ptr<const ScramblerSession> GetSession(SessionalStorage& storage, uint32_t sessionId) {
    Common::MutexGuard guard(storage.mutex);
    const auto found = storage.sessions.find(sessionId);
    if (found == storage.sessions.end())
        throw Security::MakeSecurityError(Security::kSessionNotFoundCode,
                                          Common::Msg::SecuritySessionNotFound,
                                          {Decimal(sessionId)}, ERROR_LOCATION());
    // Copying the shared pointer while the guard is held is what lets the caller go on using the
    // session after the mutex is released.
    return found->second;
}

[[noreturn]] void ThrowNotInitialized(Common::ErrorLocation location) {
    throw Security::MakeSecurityError(Security::kNotInitializedCode,
                                      Common::Msg::SecurityNotInitialized, {}, location);
}

}  // namespace

}  // namespace Scrambler::Impl

namespace Security {

using FileUtils::SharedBuffer;
using Scrambler::Impl::SessionalStorage;

void OpenSession(const uint8_t* record, uint64_t size, uint32_t& sessionId,
                 std::u16string& keyText) {
    // This pointer is held to the end of the function, so the store and its mutex outlive the
    // guard below.
    const std::shared_ptr<SessionalStorage> storage = LockSessionalStorage();
    if (!storage) Scrambler::Impl::ThrowNotInitialized(ERROR_LOCATION());

    const SharedBuffer plain = FileUtils::ScrambleBuffer(record, size, 0);
    const ParsedBlob blob = ParseEncryptedData(kCryptMethodSessionKey, plain.Data(), plain.Size());
    // Runs before the payload is used for anything, so a record that fails the check does not
    // become a session.
    VerifySessionalData(blob);
    // Taken before the store is touched: if reading the text throws, no session has been added.
    std::u16string key = LoadSessionKey(blob);
    // Kept scrambled for as long as the session lives.
    SharedBuffer keyBytes = FileUtils::ScrambleBuffer(blob.payload.Data(), blob.payload.Size(), 1);
    std::shared_ptr<Scrambler::Impl::ScramblerSession> session =
        Scrambler::Impl::CreateSession(std::move(keyBytes));

    uint32_t id = 0;
    {
        // Reading lastId, inserting and writing it back happen under one lock; otherwise two
        // threads could pick the same id. With lastId at 4, the new session gets 5.
        Common::MutexGuard guard(storage->mutex);
        id = storage->lastId + 1;
        // A failed insertion leaves the store as it was: the id is taken only after it.
        storage->sessions.emplace(id, std::move(session));
        storage->lastId = id;
    }
    // The outputs are set last, after every step that can throw, so the caller's variables keep
    // their values on failure.
    sessionId = id;
    keyText = std::move(key);
}

void CloseSession(uint32_t sessionId) noexcept {
    const std::shared_ptr<SessionalStorage> storage = LockSessionalStorage();
    if (!storage) return;
    // Declared outside the locked block so that it is destroyed after the guard. Erasing the map
    // entry directly could run the session's destructor while other threads wait for the mutex.
    std::shared_ptr<Scrambler::Impl::ScramblerSession> removed;
    {
        Common::MutexGuard guard(storage->mutex);
        const auto found = storage->sessions.find(sessionId);
        if (found == storage->sessions.end()) return;
        removed = std::move(found->second);
        storage->sessions.erase(found);
    }
    // The session goes (unless a running call still holds it) outside the mutex.
}

SharedBuffer EncryptSessionData(uint32_t sessionId, const uint8_t* data, uint64_t size) {
    const std::shared_ptr<SessionalStorage> storage = LockSessionalStorage();
    if (!storage) Scrambler::Impl::ThrowNotInitialized(ERROR_LOCATION());
    const auto session = Scrambler::Impl::GetSession(*storage, sessionId);
    // Runs without the mutex, on the session pointer obtained above. The metadata is made from the
    // ciphertext, so encryption has to come first.
    const SharedBuffer ciphertext = session->Encrypt(data, size);
    return MakeEncryptedBlob(kCryptMethodSessionData, MakeSessionalMeta(ciphertext), ciphertext);
}

SharedBuffer DecryptSessionData(uint32_t sessionId, const uint8_t* blob, uint64_t size) {
    const std::shared_ptr<SessionalStorage> storage = LockSessionalStorage();
    if (!storage) Scrambler::Impl::ThrowNotInitialized(ERROR_LOCATION());
    // The id is resolved before the blob is parsed, so an unknown session is reported even when
    // the blob is malformed too.
    const auto session = Scrambler::Impl::GetSession(*storage, sessionId);
    const ParsedBlob parsed = ParseEncryptedData(kCryptMethodSessionData, blob, size);
    // Must stay ahead of Decrypt: a ciphertext that does not match its metadata is rejected here
    // without the cipher having run.
    VerifySessionalData(parsed);
    return session->Decrypt(parsed.payload.Data(), parsed.payload.Size());
}

}  // namespace Security
