// Any reply body given to the readers of the device authorization client and the registration
// helpers (the raw output of the registration tool among them): each either reads it or raises
// the client's Common::Error, never anything else.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "registration/register_helper.h"
#include "registration/server_api.h"

namespace {

template <typename Read>
void Guarded(Read read) {
    try {
        read();
    } catch (const Common::Error& error) {
        if (error.Code() != kJsonReplyErrorCode) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    (void)ParseJsonOrNull(body);
    const CodedMessage split = SplitCodedMessage(body);
    if (split.message.size() > body.size()) __builtin_trap();
    Guarded([&] { (void)ServerApiReplies::ReadDiscovery(body); });
    Guarded([&] { (void)ServerApiReplies::ReadDeviceAuthorization(body); });
    Guarded([&] { (void)ServerApiReplies::ReadToken(body); });
    Guarded([&] { (void)ServerApiReplies::ReadPollError(body); });
    // The details of a failed registration from the tool's "--raw" output never throw.
    (void)RegistrationErrorDetails(body);
    return 0;
}
