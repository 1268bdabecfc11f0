#pragma once

// The request, response and retry-policy records that every layer of the agent-core client
// passes around.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agentcore/tav.h"

namespace Tav {

// How long a failing operation is tried again, and who decides about failures the retry loop
// does not retry on its own.
struct RetryPolicy {
    // Milliseconds after the first try in which a wait may still start; 0 = not set.
    uint64_t budget = 0;
    // Asked about other failures: (error record, elapsed ms, user data) -> retry?
    std::function<bool(const tav_error_t*, uint32_t, void*)> callback;
    void* userData = nullptr;
};

// A policy from the flat interface's arguments; a null callback gives an empty one.
RetryPolicy MakeRetryPolicy(uint32_t budget, tav_retry_callback callback, void* userData);

// One request to the agent-core service or, in serverless mode, to the cloud.
struct TavRequest {
    std::string method;
    std::string path;                  // path and query, joined to the base URL
    std::vector<std::string> headers;  // complete header lines, sent in order
    std::string body;
    std::string user;  // HTTP basic authentication; empty for none
    std::string password;
    RetryPolicy retryPolicy;  // pass-through requests only
    int64_t timeout = 0;      // ms; 0 = the library default
    tav_transfer_callback transferCallback = nullptr;
    void* transferUserData = nullptr;
    uint8_t viaUnixSocket = 0;  // 1: over the service's unix socket
};

// The result of one exchange.
struct TavResponse {
    int32_t status = 0;                // 0 when no status line arrived
    std::string requestLine;           // method, blank, path (or URL)
    std::string body;
    std::vector<std::string> headers;  // as received, the status lines included
    int64_t retryAfter = 0;            // ms
};

}  // namespace Tav

// The opaque handles of the flat interface are these records.
struct tav_http_request_t : Tav::TavRequest {};
struct tav_http_response_t : Tav::TavResponse {};
