/*
 * Owns a curl easy handle and, when debug logging for curl is enabled, routes libcurl's trace into
 * the log. The handle is freed by its owner's destructor or given away as a shared pointer. The
 * debug callback sorts what libcurl reports by kind: info text is trimmed and logged, header
 * blocks are masked first, and payloads are reduced to their size.
 */
#include "registration/curl_handle.h"

#include <strings.h>

#include <string>
#include <string_view>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/log.h"

namespace Http::Curl {
namespace {

constexpr const char kComponent[] = "curl";
constexpr int kDebugLevel = 1;

// Header fields whose values are secrets (or let one in): never traced.
bool IsSecretField(std::string_view name) {
    static const char* const kSecret[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                          "Set-Cookie"};
    for (const char* secret : kSecret) {
        // Names are compared without regard to case, as HTTP requires. The length test comes first
        // because strncasecmp over the name's length alone would accept a prefix: "Cook" would
        // match "Cookie".
        if (name.size() == std::char_traits<char>::length(secret) &&
            strncasecmp(name.data(), secret, name.size()) == 0)
            return true;
    }
    return false;
}

// The header block with the values of secret fields replaced by "***".
std::string MaskHeaders(std::string_view block) {
    std::string out;
    out.reserve(block.size());
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\n', start);
        // One past the newline, so a line keeps its ending; an unterminated last line runs to the
        // end of the block.
        end = end == std::string_view::npos ? block.size() : end + 1;
        const std::string_view line = block.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && IsSecretField(line.substr(0, colon))) {
            out.append(line.substr(0, colon));
            out.append(": ***");
            // The original line ending is put back, so "Cookie: a=b\r\n" becomes "Cookie: ***\r\n"
            // and the next field still starts on its own line.
            if (line.back() == '\n')
                out.append(line.size() > 1 && line[line.size() - 2] == '\r' ? "\r\n" : "\n");
        } else {
            out.append(line);
        }
        start = end;
    }
    return out;
}

// Cuts trailing colons, blanks, tabs, CR and LF; empty when nothing else is left.
std::string Trimmed(std::string text) {
    const size_t last = text.find_last_not_of(": \t\r\n");
    // When only cut characters are present, the erase starts at 0 and empties the text.
    text.erase(last == std::string::npos ? 0 : last + 1);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) text.clear();
    return text;
}

void TraceText(const char* format, std::string text) {
    text = Trimmed(std::move(text));
    // Blank lines, such as the one that ends a header block, are trimmed to nothing and not
    // logged.
    if (!text.empty()) LogPrintf(kDebugLevel, kComponent, format, nullptr, text.c_str());
}

void TraceSize(const char* format, size_t size) {
    LogPrintf(kDebugLevel, kComponent, format, nullptr, static_cast<unsigned long>(size));
}

}  // namespace

Handle::Handle() : handle_(curl_easy_init()) {
    if (!handle_)
        throw Common::Error(kCurlInitErrorCode, Common::Msg::CurlHandleInitFailed,
                            ERROR_LOCATION());
    // Decided once per handle: enabling the log level later does not affect handles that already
    // exist.
    if (Logging::IsEnabled(kComponent, kDebugLevel)) AttachDebugOutput(handle_);
}

Handle::~Handle() {
    if (handle_) curl_easy_cleanup(handle_);
}

std::shared_ptr<CURL> Handle::Share() {
    std::shared_ptr<CURL> shared(handle_, &curl_easy_cleanup);
    // The shared pointer now does the cleanup; clearing the member keeps the destructor from
    // freeing the handle a second time. This object is empty afterwards.
    handle_ = nullptr;
    return shared;
}

void AttachDebugOutput(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &DebugCallback);
    // libcurl calls the debug function only while verbose mode is on, so both options are needed.
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

int DebugCallback(CURL*, curl_infotype kind, char* data, size_t size, void*) noexcept {
    try {
        // The data is not null-terminated, so the size bounds it; null data becomes an empty view.
        const std::string_view bytes(data ? data : "", data ? size : 0);
        switch (kind) {
            case CURLINFO_TEXT:
                TraceText("== Info: %s", std::string(bytes));
                break;
            case CURLINFO_HEADER_IN:
                TraceText("<= Recv header: %s", MaskHeaders(bytes));
                break;
            case CURLINFO_HEADER_OUT:
                TraceText("=> Send header: %s", MaskHeaders(bytes));
                break;
            // Bodies carry forms, passwords and tokens: only their size is traced.
            case CURLINFO_DATA_IN:
                TraceSize("<= Recv data: %lu bytes", size);
                break;
            case CURLINFO_DATA_OUT:
                TraceSize("=> Send data: %lu bytes", size);
                break;
            case CURLINFO_SSL_DATA_IN:
                TraceSize("<= Recv SSL data: %lu bytes", size);
                break;
            case CURLINFO_SSL_DATA_OUT:
                TraceSize("=> Send SSL data: %lu bytes", size);
                break;
            default:
                break;
        }
    } catch (...) {
        // Tracing never fails a request, and nothing may cross libcurl.
    }
    // libcurl requires a debug callback to return 0.
    return 0;
}

}  // namespace Http::Curl
