#include "files/scramble.h"

#include <climits>
#include <memory>

#include "core/base64.h"
#include "core/catalogue.h"
#include "core/crypto_library.h"
#include "core/error.h"
#include "core/recursive_lock.h"
#include "files/scrambling_key.h"

namespace FileUtils {
namespace {

namespace Crypto = Common::Crypto;

// The setting: the first 8 characters are the IV, the last 16 with the terminating zero the
// 17 bytes of the Blowfish key.
constexpr const char* kSetting = detail::kScramblingKeySetting;
constexpr int kIvLength = 8;
constexpr int kKeyLength = 17;
static_assert(sizeof detail::kScramblingKeySetting == kIvLength + kKeyLength);

Common::RecursiveLock g_cipherLock;
EVP_CIPHER* g_cipher = nullptr;  // kept for the rest of the process once fetched

[[noreturn]] void ThrowScramblerError(uint32_t code, Common::MessageId message,
                                      Common::ErrorLocation location) {
    // What OpenSSL queued belongs to this failure and must not be taken for a later one's.
    Crypto::ERR_clear_error();
    throw Common::Error(code, message, location);
}

// Blowfish in CFB-64 mode. It lives in OpenSSL 3's legacy provider, which is loaded into a
// library context of our own: the process's default context may be in FIPS mode, where
// Blowfish cannot be had.
EVP_CIPHER* GetCipher() {
    Common::RecursiveLockGuard guard(g_cipherLock);
    if (g_cipher) return g_cipher;
    OSSL_LIB_CTX* context = Crypto::OSSL_LIB_CTX_new();
    if (!context)
        ThrowScramblerError(kScramblingFailedCode, Common::Msg::ScramblerFailed, ERROR_LOCATION());
    EVP_CIPHER* cipher = nullptr;
    if (Crypto::OSSL_PROVIDER_load(context, "legacy"))
        cipher = Crypto::EVP_CIPHER_fetch(context, "BF-CFB", nullptr);
    if (!cipher) {
        Crypto::OSSL_LIB_CTX_free(context);
        ThrowScramblerError(kScramblerUnavailableCode, Common::Msg::ScramblerCipherUnavailable,
                            ERROR_LOCATION());
    }
    g_cipher = cipher;
    return g_cipher;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { Crypto::EVP_CIPHER_CTX_free(context); }
};

}  // namespace

SharedBuffer ScrambleBuffer(const void* data, uint64_t size, int scramble) {
    if (size == 0) return SharedBuffer();
    EVP_CIPHER* cipher = GetCipher();
    SharedBuffer output = SharedBuffer::Allocate(size, SharedBuffer::Wipe::Yes);

    const int encrypt = scramble != 0 ? 1 : 0;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(Crypto::EVP_CIPHER_CTX_new());
    const auto* key = reinterpret_cast<const unsigned char*>(kSetting + kIvLength);
    const auto* iv = reinterpret_cast<const unsigned char*>(kSetting);
    // The key length is set between choosing the cipher and giving the key: Blowfish takes
    // variable keys, 16 bytes unless told otherwise.
    if (!context ||
        Crypto::EVP_CipherInit_ex2(context.get(), cipher, nullptr, nullptr, encrypt, nullptr) !=
            1 ||
        Crypto::EVP_CIPHER_CTX_set_key_length(context.get(), kKeyLength) != 1 ||
        Crypto::EVP_CipherInit_ex2(context.get(), nullptr, key, iv, encrypt, nullptr) != 1)
        ThrowScramblerError(kScramblingFailedCode, Common::Msg::ScramblerFailed, ERROR_LOCATION());

    // CFB keeps its feedback position between updates, so the pieces join seamlessly.
    constexpr uint64_t kPiece = uint64_t{1} << 30;
    const auto* in = static_cast<const unsigned char*>(data);
    unsigned char* out = output.Data();
    for (uint64_t done = 0; done < size;) {
        const uint64_t piece = size - done < kPiece ? size - done : kPiece;
        int written = 0;
        if (Crypto::EVP_CipherUpdate(context.get(), out + done, &written, in + done,
                                     static_cast<int>(piece)) != 1 ||
            static_cast<uint64_t>(written) != piece)
            ThrowScramblerError(kScramblingFailedCode, Common::Msg::ScramblerFailed,
                                ERROR_LOCATION());
        done += piece;
    }
    return output;
}

char* EncodeBase64(char* out, const uint8_t* begin, const uint8_t* end, const char* alphabet,
                   bool pad) {
    // The core's encoder writes UTF-16; pieces of whole groups go through a small buffer.
    constexpr size_t kGroups = 256;
    char16_t units[kGroups * 4];
    while (begin < end) {
        const size_t left = static_cast<size_t>(end - begin);
        const size_t take = left < kGroups * 3 ? left : kGroups * 3;
        const char16_t* last =
            Common::Base64EncodeToUtf16(units, begin, begin + take, alphabet, pad);
        for (const char16_t* unit = units; unit < last; ++unit) *out++ = static_cast<char>(*unit);
        begin += take;
    }
    return out;
}

}  // namespace FileUtils
