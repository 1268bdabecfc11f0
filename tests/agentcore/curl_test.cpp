#include "agentcore/curl.h"

#include "agentcore/connection.h"
#include "agentcore/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/http_servers.h"
#include "support/memory_limit.h"
#include "support/run_in_child.h"

namespace {

// A server with a body of exactly the limit, one byte more and an endless one.
class CurlTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(server_.Port(), 0);
        server_.Script(R"({"/limit": {"body_size": )" + std::to_string(kLimit) +
                       R"(}, "/over": {"body_size": )" + std::to_string(kLimit + 1) +
                       R"(}, "/endless": {"endless": true}})");
    }
    // Runs the call for "/over" and "/endless" in a child under a cap on the address space far
    // below what keeping the body would take; it must end in seconds.
    static void ForEachTooLarge(const std::function<void(const std::string& path)>& call) {
        for (const char* path : {"/over", "/endless"}) {
            const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
                TestSupport::LimitAddressSpace(1024u * 1024 * 1024);
                const auto start = std::chrono::steady_clock::now();
                call(path);
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
                return 0;
            });
            EXPECT_EQ(child.exitCode, 0) << path << "\n" << child.err;
        }
    }
    static TestSupport::FakeHttpsServer::Options Plain() {
        TestSupport::FakeHttpsServer::Options plain;
        plain.tls = false;
        return plain;
    }

    static constexpr size_t kLimit = Tav::Curl::kMaxReplyBodyBytes;
    TestSupport::FakeHttpsServer server_{Plain()};
};

// A body longer than the limit ends the transfer with its own error; a body of exactly the
// limit is kept whole.
TEST_F(CurlTest, ReplyBodiesAreBounded) {
    Tav::Curl curl(true, true);
    EXPECT_EQ(curl.Perform("GET", server_.Url("/limit"), {}, "", 0).body.size(), kLimit);
    ForEachTooLarge([&](const std::string& path) {
        Tav::Curl bounded(true, true);
        std::string text;
        try {
            bounded.Perform("POST", server_.Url(path), {}, "body", 0);
        } catch (const Tav::Curl::Exception& error) {
            text = error.what();
        }
        EXPECT_EQ(text, "POST " + server_.Url(path) + ": the reply is larger than 16777216 bytes");
    });
}

// The connection to the local service keeps the same bound: its replies end with code 4.
TEST_F(CurlTest, ReplyBodiesOfTheLocalServiceAreBounded) {
    Tav::TavConnectionImpl connection("", 4);
    connection.SetLocation(server_.BaseUrl());
    const auto get = [](const std::string& path) {
        Tav::TavRequest request;
        request.method = "GET";
        request.path = path;
        return request;
    };
    EXPECT_EQ(connection.Perform(get("/limit")).size(), kLimit);
    ForEachTooLarge([&](const std::string& path) {
        int code = 0;
        std::string text;
        try {
            connection.Perform(get(path));
        } catch (const Tav::TavErrorException& error) {
            code = error.code();
            text = error.description();
        }
        EXPECT_EQ(code, 4);
        EXPECT_EQ(text, "the reply of GET " + path + " is larger than 16777216 bytes");
    });
}

}  // namespace
