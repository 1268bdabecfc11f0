// Any bytes as a reply of the cloud: the token and registration parsers give their result or a
// TavErrorException (code 4), and the header splitting takes any lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agentcore/direct_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    try {
        Tav::ParseTokenReply(body);
    } catch (const Tav::TavErrorException& error) {
        if (error.code() != 4) std::abort();
    }
    try {
        Tav::RegistrationReply reply;
        Tav::ParseRegistrationReply(body, reply);
    } catch (const Tav::TavErrorException& error) {
        if (error.code() != 4) std::abort();
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= body.size()) {
        const size_t end = body.find('\n', start);
        lines.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const auto& [name, value] : Tav::SplitResponseHeaders(lines))
        if (name.find(':') != std::string::npos || value.empty()) std::abort();
    return 0;
}
