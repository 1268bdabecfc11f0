// Any bytes as an error reply of the agent-core service: the first line is a header line, the
// rest the body. Reading it never fails; the exception made from it carries the body as the one
// masker leaves it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agentcore/errors.h"
#include "agentcore/library.h"

// The parse failures are logged: not while fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Tav::Settings().maxLogLevel = -1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    Tav::TavResponse reply;
    reply.status = 400 + static_cast<int>(size % 200);
    reply.headers.push_back(input.substr(0, newline));
    reply.headers.push_back("Content-Type: application/json");
    reply.body = newline == std::string::npos ? "" : input.substr(newline + 1);
    Tav::ParseErrorReply(reply);
    (void)Tav::RedactBody(reply.body, true);
    const Tav::TavErrorException error(reply);
    if (error.description() != Tav::RedactBody(reply.body, false) ||
        error.httpStatus() != reply.status)
        std::abort();
    return 0;
}
