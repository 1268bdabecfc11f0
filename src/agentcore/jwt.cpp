/*
 * Splits a compact token into its decoded parts and checks them against a public key and the
 * clock. DecodeJwt must run first and proves nothing about the token: its claims may be relied on
 * only after VerifyJwt has returned. VerifyJwt goes from the cheap algorithm comparison through
 * the libcrypto signature check to the time claims, and reports the first failure by raising.
 */
#include "agentcore/jwt.h"

#include <cmath>
#include <ctime>

#include "agentcore/codec.h"
#include "agentcore/library.h"
#include "agentcore/rsa.h"
#include "core/crypto_library.h"

namespace Tav {

namespace Crypto = Common::Crypto;

namespace {

picojson::object DecodeObject(std::string_view part, const char* what) {
    const std::string json = Base64UrlDecode(part);
    picojson::value value;
    const std::string error = ParseJson(json, value);
    // Valid JSON of another kind, such as an array or a string, is refused too, since both callers
    // look members up by name.
    if (!error.empty() || !value.is<picojson::object>())
        throw JwtVerificationError(std::string("invalid json in the token's ") + what);
    return value.get<picojson::object>();
}

// The claim in seconds, or false when absent; a claim that is not a number is a bad cast.
bool TimeClaim(const picojson::object& payload, const char* name, double& seconds) {
    const auto it = payload.find(name);
    if (it == payload.end()) return false;
    if (!it->second.is<double>())
        throw JwtVerificationError(std::string("bad cast: claim ") + name + " is not a number");
    // Fractions round to the nearest second, halves away from zero: 100.4 becomes 100 and 100.5
    // becomes 101.
    seconds = std::round(it->second.get<double>());
    return true;
}

}  // namespace

DecodedToken DecodeJwt(std::string_view token) {
    const size_t first = token.find('.');
    const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos) throw std::invalid_argument("invalid token supplied");
    DecodedToken decoded;
    // The signature covers the encoded bytes, so they are kept as received; encoding the parsed
    // JSON again could change order or spacing. For "aa.bb.cc" the dots are at 2 and 5: this takes
    // "aa.bb", the payload is substr(3, 2) and the signature starts at 6.
    decoded.signingInput = std::string(token.substr(0, second));
    decoded.header = DecodeObject(token.substr(0, first), "header");
    decoded.payload = DecodeObject(token.substr(first + 1, second - first - 1), "payload");
    decoded.signature = Base64UrlDecode(token.substr(second + 1));
    return decoded;
}

void VerifyJwt(const DecodedToken& token, const std::string& publicKeyPem,
               const std::string& algorithm) {
    const auto alg = token.header.find("alg");
    if (alg == token.header.end()) throw JwtVerificationError("claim not found: alg");
    if (!alg->second.is<std::string>()) throw JwtVerificationError("bad cast: claim alg");
    if (alg->second.get<std::string>() != algorithm) throw JwtVerificationError("wrong algorithm");

    EnsureCryptoLoaded();
    // The BIO reads the string's memory without copying it, so publicKeyPem must stay unchanged
    // until BIO_free. The key read from it is an object of its own and outlives the BIO.
    BIO* bio = Crypto::BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size()));
    if (!bio) throw RsaException();
    EVP_PKEY* key = Crypto::PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    Crypto::BIO_free(bio);
    if (!key) throw RsaException();
    EVP_MD_CTX* context = Crypto::EVP_MD_CTX_new();
    if (!context) {
        Crypto::EVP_PKEY_free(key);
        throw JwtSignatureError("failed to create signature: could not create context");
    }
    // The failure is only noted here, so that the context and the key are released on one path
    // before anything is raised.
    const char* failure = nullptr;
    if (Crypto::EVP_DigestVerifyInit(context, nullptr, Crypto::EVP_sha256(), nullptr, key) != 1)
        failure = "failed to verify signature: VerifyInit failed";
    else if (Crypto::EVP_DigestVerifyUpdate(context, token.signingInput.data(),
                                            token.signingInput.size()) != 1)
        failure = "failed to verify signature: VerifyUpdate failed";
    else if (Crypto::EVP_DigestVerifyFinal(
                 context, reinterpret_cast<const unsigned char*>(token.signature.data()),
                 token.signature.size()) != 1)
        failure = "failed to verify signature: VerifyFinal failed";
    Crypto::EVP_MD_CTX_free(context);
    Crypto::EVP_PKEY_free(key);
    // Empties this thread's libcrypto error queue, so that a later call does not report a leftover
    // from this one.
    Crypto::ERR_clear_error();
    if (failure) throw JwtSignatureError(failure);

    const double now = static_cast<double>(std::time(nullptr));
    // An absent claim is not checked. With "exp" 100 the token passes at second 100 and fails at
    // 101; "nbf" and "iat" of 100 fail at 99 and pass from 100.
    double seconds = 0;
    if (TimeClaim(token.payload, "exp", seconds) && now > seconds)
        throw JwtVerificationError("token verification failed: token expired");
    if (TimeClaim(token.payload, "nbf", seconds) && now < seconds)
        throw JwtVerificationError("token verification failed: token not yet valid (nbf)");
    if (TimeClaim(token.payload, "iat", seconds) && now < seconds)
        throw JwtVerificationError("token verification failed: token issued in the future (iat)");
}

}  // namespace Tav
