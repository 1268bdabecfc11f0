/*
 * Provides the callbacks and option helpers that collect a reply, watch progress and print a
 * redacted trace, and a Curl class that runs requests on one handle of its own. The helpers store
 * raw pointers in the handle, so the objects behind them must outlive the transfer. Calls on one
 * Curl object take turns on its mutex. Each Perform resets the handle and applies its options
 * again, which is why the proxy and the verification flags live in members.
 */
#include "agentcore/curl.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "agentcore/library.h"

namespace Tav {

namespace {

// libcurl's global set-up, once, before the first handle (not thread-safe by itself).
void InitCurlOnce() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait until it is done.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)result;
}

size_t AppendBoundedBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<ReplyBody*>(user);
    const size_t bytes = size * count;
    // The text never exceeds the limit, so the subtraction can't wrap, while adding bytes to the
    // size first might. With 10 bytes of room left, a chunk of 10 is taken and one of 11 is
    // refused whole.
    if (bytes > Curl::kMaxReplyBodyBytes - body->text->size()) {
        body->tooLarge = true;
        return 0;  // curl ends the transfer
    }
    body->text->append(data, bytes);
    return bytes;
}

// Curl calls this once per header line, the status line and the closing blank line included, so
// the list also holds those, the blank one as an empty string.
size_t AppendHeaderLine(char* data, size_t size, size_t count, void* list) {
    std::string line(data, size * count);
    const size_t end = line.find("\r\n");
    if (end != std::string::npos) line.resize(end);
    static_cast<std::vector<std::string>*>(list)->push_back(std::move(line));
    // Must be the full count with the line ending, although the stored line is shorter; curl fails
    // the transfer on any other number.
    return size * count;
}

int Progress(void* data, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
             curl_off_t uploaded) {
    const auto* context = static_cast<const ProgressContext*>(data);
    // The stop flag comes before the request's callback, so a dropped loan ends even when the
    // request has none. It is read without the pool's mutex, which works because it is atomic. A
    // non-zero return makes curl abort the transfer.
    if (context->stop && context->stop->load()) return 1;
    if (!context->request || !context->request->transferCallback) return 0;
    tav_bool_t abort = 0;
    context->request->transferCallback(downloadTotal, downloaded, uploadTotal, uploaded, &abort,
                                       context->request->transferUserData);
    return abort;
}

std::string RedactHeaderBlock(const char* data, size_t size) {
    static const char* const kSecretHeaders[] = {"authorization:", "x-forward-authorization:",
                                                 "proxy-authorization:"};
    std::string out;
    const std::string block(data, size);
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\n', start);
        // A last line without a newline runs to the end of the block; start then passes the size
        // and the loop ends.
        if (end == std::string::npos) end = block.size();
        std::string line = block.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Names are matched on a lower-case copy, so any spelling is caught while the output keeps
        // the original one: "Authorization: Bearer abc" is cut to its first 14 characters and
        // becomes "Authorization: ***".
        std::string lower(line);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const char* name : kSecretHeaders) {
            if (lower.starts_with(name)) {
                line = line.substr(0, std::strlen(name)) + " ***";
                break;
            }
        }
        out += line + "\n";
    }
    return out;
}

int Trace(CURL*, curl_infotype type, char* data, size_t size, void*) {
    std::string text;
    switch (type) {
        case CURLINFO_TEXT:
            text = "* " + std::string(data, size);
            break;
        case CURLINFO_HEADER_OUT:
            // Outgoing headers arrive as one block, so the prefix is put in at the start of each
            // line. Received ones arrive line by line and need it just once.
            for (const auto prefix = std::string("> "); const char c : RedactHeaderBlock(data, size)) {
                if (text.empty() || text.back() == '\n') text += prefix;
                text += c;
            }
            break;
        case CURLINFO_HEADER_IN:
            text = "< " + RedactHeaderBlock(data, size);
            break;
        default:
            return 0;  // request and reply data, TLS records: never shown
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 0;
}

}  // namespace

Curl::Exception::Exception(CURLcode code, const std::string& operation)
    : text_(operation + ": " + curl_easy_strerror(code)) {}

Curl::Exception::Exception(const std::string& operation, const std::string& reason)
    : text_(operation + ": " + reason) {}

void CheckCurlCode(CURLcode code, const std::string& operation) {
    if (code != CURLE_OK) throw Curl::Exception(code, operation);
}

void SetResponseBodyReceiver(CURL* handle, ReplyBody* body) {
    CheckCurlCode(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &AppendBoundedBody),
                  "SetResponseBodyReceiver::setopt::CURLOPT_WRITEFUNCTION");
    // Old content is cleared so that a reused object can't mix two replies or keep an earlier
    // tooLarge mark.
    body->text->clear();
    body->tooLarge = false;
    CheckCurlCode(curl_easy_setopt(handle, CURLOPT_WRITEDATA, body),
                  "SetResponseBodyReceiver::setopt::CURLOPT_WRITEDATA");
}

void SetResponseHeadersReceiver(CURL* handle, std::vector<std::string>* headers) {
    CheckCurlCode(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &AppendHeaderLine),
                  "SetResponseHeadersReceiver::setopt::CURLOPT_HEADERFUNCTION");
    headers->clear();
    CheckCurlCode(curl_easy_setopt(handle, CURLOPT_HEADERDATA, headers),
                  "SetResponseHeadersReceiver::setopt::CURLOPT_HEADERDATA");
}

void SetProgressCallback(CURL* handle, const ProgressContext* context) {
    CheckCurlCode(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Progress),
                  "SetProgressCallback::setopt::CURLOPT_XFERINFOFUNCTION");
    // Curl leaves progress calls off by default; without this the callback would never run and a
    // transfer couldn't be stopped through it.
    CheckCurlCode(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L),
                  "SetProgressCallback::setopt::CURLOPT_NOPROGRESS");
    CheckCurlCode(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, context),
                  "SetProgressCallback::setopt::CURLOPT_XFERINFODATA");
}

// Curl calls the trace function only while CURLOPT_VERBOSE is on, so this alone prints nothing.
void SetRedactedTrace(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &Trace);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, nullptr);
}

int64_t RetryAfterMs(CURL* handle) {
    curl_off_t seconds = 0;
    // No Retry-After header, or one of zero, gives 0, so callers can't tell the two apart.
    if (curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &seconds) != CURLE_OK || seconds <= 0)
        return 0;
    constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
    // The limit is tested by division before multiplying, so the product can't overflow: 120
    // seconds give 120000, and values too large for milliseconds give the largest int64_t.
    return seconds > kLargest / 1000 ? kLargest : static_cast<int64_t>(seconds) * 1000;
}

std::string DescribeHeaders(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (line.starts_with("Content-Type") || line.starts_with("Content-Length"))
            text += line + "; ";
        else if (line.starts_with("Authorization"))
            text += "Authorization: " + std::to_string(line.size()) + "; ";
    }
    return text;
}

Curl::Curl(bool verifyHost, bool verifyPeer) : verifyHost_(verifyHost), verifyPeer_(verifyPeer) {
    InitCurlOnce();
    handle_ = curl_easy_init();
    if (!handle_) throw Exception(CURLE_FAILED_INIT, "Curl::curl_easy_init");
}

Curl::~Curl() {
    if (handle_) curl_easy_cleanup(handle_);
}

void Curl::SetProxy(const std::string& proxy) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Kept in the member because Perform's reset wipes the option from the handle and has to set
    // it again.
    proxy_ = proxy;
    CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_PROXY, proxy_.c_str()),
                  "Perform::setopt::CURLOPT_PROXY");
}

std::string Curl::EscapeText(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A length of 0 makes curl measure the text with strlen, so escaping stops at an embedded null
    // byte. The result belongs to curl and must go back through curl_free.
    char* escaped = curl_easy_escape(handle_, text.c_str(), 0);
    if (!escaped) throw Exception(CURLE_OUT_OF_MEMORY, "EscapeText");
    std::string copy(escaped);
    curl_free(escaped);
    return copy;
}

TavResponse Curl::Perform(const std::string& method, const std::string& url,
                          const std::vector<std::string>& headers, const std::string& body,
                          int64_t timeoutMs) {
    // Held for the whole transfer, so a slow request also delays SetProxy and EscapeText on the
    // same object.
    std::lock_guard<std::mutex> guard(mutex_);
    curl_easy_reset(handle_);
    struct HeaderList {
        curl_slist* list = nullptr;
        ~HeaderList() { curl_slist_free_all(list); }
    } headerList;
    for (const auto& line : headers) {
        // Curl keeps the list's pointer rather than a copy, so the list has to live until the
        // transfer ends; its destructor also frees it when a later option throws.
        curl_slist* extended = curl_slist_append(headerList.list, line.c_str());
        if (!extended) throw Exception(CURLE_OUT_OF_MEMORY, "Perform::setopt::CURLOPT_HTTPHEADER");
        headerList.list = extended;
    }
    CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList.list),
                  "Perform::setopt::CURLOPT_HTTPHEADER");
    CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_VERBOSE, 0L), "Perform::setopt::CURLOPT_VERBOSE");
    // Curl takes 2, not 1, as the value that demands a certificate matching the host name.
    CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, verifyHost_ ? 2L : 0L),
                  "Perform::setopt::CURLOPT_SSL_VERIFYHOST");
    CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, verifyPeer_ ? 1L : 0L),
                  "Perform::setopt::CURLOPT_SSL_VERIFYPEER");
    CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_PROXY, proxy_.c_str()),
                  "Perform::setopt::CURLOPT_PROXY");
    CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str()),
                  "Perform::setopt::CURLOPT_CUSTOMREQUEST");
    CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_URL, url.c_str()), "Perform::setopt::CURLOPT_URL");

    TavResponse response;
    ReplyBody received{&response.body};
    const bool head = method == "HEAD";
    if (!head) {
        // Curl doesn't copy these bytes, so body must stay unchanged until the transfer is over.
        // The explicit size lets null bytes through and sends an empty body as length 0. This
        // applies to each method but HEAD, with CUSTOMREQUEST supplying the name.
        CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data()),
                      "Perform::setopt::CURLOPT_POSTFIELDS");
        CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())),
                      "Perform::setopt::CURLOPT_POSTFIELDSIZE");
        SetResponseBodyReceiver(handle_, &received);
        SetResponseHeadersReceiver(handle_, &response.headers);
    } else {
        // For HEAD no receivers are set, so the response's body and headers stay empty; its status
        // and retryAfter are still filled.
        CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L), "Perform::setopt::CURLOPT_NOBODY");
        // The upstream probe must not hang: 5 s unless a time-out is given below.
        CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_TIMEOUT, 5L), "Perform::setopt::CURLOPT_TIMEOUT");
    }
    const uint64_t fallback = Settings().defaultTimeout;
    // CURLOPT_TIMEOUT and CURLOPT_TIMEOUT_MS set the same limit and the later call wins. With no
    // time-out given and a default of 0, HEAD keeps its 5 seconds, because the last branch skips
    // it, and other methods wait without limit; a default of 30000 gives both 30 seconds.
    if (timeoutMs > 0)
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    else if (fallback > 0)
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(fallback));
    else if (!head)
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 0L);

    response.requestLine = method + " " + url;
    const CURLcode result = curl_easy_perform(handle_);
    // Tested before the result, because curl knows the refused chunk only as a write error and its
    // text wouldn't mention the size.
    if (received.tooLarge)
        throw Exception(response.requestLine, "the reply is larger than " +
                                                  std::to_string(kMaxReplyBodyBytes) + " bytes");
    if (result != CURLE_OK) throw Exception(result, response.requestLine);
    long status = 0;
    CheckCurlCode(curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status),
                  "Perform::getinfo::CURLINFO_RESPONSE_CODE");
    response.status = static_cast<int32_t>(status);
    response.retryAfter = RetryAfterMs(handle_);
    LibraryLog(kLogInfo, "> " + response.requestLine + " [" + DescribeHeaders(headers) + "] > " +
                             std::to_string(response.status) + " [ " +
                             DescribeHeaders(response.headers) + "]");
    return response;
}

}  // namespace Tav
