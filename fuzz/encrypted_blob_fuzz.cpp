// The encrypted blob of the security library from any bytes: parsed as both kinds, its meta
// text checked and its key read; a payload that parses must verify against a meta text made
// for it afresh.

#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "registry/encrypted_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (uint32_t method : {Security::kCryptMethodSessionKey, Security::kCryptMethodSessionData}) {
        Security::ParsedBlob blob;
        try {
            blob = Security::ParseEncryptedData(method, data, size);
        } catch (const Common::Error&) {
            continue;
        }
        try {
            Security::VerifySessionalData(blob);
        } catch (const Common::Error&) {
        }
        try {
            Security::LoadSessionKey(blob);
        } catch (const Common::Error&) {
        }
        try {
            Security::VerifySessionalData(
                {Security::MakeSessionalMeta(blob.payload), blob.payload});
        } catch (const Common::Error&) {
            __builtin_trap();
        }
    }
    Security::DecodeBase64Text(FileUtils::SharedBuffer::Copy(data, size));
    return 0;
}
