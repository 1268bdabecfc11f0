/*
 * Talks over HTTPS straight to the management server, keeping the agent's registration in
 * registration_. Construction loads that record and gives it an agent id; registering exchanges
 * user credentials or a token for OAuth client credentials, which later buy the access tokens that
 * HttpRoundtrip puts on requests. The free functions build and check the JSON and URLs and touch
 * no client state. lock_ guards the registration, the tenant UUID and the stored proxy: ordinary
 * requests copy what they need and release it before using the network, while registering and
 * unregistering hold it throughout. Every request goes through the one curl_ handle.
 */
#include "agentcore/direct_client.h"

#include <picojson.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "agentcore/connection.h"
#include "agentcore/library.h"

namespace Tav {

namespace {

// The C interface passes optional strings as null; here null and "" become the same empty value,
// which later code takes as "not given".
std::string Text(const char* text) { return text ? text : ""; }

// The buffer has 65 zeroed bytes and gethostname is told of 64, so the last byte stays zero and
// the text is terminated even when the name fills the rest. A failure gives an empty name, and the
// registration body then carries an empty hostname.
std::string ReadHostName() {
    char name[65] = {};
    if (gethostname(name, 64) != 0) return "";
    return std::string(name);
}

// A version-4 UUID from 128 bits of the kernel's random source (a seeded rand would repeat
// across cloned machines).
std::string NewAgentId() {
    uint8_t bytes[16];
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is already filled. Any other error throws, since an id made from a
    // partly filled array would not be random.
    for (size_t done = 0; done < sizeof bytes;) {
        const ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
    // The high half of byte 6 becomes the version 4 and the top two bits of byte 8 become the
    // variant 10, the other bits staying random: 0xab in byte 6 turns into 0x4b, and 0xff in byte
    // 8 into 0xbf.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating zero make exactly 37.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// The client's address starts the line, so that the traces of several clients in one process can
// be told apart.
void LogClientTrace(const void* client, const std::string& name, const std::string& text) {
    std::ostringstream line;
    line << client << " " << name << " " << text;
    LibraryLog(kLogDebug, line.str());
}

// Lets a trace say whether a secret is present without writing the secret itself: "+" for some
// text, "-" for none.
const char* Mark(const std::string& text) { return text.empty() ? "-" : "+"; }

// A failure message that quotes a reply body, the body's secrets masked.
[[noreturn]] void BadReply(const std::string& message, const std::string& body,
                           const std::string& tail = "'") {
    // The message ends with an opening quote and the tail closes it, so the masked body stands
    // between quotes. ReplyObject passes a longer tail to add the parser's text after the closing
    // quote.
    throw TavErrorException(kBadResponse, message + RedactBody(body, true) + tail);
}

// Accepts only a JSON object at the top level: valid JSON such as [] or "x" is refused like broken
// text, just with nothing after the final colon because the parser had no complaint. The object is
// returned as a copy, since the parsed value dies with this call.
picojson::object ReplyObject(const std::string& body) {
    picojson::value value;
    const std::string error = ParseJson(body, value);
    if (!error.empty() || !value.is<picojson::object>())
        BadReply("can't parse json '", body, "': " + error);
    return value.get<picojson::object>();
}

// A missing field and one of another type both give null, while a field holding "" gives a valid
// pointer to an empty string. The pointer leads into the given object, so callers keep that object
// in a named variable for as long as they use the result.
const std::string* StringIn(const picojson::object& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->second.is<std::string>() ? &it->second.get<std::string>()
                                                              : nullptr;
}

// The same rule for nested objects: null for missing or another type, else a pointer that lives as
// long as the outer object.
const picojson::object* ObjectIn(const picojson::object& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->second.is<picojson::object>()
               ? &it->second.get<picojson::object>()
               : nullptr;
}

// Wraps the pair one level deeper, as {"current": {"build": ..., "release_id": ...}}; the core and
// each unit use this same shape in the registration body.
picojson::value Version(const std::string& build, const std::string& releaseId) {
    picojson::object current{{"build", picojson::value(build)},
                             {"release_id", picojson::value(releaseId)}};
    return picojson::value(picojson::object{{"current", picojson::value(current)}});
}

}  // namespace

std::string NormalizeServerUrl(const std::string& text) {
    if (text.empty()) return "";
    // A scheme is case-blind: "HTTP://h" names http. It is written in lower case, so that the
    // later checks for "https://" see it.
    std::string prefix = "https://";
    std::string rest = text;
    for (const char* scheme : {"http://", "https://"}) {
        const size_t length = std::strlen(scheme);
        if (text.size() >= length && strncasecmp(text.c_str(), scheme, length) == 0) {
            prefix = scheme;
            rest = text.substr(length);
        }
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    return prefix + rest;
}

std::string WithManagementPort(const std::string& server) {
    const size_t scheme = server.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    // When no path, query or fragment follows, find_first_of returns npos, the largest size_t, and
    // min turns it into the end of the text.
    const size_t hostEnd = std::min(server.find_first_of("/?#", hostStart), server.size());
    const std::string hostPart = server.substr(hostStart, hostEnd - hostStart);
    const size_t at = hostPart.rfind('@');
    const std::string host = at == std::string::npos ? hostPart : hostPart.substr(at + 1);
    // An IPv6 address has colons inside its brackets, so only one after the closing bracket
    // counts: "[::1]" gets the port, "[::1]:9000" keeps its own.
    const size_t bracket = host.starts_with("[") ? host.find(']') : std::string::npos;
    const bool hasPort = host.starts_with("[")
                             ? bracket != std::string::npos && host.find(':', bracket) != std::string::npos
                             : host.find(':') != std::string::npos;
    if (hasPort) return server;
    return server.substr(0, hostEnd) + ":9877" + server.substr(hostEnd);
}

// Returns the type and the token joined by a space, ready to be the value of an Authorization
// header. GetAuthToken relies on that space to take the type off again.
std::string ParseTokenReply(const std::string& body) {
    const picojson::object object = ReplyObject(body);
    const std::string* type = StringIn(object, "token_type");
    if (!type) BadReply("can't find 'token_type' field in json '", body);
    const std::string* token = StringIn(object, "access_token");
    if (!token) BadReply("can't find 'access_token' field in json '", body);
    return *type + " " + *token;
}

// Optional values are left out when empty instead of being sent as "", whereas the id, hostname,
// core version and platform are present in every body. DoRegister sends the same text twice, first
// to create the registration and then to confirm it.
std::string BuildRegistrationBody(const AgentRegistrationInfo& info) {
    picojson::object body;
    body["id"] = picojson::value(info.id);
    if (!info.clusterId.empty()) body["cluster_id"] = picojson::value(info.clusterId);
    body["hostname"] = picojson::value(info.hostname);
    body["core_version"] = Version(info.coreBuild, info.coreReleaseId);
    if (!info.units.empty()) {
        picojson::array units;
        for (const auto& unit : info.units)
            units.push_back(picojson::value(picojson::object{
                {"name", picojson::value(unit.name)}, {"version", Version(unit.build, unit.releaseId)}}));
        body["units"] = picojson::value(units);
    }
    if (!info.tenantId.empty()) body["tenant_id"] = picojson::value(info.tenantId);
    body["platform"] = picojson::value(picojson::object{{"arch", picojson::value(info.platformArch)},
                                                        {"family", picojson::value(info.platformFamily)},
                                                        {"name", picojson::value(info.platformName)}});
    if (!info.deploymentTag.empty()) body["deployment_tag"] = picojson::value(info.deploymentTag);
    if (!info.zmqAgentPublicKey.empty())
        body["zmq_agent_public_key"] = picojson::value(info.zmqAgentPublicKey);
    if (!info.oauthClientSecret.empty())
        body["oauth_client_secret"] = picojson::value(info.oauthClientSecret);
    return picojson::value(body).serialize();
}

// Checks every required field before touching the output: values gather in a local record that is
// moved into reply at the end, so a bad reply throws and leaves the caller's record as it was. The
// pointers used on the way lead into the local object and are not kept.
void ParseRegistrationReply(const std::string& body, RegistrationReply& reply) {
    const picojson::object object = ReplyObject(body);
    const picojson::object* oauth = ObjectIn(object, "oauth");
    if (!oauth) BadReply("can't find 'oauth' object in json '", body);
    const std::string* clientId = StringIn(*oauth, "client_id");
    if (!clientId) BadReply("can't find 'client_id' field in 'oauth' json '", body);
    const std::string* clientSecret = StringIn(*oauth, "client_secret");
    if (!clientSecret) BadReply("can't find 'client_secret' field in 'oauth' json '", body);
    const picojson::object* tenant = ObjectIn(object, "tenant");
    if (!tenant) BadReply("can't find 'tenant' object in json '", body);
    const std::string* tenantId = StringIn(*tenant, "id");
    if (!tenantId) BadReply("can't find 'id' field in 'tenant' json '", body);
    const std::string* registrationId = StringIn(object, "registration_id");
    if (!registrationId) BadReply("can't find 'registration_id' field in json '", body);
    const picojson::object* idp = ObjectIn(object, "idp");
    if (!idp) BadReply("can't find 'idp' object in json '", body);
    const std::string* address = StringIn(*idp, "address");
    if (!address) BadReply("can't find 'address' field in 'idp' json '", body);
    const std::string* name = StringIn(*idp, "name");
    if (!name) BadReply("can't find 'name' field in 'idp' json '", body);
    RegistrationReply parsed;
    parsed.clientId = *clientId;
    parsed.clientSecret = *clientSecret;
    parsed.tenantId = *tenantId;
    parsed.registrationId = *registrationId;
    // An empty address is accepted and stays empty through NormalizeServerUrl; DoRegister then
    // uses the server itself as the token issuer.
    parsed.idpAddress = NormalizeServerUrl(*address);
    parsed.idpName = *name;
    // The gateway section may be missing, which leaves the address list and key empty. Once
    // present it must hold both an address array and a public key, or the whole reply is refused.
    if (const picojson::object* gateway = ObjectIn(object, "zmq_gateway")) {
        const auto list = gateway->find("addresses");
        if (list == gateway->end() || !list->second.is<picojson::array>())
            BadReply("can't find 'addresses' array in 'zmq_gateway' json '", body);
        const std::string* key = StringIn(*gateway, "public_key");
        if (!key) BadReply("can't find 'public_key' field in 'zmq_gateway' json '", body);
        // Elements that are not strings are skipped without an error, so the list can end up
        // shorter than the array, or empty.
        for (const auto& element : list->second.get<picojson::array>())
            if (element.is<std::string>()) parsed.zmqGatewayAddresses.push_back(element.get<std::string>());
        parsed.zmqGatewayPublicKey = *key;
    }
    reply = std::move(parsed);
}

// Turns raw header lines into name and value pairs, keeping their order and repeated names.
std::vector<std::pair<std::string, std::string>> SplitResponseHeaders(
    const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& line : lines) {
        const size_t colon = line.find(':');
        // A status line such as "HTTP/1.1 200 OK" has no colon and is dropped, and so is a header
        // with nothing after its separator. The value starts two characters past the colon, over
        // the usual ": ": in "Content-Type: text/plain" the colon is at 12 and the value begins at
        // 14.
        if (colon == std::string::npos || colon + 2 >= line.size()) continue;
        headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return headers;
}

// Loads the stored registration and proxy, then prepares the handle from them. A failure to save a
// new agent id makes construction fail.
TavClientDirect::TavClientDirect() {
    registration_.Load();
    storedProxy_ = GetStoredHttpProxy();
    // The general switch turns both checks off, as its name says.
    curl_ = std::make_unique<Curl>(verifyTls && verifyHost, verifyTls && verifyPeer);
    // A proxy stored through SetProxyConfig takes precedence over the configured httpProxy.
    // SetProxyConfig and GetProxyConfig repeat this choice, so the three must stay alike.
    curl_->SetProxy(storedProxy_.empty() ? httpProxy : storedProxy_);
    // The id is made once and saved at once, so the next start loads the same one and the server
    // keeps seeing the same agent. Registration and unregistration both send it.
    if (registration_.agentId.empty()) {
        registration_.agentId = NewAgentId();
        try {
            registration_.Save();
        } catch (const std::exception& error) {
            throw TavErrorException(kInternalError,
                                    std::string("can't save a registration data: ") + error.what());
        }
    }
    LogClientTrace(this, "TavClientDirect", "");
}

void TavClientDirect::CopyToBufferText(const std::string& text, char* buffer, size_t length,
                                       size_t* outLength) {
    CopyToBuffer(text, buffer, length, outLength);
}

// One body for the simple getters, each naming its field by a member pointer. The lock is held
// while copying, because DoRegister replaces the whole record and a reader could otherwise meet a
// string that is being overwritten.
void TavClientDirect::CopyField(const std::string StoredRegistration::*field, char* buffer,
                                size_t length, size_t* outLength) {
    std::lock_guard<std::mutex> guard(lock_);
    CopyToBuffer(registration_.*field, buffer, length, outLength);
}

void TavClientDirect::GetClientOAuth2Id(char* buffer, size_t length, size_t* outLength) {
    CopyField(&StoredRegistration::oauthClientId, buffer, length, outLength);
}
void TavClientDirect::GetClientOAuth2Secret(char* buffer, size_t length, size_t* outLength) {
    CopyField(&StoredRegistration::oauthClientSecret, buffer, length, outLength);
}
void TavClientDirect::GetServerId(char* buffer, size_t length, size_t* outLength) {
    CopyField(&StoredRegistration::agentId, buffer, length, outLength);
}
void TavClientDirect::RegistrationGetServerAddress(char* buffer, size_t length, size_t* outLength) {
    CopyField(&StoredRegistration::server, buffer, length, outLength);
}
void TavClientDirect::RegistrationGetClusterId(char* buffer, size_t length, size_t* outLength) {
    CopyField(&StoredRegistration::clusterId, buffer, length, outLength);
}
void TavClientDirect::RegistrationGetTenantId(char* buffer, size_t length, size_t* outLength) {
    CopyField(&StoredRegistration::tenantId, buffer, length, outLength);
}
void TavClientDirect::RegistrationGetZmqGatewayPublicKey(char* buffer, size_t length,
                                                         size_t* outLength) {
    CopyField(&StoredRegistration::zmqGatewayPublicKey, buffer, length, outLength);
}
void TavClientDirect::RegistrationGetTenantUUID(char* buffer, size_t length, size_t* outLength) {
    std::lock_guard<std::mutex> guard(lock_);
    CopyToBuffer(tenantUuid_, buffer, length, outLength);
}
void TavClientDirect::RegistrationGetZmqGatewayAddress(char* buffer, size_t length,
                                                       size_t* outLength) {
    std::lock_guard<std::mutex> guard(lock_);
    // Only the first gateway address is handed out, or empty text when there is none.
    const auto& list = registration_.zmqGatewayAddresses;
    CopyToBuffer(list.empty() ? "" : list.front(), buffer, length, outLength);
}

// A stored server address is what marks the client as registered; HttpRoundtrip and
// GetUpstreamStatus test the same field before sending anything.
bool TavClientDirect::IsRegistered() {
    std::lock_guard<std::mutex> guard(lock_);
    return !registration_.server.empty();
}

bool TavClientDirect::RegistrationIsCloud() {
    std::lock_guard<std::mutex> guard(lock_);
    return registration_.cloud;
}

// Trades the client id and secret for a token by the OAuth client-credentials grant and returns a
// full Authorization value. It takes its inputs as arguments and does not touch lock_, so it can
// run both from DoRegister, where the lock is held, and from callers that hold none.
std::string TavClientDirect::RequestClientToken(const std::string& idp, const std::string& id,
                                                const std::string& secret, const std::string& scope) {
    // Each value is URL-encoded because the body is a form: an "&" or "+" inside a secret would
    // otherwise split the field or change its value.
    std::string body = "grant_type=client_credentials&client_id=" + curl_->EscapeText(id) +
                       "&client_secret=" + curl_->EscapeText(secret);
    if (!scope.empty()) body += "&scope=" + curl_->EscapeText(scope);
    const TavResponse reply = curl_->Perform(
        "POST", idp + "/idp/token", {"Content-Type: application/x-www-form-urlencoded"}, body, 0);
    CheckReplyStatus(reply);
    return ParseTokenReply(reply.body);
}

std::string TavClientDirect::GetUserAuthorization(const std::string& server, bool cloud,
                                                  const std::string& user,
                                                  const std::string& password,
                                                  const std::string& oneTimeCode,
                                                  const std::string& token,
                                                  const std::string& origin) {
    // A token given by the caller needs no exchange: it is used directly and the user name,
    // password and one-time code are ignored. DoRegister passes "" here when it works with a
    // password.
    if (!token.empty()) return "bearer " + token;
    std::vector<std::string> headers{"Content-Type: application/x-www-form-urlencoded"};
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    std::string body = "grant_type=password&username=" + curl_->EscapeText(user) +
                       "&password=" + curl_->EscapeText(password);
    if (!oneTimeCode.empty()) body += "&totp_code=" + curl_->EscapeText(oneTimeCode);
    // The cloud and a management server offer the same password grant under different paths.
    const TavResponse reply =
        curl_->Perform("POST", server + (cloud ? "/api/2/idp/token" : "/idp/token"), headers, body, 0);
    CheckReplyStatus(reply);
    return ParseTokenReply(reply.body);
}

// Copies the three values under one lock, so they belong to the same registration, and releases it
// before the caller starts a token request that may take long.
std::tuple<std::string, std::string, std::string> TavClientDirect::OAuthClient() {
    std::lock_guard<std::mutex> guard(lock_);
    return {registration_.idpAddress, registration_.oauthClientId, registration_.oauthClientSecret};
}

// Requests a new token on each call and does not store it, so a token with a special scope cannot
// replace the one used for ordinary requests.
void TavClientDirect::GetAuthToken(char* buffer, const char* scope, size_t length,
                                   size_t* outLength) {
    const auto [idp, id, secret] = OAuthClient();
    if (idp.empty()) throw TavErrorException(kNotRegistered, "");
    const std::string authorization = RequestClientToken(idp, id, secret, Text(scope));
    // Drops the type in front of the first space: "bearer abc" gives "abc".
    const size_t space = authorization.find(' ');
    CopyToBuffer(space == std::string::npos ? authorization : authorization.substr(space + 1),
                 buffer, length, outLength);
}

// Replaces the stored access token and also returns it. Without an identity provider address no
// request is made and an empty token is stored.
std::string TavClientDirect::FetchAccessToken() {
    const auto [idp, id, secret] = OAuthClient();
    const std::string token = idp.empty() ? "" : RequestClientToken(idp, id, secret, "");
    StoreAccessToken(token);
    LogClientTrace(this, "RefreshToken", "idp=" + idp + " id=" + Mark(id) + " secret=" +
                                             Mark(secret) + " token=" + Mark(token));
    return token;
}

// Runs the operation, and once more after a new token if the server answered 401. Other errors,
// and a second 401, go to the caller. The operation may therefore run twice and has to build its
// request anew each time, so as to pick up the new token. The retry policy is not consulted.
void TavClientDirect::RunConnected(const Operation& operation, const RetryPolicy&) {
    try {
        operation();
    } catch (const TavErrorException& error) {
        if (error.httpStatus() != 401) throw;
        LibraryLog(kLogWarning,
                   std::string("failed to perform request: Unauthorized (401). ") + error.what());
        LibraryLog(kLogWarning, "refreshing token and try one more time...");
        RunTokenRequest([this] { FetchAccessToken(); });
        operation();
    }
}

TavResponse TavClientDirect::PerformRoundtrip(const std::string& server, const TavRequest& request) {
    std::vector<std::string> headers = request.headers;
    // A caller's own Authorization header is left alone. Otherwise the stored token is used, and
    // one is fetched first if there is none yet, which saves the first request a certain 401.
    if (LacksAuthorizationHeader(request)) {
        std::string token = CurrentAccessToken();
        if (token.empty()) RunTokenRequest([&] { token = FetchAccessToken(); });
        headers.push_back("Authorization: " + token);
    }
    // A header with nothing after its colon makes libcurl leave out its own version of it. Here
    // that stops "Expect: 100-continue", with which curl would hold back a larger body while
    // waiting for an interim answer.
    if ((request.method == "PUT" || request.method == "POST") && LacksExpectHeader(request))
        headers.push_back("Expect: ");
    return curl_->Perform(request.method, JoinUrl(server, request.path), headers, request.body,
                          request.timeout);
}

// Sends one request and hands the reply back as a record, error statuses included unless
// passThrough selects an exception. When it throws, *out is not written.
void TavClientDirect::HttpRoundtrip(const TavRequest& request, tav_http_response_t** out,
                                    uint8_t passThrough) {
    // The address is copied so that lock_ is free during the exchange; OAuthClient takes the same
    // mutex when a token has to be fetched, and would block forever if it were still held here.
    std::string server;
    {
        std::lock_guard<std::mutex> guard(lock_);
        server = registration_.server;
    }
    if (server.empty()) throw TavErrorException(kNotRegistered, "vantel is not registered");
    const RetryPolicy policy = SelectRetryPolicy(&request);
    TavResponse response;
    try {
        RunConnected(
            [&] {
                // The reply is stored before its status is checked, so it is still available after
                // CheckReplyStatus throws and can be returned to the caller.
                response = PerformRoundtrip(server, request);
                CheckReplyStatus(response);
            },
            policy);
    } catch (const TokenRequestError&) {
        // Without a token the request was never answered: no response to hand back.
        throw;
    } catch (const TavErrorException& error) {
        // Status 0 means the error carries no HTTP answer, so there is nothing to return. With
        // passThrough set, an error from a service domain is thrown, except for 401. All others
        // fall through: a 404 with passThrough 0 comes back as an ordinary response record, as
        // does a 401 that outlasted the retry.
        if (error.httpStatus() == 0 ||
            (passThrough && error.httpStatus() != 401 && IsServiceDomain(error.domain())))
            throw;
    }
    *out = NewResponseRecord(response);
}

// Asks with a HEAD request that carries no authorization. An unreachable server is a result here
// rather than an error: a transfer failure reads as offline, and so does every status but 200.
// Only a missing registration throws.
UpstreamStatus TavClientDirect::GetUpstreamStatus() {
    std::string server;
    bool cloud;
    {
        std::lock_guard<std::mutex> guard(lock_);
        server = registration_.server;
        cloud = registration_.cloud;
    }
    if (server.empty()) throw TavErrorException(kNotRegistered, "vantel is not registered");
    UpstreamStatus status;
    try {
        const TavResponse reply =
            curl_->Perform("HEAD", JoinUrl(server, cloud ? ".ping" : "idp/authorize"), {}, "", 0);
        status.online = reply.status == 200;
    } catch (const Curl::Exception&) {
        status.online = 0;
    }
    return status;
}

tav_http_proxy_t* TavClientDirect::GetProxyConfig() {
    std::lock_guard<std::mutex> guard(lock_);
    return NewProxyRecord(storedProxy_.empty() ? httpProxy : storedProxy_, "", "");
}

void TavClientDirect::SetProxyConfig(const tav_http_proxy_t* proxy) {
    std::lock_guard<std::mutex> guard(lock_);
    // A null record and a null address both mean an empty proxy setting.
    const std::string given = proxy ? Text(proxy->http) : "";
    // A setting that fails leaves the client as it was: curl gets the old proxy back when the
    // save fails, and the value is kept only once both took it.
    curl_->SetProxy(given);
    try {
        SetStoredHttpProxy(given);
    } catch (...) {
        // storedProxy_ still has its old value at this point, so the same choice as in the
        // constructor gives back the proxy that was in force.
        curl_->SetProxy(storedProxy_.empty() ? httpProxy : storedProxy_);
        throw;
    }
    storedProxy_ = given;
}

// The null in the token's place selects the password way. Server, user and password are passed on
// unconverted, because RegisterWithServer has to tell null from empty. The converted temporaries
// live until the call returns, so their c_str() pointers stay valid throughout.
void TavClientDirect::RegisterUserCredentials(const char* user, const char* password,
                                              const char* oneTimeCode,
                                              const tav_register_info& info) {
    RegisterWithServer(info.server, info.cloud == TAV_SERVER_CLOUD, user, password, oneTimeCode,
                       nullptr, Text(info.cluster_id).c_str(), Text(info.tenant_id).c_str(),
                       Text(info.deployment_tag).c_str(), Text(info.zmq_public_key).c_str(),
                       Text(info.oauth_client_secret).c_str(), info.origin);
}

// The counterpart for a ready token: the three user arguments are null, so the check in
// RegisterWithServer rests on the token alone.
void TavClientDirect::RegisterToken(const char* token, const tav_register_info& info) {
    RegisterWithServer(info.server, info.cloud == TAV_SERVER_CLOUD, nullptr, nullptr, nullptr,
                       token, Text(info.cluster_id).c_str(), Text(info.tenant_id).c_str(),
                       Text(info.deployment_tag).c_str(), Text(info.zmq_public_key).c_str(),
                       Text(info.oauth_client_secret).c_str(), info.origin);
}

// Checks the arguments, then turns failures of DoRegister into the client's error codes. lock_ is
// held for the whole exchange, so getters wait until it ends and nothing called from DoRegister
// may lock it again: std::mutex is not recursive.
void TavClientDirect::RegisterWithServer(const char* server, bool cloud, const char* user,
                                         const char* password, const char* oneTimeCode,
                                         const char* token, const char* clusterId,
                                         const char* tenantId, const char* deploymentTag,
                                         const char* zmqAgentPublicKey,
                                         const char* oauthClientSecret, const char* origin) {
    std::lock_guard<std::mutex> guard(lock_);
    // A server is required, along with either a user and password or a token; the one-time code is
    // optional. The check stands outside the try block, so its code reaches the caller unchanged.
    if (!server || !((user && password) || token)) throw TavErrorException(kNullArgument, "");
    // The handler for std::exception has to stay last, since Curl::Exception and bad_alloc derive
    // from it and would lose their own error codes behind it.
    try {
        DoRegister(server, cloud, Text(user), Text(password), Text(oneTimeCode), Text(token),
                   Text(clusterId), Text(tenantId), Text(deploymentTag), Text(zmqAgentPublicKey),
                   Text(oauthClientSecret), Text(origin));
    } catch (const Curl::Exception& error) {
        throw TavErrorException(kConnectionError, std::string("can't register a new agent: ") + error.what());
    } catch (const std::bad_alloc&) {
        throw TavErrorException(kNoMemory, "");
    } catch (const ConfigParserException& error) {
        throw TavErrorException(kInternalError, std::string("can't save a registration data: ") + error.what());
    } catch (const std::exception& error) {
        throw TavErrorException(kInternalError, std::string("internal error has occured: ") + error.what());
    }
}

// Works in a fixed order: find the server, authorize the user, create the registration, get a
// token with the new client credentials, confirm with that token, then store. Each step needs a
// value from an earlier one. registration_ changes only after the confirmation, so a failure on
// the way leaves the previous registration in place. The caller must hold lock_.
void TavClientDirect::DoRegister(const std::string& givenServer, bool cloud,
                                 const std::string& user, const std::string& password,
                                 const std::string& oneTimeCode, const std::string& token,
                                 const std::string& clusterId, const std::string& tenantId,
                                 const std::string& deploymentTag,
                                 const std::string& zmqAgentPublicKey,
                                 const std::string& oauthClientSecret, const std::string& origin) {
    std::string server = NormalizeServerUrl(givenServer);
    if (!cloud) server = WithManagementPort(server);
    // A cloud account may live on another server than the one given. The login name finds it, and
    // the address in the answer replaces server for the password, for the registration and for the
    // stored record. With a ready token there is no login to look up, and the given address is
    // used.
    if (cloud && token.empty()) {
        const TavResponse lookup = curl_->Perform(
            "GET", server + "/api/1/accounts?login=" + curl_->EscapeText(user), {}, "", 0);
        CheckReplyStatus(lookup);
        const picojson::object object = ReplyObject(lookup.body);
        const std::string* url = StringIn(object, "server_url");
        if (!url) BadReply("can't find 'server_url' field in json '", lookup.body);
        server = NormalizeServerUrl(*url);
        // The password goes only where the lookup sends it: never in clear.
        if (!server.starts_with("https://"))
            throw std::runtime_error("the account's server '" + server + "' is not an https address");
    }
    const std::string authorization =
        GetUserAuthorization(server, cloud, user, password, oneTimeCode, token, origin);

    AgentRegistrationInfo info;
    info.id = registration_.agentId;
    info.clusterId = clusterId;
    info.hostname = ReadHostName();
    info.coreReleaseId = "1.0.1";
    info.coreBuild = "1";
    // Without a configured unit name the list stays empty, and the body has no "units" field.
    if (!Settings().unitName.empty()) info.units.push_back({Settings().unitName, "0.0.0", "1"});
    info.tenantId = tenantId;
    info.platformFamily = "LINUX";
    info.platformArch = "X64";
    info.platformName = "linux";
    info.deploymentTag = deploymentTag;
    info.zmqAgentPublicKey = zmqAgentPublicKey;
    info.oauthClientSecret = oauthClientSecret;
    const std::string body = BuildRegistrationBody(info);

    const std::string registrations = server + "/api/agent_manager/v2/agent_registrations";
    // Creation is authorized as the user; the reply brings the client id and secret that the agent
    // uses from here on.
    const TavResponse registered = curl_->Perform(
        "POST", registrations,
        {"Content-Type: application/json", "Authorization: " + authorization}, body, 0);
    CheckReplyStatus(registered);
    RegistrationReply reply;
    ParseRegistrationReply(registered.body, reply);
    if (reply.idpAddress.empty()) reply.idpAddress = server;
    const std::string clientToken =
        RequestClientToken(reply.idpAddress, reply.clientId, reply.clientSecret, "");
    // The confirmation goes out under the agent's own token, so credentials that cannot obtain a
    // token, or whose token is refused, are not stored.
    const TavResponse confirmed = curl_->Perform(
        "PUT", registrations + "/" + reply.registrationId,
        {"Content-Type: application/json", "Authorization: " + clientToken}, body, 0);
    CheckReplyStatus(confirmed);

    // Starting from a copy keeps the fields that are not assigned below, the agent id among them,
    // so registering again does not change the agent's identity.
    StoredRegistration updated = registration_;
    updated.cloud = cloud;
    updated.server = server;
    updated.clusterId = clusterId;
    updated.tenantId = reply.tenantId;
    updated.idpAddress = reply.idpAddress;
    updated.idpName = reply.idpName;
    updated.oauthClientId = reply.clientId;
    updated.oauthClientSecret = reply.clientSecret;
    updated.zmqGatewayAddresses = reply.zmqGatewayAddresses;
    updated.zmqGatewayPublicKey = reply.zmqGatewayPublicKey;
    updated.zmqAgentPublicKey = zmqAgentPublicKey;
    updated.deploymentTag = deploymentTag;
    registration_ = updated;
    tenantUuid_ = reply.tenantUuid;
    // The token just obtained is kept for ordinary requests, so the first of them need not ask for
    // another.
    StoreAccessToken(clientToken);
    registration_.Save();
}

// The unnamed flag has no effect in this client, here or in UnregisterToken.
void TavClientDirect::UnregisterUserCredentials(const char* user, const char* password,
                                                const char* oneTimeCode, bool) {
    UnregisterFromServer(user, password, oneTimeCode, nullptr);
}

void TavClientDirect::UnregisterToken(const char* token, bool) {
    UnregisterFromServer(nullptr, nullptr, nullptr, token);
}

// Removes the agent at the server first and forgets it locally afterwards. If authorization or the
// DELETE fails, the registration stays in memory and in storage, and the call can be repeated.
void TavClientDirect::UnregisterFromServer(const char* user, const char* password,
                                           const char* oneTimeCode, const char* token) {
    if (!((user && password) || token)) throw TavErrorException(kNullArgument, "");
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (registration_.server.empty()) throw TavErrorException(kInvalidArgument, "Server URL is empty");
    }
    std::lock_guard<std::mutex> guard(lock_);
    try {
        // Works directly on registration_ because lock_ is held. GetUserAuthorization takes no
        // lock itself, and the empty last argument means that no Origin header is sent.
        const std::string authorization =
            GetUserAuthorization(registration_.server, registration_.cloud, Text(user),
                                 Text(password), Text(oneTimeCode), Text(token), "");
        const TavResponse reply = curl_->Perform(
            "DELETE", registration_.server + "/api/agent_manager/v2/agents/" + registration_.agentId,
            {"Authorization: " + authorization}, "", 0);
        CheckReplyStatus(reply);
        tenantUuid_.clear();
        registration_.Clear();
        registration_.Save();
    } catch (const Curl::Exception& error) {
        throw TavErrorException(kConnectionError, std::string("can't unregister a new agent: ") + error.what());
    } catch (const std::bad_alloc&) {
        throw TavErrorException(kNoMemory, "");
    } catch (const ConfigParserException& error) {
        throw TavErrorException(kInternalError, std::string("can't save a registration data: ") + error.what());
    } catch (const std::exception& error) {
        throw TavErrorException(kInternalError, std::string("internal error has occured: ") + error.what());
    }
}

}  // namespace Tav
