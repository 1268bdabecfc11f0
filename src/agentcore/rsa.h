#pragma once

// The RSA key pair that the agent-core service leaves on disk, the signed assertion that proves
// the client's identity with it, and public keys built from a JSON Web Key's numbers.

#include <openssl/bio.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <cstring>
#include <string_view>

namespace Tav {

// A failure of the TLS library; its text is the newest error of the thread's queue.
class RsaException : public std::exception {
  public:
    RsaException();
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// One memory BIO holding PEM text, owned.
class PemBuffer {
  public:
    PemBuffer() = default;
    explicit PemBuffer(BIO* bio) : bio_(bio) {}
    PemBuffer(PemBuffer&& other) noexcept : bio_(other.bio_) { other.bio_ = nullptr; }
    PemBuffer& operator=(PemBuffer&& other) noexcept;
    ~PemBuffer();
    BIO* Get() const { return bio_; }

  private:
    BIO* bio_ = nullptr;
};

struct RsaKeyPair {
    PemBuffer privateKey;
    PemBuffer publicKey;
};

// Makes sure libcrypto is loaded for the run-time bound functions.
void EnsureCryptoLoaded();

PemBuffer MakePemBuffer(const void* bytes, size_t length);
// A new pair; RsaException with nothing leaked.
RsaKeyPair* MakeRsaKeyPair(const void* privatePem, size_t privateLength, const void* publicPem,
                           size_t publicLength);
void FreeRsaKeyPair(RsaKeyPair* pair);
// The BIO's bytes without consuming them: *outLength = their number; copies them and answers
// true when they fit.
bool CopyBioContents(BIO* bio, void* buffer, size_t capacity, size_t* outLength);
RsaKeyPair* CopyRsaKeyPair(const RsaKeyPair& pair);
// "shared.prv" and "shared.pub" of the directory (a file that cannot be read counts as empty).
RsaKeyPair* LoadSharedKeyPair(const std::string& directory);
// RSA PKCS#1 v1.5 over SHA-256 with the private key; the pair keeps its text.
std::string SignSha256(const RsaKeyPair& pair, std::string_view data);
// Base64(unit ":" nonce) "." Base64(signature), nonce 1-65535 from the system's random device.
std::string MakeKeyPairAssertion(const RsaKeyPair& pair, const std::string& unitName);
// A SubjectPublicKeyInfo PEM from base64url modulus and exponent.
std::string RsaPublicKeyFromJwk(const std::string& modulus, const std::string& exponent);

}  // namespace Tav

// The flat interface's key pair.
struct tav_key_pair_t : Tav::RsaKeyPair {};
