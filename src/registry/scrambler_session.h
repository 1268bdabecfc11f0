#pragma once

// Scrambler sessions: the key bytes of one session key record (an encrypted blob of crypt
// method 0, stored scrambled) bound to a numeric id, under which small data is encrypted into
// session-data blobs (crypt method 3) and decrypted back. Sessions live in the security core's
// store from OpenSession to CloseSession or the end of the process; ids count up from 1 and are
// not reused. A session never changes, so one serves any number of threads at once; a call
// that found its session keeps it alive to its end. Failures are thrown as Common::Error of
// facility 0x26A.

#include <cstdint>
#include <string>

#include "files/shared_buffer.h"

namespace Scrambler::Impl {

// An open session.
class ScramblerSession {
  public:
    ScramblerSession() = default;
    virtual ~ScramblerSession();
    ScramblerSession(const ScramblerSession&) = delete;
    ScramblerSession& operator=(const ScramblerSession&) = delete;

    // A copy of the first size key bytes in their scrambled form. Throws 0x26a0013 ("{0}" the
    // size) for 0 or more than the session holds.
    virtual FileUtils::SharedBuffer GetSeed(uint64_t size) const = 0;
    // The ciphertext of size plain bytes at data; throws as Scrambler::EncryptDataImpl.
    virtual FileUtils::SharedBuffer Encrypt(const uint8_t* data, uint64_t size) const = 0;
    // The plain bytes of size ciphertext bytes at data; throws as Scrambler::DecryptDataImpl.
    virtual FileUtils::SharedBuffer Decrypt(const uint8_t* data, uint64_t size) const = 0;
};

// The session of key bytes kept scrambled for the session's whole life.
class ScramblerSessionImpl final : public ScramblerSession {
  public:
    // Takes the key bytes in scrambled form.
    explicit ScramblerSessionImpl(FileUtils::SharedBuffer scrambledKeyBytes);

    // See ScramblerSession.
    FileUtils::SharedBuffer GetSeed(uint64_t size) const override;
    // See ScramblerSession.
    FileUtils::SharedBuffer Encrypt(const uint8_t* data, uint64_t size) const override;
    // See ScramblerSession.
    FileUtils::SharedBuffer Decrypt(const uint8_t* data, uint64_t size) const override;

  private:
    const FileUtils::SharedBuffer keyBytes_;
};

}  // namespace Scrambler::Impl

namespace Security {

// Opens a session on the session key record of size bytes at record (in its stored, scrambled
// form) and gives its new id and the record's "Key" text; both are left as they were on
// failure. Throws 0x26a0002 before initialisation, 0x26a0001, 0x26a0016, 0x26a0017 or
// 0x26a0018 for a malformed record, 0x26a0013 ("{0}" their number) for fewer than 8 key
// bytes, and the scrambler's error when the record cannot be unscrambled.
void OpenSession(const uint8_t* record, uint64_t size, uint32_t& sessionId,
                 std::u16string& keyText);

// Forgets the session; an unknown id and an uninitialised core are ignored. Cannot fail.
void CloseSession(uint32_t sessionId) noexcept;

// The session-data blob (crypt method 3) of size plain bytes at data under the session.
// Throws 0x26a0002 before initialisation, 0x26a0019 ("{0}" the id) for an unknown session,
// 0x26a0013 above 1 MiB, 0x26a0014 when encryption fails, 0x26a0001 when the key derivation
// fails.
FileUtils::SharedBuffer EncryptSessionData(uint32_t sessionId, const uint8_t* data, uint64_t size);

// The plain bytes of the session-data blob of size bytes at blob, in a wiping buffer. Throws
// 0x26a0002, 0x26a0019 as EncryptSessionData; 0x26a0001, 0x26a0016, 0x26a0017 (also when the
// ciphertext does not match its digest, before any decryption) or 0x26a0018 for a malformed
// blob; 0x26a0013 for a ciphertext or stored length out of range; 0x26a0015 when decryption
// fails; 0x26a0001 when the key derivation fails.
FileUtils::SharedBuffer DecryptSessionData(uint32_t sessionId, const uint8_t* blob, uint64_t size);

}  // namespace Security
