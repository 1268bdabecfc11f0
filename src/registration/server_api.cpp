/*
 * Runs the device authorization exchange over HTTP and turns JSON replies into plain structures.
 * Discovery fills two endpoint members, and the code request and the poll each run it first when
 * the endpoint they need is still empty. A failure status comes back to the caller as a response,
 * while malformed replies and endpoints that are not https raise Common::Error. Each request to an
 * endpoint goes through a transport of its own, made by the one factory, so the TLS, proxy and
 * time-out options set in the constructor apply to all of them.
 */
#include "registration/server_api.h"

#include <curl/curl.h>

#include <climits>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "registration/curl_global_options.h"
#include "registration/curl_ssl_options.h"
#include "registration/curl_transport.h"
#include "registry/json_text.h"

namespace {

namespace Msg = Common::Msg;

constexpr char kDiscoveryPath[] = "/.well-known/openid-configuration";
constexpr char kFormContentType[] = "application/x-www-form-urlencoded";
constexpr int64_t kTimeoutSeconds = 120;
// RFC 8628: 5 seconds when the server names no interval, and 5 more after each "slow_down".
constexpr uint64_t kDefaultIntervalMs = 5000;
constexpr uint64_t kSlowDownStepMs = 5000;

bool Is2xx(int64_t status) {
    return status >= 200 && status <= 299;
}

// The cast is needed because brace initialisation refuses a narrowing conversion; the body is
// copied byte for byte, with no character set conversion.
ServerResponse ToResponse(const Http::TransportResult& result) {
    return {static_cast<int32_t>(result.status),
            std::string(result.body.begin(), result.body.end())};
}

// The parsed body; false with the reader's messages when it is not valid JSON.
bool ParseJson(const std::string& text, Json::Value& root, std::string& errors) {
    return Common::ParseJsonText(Json::CharReaderBuilder(), text, root, errors);
}

// The location comes from the caller, so the error points at the reader that wanted the reply and
// not at this shared helper.
Json::Value ParseReply(const std::string& body, Common::ErrorLocation location) {
    Json::Value root;
    std::string errors;
    if (!ParseJson(body, root, errors))
        throw Common::Error(kJsonReplyErrorCode, Common::ConvertFromUtf8(errors).c_str(), location);
    return root;
}

[[noreturn]] void ThrowMemberType(const char* name, Common::ErrorLocation location) {
    throw Common::Error(
        kJsonReplyErrorCode,
        Common::FormatMessage1Utf8(Common::GetMessageText(Msg::JsonMemberTypeMismatch), name)
            .c_str(),
        location);
}

// The member of an object reply (null when absent); a reply that is no object cannot have it.
const Json::Value& Member(const Json::Value& root, const char* name,
                          Common::ErrorLocation location) {
    // This test has to come first: JsonCpp's own lookup by name fails on an array or a plain
    // value, and here such a reply ends in the same coded error as a wrong member type. The
    // reference returned may point into root, so root must outlive it.
    if (!root.isObject()) ThrowMemberType(name, location);
    return root[name];
}

std::string TextMember(const Json::Value& root, const char* name, Common::ErrorLocation location) {
    const Json::Value& value = Member(root, name, location);
    // An absent member and an explicit JSON null look the same here, and both give an empty text.
    // A number is refused and not converted.
    if (value.isNull()) return {};
    if (!value.isString()) ThrowMemberType(name, location);
    return value.asString();
}

uint32_t UnsignedMember(const Json::Value& root, const char* name,
                        Common::ErrorLocation location) {
    const Json::Value& value = Member(root, name, location);
    if (value.isNull()) return 0;
    // Refuses negative numbers, fractions, values above 4294967295 and quoted numbers such as "5",
    // so asUInt below cannot fail.
    if (!value.isUInt()) ThrowMemberType(name, location);
    return value.asUInt();
}

std::string FormEncode(const std::string& text) {
    // For length 0 curl would measure the text with strlen, so the empty text is answered without
    // calling it.
    if (text.empty()) return {};
    // curl takes the length as an int; a longer text leaves the pointer null and ends in the same
    // error as a failed escape. Example: "a b&c" becomes "a%20b%26c", so a value cannot break the
    // form's "&" and "=" structure.
    char* escaped = text.size() <= INT_MAX
                        ? curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()))
                        : nullptr;
    if (!escaped)
        throw Common::Error(Http::Curl::kCurlEscapeErrorCode, Msg::CurlEscapeFailed,
                            ERROR_LOCATION());
    std::string copy(escaped);
    // The buffer belongs to curl and must go back through curl_free, after the copy has been made.
    curl_free(escaped);
    return copy;
}

Http::TransportRequest FormRequest(const std::string& body) {
    Http::TransportRequest request;
    request.headers["Content-Type"] = kFormContentType;
    request.body.assign(body.begin(), body.end());
    return request;
}

// The device code travels to these endpoints: never in clear.
void CheckEndpoint(const std::string& endpoint) {
    if (endpoint.empty() || endpoint.starts_with("https://")) return;
    throw Common::Error(
        kInsecureEndpointErrorCode,
        Common::FormatMessage1Utf8(Common::GetMessageText(Msg::OAuthEndpointNotHttps), endpoint)
            .c_str(),
        ERROR_LOCATION());
}

}  // namespace

namespace ServerApiReplies {

Endpoints ReadDiscovery(const std::string& body) {
    const Json::Value root = ParseReply(body, ERROR_LOCATION());
    Endpoints endpoints;
    endpoints.deviceAuthorization =
        TextMember(root, "device_authorization_endpoint", ERROR_LOCATION());
    endpoints.token = TextMember(root, "token_endpoint", ERROR_LOCATION());
    return endpoints;
}

DeviceAuthorizationData ReadDeviceAuthorization(const std::string& body) {
    const Json::Value root = ParseReply(body, ERROR_LOCATION());
    DeviceAuthorizationData data;
    data.device_code = TextMember(root, "device_code", ERROR_LOCATION());
    data.user_code = TextMember(root, "user_code", ERROR_LOCATION());
    data.verification_uri = TextMember(root, "verification_uri", ERROR_LOCATION());
    data.verification_uri_complete =
        TextMember(root, "verification_uri_complete", ERROR_LOCATION());
    data.expires_in = UnsignedMember(root, "expires_in", ERROR_LOCATION());
    data.interval = UnsignedMember(root, "interval", ERROR_LOCATION());
    return data;
}

std::string ReadToken(const std::string& body) {
    return TextMember(ParseReply(body, ERROR_LOCATION()), "access_token", ERROR_LOCATION());
}

// Unlike the other readers, this one does not throw for a body that is not JSON, such as an HTML
// error page; the poll then ends with the HTTP reply itself. JSON that is no object, or an "error"
// that is no text, still throws.
PollError ReadPollError(const std::string& body) {
    Json::Value root;
    std::string errors;
    PollError result;
    if (!ParseJson(body, root, errors)) return result;
    result.json = true;
    result.error = TextMember(root, "error", ERROR_LOCATION());
    return result;
}

}  // namespace ServerApiReplies

ServerApi::ServerApi(const Http::ServerAddress& address, const ServerTlsSettings& tls)
    : address_(address) {
    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    // The order matters: registry defaults and proxy go in first, and the caller's CA bundle is
    // laid over them. In any other mode the registry's TLS defaults stand as they are.
    Http::Curl::ApplyRegistryTlsDefaults(*options);
    Http::Curl::ApplySettingsProxy(*options);
    if (tls.mode == kTlsVerifyWithCaBundle) {
        options->SetCaFile(tls.caBundlePath);
        options->SetVerifyPeer(1);
        // In curl, 2 requires the certificate to match the host name.
        options->SetVerifyHost(2);
    }
    options->SetTimeout(kTimeoutSeconds);
    factory_ = std::make_unique<Http::Curl::TransportFactory>(options);
    // This transport is bound to the registration server's address and serves the discovery
    // request only.
    transport_ = factory_->CreateTransport(address_, Http::TransportCredentials{});
}

// The endpoint is a complete URL and becomes the address itself, which is why the form requests
// leave their path unset.
std::unique_ptr<Http::Transport> ServerApi::EndpointTransport(const std::string& endpoint) {
    return factory_->CreateTransport(Http::ServerAddress{endpoint, 0},
                                     Http::TransportCredentials{});
}

ServerResponse ServerApi::GetAuthorizationServerMetadata() {
    Http::TransportRequest request;
    request.path = kDiscoveryPath;
    const ServerResponse response = ToResponse(transport_->Get(request));
    if (Is2xx(response.status)) {
        const ServerApiReplies::Endpoints endpoints = ServerApiReplies::ReadDiscovery(response.body);
        // Both endpoints are checked before either is stored, so a refused document leaves the
        // members as they were.
        CheckEndpoint(endpoints.deviceAuthorization);
        CheckEndpoint(endpoints.token);
        deviceAuthorizationEndpoint_ = endpoints.deviceAuthorization;
        tokenEndpoint_ = endpoints.token;
    }
    return response;
}

ServerResponse ServerApi::GetDeviceAuthorizationData(const std::string& clientId,
                                                     const std::string& scope,
                                                     const std::u16string& displayName,
                                                     DeviceAuthorizationData& data) {
    if (deviceAuthorizationEndpoint_.empty()) {
        const ServerResponse discovery = GetAuthorizationServerMetadata();
        if (!Is2xx(discovery.status)) return discovery;
    }
    const std::unique_ptr<Http::Transport> transport =
        EndpointTransport(deviceAuthorizationEndpoint_);
    const Http::TransportRequest request =
        FormRequest("client_id=" + FormEncode(clientId) + "&scope=" + FormEncode(scope) +
                    "&display_name=" + FormEncode(Common::ConvertToUtf8(displayName)));
    const ServerResponse response = ToResponse(transport->Post(request));
    // The reader builds a whole new structure before the assignment, so a reply that throws leaves
    // data unchanged.
    if (Is2xx(response.status)) data = ServerApiReplies::ReadDeviceAuthorization(response.body);
    return response;
}

ServerResponse ServerApi::PollDeviceAuthorizationResult(const std::string& clientId,
                                                        const std::string& deviceCode,
                                                        uint32_t interval, Common::Event& cancel,
                                                        PollOutcome& outcome,
                                                        std::string& accessToken) {
    // Set before anything can return or throw, so every exit that does not choose another outcome
    // reports a failure.
    outcome = kPollFailed;
    if (tokenEndpoint_.empty()) {
        const ServerResponse discovery = GetAuthorizationServerMetadata();
        if (!Is2xx(discovery.status)) return discovery;
    }
    const std::unique_ptr<Http::Transport> transport = EndpointTransport(tokenEndpoint_);
    // The request is the same for each poll, so it is built once and posted again on every round.
    const Http::TransportRequest request =
        FormRequest("grant_type=urn:ietf:params:oauth:grant-type:device_code&device_code=" +
                    FormEncode(deviceCode) + "&client_id=" + FormEncode(clientId));

    bool pendingSeen = false;
    // Computed in 64 bits because a large interval would overflow 32: 4294968 seconds is
    // 4294968000 ms, above 4294967295.
    uint64_t waitMs = interval == 0 ? kDefaultIntervalMs : uint64_t{interval} * 1000;
    for (;;) {
        const ServerResponse response = ToResponse(transport->Post(request));
        if (response.status == 200) {
            accessToken = ServerApiReplies::ReadToken(response.body);
            outcome = kPollTokenReceived;
            return response;
        }
        // Only a 400 carries the protocol's error codes; any other status ends the poll at once as
        // failed, without another try.
        if (response.status != 400) return response;
        const ServerApiReplies::PollError answer = ServerApiReplies::ReadPollError(response.body);
        if (!answer.json) return response;
        if (answer.error == "authorization_pending" || answer.error == "slow_down") {
            // The longer wait stays for all later rounds: starting from 5 seconds, two "slow_down"
            // replies make it 15000 ms.
            if (answer.error == "slow_down") waitMs += kSlowDownStepMs;
            // The cap stays one below kInfinite, so a huge interval cannot turn into a wait
            // without end.
            const uint32_t wait =
                waitMs >= Common::kInfinite ? Common::kInfinite - 1 : static_cast<uint32_t>(waitMs);
            // This wait is both the pause between polls and the only place where cancelling is
            // noticed; a request already under way runs to its end first.
            if (cancel.Wait(wait)) {
                outcome = kPollCancelled;
                return response;
            }
            pendingSeen = true;
            continue;
        }
        // The same request was accepted earlier if a pending reply has been seen, so a later
        // "invalid_request" is taken to mean that the code has lapsed. On the first poll it stays
        // a plain failure.
        if (answer.error == "expired_token")
            outcome = kPollExpired;
        else if (answer.error == "invalid_request" && pendingSeen)
            outcome = kPollExpired;
        return response;
    }
}

Json::Value ParseJsonOrNull(const std::string& text) {
    if (text.empty()) return Json::Value();
    Json::Value root;
    std::string errors;
    // Returns a fresh null so that nothing the reader parsed before the error leaks out. The valid
    // text "null" gives the same result.
    if (!ParseJson(text, root, errors)) return Json::Value();
    return root;
}

CodedMessage SplitCodedMessage(const std::string& text) {
    CodedMessage result;
    const size_t separator = text.find(';');
    if (separator == std::string::npos) {
        result.message = text;
        return result;
    }
    // Example: "12;disk full;retry" gives code 12 and message "disk full;retry", since only the
    // first separator splits.
    Common::ParseDecimalU32(text.substr(0, separator).c_str(), result.code);
    result.message = text.substr(separator + 1);
    return result;
}
