/*
 * Wraps the C interface of an agent-core library in TavClient: connection, registration, tokens,
 * proxy settings and HTTP requests. Library calls report failure through an error pointer, which
 * Check and FetchText throw as a Common::Error, VerifyAuthToken returns and the destructor logs.
 * Texts come back through FetchText, which enlarges its buffer on demand. The library calls back
 * into plain functions whose userData points at a retry policy, a predicate, a progress function
 * or a result container, so these must outlive their use. The constructor installs time limits and
 * callbacks; the destructor replaces the callbacks before it frees the handle.
 */
#include "registration/tav_client.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/assertion.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/placeholders.h"
#include "core/program_path.h"
#include "core/text_conversion.h"
#include "core/uri_encoding.h"
#include "registration/tav_errors.h"
#include "registration/uri.h"
#include "registry/settings.h"

namespace VantelClient {

namespace {

constexpr const char kComponent[] = "tav_client";
constexpr int kScopeTraceLevel = 1;
constexpr int kDetailTraceLevel = 2;
// For a failed request that is not tried again; one that gets another try is logged at
// kDetailTraceLevel.
constexpr int kFailureTraceLevel = 4;
// Both buffer sizes are starting points, not limits: FetchText grows the buffer when a getter asks
// for more.
constexpr size_t kTextBuffer = 4096;
constexpr size_t kTokenBuffer = 32768;
constexpr uint32_t kDefaultTimeoutSeconds = 150;
// The only error code on which FetchText calls the getter a second time.
constexpr int32_t kBufferTooSmall = 11;
constexpr const char kTimeoutSetting[] = "vantel/http_timeout_in_seconds";
// How long the connection to a service that went away is tried again, in milliseconds.
constexpr uint32_t kReconnectBudgetMs = 15000;

// A location named as the operation the caller knows, where the raising code is a helper.
#define TAV_NAMED_LOCATION(name)                                                          \
    (::Common::ErrorLocation{::Common::detail::FileSiteBase(__FILE__) + __LINE__, __FILE__, \
                             name, static_cast<uint32_t>(__LINE__)})

// Clamps instead of wrapping: 5,000,000 seconds are 5,000,000,000 ms, which becomes 4,294,967,295
// and not 705,032,704.
uint32_t Saturated(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

const char* EnabledText(const Common::Retry& retry) { return retry.enabled ? "enabled" : "disabled"; }

const char* MessageOf(const tav_error_t* error) {
    return error && error->message ? error->message : "";
}

// The constructor, the destructor and PerformRequest trace their start and end at level 1.
class ScopedTrace {
  public:
    // Writes nothing itself: the callers log a start line with their own details first. The end
    // line comes from the destructor, so it also appears when the scope is left by an exception.
    explicit ScopedTrace(const void* object) : object_(object) {}
    ~ScopedTrace() { LogPrintf(kScopeTraceLevel, kComponent, "#%p end", nullptr, object_); }
    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;

  private:
    const void* object_;
};

// Raises the converted failure of an agent-core call, if it failed.
void Check(tav_error_t* error, Common::ErrorLocation location, const std::string& resource = "") {
    // The resource names what was being accessed; PerformRequest passes the request path, the
    // other callers leave it empty.
    if (error) throw TakeTavError(error, resource, location);
}

// A client getter (client, buffer, length, out length) bound to the handle.
template <typename Getter>
std::string FetchClientText(tav_client_t* handle, Getter getter, size_t startSize,
                            Common::ErrorLocation location) {
    // The lambda holds references to the handle and the getter, which is enough because FetchText
    // uses it only until it returns.
    return FetchText(
        startSize,
        [&](char* buffer, size_t length, size_t* out) { return getter(handle, buffer, length, out); },
        location);
}

// "scheme://host:port/..." as the host and the port (0 when none is named).
Http::ServerAddress SplitAddress(const std::string& address) {
    const Http::UriAuthority authority = Http::SimpleUri(address).GetAuthority();
    return Http::ServerAddress{authority.host, authority.port};
}

// True when the text, read as the C library reads a decimal number, has at least one digit.
bool HasLeadingDigits(const std::u16string& text) {
    // Skips a space and the characters from tab to carriage return, then at most one sign. " 5"
    // and "+5" pass; "", "-" and "x5" do not.
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    return i < text.size() && text[i] >= u'0' && text[i] <= u'9';
}

uint32_t ReadDefaultTimeoutSeconds() {
    std::u16string text;
    Common::Error error;
    // The error object is not looked at: the code alone tells TimeoutFromSetting whether the text
    // counts.
    const uint32_t code = Settings::Get(kTimeoutSetting, text, error, true);
    return TimeoutFromSetting(code, text);
}

// Goes with kReconnectBudgetMs in the constructor: the answer is always to go on, and the budget
// sets the limit.
tav_bool_t Reconnect(const tav_error_t* error, uint32_t elapsed, void*) {
    LogPrintf(kDetailTraceLevel, kComponent, "Reconnecting to vantel. error='%s' elapsed=%ums. ",
              nullptr, MessageOf(error), elapsed);
    return 1;
}

// Takes the place of Reconnect in the destructor, where the budget is 0 and the answer is to stop.
tav_bool_t Disconnect(const tav_error_t* error, uint32_t elapsed, void*) {
    LogPrintf(kScopeTraceLevel, kComponent, "Disconnecting from vantel. error='%s' elapsed=%ums.",
              nullptr, MessageOf(error), elapsed);
    return 0;
}

// Takes the place of OnRequestFailed in the destructor. Its user data is null, so a request that
// fails during shutdown no longer reads retry_.
tav_bool_t Cancel(const tav_error_t* error, uint32_t elapsed, void*) {
    LogPrintf(kDetailTraceLevel, kComponent, "Request canceled. error='%s' elapsed=%ums ", nullptr,
              MessageOf(error), elapsed);
    return 0;
}

// Passes the library's counts and cancel flag to the request's progress function.
void ProgressAdapter(int64_t downloadTotal, int64_t downloaded, int64_t uploadTotal,
                     int64_t uploaded, tav_bool_t* abort, void* userData) {
    // The cast is unchecked: the type written here must stay exactly the type of the request's
    // onProgress, whose copy PerformRequest passes by address.
    const auto& progress = *static_cast<const std::function<void(int64_t, int64_t, int64_t, int64_t, bool*)>*>(userData);
    // Starts from the library's own flag, so a progress function that leaves its argument alone
    // does not revoke a cancel that is already set.
    bool cancel = abort && *abort;
    try {
        progress(downloadTotal, downloaded, uploadTotal, uploaded, &cancel);
    } catch (...) {
        // Nothing may unwind through the library; a failing progress function ends the transfer.
        cancel = true;
    }
    if (abort) *abort = cancel ? 1 : 0;
}

// The user data is the address of the predicate given to VerifyAuthToken. Null claims reach the
// predicate as "", and without a usable predicate the entry is refused.
tav_bool_t ClaimsAdapter(const char* tid, const char* rn, const char* rp, const char* role,
                         void* userData) {
    const auto* predicate = static_cast<const ClaimsPredicate*>(userData);
    SAFE_ASSERT(predicate && *predicate);
    if (!predicate || !*predicate) return 0;
    auto text = [](const char* value) { return std::string(value ? value : ""); };
    try {
        return (*predicate)(text(tid), text(rn), text(rp), text(role)) ? 1 : 0;
    } catch (...) {
        return 0;  // nothing may unwind through the library; the entry is not accepted
    }
}

// Appends rather than assigns, so a body delivered in several pieces ends up whole, in the order
// of delivery.
void AppendBody(const void* data, size_t size, void* userData) {
    auto& body = *static_cast<std::vector<uint8_t>*>(userData);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes && size) body.insert(body.end(), bytes, bytes + size);
}

void KeepFirstHeader(const char* name, const char* value, void* userData) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(userData);
    // emplace leaves an existing entry alone, so a second "Set-Cookie" is dropped. Names are
    // compared with their case: "ETag" and "etag" make two entries.
    headers.emplace(name ? name : "", value ? value : "");
}

struct RequestFree {
    // Freeing a request can itself report an error. It is discarded, because the deleter may run
    // while an exception is unwinding, and a second throw would end the program.
    void operator()(tav_http_request_t* request) const { tav_error_free(tav_http_request_free(request)); }
};
struct ResponseFree {
    void operator()(tav_http_response_t* response) const {
        tav_error_free(tav_http_response_free(response));
    }
};

// The path with the query items in map order, each name and value escaped.
std::string RequestUrl(const Http::TransportRequest& request) {
    // The path goes in as it is and should bring neither unescaped characters nor a '?' of its
    // own. Path "/p" with a=1 and b=2 gives "/p?a=1&b=2".
    std::string url = request.path;
    bool first = true;
    for (const auto& [name, value] : request.query) {
        url += first ? '?' : '&';
        first = false;
        url += Common::UriEscape(name, 0) + "=" + Common::UriEscape(value, 0);
    }
    return url;
}

// A register record whose texts point into the arguments (empty texts, never null).
tav_register_info MakeRegisterInfo(const RegistrationInfo& info, const std::string& zmqPublicKey,
                                   const std::string& deploymentTag) {
    // The pointers stay good only while the arguments live unchanged, so none of them may be a
    // temporary that ends before the library call. Each Register passes its own parameters, which
    // last until it returns.
    tav_register_info record{};
    record.server = info.serverAddress.c_str();
    record.cloud = info.cloud ? TAV_SERVER_CLOUD : TAV_SERVER_ON_PREMISES;
    record.zmq_public_key = zmqPublicKey.c_str();
    record.tenant_id = info.tenantId.c_str();
    record.cluster_id = nullptr;
    record.deployment_tag = deploymentTag.c_str();
    record.oauth_client_secret = nullptr;
    record.clean = info.clean ? 1 : 0;
    record.origin = nullptr;
    return record;
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    Common::Utf16ToUtf8(out, text.c_str(), text.size());
    return out;
}

}  // namespace

// Calls the getter until the text fits. With 4096 bytes to start, a getter that fails with
// kBufferTooSmall and needs 5000 is called again with 5000. Other failures are thrown at the
// caller's location.
std::string FetchText(size_t startSize,
                      const std::function<tav_error_t*(char*, size_t, size_t*)>& getter,
                      Common::ErrorLocation location) {
    std::string text(startSize, '\0');
    for (;;) {
        // Set back in each round: a getter that fails without writing it then counts as asking for
        // nothing more, and its error is thrown instead of a size from the last round being used.
        size_t needed = 0;
        tav_error_t* error = getter(text.data(), text.size(), &needed);
        if (!error) {
            if (needed == 0) return {};
            // When the byte at needed - 1 is zero, the count included the terminator: "abc" with 4
            // is cut to 3. Otherwise the text ends at its first zero, or at the end of the buffer
            // if it has none.
            if (needed <= text.size() && text[needed - 1] == '\0')
                text.resize(needed - 1);
            else
                text.resize(strnlen(text.data(), text.size()));
            return text;
        }
        // A getter that asks for no more than it had would loop for ever: its failure stands.
        if (error->code != kBufferTooSmall || needed <= text.size())
            throw TakeTavError(error, "", location);
        // Only the retry path frees the error here; on the throwing path above it has gone to
        // TakeTavError.
        tav_error_free(error);
        text.resize(needed, '\0');
    }
}

// A setting that cannot be read, or one without digits, gives the default: 0 would mean no
// time-out at all and an unattended install could hang on a silent service. An explicit "0"
// stays the administrator's choice.
uint32_t TimeoutFromSetting(uint32_t readCode, const std::u16string& text) {
    // With code 0, "30" gives 30 and "0" gives 0, while "abc" gives 150; so does any text whose
    // code is not 0.
    if (readCode != 0 || !HasLeadingDigits(text)) return kDefaultTimeoutSeconds;
    uint32_t seconds = 0;
    Common::ParseDecimalU32W(text, seconds);
    return seconds;
}

uint32_t RetryBudgetMs(const Common::Retry& retry) {
    // Widened to 64 bits before multiplying, then clamped: 3 tries 10 seconds apart give 30,000
    // ms.
    return Saturated(uint64_t{retry.count} * retry.interval * 1000);
}

// The order matters: the decider is asked, and the error converted for it, only when the policy is
// enabled, inside its budget and not canceled. An elapsed time equal to the budget is still
// inside. Without a decider nothing is retried. The outcome is a word for the log line of
// OnRequestFailed.
RetryDecision DecideRetry(const Common::Retry& retry, const tav_error_t& error, uint32_t elapsed) {
    if (!retry.enabled) return {false, "disabled"};
    if (elapsed > RetryBudgetMs(retry)) return {false, "outdated"};
    if (retry.cancel && retry.cancel()) return {false, "canceled"};
    if (retry.decider) {
        const bool again = retry.decider(ToCommonError(error, "", TAV_NAMED_LOCATION("Retry")));
        return {again, again ? "retry" : "fatal"};
    }
    return {false, "fatal"};
}

tav_bool_t TavClient::OnRequestFailed(const tav_error_t* error, uint32_t elapsed, void* retry) {
    // Stands when the library passes no error or no policy: the request is then not tried again.
    RetryDecision decision{false, "fatal"};
    if (error && retry) {
        try {
            decision = DecideRetry(*static_cast<const Common::Retry*>(retry), *error, elapsed);
        } catch (...) {
            // A throwing decider or cancel predicate must not unwind through the library.
            decision = {false, "fatal"};
        }
    }
    LogPrintf(decision.retry ? kDetailTraceLevel : kFailureTraceLevel, kComponent,
              "Request failed. error='%s' elapsed=%ums resolution=%s", nullptr, MessageOf(error),
              elapsed, decision.outcome);
    return decision.retry ? 1 : 0;
}

// The library receives the address of retry_ as callback data, so this object must stay where it
// is while the handle lives. The policy is installed even when retrying is disabled;
// OnRequestFailed then declines and still logs the failure.
TavClient::TavClient(const char* unitName, const Common::Retry& retry) : retry_(retry) {
    const uint32_t timeout = ReadDefaultTimeoutSeconds();
    LogPrintf(kScopeTraceLevel, kComponent, "#%p unit=%s retry={%s %u*%us} defaultHttpTimeout=%us",
              nullptr, static_cast<const void*>(this), unitName ? unitName : "", EnabledText(retry_),
              retry_.count, retry_.interval, timeout);
    ScopedTrace scope(this);

    Check(tav_set_unit_name(unitName), ERROR_LOCATION());
    // Before the connection: its first request goes to a service that may accept and never
    // answer, and the library's own default is no limit.
    Check(tav_set_default_timeout(Saturated(uint64_t{timeout} * 1000)), ERROR_LOCATION());
    tav_client_t* handle = nullptr;
    Check(tav_connect_sso(&handle), ERROR_LOCATION());
    try {
        // Bounded as the first connection is: a service that goes away while a request waits
        // fails the request, and the run says so, instead of holding it for weeks.
        Check(tav_set_reconnect_policy(kReconnectBudgetMs, Reconnect, nullptr), ERROR_LOCATION());
        // The whole policy's time, not one interval: the library stops retrying at the budget.
        Check(tav_client_set_retry_policy(handle, RetryBudgetMs(retry_), OnRequestFailed, &retry_),
              ERROR_LOCATION());
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the open handle
        // has to be freed here. handle_ is set only once both policies are in place.
        tav_error_free(tav_client_free(handle));
        throw;
    }
    handle_ = handle;
}

TavClient::~TavClient() {
    LogPrintf(kScopeTraceLevel, kComponent, "#%p", nullptr, static_cast<const void*>(this));
    ScopedTrace scope(this);
    tav_client_t* handle = handle_;
    handle_ = nullptr;
    // Failures are logged, not thrown, as an exception leaving a destructor ends the program. A
    // failed step does not keep the later ones from running.
    auto report = [](tav_error_t* error) {
        if (!error) return;
        const Common::Error converted = TakeTavError(error, "", TAV_NAMED_LOCATION("~TavClient"));
        LogPrintf(kScopeTraceLevel, kComponent, "%s", nullptr,
                  Common::Utf16PtrToUtf8(Common::ErrorToText(converted).c_str()).c_str());
    };
    // The callbacks are replaced before the abort, so requests that it makes fail meet Cancel and
    // are not retried through retry_. The handle is freed last because the abort and the policy
    // change still need it.
    report(tav_client_set_retry_policy(handle, 0, Cancel, nullptr));
    report(tav_set_reconnect_policy(0, Disconnect, nullptr));
    report(tav_client_abort_all(handle));
    report(tav_client_free(handle));
}

std::string TavClient::GetHomePath() const {
    return FetchText(kTextBuffer, tav_get_home_path, ERROR_LOCATION());
}

Http::ServerAddress TavClient::GetAddress() const {
    // Unset, empty or "0" selects the registered server address; any other value, such as "1",
    // selects the server location.
    const std::u16string serverless = Common::GetEnvironmentValue(u"VTL_SERVERLESS");
    const bool local = !serverless.empty() && serverless != u"0";
    return SplitAddress(FetchClientText(handle_,
                                        local ? tav_client_get_server_location
                                              : tav_client_registration_get_server_address,
                                        kTextBuffer, ERROR_LOCATION()));
}

// Two separate library calls; if either fails the error is thrown, so no half-filled result gets
// out.
AgentUnitClient TavClient::AuthenticateAgentUnit() const {
    AgentUnitClient unit;
    unit.clientId = FetchClientText(handle_, tav_client_get_oauth2_id, kTextBuffer, ERROR_LOCATION());
    unit.clientSecret =
        FetchClientText(handle_, tav_client_get_oauth2_secret, kTextBuffer, ERROR_LOCATION());
    return unit;
}

std::string TavClient::GetAccessToken() const {
    return FetchText(
        kTokenBuffer,
        [this](char* buffer, size_t length, size_t* out) {
            return tav_client_get_auth_token(handle_, nullptr, buffer, length, out);
        },
        ERROR_LOCATION());
}

std::string TavClient::GetAccessGlobalToken(const std::string& scope) const {
    return FetchText(
        kTokenBuffer,
        [&](char* buffer, size_t length, size_t* out) {
            return tav_client_get_global_auth_token(handle_, scope.c_str(), buffer, length, out);
        },
        ERROR_LOCATION());
}

std::string TavClient::GetId() const {
    return FetchClientText(handle_, tav_client_get_server_id, kTextBuffer, ERROR_LOCATION());
}

// Gathers the fields one library call at a time, and the first failure throws. The clean flag is
// not read from the library and keeps its default.
RegistrationInfo TavClient::GetRegistrationInfo() const {
    RegistrationInfo info;
    info.serverAddress = GetServerAddress();
    info.tenantId = GetTenantID();
    info.tenantUuid = GetTenantUUID();
    info.cloud = IsCloudEnvironment();
    return info;
}

bool TavClient::IsCloudEnvironment() const {
    tav_server_type type = TAV_SERVER_CLOUD;
    Check(tav_client_registration_get_server_type(handle_, &type), ERROR_LOCATION());
    return type == TAV_SERVER_CLOUD;
}

std::string TavClient::GetServerAddress() const {
    return FetchClientText(handle_, tav_client_registration_get_server_address, kTextBuffer,
                           ERROR_LOCATION());
}

std::string TavClient::GetTenantID() const {
    return FetchClientText(handle_, tav_client_registration_get_tenant_id, kTextBuffer,
                           ERROR_LOCATION());
}

std::string TavClient::GetTenantUUID() const {
    return FetchClientText(handle_, tav_client_registration_get_tenant_uuid, kTextBuffer,
                           ERROR_LOCATION());
}

ZmqCommunication TavClient::GetZmqCommunication() const {
    ZmqCommunication zmq;
    const std::string address = FetchClientText(
        handle_, tav_client_registration_get_zmq_gateway_address, kTextBuffer, ERROR_LOCATION());
    // An empty address is not parsed and leaves the gateway at its default; the public key is
    // fetched either way.
    if (!address.empty()) zmq.gateway = SplitAddress(address);
    zmq.publicKey = FetchClientText(handle_, tav_client_registration_get_zmq_gateway_public_key,
                                    kTextBuffer, ERROR_LOCATION());
    return zmq;
}

// The library takes UTF-8, so name and password are converted first. The copies are locals, which
// keeps their pointers good for the whole call.
void TavClient::Register(const RegistrationInfo& info, const UserCredentials& credentials,
                         const std::string& zmqPublicKey, const std::string& deploymentTag) {
    const tav_register_info record = MakeRegisterInfo(info, zmqPublicKey, deploymentTag);
    const std::string user = Utf8(credentials.userName);
    const std::string password = Utf8(credentials.password);
    Check(tav_client_register_user_credentials(handle_, user.c_str(), password.c_str(), &record),
          ERROR_LOCATION());
}

void TavClient::Register(const RegistrationInfo& info, const std::string& registrationToken,
                         const std::string& zmqPublicKey, const std::string& deploymentTag) {
    const tav_register_info record = MakeRegisterInfo(info, zmqPublicKey, deploymentTag);
    Check(tav_client_register_token(handle_, registrationToken.c_str(), &record), ERROR_LOCATION());
}

// The server address goes in twice, as an argument of its own and inside the record; both come
// from info.serverAddress.
void TavClient::Register(const RegistrationInfo& info, const std::string& refreshToken,
                         const std::string& clientId, const std::string& userId,
                         const std::string& zmqPublicKey, const std::string& deploymentTag) {
    const tav_register_info record = MakeRegisterInfo(info, zmqPublicKey, deploymentTag);
    Check(tav_client_register_refresh_token(handle_, refreshToken.c_str(), clientId.c_str(),
                                            userId.c_str(), info.serverAddress.c_str(), &record),
          ERROR_LOCATION());
}

bool TavClient::IsRegistered() const {
    tav_bool_t registered = 0;
    Check(tav_client_is_registered(handle_, &registered), ERROR_LOCATION());
    return registered != 0;
}

void TavClient::Unregister(const UserCredentials& credentials) {
    const std::string user = Utf8(credentials.userName);
    const std::string password = Utf8(credentials.password);
    Check(tav_client_unregister_user_credentials(handle_, user.c_str(), password.c_str(), 0),
          ERROR_LOCATION());
}

void TavClient::Unregister(const std::string& token) {
    Check(tav_client_unregister_token(handle_, token.c_str(), 0), ERROR_LOCATION());
}

void TavClient::RefreshRegistration() {
    Check(tav_client_refresh_registration(handle_), ERROR_LOCATION());
}

// Pass a token as a std::string, not as a bare character pointer: a pointer converts to bool
// before it converts to a string, and would select this overload instead of the token one.
void TavClient::Unregister(bool force) {
    Check(tav_client_unregister(handle_, force ? 1 : 0), ERROR_LOCATION());
}

// Returns the failure instead of throwing it; a default Common::Error means the token was
// accepted. The library gets the predicate's address, not a copy. It also gets the token's length,
// so the text need not end in a zero.
Common::Error TavClient::VerifyAuthToken(const std::string& token,
                                         const ClaimsPredicate& predicate) const {
    SAFE_ASSERT(predicate);
    tav_error_t* error = tav_client_verify_auth_token(
        handle_, token.data(), token.size(), ClaimsAdapter,
        const_cast<void*>(static_cast<const void*>(&predicate)));
    return error ? TakeTavError(error, "", ERROR_LOCATION()) : Common::Error();
}

HttpProxySettings TavClient::GetHttpProxySettings() const {
    tav_http_proxy_t* proxy = nullptr;
    tav_error_t* failed = tav_client_get_proxy(handle_, &proxy);
    // Takes ownership before the check, so a proxy record handed out along with an error is freed
    // when Check throws.
    const std::unique_ptr<tav_http_proxy_t, void (*)(tav_http_proxy_t*)> owned(proxy,
                                                                             tav_http_proxy_free);
    Check(failed, ERROR_LOCATION());
    // Empty host, port 80: a URL without a port keeps 80.
    HttpProxySettings settings;
    // Null and empty count the same. The https entry wins when both are set and the http one is
    // then not looked at; with neither, the default settings are returned.
    const char* https = proxy && proxy->https ? proxy->https : "";
    const char* http = proxy && proxy->http ? proxy->http : "";
    if (*https)
        ParseProxyUrl(https, settings);
    else if (*http)
        ParseProxyUrl(http, settings);
    return settings;
}

void TavClient::SetHttpProxySettings(const HttpProxySettings& settings) {
    // One URL for both proxies; an empty host clears them.
    std::string url = BuildProxyUrl(settings);
    // The record is filled with writable character pointers, hence data() and a local array
    // instead of c_str() and a literal. Both live until the library call returns.
    char none[] = "";
    const tav_http_proxy_t proxy{url.data(), url.data(), none};
    Check(tav_client_set_proxy(handle_, &proxy), ERROR_LOCATION());
}

// An HTTP error status is no failure here: a 404 comes back in the result for the caller to judge,
// and only failed library calls throw.
Http::TransportResult TavClient::PerformRequest(const std::string& method,
                                                const Http::TransportRequest& request,
                                                const Common::Retry& retry) const {
    LogPrintf(kScopeTraceLevel, kComponent, "#%p %s %s retry={%s %u*%us}", nullptr,
              static_cast<const void*>(this), method.c_str(), request.path.c_str(),
              EnabledText(retry), retry.count, retry.interval);
    ScopedTrace scope(this);

    const std::string url = RequestUrl(request);
    tav_http_request_t* made = nullptr;
    tav_error_t* created = tav_http_request_create(method.c_str(), url.c_str(), request.body.data(),
                                                   request.body.size(), &made);
    // Owned before the check, so the request is released on every way out, a failing header or
    // policy call included.
    const std::unique_ptr<tav_http_request_t, RequestFree> tavRequest(made);
    Check(created, ERROR_LOCATION());
    for (const auto& [name, value] : request.headers)
        Check(tav_http_request_add_header(made, name.c_str(), value.c_str()), ERROR_LOCATION());
    void* policy = const_cast<void*>(static_cast<const void*>(&retry));
    // The policy is the address of the caller's object, which outlives the exchange. With 3 tries
    // of 10 seconds the budget is 30,000 ms and the time-out set below is 10,000 ms. With retrying
    // disabled neither is set, so nothing here replaces the default time-out from the constructor.
    if (retry.enabled)
        Check(tav_http_request_set_retry_policy(made, RetryBudgetMs(retry), OnRequestFailed, policy),
              ERROR_LOCATION());
    // The library keeps only the pointer: the copy lives until the exchange is over.
    const auto progress = request.onProgress;
    if (progress)
        Check(tav_http_request_set_transfer_callback(
                  made, ProgressAdapter, const_cast<void*>(static_cast<const void*>(&progress))),
              ERROR_LOCATION());
    if (retry.enabled)
        Check(tav_http_request_set_timeout(made, Saturated(uint64_t{retry.interval} * 1000)),
              ERROR_LOCATION());

    tav_http_response_t* replied = nullptr;
    tav_error_t* failed = tav_client_http_roundtrip(handle_, made, &replied);
    // Owned before the check as well: a response that comes with an error is freed, and so is one
    // whose status, headers or body cannot be read.
    const std::unique_ptr<tav_http_response_t, ResponseFree> response(replied);
    Check(failed, ERROR_LOCATION(), request.path);

    Http::TransportResult result;
    // Asking for the address is a library call of its own, so this can still throw after the reply
    // has arrived.
    result.server = Http::ServerAddress{GetServerAddress(), 80};
    int32_t status = 0;
    Check(tav_http_response_get_status(replied, &status), ERROR_LOCATION());
    result.status = status;
    Check(tav_http_response_get_headers(replied, KeepFirstHeader, &result.headers), ERROR_LOCATION());
    Check(tav_http_response_get_body(replied, AppendBody, &result.body), ERROR_LOCATION());
    // The path alone: a query may carry what the log must not keep.
    LogPrintf(kDetailTraceLevel, kComponent, "%s %s > %ld", nullptr, method.c_str(),
              request.path.c_str(), static_cast<long>(result.status));
    return result;
}

}  // namespace VantelClient
