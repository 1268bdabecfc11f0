// Any bytes as an access token, checked against one fixed RSA public key: the check never
// crashes and accepts nothing (random bytes cannot carry a valid signature).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "agentcore/jwt.h"
#include "agentcore/rsa.h"

namespace {

std::string gPublicKey;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FILE* pipe = popen("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
                       "openssl pkey -pubout",
                       "r");
    if (!pipe) std::abort();
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) gPublicKey.append(buffer, n);
    if (pclose(pipe) != 0 || gPublicKey.empty()) std::abort();
    Tav::EnsureCryptoLoaded();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string token(reinterpret_cast<const char*>(data), size);
    try {
        const Tav::DecodedToken decoded = Tav::DecodeJwt(token);
        Tav::VerifyJwt(decoded, gPublicKey, "RS256");
    } catch (const std::exception&) {
        return 0;
    }
    std::abort();  // accepted
}
