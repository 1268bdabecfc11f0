/*
 * Holds RSA keys as PEM text in memory BIOs, signs with them and turns JSON Web Key numbers into a
 * PEM public key. Keys stay text between uses: SignSha256 parses the private key anew for each
 * signature, and MakeKeyPairAssertion builds on it. Reading goes through CopyBioContents, which
 * leaves the BIO full, so one pair can be copied and used repeatedly. Functions that start work
 * with libcrypto call EnsureCryptoLoaded first, and failed library calls surface as RsaException,
 * with Owned and PemBuffer releasing what was made so far.
 */
#include "agentcore/rsa.h"

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "agentcore/codec.h"
#include "core/crypto_library.h"
#include "core/library_loader.h"

namespace Tav {

namespace Crypto = Common::Crypto;

void EnsureCryptoLoaded() {
    static std::once_flag once;
    std::call_once(once, [] { Common::try_load("libcrypto.so.3"); });
}

RsaException::RsaException() {
    EnsureCryptoLoaded();
    // Peeking leaves the error in the thread's queue. With a null buffer the library answers with
    // its own static one, which a later call overwrites, hence the copy into text_.
    const char* text = Crypto::ERR_error_string(Crypto::ERR_peek_last_error(), nullptr);
    text_ = text ? text : "";
}

PemBuffer& PemBuffer::operator=(PemBuffer&& other) noexcept {
    // Without this test a self-assignment would free the BIO it is about to keep.
    if (this != &other) {
        if (bio_) Crypto::BIO_free(bio_);
        bio_ = other.bio_;
        other.bio_ = nullptr;
    }
    return *this;
}

PemBuffer::~PemBuffer() {
    if (bio_) Crypto::BIO_free(bio_);
}

PemBuffer MakePemBuffer(const void* bytes, size_t length) {
    EnsureCryptoLoaded();
    BIO* bio = Crypto::BIO_new(Crypto::BIO_s_mem());
    if (!bio) throw RsaException();
    // Takes ownership before the write, so a failed write frees the BIO as the exception leaves.
    PemBuffer buffer(bio);
    if (length > 0 &&
        Crypto::BIO_write(bio, bytes, static_cast<int>(length)) != static_cast<int>(length))
        throw RsaException();
    return buffer;
}

RsaKeyPair* MakeRsaKeyPair(const void* privatePem, size_t privateLength, const void* publicPem,
                           size_t publicLength) {
    // Both buffers exist before the pair is allocated; if the second one throws, the first cleans
    // up after itself and there is no pair to free.
    PemBuffer privateKey = MakePemBuffer(privatePem, privateLength);
    PemBuffer publicKey = MakePemBuffer(publicPem, publicLength);
    auto* pair = new tav_key_pair_t;
    pair->privateKey = std::move(privateKey);
    pair->publicKey = std::move(publicKey);
    return pair;
}

void FreeRsaKeyPair(RsaKeyPair* pair) {
    if (!pair) return;
    pair->publicKey = PemBuffer();
    pair->privateKey = PemBuffer();
    // The cast has to match the type allocated in MakeRsaKeyPair, because RsaKeyPair has no
    // virtual destructor. Only pairs from there may be passed in.
    delete static_cast<tav_key_pair_t*>(pair);
}

bool CopyBioContents(BIO* bio, void* buffer, size_t capacity, size_t* outLength) {
    char* data = nullptr;
    // For a memory BIO this yields a pointer to its own bytes and their number, without moving the
    // read position as BIO_read would. The length is stored before the capacity test so that a
    // caller with too small a buffer learns what size to bring.
    const long length = Crypto::BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
    *outLength = length > 0 ? static_cast<size_t>(length) : 0;
    if (capacity < *outLength) return false;
    if (*outLength) std::memcpy(buffer, data, *outLength);
    return true;
}

namespace {

std::string BioBytes(BIO* bio) {
    std::vector<char> bytes(1024);
    size_t length = 0;
    // The first pass serves texts up to 1024 bytes. For one of 1700 it answers false with length
    // 1700, and the second pass copies into a buffer of just that size.
    if (!CopyBioContents(bio, bytes.data(), bytes.size(), &length)) {
        bytes.resize(length);
        CopyBioContents(bio, bytes.data(), bytes.size(), &length);
    }
    return std::string(bytes.data(), length);
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Frees its pointer at the end of the scope, on early throws too. It must not be copied, as both
// copies would free the same object.
template <typename T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    ~Owned() {
        if (p) Free(p);
    }
};

// Owned needs functions that return void, which BIO_free, returning an int, is not; these wrappers
// give all the library's release calls one shape.
void FreeMdCtx(EVP_MD_CTX* p) { Crypto::EVP_MD_CTX_free(p); }
void FreePkey(EVP_PKEY* p) { Crypto::EVP_PKEY_free(p); }
void FreeBio(BIO* p) { Crypto::BIO_free(p); }
void FreeBn(BIGNUM* p) { Crypto::BN_free(p); }
void FreeBld(OSSL_PARAM_BLD* p) { Crypto::OSSL_PARAM_BLD_free(p); }
void FreeParams(OSSL_PARAM* p) { Crypto::OSSL_PARAM_free(p); }
void FreePkeyCtx(EVP_PKEY_CTX* p) { Crypto::EVP_PKEY_CTX_free(p); }

}  // namespace

RsaKeyPair* CopyRsaKeyPair(const RsaKeyPair& pair) {
    // Goes through the text, so the copy has BIOs of its own and outlives the original.
    const std::string privateKey = BioBytes(pair.privateKey.Get());
    const std::string publicKey = BioBytes(pair.publicKey.Get());
    return MakeRsaKeyPair(privateKey.data(), privateKey.size(), publicKey.data(), publicKey.size());
}

RsaKeyPair* LoadSharedKeyPair(const std::string& directory) {
    // A missing file still gives a pair, with an empty half; a missing private key shows only when
    // SignSha256 fails to parse it.
    const std::string privateKey = ReadWhole(directory + "/shared.prv");
    const std::string publicKey = ReadWhole(directory + "/shared.pub");
    return MakeRsaKeyPair(privateKey.data(), privateKey.size(), publicKey.data(), publicKey.size());
}

std::string SignSha256(const RsaKeyPair& pair, std::string_view data) {
    EnsureCryptoLoaded();
    // A read-only view of the PEM, so the pair keeps its whole text for later signatures.
    const std::string pem = BioBytes(pair.privateKey.Get());
    // The BIO refers to the bytes of pem without copying them, so pem has to be declared first and
    // stay unchanged while the view lives.
    Owned<BIO, FreeBio> view{Crypto::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
    if (!view.p) throw RsaException();
    Owned<EVP_PKEY, FreePkey> key{Crypto::PEM_read_bio_PrivateKey(view.p, nullptr, nullptr, nullptr)};
    if (!key.p) throw RsaException();
    Owned<EVP_MD_CTX, FreeMdCtx> context{Crypto::EVP_MD_CTX_new()};
    if (!context.p) throw RsaException();
    const EVP_MD* md = Crypto::EVP_get_digestbyname("SHA256");
    if (!md) throw RsaException();
    size_t length = 0;
    // The final call with a null buffer only asks for the signature's size, 256 bytes for a
    // 2048-bit key.
    if (Crypto::EVP_DigestInit_ex(context.p, md, nullptr) != 1 ||
        Crypto::EVP_DigestSignInit(context.p, nullptr, md, nullptr, key.p) != 1 ||
        Crypto::EVP_DigestSignUpdate(context.p, data.data(), data.size()) != 1 ||
        Crypto::EVP_DigestSignFinal(context.p, nullptr, &length) != 1 || length == 0)
        throw RsaException();
    std::string signature(length, '\0');
    size_t written = length;
    if (Crypto::EVP_DigestSignFinal(context.p, reinterpret_cast<unsigned char*>(signature.data()),
                                    &written) != 1 ||
        written != length)
        throw RsaException();
    return signature;
}

std::string MakeKeyPairAssertion(const RsaKeyPair& pair, const std::string& unitName) {
    std::random_device device("default");
    uint32_t draw;
    // 0xFFFFFFFF is 65535 * 65537, so dropping that one draw leaves 65535 equal groups of 65537
    // values and each nonce is equally likely. Draws 0 to 65536 give 1, 65537 gives 2 and
    // 0xFFFFFFFE gives 65535.
    do {
        draw = device();
    } while (draw == 0xFFFFFFFFu);
    const unsigned nonce = draw / 65537u + 1u;
    const std::string text = unitName + ":" + std::to_string(nonce);
    // The signature covers the plain text, not its Base64 form.
    return Base64Encode(text) + "." + Base64Encode(SignSha256(pair, text));
}

std::string RsaPublicKeyFromJwk(const std::string& modulus, const std::string& exponent) {
    EnsureCryptoLoaded();
    const std::string n = Base64UrlDecode(modulus);
    const std::string e = Base64UrlDecode(exponent);
    // Reads the bytes as a big-endian number, the order a JSON Web Key uses: the common exponent
    // "AQAB" decodes to 01 00 01, which is 65537. The caller owns the result.
    auto number = [](const std::string& bytes) {
        BIGNUM* bn = Crypto::BN_new();
        if (!bn) throw RsaException();
        if (!Crypto::BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), bn)) {
            Crypto::BN_free(bn);
            throw RsaException();
        }
        return bn;
    };
    // Owned before the exponent is converted, so a failure there still frees the modulus.
    Owned<BIGNUM, FreeBn> bnN{number(n)};
    Owned<BIGNUM, FreeBn> bnE{number(e)};
    Owned<OSSL_PARAM_BLD, FreeBld> builder{Crypto::OSSL_PARAM_BLD_new()};
    if (!builder.p || Crypto::OSSL_PARAM_BLD_push_BN(builder.p, "n", bnN.p) != 1 ||
        Crypto::OSSL_PARAM_BLD_push_BN(builder.p, "e", bnE.p) != 1)
        throw RsaException();
    Owned<OSSL_PARAM, FreeParams> params{Crypto::OSSL_PARAM_BLD_to_param(builder.p)};
    if (!params.p) throw RsaException();
    Owned<EVP_PKEY_CTX, FreePkeyCtx> context{Crypto::EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
    if (!context.p || Crypto::EVP_PKEY_fromdata_init(context.p) <= 0) throw RsaException();
    Owned<EVP_PKEY, FreePkey> key;
    // Fills key.p directly, which puts the new key under Owned's care.
    if (Crypto::EVP_PKEY_fromdata(context.p, &key.p, EVP_PKEY_PUBLIC_KEY, params.p) < 1)
        throw RsaException();
    Owned<BIO, FreeBio> bio{Crypto::BIO_new(Crypto::BIO_s_mem())};
    if (!bio.p || !Crypto::PEM_write_bio_PUBKEY(bio.p, key.p)) throw RsaException();
    return BioBytes(bio.p);
}

}  // namespace Tav
