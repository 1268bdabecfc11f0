#pragma once

// Encryption of small data under a scrambler session's key bytes. The AES-256 key and IV are
// never stored: every call derives them again from the plain key bytes and a built-in 128-byte
// block (MD5 and SHA-256 over both, then two AES block operations). The ciphertext is AES-256
// in CBC mode with PKCS#7 padding over a 16-byte length block (the plain size as a 32-bit
// little-endian number and 12 zero bytes) followed by the plain bytes. Key material, IVs and
// decrypted bytes are overwritten with zeros before they are released. Failures are thrown as
// Common::Error of facility 0x26A, with OpenSSL's error record as cause where OpenSSL failed.

#include <cstdint>

#include "files/shared_buffer.h"

namespace Scrambler {

// The size of the built-in block mixed into the key derivation.
inline constexpr uint64_t kHashConstantSize = 128;
// The largest plain size that encrypts and decrypts: 1 MiB.
inline constexpr uint64_t kMaxSessionDataSize = 0x100000;

// What the key derivation mixes: the plain form of the key bytes and the built-in block.
class ScramblerTraits {
  public:
    ScramblerTraits() = default;
    virtual ~ScramblerTraits();
    ScramblerTraits(const ScramblerTraits&) = delete;
    ScramblerTraits& operator=(const ScramblerTraits&) = delete;

    // The plain key bytes of key bytes kept in scrambled form, in a wiping buffer; throws the
    // scrambler's error (0x25E0014, 0x25E0015) when they cannot be unscrambled.
    virtual FileUtils::SharedBuffer UnscrambleSeed(const FileUtils::SharedBuffer& seed) const = 0;
    // The built-in block of kHashConstantSize bytes in a wiping buffer; throws std::bad_alloc
    // when memory is short.
    virtual FileUtils::SharedBuffer GetHashConstant() const = 0;
};

// The traits of scrambler sessions: key bytes unscrambled with FileUtils::ScrambleBuffer, the
// block of the build setting AGENT_SESSION_HASH_BLOCK.
class SessionScramblerTraits final : public ScramblerTraits {
  public:
    // See ScramblerTraits.
    FileUtils::SharedBuffer UnscrambleSeed(const FileUtils::SharedBuffer& seed) const override;
    // See ScramblerTraits.
    FileUtils::SharedBuffer GetHashConstant() const override;
};

// The two digests of the derivation over the plain key bytes S and the block C: digest16 =
// MD5(S, C), digest32 = SHA-256(S, C, digest16). Throws 0x26a0001 (OpenSSL's record as cause)
// when a digest step fails, and what the traits throw.
void GetScramblerHashes(const ScramblerTraits& traits, const FileUtils::SharedBuffer& keyBytes,
                        uint8_t (&digest16)[16], uint8_t (&digest32)[32]);

// The AES-256 key and IV of the key bytes: IV0 = AES-256-ECB under digest32 of digest16, K =
// AES-256-CBC under digest32 and IV0 of digest32; key = K, iv = the last 16 bytes of K. The
// caller wipes both. Throws 0x26a0001 (OpenSSL's record as cause) when a cipher step fails,
// and what GetScramblerHashes throws.
void GenerateAESKey(const ScramblerTraits& traits, const FileUtils::SharedBuffer& keyBytes,
                    uint8_t (&iv)[16], uint8_t (&key)[32]);

// The ciphertext of size plain bytes at data: (size rounded down to a multiple of 16) + 32
// bytes. Throws 0x26a0013 ("{0}" the size) above kMaxSessionDataSize, since nothing larger
// could be decrypted again; 0x26a0014 (OpenSSL's record as cause) when encryption fails; and
// what GenerateAESKey throws.
FileUtils::SharedBuffer EncryptDataImpl(const ScramblerTraits& traits,
                                        const FileUtils::SharedBuffer& keyBytes,
                                        const uint8_t* data, uint64_t size);

// The plain bytes of size ciphertext bytes at data, in a wiping buffer. Throws 0x26a0013 ("{0}"
// the size) when the size is below 16, not a multiple of 16 or beyond what one cipher call
// takes, 0x26a0013 ("{0}" the stored length) when the length block says more than
// kMaxSessionDataSize or more than the ciphertext holds, 0x26a0015 (OpenSSL's record as
// cause) when decryption fails, and what GenerateAESKey throws. Neither the rest of the length
// block nor the padding is checked.
FileUtils::SharedBuffer DecryptDataImpl(const ScramblerTraits& traits,
                                        const FileUtils::SharedBuffer& keyBytes,
                                        const uint8_t* data, uint64_t size);

}  // namespace Scrambler
