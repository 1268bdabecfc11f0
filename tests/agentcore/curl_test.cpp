#include "agentcore/curl.h"

#include "agentcore/connection.h"
#include "agentcore/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/http_servers.h"
#include "support/memory_limit.h"
#include "support/run_in_child.h"

namespace {

// A body longer than the limit ends the transfer with its own error: an endless one in
// seconds, under a cap on the address space far below what it would take; a body of exactly
// the limit is kept whole.
TEST(CurlTest, ReplyBodiesAreBounded) {
    TestSupport::FakeHttpsServer::Options plain;
    plain.tls = false;
    TestSupport::FakeHttpsServer server(plain);
    ASSERT_NE(server.Port(), 0);
    const size_t limit = Tav::Curl::kMaxReplyBodyBytes;
    server.Script(R"({"/limit": {"body_size": )" + std::to_string(limit) + R"(}, "/over": {"body_size": )" +
                  std::to_string(limit + 1) + R"(}, "/endless": {"endless": true}})");
    Tav::Curl curl(true, true);
    EXPECT_EQ(curl.Perform("GET", server.Url("/limit"), {}, "", 0).body.size(), limit);
    for (const char* path : {"/over", "/endless"}) {
        const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
            TestSupport::LimitAddressSpace(1024u * 1024 * 1024);
            Tav::Curl bounded(true, true);
            const auto start = std::chrono::steady_clock::now();
            std::string text;
            try {
                bounded.Perform("POST", server.Url(path), {}, "body", 0);
            } catch (const Tav::Curl::Exception& error) {
                text = error.what();
            }
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
            EXPECT_EQ(text, "POST " + server.Url(path) + ": the reply is larger than 16777216 bytes");
            return 0;
        });
        EXPECT_EQ(child.exitCode, 0) << path << "\n" << child.err;
    }
}

// The connection to the local service keeps the same bound: its replies end with code 4.
TEST(CurlTest, ReplyBodiesOfTheLocalServiceAreBounded) {
    TestSupport::FakeHttpsServer::Options plain;
    plain.tls = false;
    TestSupport::FakeHttpsServer server(plain);
    ASSERT_NE(server.Port(), 0);
    const size_t limit = Tav::Curl::kMaxReplyBodyBytes;
    server.Script(R"({"/limit": {"body_size": )" + std::to_string(limit) + R"(}, "/over": {"body_size": )" +
                  std::to_string(limit + 1) + R"(}, "/endless": {"endless": true}})");
    Tav::TavConnectionImpl connection("", 4);
    connection.SetLocation(server.BaseUrl());
    const auto get = [](const std::string& path) {
        Tav::TavRequest request;
        request.method = "GET";
        request.path = path;
        return request;
    };
    EXPECT_EQ(connection.Perform(get("/limit")).size(), limit);
    for (const char* path : {"/over", "/endless"}) {
        const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
            TestSupport::LimitAddressSpace(1024u * 1024 * 1024);
            const auto start = std::chrono::steady_clock::now();
            int code = 0;
            std::string text;
            try {
                connection.Perform(get(path));
            } catch (const Tav::TavErrorException& error) {
                code = error.code();
                text = error.description();
            }
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
            EXPECT_EQ(code, 4);
            EXPECT_EQ(text, std::string("the reply of GET ") + path + " is larger than 16777216 bytes");
            return 0;
        });
        EXPECT_EQ(child.exitCode, 0) << path << "\n" << child.err;
    }
}

}  // namespace
