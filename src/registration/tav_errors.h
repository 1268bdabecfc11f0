#pragma once

// How a failure of the agent-core flat interface (a tav_error_t) enters the installer's error
// model: one record of code 0x2D20004 keeping the agent-core code, the HTTP status and the
// server's details as parameters, a status record behind it that classifies the HTTP status,
// and a network error in front when the server says the network is unavailable.

#include <cstdint>
#include <string>

#include "agentcore/tav.h"
#include "core/error.h"

namespace VantelClient {

// Every record made from an agent-core failure.
inline constexpr uint32_t kTavErrorCode = 0x2D20004;

// The status error's code for an HTTP status: 0x247000A-0x247001B for the statuses the
// transport names, 0x2470013 for any other.
uint32_t StatusErrorCode(uint32_t status) noexcept;

// One record: the status's code, the text, kind "status,$module" with "status" set. Never a
// success; the out-of-memory record when memory is short.
Common::Error MakeStatusError(Common::ErrorLocation location, uint32_t status,
                              const char16_t* text) noexcept;

// The error chain of the agent-core failure (only read, never kept or freed): with HTTP status 0
// one record with "code"; otherwise that record with "HttpStatus" (and, when a domain is
// present, "Domain", "Reason", "DebugMessage" and a non-empty resource as "Resource") followed
// by the status error, and a 0x40015 "Network disconnected." record in front when the server
// code is "NETWORK_UNAVAILABLE". Never a success; raises nothing.
Common::Error ToCommonError(const tav_error_t& error, const std::string& resource,
                            Common::ErrorLocation location) noexcept;

// ToCommonError of an owned failure, which is then released with tav_error_free.
Common::Error TakeTavError(tav_error_t* error, const std::string& resource,
                           Common::ErrorLocation location) noexcept;

}  // namespace VantelClient
