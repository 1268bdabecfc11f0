/*
 * Checks the requests that the agent-core client builds, without sending them. Each builder
 * returns a plain TavRequest, and one table compares its method, path, headers and body with exact
 * texts. Some bodies are also read back by Python's json and urllib, and one login by base64, so
 * that the escaping is judged by an independent reader as well.
 */
#include "agentcore/rest.h"

#include <gtest/gtest.h>

#include "agentcore/library.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using namespace Tav;

// One row of the table. The request is built while the table is being initialised, so the
// structures it reads must be filled in before that.
struct Golden {
    const char* name;
    TavRequest request;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    const char* body;
    const char* python;  // the body as Python's json reads it (sorted), or null
};

// The body travels in a file, so quotes and control characters need no shell escaping. Invalid
// JSON makes json.load raise, and the expected line is then not printed.
std::string PythonJson(const std::string& body) {
    TestSupport::ScratchDir dir("rest");
    const std::string file = dir.Write("b.json", body, 0600);
    return TestSupport::ShellOutput("/usr/bin/python3 -c 'import json,sys; print(json.dumps("
                                    "json.load(open(sys.argv[1])), sort_keys=True))' " + file);
}

TEST(RestTest, GoldenRequests) {
    tav_register_info full{};
    full.server = "https://mgmt.example/x";
    full.cloud = TAV_SERVER_ON_PREMISES;
    full.zmq_public_key = "zk";
    // A null cluster or tenant id is still sent, as an empty string.
    full.cluster_id = nullptr;
    full.tenant_id = "t\x01\x7f";
    full.deployment_tag = "tag\n\"q\"";
    full.oauth_client_secret = "s";
    // A value other than 0 or 1 shows that the number is turned into a JSON true and not copied.
    full.clean = 2;
    full.origin = "o\t";
    // The fields left null here differ in effect: clusterId and tenantId appear as "", while
    // deploymentTag, oauthClientSecret, origin and zmqClient are left out of the body.
    tav_register_info minimal{};
    minimal.server = "srv";
    minimal.cloud = TAV_SERVER_CLOUD;
    tav_http_proxy_t proxy{const_cast<char*>("http://p:1"), nullptr, const_cast<char*>("a,b")};
    // Content-Length counts the bytes as escaped: the proxy body is 50 long with its two "\/" and
    // would be 48 without them. Form values use lower-case hex, so "a+b&c" is sent as "a%2bb%26c",
    // and an empty scope drops the field. Credentials with a one-time code go out as Totp, without
    // one as Basic; empty ones add no header. A bare IPv6 host gets brackets, a bracketed one no
    // second pair, and an empty unit name leaves the path ending in "/units/".
    const Golden cases[] = {
        {"create client", MakeCreateClientRequest(), "POST", "/idp/clients", {}, "", nullptr},
        {"client token", MakeClientCredentialsTokenRequest("id", "se cret", "a b"), "POST",
         "/idp/token", {}, "grant_type=client_credentials&client_id=id&client_secret=se%20cret&scope=a%20b",
         nullptr},
        {"client token, no scope", MakeClientCredentialsTokenRequest("id", "s", ""), "POST",
         "/idp/token", {}, "grant_type=client_credentials&client_id=id&client_secret=s", nullptr},
        {"jwt bearer", MakeJwtBearerTokenRequest("tok", ""), "POST", "/idp/token", {},
         "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=tok", nullptr},
        {"jwt bearer, scope", MakeJwtBearerTokenRequest("tok", "a+b&c"), "POST", "/idp/token", {},
         "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=tok&scope=a%2bb%26c", nullptr},
        {"key set", MakeKeySetRequest("tok"), "GET", "/idp/keys", {"Authorization: Bearer tok"}, "",
         nullptr},
        {"environment", MakeEnvironmentRequest(), "GET", "/api/agent/v1/env", {}, "", nullptr},
        {"unit environment", MakeUnitEnvironmentRequest("u1"), "GET", "/api/agent/v1/env?unit=u1", {},
         "", nullptr},
        {"agent id", MakeAgentIdRequest("t"), "GET", "/api/agent/v1/id", {"Authorization: Bearer t"},
         "", nullptr},
        {"status", MakeStatusRequest("t"), "GET", "/api/agent/v1/status", {"Authorization: Bearer t"},
         "", nullptr},
        {"registration", MakeRegistrationRequest("t"), "GET", "/api/agent/v1/registration",
         {"Authorization: Bearer t"}, "", nullptr},
        {"zmq", MakeZmqGatewayRequest("t"), "GET", "/api/agent/v1/registration/zmq",
         {"Authorization: Bearer t"}, "", nullptr},
        {"register, no parameters", MakeRegisterRequest("t", "", nullptr), "PUT",
         "/api/agent/v1/registration", {"Authorization: Bearer t", "Content-Length: 2", "Expect:"},
         "{}", "{}"},
        {"register, full", MakeRegisterRequest("t", ForwardUserCredentials("u", "p", "123"), &full),
         "PUT", "/api/agent/v1/registration",
         {"Authorization: Bearer t", "X-Forward-Authorization: Totp dTpwOjEyMw==",
          "Content-Length: 206", "Expect:"},
         "{\"clean\":true,\"cloud\":false,\"clusterId\":\"\",\"deploymentTag\":\"tag\\n\\\"q\\\"\","
         "\"oauthClientSecret\":\"s\",\"origin\":\"o\\t\",\"server\":\"https:\\/\\/mgmt.example\\/x\","
         "\"tenantId\":\"t\\u0001\\u007f\",\"zmqClient\":{\"publicKey\":\"zk\"}}",
         "{\"clean\": true, \"cloud\": false, \"clusterId\": \"\", \"deploymentTag\": \"tag\\n\\\"q\\\"\", "
         "\"oauthClientSecret\": \"s\", \"origin\": \"o\\t\", \"server\": \"https://mgmt.example/x\", "
         "\"tenantId\": \"t\\u0001\\u007f\", \"zmqClient\": {\"publicKey\": \"zk\"}}"},
        {"register, minimal", MakeRegisterRequest("t", ForwardUserCredentials("u", "p", ""), &minimal),
         "PUT", "/api/agent/v1/registration",
         {"Authorization: Bearer t", "X-Forward-Authorization: Basic dTpw", "Content-Length: 72",
          "Expect:"},
         "{\"clean\":false,\"cloud\":true,\"clusterId\":\"\",\"server\":\"srv\",\"tenantId\":\"\"}",
         nullptr},
        {"register, refresh token",
         MakeRegisterRequest("t", ForwardRefreshToken("rt", "cid", "", "https://s/"), nullptr), "PUT",
         "/api/agent/v1/registration",
         {"Authorization: Bearer t",
          "X-Forward-Authorization: RefreshToken {\"clientId\":\"cid\",\"refreshToken\":\"rt\","
          "\"serverUrl\":\"https:\\/\\/s\\/\"}",
          "Content-Length: 2", "Expect:"},
         "{}", nullptr},
        {"unregister", MakeUnregisterRequest("t", "", false), "DELETE",
         "/api/agent/v1/registration?force=false", {"Authorization: Bearer t"}, "", nullptr},
        {"unregister, forced", MakeUnregisterRequest("t", "Bearer x", true), "DELETE",
         "/api/agent/v1/registration?force=true",
         {"Authorization: Bearer t", "X-Forward-Authorization: Bearer x"}, "", nullptr},
        {"unit location", MakeUnitLocationRequest("h", 8080, "", "t"), "PUT", "/api/agent/v1/units/",
         {"Authorization: Bearer t"}, "{\"location\":\"http://h:8080\"}", nullptr},
        {"unit location, IPv6", MakeUnitLocationRequest("fd00::1", 8080, "u", "t"), "PUT",
         "/api/agent/v1/units/u", {"Authorization: Bearer t"},
         "{\"location\":\"http://[fd00::1]:8080\"}", nullptr},
        {"unit location, bracketed", MakeUnitLocationRequest("[::1]", 1, "", "t"), "PUT",
         "/api/agent/v1/units/", {"Authorization: Bearer t"}, "{\"location\":\"http://[::1]:1\"}",
         nullptr},
        {"unit location, quote and newline", MakeUnitLocationRequest("h\",\"x\\\n", 2, "", "t"), "PUT",
         "/api/agent/v1/units/", {"Authorization: Bearer t"},
         "{\"location\":\"http://h\\\",\\\"x\\\\\\u000a:2\"}", "{\"location\": \"http://h\\\",\\\"x\\\\\\n:2\"}"},
        {"proxy", MakeProxySettingsRequest("t", &proxy), "POST", "/api/agent/v1/env/proxy",
         {"Authorization: Bearer t", "Content-Length: 50", "Expect:"},
         "{\"http\":\"http:\\/\\/p:1\",\"https\":\"\",\"noProxy\":\"a,b\"}",
         "{\"http\": \"http://p:1\", \"https\": \"\", \"noProxy\": \"a,b\"}"},
        {"proxy, none", MakeProxySettingsRequest("t", nullptr), "POST", "/api/agent/v1/env/proxy",
         {"Authorization: Bearer t", "Content-Length: 2", "Expect:"}, "{}", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.method, c.method) << c.name;
        EXPECT_EQ(c.request.path, c.path) << c.name;
        // Compares the whole list, so an extra header or another order fails as well.
        EXPECT_EQ(c.request.headers, c.headers) << c.name;
        EXPECT_EQ(c.request.body, c.body) << c.name;
        // These builders leave the choice of the socket to the caller, who sets this field
        // afterwards.
        EXPECT_EQ(c.request.viaUnixSocket, 0) << c.name;
        // Checked only for rows with a Python text; it shows that the escapes decode to the values
        // put in.
        if (c.python) {
            EXPECT_EQ(PythonJson(c.request.body), std::string(c.python) + "\n") << c.name;
        }
    }
    // userId appears only when it is given: the table's refresh token row passes "" and has no
    // such member.
    EXPECT_EQ(ForwardRefreshToken("r", "c", "uid", "s"),
              "RefreshToken {\"clientId\":\"c\",\"refreshToken\":\"r\",\"serverUrl\":\"s\",\"userId\":\"uid\"}");
    // Decodes the Totp login of the full registration row: user, password and code joined by
    // colons.
    EXPECT_EQ(TestSupport::ShellOutput("echo dTpwOjEyMw== | base64 -d"), "u:p:123");
}

// A form parser reads back exactly the values given, whatever of the form's own syntax
// ("&", "=", "+", "%", blanks) they hold.
TEST(RestTest, TokenRequestBodiesAreFormEncoded) {
    // Each value would change the form if sent raw: "id&x=1" would be read as client_id "id" plus
    // a field "x". The secret already holds "%2B", which must come back as those three characters
    // and not as "+", so the percent sign has to be encoded too.
    const TavRequest request = MakeClientCredentialsTokenRequest("id&x=1", "s+e&c=r%2Bt /", "a b+c");
    TestSupport::ScratchDir dir("rest");
    const std::string file = dir.Write("form", request.body, 0600);
    // parse_qs reads a raw "+" as a blank, so an unencoded one in the secret or scope would show.
    // strict_parsing raises on a malformed field instead of skipping it, and the lists would
    // reveal a field sent twice.
    EXPECT_EQ(TestSupport::ShellOutput(
                  "/usr/bin/python3 -c 'import json,sys,urllib.parse; print(json.dumps("
                  "urllib.parse.parse_qs(open(sys.argv[1]).read(), keep_blank_values=True, "
                  "strict_parsing=True), sort_keys=True))' " + file),
              "{\"client_id\": [\"id&x=1\"], \"client_secret\": [\"s+e&c=r%2Bt /\"], "
              "\"grant_type\": [\"client_credentials\"], \"scope\": [\"a b+c\"]}\n");
}

}  // namespace
