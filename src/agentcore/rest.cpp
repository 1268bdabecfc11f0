/*
 * Builds the requests for the token and agent endpoints without sending anything. Each maker
 * starts from Make, adds the bearer token where the endpoint takes one, and then fills the body as
 * a form, as JSON through SetJsonBody, or by hand for the unit location. The Forward functions
 * compose a scheme name followed by credentials, the shape of value that the register and
 * unregister requests carry in X-Forward-Authorization.
 */
#include "agentcore/rest.h"

#include <picojson.h>

#include <cstdio>

#include "agentcore/codec.h"
#include "core/uri_encoding.h"

namespace Tav {

namespace {

// Building a std::string from a null pointer is undefined, so null fields of the flat structures
// become empty texts.
std::string Text(const char* text) { return text ? text : ""; }

TavRequest Make(const char* method, const std::string& path) {
    TavRequest request;
    request.method = method;
    request.path = path;
    return request;
}

void AddBearer(TavRequest& request, const std::string& token) {
    request.headers.push_back("Authorization: Bearer " + token);
}

// A JSON body: compact, members in name order (picojson's object is ordered), "/" as "\/".
void SetJsonBody(TavRequest& request, const picojson::object& object) {
    request.body = picojson::value(object).serialize();
    // Counts bytes, not characters, and is fixed at this point: a body changed after this call
    // would no longer match its header.
    request.headers.push_back("Content-Length: " + std::to_string(request.body.size()));
    request.headers.push_back("Expect:");
}

// A value of a form body: "&", "=", "+", "%" and blanks inside it would be read as the form's
// own syntax.
std::string FormValue(const std::string& value) {
    // Without this, a secret such as "x&scope=y" would end early and add a parameter of its own.
    return Common::UriEscape(value, 0);
}

}  // namespace

TavRequest MakeCreateClientRequest() { return Make("POST", "/idp/clients"); }

TavRequest MakeClientCredentialsTokenRequest(const std::string& clientId,
                                             const std::string& clientSecret,
                                             const std::string& scope) {
    TavRequest request = Make("POST", "/idp/token");
    // The client proves itself in the body, so there is no bearer header. For "app" and "s1"
    // without a scope the body is "grant_type=client_credentials&client_id=app&client_secret=s1".
    request.body = "grant_type=client_credentials&client_id=" + FormValue(clientId) +
                   "&client_secret=" + FormValue(clientSecret);
    // An empty scope is left out altogether instead of being sent as "scope=".
    if (!scope.empty()) request.body += "&scope=" + FormValue(scope);
    return request;
}

TavRequest MakeJwtBearerTokenRequest(const std::string& assertion, const std::string& scope) {
    TavRequest request = Make("POST", "/idp/token");
    // The assertion goes in unescaped and so must be a compact token: base64url letters, digits,
    // "-", "_" and dots have no meaning in a form.
    request.body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + assertion;
    if (!scope.empty()) request.body += "&scope=" + FormValue(scope);
    return request;
}

TavRequest MakeKeySetRequest(const std::string& accessToken) {
    TavRequest request = Make("GET", "/idp/keys");
    AddBearer(request, accessToken);
    return request;
}

TavRequest MakeEnvironmentRequest() { return Make("GET", "/api/agent/v1/env"); }

TavRequest MakeUnitEnvironmentRequest(const std::string& unitName) {
    return Make("GET", "/api/agent/v1/env?unit=" + unitName);
}

TavRequest MakeAgentIdRequest(const std::string& accessToken) {
    TavRequest request = Make("GET", "/api/agent/v1/id");
    AddBearer(request, accessToken);
    return request;
}

TavRequest MakeStatusRequest(const std::string& accessToken) {
    TavRequest request = Make("GET", "/api/agent/v1/status");
    AddBearer(request, accessToken);
    return request;
}

TavRequest MakeRegistrationRequest(const std::string& accessToken) {
    TavRequest request = Make("GET", "/api/agent/v1/registration");
    AddBearer(request, accessToken);
    return request;
}

TavRequest MakeZmqGatewayRequest(const std::string& accessToken) {
    TavRequest request = Make("GET", "/api/agent/v1/registration/zmq");
    AddBearer(request, accessToken);
    return request;
}

TavRequest MakeRegisterRequest(const std::string& accessToken, const std::string& forwarded,
                               const tav_register_info* info) {
    TavRequest request = Make("PUT", "/api/agent/v1/registration");
    AddBearer(request, accessToken);
    // The bearer token speaks for the caller to the agent service; this second header carries
    // separate credentials and is omitted when there are none.
    if (!forwarded.empty()) request.headers.push_back("X-Forward-Authorization: " + forwarded);
    picojson::object body;
    // A null info still sends a body, the empty object "{}" with a Content-Length of 2.
    if (info) {
        // These five members are sent whenever info is given, with null texts as "".
        body["server"] = picojson::value(Text(info->server));
        body["cloud"] = picojson::value(info->cloud == TAV_SERVER_CLOUD);
        body["clusterId"] = picojson::value(Text(info->cluster_id));
        body["tenantId"] = picojson::value(Text(info->tenant_id));
        body["clean"] = picojson::value(info->clean != 0);
        // From here on null means absent: the member is left out, while an empty but non-null text
        // is still sent.
        if (info->deployment_tag) body["deploymentTag"] = picojson::value(info->deployment_tag);
        if (info->zmq_public_key) {
            picojson::object client;
            client["publicKey"] = picojson::value(info->zmq_public_key);
            body["zmqClient"] = picojson::value(client);
        }
        if (info->oauth_client_secret)
            body["oauthClientSecret"] = picojson::value(info->oauth_client_secret);
        if (info->origin) body["origin"] = picojson::value(info->origin);
    }
    SetJsonBody(request, body);
    return request;
}

TavRequest MakeUnregisterRequest(const std::string& accessToken, const std::string& forwarded,
                                 bool force) {
    TavRequest request =
        Make("DELETE", std::string("/api/agent/v1/registration?force=") + (force ? "true" : "false"));
    AddBearer(request, accessToken);
    if (!forwarded.empty()) request.headers.push_back("X-Forward-Authorization: " + forwarded);
    return request;
}

TavRequest MakeUnitLocationRequest(const std::string& host, uint16_t port,
                                   const std::string& unitName, const std::string& accessToken) {
    TavRequest request = Make("PUT", "/api/agent/v1/units/" + unitName);
    AddBearer(request, accessToken);
    // An IPv6 literal takes brackets before the port; a quote, a backslash or a control
    // character in the host is escaped so that the body stays one JSON string.
    const bool literal = !host.starts_with("[") && host.find(':') != host.rfind(':');
    const std::string location = "http://" + (literal ? "[" + host + "]" : host) + ":" + std::to_string(port);
    std::string quoted;
    for (const char c : location) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    // Written by hand, so the slashes stay plain where SetJsonBody would give "\/", and no
    // Content-Length or Expect line is added here.
    request.body = "{\"location\":\"" + quoted + "\"}";
    return request;
}

TavRequest MakeProxySettingsRequest(const std::string& accessToken, const tav_http_proxy_t* proxy) {
    TavRequest request = Make("POST", "/api/agent/v1/env/proxy");
    AddBearer(request, accessToken);
    picojson::object body;
    // A null proxy sends "{}", whereas a record with null fields sends all three members as empty
    // texts.
    if (proxy) {
        body["http"] = picojson::value(Text(proxy->http));
        body["https"] = picojson::value(Text(proxy->https));
        body["noProxy"] = picojson::value(Text(proxy->no_proxy));
    }
    SetJsonBody(request, body);
    return request;
}

std::string ForwardBasic(const std::string& user, const std::string& password) {
    // "user" and "pass" give "Basic dXNlcjpwYXNz". A reader splits at the first colon, so the user
    // name must not contain one.
    return "Basic " + Base64Encode(user + ":" + password);
}

std::string ForwardUserCredentials(const std::string& user, const std::string& password,
                                   const std::string& oneTimeCode) {
    // Without a one-time code the plain Basic form is used, so callers can pass the code through
    // unconditionally.
    if (oneTimeCode.empty()) return ForwardBasic(user, password);
    return "Totp " + Base64Encode(user + ":" + password + ":" + oneTimeCode);
}

std::string ForwardRefreshToken(const std::string& refreshToken, const std::string& clientId,
                                const std::string& userId, const std::string& serverUrl) {
    picojson::object object;
    object["clientId"] = picojson::value(clientId);
    object["refreshToken"] = picojson::value(refreshToken);
    object["serverUrl"] = picojson::value(serverUrl);
    if (!userId.empty()) object["userId"] = picojson::value(userId);
    // The JSON follows the scheme name as plain text, not base64. The serializer escapes control
    // characters, so a line break in a value cannot split the header line. Example: RefreshToken
    // {"clientId":"c","refreshToken":"r","serverUrl":"s"}.
    return "RefreshToken " + picojson::value(object).serialize();
}

}  // namespace Tav
