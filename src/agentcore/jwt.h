#pragma once

// A small verifier of RS256 JSON Web Tokens over libcrypto and picojson: decoding, the header's
// algorithm, the RSA PKCS#1 v1.5 SHA-256 signature and the time claims.

#include <picojson.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace Tav {

// The signature does not verify (code 9 at the client).
class JwtSignatureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Any other check that fails: a claim of the wrong type, a wrong algorithm, an expired token.
class JwtVerificationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct DecodedToken {
    std::string signingInput;  // the first two parts as they stand, with their dot
    std::string signature;     // decoded
    picojson::object header;
    picojson::object payload;
};

// std::invalid_argument "invalid token supplied" without two dots; JwtVerificationError or
// Base64Error for parts that are not base64url JSON objects.
DecodedToken DecodeJwt(std::string_view token);

// Checks the header's "alg" against `algorithm` (before any signature work), the signature
// with the PEM public key over SHA-256, then "exp", "nbf" and "iat" against the system clock
// with no leeway.
void VerifyJwt(const DecodedToken& token, const std::string& publicKeyPem,
               const std::string& algorithm);

}  // namespace Tav
