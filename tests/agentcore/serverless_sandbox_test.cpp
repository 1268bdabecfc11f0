// The serverless client against HTTPS fakes of the cloud and of a management server, whose CA
// goes into the system trust store: only in a throwaway copy of the machine. The management
// server listens on its fixed port 9877.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <sstream>

#include "agentcore/client.h"
#include "agentcore/config_fixture.h"
#include "agentcore/direct_client.h"
#include "agentcore/error_code.h"
#include "agentcore/fake_service.h"
#include "agentcore/library.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using namespace Tav;

using TestSupport::Code;

// The address list mixes a number with a string and the idp address is empty: the checks below
// expect the number to be skipped and the server's own address to stand in for the idp's.
constexpr char kRegistrationReply[] =
    R"({"oauth":{"client_id":"reg-client","client_secret":"reg-secret"},"tenant":{"id":"tenant-1"},)"
    R"("registration_id":"r-77","idp":{"address":"","name":"idp-name"},)"
    R"("zmq_gateway":{"addresses":[5,"tcp://gw:1"],"public_key":"gw-key"}})";

// Three HTTPS fakes serve the whole suite, while rules, recorded requests and the unit name are
// reset for each test. A test gives a fake its rules, drives a client through the C interface and
// then reads back what the fake recorded.
class ServerlessTest : public TestSupport::TempHomeTest {
  protected:
    // The order matters: the certificates must exist before the CA is installed and before the
    // fakes open them, and the CA must be in the system store before a client connects.
    static void SetUpTestSuite() {
        certs_ = new TestSupport::ScratchDir("certs");
        TestSupport::ShellOutput(std::string(AGENT_FAKES_DIR) + "/make_test_certs.sh " + certs_->Path());
        TestSupport::ShellOutput("cp " + certs_->Path() + "/ca.pem /usr/local/share/ca-certificates/"
                                 "agent-test-ca.crt && update-ca-certificates >/dev/null 2>&1");
        onPremises_ = new TestSupport::FakeHttps(certs_->Path() + "/server.pem",
                                                 certs_->Path() + "/server.key", 9877);
        cloud_ = new TestSupport::FakeHttps(certs_->Path() + "/server.pem", certs_->Path() + "/server.key");
        untrusted_ = new TestSupport::FakeHttps(certs_->Path() + "/untrusted.pem",
                                                certs_->Path() + "/server.key");
    }
    static void TearDownTestSuite() {
        delete onPremises_;
        delete cloud_;
        delete untrusted_;
        delete certs_;
    }
    void SetUp() override {
        TempHomeTest::SetUp();
        // Set before a test creates its client and removed in TearDown, because the environment
        // belongs to the whole process and would reach later tests.
        setenv("VTL_SERVERLESS", "1", 1);
        Settings().unitName.clear();
        onPremises_->ClearRequests();
        cloud_->ClearRequests();
        // With no rules the fakes still answer: ThreadsShareOneClient gets status 200 for a path
        // that no rule names, so a test needs rules only for replies whose content matters.
        onPremises_->SetRules("[]");
        cloud_->SetRules("[]");
    }
    void TearDown() override {
        unsetenv("VTL_SERVERLESS");
        TempHomeTest::TearDown();
    }
    static std::string TokenReply(const std::string& token) {
        return "{\"token_type\":\"bearer\",\"access_token\":\"" + token + "\"}";
    }
    // Turns a reply into a quoted, escaped JSON string, so that it can stand as the "body" of a
    // rule: {"a":1} becomes "{\"a\":1}".
    static std::string Json(const std::string& text) { return picojson::value(text).serialize(); }
    // Calls a getter with a 256-byte buffer. A failure comes back as "!" and the code, such as
    // "!6", so one comparison covers both code and text.
    std::string Copied(tav_error_t* (*entry)(tav_client_t*, char*, size_t, size_t*), tav_client_t* c) {
        char buffer[256];
        size_t length = 0;
        const int code = Code(entry(c, buffer, sizeof buffer, &length));
        return code ? "!" + std::to_string(code) : buffer;
    }

    // A new client registered with a token at the management-server fake, whose token and
    // registration replies lie below `prefix`; null when the registration fails.
    tav_client_t* RegisteredOnPremises(const char* server, const std::string& prefix) {
        // With an empty prefix the paths start at /idp/token, with "/console" at
        // /console/idp/token. The closing PUT has no rule and relies on the fake's default reply.
        onPremises_->SetRules(R"([{"method": "POST", "path": ")" + prefix + R"(/idp/token", "body": )" +
                              Json(TokenReply("tk")) + R"(}, {"method": "POST", "path": ")" + prefix +
                              R"(/api/agent_manager/v2/agent_registrations", "body": )" +
                              Json(kRegistrationReply) + "}]");
        // The caller owns the returned client and must free it; one whose registration failed is
        // freed here.
        tav_client_t* client = CreateTavClient();
        tav_register_info info{};
        info.server = server;
        info.cloud = TAV_SERVER_ON_PREMISES;
        if (Code(tav_client_register_token(client, "t", &info)) == 0) return client;
        tav_client_free(client);
        return nullptr;
    }

    static TestSupport::ScratchDir* certs_;
    static TestSupport::FakeHttps* onPremises_;
    static TestSupport::FakeHttps* cloud_;
    static TestSupport::FakeHttps* untrusted_;
};

TestSupport::ScratchDir* ServerlessTest::certs_;
TestSupport::FakeHttps* ServerlessTest::onPremises_;
TestSupport::FakeHttps* ServerlessTest::cloud_;
TestSupport::FakeHttps* ServerlessTest::untrusted_;

// Registration with user credentials takes four requests: a token for the user, a POST that
// registers the agent, a token for the client named in the reply, and a PUT under the returned
// registration id. The same client then goes through pass-through, probe and unregistration, so
// these steps depend on the state left by the earlier ones.
TEST_F(ServerlessTest, OnPremisesRegistration) {
    // Both token requests go to one path. The first rule has "times": 1, so it answers the user's
    // request and then leaves the path to the second rule, which answers the client's.
    onPremises_->SetRules(std::string(R"([{"method": "POST", "path": "/idp/token", "times": 1, "body": )") +
                          Json(TokenReply("user-token")) + R"(}, {"method": "POST", "path": "/idp/token", "body": )" +
                          Json(TokenReply("client-token")) +
                          R"(}, {"method": "POST", "path": "/api/agent_manager/v2/agent_registrations", "body": )" +
                          Json(kRegistrationReply) + "}]");
    Settings().unitName = "unit-a";
    tav_client_t* client = CreateTavClient();
    tav_register_info info{};
    info.server = "127.0.0.1";
    info.cloud = TAV_SERVER_ON_PREMISES;
    info.tenant_id = "t-given";
    info.deployment_tag = "tag/1";
    ASSERT_EQ(Code(tav_client_register_user_credentials(client, "us er", "p&w=d", &info)), 0);
    const auto sent = onPremises_->Requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "POST /idp/token");
    // The space, & and = must be escaped; a bare & in the password would split it into another
    // form field.
    EXPECT_EQ(sent[0].body, "grant_type=password&username=us%20er&password=p%26w%3Dd");
    EXPECT_EQ(sent[1].path, "/api/agent_manager/v2/agent_registrations");
    EXPECT_EQ(sent[1].Header("Authorization"), "bearer user-token");
    char id[64];
    size_t length;
    ASSERT_EQ(Code(tav_client_get_server_id(client, id, sizeof id, &length)), 0);
    // gethostname may leave a cut name without a terminator: the array is zeroed and one byte
    // larger than the size passed, so the text always ends.
    char host[65] = {};
    gethostname(host, 64);
    // Compared as whole text, so key order and the escaped slash in tag\/1 count too.
    EXPECT_EQ(sent[1].body,
              std::string("{\"core_version\":{\"current\":{\"build\":\"1\",\"release_id\":\"1.0.1\"}},"
                          "\"deployment_tag\":\"tag\\/1\",\"hostname\":\"") + host + "\",\"id\":\"" + id +
                  "\",\"platform\":{\"arch\":\"X64\",\"family\":\"LINUX\",\"name\":\"linux\"},"
                  "\"tenant_id\":\"t-given\",\"units\":[{\"name\":\"unit-a\",\"version\":{\"current\":"
                  "{\"build\":\"1\",\"release_id\":\"0.0.0\"}}}]}");
    // These credentials come from the registration reply, so this token can't be fetched any
    // earlier.
    EXPECT_EQ(sent[2].body, "grant_type=client_credentials&client_id=reg-client&client_secret=reg-secret");
    EXPECT_EQ(sent[3].method + " " + sent[3].path, "PUT /api/agent_manager/v2/agent_registrations/r-77");
    EXPECT_EQ(sent[3].Header("Authorization"), "bearer client-token");
    EXPECT_EQ(sent[3].body, sent[1].body);

    EXPECT_EQ(Copied(tav_client_registration_get_server_address, client), "https://127.0.0.1:9877");
    // The tenant from the reply replaces the "t-given" that the caller sent.
    EXPECT_EQ(Copied(tav_client_registration_get_tenant_id, client), "tenant-1");
    EXPECT_EQ(Copied(tav_client_registration_get_zmq_gateway_address, client), "tcp://gw:1");
    EXPECT_EQ(Copied(tav_client_registration_get_zmq_gateway_public_key, client), "gw-key");
    EXPECT_EQ(Copied(tav_client_get_oauth2_secret, client), "reg-secret");
    EXPECT_EQ(ReadYaml("var/vantel/oauth.yml"),
              "{\"client\": {\"id\": \"reg-client\", \"secret\": \"reg-secret\"}, \"idp\": "
              "{\"addr\": \"https://127.0.0.1:9877\", \"name\": \"idp-name\"}}\n");
    const std::string reg = ReadYaml("var/vantel/reg.yml");
    EXPECT_NE(reg.find("\"version\": 2"), std::string::npos) << reg;
    EXPECT_NE(reg.find("\"addresses\": [\"tcp://gw:1\"]"), std::string::npos) << reg;
    EXPECT_NE(reg.find("\"server\": \"https://127.0.0.1:9877\""), std::string::npos) << reg;

    // Pass-through: a 401 refreshes the token and sends once more; a 404 comes back.
    onPremises_->ClearRequests();
    onPremises_->SetRules(std::string(R"([{"path": "/api/x", "status": 401, "times": 1},
        {"path": "/api/x", "status": 404, "body": "gone"}, {"method": "POST", "path": "/idp/token", "body": )") +
                          Json(TokenReply("fresh-token")) + "}]");
    tav_http_request_t* request = nullptr;
    ASSERT_EQ(Code(tav_http_request_create("GET", "/api/x", nullptr, 0, &request)), 0);
    tav_http_response_t* response = nullptr;
    ASSERT_EQ(Code(tav_client_http_roundtrip(client, request, &response)), 0);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "gone");
    const auto passed = onPremises_->Requests();
    // First try, token request, second try. The 404 isn't retried and isn't an error of the call:
    // the code is 0 and the caller reads the status.
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_EQ(passed[0].Header("Authorization"), "bearer client-token");
    EXPECT_EQ(passed[2].Header("Authorization"), "bearer fresh-token");
    EXPECT_EQ(passed[2].Header("Expect"), "<none>");
    tav_http_response_free(response);
    tav_http_request_free(request);

    // Upstream probe and unregistration.
    UpstreamStatus status = client->client->GetUpstreamStatus();
    EXPECT_EQ(status.online, 1);
    EXPECT_EQ(onPremises_->Requests().back().method + " " + onPremises_->Requests().back().path,
              "HEAD /idp/authorize");
    onPremises_->ClearRequests();
    // The caller's token authorizes the removal, not the client's own, and the path carries the
    // agent id, not the registration id r-77.
    ASSERT_EQ(Code(tav_client_unregister_token(client, "admin-token", 1)), 0);
    const auto removed = onPremises_->Requests();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].method + " " + removed[0].path,
              std::string("DELETE /api/agent_manager/v2/agents/") + id);
    EXPECT_EQ(removed[0].Header("Authorization"), "bearer admin-token");
    std::string message;
    EXPECT_EQ(Code(tav_client_unregister_token(client, "t", 0), &message), 6);
    EXPECT_EQ(message, "Server URL is empty");
    tav_client_free(client);
    // A client created after the unregistration must not take up the old id.
    tav_client_t* next = CreateTavClient();
    char nextId[64];
    ASSERT_EQ(Code(tav_client_get_server_id(next, nextId, sizeof nextId, &length)), 0);
    EXPECT_STRNE(nextId, id);
    tav_client_free(next);
}

// The management port goes after the host of an address with a path, and the requests go
// below that path.
TEST_F(ServerlessTest, OnPremisesAddressWithAPath) {
    tav_client_t* client = RegisteredOnPremises("https://127.0.0.1/console", "/console");
    ASSERT_TRUE(client);
    const auto sent = onPremises_->Requests();
    // One request fewer than with user credentials: the token "t" is used as it is for the POST.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "POST /console/api/agent_manager/v2/agent_registrations");
    EXPECT_EQ(sent[1].path, "/console/idp/token");
    EXPECT_EQ(sent[2].method + " " + sent[2].path,
              "PUT /console/api/agent_manager/v2/agent_registrations/r-77");
    EXPECT_EQ(Copied(tav_client_registration_get_server_address, client), "https://127.0.0.1:9877/console");
    tav_client_free(client);
}

// The stages build on each other: a registration through the account lookup, a second one with a
// token, refused registrations that must change nothing, and two failed saves. The refusals need a
// registered client, since they compare its files and token with what was there before.
TEST_F(ServerlessTest, CloudRegistration) {
    // The address ends in a slash, yet the paths recorded below start with just one, so the client
    // has to join them without doubling it.
    const std::string lookupReply = "{\"server_url\":\"" + cloud_->Url() + "/\"}";
    // The trailing * lets the rule match the path with its ?login= query. User and client tokens
    // have separate paths here, so no "times" is needed.
    cloud_->SetRules(std::string(R"([{"method": "GET", "path": "/api/1/accounts*", "body": )") + Json(lookupReply) +
                     R"(}, {"method": "POST", "path": "/api/2/idp/token", "body": )" + Json(TokenReply("ut")) +
                     R"(}, {"method": "POST", "path": "/idp/token", "body": )" + Json(TokenReply("ct")) +
                     R"(}, {"method": "POST", "path": "/api/agent_manager/v2/agent_registrations", "body": )" +
                     Json(kRegistrationReply) + "}]");
    tav_client_t* client = CreateTavClient();
    tav_register_info info{};
    // info.server only borrows the pointer, so the string must stay alive as long as info is used.
    const std::string server = cloud_->Url();
    info.server = server.c_str();
    info.cloud = TAV_SERVER_CLOUD;
    info.origin = "https://origin";
    ASSERT_EQ(Code(tav_client_register_user_credentials(client, "me@x.org", "pw", &info)), 0);
    auto sent = cloud_->Requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].path, "/api/1/accounts?login=me%40x.org");
    EXPECT_EQ(sent[1].path, "/api/2/idp/token");
    EXPECT_EQ(sent[1].Header("Origin"), "https://origin");
    tav_server_type type;
    EXPECT_EQ(Code(tav_client_registration_get_server_type(client, &type)), 0);
    EXPECT_EQ(type, TAV_SERVER_CLOUD);
    client->client->GetUpstreamStatus();
    EXPECT_EQ(cloud_->Requests().back().path, "/.ping");

    // A token: no lookup, the token itself as authorization.
    cloud_->ClearRequests();
    ASSERT_EQ(Code(tav_client_register_token(client, "reg-token", &info)), 0);
    sent = cloud_->Requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].path, "/api/agent_manager/v2/agent_registrations");
    EXPECT_EQ(sent[0].Header("Authorization"), "bearer reg-token");

    // Failures leave the files and the token as they were.
    const std::string reg = ReadBytes("var/vantel/reg.yml");
    const std::string oauth = ReadBytes("var/vantel/oauth.yml");
    const std::string token = client->client->CurrentAccessToken();
    // The rules for the cloud fake, the expected code and the start of the message; the rest of
    // the message isn't compared.
    struct Failure {
        std::string rules;
        int code;
        const char* prefix;
    };
    // Two rules without the enclosing brackets, so that a case can add its own rule and close the
    // list.
    const std::string tokens = std::string(R"({"method": "GET", "path": "/api/1/accounts*", "body": )") +
                               Json(lookupReply) + R"(}, {"method": "POST", "path": "/api/2/idp/token", "body": )" +
                               Json(TokenReply("ut")) + "}";
    // The lookup names an http address, the registration gets a 401, or its reply lacks the
    // tenant. The outer code is 7 each time; the inner codes of the last two, 5 and 4, show only
    // in the message.
    const Failure failures[] = {
        {R"([{"method": "GET", "path": "/api/1/accounts*", "body": "{\"server_url\":\"http://127.0.0.1:1\"}"}])",
         7, "internal error has occured: the account's server 'http://127.0.0.1:1' is not an https"},
        {"[" + tokens + R"(, {"method": "POST", "path": "/api/agent_manager/v2/agent_registrations", "status": 401}])",
         7, "internal error has occured: \n\tError Code: 5"},
        {"[" + tokens + R"(, {"method": "POST", "path": "/api/agent_manager/v2/agent_registrations", "body": "{\"oauth\":{\"client_id\":\"a\",\"client_secret\":\"s\"}}"}])",
         7, "internal error has occured: \n\tError Code: 4\n\tDescription: can't find 'tenant'"},
    };
    bool first = true;
    for (const auto& failure : failures) {
        cloud_->SetRules(failure.rules);
        cloud_->ClearRequests();
        std::string message;
        EXPECT_EQ(Code(tav_client_register_user_credentials(client, "me@x.org", "pw", &info), &message),
                  failure.code);
        EXPECT_EQ(message.rfind(failure.prefix, 0), 0u) << message;
        // The third reply holds a client secret, which must not be quoted in the error text.
        EXPECT_EQ(message.find("client_secret\":\"s"), std::string::npos) << message;
        EXPECT_EQ(ReadBytes("var/vantel/reg.yml"), reg);
        EXPECT_EQ(ReadBytes("var/vantel/oauth.yml"), oauth);
        EXPECT_EQ(client->client->CurrentAccessToken(), token);
        // The refused http:// address never saw the password: only the lookup was sent.
        if (first) {
            EXPECT_EQ(cloud_->Requests().size(), 1u);
        }
        first = false;
    }

    std::string message;
    const std::string untrusted = untrusted_->Url();
    info.server = untrusted.c_str();
    // The certificate is refused while connecting, which gives code 3 instead of 7.
    EXPECT_EQ(Code(tav_client_register_token(client, "t", &info), &message), 3);
    EXPECT_EQ(message.rfind("can't register a new agent: ", 0), 0u) << message;

    info.server = server.c_str();
    // These replies would let the registration succeed, so the failures below can only come from
    // saving.
    cloud_->SetRules(std::string(R"([{"method": "POST", "path": "/idp/token", "body": )") + Json(TokenReply("ct")) +
                     R"(}, {"method": "POST", "path": "/api/agent_manager/v2/agent_registrations", "body": )" +
                     Json(kRegistrationReply) + "}]");
    // Root writes through any mode: a regular file where the directory belongs stops the save.
    TestSupport::ShellOutput("mv " + FilePath("var/vantel") + " " + FilePath("var/saved") +
                             " && touch " + FilePath("var/vantel"));
    EXPECT_EQ(Code(tav_client_register_token(client, "t", &info), &message), 7);
    TestSupport::ShellOutput("rm " + FilePath("var/vantel") + " && mv " + FilePath("var/saved") + " " +
                             FilePath("var/vantel"));
    EXPECT_EQ(message.rfind("can't save a registration data: ", 0), 0u) << message;
    // A directory where "oauth" belongs stops the save before "reg" changes.
    const std::string regBefore = ReadBytes("var/vantel/reg.yml");
    TestSupport::ShellOutput("mv " + FilePath("var/vantel/oauth.yml") + " " + FilePath("var/saved") +
                             " && mkdir " + FilePath("var/vantel/oauth.yml"));
    EXPECT_EQ(Code(tav_client_register_token(client, "t", &info), &message), 7);
    TestSupport::ShellOutput("rmdir " + FilePath("var/vantel/oauth.yml") + " && mv " + FilePath("var/saved") +
                             " " + FilePath("var/vantel/oauth.yml"));
    EXPECT_EQ(message, "can't save a registration data: Failed to save config at '" +
                           FilePath("var/vantel/oauth.yml") + "': Is a directory");
    EXPECT_EQ(ReadBytes("var/vantel/reg.yml"), regBefore);
    tav_client_free(client);
}

// Eight threads with 20 rounds each send 160 requests through one client. They only count
// failures, and the count is checked after the join, before the client is freed.
TEST_F(ServerlessTest, ThreadsShareOneClient) {
    tav_client_t* client = RegisteredOnPremises("127.0.0.1", "");
    ASSERT_TRUE(client);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                tav_http_request_t* request = nullptr;
                tav_http_request_create("POST", "/api/data", "x", 1, &request);
                tav_http_response_t* response = nullptr;
                if (Code(tav_client_http_roundtrip(client, request, &response)) != 0 || response->status != 200)
                    ++failures;
                tav_http_response_free(response);
                tav_http_request_free(request);
                tav_bool_t registered = 0;
                if (Code(tav_client_is_registered(client, &registered)) != 0 || !registered) ++failures;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    tav_client_free(client);
}

TEST_F(ServerlessTest, ProxySettingAndUnreachableUpstream) {
    tav_client_t* client = CreateTavClient();
    // The empty string is a setting of its own, unlike the null fields after it: it is saved and
    // read back as "". The cast is needed because the field is a plain char pointer.
    tav_http_proxy_t proxy{const_cast<char*>(""), nullptr, nullptr};
    EXPECT_EQ(Code(tav_client_set_proxy(client, &proxy)), 0);
    EXPECT_EQ(ReadYaml("var/vantel/http-proxy.yaml"), "{\"http-proxy\": \"\"}\n");
    tav_http_proxy_t* read = nullptr;
    EXPECT_EQ(Code(tav_client_get_proxy(client, &read)), 0);
    EXPECT_STREQ(read->http, "");
    tav_http_proxy_free(read);
    std::string message;
    tav_http_request_t* request = nullptr;
    tav_http_request_create("GET", "/x", nullptr, 0, &request);
    tav_http_response_t* response = nullptr;
    // Without a registration there is no server to send to, so the call fails with 14.
    EXPECT_EQ(Code(tav_client_http_roundtrip(client, request, &response), &message), 14);
    EXPECT_EQ(message, "vantel is not registered");
    tav_http_request_free(request);
    tav_client_free(client);
}

}  // namespace
