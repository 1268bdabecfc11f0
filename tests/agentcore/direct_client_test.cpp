#include "agentcore/direct_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "agentcore/client.h"
#include "agentcore/config_fixture.h"
#include "agentcore/error_code.h"
#include "agentcore/fake_service.h"
#include "agentcore/log_capture.h"

namespace {

using namespace Tav;

using TestSupport::Code;

// The management port goes after the host, whatever kind of host it is and whatever follows.
TEST(DirectClientTest, ManagementPortFollowsTheHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://mgmt.example", "https://mgmt.example:9877"},
        {"https://mgmt.example:443", "https://mgmt.example:443"},
        {"https://127.0.0.1", "https://127.0.0.1:9877"},
        {"https://127.0.0.1/console", "https://127.0.0.1:9877/console"},
        {"http://127.0.0.1:8080/console", "http://127.0.0.1:8080/console"},
        {"https://[::1]", "https://[::1]:9877"},
        {"https://[::1]:9000", "https://[::1]:9000"},
        {"https://[fe80::1]/a:b", "https://[fe80::1]:9877/a:b"},
        {"https://mgmt.example/a/b:c", "https://mgmt.example:9877/a/b:c"},
        {"https://mgmt.example?x=1", "https://mgmt.example:9877?x=1"},
        // A user part stays as it is, and its colon names no port.
        {"https://user:pw@mgmt.example", "https://user:pw@mgmt.example:9877"},
        {"https://user:pw@mgmt.example:443/a", "https://user:pw@mgmt.example:443/a"},
        {"https://user:pw@[::1]/a", "https://user:pw@[::1]:9877/a"},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(Tav::WithManagementPort(given), expected) << given;
    EXPECT_EQ(Tav::WithManagementPort(Tav::NormalizeServerUrl("[::1]")), "https://[::1]:9877");
}

// One trailing "/" goes; the scheme is recognised in any case and written in lower case.
TEST(DirectClientTest, NormalizedServerAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"h", "https://h"},
        {"h/", "https://h"},
        {"h//", "https://h/"},
        {"https://h/", "https://h"},
        {"http://h:80/", "http://h:80"},
        {"HTTP://h", "http://h"},
        {"Https://H/Path/", "https://H/Path"},
        {"httpx://h", "https://httpx://h"},
        {"https://", "https://"},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(NormalizeServerUrl(given), expected) << given;
}

// A serverless client registered with the plain-HTTP fake of the service, which here stands
// for the management server and its identity provider.
class DirectClientServerTest : public TestSupport::TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        setenv("VTL_SERVERLESS", "1", 1);
        fake_ = std::make_unique<TestSupport::FakeAgentCore>(Home());
    }
    void TearDown() override {
        if (client_) tav_client_free(client_);
        fake_.reset();
        unsetenv("VTL_SERVERLESS");
        TempHomeTest::TearDown();
    }
    // Writes a registration with that server and IdP and creates the client.
    tav_client_t* Registered() {
        const std::string url = fake_->Location();
        WriteYaml("var/vantel/reg.yml",
                  "{\"version\": 2, \"id\": \"agent-1\", \"registration\": {\"server\": \"" + url +
                      "\", \"iscloud\": False}}");
        WriteYaml("var/vantel/oauth.yml",
                  "{\"client\": {\"id\": \"c-id\", \"secret\": \"c-secret\"}, "
                  "\"idp\": {\"addr\": \"" +
                      url + "\", \"name\": \"n\"}}");
        client_ = CreateTavClient();
        return client_;
    }
    static std::string Json(const std::string& text) { return picojson::value(text).serialize(); }
    static std::string TokenRule(const std::string& token, const std::string& extra = "") {
        return R"({"method": "POST", "path": "/idp/token", )" + extra + R"("body": )" +
               Json("{\"token_type\":\"bearer\",\"access_token\":\"" + token + "\"}") + "}";
    }
    // The pass-through of GET path: the entry's code, its record's status and message, and
    // the response's status (-1 without one).
    struct Outcome {
        int code = 0;
        int32_t httpStatus = 0;
        std::string message;
        int32_t status = -1;
        std::string body;
    };
    Outcome PassThrough(const char* path) {
        tav_http_request_t* request = nullptr;
        EXPECT_EQ(Code(tav_http_request_create("GET", path, nullptr, 0, &request)), 0);
        tav_http_response_t* response = nullptr;
        Outcome outcome;
        tav_error_t* error = tav_client_http_roundtrip(client_, request, &response);
        if (error) {
            outcome.httpStatus = error->http_status;
            outcome.message = error->message ? error->message : "";
        }
        outcome.code = Code(error);
        if (response) {
            outcome.status = response->status;
            outcome.body = response->body;
            EXPECT_EQ(Code(tav_http_response_free(response)), 0);
        }
        EXPECT_EQ(Code(tav_http_request_free(request)), 0);
        return outcome;
    }

    std::unique_ptr<TestSupport::FakeAgentCore> fake_;
    tav_client_t* client_ = nullptr;
};

// A pass-through needs a token; when its request fails the entry fails with the token reply's
// status and its body, secrets masked, in the record and in the log, and nothing is sent.
TEST_F(DirectClientServerTest, FailedTokenRequestIsTheErrorOfThePassThrough) {
    ASSERT_TRUE(Registered());
    const std::string leaky =
        R"({"error":"boom","client_secret":"leak-1","access_token":"leak-2"})";
    struct Case {
        const char* name;
        std::string rules;
        size_t sent;  // requests that reach the fake
    } cases[] = {
        {"no token yet",
         R"([{"method": "POST", "path": "/idp/token", "status": 500, "body": )" + Json(leaky) +
             "}]",
         1},
        {"the refresh after a 401",
         "[" + TokenRule("first", R"("times": 1, )") +
             R"(, {"method": "POST", "path": "/idp/token", "status": 500, "body": )" + Json(leaky) +
             R"(}, {"path": "/api/x", "status": 401}])",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client_->client->StoreAccessToken("");
        fake_->SetRules(c.rules);
        fake_->ClearRequests();
        TestSupport::LibraryLogCapture log;
        const Outcome outcome = PassThrough("/api/x");
        EXPECT_EQ(outcome.code, 15);
        EXPECT_EQ(outcome.httpStatus, 500);
        EXPECT_EQ(outcome.status, -1);
        EXPECT_NE(outcome.message.find("\"error\":\"boom\""), std::string::npos) << outcome.message;
        for (const std::string& text : {outcome.message, log.All()}) {
            EXPECT_EQ(text.find("leak-"), std::string::npos) << text;
        }
        EXPECT_NE(log.All().find("tav error: "), std::string::npos) << log.All();
        EXPECT_EQ(fake_->Requests().size(), c.sent);
    }
}

// Without a current token the pass-through fetches one first and sends it; a reply's own error
// status comes back as the response.
TEST_F(DirectClientServerTest, PassThroughFetchesTheMissingToken) {
    ASSERT_TRUE(Registered());
    fake_->SetRules("[" + TokenRule("fetched") + R"(, {"path": "/api/x", "body": "fine"},
        {"path": "/api/gone", "status": 404, "body": "gone"}])");
    const Outcome outcome = PassThrough("/api/x");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "fine");
    const auto sent = fake_->Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "POST /idp/token");
    EXPECT_EQ(sent[0].body, "grant_type=client_credentials&client_id=c-id&client_secret=c-secret");
    EXPECT_EQ(sent[1].Header("Authorization"), "bearer fetched");
    EXPECT_EQ(client_->client->CurrentAccessToken(), "bearer fetched");

    const Outcome gone = PassThrough("/api/gone");
    EXPECT_EQ(gone.code, 0);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "gone");
    EXPECT_EQ(fake_->Requests().size(), 3u);  // the kept token served
}

// A token for a scope is copied out without its type word and does not become the client's.
TEST_F(DirectClientServerTest, AuthTokenForAScope) {
    ASSERT_TRUE(Registered());
    fake_->SetRules("[" + TokenRule("scoped-token") + "]");
    client_->client->StoreAccessToken("bearer kept");
    char buffer[64];
    size_t length = 0;
    ASSERT_EQ(Code(tav_client_get_auth_token(client_, "read all", buffer, sizeof buffer, &length)),
              0);
    EXPECT_STREQ(buffer, "scoped-token");
    EXPECT_EQ(length, 13u);
    const auto sent = fake_->Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].body,
        "grant_type=client_credentials&client_id=c-id&client_secret=c-secret&scope=read%20all");
    EXPECT_EQ(client_->client->CurrentAccessToken(), "bearer kept");
}

// Only a 200 to the probe is online; redirects and errors are not, without an error.
TEST_F(DirectClientServerTest, UpstreamProbeStatuses) {
    ASSERT_TRUE(Registered());
    for (const int status : {200, 204, 301, 302, 399, 404, 500}) {
        fake_->SetRules(R"([{"method": "HEAD", "path": "/idp/authorize", "status": )" +
                        std::to_string(status) + "}]");
        const UpstreamStatus upstream = client_->client->GetUpstreamStatus();
        EXPECT_EQ(upstream.online, status == 200 ? 1 : 0) << status;
        EXPECT_EQ(upstream.connected, 0) << status;
    }
}

// A proxy that cannot be saved leaves the client as it was: the old value is read back and
// requests still go without the proxy.
TEST_F(DirectClientServerTest, FailedProxySettingChangesNothing) {
    ASSERT_TRUE(Registered());
    fake_->SetRules("[" + TokenRule("t") + R"(, {"path": "/api/x", "body": "direct"}])");
    std::filesystem::create_directories(FilePath("var/vantel/http-proxy.yaml"));
    tav_http_proxy_t proxy{const_cast<char*>("http://127.0.0.1:1"), nullptr, nullptr};
    EXPECT_EQ(Code(tav_client_set_proxy(client_, &proxy)), 7);
    tav_http_proxy_t* read = nullptr;
    ASSERT_EQ(Code(tav_client_get_proxy(client_, &read)), 0);
    EXPECT_STREQ(read->http, "");
    tav_http_proxy_free(read);
    const Outcome outcome = PassThrough("/api/x");
    EXPECT_EQ(outcome.code, 0) << outcome.message;
    EXPECT_EQ(outcome.body, "direct");
}

// A registration given in upper case with a trailing "/" is stored and used in its normal
// form: no "//" before the paths.
TEST_F(DirectClientServerTest, RegistrationAddressIsNormalized) {
    fake_->SetRules(
        "[" + TokenRule("ct") +
        R"(, {"method": "POST", "path": "/api/agent_manager/v2/agent_registrations", "body": )" +
        Json(R"({"oauth":{"client_id":"rc","client_secret":"rs"},"tenant":{"id":"t"},)"
             R"("registration_id":"r-1","idp":{"address":"","name":"n"}})") +
        R"(}, {"method": "PUT", "path": "/api/agent_manager/v2/agent_registrations/r-1", "body": "{}"}])");
    client_ = CreateTavClient();
    std::string given = fake_->Location() + "/";
    given.replace(0, 4, "HTTP");
    tav_register_info info{};
    info.server = given.c_str();
    info.cloud = TAV_SERVER_ON_PREMISES;
    std::string message;
    ASSERT_EQ(Code(tav_client_register_token(client_, "reg-token", &info), &message), 0) << message;
    const auto sent = fake_->Requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].path, "/api/agent_manager/v2/agent_registrations");
    EXPECT_EQ(sent[1].path, "/idp/token");
    EXPECT_EQ(sent[2].path, "/api/agent_manager/v2/agent_registrations/r-1");
    char server[128];
    size_t length = 0;
    ASSERT_EQ(
        Code(tav_client_registration_get_server_address(client_, server, sizeof server, &length)),
        0);
    EXPECT_EQ(std::string(server), fake_->Location());
}

}  // namespace
