#pragma once

// The retry policy a caller hands to the agent-core client: how many tries, how far apart, and
// who decides about a failure the library would not retry on its own.

#include <cstdint>
#include <functional>

#include "core/error.h"

namespace Common {

struct Retry {
    bool enabled = false;
    uint32_t count = 0;     // tries
    uint32_t interval = 0;  // seconds between tries
    // Asked about a failure: true to try again. Optional.
    std::function<bool(const Common::Error&)> decider;
    // True to give up. Optional.
    std::function<bool()> cancel;
};

}  // namespace Common
