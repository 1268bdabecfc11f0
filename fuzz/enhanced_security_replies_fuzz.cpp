// What the agent-core service may hand out: the input as an address split by SimpleUri (every
// part must be a piece of it) and as the body of the enhanced-security replies, which may only
// give a value or throw a Common::Error.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "registration/enhanced_security_api.h"
#include "registration/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Http::SimpleUri uri(text);
    const Http::UriAuthority authority = uri.GetAuthority();
    for (const std::string& part : {uri.GetScheme(), authority.host, uri.GetPath().path,
                                    uri.GetQueryString()})
        if (text.find(part) == std::string::npos) __builtin_trap();
    if (uri.GetScheme().size() + authority.host.size() + uri.GetPath().path.size() > size)
        __builtin_trap();

    Http::TransportResult reply;
    reply.status = 200;
    reply.body.assign(data, data + size);
    try {
        EnhancedSecurity::ReadEnhancedSecurityReply("/fuzz", reply);
    } catch (const Common::Error&) {
    }
    try {
        EnhancedSecurity::ReadPasswordValidationReply("/fuzz", reply);
    } catch (const Common::Error&) {
    }
    return 0;
}
