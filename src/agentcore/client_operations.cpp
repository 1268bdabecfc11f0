// The registration, status, proxy and pass-through operations of TavClient.

#include <picojson.h>

#include <cstdlib>
#include <stdexcept>

#include "agentcore/client.h"
#include "agentcore/library.h"
#include "agentcore/rest.h"

namespace Tav {

namespace {

// Turns a null C string into an empty one, since building a std::string from null is undefined.
// Callers may therefore leave out arguments such as the one-time code.
std::string Text(const char* text) { return text ? text : ""; }

// The registration and status parsers fail with "can't parse the response '", the others
// with "can't parse json '".
picojson::object ParseObject(const std::string& body, const char* what) {
    return ParseReplyObject(body, what);
}

constexpr const char* kResponseFailure = "can't parse the response '";
constexpr const char* kJsonFailure = "can't parse json '";

// For optional members: missing and mistyped both read as empty. Required members are checked by
// their parsers instead, which throw.
std::string StringMember(const picojson::object& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->second.is<std::string>() ? it->second.get<std::string>() : "";
}

// Tells a reply without content from one to parse. The comparison is exact, so "null" with a space
// or line break around it still goes to the parser.
bool IsNullBody(const std::string& body) { return body.empty() || body == "null"; }

}  // namespace

// The request is built inside the operation, so each retry, and the repeat after a token refresh,
// calls build again and sends the token current at that moment. The builder must therefore give an
// equivalent request every time. It runs only before this method returns, so callers may capture
// their locals by reference.
std::string TavClient::RunForBody(const std::function<TavRequest()>& build) {
    std::string body;
    RunConnected([&] { body = connection_->Perform(build()); }, SelectRetryPolicy(nullptr));
    return body;
}

void TavClient::Ping() {
    PerformWithRetries(MakeStatusRequest(CurrentAccessToken()));
}

void TavClient::NotifyReady(const std::string& host, uint16_t port) {
    PerformWithRetries(MakeUnitLocationRequest(host, port, Settings().unitName, CurrentAccessToken()));
}

// Answers from the connection object without a request of its own; without a connection the result
// is an empty text.
void TavClient::GetServerLocation(char* buffer, size_t length, size_t* outLength) {
    CopyToBuffer(connection_ ? connection_->GetLocation() : "", buffer, length, outLength);
}

// The id is required: a reply without a string "id" throws kBadResponse, and nothing is copied to
// the buffer.
void TavClient::GetServerId(char* buffer, size_t length, size_t* outLength) {
    const std::string body = RunForBody([this] { return MakeAgentIdRequest(CurrentAccessToken()); });
    const picojson::object object = ParseObject(body, kJsonFailure);
    const auto it = object.find("id");
    if (it == object.end() || !it->second.is<std::string>()) {
        LibraryLog(kLogError, "can't parse json '" + RedactBody(body, true));
        throw TavErrorException(kBadResponse, "");
    }
    CopyToBuffer(it->second.get<std::string>(), buffer, length, outLength);
}

namespace {

// Has the same fields as TavClient::RegistrationState, which is private to the class and so can't
// be named by the free function below.
struct ParsedRegistration {
    bool cloud = false;
    std::string server, tenantId, tenantUuid, clusterId;
};

// Requires "cloud", "server" and "tenantId" with their exact types, while "clusterId" may be
// missing and is then empty. An empty "server" is valid here and is what IsRegistered tests for.
ParsedRegistration ParseRegistration(const std::string& body) {
    const picojson::object object = ParseObject(body, kResponseFailure);
    const auto cloud = object.find("cloud");
    const auto server = object.find("server");
    const auto tenant = object.find("tenantId");
    if (cloud == object.end() || !cloud->second.is<bool>() || server == object.end() ||
        !server->second.is<std::string>() || tenant == object.end() ||
        !tenant->second.is<std::string>()) {
        LibraryLog(kLogError, "registration response malformed '" + RedactBody(body, true));
        throw TavErrorException(kBadResponse, "");
    }
    ParsedRegistration parsed;
    parsed.cloud = cloud->second.get<bool>();
    parsed.server = server->second.get<std::string>();
    parsed.tenantId = tenant->second.get<std::string>();
    // A missing or mistyped tenant UUID is the JSON library's own type mismatch (code 7).
    picojson::value uuid;
    // A default picojson value is null, so a missing member fails in get in the same way as one of
    // the wrong type.
    if (const auto it = object.find("tenantUUID"); it != object.end()) uuid = it->second;
    parsed.tenantUuid = uuid.get<std::string>();
    parsed.clusterId = StringMember(object, "clusterId");
    return parsed;
}

}  // namespace

// Asks the service anew on every call and keeps nothing, so two getters called in a row send two
// requests and may see different states.
TavClient::RegistrationState TavClient::QueryRegistration() {
    const ParsedRegistration parsed = ParseRegistration(
        RunForBody([this] { return MakeRegistrationRequest(CurrentAccessToken()); }));
    // The values are matched by position with the fields of RegistrationState. Four of them are
    // strings, so a changed order would still compile and mix them up.
    return {parsed.cloud, parsed.server, parsed.tenantId, parsed.tenantUuid, parsed.clusterId};
}

// Runs the producer through RunConnected, then checks the reply, and only then fetches a new
// access token. A malformed reply throws before the token is touched.
void TavClient::Register(const std::function<std::string()>& producer) {
    std::string body;
    RunConnected([&] { body = producer(); }, SelectRetryPolicy(nullptr));
    ParseRegistration(body);
    FetchAccessToken();
}

// The parsed values are dropped; the parse is there to reject a reply that isn't a complete
// registration.
void TavClient::RunRegisterRequest(const std::function<TavRequest()>& build) {
    ParseRegistration(RunForBody(build));
}

void TavClient::RegisterUserCredentials(const char* user, const char* password,
                                        const char* oneTimeCode, const tav_register_info& info) {
    const std::string forwarded = ForwardUserCredentials(Text(user), Text(password), Text(oneTimeCode));
    // The forwarded credentials don't change between attempts and are built once outside. The
    // access token may change, so it is read inside.
    Register([&] {
        return connection_->Perform(MakeRegisterRequest(CurrentAccessToken(), forwarded, &info));
    });
}

void TavClient::RegisterToken(const char* token, const tav_register_info& info) {
    // A null token gives "Bearer " with nothing after it; the request is still sent.
    const std::string forwarded = "Bearer " + Text(token);
    RunRegisterRequest([&] { return MakeRegisterRequest(CurrentAccessToken(), forwarded, &info); });
}

void TavClient::RegisterRefreshToken(const char* refreshToken, const char* clientId,
                                     const char* userId, const char* serverUrl,
                                     const tav_register_info& info) {
    const std::string forwarded =
        ForwardRefreshToken(Text(refreshToken), Text(clientId), Text(userId), Text(serverUrl));
    RunRegisterRequest([&] { return MakeRegisterRequest(CurrentAccessToken(), forwarded, &info); });
}

// Sends the register request with no forwarded credentials and no info. The reply is checked like
// that of a new registration.
void TavClient::RefreshRegistration() {
    RunRegisterRequest([this] { return MakeRegisterRequest(CurrentAccessToken(), "", nullptr); });
}

// Registered means that the reply names a server. A failed request or a malformed reply throws, so
// false always comes from a valid reply.
bool TavClient::IsRegistered() { return !QueryRegistration().server.empty(); }

bool TavClient::RegistrationIsCloud() { return QueryRegistration().cloud; }

void TavClient::RegistrationGetServerAddress(char* buffer, size_t length, size_t* outLength) {
    CopyToBuffer(QueryRegistration().server, buffer, length, outLength);
}

// The result may be empty for a registered unit, because "clusterId" is the one optional member of
// the reply.
void TavClient::RegistrationGetClusterId(char* buffer, size_t length, size_t* outLength) {
    CopyToBuffer(QueryRegistration().clusterId, buffer, length, outLength);
}

void TavClient::RegistrationGetTenantId(char* buffer, size_t length, size_t* outLength) {
    CopyToBuffer(QueryRegistration().tenantId, buffer, length, outLength);
}

void TavClient::RegistrationGetTenantUUID(char* buffer, size_t length, size_t* outLength) {
    CopyToBuffer(QueryRegistration().tenantUuid, buffer, length, outLength);
}

// Returns the address and the public key. Each is empty on its own when its member is missing, so
// one can be set without the other.
std::pair<std::string, std::string> TavClient::QueryZmqGateway() {
    const std::string body = RunForBody([this] { return MakeZmqGatewayRequest(CurrentAccessToken()); });
    // A reply without content is no error here: both texts come back empty.
    if (IsNullBody(body)) return {};
    const picojson::object object = ParseObject(body, kJsonFailure);
    std::string address;
    const auto list = object.find("addresses");
    if (list != object.end() && list->second.is<picojson::array>()) {
        for (const auto& element : list->second.get<picojson::array>()) {
            // The first string in the list wins and other types are skipped: [5, "a", "b"] gives
            // "a".
            if (element.is<std::string>()) {
                address = element.get<std::string>();
                break;
            }
        }
    }
    return {address, StringMember(object, "publicKey")};
}

void TavClient::RegistrationGetZmqGatewayAddress(char* buffer, size_t length, size_t* outLength) {
    CopyToBuffer(QueryZmqGateway().first, buffer, length, outLength);
}

void TavClient::RegistrationGetZmqGatewayPublicKey(char* buffer, size_t length,
                                                   size_t* outLength) {
    CopyToBuffer(QueryZmqGateway().second, buffer, length, outLength);
}

// The reply body is ignored; a failure shows only as an exception from RunConnected. Unregister
// passes an empty text where the other two pass credentials.
void TavClient::RunUnregisterRequest(const std::string& forwarded, bool force) {
    RunForBody([&] { return MakeUnregisterRequest(CurrentAccessToken(), forwarded, force); });
}

void TavClient::UnregisterUserCredentials(const char* user, const char* password,
                                          const char* oneTimeCode, bool force) {
    RunUnregisterRequest(ForwardUserCredentials(Text(user), Text(password), Text(oneTimeCode)),
                         force);
}

void TavClient::UnregisterToken(const char* token, bool force) {
    RunUnregisterRequest("Bearer " + Text(token), force);
}

void TavClient::Unregister(bool force) { RunUnregisterRequest("", force); }

// Sends the caller's request and hands back the answer as a new record, for many HTTP error
// statuses too. When it throws, *out is left untouched.
void TavClient::HttpRoundtrip(const TavRequest& given, tav_http_response_t** out,
                              uint8_t passThrough) {
    // Both header decisions are made once on the caller's request, before any attempt adds to a
    // copy.
    const bool addAuthorization = LacksAuthorizationHeader(given);
    if (addAuthorization)
        LibraryLog(kLogDebug, "auth header is not present and will be added automatically");
    // The method is compared exactly, so "post" in lower case doesn't get the header.
    const bool addExpect = (given.method == "PUT" || given.method == "POST") && LacksExpectHeader(given);
    if (addExpect)
        LibraryLog(kLogDebug, "Expect header has to be present and will be added automatically");
    TavResponse response;
    try {
        RunConnected(
            [&] {
                // A fresh copy for every attempt. Adding to one shared request would pile up a
                // second Authorization header on a retry, with the old token still in front.
                TavRequest request = given;
                if (addAuthorization)
                    request.headers.push_back("Authorization: Bearer " + CurrentAccessToken());
                if (addExpect) request.headers.push_back("Expect:");
                // Stored before the status check throws, so the answer survives the exception and
                // can be returned below.
                response = connection_->Roundtrip(request);
                CheckReplyStatus(response);
            },
            SelectRetryPolicy(&given));
    } catch (const TokenRequestError&) {
        // A refresh that failed leaves no answer of the request to hand back.
        throw;
    } catch (const TavErrorException& error) {
        // Status 0 means that there is no HTTP answer to return. With passThrough set, a 503 from
        // the service's domain is thrown, while a 401, or a 503 from another domain, is returned
        // as a record. With passThrough 0 each of these is returned.
        if (error.httpStatus() == 0 ||
            (passThrough && error.httpStatus() != 401 && IsServiceDomain(error.domain())))
            throw;
    }
    *out = NewResponseRecord(response);
}

// Asks for the named unit's directories. A reply without content, or one lacking some members,
// gives empty texts and no error; a null unit throws before any request.
UnitEnvironment* TavClient::GetUnitEnv(const char* unit) {
    if (!unit) throw TavErrorException(kNullArgument, "");
    const std::string name = unit;
    const std::string body = RunForBody([&] { return MakeUnitEnvironmentRequest(name); });
    // This array, the member names and the field addresses below are tied together by index:
    // position 3 is the temp directory in all three. A new directory has to be added at the same
    // place in each.
    std::string values[5];
    if (!IsNullBody(body)) {
        const picojson::object object = ParseObject(body, kJsonFailure);
        const char* names[5] = {"workingDirectory", "libraryDirectory", "logDirectory",
                                "tempDirectory", "configDirectory"};
        for (int i = 0; i < 5; ++i) values[i] = StringMember(object, names[i]);
    }
    // Zeroed, so that a failure halfway leaves null in the fields not yet filled, and freeing null
    // does nothing.
    auto* environment = static_cast<UnitEnvironment*>(std::calloc(1, sizeof(UnitEnvironment)));
    if (!environment) throw std::bad_alloc();
    char** fields[5] = {&environment->workingDirectory, &environment->libraryDirectory,
                        &environment->logDirectory, &environment->tempDirectory,
                        &environment->configDirectory};
    try {
        for (int i = 0; i < 5; ++i) *fields[i] = DuplicateText(values[i]);
    } catch (...) {
        for (auto* field : fields) std::free(*field);
        std::free(environment);
        throw;
    }
    return environment;
}

// Always returns a record when the request and the parse succeed: without a "proxy" object its
// three texts are copies of empty strings.
tav_http_proxy_t* TavClient::GetProxyConfig() {
    const std::string body = RunForBody([] { return MakeEnvironmentRequest(); });
    std::string http, https, noProxy;
    if (!IsNullBody(body)) {
        const picojson::object object = ParseObject(body, kJsonFailure);
        const auto proxy = object.find("proxy");
        if (proxy != object.end() && proxy->second.is<picojson::object>()) {
            const auto& fields = proxy->second.get<picojson::object>();
            http = StringMember(fields, "http");
            https = StringMember(fields, "https");
            noProxy = StringMember(fields, "noProxy");
        }
    }
    return NewProxyRecord(http, https, noProxy);
}

// The request is built again for each attempt from the caller's record, which must stay unchanged
// until this returns. The reply body is ignored.
void TavClient::SetProxyConfig(const tav_http_proxy_t* proxy) {
    RunForBody([&] { return MakeProxySettingsRequest(CurrentAccessToken(), proxy); });
}

// Tells two failures apart: a reply without an "upstream" object, or with null in its place,
// throws kNotRegistered, while an object lacking either flag as a boolean throws kBadResponse.
UpstreamStatus TavClient::GetUpstreamStatus() {
    const std::string body = RunForBody([this] { return MakeStatusRequest(CurrentAccessToken()); });
    const picojson::object object = ParseObject(body, kResponseFailure);
    const auto upstream = object.find("upstream");
    if (upstream == object.end() || !upstream->second.is<picojson::object>()) {
        LibraryLog(kLogError, "upstream is not available: '" + RedactBody(body, true));
        throw TavErrorException(kNotRegistered, "vantel is not registered");
    }
    const auto& fields = upstream->second.get<picojson::object>();
    const auto online = fields.find("online");
    const auto connected = fields.find("connected");
    if (online == fields.end() || !online->second.is<bool>() || connected == fields.end() ||
        !connected->second.is<bool>()) {
        LibraryLog(kLogError, "status response is malformed: '" + RedactBody(body, true));
        throw TavErrorException(kBadResponse, "");
    }
    UpstreamStatus status;
    // The booleans become 1 or 0 in the byte fields.
    status.online = online->second.get<bool>();
    status.connected = connected->second.get<bool>();
    return status;
}

}  // namespace Tav
