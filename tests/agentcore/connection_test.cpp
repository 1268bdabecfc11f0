#include "agentcore/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "agentcore/fake_service.h"
#include "agentcore/log_capture.h"
#include "agentcore/retry.h"
#include "support/free_port.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using namespace Tav;
using Clock = std::chrono::steady_clock;

class ConnectionTest : public testing::Test {
  protected:
    void SetUp() override {
        Settings().homePath = home_.Path();
        unsetenv("VANTEL_CONNECT_UNIT_NAME");
        unsetenv("VANTEL_REUSE_UNIX_SOCKETS");
        unsetenv("VANTEL_CONNECT_VERBOSE");
    }
    void TearDown() override {
        Settings().homePath.clear();
        Settings().unitName.clear();
        unsetenv("VANTEL_CONNECT_UNIT_NAME");
        unsetenv("VANTEL_REUSE_UNIX_SOCKETS");
        unsetenv("VANTEL_CONNECT_VERBOSE");
    }
    static TavRequest Request(const std::string& method, const std::string& path) {
        TavRequest request;
        request.method = method;
        request.path = path;
        return request;
    }
    static int CodeOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const TavErrorException& error) {
            return error.code();
        }
        return 0;
    }

    TestSupport::ScratchDir home_{"vantel-home"};
    TestSupport::FakeAgentCore fake_{home_.Path()};
};

TEST(JoinUrlTest, Table) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"", "/p", "/p"},           {"http://h", "", "http://h"},
        {"http://h/", "/p", "http://h/p"}, {"http://h", "p", "http://h/p"},
        {"http://h/", "p", "http://h/p"},  {"http://h", "/p", "http://h/p"},
        {"http://h//", "/p", "http://h//p"},
    };
    for (const auto& [base, path, joined] : cases) EXPECT_EQ(JoinUrl(base, path), joined);
    Settings().homePath = "/srv/home/";
    EXPECT_EQ(DefaultSocketPath(), "/srv/home/var/run/vantel/vantel.sock");
    Settings().homePath.clear();
}

TEST_F(ConnectionTest, StatusOverTheSocketThenRequestsAtTheLocation) {
    Settings().unitName = "unit-a";
    auto connection = CreateTavConnection("", 4);
    EXPECT_EQ(connection->GetLocation(), fake_.Location());
    TavRequest post = Request("POST", "/idp/clients");
    connection->Perform(post);
    connection->Perform(Request("GET", "/api/agent/v1/env"));
    setenv("VANTEL_CONNECT_UNIT_NAME", "", 1);
    connection->Perform(Request("GET", "/api/agent/v1/env?unit=x"));
    EXPECT_EQ(CodeOf([&] { connection->Perform(Request("get", "/api/agent/v1/env")); }), 6);

    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].via, "unix");
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /api/agent/v1/status");
    EXPECT_EQ(requests[0].Header("Host"), "localhost");
    EXPECT_EQ(requests[1].via, "tcp");
    EXPECT_EQ(requests[1].Header("Content-Length"), "0");
    EXPECT_EQ(requests[1].Header("User-Agent"), "tav-c/1.0");
    EXPECT_EQ(requests[1].Header("X-Unit-Name"), "unit-a");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].Header("Content-Length"), "<none>");
    EXPECT_EQ(requests[2].body, "");
    EXPECT_EQ(requests[3].Header("X-Unit-Name"), "<none>");
}

TEST_F(ConnectionTest, BodiesOfEveryMethodGoOut) {
    auto connection = CreateTavConnection("", 4);
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        TavRequest request = Request(method, "/echo");
        request.body = std::string("{\"m\":\"") + method + "\"}";
        request.headers = {"Content-Type: application/json", "Expect:"};
        connection->Roundtrip(request);
    }
    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].body, "{\"m\":\"" + requests[i].method + "\"}");
        EXPECT_EQ(requests[i].Header("Expect"), "<none>");
    }
}

TEST_F(ConnectionTest, BadStatusRepliesAndErrors) {
    auto connection = CreateTavConnection("", 4);
    fake_.SetRules(R"([{"method": "GET", "path": "/missing", "status": 404, "headers":
        {"Retry-After": "3"}, "body": "{\"domain\":\"AGENT_CORE\",\"code\":\"NOPE\"}"}])");
    try {
        connection->Perform(Request("GET", "/missing"));
        FAIL();
    } catch (const TavErrorException& error) {
        EXPECT_EQ(error.code(), 16);
        EXPECT_EQ(error.serverCode(), "NOPE");
        EXPECT_EQ(error.url(), "GET /missing");
        EXPECT_EQ(error.retryAfter(), 3000);
    }
    const TavResponse response = connection->Roundtrip(Request("GET", "/missing"));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.retryAfter, 3000);
    EXPECT_EQ(response.headers.front(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(response.requestLine, "GET /missing");

    for (const char* body : {"[1,2]", "{\"location\": 5}", "not json"}) {
        fake_.SetRules(std::string(R"([{"method": "GET", "path": "/api/agent/v1/status", "body": )") +
                       picojson::value(body).serialize() + "}]");
        TestSupport::LibraryLogCapture log(kLogError);
        try {
            CreateTavConnection("", 1);
            FAIL();
        } catch (const TavErrorException& error) {
            EXPECT_EQ(error.code(), 4);
            EXPECT_EQ(error.description(), body);
        }
        ASSERT_EQ(log.Lines().size(), 1u);
    }
}

// A 503 whose Retry-After lies in the past backs off as a 503 without one; one asking for a
// day, or for more seconds than fit in milliseconds, holds the call only to its budget.
TEST_F(ConnectionTest, RetryAfterOfTheServiceWithinTheBudget) {
    auto connection = CreateTavConnection("", 4);
    // The back-off's requests come at 0, 500 and 1500 ms and the last at the budget's end, so
    // the first three may take up to 1.5 s between them on a busy machine and still be four.
    constexpr uint64_t kBudget = 3000;
    const std::pair<const char*, size_t> cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", 4},
        {"86400", 2},
        {"9300000000000000", 2},
    };
    for (const auto& [retryAfter, requests] : cases) {
        SCOPED_TRACE(retryAfter);
        fake_.ClearRequests();
        fake_.SetRules(std::string(R"([{"method": "GET", "path": "/busy", "status": 503, "headers": {"Retry-After": ")") +
                       retryAfter + R"("}, "body": "{\"domain\":\"AGENT_CORE\"}"}])");
        InFlightRegistry registry;
        const auto start = Clock::now();
        EXPECT_EQ(CodeOf([&] {
                      RunWithRetries([&] { connection->Perform(Request("GET", "/busy")); },
                                     RetryPolicy{kBudget, {}, nullptr}, registry);
                  }),
                  15);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2 * kBudget));
        EXPECT_EQ(fake_.Requests().size(), requests);
    }
}

// Curl's refusal of the protocol is code 13, which the retry loop treats like a lost
// connection; every other curl failure is code 3, with curl's own text.
TEST_F(ConnectionTest, CurlFailuresMapToTheirCodes) {
    TavConnectionImpl connection(fake_.SocketPath(), 4);
    const uint16_t closed = TestSupport::FreePort("127.0.0.1");
    const std::tuple<std::string, int, const char*> cases[] = {
        {"nosuch://127.0.0.1:1", 13, "Protocol \"nosuch\" not supported"},
        {"http://127.0.0.1:" + std::to_string(closed), 3, "Failed to connect to 127.0.0.1 port"},
        {"http://127.0.0.1:99999", 3, "URL using bad/illegal format"},
    };
    for (const auto& [location, code, text] : cases) {
        connection.SetLocation(location);
        try {
            connection.Perform(Request("GET", "/api/agent/v1/id"));
            ADD_FAILURE() << location;
        } catch (const TavErrorException& error) {
            EXPECT_EQ(error.code(), code) << location;
            EXPECT_NE(error.description().find(text), std::string::npos)
                << location << ": " << error.description();
        }
    }
}

TEST_F(ConnectionTest, MissingSocketIsAConnectionError) {
    TestSupport::LibraryLogCapture log(kLogError);
    try {
        CreateTavConnection(home_.Path() + "/no.sock", 1);
        FAIL();
    } catch (const TavErrorException& error) {
        EXPECT_EQ(error.code(), 3);
        EXPECT_NE(error.description().find("Couldn't connect"), std::string::npos)
            << error.description();
    }
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("level=err; message=failed to perform request GET "
                                   "/api/agent/v1/status: '",
                                   0),
              0u);
}

// The real curl sends the same request over the socket.
TEST_F(ConnectionTest, SameRequestAsCurl) {
    CreateTavConnection("", 1);
    TestSupport::ShellOutput("curl -s -o /dev/null --unix-socket " + fake_.SocketPath() +
                             " http://localhost/api/agent/v1/status");
    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + requests[0].path, requests[1].method + requests[1].path);
    auto names = [](const TestSupport::RecordedRequest& request) {
        std::vector<std::pair<std::string, std::string>> rest;
        for (const auto& header : request.headers)
            if (header.first != "User-Agent") rest.push_back(header);
        return rest;
    };
    EXPECT_EQ(names(requests[0]), names(requests[1]));
}

TEST_F(ConnectionTest, LimitOneServesThreadsInTurnOnOneHandle) {
    auto connection = std::make_shared<TavConnectionImpl>("", 1);
    connection->SetLocation(fake_.Location());
    fake_.SetRules(R"([{"method": "GET", "path": "/slow", "delay": 0.3, "body": "{}"}])");
    const auto start = Clock::now();
    std::thread a([&] { connection->Perform(Request("GET", "/slow")); });
    std::thread b([&] { connection->Perform(Request("GET", "/slow")); });
    a.join();
    b.join();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_EQ(connection->Pool().IdleCount(), 1u);
    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(requests[1].time - requests[0].time, 0.25);
}

TEST_F(ConnectionTest, ReuseOfUnixSocketConnections) {
    auto connection = CreateTavConnection("", 1);
    for (const char* reuse : {"0", "1"}) {
        setenv("VANTEL_REUSE_UNIX_SOCKETS", reuse, 1);
        fake_.ClearRequests();
        for (int i = 0; i < 3; ++i) connection->RefreshLocation();
        const auto requests = fake_.Requests();
        ASSERT_EQ(requests.size(), 3u);
        const bool sameConnection = requests[0].connection == requests[2].connection;
        EXPECT_EQ(sameConnection, std::string(reuse) == "1") << reuse;
    }
}

TEST_F(ConnectionTest, DropHandlesEndsAStalledReplyAndFreesThePool) {
    auto connection = std::make_shared<TavConnectionImpl>("", 1);
    connection->SetLocation(fake_.Location());
    fake_.SetRules(R"([{"method": "GET", "path": "/stall", "delay": 5, "body": "{}"}])");
    std::atomic<int> stalledCode{-1};
    std::atomic<bool> waiterDone{false};
    Clock::time_point ended;
    std::thread stalled([&] {
        stalledCode = CodeOf([&] { connection->Perform(Request("GET", "/stall")); });
        ended = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread waiter([&] {
        connection->Perform(Request("GET", "/api/agent/v1/env"));
        waiterDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waiterDone);
    const auto dropped = Clock::now();
    connection->DropHandles();
    stalled.join();
    waiter.join();
    EXPECT_EQ(stalledCode, 12);
    EXPECT_LT(ended - dropped, std::chrono::milliseconds(1500));
    EXPECT_TRUE(waiterDone);
    EXPECT_EQ(connection->Pool().IdleCount(), 1u);
}

TEST_F(ConnectionTest, DropWhileAReplyCompletesLeavesThePoolUsable) {
    auto connection = std::make_shared<TavConnectionImpl>("", 2);
    connection->SetLocation(fake_.Location());
    for (int round = 0; round < 20; ++round) {
        std::thread request([&] { CodeOf([&] { connection->Perform(Request("GET", "/api/agent/v1/env")); }); });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        connection->DropHandles();
        request.join();
        const auto start = Clock::now();
        connection->Perform(Request("GET", "/api/agent/v1/env"));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    connection->DropHandles();  // nothing lent: nothing changes
    connection->Perform(Request("GET", "/api/agent/v1/env"));
}

TEST_F(ConnectionTest, VerboseTraceHidesTokensAndBodies) {
    auto connection = CreateTavConnection("", 1);
    setenv("VANTEL_CONNECT_VERBOSE", "1", 1);
    TavRequest request = Request("POST", "/idp/token");
    request.headers = {"Authorization: Bearer very-secret-token",
                       "X-Forward-Authorization: Basic dXNlcjpwYXNzd29yZA=="};
    request.body = "grant_type=client_credentials&client_secret=body-secret";
    testing::internal::CaptureStderr();
    connection->Roundtrip(request);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("> POST /idp/token HTTP/1.1"), std::string::npos) << trace;
    EXPECT_NE(trace.find("> Authorization: ***"), std::string::npos) << trace;
    EXPECT_NE(trace.find("< HTTP/1.1 401"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("very-secret-token"), std::string::npos);
    EXPECT_EQ(trace.find("dXNlcjpwYXNzd29yZA"), std::string::npos);
    EXPECT_EQ(trace.find("body-secret"), std::string::npos);
    EXPECT_EQ(trace.find("INVALID_CLIENT"), std::string::npos);
}

TEST_F(ConnectionTest, ManyThreadsShareOneConnection) {
    auto connection = CreateTavConnection("", 8);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (CodeOf([&] { connection->Perform(Request("GET", "/api/agent/v1/env")); }) != 0)
                    ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(static_cast<TavConnectionImpl&>(*connection).Pool().IdleCount(), 8u);
}

}  // namespace
