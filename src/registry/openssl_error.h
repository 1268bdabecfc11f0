#pragma once

// OpenSSL's error queue as Common::Error records. A record of the OpenSSL kind has the code
// 0xFFFFFFFF, OpenSSL's text for the error and the parameters "OpenSslErrorCode" (number, the
// packed code), "OpenSslErrorCodeData", "OpenSslErrorCodeFile" (texts), "OpenSslErrorCodeLine"
// (number), "OpenSslErrorCodeFunction" (text) and "OpenSslErrorCodeFlags" (number); the texts
// are copied into the record. The security library attaches it as the cause of its own errors.

#include <cstdint>

#include "core/error.h"

namespace Security {

inline constexpr uint32_t kOpenSslErrorCode = 0xFFFFFFFF;

// The oldest error of the calling thread's OpenSSL error queue as one OpenSSL record, taken out
// of the queue; the shared out-of-memory record when none can be made. Must run on the thread
// of the failed OpenSSL call, right after it. libcrypto must be loaded.
Common::Error GetOpenSslError() noexcept;

}  // namespace Security
