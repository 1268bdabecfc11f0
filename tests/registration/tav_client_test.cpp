// The agent-core client wrapper. The retry decisions run anywhere; the cases against the real
// agent-core library and the fake agent-core service read the time-out setting from the real
// HKEY_LOCAL_MACHINE and so run in the sandbox (see CMakeLists.txt).
#include "registration/tav_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <picojson.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentcore/client.h"
#include "agentcore/fake_service.h"
#include "agentcore/library.h"
#include "core/text_conversion.h"
#include "registration/tav_errors.h"
#include "registry/settings.h"
#include "support/scratch_dir.h"
#include "support/thrown.h"

namespace {

using VantelClient::TavClient;

// ---- retry decisions ------------------------------------------------------------------------

struct Calls {
    int cancel = 0;
    int decider = 0;
    uint32_t lastCode = 0;
};

Common::Retry Policy(bool enabled, Calls& calls, bool cancel, bool withDecider, bool answer) {
    Common::Retry retry{enabled, 5, 2, {}, {}};
    retry.cancel = [&calls, cancel] {
        ++calls.cancel;
        return cancel;
    };
    if (withDecider)
        retry.decider = [&calls, answer](const Common::Error& error) {
            ++calls.decider;
            calls.lastCode = error.Code();
            return answer;
        };
    return retry;
}

TEST(TavRetryTest, DecisionsInOrder) {
    const struct {
        const char* name;
        bool enabled;
        uint32_t elapsed;
        bool cancel, withDecider, answer;
        const char* outcome;
        int cancelCalls, deciderCalls;
    } cases[] = {
        {"disabled before anything else", false, 0, true, true, true, "disabled", 0, 0},
        {"past the policy's time", true, 10001, true, true, true, "outdated", 0, 0},
        {"at the policy's time", true, 10000, false, true, true, "retry", 1, 1},
        {"canceled", true, 5, true, true, true, "canceled", 1, 0},
        {"decider says no", true, 5, false, true, false, "fatal", 1, 1},
        {"no decider", true, 5, false, false, false, "fatal", 1, 0},
    };
    tav_error_t error{3, 0, const_cast<char*>("down"), nullptr, nullptr, nullptr};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        const Common::Retry retry = Policy(c.enabled, calls, c.cancel, c.withDecider, c.answer);
        const VantelClient::RetryDecision decision = VantelClient::DecideRetry(retry, error, c.elapsed);
        EXPECT_STREQ(decision.outcome, c.outcome);
        EXPECT_EQ(decision.retry, std::string(c.outcome) == "retry");
        EXPECT_EQ(calls.cancel, c.cancelCalls);
        EXPECT_EQ(calls.decider, c.deciderCalls);
        if (c.deciderCalls) {
            EXPECT_EQ(calls.lastCode, VantelClient::kTavErrorCode);
        }
        // The library's callback answers the same and leaves the record to the library.
        EXPECT_EQ(TavClient::OnRequestFailed(&error, c.elapsed, const_cast<Common::Retry*>(&retry)),
                  decision.retry ? 1 : 0);
        EXPECT_STREQ(error.message, "down");
    }
}

TEST(TavRetryTest, BudgetsAndThrowingDecider) {
    EXPECT_EQ(VantelClient::RetryBudgetMs({true, 5, 2, {}, {}}), 10000u);
    EXPECT_EQ(VantelClient::RetryBudgetMs({true, 100000, 100000, {}, {}}), UINT32_MAX);
    Common::Retry retry{true, 5, 2, [](const Common::Error&) -> bool { throw 1; }, {}};
    tav_error_t error{4, 500, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(TavClient::OnRequestFailed(&error, 1, &retry), 0);
}

// ---- against the agent-core library and the fake service ------------------------------------

const Common::Retry kDefaultPolicy{true, 5, 2, {}, {}};

class TavClientServiceTest : public testing::Test {
  protected:
    void SetUp() override {
        Common::Error error;
        ASSERT_EQ(Settings::Initialize(error), 0u);
        ASSERT_EQ(tav_set_home_path(home_.Path().c_str()), nullptr);
    }
    void TearDown() override {
        client_.reset();
        Settings::Deinitialize();
        unsetenv("VTL_SERVERLESS");
        Tav::Settings().homePath.clear();
        Tav::Settings().unitName.clear();
        Tav::Settings().defaultTimeout = 0;
    }

    TavClient& Client(const Common::Retry& retry = kDefaultPolicy) {
        client_ = std::make_unique<TavClient>("update-controller", retry);
        fake_.ClearRequests();
        return *client_;
    }
    void Registration(const std::string& server) const {
        const std::string body = picojson::value(picojson::object{
            {"cloud", picojson::value(true)}, {"server", picojson::value(server)},
            {"tenantId", picojson::value("t")}, {"tenantUUID", picojson::value("u")}}).serialize();
        fake_.SetRules("[{\"method\": \"GET\", \"path\": \"/api/agent/v1/registration\", \"body\": " +
                       picojson::value(body).serialize() + "}]");
    }
    // Requests after the connection, apart from the registration queries.
    std::vector<TestSupport::RecordedRequest> Passed() const {
        std::vector<TestSupport::RecordedRequest> passed;
        for (auto& request : fake_.Requests())
            if (request.path != "/api/agent/v1/registration" && request.path != "/api/agent/v1/status")
                passed.push_back(request);
        return passed;
    }

    TestSupport::ScratchDir home_{"vantel-home"};
    TestSupport::FakeAgentCore fake_{home_.Path()};
    std::unique_ptr<TavClient> client_;
};

TEST(TavTimeoutTest, SettingTexts) {
    const struct {
        uint32_t readCode;
        const char16_t* text;
        uint32_t seconds;
    } cases[] = {{0, u"30", 30},  {0, u"x", 150},   {0, u"", 150},      {0, u"0", 0},
                 {0, u" 45s", 45}, {0, u"+7", 7},    {0xBE0081, u"30", 150}};
    for (const auto& c : cases)
        EXPECT_EQ(VantelClient::TimeoutFromSetting(c.readCode, c.text), c.seconds)
            << Common::Utf16PtrToUtf8(c.text);
}

// ---- texts through the flat interface's getters ---------------------------------------------

// A getter that answers from a script of (code, needed length) until the script ends, then
// copies TEXT whole; it counts its calls so a fetch that asks again for ever is seen.
struct ScriptedGetter {
    std::vector<std::pair<int32_t, size_t>> script;
    std::string text;
    int calls = 0;

    tav_error_t* operator()(char* buffer, size_t length, size_t* needed) {
        const size_t step = static_cast<size_t>(calls++);
        if (step < script.size()) {
            *needed = script[step].second;
            return Tav::MakeErrorRecord(script[step].first, "scripted");
        }
        *needed = text.size() + 1;
        if (*needed > length) return Tav::MakeErrorRecord(Tav::kBufferTooSmall, "small");
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return nullptr;
    }
};

TEST(TavFetchTextTest, TheBufferGrowsOnlyWhileTheGetterAsksForMore) {
    const std::string longText(100, 'x');
    const struct {
        const char* name;
        std::vector<std::pair<int32_t, size_t>> script;
        bool fails;
        int calls;
    } cases[] = {
        {"fits at once", {}, false, 1},
        {"asks for more, then fits", {{Tav::kBufferTooSmall, 101}}, false, 2},
        // Asking for no more than it had would repeat the same call without end.
        {"asks for the size it had", {{Tav::kBufferTooSmall, 8}}, true, 1},
        {"asks for less", {{Tav::kBufferTooSmall, 3}}, true, 1},
        {"fails otherwise", {{Tav::kConnectionError, 200}}, true, 1},
    };
    for (const auto& c : cases) {
        ScriptedGetter getter{c.script, c.calls == 1 && !c.fails ? "short" : longText};
        std::string text;
        const Common::Error error = TestSupport::Thrown([&] {
            text = VantelClient::FetchText(
                8, [&](char* b, size_t l, size_t* n) { return getter(b, l, n); }, ERROR_LOCATION());
        });
        EXPECT_EQ(!error.IsSuccess(), c.fails) << c.name;
        EXPECT_EQ(getter.calls, c.calls) << c.name;
        if (!c.fails) {
            EXPECT_EQ(text, getter.text) << c.name;
        }
    }
}

TEST_F(TavClientServiceTest, ConstructionSetsTheLibrary) {
    // "vantel" directly below HKEY_LOCAL_MACHINE lies outside every mount of the registry, so
    // the setting is absent: the default applies.
    std::u16string text;
    Common::Error error;
    EXPECT_NE(Settings::Get("vantel/http_timeout_in_seconds", text, error), 0u);
    Tav::Settings().defaultTimeout = 0;
    Client();
    EXPECT_EQ(Tav::Settings().defaultTimeout, 150000u);
    EXPECT_EQ(Tav::Settings().unitName, "update-controller");
    // Reconnection is bounded as the first connection is.
    EXPECT_EQ(Tav::Settings().reconnectPolicy.budget, 15000u);
    // The client's own budget is the whole policy's time.
    EXPECT_EQ(client_->Handle()->client->SelectRetryPolicy(nullptr).budget, 10000u);
    client_.reset();
    EXPECT_EQ(Tav::Settings().reconnectPolicy.budget, 0u);
}

// The time-out is the library's before the client connects: the first request already goes to a
// service that may never answer. A connection that fails leaves it set.
TEST_F(TavClientServiceTest, TimeoutIsSetBeforeTheConnection) {
    fake_.Stop();
    Tav::Settings().defaultTimeout = 0;
    EXPECT_ANY_THROW(Client());
    EXPECT_EQ(Tav::Settings().defaultTimeout, 150000u);
}

// A local service that accepts and never answers: the client gives up at its time-out (150
// seconds by default) with the library's failure, instead of waiting for good.
TEST_F(TavClientServiceTest, SilentServiceEndsAtTheTimeout) {
    fake_.SetRules("[{\"method\": \"GET\", \"path\": \"/api/agent/v1/status\", "
                   "\"delay\": 1000}]");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_ANY_THROW(Client());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(150));
    EXPECT_LT(took, std::chrono::seconds(240));
}

// A service that goes away after the client connected: a request fails once the reconnection
// budget (15 seconds) and the request's own retries are spent, instead of waiting for weeks.
TEST_F(TavClientServiceTest, ServiceGoneAfterTheConnectionFailsTheRequest) {
    TavClient& client = Client();
    fake_.Stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_ANY_THROW(static_cast<void>(client.IsRegistered()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(14));
    EXPECT_LT(took, std::chrono::seconds(150));
}

TEST_F(TavClientServiceTest, TextsAndAddresses) {
    TavClient& client = Client();
    const std::string longServer = "https://" + std::string(4999 - 8 - 5, 'm') + ":8443";
    ASSERT_EQ(longServer.size(), 4999u);
    Registration(longServer);
    EXPECT_EQ(client.GetServerAddress(), longServer);
    EXPECT_EQ(client.GetHomePath(), home_.Path());

    Registration("https://mgmt.example.com:9443/api");
    const char* registered[] = {nullptr, "", "0"};
    for (const char* value : registered) {
        if (value)
            setenv("VTL_SERVERLESS", value, 1);
        else
            unsetenv("VTL_SERVERLESS");
        const Http::ServerAddress address = client.GetAddress();
        EXPECT_EQ(address.url, "mgmt.example.com") << (value ? value : "unset");
        EXPECT_EQ(address.port, 9443u);
    }
    setenv("VTL_SERVERLESS", "abc", 1);
    const Http::ServerAddress local = client.GetAddress();
    EXPECT_EQ(local.url, "127.0.0.1");
    EXPECT_EQ(local.port, static_cast<uint32_t>(fake_.Port()));
    unsetenv("VTL_SERVERLESS");

    Registration("https://mgmt.example.com");
    EXPECT_EQ(client.GetAddress().port, 0u);
    const VantelClient::RegistrationInfo info = client.GetRegistrationInfo();
    EXPECT_EQ(info.serverAddress, "https://mgmt.example.com");
    EXPECT_EQ(info.tenantId, "t");
    EXPECT_EQ(info.tenantUuid, "u");
    EXPECT_TRUE(info.cloud);
    EXPECT_TRUE(client.IsRegistered());
    Registration("");
    EXPECT_FALSE(client.IsRegistered());
    EXPECT_EQ(client.GetId(), "agent-id-1");
    const VantelClient::AgentUnitClient unit = client.AuthenticateAgentUnit();
    EXPECT_EQ(unit.clientId.rfind("client-", 0), 0u);
    EXPECT_EQ(unit.clientSecret.rfind("secret-", 0), 0u);
    EXPECT_EQ(client.GetAccessToken().rfind("access-token-", 0), 0u);

    fake_.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/registration/zmq",
                        "body": "{\"addresses\":[],\"publicKey\":\"pk\"}"}])");
    VantelClient::ZmqCommunication zmq = client.GetZmqCommunication();
    EXPECT_EQ(zmq.gateway.url, "");
    EXPECT_EQ(zmq.gateway.port, 0u);
    EXPECT_EQ(zmq.publicKey, "pk");
    fake_.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/registration/zmq",
                        "body": "{\"addresses\":[\"tcp://gw.example.com:9877\"],\"publicKey\":\"pk\"}"}])");
    zmq = client.GetZmqCommunication();
    EXPECT_EQ(zmq.gateway.url, "gw.example.com");
    EXPECT_EQ(zmq.gateway.port, 9877u);
}

TEST_F(TavClientServiceTest, FailuresAreConverted) {
    TavClient& client = Client();
    fake_.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/registration", "status": 403,
                        "body": "{\"domain\":\"ACCESS\",\"code\":\"FORBIDDEN\"}"}])");
    const Common::Error error = TestSupport::Thrown([&] { client.GetServerAddress(); });
    EXPECT_EQ(error.Code(), VantelClient::kTavErrorCode);
    EXPECT_STREQ(error.Record()->location.function, "GetServerAddress");
    EXPECT_EQ(error.NumberParam("HttpStatus"), 403u);
    ASSERT_TRUE(error.Record()->next);
    EXPECT_EQ(error.Record()->next->code, 0x247000Cu);
}

TEST_F(TavClientServiceTest, PerformRequest) {
    TavClient& client = Client();
    Registration("https://mgmt.example.com");
    fake_.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/registration",
        "body": "{\"cloud\":true,\"server\":\"https://mgmt.example.com\",\"tenantId\":\"t\",\"tenantUUID\":\"u\"}"},
        {"method": "POST", "path": "/api/x?a=1&b=x%20y", "status": 404, "body": "missing",
         "headers": [["X-Twice", "first"], ["X-Twice", "second"]]}])");
    Http::TransportRequest request;
    request.path = "/api/x";
    request.query = {{"b", "x y"}, {"a", "1"}};
    request.headers = {{"X-B", "2"}, {"X-A", "1"}};
    request.body = {'{', '}'};
    const Http::TransportResult result = client.PerformRequest("POST", request, {});
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(std::string(result.body.begin(), result.body.end()), "missing");
    EXPECT_EQ(result.headers.at("X-Twice"), "first");
    EXPECT_EQ(result.server.url, "https://mgmt.example.com");
    EXPECT_EQ(result.server.port, 80u);
    EXPECT_EQ(result.totalTime, 0);
    EXPECT_FALSE(result.timings);

    const auto passed = Passed();
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].path, "/api/x?a=1&b=x%20y");
    EXPECT_EQ(passed[0].body, "{}");
    std::vector<std::string> ours;
    for (const auto& [name, value] : passed[0].headers)
        if (name == "X-A" || name == "X-B") ours.push_back(name + "=" + value);
    EXPECT_EQ(ours, (std::vector<std::string>{"X-A=1", "X-B=2"}));
    EXPECT_EQ(passed[0].Header("X-Unit-Name"), "update-controller");

    // A refusal of the service names the path it was for (the path alone, not the query).
    fake_.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/registration",
        "body": "{\"cloud\":true,\"server\":\"https://mgmt.example.com\",\"tenantId\":\"t\",\"tenantUUID\":\"u\"}"},
        {"method": "GET", "path": "/api/denied?secret=s", "status": 403,
         "body": "{\"domain\":\"ACCESS\",\"code\":\"FORBIDDEN\"}"}])");
    Http::TransportRequest denied;
    denied.path = "/api/denied";
    denied.query = {{"secret", "s"}};
    const Common::Error error =
        TestSupport::Thrown([&] { client.PerformRequest("GET", denied, {}); });
    EXPECT_EQ(error.Code(), VantelClient::kTavErrorCode);
    ASSERT_NE(error.StringParam("Resource"), nullptr) << error.FieldNames();
    EXPECT_STREQ(error.StringParam("Resource"), "/api/denied");
    EXPECT_STREQ(error.StringParam("Domain"), "ACCESS");
}

TEST_F(TavClientServiceTest, RequestPolicyOnlyWhenEnabled) {
    Calls clientCalls, requestCalls;
    TavClient& client = Client(Policy(true, clientCalls, false, true, false));
    // A 409 is retried only when a policy's decider says so: whose decider is asked shows whose
    // policy the request carries.
    fake_.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/registration",
        "body": "{\"cloud\":true,\"server\":\"https://m\",\"tenantId\":\"t\",\"tenantUUID\":\"u\"}"},
                       {"method": "GET", "path": "/api/conflict", "status": 409, "body": "{}"},
                       {"method": "GET", "path": "/api/slow", "delay": 2.5, "body": "late"}])");
    Http::TransportRequest conflict;
    conflict.path = "/api/conflict";
    EXPECT_EQ(client.PerformRequest("GET", conflict, {false, 5, 2, {}, {}}).status, 409);
    EXPECT_EQ(clientCalls.decider, 1);
    EXPECT_EQ(client.PerformRequest("GET", conflict, Policy(true, requestCalls, false, true, false)).status,
              409);
    EXPECT_EQ(requestCalls.decider, 1);
    EXPECT_EQ(clientCalls.decider, 1);

    // The request's time-out is its policy's interval; a disabled policy keeps the default.
    Http::TransportRequest slow;
    slow.path = "/api/slow";
    EXPECT_EQ(client.PerformRequest("GET", slow, {false, 1, 1, {}, {}}).status, 200);
    const Common::Error timedOut =
        TestSupport::Thrown([&] { client.PerformRequest("GET", slow, {true, 1, 1, {}, {}}); });
    EXPECT_EQ(timedOut.Code(), VantelClient::kTavErrorCode);
    EXPECT_STREQ(timedOut.Record()->location.function, "PerformRequest");
}

TEST_F(TavClientServiceTest, DestroyingAbortsRequestsInFlight) {
    Client();
    fake_.SetRules(R"([{"method": "GET", "path": "/api/slow", "delay": 5, "body": "late"}])");
    Common::Error error;
    std::thread worker([&, client = client_.get()] {
        Http::TransportRequest slow;
        slow.path = "/api/slow";
        error = TestSupport::Thrown([&] { client->PerformRequest("GET", slow, {}); });
    });
    for (int i = 0; i < 200 && Passed().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    client_.reset();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(error.Code(), VantelClient::kTavErrorCode);
    EXPECT_EQ(error.NumberParam("code"), 12u);
}

TEST_F(TavClientServiceTest, ProxySettingsBothWays) {
    TavClient& client = Client();
    const struct {
        const char* http;
        const char* https;
        const char* expected;  // host:port login password
    } reads[] = {
        {"http://h1:3128", "https://u:p%40ss@h2", "h2:80 u p@ss"},
        {"http://h1", "", "h1:80  "},
        {"", "", ":80  "},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.https);
        const std::string body = picojson::value(picojson::object{
            {"proxy", picojson::value(picojson::object{{"http", picojson::value(r.http)},
                                                       {"https", picojson::value(r.https)},
                                                       {"noProxy", picojson::value("x")}})}}).serialize();
        fake_.SetRules("[{\"method\": \"GET\", \"path\": \"/api/agent/v1/env\", \"body\": " +
                       picojson::value(body).serialize() + "}]");
        const HttpProxySettings read = client.GetHttpProxySettings();
        EXPECT_EQ(read.host + ":" + std::to_string(read.port) + " " + read.login + " " + read.password,
                  r.expected);
    }

    fake_.SetRules(R"([{"method": "POST", "path": "/api/agent/v1/env/proxy", "body": "{}"}])");
    fake_.ClearRequests();
    HttpProxySettings settings;
    settings.host = "proxy.example.com";
    settings.port = 3128;
    settings.login = "u";
    settings.password = "p w";
    client.SetHttpProxySettings(settings);
    settings.host.clear();
    client.SetHttpProxySettings(settings);
    std::vector<std::string> bodies;
    for (const auto& request : fake_.Requests())
        if (request.path == "/api/agent/v1/env/proxy") bodies.push_back(request.body);
    ASSERT_EQ(bodies.size(), 2u);
    picojson::value sent;
    ASSERT_EQ(picojson::parse(sent, bodies[0]), "");
    EXPECT_EQ(sent.get("http").get<std::string>(), "http://u:p%20w@proxy.example.com:3128");
    EXPECT_EQ(sent.get("https").get<std::string>(), sent.get("http").get<std::string>());
    EXPECT_EQ(sent.get("noProxy").get<std::string>(), "");
    ASSERT_EQ(picojson::parse(sent, bodies[1]), "");
    EXPECT_EQ(sent.get("http").get<std::string>(), "");
    EXPECT_EQ(sent.get("https").get<std::string>(), "");
}

TEST_F(TavClientServiceTest, VerifyAuthTokenReturnsTheFailure) {
    TavClient& client = Client();
    int asked = 0;
    const Common::Error error = client.VerifyAuthToken(
        "not.a.token", [&](const std::string&, const std::string&, const std::string&,
                           const std::string&) { return ++asked > 0; });
    EXPECT_EQ(error.Code(), VantelClient::kTavErrorCode);
    EXPECT_STREQ(error.Record()->location.function, "VerifyAuthToken");
    EXPECT_EQ(asked, 0);
}

}  // namespace
