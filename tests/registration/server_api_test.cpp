// The device authorization client against the recording HTTPS fake playing the registration
// server (discovery document, device authorization and token endpoints with scripted answers).
// A client reads the TLS and proxy settings of the global settings, whose first read makes their
// directory below /etc, so the client cases run only in the sandbox.

#include "registration/server_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/text_conversion.h"
#include "registration/curl_transport.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "setup/http_proxy_settings.h"
#include "support/http_servers.h"
#include "support/thrown.h"

namespace {

using TestSupport::FakeHttpsServer;
using TestSupport::RecordedRequest;
using TestSupport::TestTls;
using TestSupport::Thrown;

// Drives ServerApi over real TLS connections and checks both what it returns and what reached the
// wire. A test builds a JSON script of replies with Reply and PollError, loads it into a
// FakeHttpsServer, calls the client, then compares the result with the requests the fake recorded.
// The script has to be loaded before the client's first call, because that call starts by fetching
// the discovery document that names the other endpoints. Polling tests also depend on arrival
// times, which show how long the client waited. The two parsers at the end are tested without a
// server.
constexpr char kDiscovery[] = "/.well-known/openid-configuration";

// The fields of an application/x-www-form-urlencoded body.
std::map<std::string, std::string> FormFields(const std::string& body) {
    // Undoes form encoding for one key or value: '+' becomes a space and %XX the byte with that
    // hex value, so "dev+code%26%3D" gives "dev code&=". Bytes are appended as they come, which
    // leaves multi-byte UTF-8 characters intact.
    auto decode = [](const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                // Skips the two hex digits; the loop's own increment then passes the '%'.
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // The bound is inclusive, so an empty body or a trailing '&' gives one more empty pair, which
    // has no '=' and is dropped. The loop still ends, because start then becomes body.size() + 1.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        // Splitting comes before decoding, so an encoded %26 or %3D inside a value cannot be taken
        // for a separator. Only the first '=' splits, and a repeated key keeps its last value.
        const size_t equals = pair.find('=');
        if (equals != std::string::npos)
            fields[decode(pair.substr(0, equals))] = decode(pair.substr(equals + 1));
        start = end + 1;
    }
    return fields;
}

// Keeps the order in which the fake recorded the requests, which the tests rely on when they
// subtract the times of neighbouring polls.
std::vector<RecordedRequest> RequestsTo(const FakeHttpsServer& server, const std::string& path) {
    std::vector<RecordedRequest> result;
    for (const RecordedRequest& request : server.Requests())
        if (request.path == path) result.push_back(request);
    return result;
}

// A JSON text of the fake's reply list.
std::string Reply(int status, const std::string& body) {
    // The body is itself JSON placed inside a JSON string, so quotes and backslashes need one more
    // level of escaping: {"a":1} becomes {\"a\":1}. Control characters are not escaped, so a body
    // must not contain line breaks.
    std::string escaped;
    for (const char c : body) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "{\"status\": " + std::to_string(status) + ", \"headers\": [[\"Content-Type\", "
           "\"application/json\"]], \"body\": \"" + escaped + "\"}";
}

// An OAuth error answer: status 400 with the code in the "error" member. The text goes in
// unescaped at this level, so it must be a plain code such as slow_down.
std::string PollError(const std::string& error) {
    return Reply(400, "{\"error\": \"" + error + "\"}");
}

// Gives each test its own fake, since the framework constructs a new fixture per test; the
// recorded requests therefore start empty and can be counted exactly.
class ServerApiSandboxTest : public testing::Test {
  protected:
    // A fatal failure here keeps the test body from running against a server that has no port.
    void SetUp() override { ASSERT_NE(server_.Port(), 0); }

    // Verifies against the test CA alone. Tests that need another trust setting copy this result
    // and change one field.
    ServerTlsSettings Tls() const {
        ServerTlsSettings tls;
        tls.mode = kTlsVerifyWithCaBundle;
        tls.caBundlePath = TestTls().ca;
        return tls;
    }

    // The discovery document naming the fake's own endpoints, plus the given script entries.
    void Script(const std::string& entries, const std::string& discovery = "") {
        // The endpoint URLs contain the fake's port, known only at run time, so the document is
        // put together here. A non-empty discovery argument replaces it completely.
        const std::string document =
            discovery.empty()
                ? "{\"device_authorization_endpoint\": \"" + server_.Url("/oauth/device") +
                      "\", \"token_endpoint\": \"" + server_.Url("/oauth/token") + "\"}"
                : discovery;
        // The script maps a path to one reply object or to an array of replies played in order.
        // The entries text is pasted in after the discovery entry, so it must be valid "path":
        // reply members without a leading comma.
        server_.Script("{\"" + std::string(kDiscovery) + "\": " + Reply(200, document) +
                       (entries.empty() ? "" : ", " + entries) + "}");
    }

    struct Poll {
        PollOutcome outcome = kPollCancelled;
        // A marker that no scripted reply contains, which makes a token the client never assigned
        // distinguishable from one it set to an empty string.
        std::string token = "unset";
        ServerResponse response;
    };
    // The device code holds a space, '&' and '=' on purpose: sent unencoded, it would break the
    // form body apart. Errors thrown by the client pass through to the caller.
    Poll RunPoll(ServerApi& api, uint32_t interval, Common::Event& cancel) {
        Poll poll;
        poll.response = api.PollDeviceAuthorizationResult("client-1", "dev code&=", interval,
                                                          cancel, poll.outcome, poll.token);
        return poll;
    }

    FakeHttpsServer server_;
};

// The whole flow on one client: two pending answers and then a token make three polls. Both calls
// must use the same ServerApi object, as the endpoints learned by the first are reused by the
// second.
TEST_F(ServerApiSandboxTest, DeviceAuthorizationAndTokenWithOneDiscovery) {
    Script("\"/oauth/device\": " +
           Reply(200, "{\"device_code\": \"dc\", \"user_code\": \"UC-1\", \"verification_uri\": "
                      "\"https://verify.example\", \"verification_uri_complete\": "
                      "\"https://verify.example?c=UC-1\", \"expires_in\": 900, \"interval\": 1}") +
           ", \"/oauth/token\": [" + PollError("authorization_pending") + ", " +
           PollError("authorization_pending") + ", " + Reply(200, "{\"access_token\": \"tok\"}") +
           "]");
    ServerApi api(Http::ServerAddress{server_.BaseUrl(), 0}, Tls());
    DeviceAuthorizationData data;
    // Has the characters with a meaning in form encoding, plus a two-byte and a three-byte UTF-8
    // character, so the field matches only if the name is converted to UTF-8 and then
    // percent-encoded.
    const std::u16string name = u"host & co=1+2 \u00e4\u4e2d";
    const ServerResponse device = api.GetDeviceAuthorizationData("client-1", "scope a", name, data);
    EXPECT_EQ(device.status, 200);
    EXPECT_EQ(data.device_code, "dc");
    EXPECT_EQ(data.user_code, "UC-1");
    EXPECT_EQ(data.verification_uri, "https://verify.example");
    EXPECT_EQ(data.verification_uri_complete, "https://verify.example?c=UC-1");
    EXPECT_EQ(data.expires_in, 900u);
    EXPECT_EQ(data.interval, 1u);

    Common::Event cancel;
    const Poll poll = RunPoll(api, data.interval, cancel);
    EXPECT_EQ(poll.outcome, kPollTokenReceived);
    EXPECT_EQ(poll.token, "tok");
    EXPECT_EQ(poll.response.status, 200);

    EXPECT_EQ(RequestsTo(server_, kDiscovery).size(), 1u);
    const std::vector<RecordedRequest> posts = RequestsTo(server_, "/oauth/device");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    // The client identifies itself by client_id in the body, not by an Authorization header.
    EXPECT_EQ(posts[0].Header("Authorization"), "");
    const auto fields = FormFields(posts[0].body);
    EXPECT_EQ(fields.at("client_id"), "client-1");
    EXPECT_EQ(fields.at("scope"), "scope a");
    EXPECT_EQ(fields.at("display_name"), Common::ConvertToUtf8(name));
    const std::vector<RecordedRequest> polls = RequestsTo(server_, "/oauth/token");
    ASSERT_EQ(polls.size(), 3u);
    const auto pollFields = FormFields(polls[0].body);
    EXPECT_EQ(pollFields.at("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(pollFields.at("device_code"), "dev code&=");
    EXPECT_EQ(pollFields.at("client_id"), "client-1");
    // Interval 1: a second between polls.
    for (size_t i = 1; i < polls.size(); ++i) {
        // The lower bound allows 50 ms of timing error below the one-second interval; the upper
        // one leaves room for a slow machine while still catching a wait of the wrong length.
        EXPECT_GE(polls[i].time - polls[i - 1].time, 0.95);
        EXPECT_LT(polls[i].time - polls[i - 1].time, 3.0);
    }
}

TEST_F(ServerApiSandboxTest, PollOutcomes) {
    struct Case {
        const char* name;
        std::string replies;
        PollOutcome outcome;
        std::string token;  // "unset": not assigned
        int status;
        size_t polls;
    };
    // The outcome depends on status, error code and history. invalid_request means expired once a
    // pending answer has been seen, but failed as the first answer. A 200 without a token still
    // counts as received, with an empty token, so callers must check the token too. With 201 or
    // 500 the body does not matter: a token or a pending error in it changes nothing.
    const std::vector<Case> cases = {
        {"pending then invalid",
         PollError("authorization_pending") + ", " + PollError("invalid_request"), kPollExpired,
         "unset", 400, 2},
        {"invalid first", PollError("invalid_request"), kPollFailed, "unset", 400, 1},
        {"expired", PollError("expired_token"), kPollExpired, "unset", 400, 1},
        {"access denied", PollError("access_denied"), kPollFailed, "unset", 400, 1},
        {"no token member", Reply(200, "{}"), kPollTokenReceived, "", 200, 1},
        {"201", Reply(201, "{\"access_token\": \"x\"}"), kPollFailed, "unset", 201, 1},
        {"400 not JSON", Reply(400, "oops"), kPollFailed, "unset", 400, 1},
        {"500", Reply(500, "{\"error\": \"authorization_pending\"}"), kPollFailed, "unset", 500, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per case keeps the poll count exact and leaves no replies over from the
        // case before.
        FakeHttpsServer server;
        ASSERT_NE(server.Port(), 0);
        // Names the token endpoint alone, which shows that polling works without a device endpoint
        // in the document.
        server.Script("{\"" + std::string(kDiscovery) + "\": " +
                      Reply(200, "{\"token_endpoint\": \"" + server.Url("/token") + "\"}") +
                      ", \"/token\": [" + c.replies + "]}");
        ServerApi api(Http::ServerAddress{server.BaseUrl(), 0}, Tls());
        Common::Event cancel;
        const Poll poll = RunPoll(api, 1, cancel);
        EXPECT_EQ(poll.outcome, c.outcome);
        EXPECT_EQ(poll.token, c.token);
        EXPECT_EQ(poll.response.status, c.status);
        EXPECT_EQ(RequestsTo(server, "/token").size(), c.polls);
    }
}

// Replies that break the expected JSON shape raise kJsonReplyErrorCode instead of returning a
// response. Compare the 400 with a non-JSON body in PollOutcomes, which is an ordinary failure:
// here a 400 throws because its body parses but "error" has the wrong type.
TEST_F(ServerApiSandboxTest, RepliesThatAreNotJsonOrOfOtherTypes) {
    struct Case {
        const char* name;
        std::string discovery;  // the discovery reply
        std::string device;     // the device endpoint's reply
        std::string token;      // the token endpoint's reply
    };
    const std::string endpoints = "{\"device_authorization_endpoint\": \"" +
                                  server_.Url("/device") + "\", \"token_endpoint\": \"" +
                                  server_.Url("/token") + "\"}";
    const std::vector<Case> cases = {
        {"discovery not JSON", Reply(200, "<html>"), "", ""},
        {"discovery endpoint a number", Reply(200, "{\"token_endpoint\": 7}"), "", ""},
        {"discovery an array", Reply(200, "[1]"), "", ""},
        {"device reply not JSON", Reply(200, endpoints), Reply(200, "nope"), ""},
        {"device interval a text", Reply(200, endpoints),
         Reply(200, "{\"device_code\": \"d\", \"interval\": \"5\"}"), ""},
        {"device expiry negative", Reply(200, endpoints), Reply(200, "{\"expires_in\": -1}"), ""},
        {"token not JSON", Reply(200, endpoints), "", Reply(200, "token=abc")},
        {"token a number", Reply(200, endpoints), "", Reply(200, "{\"access_token\": 12}")},
        {"error a number", Reply(200, endpoints), "", Reply(400, "{\"error\": 1}")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = "{\"" + std::string(kDiscovery) + "\": " + c.discovery;
        // An empty text means the case does not get as far as that endpoint, so the path is left
        // out of the script.
        if (!c.device.empty()) script += ", \"/device\": " + c.device;
        if (!c.token.empty()) script += ", \"/token\": " + c.token;
        server_.Script(script + "}");
        // A new client for each case, because one that had already completed discovery would not
        // fetch the changed document.
        ServerApi api(Http::ServerAddress{server_.BaseUrl(), 0}, Tls());
        Common::Error error;
        // A token reply selects the polling call. The discovery cases have none and so fail inside
        // the device request, before any POST.
        if (c.token.empty()) {
            DeviceAuthorizationData data;
            error = Thrown([&] { api.GetDeviceAuthorizationData("c", "s", u"n", data); });
        } else {
            Common::Event cancel;
            error = Thrown([&] { RunPoll(api, 1, cancel); });
        }
        EXPECT_EQ(error.Code(), kJsonReplyErrorCode);
        EXPECT_FALSE(error.Text().empty());
    }
}

// A discovery answer other than 200 is handed back as the call's own response, without an
// exception, and is not remembered: the next call on the same client asks again.
TEST_F(ServerApiSandboxTest, FailedDiscoveryIsReturnedAndTriedAgain) {
    server_.Script("{\"" + std::string(kDiscovery) + "\": " + Reply(404, "missing") + "}");
    ServerApi api(Http::ServerAddress{server_.BaseUrl(), 0}, Tls());
    DeviceAuthorizationData data;
    // A marker showing that the output structure stays untouched when the call stops at discovery.
    data.user_code = "kept";
    const ServerResponse device = api.GetDeviceAuthorizationData("c", "s", u"n", data);
    EXPECT_EQ(device.status, 404);
    EXPECT_EQ(device.body, "missing");
    EXPECT_EQ(data.user_code, "kept");
    Common::Event cancel;
    const Poll poll = RunPoll(api, 1, cancel);
    EXPECT_EQ(poll.response.status, 404);
    EXPECT_EQ(poll.outcome, kPollFailed);
    const std::vector<RecordedRequest> requests = server_.Requests();
    // Two GETs and nothing else: neither call went on to post to an endpoint after its discovery
    // failed.
    ASSERT_EQ(requests.size(), 2u);
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, kDiscovery);
    }
}

// The discovery document arrives over TLS but names a plain HTTP device endpoint. Polling is
// refused as well, although its own token endpoint is HTTPS, so one insecure entry rules out the
// whole document.
TEST_F(ServerApiSandboxTest, EndpointThatIsNotHttpsIsNeverReached) {
    FakeHttpsServer::Options plain;
    // A loopback address of its own keeps this server apart from the fixture's fake.
    plain.address = "127.0.0.3";
    plain.tls = false;
    FakeHttpsServer http(plain);
    ASSERT_NE(http.Port(), 0);
    Script("", "{\"device_authorization_endpoint\": \"" + http.Url("/device") +
                   "\", \"token_endpoint\": \"" + server_.Url("/token") + "\"}");
    ServerApi api(Http::ServerAddress{server_.BaseUrl(), 0}, Tls());
    DeviceAuthorizationData data;
    const Common::Error error =
        Thrown([&] { api.GetDeviceAuthorizationData("c", "s", u"n", data); });
    EXPECT_EQ(error.Code(), kInsecureEndpointErrorCode);
    // The error text must quote the offending URL, so that a user can see which endpoint was
    // refused.
    EXPECT_NE(Common::ConvertToUtf8(error.Text()).find(http.Url("/device")), std::string::npos);
    Common::Event cancel;
    EXPECT_EQ(Thrown([&] { RunPoll(api, 1, cancel); }).Code(), kInsecureEndpointErrorCode);
    // The refusal comes before any connection is used for a request: neither the plain server nor
    // the HTTPS token endpoint recorded one.
    EXPECT_TRUE(http.Requests().empty());
    EXPECT_TRUE(RequestsTo(server_, "/token").empty());
}

// The same server is tried with two CA bundles. Its certificate does not verify against the first,
// which surfaces as a transfer error rather than an HTTP status, and does verify against the
// second.
TEST_F(ServerApiSandboxTest, CaBundleOfTheTlsSettingsDecides) {
    FakeHttpsServer::Options other;
    other.address = "127.0.0.4";
    other.cert = TestTls().server2;
    other.key = TestTls().server2Key;
    FakeHttpsServer second(other);
    ASSERT_NE(second.Port(), 0);
    second.Script("{\"" + std::string(kDiscovery) + "\": " + Reply(200, "{}") + "}");
    ServerApi api(Http::ServerAddress{second.BaseUrl(), 0}, Tls());
    EXPECT_EQ(Thrown([&] { api.GetAuthorizationServerMetadata(); }).Code(),
              Http::Curl::kHttpTransferErrorCode);
    // Only the bundle path differs from the rejected client, so the changed result can come from
    // nothing else.
    ServerTlsSettings secondCa = Tls();
    secondCa.caBundlePath = TestTls().ca2;
    ServerApi trusting(Http::ServerAddress{second.BaseUrl(), 0}, secondCa);
    EXPECT_EQ(trusting.GetAuthorizationServerMetadata().status, 200);
}

// slow_down lengthens the interval by five seconds, so 1 + 5 = 6 is checked as at least 5.95. An
// interval of 0 falls back to five seconds, checked as at least 4.95.
TEST_F(ServerApiSandboxTest, WaitsBetweenPolls) {
    struct Case {
        const char* name;
        uint32_t interval;
        std::string first;
        double least;  // seconds between the two polls
    };
    const std::vector<Case> cases = {
        {"slow_down adds five seconds", 1, PollError("slow_down"), 5.95},
        {"no interval waits five seconds", 0, PollError("authorization_pending"), 4.95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script("\"/oauth/token\": [" + c.first + ", " + Reply(200, "{\"access_token\": \"t\"}") +
               "]");
        ServerApi api(Http::ServerAddress{server_.BaseUrl(), 0}, Tls());
        Common::Event cancel;
        const Poll poll = RunPoll(api, c.interval, cancel);
        EXPECT_EQ(poll.outcome, kPollTokenReceived);
        const std::vector<RecordedRequest> polls = RequestsTo(server_, "/oauth/token");
        ASSERT_GE(polls.size(), 2u);
        // The fixture's server is shared by the cases, so only the last two recorded polls are
        // measured; earlier ones may belong to the previous case.
        const double gap = polls[polls.size() - 1].time - polls[polls.size() - 2].time;
        EXPECT_GE(gap, c.least);
        EXPECT_LT(gap, c.least + 3);
        server_.Script("{}");
    }
}

// With an interval of 30 seconds, a quick return can only come from the event interrupting the
// wait.
TEST_F(ServerApiSandboxTest, CancelDuringAWait) {
    Script("\"/oauth/token\": " + PollError("authorization_pending"));
    ServerApi api(Http::ServerAddress{server_.BaseUrl(), 0}, Tls());
    Common::Event cancel;
    const auto start = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        // Gives the first poll time to finish, so that the signal falls into the wait that follows
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.Set();
    });
    const Poll poll = RunPoll(api, 30, cancel);
    canceller.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(poll.outcome, kPollCancelled);
    // The signal comes at 0.3 seconds, which leaves one second for the client to notice it and
    // return.
    EXPECT_LT(seconds, 1.3);
    // After the cancellation the client leaves without polling once more.
    EXPECT_EQ(RequestsTo(server_, "/oauth/token").size(), 1u);
    // A signal given before the wait ends it at once.
    cancel.Set();
    EXPECT_EQ(RunPoll(api, 30, cancel).outcome, kPollCancelled);
}

// Unparsable text, the empty one included, gives a null value instead of an exception. A bare
// scalar such as 7 is accepted at the top level, so callers must check for an object before they
// read members.
TEST(ServerApiParsersTest, ParseJsonOrNull) {
    EXPECT_TRUE(ParseJsonOrNull("").isNull());
    EXPECT_TRUE(ParseJsonOrNull("{").isNull());
    EXPECT_TRUE(ParseJsonOrNull("not json").isNull());
    const Json::Value value = ParseJsonOrNull("{\"a\": [1, \"b\"]}");
    ASSERT_TRUE(value.isObject());
    EXPECT_EQ(value["a"][1].asString(), "b");
    EXPECT_EQ(ParseJsonOrNull("7").asInt(), 7);
}

// Only the first ';' separates, so "7;a;b;c" keeps "a;b;c" as its message. Without a separator the
// whole text is the message and the code is 0. A prefix that is empty or not a number also gives
// 0, but is still cut off.
TEST(ServerApiParsersTest, SplitCodedMessage) {
    struct Case {
        std::string text;
        uint32_t code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"42;Agent is registered", 42, "Agent is registered"},
        {"no separator", 0, "no separator"},
        {";rest", 0, "rest"},
        {"7;a;b;c", 7, "a;b;c"},
        {"x;text", 0, "text"},
        {"", 0, ""},
        {"12;", 12, ""},
    };
    for (const Case& c : cases) {
        const CodedMessage split = SplitCodedMessage(c.text);
        EXPECT_EQ(split.code, c.code) << c.text;
        EXPECT_EQ(split.message, c.message) << c.text;
    }
}

// ---- in the sandbox: the proxy of the global settings ----

TEST(OAuthSandboxTest, ProxyOfTheGlobalSettings) {
    ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "writes /etc/Veltrano: run it in the sandbox";
    FakeHttpsServer server;
    ASSERT_NE(server.Port(), 0);
    server.Script("{\"" + std::string(kDiscovery) + "\": " + Reply(200, "{}") + "}");
    TestSupport::Tinyproxy proxy("agent", "pw");
    ASSERT_NE(proxy.Port(), 0);
    ServerTlsSettings tls;
    // Sets just the bundle and leaves the mode at its default, unlike the fixture's Tls().
    tls.caBundlePath = TestTls().ca;
    // A failed ASSERT_TRUE inside this lambda returns from the lambda only; the failure is
    // recorded, but the test goes on.
    auto write = [](const char16_t* name, const Common::RegistryValueVariant& value) {
        ASSERT_TRUE(
            Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey, name, value)
                .IsSuccess());
    };
    // The remaining proxy values are filled in while the proxy is off, so the first request shows
    // that Enabled alone decides, even with a complete configuration present.
    write(u"Enabled", Common::RegistryValueVariant(uint32_t{0}));
    write(u"Host", Common::RegistryValueVariant(std::u16string(u"127.0.0.1")));
    write(u"Port", Common::RegistryValueVariant(uint32_t{proxy.Port()}));
    write(u"Login", Common::RegistryValueVariant(std::u16string(u"agent")));
    write(u"Password", Common::RegistryValueVariant(std::u16string(u"pw")));
    {
        // Disabled: straight to the server.
        ServerApi api(Http::ServerAddress{server.BaseUrl(), 0}, tls);
        EXPECT_EQ(api.GetAuthorizationServerMetadata().status, 200);
        EXPECT_EQ(proxy.Log().find("CONNECT 127.0.0.2"), std::string::npos) << proxy.Log();
    }
    write(u"Enabled", Common::RegistryValueVariant(uint32_t{1}));
    {
        // A new client is built after the switch is written, so that it starts from the changed
        // settings.
        ServerApi api(Http::ServerAddress{server.BaseUrl(), 0}, tls);
        EXPECT_EQ(api.GetAuthorizationServerMetadata().status, 200);
        // HTTPS goes through the proxy as a CONNECT tunnel, and the log line must name the
        // server's address and port.
        EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.2:" + std::to_string(server.Port())),
                  std::string::npos)
            << proxy.Log();
    }
    // Both requests reached the server, so the tunnelled one was really delivered and not answered
    // by the proxy.
    EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
