#pragma once

// The Common::Error a call throws, for tests of throwing interfaces.

#include "core/error.h"

namespace TestSupport {

// The error `call` throws, or success when it throws none.
template <typename Call>
Common::Error Thrown(Call call) {
    try {
        call();
    } catch (const Common::Error& error) {
        return error;
    }
    return {};
}

}  // namespace TestSupport
