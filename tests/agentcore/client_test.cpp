/*
 * Tests how a client gets, renews and recovers its credentials, using a fake service reachable
 * over a Unix socket and over TCP. Connecting generally obtains an OAuth client first and then
 * exchanges it for an access token; the tests follow this path through the recorded requests,
 * reject chosen steps by rule and check which steps are repeated. Later tests restart the fake on
 * another port or call Reconnect directly, to show that a client connects again in its original
 * mode with the values it kept. The home path and the reconnection policy are process-wide
 * settings, set before and restored after each test.
 */
#include "agentcore/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agentcore/codec.h"
#include "agentcore/fake_service.h"
#include "agentcore/log_capture.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using namespace Tav;
using TestSupport::RecordedRequest;

// Gives the code of a thrown TavErrorException, or 0 when the call returns. Other exceptions pass
// through and fail the test. The description is written only on failure, so it keeps its old text
// after a success.
int CodeOf(const std::function<void()>& call, std::string* description = nullptr) {
    try {
        call();
    } catch (const TavErrorException& error) {
        if (description) *description = error.description();
        return error.code();
    }
    return 0;
}

class ClientTest : public testing::Test {
  protected:
    void SetUp() override {
        Settings().homePath = home_.Path();
        // Some tests shorten this policy, so it is set here and put back in TearDown.
        Settings().reconnectPolicy = RetryPolicy{15000, {}, nullptr};
        // Makes the key pair in the fake's own directory, where the tests that need a known pair
        // load it. The private key comes first because the public one is derived from it, and &&
        // stops the chain at the first failure.
        TestSupport::ShellOutput("cd " + fake_.State() + "/tmp && openssl genpkey -algorithm RSA "
                                 "-pkeyopt rsa_keygen_bits:2048 -out shared.prv 2>/dev/null && "
                                 "openssl pkey -in shared.prv -pubout -out shared.pub");
    }
    void TearDown() override {
        Settings().homePath.clear();
        Settings().reconnectPolicy = RetryPolicy{15000, {}, nullptr};
    }
    std::unique_ptr<TavClient> NewClient() {
        return std::make_unique<TavClient>(CreateTavConnection("", 8));
    }
    // Requests after the connection's first status query.
    std::vector<RecordedRequest> Sent() {
        auto all = fake_.Requests();
        std::vector<RecordedRequest> rest;
        // Drops status requests over the Unix socket wherever they stand in the list, so the
        // counts in the tests do not depend on how often the client looks up the service's
        // location.
        for (const auto& request : all)
            if (!(request.via == "unix" && request.path == "/api/agent/v1/status")) rest.push_back(request);
        return rest;
    }
    static std::string Line(const RecordedRequest& request) {
        return request.via + " " + request.method + " " + request.path;
    }
    // An ordinary authorized request, used throughout as a probe: it succeeds only if the client's
    // token and location work or can be renewed on the way. Errors are thrown to the caller.
    std::string ServerId(TavClient& client) {
        char buffer[64];
        size_t length = 0;
        client.GetServerId(buffer, sizeof buffer, &length);
        return buffer;
    }

    // The directory must exist before the fake that uses it. The capture records at debug level
    // from before a test creates its first client, so the log checks cover connecting too.
    TestSupport::ScratchDir home_{"vantel-home"};
    TestSupport::FakeAgentCore fake_{home_.Path()};
    TestSupport::LibraryLogCapture log_{kLogDebug};
};

TEST_F(ClientTest, ConnectModes) {
    {
        auto client = NewClient();
        client->Connect();
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 2u);
        // Single sign-on registers its OAuth client over the Unix socket and sends no
        // Authorization header; the token request already goes over TCP.
        EXPECT_EQ(Line(sent[0]), "unix POST /idp/clients");
        EXPECT_EQ(sent[0].Header("Authorization"), "<none>");
        EXPECT_EQ(Line(sent[1]), "tcp POST /idp/token");
        EXPECT_EQ(client->Mode(), TavClient::ConnectMode::SingleSignOn);
        EXPECT_EQ(client->CurrentAccessToken().rfind("access-token-", 0), 0u);
    }
    fake_.ClearRequests();
    std::pair<std::string, std::string> known;
    {
        auto client = NewClient();
        // The colon in the password must survive: a Basic header is split at its first colon only,
        // so "admin:pa:ss" still means user "admin" and password "pa:ss".
        client->ConnectWithCredentials("admin", "pa:ss");
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(Line(sent[0]), "tcp POST /idp/clients");
        EXPECT_EQ(sent[0].Header("Authorization"), "Basic " + Base64Encode("admin:pa:ss"));
        // Kept for the block that connects with an existing OAuth client, which needs one that the
        // fake has already registered.
        known = client->GetOAuthClient();
    }
    fake_.ClearRequests();
    {
        auto client = NewClient();
        client->ConnectWithToken("given-token");
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].Header("Authorization"), "Bearer given-token");
    }
    fake_.ClearRequests();
    {
        auto client = NewClient();
        client->ConnectWithClient(known.first, known.second);
        const auto sent = Sent();
        // With an OAuth client at hand there is nothing to register, so the token request is the
        // only one.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Line(sent[0]), "tcp POST /idp/token");
        EXPECT_NE(sent[0].body.find("client_id=" + known.first), std::string::npos);
        EXPECT_EQ(client->Mode(), TavClient::ConnectMode::OAuthClient);
    }
    fake_.ClearRequests();
    {
        auto client = NewClient();
        // A null pair makes the client find the shared key files by itself, and for that it asks
        // for the environment first. This is the extra request compared with the other modes.
        client->ConnectWithKeyPair(nullptr);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(Line(sent[0]), "tcp GET /api/agent/v1/env");
        EXPECT_EQ(Line(sent[1]), "tcp POST /idp/clients");
        EXPECT_EQ(sent[1].Header("Authorization").rfind("Bearer pki.", 0), 0u);
        EXPECT_EQ(Line(sent[2]), "tcp POST /idp/token");
        EXPECT_EQ(client->Mode(), TavClient::ConnectMode::KeyPair);
    }
    fake_.ClearRequests();
    {
        // A pair the fake does not know is refused: the assertion is really checked.
        TestSupport::ScratchDir other("other-key");
        TestSupport::ShellOutput("cd " + other.Path() + " && openssl genpkey -algorithm RSA "
                                 "-pkeyopt rsa_keygen_bits:2048 -out shared.prv 2>/dev/null && "
                                 "openssl pkey -in shared.prv -pubout -out shared.pub");
        // The loaded pair has its own release function, so the pointer carries it as its deleter;
        // the pair stays alive until after the connection attempt.
        std::unique_ptr<RsaKeyPair, void (*)(RsaKeyPair*)> pair(LoadSharedKeyPair(other.Path()),
                                                              &FreeRsaKeyPair);
        auto client = NewClient();
        Settings().reconnectPolicy = RetryPolicy{1, {}, nullptr};
        EXPECT_EQ(CodeOf([&] { client->ConnectWithKeyPair(pair.get()); }), 5);
    }
}

TEST_F(ClientTest, TokenRefreshOnRejectedToken) {
    auto client = NewClient();
    client->Connect();
    const std::string before = client->CurrentAccessToken();
    // One rejection: the request, a token request and the repeated request make three, and the
    // last carries the new token.
    fake_.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/id", "status": 401, "times": 1,
        "body": "{\"domain\":\"ACCESS\",\"code\":\"EXPIRED\"}"}])");
    fake_.ClearRequests();
    EXPECT_EQ(ServerId(*client), "agent-id-1");
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Line(sent[1]), "tcp POST /idp/token");
    EXPECT_NE(client->CurrentAccessToken(), before);
    EXPECT_EQ(sent[2].Header("Authorization"), "Bearer " + client->CurrentAccessToken());

    // Two rejections: the repeated request fails as well, and the count stays at three because a
    // call refreshes its token only once. The domain AGENT_CORE leads to a refresh just as ACCESS
    // does.
    fake_.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/id", "status": 401, "times": 2,
        "body": "{\"domain\":\"AGENT_CORE\",\"code\":\"EXPIRED\"}"}])");
    fake_.ClearRequests();
    EXPECT_EQ(CodeOf([&] { ServerId(*client); }), 5);
    EXPECT_EQ(Sent().size(), 3u);

    // A 401 from the UPSTREAM domain says nothing about this client's token, so it is reported
    // after one request with no refresh.
    fake_.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/id", "status": 401,
        "body": "{\"domain\":\"UPSTREAM\",\"code\":\"X\"}"}])");
    fake_.ClearRequests();
    EXPECT_EQ(CodeOf([&] { ServerId(*client); }), 5);
    EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(ClientTest, InvalidClientOnTheTokenRequest) {
    auto client = NewClient();
    client->Connect();
    const std::string firstId = client->GetOAuthClient().first;
    // INVALID_CLIENT rejects the OAuth client itself, so a new token request alone would not help.
    // The client obtains another OAuth client, hence the changed id, and then the token.
    fake_.SetRules(R"([{"method": "POST", "path": "/idp/token", "status": 401, "times": 1,
        "body": "{\"domain\":\"ACCESS\",\"code\":\"INVALID_CLIENT\"}"}])");
    char buffer[128];
    size_t length = 0;
    client->GetAuthToken(buffer, nullptr, sizeof buffer, &length);
    EXPECT_NE(client->GetOAuthClient().first, firstId);
    // Without a scope the token handed out is also the one the client keeps for its own requests.
    EXPECT_EQ(client->CurrentAccessToken(), buffer);

    auto never = NewClient();
    fake_.SetRules(R"([{"method": "POST", "path": "/idp/token", "status": 401,
        "body": "{\"domain\":\"ACCESS\",\"code\":\"INVALID_CLIENT\"}"}])");
    fake_.ClearRequests();
    // This client was given its OAuth client and has no other credentials to register a new one.
    // It gives up after a single request and keeps no id.
    EXPECT_EQ(CodeOf([&] { never->ConnectWithClient("nobody", "nothing"); }), 5);
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(never->GetOAuthClient().first, "");
    size_t outLength = 0;
    char one[1];
    never->GetClientOAuth2Id(one, 1, &outLength);
    // An empty id still needs one byte for the terminating NUL, which is why a buffer of size 1 is
    // enough.
    EXPECT_EQ(outLength, 1u);
    EXPECT_EQ(CodeOf([&] { never->GetAuthToken(buffer, "s", sizeof buffer, &length); }), 5);
}

TEST_F(ClientTest, GlobalTokenExchange) {
    auto client = NewClient();
    client->Connect();
    const std::string before = client->CurrentAccessToken();
    char buffer[128];
    size_t length = 0;
    fake_.SetRules(R"([{"method": "POST", "path": "/idp/token", "status": 400, "times": 1,
        "body": "{\"domain\":\"ACCESS\",\"code\":\"BAD\"}"}])");
    fake_.ClearRequests();
    client->GetGlobalAuthToken(buffer, "scope1", sizeof buffer, &length);
    EXPECT_EQ(std::string(buffer).rfind("global-token-", 0), 0u);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 3u);  // exchange (400), refresh, exchange
    // The access token itself is the assertion that is exchanged for the global token, with the
    // scope appended.
    EXPECT_NE(sent[0].body.find("jwt-bearer&assertion=" + before + "&scope=scope1"), std::string::npos);
    EXPECT_NE(sent[1].body.find("client_credentials"), std::string::npos);
    const std::string refreshed = client->CurrentAccessToken();
    EXPECT_NE(refreshed, before);
    // The second exchange must be built anew with the refreshed token; repeating the first body
    // would present the rejected one again.
    EXPECT_NE(sent[2].body.find("assertion=" + refreshed), std::string::npos);
    // Without "times" the refresh meets the same 400, since it goes to the same path as the
    // exchange. The call then ends with 16.
    fake_.SetRules(R"([{"method": "POST", "path": "/idp/token", "status": 400,
        "body": "{\"domain\":\"ACCESS\",\"code\":\"BAD\"}"}])");
    EXPECT_EQ(CodeOf([&] { client->GetGlobalAuthToken(buffer, nullptr, sizeof buffer, &length); }), 16);
}

// A connection that fails its first exchange with curl's unsupported-protocol code.
class FlakyConnection : public TavConnection {
  public:
    explicit FlakyConnection(std::shared_ptr<TavConnection> real) : real_(std::move(real)) {}
    std::string Perform(const TavRequest& request) override {
        // The counter is tested and then lowered: with 1 the first call throws and the second
        // finds 0 and goes through. Further calls push it below zero and go through as well.
        if (failures_-- > 0) throw TavErrorException(13, "Unsupported protocol");
        return real_->Perform(request);
    }
    TavResponse Roundtrip(const TavRequest& request) override { return real_->Roundtrip(request); }
    std::string GetLocation() override { return real_->GetLocation(); }
    void RefreshLocation() override { real_->RefreshLocation(); }
    void DropHandles() override { real_->DropHandles(); }
    // The number of coming Perform calls that throw, set by the test between calls.
    int failures_ = 0;

  private:
    std::shared_ptr<TavConnection> real_;
};

TEST_F(ClientTest, UnsupportedProtocolOnTheTokenRequestIsSentOnceMore) {
    auto first = NewClient();
    first->Connect();
    // The test keeps its own pointer to the connection it shares with the client, so it can order
    // new failures after the client is built.
    auto flaky = std::make_shared<FlakyConnection>(CreateTavConnection("", 2));
    TavClient client(flaky);
    flaky->failures_ = 1;
    const auto [id, secret] = first->GetOAuthClient();
    client.ConnectWithClient(id, secret);
    EXPECT_FALSE(client.CurrentAccessToken().empty());
    // One failure was absorbed by the repeated request. Two use up both the first attempt and its
    // repeat, so the error reaches the caller.
    flaky->failures_ = 2;
    EXPECT_EQ(CodeOf([&] { client.FetchAccessToken(); }), 13);
}

TEST_F(ClientTest, ReconnectsAfterTheServiceMoved) {
    std::unique_ptr<RsaKeyPair, void (*)(RsaKeyPair*)> pair(
        LoadSharedKeyPair(fake_.State() + "/tmp"), &FreeRsaKeyPair);
    auto sso = NewClient();
    sso->Connect();
    auto keyed = NewClient();
    keyed->ConnectWithKeyPair(nullptr);
    auto given = NewClient();
    given->ConnectWithKeyPair(pair.get());
    auto byClient = NewClient();
    const auto known = sso->GetOAuthClient();
    byClient->ConnectWithClient(known.first, known.second);
    byClient->SetOAuthClient("other", "pair");  // the kept values are what reconnection uses
    // Restarting moves the fake to another port, which leaves all four clients with an outdated
    // location. The assertion on the port guards the test: on the same port no reconnection would
    // be needed.
    const int oldPort = fake_.Port();
    fake_.Stop();
    fake_.Start();
    ASSERT_NE(fake_.Port(), oldPort);
    fake_.ClearRequests();
    // One ordinary call must be enough for each client to notice the loss, reconnect in its own
    // mode and complete the request. The location is read afterwards to show that the new one was
    // kept.
    for (TavClient* client : {sso.get(), keyed.get(), given.get(), byClient.get()}) {
        EXPECT_EQ(ServerId(*client), "agent-id-1");
        char location[128];
        size_t length = 0;
        client->GetServerLocation(location, sizeof location, &length);
        EXPECT_EQ(location, fake_.Location());
    }
    const auto sent = fake_.Requests();
    int envReads = 0, unixClients = 0;
    for (const auto& request : sent) {
        if (request.path == "/api/agent/v1/env") ++envReads;
        if (request.via == "unix" && request.path == "/idp/clients") ++unixClients;
    }
    EXPECT_EQ(envReads, 1);     // only the client without a given pair reads the files again
    EXPECT_EQ(unixClients, 1);  // only single sign-on goes over the socket
    EXPECT_NE(log_.All().find("reconnecting to vantel..."), std::string::npos);
}

// Reconnection connects again the way the client last connected, with the values it kept:
// the user and password, the given token, the OAuth client, the given key pair.
TEST_F(ClientTest, ReconnectUsesTheKeptValuesOfEachMode) {
    auto first = NewClient();
    first->Connect();
    const auto known = first->GetOAuthClient();
    std::unique_ptr<RsaKeyPair, void (*)(RsaKeyPair*)> pair(
        LoadSharedKeyPair(fake_.State() + "/tmp"), &FreeRsaKeyPair);
    struct Case {
        const char* mode;
        std::function<void(TavClient&)> connect;
        std::string line;           // the first request of the reconnection
        std::string authorization;  // its Authorization header, or a prefix ending in "*"
        std::string body;           // a part of its body
    };
    const Case cases[] = {
        {"single sign-on", [](TavClient& c) { c.Connect(); }, "unix POST /idp/clients", "<none>", ""},
        {"user and password", [](TavClient& c) { c.ConnectWithCredentials("admin", "pa:ss"); },
         "tcp POST /idp/clients", "Basic " + Base64Encode("admin:pa:ss"), ""},
        {"bearer token", [](TavClient& c) { c.ConnectWithToken("given-token"); },
         "tcp POST /idp/clients", "Bearer given-token", ""},
        {"OAuth client",
         [&](TavClient& c) {
             // The pair set afterwards must not be used by the reconnection, so the expected body
             // names the original id and secret.
             c.ConnectWithClient(known.first, known.second);
             c.SetOAuthClient("other", "pair");
         },
         "tcp POST /idp/token", "<none>",
         "client_id=" + known.first + "&client_secret=" + known.second},
        {"key pair", [&](TavClient& c) { c.ConnectWithKeyPair(pair.get()); },
         "tcp POST /idp/clients", "Bearer pki.*", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto client = NewClient();
        c.connect(*client);
        const auto mode = client->Mode();
        // Cleared after connecting, so that the first request examined below belongs to the
        // reconnection.
        fake_.ClearRequests();
        client->Reconnect();
        EXPECT_EQ(client->Mode(), mode);
        const auto sent = Sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(Line(sent[0]), c.line);
        const std::string authorization = sent[0].Header("Authorization");
        // The assertion of a key pair cannot be written down in advance, so only its start is
        // compared: the star is cut off and "Bearer pki." must stand at position 0.
        if (c.authorization.ends_with("*"))
            EXPECT_EQ(authorization.rfind(c.authorization.substr(0, c.authorization.size() - 1), 0), 0u)
                << authorization;
        else
            EXPECT_EQ(authorization, c.authorization);
        // An empty expected part is found at position 0 of every body, so cases without one pass
        // here.
        EXPECT_NE(sent[0].body.find(c.body), std::string::npos) << sent[0].body;
        EXPECT_FALSE(client->CurrentAccessToken().empty());
    }
}

TEST_F(ClientTest, NeverConnectedAndReentrantReconnection) {
    auto client = NewClient();
    fake_.Stop();
    // A short policy keeps the wait for the stopped service brief.
    Settings().reconnectPolicy = RetryPolicy{600, {}, nullptr};
    EXPECT_EQ(CodeOf([&] { ServerId(*client); }), 3);
    EXPECT_NE(log_.All().find("couldn't reconnect because client is still not connected"),
              std::string::npos);
    fake_.Start();
    std::string description;
    // The service is running again, yet the call fails: a client that never connected has no mode
    // or values to connect with. The refusal comes from the client's state, not from the network.
    EXPECT_EQ(CodeOf([&] { client->Reconnect(); }, &description), 7);
    EXPECT_EQ(description, "reconnection for not connected client is impossible");

    client->Connect();
    // The delayed status reply holds the first reconnection open while the other threads arrive.
    // Without it one could finish before another began, and both would count as successful. The
    // fake's current location is spliced into the reply because the reconnection goes on to use
    // it.
    fake_.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/status", "delay": 0.5,
        "body": "{\"location\": \")" + fake_.Location() + R"(\"}"}])");
    // Atomic because eight threads count at once; the totals are compared only after all have been
    // joined. One thread reconnects and the other seven are refused at once instead of waiting, 1
    // + 7 = 8.
    std::atomic<int> proceeded{0}, reentrant{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            std::string text;
            const int code = CodeOf([&] { client->Reconnect(); }, &text);
            if (code == 0) ++proceeded;
            if (code == 7 && text == "reentrant reconnection attempt") ++reentrant;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(proceeded, 1);
    EXPECT_EQ(reentrant, 7);
}

TEST_F(ClientTest, NoSecretReachesTheLog) {
    auto client = NewClient();
    client->Connect();
    std::unique_ptr<RsaKeyPair, void (*)(RsaKeyPair*)> pair(
        LoadSharedKeyPair(fake_.State() + "/tmp"), &FreeRsaKeyPair);
    client->ConnectWithKeyPair(pair.get());
    client->ConnectWithKeyPair(pair.get());  // the kept copy is replaced, then released once
    // The reply has status 200 but no access_token, so the client must report it as malformed, 4,
    // without writing the refresh token it contains to the log.
    fake_.SetRules(R"([{"method": "POST", "path": "/idp/token", "times": 1,
        "body": "{\"token_type\":\"bearer\",\"no_access\":\"x\",\"refresh_token\":\"hidden-rt\"}"}])");
    EXPECT_EQ(CodeOf([&] { client->FetchAccessToken(); }), 4);
    // Here the secret arrives without the id that belongs to it, which makes the registration
    // reply unusable in the same way.
    fake_.SetRules(R"([{"method": "POST", "path": "/idp/clients", "times": 1,
        "body": "{\"client_secret\":\"hidden-secret\"}"}])");
    EXPECT_EQ(CodeOf([&] { client->Connect(); }), 4);
    // Taken at the end, so one search covers the successful connections, the key assertions and
    // both malformed replies.
    const std::string all = log_.All();
    for (const char* secret : {"access-token-", "secret-", "hidden-rt", "hidden-secret", "pki."})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
}

}  // namespace
