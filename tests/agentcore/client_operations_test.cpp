/*
 * Drives a connected client against a scripted fake service and checks both the requests its
 * operations send and what they make of the replies. The fixture connects first and then clears
 * the recorded requests, so indexes and counts in a test begin with its own calls. A test scripts
 * a reply, calls an operation, often through Guarded to turn a thrown error into a code, and then
 * looks at the result or at the recorded requests. The newest rules decide the reply, which lets
 * one test walk through several bodies for the same path. Settings() outlives the fixture, so
 * changes made there must be undone after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agentcore/client.h"
#include "agentcore/fake_service.h"
#include "agentcore/library.h"
#include "agentcore/log_capture.h"
#include "support/scratch_dir.h"

namespace {

using namespace Tav;

class OperationsTest : public testing::Test {
  protected:
    // The home path has to be set before the client is made and connected, and it is the same
    // directory the fake was given. Clearing the requests last hides those of Connect(); without
    // it sent[0] would be one of them.
    void SetUp() override {
        Settings().homePath = home_.Path();
        client_ = std::make_unique<TavClient>(CreateTavConnection("", 4));
        client_->Connect();
        fake_.ClearRequests();
    }
    // Runs before the members are destroyed. The unit name is cleared here although only one test
    // sets it, so that test can end early on a failed assertion without passing the name on to the
    // next one.
    void TearDown() override {
        Settings().homePath.clear();
        Settings().unitName.clear();
    }
    // Scripts one reply body for GET <path>.
    void Reply(const std::string& path, const std::string& body, int status = 200) const {
        // The body is itself a text inside the JSON rule, so picojson quotes and escapes it:
        // {"id":"abcd"} goes in as "{\"id\":\"abcd\"}". The path is pasted in unescaped and must
        // hold no quote or backslash.
        fake_.SetRules("[{\"method\": \"GET\", \"path\": \"" + path + "\", \"status\": " +
                       std::to_string(status) + ", \"body\": " + picojson::value(body).serialize() + "}]");
    }
    // Runs the call as the flat interface does: the error code, 0 on success.
    static int Guarded(const std::function<void()>& call, std::string* message = nullptr) {
        // A null result means success. Otherwise the error belongs to this function, so its code
        // and message are copied out before it is freed; a null message is read as an empty text.
        tav_error_t* error = RunGuarded(call);
        if (!error) return 0;
        const int code = error->code;
        if (message) *message = error->message ? error->message : "";
        tav_error_free(error);
        return code;
    }
    // Reads one text through a getter that fills a caller's buffer. A failure comes back as "!"
    // and the code, such as "!4", so it shows up in the comparison with the expected text. The
    // buffer starts as "x" so that a getter that writes nothing is not mistaken for one that gives
    // an empty text.
    std::string Copied(void (TavClient::*getter)(char*, size_t, size_t*)) {
        char buffer[256] = "x";
        size_t length = 0;
        const int code = Guarded([&] { (client_.get()->*getter)(buffer, sizeof buffer, &length); });
        return code ? "!" + std::to_string(code) : buffer;
    }

    // The order of these members matters: the fake is built from the path of home_, and
    // destruction runs backwards, so the client goes first, then the fake, then the directory.
    TestSupport::ScratchDir home_{"vantel-home"};
    TestSupport::FakeAgentCore fake_{home_.Path()};
    std::unique_ptr<TavClient> client_;
};

TEST_F(OperationsTest, RegistrationReplies) {
    Reply("/api/agent/v1/registration",
          R"({"cloud":true,"server":"","tenantId":"","tenantUUID":""})");
    // The cloud flag alone does not make the client registered. The answer turns true below with
    // no new connection, because the changed reply is fetched again; the missing clusterId reads
    // as empty instead of failing.
    EXPECT_FALSE(client_->IsRegistered());
    EXPECT_TRUE(client_->RegistrationIsCloud());
    EXPECT_EQ(Copied(&TavClient::RegistrationGetClusterId), "");
    Reply("/api/agent/v1/registration",
          R"({"cloud":false,"server":"https://m","tenantId":"t","tenantUUID":"u","clusterId":"c"})");
    EXPECT_TRUE(client_->IsRegistered());
    EXPECT_EQ(Copied(&TavClient::RegistrationGetServerAddress), "https://m");
    EXPECT_EQ(Copied(&TavClient::RegistrationGetTenantUUID), "u");
    EXPECT_EQ(Copied(&TavClient::RegistrationGetClusterId), "c");
    // A wrong type, a missing tenantId and a reply that is no object all give 4, while a missing
    // tenantUUID has a code of its own, 7.
    const std::pair<const char*, int> bad[] = {
        {R"({"cloud":"yes","server":"s","tenantId":"t","tenantUUID":"u"})", 4},
        {R"({"cloud":true,"server":"s","tenantUUID":"u"})", 4},
        {R"({"cloud":true,"server":"s","tenantId":"t"})", 7},
        {"[]", 4},
    };
    for (const auto& [body, code] : bad) {
        Reply("/api/agent/v1/registration", body);
        EXPECT_EQ(Guarded([&] { client_->IsRegistered(); }), code) << body;
    }
}

TEST_F(OperationsTest, GatewayEnvironmentAndStatusReplies) {
    // The address is the first text in the list: in [1,"a","b"] the number is passed over and "a"
    // is returned. An empty list and a null reply both give empty text, not an error.
    Reply("/api/agent/v1/registration/zmq", R"({"addresses":[1,"a","b"],"publicKey":"pk"})");
    EXPECT_EQ(Copied(&TavClient::RegistrationGetZmqGatewayAddress), "a");
    EXPECT_EQ(Copied(&TavClient::RegistrationGetZmqGatewayPublicKey), "pk");
    Reply("/api/agent/v1/registration/zmq", R"({"addresses":[]})");
    EXPECT_EQ(Copied(&TavClient::RegistrationGetZmqGatewayAddress), "");
    Reply("/api/agent/v1/registration/zmq", "null");
    EXPECT_EQ(Copied(&TavClient::RegistrationGetZmqGatewayPublicKey), "");

    Reply("/api/agent/v1/env", "null");
    // The fields of the result are empty texts, not null pointers, even when the reply has no
    // settings at all. In the next reply the number given for https counts as absent and leaves
    // the other two fields intact.
    tav_http_proxy_t* proxy = client_->GetProxyConfig();
    EXPECT_STREQ(proxy->http, "");
    EXPECT_STREQ(proxy->no_proxy, "");
    tav_http_proxy_free(proxy);
    Reply("/api/agent/v1/env", R"({"proxy":{"http":"h","https":5,"noProxy":"a,b"}})");
    proxy = client_->GetProxyConfig();
    EXPECT_STREQ(proxy->http, "h");
    EXPECT_STREQ(proxy->https, "");
    EXPECT_STREQ(proxy->no_proxy, "a,b");
    tav_http_proxy_free(proxy);

    Reply("/api/agent/v1/env?unit=u1", "null");
    UnitEnvironment* environment = client_->GetUnitEnv("u1");
    EXPECT_STREQ(environment->workingDirectory, "");
    // The texts are separate allocations, so they are freed one by one while the structure that
    // points to them still exists, and the structure last.
    for (char* text : {environment->workingDirectory, environment->libraryDirectory,
                       environment->logDirectory, environment->tempDirectory,
                       environment->configDirectory})
        std::free(text);
    std::free(environment);

    std::string message;
    // A null upstream is a state of its own, reported as 14 with a message. An upstream object
    // lacking one of its two flags is a malformed reply, 4.
    Reply("/api/agent/v1/status", R"({"upstream":null})");
    EXPECT_EQ(Guarded([&] { client_->GetUpstreamStatus(); }, &message), 14);
    EXPECT_EQ(message, "vantel is not registered");
    Reply("/api/agent/v1/status", R"({"upstream":{"online":true}})");
    EXPECT_EQ(Guarded([&] { client_->GetUpstreamStatus(); }), 4);
    Reply("/api/agent/v1/status", R"({"upstream":{"online":true,"connected":false}})");
    const UpstreamStatus status = client_->GetUpstreamStatus();
    EXPECT_EQ(status.online, 1);
    EXPECT_EQ(status.connected, 0);

    Reply("/api/agent/v1/id", R"({"id":"abcd"})");
    char buffer[5];
    size_t length = 0;
    // "abcd" needs 5 bytes with its terminating NUL. A size of 4 fails with 11 but still reports
    // the 5 in length, so a caller can allocate that much and ask again, as the next call does.
    EXPECT_EQ(Guarded([&] { client_->GetServerId(buffer, 4, &length); }), 11);
    EXPECT_EQ(length, 5u);
    client_->GetServerId(buffer, 5, &length);
    EXPECT_STREQ(buffer, "abcd");
}

// A reply the client cannot use is logged without the secrets it may hold: a cut-off proxy
// setting with its login, a malformed registration whose server address carries one.
TEST_F(OperationsTest, UnusableRepliesAreLoggedWithoutTheirSecrets) {
    // Each body is unusable in a different way: JSON that stops early, a text where a flag belongs
    // at the top level, and the same inside a nested object.
    const std::tuple<const char*, const char*, std::function<void(TavClient&)>> cases[] = {
        {"/api/agent/v1/env", R"({"proxy":{"http":"http://u:Pr0xyPass@p:3128")",
         [](TavClient& client) { tav_http_proxy_free(client.GetProxyConfig()); }},
        {"/api/agent/v1/registration", R"({"cloud":"yes","server":"https://u:Pr0xyPass@m","tenantId":"t"})",
         [](TavClient& client) { client.IsRegistered(); }},
        {"/api/agent/v1/status", R"({"upstream":{"online":"http://u:Pr0xyPass@p"}})",
         [](TavClient& client) { client.GetUpstreamStatus(); }},
    };
    for (const auto& [path, body, call] : cases) {
        // A new capture for each case keeps the log of one reply from satisfying or failing the
        // checks of the next.
        TestSupport::LibraryLogCapture log(kLogDebug);
        Reply(path, body);
        EXPECT_EQ(Guarded([&] { call(*client_); }), 4) << path;
        // The quote mark shows that a reply was in fact logged; with an empty log the search for
        // the password below would pass without proving anything.
        EXPECT_NE(log.All().find("'"), std::string::npos) << path;
        EXPECT_EQ(log.All().find("Pr0xyPass"), std::string::npos) << path << ": " << log.All();
    }
}

TEST_F(OperationsTest, RequestsSent) {
    // Only the registration request is scripted, so the token request that follows it gets the
    // fake's usual answer.
    fake_.SetRules(R"([{"method": "PUT", "path": "/api/agent/v1/registration",
        "body": "{\"cloud\":false,\"server\":\"s\",\"tenantId\":\"t\",\"tenantUUID\":\"u\"}"}])");
    tav_register_info info{};
    info.server = "https://m/";
    info.cloud = TAV_SERVER_CLOUD;
    // Registering with a user and password also fetches a new access token, hence two requests for
    // one call and a token that differs from this one.
    const std::string before = client_->CurrentAccessToken();
    client_->RegisterUserCredentials("u", "p", nullptr, info);
    auto sent = fake_.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Header("X-Forward-Authorization"), "Basic dTpw");
    // Compared byte for byte: the keys are in alphabetical order, slashes are escaped, and the
    // fields left unset in info are sent as empty texts.
    EXPECT_EQ(sent[0].body, R"({"clean":false,"cloud":true,"clusterId":"","server":"https:\/\/m\/","tenantId":""})");
    EXPECT_EQ(sent[1].path, "/idp/token");
    EXPECT_NE(client_->CurrentAccessToken(), before);
    fake_.ClearRequests();
    // Two calls make two requests here, so neither of them fetches a token.
    client_->RegisterToken("regtoken", info);
    client_->RefreshRegistration();
    sent = fake_.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Header("X-Forward-Authorization"), "Bearer regtoken");
    EXPECT_EQ(sent[1].body, "{}");
    EXPECT_EQ(sent[1].Header("X-Forward-Authorization"), "<none>");

    fake_.ClearRequests();
    fake_.SetRules(R"([{"path": "*", "body": "{}"}])");
    client_->UnregisterUserCredentials("u", "p", "42", true);
    client_->UnregisterToken("tk", false);
    client_->Unregister(false);
    // Null fields are sent as empty texts. The cast is needed because the structure holds
    // non-const pointers; it is never passed to tav_http_proxy_free, which would free a literal.
    tav_http_proxy_t proxy{nullptr, const_cast<char*>("hs"), nullptr};
    client_->SetProxyConfig(&proxy);
    // Must come before NotifyReady, whose request path ends in this name.
    Settings().unitName = "unit-9";
    client_->NotifyReady("10.0.0.1", 8081);
    sent = fake_.Requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "DELETE /api/agent/v1/registration?force=true");
    // Passing a third text changes the scheme from Basic, used when it was null above, to Totp.
    EXPECT_EQ(sent[0].Header("X-Forward-Authorization"), "Totp dTpwOjQy");
    EXPECT_EQ(sent[1].path, "/api/agent/v1/registration?force=false");
    EXPECT_EQ(sent[1].Header("X-Forward-Authorization"), "Bearer tk");
    EXPECT_EQ(sent[2].Header("X-Forward-Authorization"), "<none>");
    EXPECT_EQ(sent[3].body, R"({"http":"","https":"hs","noProxy":""})");
    EXPECT_EQ(sent[4].method + " " + sent[4].path, "PUT /api/agent/v1/units/unit-9");
    EXPECT_EQ(sent[4].body, R"({"location":"http://10.0.0.1:8081"})");
}

TEST_F(OperationsTest, PassThroughRoundtrip) {
    TavRequest put;
    put.method = "PUT";
    put.path = "/upstream/thing";
    put.body = "data";
    tav_http_response_t* response = nullptr;
    // A 404 whose domain is UPSTREAM is an answer to the caller's request: it is handed over with
    // status, headers and body, and no error is thrown. The caller owns the response and deletes
    // it.
    fake_.SetRules(R"([{"path": "/upstream/thing", "status": 404, "headers": {"X-Up": "1"},
        "body": "{\"domain\":\"UPSTREAM\"}"}])");
    client_->HttpRoundtrip(put, &response, 1);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "{\"domain\":\"UPSTREAM\"}");
    EXPECT_NE(std::find(response->headers.begin(), response->headers.end(), "X-Up: 1"),
              response->headers.end());
    delete response;
    auto sent = fake_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + client_->CurrentAccessToken());
    EXPECT_EQ(sent[0].Header("Expect"), "<none>");  // "Expect:" tells curl to send none
    EXPECT_EQ(sent[0].body, "data");

    TavRequest get;
    get.method = "GET";
    get.path = "/upstream/thing";
    fake_.ClearRequests();
    fake_.SetRules(R"([{"path": "/upstream/thing", "body": "{}"}])");
    client_->HttpRoundtrip(get, &response, 1);
    delete response;
    EXPECT_EQ(fake_.Requests()[0].Header("Expect"), "<none>");

    // With 700 ms the first wait takes 500 and the second only the remaining 200, so the third
    // attempt is the last. Unlike the 404 above, a 500 from the AGENT_CORE domain is repeated and
    // ends as error 15.
    get.retryPolicy.budget = 700;
    fake_.SetRules(R"([{"path": "/upstream/thing", "status": 500,
        "body": "{\"domain\":\"AGENT_CORE\"}"}])");
    fake_.ClearRequests();
    EXPECT_EQ(Guarded([&] { client_->HttpRoundtrip(get, &response, 1); }), 15);
    EXPECT_EQ(fake_.Requests().size(), 3u);  // 0, 500 and 700 ms

    // The first rule is used up after one reply, so the repeated request falls to the second. The
    // call, the token request and the call with the new token make three.
    fake_.SetRules(R"([{"path": "/upstream/thing", "status": 401, "times": 1,
        "body": "{\"domain\":\"ACCESS\"}"}, {"path": "/upstream/thing", "body": "{}"}])");
    fake_.ClearRequests();
    client_->HttpRoundtrip(get, &response, 1);
    EXPECT_EQ(response->status, 200);
    delete response;
    sent = fake_.Requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].path, "/idp/token");
    EXPECT_EQ(sent[2].Header("Authorization"), "Bearer " + client_->CurrentAccessToken());
}

// A 401 that the refreshed token does not cure comes back as the response; a refresh that
// fails is the error of the pass-through, with the token reply's status and its masked body.
TEST_F(OperationsTest, PassThroughWhoseRefreshDoesNotHelp) {
    TavRequest get;
    get.method = "GET";
    get.path = "/upstream/thing";
    tav_http_response_t* response = nullptr;
    // Without "times" the rule answers every attempt. Three requests then show that the token is
    // refreshed once and not again after the second 401.
    fake_.SetRules(
        R"([{"path": "/upstream/thing", "status": 401, "body": "{\"domain\":\"ACCESS\"}"}])");
    fake_.ClearRequests();
    EXPECT_EQ(Guarded([&] { client_->HttpRoundtrip(get, &response, 1); }), 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 401);
    delete response;
    // Reset so that the check after the failing call can tell that no response was handed out.
    response = nullptr;
    auto sent = fake_.Requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].path, "/idp/token");
    EXPECT_EQ(sent[2].Header("Authorization"), "Bearer " + client_->CurrentAccessToken());

    fake_.SetRules(
        R"([{"path": "/upstream/thing", "status": 401, "body": "{\"domain\":\"ACCESS\"}"},
        {"method": "POST", "path": "/idp/token", "status": 500,
         "body": "{\"error\":\"down\",\"client_secret\":\"leak-1\"}"}])");
    fake_.ClearRequests();
    TestSupport::LibraryLogCapture log;
    std::string message;
    EXPECT_EQ(Guarded([&] { client_->HttpRoundtrip(get, &response, 1); }, &message), 15);
    EXPECT_EQ(response, nullptr);
    EXPECT_NE(message.find("\"error\":\"down\""), std::string::npos) << message;
    EXPECT_EQ(message.find("leak-1"), std::string::npos) << message;
    EXPECT_EQ(log.All().find("leak-1"), std::string::npos) << log.All();
    // The rejected call and one token request: a failed refresh is not repeated, nor is the call
    // sent again.
    EXPECT_EQ(fake_.Requests().size(), 2u);
}

}  // namespace
