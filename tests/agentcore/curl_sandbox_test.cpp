// The curl wrapper against HTTPS fakes whose certificates openssl makes at test time. The test
// CA goes into the system trust store, so this program runs only in a throwaway copy of the
// machine.

#include "agentcore/curl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "agentcore/fake_service.h"
#include "agentcore/library.h"
#include "agentcore/log_capture.h"
#include "support/free_port.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using namespace Tav;
using Clock = std::chrono::steady_clock;

class CurlTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        certs_ = new TestSupport::ScratchDir("certs");
        TestSupport::ShellOutput(std::string(AGENT_FAKES_DIR) + "/make_test_certs.sh " + Dir());
        TestSupport::ShellOutput("cp " + Dir() + "/ca.pem /usr/local/share/ca-certificates/"
                                 "agent-test-ca.crt && update-ca-certificates >/dev/null 2>&1");
        trusted_ = new TestSupport::FakeHttps(Dir() + "/server.pem", Dir() + "/server.key");
        untrusted_ = new TestSupport::FakeHttps(Dir() + "/untrusted.pem", Dir() + "/server.key");
        expired_ = new TestSupport::FakeHttps(Dir() + "/expired.pem", Dir() + "/server.key");
        wrongHost_ = new TestSupport::FakeHttps(Dir() + "/wronghost.pem", Dir() + "/server.key");
    }
    static void TearDownTestSuite() {
        delete trusted_;
        delete untrusted_;
        delete expired_;
        delete wrongHost_;
        delete certs_;
    }
    void TearDown() override {
        Settings().defaultTimeout = 0;
        unsetenv("https_proxy");
    }
    static std::string Dir() { return certs_->Path(); }
    static std::string Failure(Curl& curl, const std::string& url) {
        try {
            curl.Perform("GET", url, {}, "", 0);
        } catch (const Curl::Exception& error) {
            return error.what();
        }
        return "<none>";
    }

    static TestSupport::ScratchDir* certs_;
    static TestSupport::FakeHttps* trusted_;
    static TestSupport::FakeHttps* untrusted_;
    static TestSupport::FakeHttps* expired_;
    static TestSupport::FakeHttps* wrongHost_;
};

TestSupport::ScratchDir* CurlTest::certs_;
TestSupport::FakeHttps* CurlTest::trusted_;
TestSupport::FakeHttps* CurlTest::untrusted_;
TestSupport::FakeHttps* CurlTest::expired_;
TestSupport::FakeHttps* CurlTest::wrongHost_;

TEST_F(CurlTest, TrustedServerAnswers) {
    trusted_->SetRules(R"([{"path": "/x", "body": "hello", "headers": {"Retry-After": "30"}}])");
    Curl curl(true, true);
    const TavResponse response = curl.Perform("GET", trusted_->Url() + "/x", {"X-A: 1"}, "", 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    EXPECT_EQ(response.retryAfter, 30000);
    EXPECT_EQ(response.requestLine, "GET " + trusted_->Url() + "/x");
    ASSERT_FALSE(response.headers.empty());
    EXPECT_EQ(response.headers.front(), "HTTP/1.1 200 OK");
    EXPECT_EQ(response.headers.back(), "");
    const auto requests = trusted_->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().Header("Content-Length"), "0");
    EXPECT_EQ(requests.back().Header("X-A"), "1");
}

TEST_F(CurlTest, CertificateFailures) {
    Curl curl(true, true);
    for (auto* server : {untrusted_, expired_, wrongHost_}) {
        const std::string text = Failure(curl, server->Url() + "/x");
        EXPECT_EQ(text.rfind("GET " + server->Url() + "/x: ", 0), 0u) << text;
    }
    Curl noHostCheck(false, true);
    EXPECT_EQ(Failure(noHostCheck, wrongHost_->Url() + "/x"), "<none>");
    Curl noPeerCheck(true, false);
    EXPECT_EQ(Failure(noPeerCheck, untrusted_->Url() + "/x"), "<none>");
}

TEST_F(CurlTest, HeadInterimAndTimeOut) {
    Curl curl(true, true);
    const TavResponse head = curl.Perform("HEAD", trusted_->Url() + "/x", {}, "", 0);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(head.headers.empty());

    trusted_->SetRules(R"([{"path": "/continue", "interim": true, "body": "done"}])");
    const TavResponse interim = curl.Perform("POST", trusted_->Url() + "/continue", {}, "abc", 0);
    ASSERT_GE(interim.headers.size(), 3u);
    EXPECT_EQ(interim.headers[0], "HTTP/1.1 100 Continue");
    EXPECT_EQ(interim.headers[1], "");
    EXPECT_EQ(interim.headers[2], "HTTP/1.1 200 OK");

    trusted_->SetRules(R"([{"path": "/stall", "delay": 5}])");
    const auto start = Clock::now();
    try {
        curl.Perform("GET", trusted_->Url() + "/stall", {}, "", 1500);
        ADD_FAILURE() << "no time-out";
    } catch (const Curl::Exception&) {
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    Settings().defaultTimeout = 1000;
    EXPECT_NE(Failure(curl, trusted_->Url() + "/stall"), "<none>");
}

TEST_F(CurlTest, ProxyAndDirect) {
    TestSupport::ScratchDir proxyDir("tinyproxy");
    const uint16_t proxyPort = TestSupport::FreePort("127.0.0.1");
    ASSERT_NE(proxyPort, 0);
    std::ofstream(proxyDir.Path() + "/tinyproxy.conf")
        << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << proxyDir.Path()
        << "/log\"\nLogLevel Connect\nPidFile \"" << proxyDir.Path() << "/pid\"\nAllow 127.0.0.1\n"
        << "ConnectPort " << trusted_->Port() << "\n";
    TestSupport::ShellOutput("tinyproxy -c " + proxyDir.Path() + "/tinyproxy.conf");
    for (int i = 0; i < 100 && TestSupport::ShellOutput("cat " + proxyDir.Path() + "/pid 2>/dev/null || true").empty(); ++i)
        usleep(20000);
    usleep(200000);
    Curl curl(true, true);
    curl.SetProxy("http://127.0.0.1:" + std::to_string(proxyPort));
    EXPECT_EQ(curl.Perform("GET", trusted_->Url() + "/x", {}, "", 0).status, 200);
    const std::string log = TestSupport::ShellOutput("cat " + proxyDir.Path() + "/log");
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(trusted_->Port())), std::string::npos)
        << log;
    setenv("https_proxy", "http://127.0.0.1:1", 1);
    curl.SetProxy("");
    EXPECT_EQ(curl.Perform("GET", trusted_->Url() + "/x", {}, "", 0).status, 200);
    TestSupport::ShellOutput("kill $(cat " + proxyDir.Path() + "/pid)");
}

TEST_F(CurlTest, InformationLogShowsOnlyTheAuthorizationLength) {
    TestSupport::LibraryLogCapture log(kLogInfo);
    Curl curl(true, true);
    curl.Perform("POST", trusted_->Url() + "/x",
                 {"Content-Type: application/json", "Authorization: bearer secret-token-xyz"},
                 "{\"password\":\"pw\"}", 0);
    const std::string all = log.All();
    EXPECT_NE(all.find("> POST " + trusted_->Url() +
                       "/x [Content-Type: application/json; Authorization: 38; ] > 200 [ "
                       "Content-Type: application/json; Content-Length: "),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("secret-token-xyz"), std::string::npos);
    EXPECT_EQ(all.find("pw"), std::string::npos);
    EXPECT_EQ(curl.EscapeText("a b&c/d"), "a%20b%26c%2Fd");
}

}  // namespace
