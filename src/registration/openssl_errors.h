#pragma once

// OpenSSL failures of the HTTP code as Common::Error records.

#include "core/error.h"

namespace Http {

// kCaCertificatesErrorCode "SSL: <text>" with OpenSSL's text of the oldest error queued on the
// calling thread ("?" when there is none); the queue is cleared. Run it right after the failed
// call, on its thread.
Common::Error SslError(Common::ErrorLocation location);

}  // namespace Http
