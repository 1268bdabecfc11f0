/*
 * Turns small plain data into ciphertext and back with AES-256-CBC, deriving the key and IV afresh
 * inside each call. Both directions first run GenerateAESKey, which takes two digests from
 * GetScramblerHashes and passes them through an ECB and then a CBC step; the traits object
 * supplies the plain key bytes and the built-in block. Because the derivation depends on nothing
 * but those inputs, decryption arrives at the same key and IV without their being stored. No state
 * is shared between calls, and failures leave as exceptions while the scope guards wipe key
 * material and free the OpenSSL contexts.
 */
#include "registry/scrambler_encrypt.h"

#include <openssl/aes.h>
#include <openssl/sha.h>
#include <string.h>

#include <climits>
#include <memory>
#include <string>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/crypto_library.h"
#include "core/md5.h"
#include "core/text_conversion.h"
#include "files/scramble.h"
#include "registry/openssl_error.h"
#include "registry/protected_storage_settings.h"
#include "registry/security_error.h"

namespace Scrambler {
namespace {

using FileUtils::SharedBuffer;
namespace Crypto = Common::Crypto;

// GetHashConstant copies kHashConstantSize bytes out of this array, so a block of another length
// must stop the build instead of being over-read or cut short.
static_assert(sizeof detail::kSessionHashBlock == kHashConstantSize);

// Exactly one AES block, so the plain data starts on a block boundary and decryption finds it at
// offset 16.
constexpr int kLengthBlockSize = 16;

// Bytes on the stack that hold key material: zeroed when they go out of scope.
template <size_t N>
struct WipedBytes {
    uint8_t bytes[N] = {};
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    // Unlike a plain memset before the end of a lifetime, explicit_bzero is not optimised away.
    // Being in the destructor, it also runs when a later step throws.
    ~WipedBytes() { explicit_bzero(bytes, N); }
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { Crypto::EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { Crypto::EVP_MD_CTX_free(context); }
};

std::u16string Decimal(uint64_t value) {
    return Common::MakeUString(std::to_string(value).c_str());
}

// A security error with OpenSSL's oldest queued error as its cause.
[[noreturn]] void ThrowWithOpenSslCause(uint32_t code, Common::MessageId message,
                                        Common::ErrorLocation location) {
    Common::Error error = Security::MakeSecurityError(code, message, {}, location);
    error.SetCause(Security::GetOpenSslError());
    throw error;
}

// The size goes into the message's "{0}"; the location comes from the caller, so the error points
// at the check that refused the size.
[[noreturn]] void ThrowSizeNotSupported(uint64_t size, Common::ErrorLocation location) {
    throw Security::MakeSecurityError(Security::kBufferSizeNotSupportedCode,
                                      Common::Msg::SecurityBufferSizeNotSupported, {Decimal(size)},
                                      location);
}

// Built byte by byte, so neither host byte order nor alignment matters: 2C 01 00 00 gives 0x12C,
// that is 300. Each byte is widened to unsigned before its shift, which keeps the top byte out of
// a sign bit.
uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

ScramblerTraits::~ScramblerTraits() = default;

// Mode 0 undoes the scrambling that OpenSession applies with mode 1 before it stores the key
// bytes.
SharedBuffer SessionScramblerTraits::UnscrambleSeed(const SharedBuffer& seed) const {
    return FileUtils::ScrambleBuffer(seed.Data(), seed.Size(), 0);
}

SharedBuffer SessionScramblerTraits::GetHashConstant() const {
    return SharedBuffer::Copy(detail::kSessionHashBlock, kHashConstantSize,
                              SharedBuffer::Wipe::Yes);
}

// The order of inputs is part of the format: seed, then block, and for SHA-256 the MD5 result
// last. Changing it yields another key, and existing ciphertext no longer decrypts.
void GetScramblerHashes(const ScramblerTraits& traits, const SharedBuffer& keyBytes,
                        uint8_t (&digest16)[16], uint8_t (&digest32)[32]) {
    const SharedBuffer seed = traits.UnscrambleSeed(keyBytes);
    const SharedBuffer block = traits.GetHashConstant();

    Common::Md5Context md5;
    Common::Md5Init(md5);
    if (seed.Size()) Common::Md5Update(md5, seed.Data(), static_cast<size_t>(seed.Size()));
    if (block.Size()) Common::Md5Update(md5, block.Data(), static_cast<size_t>(block.Size()));
    // MD5 has to be finished here because digest16 is an input of the SHA-256 below.
    Common::Md5Final(md5, digest16);

    const std::unique_ptr<EVP_MD_CTX, DigestContextFree> mdctx(Crypto::EVP_MD_CTX_new());
    SAFE_ASSERT(mdctx.get());
    if (!mdctx)
        ThrowWithOpenSslCause(Security::kInternalErrorCode, Common::Msg::SecurityInternalError,
                              ERROR_LOCATION());
    unsigned int length = 0;
    // The chain stops at the first failing step. The length check makes sure that all 32 bytes of
    // digest32 were written before they serve as a key.
    if (Crypto::EVP_DigestInit_ex(mdctx.get(), Crypto::EVP_sha256(), nullptr) != 1 ||
        Crypto::EVP_DigestUpdate(mdctx.get(), seed.Data(), static_cast<size_t>(seed.Size())) != 1 ||
        Crypto::EVP_DigestUpdate(mdctx.get(), block.Data(), static_cast<size_t>(block.Size())) !=
            1 ||
        Crypto::EVP_DigestUpdate(mdctx.get(), digest16, sizeof digest16) != 1 ||
        Crypto::EVP_DigestFinal_ex(mdctx.get(), digest32, &length) != 1 ||
        length != sizeof digest32)
        ThrowWithOpenSslCause(Security::kInternalErrorCode, Common::Msg::SecurityInternalError,
                              ERROR_LOCATION());
}

void GenerateAESKey(const ScramblerTraits& traits, const SharedBuffer& keyBytes, uint8_t (&iv)[16],
                    uint8_t (&key)[32]) {
    WipedBytes<16> digest16;
    WipedBytes<32> digest32;
    GetScramblerHashes(traits, keyBytes, digest16.bytes, digest32.bytes);

    // Room for one block more than the input, as OpenSSL asks of every update's output.
    WipedBytes<16 + AES_BLOCK_SIZE> iv0;
    // 32 bytes of output plus the spare block make 48.
    WipedBytes<32 + AES_BLOCK_SIZE> derived;
    // Takes whatever the final calls write; with padding off and whole blocks as input that is
    // nothing.
    WipedBytes<AES_BLOCK_SIZE> rest;
    int outl = 0;
    int tmplen = 0;

    CipherContext ecb(Crypto::EVP_CIPHER_CTX_new());
    // One 16-byte block goes in and one comes out. Padding is switched off because otherwise the
    // final call would append a further block and tmplen would be 16.
    if (!ecb ||
        Crypto::EVP_EncryptInit_ex(ecb.get(), Crypto::EVP_aes_256_ecb(), nullptr, digest32.bytes,
                                   nullptr) != 1 ||
        Crypto::EVP_CIPHER_CTX_set_padding(ecb.get(), 0) != 1 ||
        Crypto::EVP_EncryptUpdate(ecb.get(), iv0.bytes, &outl, digest16.bytes,
                                  sizeof digest16.bytes) != 1 ||
        Crypto::EVP_EncryptFinal_ex(ecb.get(), rest.bytes, &tmplen) != 1)
        ThrowWithOpenSslCause(Security::kInternalErrorCode, Common::Msg::SecurityInternalError,
                              ERROR_LOCATION());
    SAFE_ASSERT(outl == AES_BLOCK_SIZE);
    SAFE_ASSERT(tmplen == 0);
    // A key is never made of what a misbehaving library left out.
    if (outl != AES_BLOCK_SIZE || tmplen != 0)
        throw Security::MakeSecurityError(Security::kInternalErrorCode,
                                          Common::Msg::SecurityInternalError, {}, ERROR_LOCATION());

    CipherContext cbc(Crypto::EVP_CIPHER_CTX_new());
    // digest32 is both the cipher key and the text encrypted here. Its 32 bytes are two whole
    // blocks, so this step needs no padding either.
    if (!cbc ||
        Crypto::EVP_EncryptInit_ex(cbc.get(), Crypto::EVP_aes_256_cbc(), nullptr, digest32.bytes,
                                   iv0.bytes) != 1 ||
        Crypto::EVP_CIPHER_CTX_set_padding(cbc.get(), 0) != 1 ||
        Crypto::EVP_EncryptUpdate(cbc.get(), derived.bytes, &outl, digest32.bytes,
                                  sizeof digest32.bytes) != 1 ||
        Crypto::EVP_EncryptFinal_ex(cbc.get(), rest.bytes, &tmplen) != 1)
        ThrowWithOpenSslCause(Security::kInternalErrorCode, Common::Msg::SecurityInternalError,
                              ERROR_LOCATION());
    SAFE_ASSERT(outl == SHA256_DIGEST_LENGTH);
    SAFE_ASSERT(tmplen == 0);
    if (outl != SHA256_DIGEST_LENGTH || tmplen != 0)
        throw Security::MakeSecurityError(Security::kInternalErrorCode,
                                          Common::Msg::SecurityInternalError, {}, ERROR_LOCATION());

    memcpy(key, derived.bytes, sizeof key);
    // The IV is bytes 16 to 31 of the derived block, so it equals the second half of the key.
    // Decryption relies on this same overlap.
    memcpy(iv, derived.bytes + 16, sizeof iv);
}

SharedBuffer EncryptDataImpl(const ScramblerTraits& traits, const SharedBuffer& keyBytes,
                             const uint8_t* data, uint64_t size) {
    // Decryption refuses longer data: what it cannot read back is not written.
    if (size > kMaxSessionDataSize) ThrowSizeNotSupported(size, ERROR_LOCATION());
    WipedBytes<16> iv;
    WipedBytes<32> key;
    GenerateAESKey(traits, keyBytes, iv.bytes, key.bytes);

    // 16 bytes for the length block plus the data padded to the next full block; PKCS#7 adds 1 to
    // 16 bytes, so a multiple of 16 grows by a whole block. Sizes 0 and 15 give 32, sizes 16 and
    // 20 give 48.
    const uint64_t expected = size / 16 * 16 + 32;
    SharedBuffer output = SharedBuffer::Allocate(expected);
    uint8_t lengthBlock[kLengthBlockSize] = {};
    // Little-endian, as ReadLe32 expects. The size limit above guarantees that four bytes are
    // enough; the other twelve stay zero.
    for (int i = 0; i < 4; ++i) lengthBlock[i] = static_cast<uint8_t>(size >> (8 * i));

    int first = 0;
    int second = 0;
    int last = 0;
    CipherContext context(Crypto::EVP_CIPHER_CTX_new());
    // Padding stays at OpenSSL's default, on. Empty data skips the second update, so data is not
    // touched when size is 0. For 20 bytes the three calls write 16, 16 and 16 bytes, each behind
    // the previous one.
    if (!context ||
        Crypto::EVP_EncryptInit_ex(context.get(), Crypto::EVP_aes_256_cbc(), nullptr, key.bytes,
                                   iv.bytes) != 1 ||
        Crypto::EVP_EncryptUpdate(context.get(), output.Data(), &first, lengthBlock,
                                  kLengthBlockSize) != 1 ||
        (size != 0 && Crypto::EVP_EncryptUpdate(context.get(), output.Data() + first, &second, data,
                                                static_cast<int>(size)) != 1) ||
        Crypto::EVP_EncryptFinal_ex(context.get(), output.Data() + first + second, &last) != 1)
        ThrowWithOpenSslCause(Security::kEncryptFailedCode, Common::Msg::SecurityEncryptFailed,
                              ERROR_LOCATION());
    // The buffer is returned at its full size, so a shorter result would hand out bytes the cipher
    // did not write.
    if (static_cast<uint64_t>(first) + second + last != expected)
        throw Security::MakeSecurityError(Security::kEncryptFailedCode,
                                          Common::Msg::SecurityEncryptFailed, {}, ERROR_LOCATION());
    return output;
}

SharedBuffer DecryptDataImpl(const ScramblerTraits& traits, const SharedBuffer& keyBytes,
                             const uint8_t* data, uint64_t size) {
    // One cipher call takes an int: a larger size would be cut short.
    if (size < kLengthBlockSize || size % 16 != 0 || size > INT_MAX)
        ThrowSizeNotSupported(size, ERROR_LOCATION());
    const size_t encryptedDataSize = static_cast<size_t>(size);
    WipedBytes<16> iv;
    WipedBytes<32> key;
    GenerateAESKey(traits, keyBytes, iv.bytes, key.bytes);

    // OpenSSL may ask for one block more than the input. The buffer wipes itself since it receives
    // the plain data.
    SharedBuffer plain = SharedBuffer::Allocate(size + AES_BLOCK_SIZE, SharedBuffer::Wipe::Yes);
    int outl = 0;
    CipherContext context(Crypto::EVP_CIPHER_CTX_new());
    // With padding off, the update delivers every block at once and no final call is needed; with
    // padding on it would hold back the last block. The padding bytes land behind the data and are
    // cut off by the stored length.
    if (!context ||
        Crypto::EVP_DecryptInit_ex(context.get(), Crypto::EVP_aes_256_cbc(), nullptr, key.bytes,
                                   iv.bytes) != 1 ||
        Crypto::EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        Crypto::EVP_DecryptUpdate(context.get(), plain.Data(), &outl, data,
                                  static_cast<int>(size)) != 1)
        ThrowWithOpenSslCause(Security::kDecryptFailedCode, Common::Msg::SecurityDecryptFailed,
                              ERROR_LOCATION());
    SAFE_ASSERT(static_cast<std::size_t>(outl) == encryptedDataSize);
    if (static_cast<std::size_t>(outl) != encryptedDataSize)
        throw Security::MakeSecurityError(Security::kDecryptFailedCode,
                                          Common::Msg::SecurityDecryptFailed, {}, ERROR_LOCATION());

    const uint32_t length = ReadLe32(plain.Data());
    // The subtraction cannot wrap because size is at least 16 here. A 48-byte ciphertext leaves
    // room for 32 bytes: a stored length of 20 passes, 33 is refused.
    if (length > kMaxSessionDataSize || length > size - kLengthBlockSize)
        ThrowSizeNotSupported(length, ERROR_LOCATION());
    // Copies only the stored number of bytes, starting behind the length block; the larger buffer
    // with length block and padding is wiped on return.
    return SharedBuffer::Copy(plain.Data() + kLengthBlockSize, length, SharedBuffer::Wipe::Yes);
}

}  // namespace Scrambler
