/*
 * Makes the OpenSSL libraries known to the loader and turns OpenSSL's queued failure into a
 * Common::Error.
 */
#include "registration/openssl_errors.h"

#include <mutex>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "registration/ca_certificates.h"
#include "registration/openssl_functions.h"

namespace Http {

namespace OpenSsl {

void LoadOpenSsl() {
    static std::once_flag once;
    // Concurrent first callers wait here until both loads have been tried.
    std::call_once(once, [] {
        // By their names the loader finds the copies libcurl brought in.
        Common::try_load("libssl.so.3");
        Common::try_load("libcrypto.so.3");
    });
}

}  // namespace OpenSsl

Common::Error SslError(Common::ErrorLocation location) {
    char text[1024] = "?";
    // Takes the oldest entry off the queue; 0 means it was empty and leaves "?" as the text.
    const unsigned long code = OpenSsl::ERR_get_error();
    if (code != 0) OpenSsl::ERR_error_string_n(code, text, sizeof text);
    // Drops the remaining entries, which a later failure would otherwise report as its own.
    OpenSsl::ERR_clear_error();
    const std::u16string message =
        Common::FormatMessage1Utf8(Common::GetMessageText(Common::Msg::SslError), text);
    return Common::Error(kCaCertificatesErrorCode, message.c_str(), location);
}

}  // namespace Http
