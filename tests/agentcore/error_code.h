#pragma once

// The code (and message) of an error record a tav_ entry returned, the record released.

#include <string>

#include "agentcore/tav.h"

namespace TestSupport {

// 0 for success (a null record).
inline int Code(tav_error_t* error, std::string* message = nullptr) {
    if (!error) return 0;
    const int code = error->code;
    if (message) *message = error->message ? error->message : "<null>";
    tav_error_free(error);
    return code;
}

}  // namespace TestSupport
