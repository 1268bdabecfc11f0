// Verification of an access token against the service's key set and the caller's scope rules.

#include <picojson.h>

#include "agentcore/client.h"
#include "agentcore/jwt.h"
#include "agentcore/library.h"
#include "agentcore/rest.h"

namespace Tav {

namespace {

// Holds copies of the strings, because the parsed reply they come from is local to
// SelectJsonWebKey and gone when it returns.
struct JsonWebKey {
    std::string type, modulus, exponent, algorithm;
};

// An empty keyId, which is also what a token without a kid gives, takes the first key of the list.
// Otherwise the first key with an equal kid wins. A malformed reply raises kBadResponse, an
// unmatched kid kVerificationFailed.
JsonWebKey SelectJsonWebKey(const std::string& body, const std::string& keyId) {
    const picojson::object object = ParseReplyObject(body, "can't parse json '");
    const auto keys = object.find("keys");
    if (keys == object.end() || !keys->second.is<picojson::array>()) {
        LibraryLog(kLogError, "can't parse keys part in json '" + body);
        throw TavErrorException(kBadResponse, "");
    }
    const auto& list = keys->second.get<picojson::array>();
    if (list.empty()) {
        LibraryLog(kLogError, "There are no any key in response: " + body);
        throw TavErrorException(kBadResponse, "");
    }
    const picojson::value* chosen = &list.front();
    if (!keyId.empty()) {
        chosen = nullptr;
        for (const auto& element : list) {
            // Every element reached must be an object: the JSON library's type mismatch.
            const auto& key = element.get<picojson::object>();
            const auto kid = key.find("kid");
            // A key with no kid, or one that is not a string, is passed over and does not fail the
            // search.
            if (kid != key.end() && kid->second.is<std::string>() &&
                kid->second.get<std::string>() == keyId) {
                chosen = &element;
                break;
            }
        }
        if (!chosen) {
            LibraryLog(kLogError, "Key for token with kid " + keyId + " not found in keys");
            throw TavErrorException(kVerificationFailed, "");
        }
    }
    const auto& key = chosen->get<picojson::object>();
    JsonWebKey jwk;
    // All three members must be strings. A key that has kty but no n or e, as an elliptic curve
    // key does, ends in kBadResponse.
    const auto kty = key.find("kty"), n = key.find("n"), e = key.find("e");
    if (kty == key.end() || !kty->second.is<std::string>() || n == key.end() ||
        !n->second.is<std::string>() || e == key.end() || !e->second.is<std::string>()) {
        LibraryLog(kLogError, "can't parse keys json '" + body);
        throw TavErrorException(kBadResponse, "");
    }
    jwk.type = kty->second.get<std::string>();
    jwk.modulus = n->second.get<std::string>();
    jwk.exponent = e->second.get<std::string>();
    // The algorithm later given to VerifyJwt comes from the key set, not from the token's header;
    // RS256 stands in when the key names none.
    const auto alg = key.find("alg");
    jwk.algorithm = alg != key.end() && alg->second.is<std::string>() ? alg->second.get<std::string>()
                                                                      : "RS256";
    return jwk;
}

// Callers go on to use the iterator they have just tested, so this must not return.
[[noreturn]] void RaiseTokenError(const std::string& message, int32_t code) {
    LibraryLog(kLogError, message);
    throw TavErrorException(code, message);
}

// Offers the scope entries to the callback one by one; a single accepting answer is enough.
// Answers of 0, 1, 0 pass, while 0, 0, 0 raises kVerificationFailed.
void CheckScopeClaim(const DecodedToken& token, tav_claims_callback callback, void* userData) {
    const auto scope = token.payload.find("scope");
    if (scope == token.payload.end()) RaiseTokenError("Token doesn't contain scope claim", kInvalidArgument);
    // A null claim leaves as std::logic_error, unlike the TavErrorException of the tests around
    // it, so callers that sort errors by type see a different one.
    if (scope->second.is<picojson::null>()) throw std::logic_error("invalid type");
    if (!scope->second.is<picojson::array>())
        RaiseTokenError("Token's scope claim is malformed", kInvalidArgument);
    const auto& entries = scope->second.get<picojson::array>();
    if (entries.empty()) RaiseTokenError("Token's scope is empty", kInvalidArgument);
    bool accepted = false;
    // An accepted entry does not end the loop: a later entry without a string tid or role still
    // fails the whole token.
    for (const auto& element : entries) {
        const auto& entry = element.get<picojson::object>();
        const auto tid = entry.find("tid"), role = entry.find("role");
        if (tid == entry.end() || !tid->second.is<std::string>() || role == entry.end() ||
            !role->second.is<std::string>())
            RaiseTokenError("Can't parse jwt's scope", kInvalidArgument);
        // A missing or non-string member becomes an empty string, so the callback gets "" for it
        // and not a null pointer.
        auto optional = [&entry](const char* name) {
            const auto it = entry.find(name);
            return it != entry.end() && it->second.is<std::string>() ? it->second.get<std::string>()
                                                                      : std::string();
        };
        const std::string rn = optional("rn"), rp = optional("rp");
        // The strings belong to this iteration and to the token, so the callback must copy
        // whatever it wants to keep.
        if (callback(tid->second.get<std::string>().c_str(), rn.c_str(), rp.c_str(),
                     role->second.get<std::string>().c_str(), userData))
            accepted = true;
    }
    if (!accepted) RaiseTokenError("Token's scope verification failed", kVerificationFailed);
}

}  // namespace

// Success is a plain return and every failure an exception. The key set is fetched before the
// token is decoded, so even a malformed token costs a request.
void TavClient::VerifyAuthToken(const char* token, size_t length, tav_claims_callback callback,
                                void* userData) {
    const std::string keySet = RunForBody([this] { return MakeKeySetRequest(CurrentAccessToken()); });
    const DecodedToken decoded = DecodeJwt(std::string_view(token, length));
    std::string keyId;
    if (const auto kid = decoded.header.find("kid"); kid != decoded.header.end()) {
        // Thrown outside the try block below, so it reaches the caller as it is and is not turned
        // into kBadSignature.
        if (!kid->second.is<std::string>()) throw JwtVerificationError("bad cast: claim kid");
        keyId = kid->second.get<std::string>();
    }
    const JsonWebKey key = SelectJsonWebKey(keySet, keyId);
    const std::string pem = RsaPublicKeyFromJwk(key.modulus, key.exponent);
    try {
        VerifyJwt(decoded, pem, key.algorithm);
    } catch (const JwtSignatureError& error) {
        LibraryLog(kLogError, error.what());
        throw TavErrorException(kBadSignature, "");
    }
    // Runs only once VerifyJwt has returned, so the callback does not see claims of a token that
    // failed there. Without a callback the scope claim is not looked at.
    if (callback) CheckScopeClaim(decoded, callback, userData);
}

}  // namespace Tav
