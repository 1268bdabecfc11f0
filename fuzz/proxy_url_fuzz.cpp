// Any text as a proxy URL: parsing either fills the record or raises the decoder's error, and a
// record parsed from a URL that BuildProxyUrl wrote reads back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "setup/http_proxy_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    HttpProxySettings settings;
    try {
        ParseProxyUrl(url, settings);
    } catch (const Common::Error&) {
        return 0;
    }
    // A host with '@', '/' or a ':' not followed by a port does not survive the round trip, and
    // a port 0 is left out of the URL.
    if (settings.host.empty() || settings.port == 0 ||
        settings.host.find_first_of("@/:") != std::string::npos || settings.host.back() == '/')
        return 0;
    HttpProxySettings again;
    again.port = 1;
    ParseProxyUrl(BuildProxyUrl(settings), again);
    if (again.host != settings.host || again.port != settings.port) __builtin_trap();
    if (!settings.login.empty() && (again.login != settings.login)) __builtin_trap();
    if (!settings.login.empty() && !settings.password.empty() &&
        again.password != settings.password)
        __builtin_trap();
    return 0;
}
