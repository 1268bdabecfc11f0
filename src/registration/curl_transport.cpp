// curl_formadd is the interface of the file-part post; libcurl 7.88 marks it deprecated.
#define CURL_DISABLE_DEPRECATION

#include "registration/curl_transport.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"

namespace Http::Curl {

using CurlDetails::RequestScope;

namespace {

constexpr const char kComponent[] = "curl";
constexpr long kConnectTimeoutSeconds = 20;
// Bounds the whole transfer, connecting included, not the wait between two pieces of data.
// SetUpRequest sets both limits before the global options are applied to the same handle.
constexpr long kTimeoutSeconds = 120;
constexpr int kRequestTraceLevel = 2;
constexpr int kErrorTraceLevel = 4;
// Status of the result a method returns when the outcome went to request.onResult, for success and
// failure alike. Such a caller finds the real status only in what the callback received.
constexpr int64_t kDeliveredStatus = 100;
// What a callback threw that is neither a Common::Error nor a shortage of memory.
constexpr uint32_t kCallbackFailedCode = 0x2470009;

// ---- the error of a failed transfer ------------------------------------------------------------

struct TransportErrorRecord : Common::ErrorRecord {
    // port and curlResult are plain numbers. The three fields after them hold what PlaceErrorText
    // returned and must go through ResolveReference before they can be read as text.
    uint64_t port;
    uint64_t curlResult;
    uint64_t requestType;
    uint64_t uri;
    // Filled from the base URL, scheme included, not from a bare host name.
    uint64_t host;
};

// An unchecked downcast: it holds only for records allocated with the size of a
// TransportErrorRecord, as MakeTransportError does.
const TransportErrorRecord* AsTransport(const Common::ErrorRecord* record) {
    return static_cast<const TransportErrorRecord*>(record);
}

// A null name matches nothing, so the lookups below fall through to their defaults.
bool Is(const char* name, const char* expected) {
    return name && std::strcmp(name, expected) == 0;
}

// An unknown name gives 0, which the caller cannot tell from a field that holds 0.
uint64_t TransportNumberParam(const Common::ErrorRecord* record, const char* name) {
    if (Is(name, "port")) return AsTransport(record)->port;
    if (Is(name, "curlResult")) return AsTransport(record)->curlResult;
    return 0;
}

// Picks the field's reference first and resolves it against the record at the end; a name that is
// none of the three goes to the general ModuleParam instead.
const char* TransportStringParam(const Common::ErrorRecord* record, const char* name) {
    const TransportErrorRecord* transport = AsTransport(record);
    uint64_t reference = 0;
    if (Is(name, "requestType"))
        reference = transport->requestType;
    else if (Is(name, "uri"))
        reference = transport->uri;
    else if (Is(name, "host"))
        reference = transport->host;
    else
        return Common::ErrorKind::ModuleParam(record, name);
    return static_cast<const char*>(record->ResolveReference(reference));
}

// The names must stay equal to those the two lookups above compare with, or a listed field would
// read as unknown.
const char* TransportFieldNames(const Common::ErrorRecord*) {
    return "requestType,uri,host,port,curlResult,$module";
}

// The entries are positional, so their order must follow the members of Common::ErrorKind.
constexpr Common::ErrorKind kTransportErrorKind = {
    Common::ErrorKind::PlainFree, Common::ErrorKind::PlainClone, Common::ErrorKind::WideText,
    TransportNumberParam,         TransportStringParam,          Common::ErrorKind::NoWideParam,
    TransportFieldNames};

Common::Error MakeTransportError(const RequestScope& scope, CURLcode code,
                                 Common::ErrorLocation location) noexcept {
    const char* texts[3] = {scope.method ? scope.method : "", scope.url.c_str(),
                            scope.baseUrl.c_str()};
    size_t size = sizeof(TransportErrorRecord);
    size_t bytes[3];
    for (int i = 0; i < 3; ++i) size += bytes[i] = std::strlen(texts[i]) + 1;
    Common::ErrorRecord* record =
        Common::AllocateErrorRecord(size, kHttpTransferErrorCode, &kTransportErrorKind, location);
    // Being noexcept, the function reports a failed allocation as an error value too: the
    // out-of-memory record takes the place of the transfer error.
    if (!record) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    auto* transport = static_cast<TransportErrorRecord*>(record);
    transport->port = scope.port;
    transport->curlResult = static_cast<uint64_t>(code);
    record->text = Common::PlaceErrorText(
        record, Common::GetMessageText(Common::Msg::HttpTransferError), sizeof(*transport), 0);
    uint64_t* references[3] = {&transport->requestType, &transport->uri, &transport->host};
    size_t at = sizeof(TransportErrorRecord);
    for (int i = 0; i < 3; ++i) {
        *references[i] = Common::PlaceErrorText(record, texts[i], at, bytes[i]);
        // Must advance by the same lengths that were summed for the allocation. In the example
        // above the URL lies 4 bytes behind the struct and the base URL 16 bytes.
        at += bytes[i];
    }
    return Common::Error::FromRecord(record);
}

// True when the URL's authority names a port itself ("https://host:8443/...").
bool NamesPort(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    // User information is cut off first, or the colon in "user:pw@host" would pass for a port.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    // An IPv6 address has colons of its own, so only one right after the bracket counts:
    // "[::1]:8443" names a port, "[::1]" does not.
    if (!authority.empty() && authority[0] == '[') return authority.find("]:") != std::string::npos;
    return authority.find(':') != std::string::npos;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The server as the error names it: the base URL alone for the scheme's own port or a base
// that names its port, else with ":" and the port.
std::string ServerText(const RequestScope& scope) {
    if ((scope.port == 443 && StartsWith(scope.baseUrl, "https://")) ||
        (scope.port == 80 && StartsWith(scope.baseUrl, "http://")) || NamesPort(scope.baseUrl))
        return scope.baseUrl;
    return scope.baseUrl + ":" + std::to_string(scope.port);
}

// ---- the share's locks -------------------------------------------------------------------------

std::mutex* LockOf(curl_lock_data data, void* locks) {
    if (data == CURL_LOCK_DATA_NONE || data >= CURL_LOCK_DATA_LAST) {
        SAFE_ASSERT(data != CURL_LOCK_DATA_NONE && data < CURL_LOCK_DATA_LAST);
        return nullptr;
    }
    // CURL_LOCK_DATA_NONE is 0 and has no mutex, so kind n uses entry n - 1: cookies, kind 2, lock
    // entry 1. The array therefore needs CURL_LOCK_DATA_LAST - 1 mutexes.
    return &static_cast<std::mutex*>(locks)[data - 1];
}

// Whether shared or single access is asked, the kind's mutex is taken exclusively.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks) noexcept {
    std::mutex* mutex = LockOf(data, locks);
    if (!mutex) return;
    try {
        mutex->lock();
    } catch (const std::system_error&) {
        // Going on unlocked would corrupt the shared caches; nothing may cross libcurl.
        Common::AssertionFailed("the curl share's mutex can be locked", __FILE__, __LINE__);
        std::abort();
    }
}

// LockOf refuses the same kinds here as in LockShare, so a kind that was not locked is not
// unlocked either.
void UnlockShare(CURL*, curl_lock_data data, void* locks) noexcept {
    std::mutex* mutex = LockOf(data, locks);
    if (mutex) mutex->unlock();
}

// ---- trace lines -------------------------------------------------------------------------------

std::atomic<uint64_t> g_requestCounter{0};

uint64_t WallClockNanoseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The begin line when made, the end line (only once a status came) when it goes.
class ScopedLog {
  public:
    // Keeps url and status by reference and method as a pointer, so all three must outlive the
    // object. In PerformRequest the first two are members of the request's scope, which the caller
    // holds.
    ScopedLog(uint64_t number, const char* method, const std::string& url, const int64_t& status)
        : number_(number),
          method_(method),
          url_(url),
          status_(status),
          start_(WallClockNanoseconds()) {
        LogPrintf(kRequestTraceLevel, kComponent, "[%llu] +%s %s", nullptr,
                  static_cast<unsigned long long>(number_), method_, url_.c_str());
    }
    ~ScopedLog() {
        // The status stays 0 when the request failed, so such a request has a begin line but no
        // end line.
        if (status_ == 0) return;
        // From nanoseconds to milliseconds, rounded down: 1,999,999 gives 1.
        const uint64_t elapsed = (WallClockNanoseconds() - start_) / 1000000;
        LogPrintf(kRequestTraceLevel, kComponent, "[%llu] -%s %s, code: %ld, elapsed time %llums",
                  nullptr, static_cast<unsigned long long>(number_), method_, url_.c_str(),
                  static_cast<long>(status_), static_cast<unsigned long long>(elapsed));
    }
    ScopedLog(const ScopedLog&) = delete;
    ScopedLog& operator=(const ScopedLog&) = delete;

  private:
    uint64_t number_;
    const char* method_;
    const std::string& url_;
    // A reference, because the status is set only after this object is made and the destructor
    // must see the later value.
    const int64_t& status_;
    uint64_t start_;
};

// ---- callbacks ---------------------------------------------------------------------------------

// Keeps what a callback caught, so the request fails with it instead of libcurl's code.
void KeepFailure(RequestScope& scope) noexcept {
    // Rethrows the exception being handled to sort it by type, so this may be called only from
    // inside a catch block; with no active exception the bare throw would end the process.
    try {
        throw;
    } catch (const Common::Error& error) {
        scope.callbackError = error;
    } catch (const std::bad_alloc&) {
        scope.callbackError = Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    } catch (...) {
        scope.callbackError =
            Common::Error(kCallbackFailedCode, Common::Msg::InternalError, ERROR_LOCATION());
    }
    // PerformRequest tests this flag before the CURLcode, which is how the kept error wins over
    // libcurl's general one.
    scope.callbackFailed = true;
}

// The info must be one that libcurl answers with a curl_off_t, such as the "_TIME_T" values: the
// call is variadic and writes through the pointer without converting. A time that cannot be had
// reads as 0.
int64_t Microseconds(CURL* handle, CURLINFO info) {
    curl_off_t value = 0;
    return curl_easy_getinfo(handle, info, &value) == CURLE_OK ? static_cast<int64_t>(value) : 0;
}

// Null protocols leave the handle's rule for the first request as it is; the rule for redirects is
// replaced in either case.
void ApplyProtocols(CURL* handle, const char* protocols, const char* redirectProtocols) {
    if (protocols) curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocols);
}

// One flag for the process, so libcurl's global set-up runs once however many transports are made.
std::once_flag g_curlInit;

// 301, 302 and 303 keep the method and the body.
void KeepMethodOnRedirects(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
}

// CURLOPT_CUSTOMREQUEST changes only the method word that is sent. Whether a body goes along is
// decided by the post fields that SetUpRequest sets.
void SetCustomMethod(CURL* handle, const char* method) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
    KeepMethodOnRedirects(handle);
}

// Room for the body a response announces, so a large one is neither copied on growth nor held
// twice; an announcement beyond what is kept is not trusted that far.
constexpr curl_off_t kLargestReservation = static_cast<curl_off_t>(CurlDetails::kMaxReplyBodyBytes);

// An announcement of 5000 bytes reserves 5000, one above the limit reserves the limit. Without a
// known length nothing is reserved and the body grows as data arrives.
void ReserveAnnouncedBody(RequestScope& scope) {
    curl_off_t length = -1;
    if (!scope.handle ||
        curl_easy_getinfo(scope.handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) !=
            CURLE_OK ||
        length <= 0)
        return;
    scope.result.body.reserve(static_cast<size_t>(std::min(length, kLargestReservation)));
}

// A failure found by a receiver, under the transfer error of the request like one of libcurl.
void KeepTransferFailure(RequestScope& scope, uint32_t code, const std::u16string& text) noexcept {
    try {
        // CURLE_WRITE_ERROR is what libcurl itself reports when a receiver takes fewer bytes than
        // it was given, so the outer error looks the same as one made by MakeError; the caller's
        // code becomes the cause.
        Common::Error error = MakeTransportError(scope, CURLE_WRITE_ERROR, ERROR_LOCATION());
        error.SetCause(Common::Error(code, text.c_str(), ERROR_LOCATION()));
        scope.callbackError = error;
        scope.callbackFailed = true;
    } catch (...) {
        KeepFailure(scope);
    }
}

// The host a redirect's Location names, resolved against the request's URL ("" when it does
// not parse).
std::string HostOf(const std::string& url, const std::string& location = {}) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return "";
    if (!location.empty() &&
        curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return "";
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return "";
    // The text belongs to libcurl and must be released with curl_free, so it is copied first.
    std::string text(host);
    curl_free(host);
    // Host names do not depend on case, and the caller compares with a plain !=, so "Host.example"
    // and "host.example" have to come out equal.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

namespace CurlDetails {

void FormFree::operator()(curl_httppost* form) const {
    curl_formfree(form);
}

void CurlHeaders::Append(const std::string& line) {
    // libcurl copies the line, so a temporary will do. On failure it returns null and leaves the
    // old list intact; assigning straight to list_ would lose that list.
    curl_slist* list = curl_slist_append(list_, line.c_str());
    if (!list) throw std::bad_alloc();
    list_ = list;
}

// libcurl may call this many times for one body. Returning a count other than the one given stops
// the transfer, which is how both failures below end the request; no exception may cross libcurl's
// C code.
size_t ReceiveBody(char* data, size_t size, size_t count, void* user) noexcept {
    auto& scope = *static_cast<RequestScope*>(user);
    const size_t bytes = size * count;
    try {
        std::vector<uint8_t>& body = scope.result.body;
        // Compared by subtraction so that nothing can overflow; the body never exceeds the limit,
        // so the difference cannot wrap. With 10 bytes left, a piece of 10 is taken and one of 11
        // refused.
        if (bytes > kMaxReplyBodyBytes - body.size()) {
            KeepTransferFailure(
                scope, kHttpReplyTooLargeCode,
                Common::FormatMessage2(Common::GetMessageText(Common::Msg::HttpReplyTooLarge),
                                       ServerText(scope).c_str(),
                                       std::to_string(kMaxReplyBodyBytes).c_str()));
            return 0;
        }
        // Done with the first piece, when the response's header fields, and so its length, are
        // known.
        if (body.empty()) ReserveAnnouncedBody(scope);
        const auto* first = reinterpret_cast<const uint8_t*>(data);
        body.insert(body.end(), first, first + bytes);
    } catch (...) {
        KeepFailure(scope);
        return 0;
    }
    return bytes;
}

// Receives one header line per call, line end included, and stores it under its name. As in
// ReceiveBody, returning 0 stops the transfer.
size_t ReceiveHeader(char* data, size_t size, size_t count, void* user) noexcept {
    auto& scope = *static_cast<RequestScope*>(user);
    const size_t bytes = size * count;
    try {
        // The data is not null-terminated, so it is read only through a view of known length.
        const std::string_view line(data, bytes);
        // Each response of a redirect chain (or an interim one) starts with its status line:
        // the result keeps the final response's fields only. It is one whatever its reason
        // phrase holds (a ':' too), or the redirect's Location would go unseen.
        if (line.substr(0, 5) == "HTTP/") {
            scope.result.headers.clear();
            // In "HTTP/1.1 302 Found" the first space is at 8 and the three characters after it
            // give 302. Without a space the status is 0, which is outside the redirect range
            // tested below.
            const size_t space = line.find(' ');
            scope.responseStatus =
                space == std::string_view::npos
                    ? 0
                    : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
            return bytes;
        }
        const size_t colon = line.find(':');
        // The empty line that closes the header has no colon and is accepted without being stored.
        if (colon == std::string_view::npos) return bytes;
        std::string name(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        // Trims both ends: " text/html\r\n" becomes "text/html", and a value of blanks only
        // becomes empty.
        const size_t first = value.find_first_not_of(' ');
        value = first == std::string_view::npos ? std::string_view() : value.substr(first);
        const size_t last = value.find_last_not_of(" \t\r\n");
        value = last == std::string_view::npos ? std::string_view() : value.substr(0, last + 1);
        // Location counts only in a 3xx response, going by the status line seen before it. The
        // check has to be made here, while the header arrives, because libcurl follows the
        // redirect by itself once the response is complete.
        if (scope.sameHostRedirectsOnly && scope.responseStatus >= 300 &&
            scope.responseStatus < 400 && strcasecmp(name.c_str(), "Location") == 0) {
            const std::string target = HostOf(scope.url, std::string(value));
            // Only the host names are compared, not port or path. A Location that does not parse
            // gives an empty target, which differs from a real host and is refused, shown as "?".
            if (target != HostOf(scope.url)) {
                KeepTransferFailure(
                    scope, kHttpRedirectRefusedCode,
                    Common::FormatMessage2(
                        Common::GetMessageText(Common::Msg::HttpRedirectToOtherHost),
                        ServerText(scope).c_str(), target.empty() ? "?" : target.c_str()));
                return 0;
            }
        }
        // The name may have been moved into the map, so from here on only entry->first is used.
        auto [entry, added] = scope.result.headers.try_emplace(std::move(name));
        // Cookies are closed with ';' each, so "a=1" and "b=2" give "a=1;b=2;". A comma would be
        // ambiguous, as cookie dates contain one. Other repeated fields are joined as "x, y".
        if (entry->first == "Set-Cookie") {
            entry->second.append(value);
            entry->second.push_back(';');
        } else {
            if (!added) entry->second.append(", ");
            entry->second.append(value);
        }
    } catch (...) {
        KeepFailure(scope);
        return 0;
    }
    return bytes;
}

// PerformRequest installs this only when onProgress is set, so the call needs no test for an empty
// function.
int ProgressAdapter(void* user, curl_off_t downloadTotal, curl_off_t downloaded,
                    curl_off_t uploadTotal, curl_off_t uploaded) noexcept {
    auto& scope = *static_cast<RequestScope*>(user);
    bool cancel = false;
    try {
        scope.onProgress(downloadTotal, downloaded, uploadTotal, uploaded, &cancel);
    } catch (...) {
        KeepFailure(scope);
        return 1;
    }
    // A non-zero value makes libcurl abort. A cancellation sets no callbackFailed, so it reaches
    // the caller as the transfer error MakeError builds from libcurl's abort code.
    return cancel ? 1 : 0;
}

// Gives two levels: the transfer error with the request's data outside, and as its cause the
// server and libcurl's own message. The cause's code is the base plus the CURLcode, so
// CURLE_COULDNT_CONNECT, 7, gives base + 7. CURLE_OK gives the empty error, which counts as
// success.
Common::Error MakeError(const RequestScope& scope, CURLcode code) {
    if (code == CURLE_OK) return {};
    const char* buffer = scope.errorBuffer ? scope.errorBuffer.get() : "";
    const std::u16string text =
        Common::FormatMessage2(Common::GetMessageText(Common::Msg::HttpCommunicationFailed),
                               ServerText(scope).c_str(), buffer);
    const Common::Error cause(kCurlResultErrorBase + static_cast<uint32_t>(code), text.c_str(),
                              ERROR_LOCATION());
    Common::Error error = MakeTransportError(scope, code, ERROR_LOCATION());
    error.SetCause(cause);
    return error;
}

std::string JoinUrl(const std::string& base, const std::string& path) {
    if (base.empty() || path.empty()) return base + path;
    const bool baseSlash = base.back() == '/';
    const bool pathSlash = path.front() == '/';
    if (baseSlash && pathSlash) return base + path.substr(1);
    if (!baseSlash && !pathSlash) return base + "/" + path;
    return base + path;
}

}  // namespace CurlDetails

// ---- factory and transport ---------------------------------------------------------------------

TransportFactory::TransportFactory(std::shared_ptr<GlobalOptions> options)
    : options_(std::move(options)) {}

// The transports share the factory's options object, and these are applied anew for each request,
// so a later change to them reaches transports already made. Caches are not shared between
// transports.
std::unique_ptr<Http::Transport> TransportFactory::CreateTransport(
    const ServerAddress& address, const TransportCredentials& credentials) {
    return std::make_unique<TransportWithSharedCaches>(options_, address, credentials);
}

std::unique_ptr<Http::Transport> TransportFactory::CreateTransport(const ServerAddress& address,
                                                                   const TransportToken& token) {
    return std::make_unique<TransportWithSharedCaches>(options_, address, token);
}

TransportWithSharedCaches::TransportWithSharedCaches(std::shared_ptr<GlobalOptions> options,
                                                     const ServerAddress& address)
    : options_(std::move(options)), baseUrl_(address.url), port_(address.port) {
    // libcurl's global set-up must not race with the first handles of several threads.
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    InitShare();
}

TransportWithSharedCaches::TransportWithSharedCaches(std::shared_ptr<GlobalOptions> options,
                                                     const ServerAddress& address,
                                                     const TransportCredentials& credentials)
    : TransportWithSharedCaches(std::move(options), address) {
    // The delegated constructor has finished by now, so the object counts as constructed: if a
    // copy here throws, the destructor runs and releases the share.
    login_ = credentials.login;
    password_ = credentials.password;
}

TransportWithSharedCaches::TransportWithSharedCaches(std::shared_ptr<GlobalOptions> options,
                                                     const ServerAddress& address,
                                                     const TransportToken& token)
    : TransportWithSharedCaches(std::move(options), address) {
    tokenType_ = token.type;
    token_ = token.token;
}

void TransportWithSharedCaches::InitShare() {
    share_ = curl_share_init();
    if (!share_)
        throw Common::Error(kCurlInitErrorCode, Common::Msg::CurlShareInitFailed, ERROR_LOCATION());
    // Each request uses a new easy handle, which would otherwise start with nothing. Through the
    // share, cookies, DNS answers, TLS sessions and open connections carry over from one request
    // of this transport to the next.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    // The lock functions must be in place before the first handle is attached, since requests may
    // run on several threads.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &LockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
    // LockOf casts this pointer back to std::mutex*, so it has to be the array's first element and
    // stay valid as long as the share.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(locks_));
}

TransportWithSharedCaches::~TransportWithSharedCaches() {
    // libcurl refuses to release a share that an easy handle still uses, so the transport must
    // outlive its requests. A destructor should not throw, hence only a trace line.
    const CURLSHcode result = curl_share_cleanup(share_);
    if (result != CURLSHE_OK)
        LogPrintf(kErrorTraceLevel, nullptr, "Failed to release curl cache, error %d", nullptr,
                  static_cast<int>(result));
}

TransportResult TransportWithSharedCaches::Head(const TransportRequest& request) {
    Handle handle;
    curl_easy_setopt(handle.Get(), CURLOPT_NOBODY, 1L);
    // The method name serves the trace lines and errors; what libcurl sends is decided by the
    // option set above.
    return ExecuteRequest(handle, "HEAD", request, false);
}

TransportResult TransportWithSharedCaches::Get(const TransportRequest& request) {
    Handle handle;
    curl_easy_setopt(handle.Get(), CURLOPT_HTTPGET, 1L);
    return ExecuteRequest(handle, "GET", request, false);
}

TransportResult TransportWithSharedCaches::Post(const TransportRequest& request) {
    Handle handle;
    curl_easy_setopt(handle.Get(), CURLOPT_POST, 1L);
    KeepMethodOnRedirects(handle.Get());
    return ExecuteRequest(handle, "POST", request, true);
}

TransportResult TransportWithSharedCaches::Post(const TransportRequest& request,
                                                const TransportFilePart& part) {
    Handle handle;
    static const char kNoData[] = "";
    // A form field needs a name, so an unnamed part is sent as "filepart".
    const std::string name = part.name.empty() ? std::string("filepart") : part.name;
    // Without a content type libcurl's own default for buffers applies.
    curl_forms fields[2];
    // Holds the content type, if there is one, and the end mark that must close the array.
    int count = 0;
    if (!part.contentType.empty())
        fields[count++] = {CURLFORM_CONTENTTYPE, part.contentType.c_str()};
    fields[count] = {CURLFORM_END, nullptr};
    curl_httppost* first = nullptr;
    curl_httppost* last = nullptr;
    // The name is copied, but CURLFORM_BUFFERPTR keeps only the pointer: part.data must stay
    // unchanged until the transfer is over. That holds because ExecuteRequest returns only after
    // it.
    const CURLFORMcode added =
        curl_formadd(&first, &last, CURLFORM_COPYNAME, name.c_str(), CURLFORM_ARRAY, fields,
                     CURLFORM_BUFFER, part.fileName.c_str(), CURLFORM_BUFFERPTR,
                     part.data.empty() ? kNoData : reinterpret_cast<const char*>(part.data.data()),
                     CURLFORM_BUFFERLENGTH, static_cast<long>(part.data.size()), CURLFORM_END);
    // Owned before the result is checked, so entries already made are freed when the throw below
    // leaves.
    std::unique_ptr<curl_httppost, CurlDetails::FormFree> form(first);
    if (added == CURL_FORMADD_MEMORY) throw std::bad_alloc();
    curl_easy_setopt(handle.Get(), CURLOPT_HTTPPOST, form.get());
    KeepMethodOnRedirects(handle.Get());
    // sendBody is false because the form is the body: setting post fields as well would replace
    // it. request.body is therefore not sent by this overload.
    return ExecuteRequest(handle, "POST", request, false, std::move(form));
}

TransportResult TransportWithSharedCaches::Put(const TransportRequest& request) {
    Handle handle;
    SetCustomMethod(handle.Get(), "PUT");
    return ExecuteRequest(handle, "PUT", request, true);
}

TransportResult TransportWithSharedCaches::Delete(const TransportRequest& request) {
    Handle handle;
    SetCustomMethod(handle.Get(), "DELETE");
    // Without a body no post fields are set, and the redirect limit to the same host does not
    // apply either.
    return ExecuteRequest(handle, "DELETE", request, !request.body.empty());
}

TransportResult TransportWithSharedCaches::Patch(const TransportRequest& request) {
    Handle handle;
    SetCustomMethod(handle.Get(), "PATCH");
    return ExecuteRequest(handle, "PATCH", request, true);
}

TransportResult TransportWithSharedCaches::ExecuteRequest(
    Handle& handle, const char* method, const TransportRequest& request, bool sendBody,
    std::unique_ptr<curl_httppost, CurlDetails::FormFree> form) {
    // The scope keeps what libcurl only points at (header list, body, form, error buffer) alive
    // for the whole transfer. Its address is given to the callbacks, so it must not move.
    auto scope = std::make_shared<RequestScope>();
    try {
        // From here on the scope owns the handle, and handle.Get() is null.
        scope->handle = handle.Share();
        scope->form = std::move(form);
        scope->method = method;
        SetUpRequest(*scope, request, sendBody);
    } catch (const Common::Error& error) {
        // With a callback, a failed set-up is delivered there and the method returns normally.
        // Only Common::Error takes this way; other exceptions, such as std::bad_alloc, reach the
        // caller even when a callback is set.
        if (!request.onResult) throw;
        request.onResult(error, TransportResult());
        TransportResult delivered;
        delivered.status = kDeliveredStatus;
        return delivered;
    }
    scope->onResult = request.onResult;
    return PerformRequest(scope);
}

void TransportWithSharedCaches::SetUpRequest(RequestScope& scope, const TransportRequest& request,
                                             bool sendBody) {
    CURL* handle = scope.handle.get();
    curl_easy_setopt(handle, CURLOPT_SHARE, share_);
    // Keeps libcurl from using signals for its timeouts, which would not work with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);

    // libcurl does not copy the header list, so it lives in the scope and not in a local variable.
    scope.headers = std::make_shared<CurlDetails::CurlHeaders>();
    if (!token_.empty()) scope.headers->Append("Authorization: " + tokenType_ + " " + token_);
    for (const auto& [name, value] : request.headers) scope.headers->Append(name + ": " + value);
    if (scope.headers->List()) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, scope.headers->List());

    if (sendBody) {
        // An empty body is sent as an empty text, never as null: with null libcurl would read
        // the body from standard input.
        static const char kEmpty[] = "";
        // CURLOPT_POSTFIELDS keeps only the pointer, so the scope holds its own copy of the body.
        scope.body = request.body;
        curl_easy_setopt(
            handle, CURLOPT_POSTFIELDS,
            scope.body.empty() ? kEmpty : reinterpret_cast<const char*>(scope.body.data()));
        // Given explicitly, because libcurl would otherwise measure the body as a text and stop at
        // its first zero byte.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(scope.body.size()));
    }

    const bool authenticated = !token_.empty() || !login_.empty();
    // A request that carries a body or a form must not hand it to another host; ReceiveHeader
    // enforces this when a redirect arrives. Requests without either are not limited this way.
    scope.sameHostRedirectsOnly = sendBody || scope.form;
    // A token takes precedence: with one set, the Authorization line is already in the header list
    // and the login is not used.
    if (token_.empty() && !login_.empty()) {
        Common::Utf16ToUtf8(scope.login, login_.c_str(), login_.size());
        Common::Utf16ToUtf8(scope.password, password_.c_str(), password_.size());
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(handle, CURLOPT_USERNAME, scope.login.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, scope.password.c_str());
    }

    scope.result.server = ServerAddress{baseUrl_, port_};
    scope.url = Escape(handle, request);
    scope.port = port_;
    scope.baseUrl = baseUrl_;
    scope.collectTimings = request.collectTimings;
    scope.onProgress = request.onProgress;

    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_URL, scope.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PORT, static_cast<long>(port_));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlDetails::ReceiveBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&scope));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CurlDetails::ReceiveHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(&scope));

    // Comes after the settings above, so the options may replace them, and before the protocol
    // limits, so nothing set there can widen those.
    if (options_) options_->Apply(handle);
    // A login or a token never travels in clear, not even after a redirect; other requests
    // to an http base may follow redirects within http and https.
    if (authenticated)
        ApplyProtocols(handle, "https", "https");
    else if (StartsWith(baseUrl_, "http://"))
        ApplyProtocols(handle, nullptr, "http,https");
}

// Only the query is escaped; the path goes in as given. Name "a b" with value "c&d" gives
// "?a%20b=c%26d".
std::string TransportWithSharedCaches::Escape(CURL* handle, const TransportRequest& request) const {
    std::string url = CurlDetails::JoinUrl(baseUrl_, request.path);
    const auto escape = [handle](const std::string& text) {
        // For a length of 0 libcurl measures the text itself; std::string ends in a null, so an
        // empty value still gives an empty result.
        char* escaped = curl_easy_escape(handle, text.data(), static_cast<int>(text.size()));
        if (!escaped)
            throw Common::Error(kCurlEscapeErrorCode, Common::Msg::CurlEscapeFailed,
                                ERROR_LOCATION());
        std::string copy(escaped);
        curl_free(escaped);
        return copy;
    };
    char separator = '?';
    for (const auto& [name, value] : request.query) {
        url += separator;
        url += escape(name) + "=" + escape(value);
        separator = '&';
    }
    return url;
}

TransportResult TransportWithSharedCaches::PerformRequest(
    const std::shared_ptr<RequestScope>& scope) {
    CURL* handle = scope->handle.get();
    scope->result.status = 0;
    // The parentheses zero the buffer, so MakeError reads an empty text when libcurl writes no
    // message.
    scope->errorBuffer.reset(new char[CURL_ERROR_SIZE]());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, scope->errorBuffer.get());
    if (scope->onProgress) {
        // Progress calls are off by default in libcurl, so setting the function alone would have
        // no effect.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(scope.get()));
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CurlDetails::ProgressAdapter);
    }

    // fetch_add returns the old value, so the first request is number 1, and parallel requests get
    // different numbers.
    const uint64_t number = g_requestCounter.fetch_add(1) + 1;
    ScopedLog log(number, scope->method, scope->url, scope->result.status);
    // Blocks until the transfer ends; the receivers and the progress function run on this thread
    // meanwhile, so the scope needs no lock.
    const CURLcode code = curl_easy_perform(handle);
    // The buffer belongs to the scope, so the handle must not go on pointing at it.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));

    // A failure a callback caught is the request's failure, whatever libcurl made of it.
    const Common::Error error =
        scope->callbackFailed ? scope->callbackError : CurlDetails::MakeError(*scope, code);
    // Without a callback the failure is traced and thrown here. With one it is not traced but
    // passed to onResult below.
    if (!error.IsSuccess() && !scope->onResult) {
        LogPrintf(kErrorTraceLevel, kComponent, "%s", nullptr,
                  Common::Utf16PtrToUtf8(Common::ErrorToText(error).c_str()).c_str());
        throw error;
    }
    TransportResult& result = scope->result;
    // After a failure the status stays 0 and the times are not read, but header fields and body
    // received so far are still delivered. An answer such as 404 is a success here as long as
    // libcurl reports none of its own errors.
    if (error.IsSuccess()) {
        long status = 0;
        if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
            result.status = status;
        double total = 0;
        // In seconds, as a double, while the timings below are whole microseconds.
        result.totalTime =
            curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &total) == CURLE_OK ? total : 0;
        if (scope->collectTimings) {
            TransportTimings timings;
            // libcurl counts these from the start of the transfer, so they are points in time and
            // not lengths of steps: 20000 for the name lookup and 50000 for the connection mean
            // 30000 spent connecting.
            timings.nameLookup = Microseconds(handle, CURLINFO_NAMELOOKUP_TIME_T);
            timings.connect = Microseconds(handle, CURLINFO_CONNECT_TIME_T);
            timings.tlsConnect = Microseconds(handle, CURLINFO_APPCONNECT_TIME_T);
            timings.preTransfer = Microseconds(handle, CURLINFO_PRETRANSFER_TIME_T);
            timings.startTransfer = Microseconds(handle, CURLINFO_STARTTRANSFER_TIME_T);
            timings.redirect = Microseconds(handle, CURLINFO_REDIRECT_TIME_T);
            result.timings = timings;
        }
    }
    if (scope->onResult) {
        TransportResult delivered;
        delivered.headers = std::move(result.headers);
        delivered.body = std::move(result.body);
        // Copied, so the scope keeps the status that the log's end line reads on return.
        delivered.status = result.status;
        delivered.totalTime = result.totalTime;
        delivered.timings = result.timings;
        delivered.server = std::move(result.server);
        // Runs on the caller's thread before the end line is written, so the traced time includes
        // it. What it throws reaches the caller of the request method.
        scope->onResult(error, std::move(delivered));
        TransportResult answer;
        answer.status = kDeliveredStatus;
        return answer;
    }
    // Moved, not copied: a body can be large.
    return std::move(result);
}

}  // namespace Http::Curl
