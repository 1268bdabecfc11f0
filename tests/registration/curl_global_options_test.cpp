/*
 * Makes real TLS requests with a GlobalOptions and compares curl's result code with the one its
 * settings should give. The fixture starts three HTTPS servers once and shares them, so scripts
 * and request logs carry over from one test to the next. CA certificates come either from a file
 * or from a provider callback, and several tests follow which of the two counts and how often the
 * provider runs. The last tests put a bare socket in place of the proxy and look at the first
 * bytes it receives.
 */
#include "registration/curl_global_options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <memory>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/text_conversion.h"
#include "registration/ca_certificates.h"
#include "registration/http_test_support.h"
#include "support/http_servers.h"
#include "support/thrown.h"

namespace {

using Http::Curl::GlobalOptions;
using HttpTest::RawGet;
using TestSupport::FakeHttpsServer;
using TestSupport::TestTls;

// The provider lambdas call this in their bodies, so the certificates are read when the provider
// runs, not when it is set.
Http::DerCertificateList CertificatesOf(const std::string& path) {
    return Http::EnumCACertificatesInFile(Common::MakeUString(path.c_str()));
}

// One set of servers serves the whole suite. A test that scripts good_ has to reset it, and one
// that reads its request log must use the last entry or a difference of sizes, since earlier tests
// leave entries there.
class GlobalOptionsTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        good_ = new FakeHttpsServer();
        FakeHttpsServer::Options wrongHost;
        // This certificate fails on the host name alone: the first test sees it accepted as soon
        // as the host check is off.
        wrongHost.address = "127.0.0.3";
        wrongHost.cert = TestTls().wrongHost;
        wrongHost.key = TestTls().wrongHostKey;
        wrongHostServer_ = new FakeHttpsServer(wrongHost);
        FakeHttpsServer::Options expired;
        expired.address = "127.0.0.4";
        expired.cert = TestTls().expired;
        expired.key = TestTls().expiredKey;
        expiredServer_ = new FakeHttpsServer(expired);
    }
    static void TearDownTestSuite() {
        delete good_;
        delete wrongHostServer_;
        delete expiredServer_;
    }
    // A port of 0 means that the server did not come up; a failed ASSERT in SetUp keeps the test
    // body from running.
    void SetUp() override {
        ASSERT_NE(good_->Port(), 0);
        ASSERT_NE(wrongHostServer_->Port(), 0);
        ASSERT_NE(expiredServer_->Port(), 0);
    }

    static FakeHttpsServer* good_;
    static FakeHttpsServer* wrongHostServer_;
    static FakeHttpsServer* expiredServer_;
};

FakeHttpsServer* GlobalOptionsTest::good_ = nullptr;
FakeHttpsServer* GlobalOptionsTest::wrongHostServer_ = nullptr;
FakeHttpsServer* GlobalOptionsTest::expiredServer_ = nullptr;

TEST_F(GlobalOptionsTest, VerifiesPeerAndHostUnlessTurnedOff) {
    GlobalOptions fresh;
    EXPECT_EQ(RawGet(&fresh, good_->Url("/")).code, CURLE_PEER_FAILED_VERIFICATION)
        << "the test CA is trusted only when given";

    GlobalOptions options;
    options.SetCaFile(TestTls().ca);
    const HttpTest::RawResult ok = RawGet(&options, good_->Url("/"));
    EXPECT_EQ(ok.code, CURLE_OK);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "ok");
    EXPECT_EQ(RawGet(&options, wrongHostServer_->Url("/")).code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(RawGet(&options, expiredServer_->Url("/")).code, CURLE_PEER_FAILED_VERIFICATION);

    // The two checks are separate: without the host check the wrong name passes, while the expired
    // certificate is still refused until the peer check is off as well.
    options.SetVerifyHost(0);
    EXPECT_EQ(RawGet(&options, wrongHostServer_->Url("/")).code, CURLE_OK);
    EXPECT_EQ(RawGet(&options, expiredServer_->Url("/")).code, CURLE_PEER_FAILED_VERIFICATION);
    options.SetVerifyPeer(0);
    EXPECT_EQ(RawGet(&options, expiredServer_->Url("/")).code, CURLE_OK);
}

TEST_F(GlobalOptionsTest, TimeOutAndRedirectLimits) {
    FakeHttpsServer::Options plain;
    plain.tls = false;
    FakeHttpsServer clear(plain);
    ASSERT_NE(clear.Port(), 0);
    // The script is put together at run time because the Location of /to-http needs the port the
    // plain server was given.
    good_->Script(R"({"/stall": {"stall": 4, "body": "late"},
                      "/to-http": {"status": 302, "headers": [["Location", ")" +
                  clear.Url("/landed") + R"("]]},
                      "/to-https": {"status": 302, "headers": [["Location", "/landed"]]}})");
    GlobalOptions options;
    options.SetCaFile(TestTls().ca);
    // The reply stalls for 4 against a limit of 1, so the limit ends the transfer. It is set back
    // to 0 afterwards, or it would go on applying to the requests below.
    options.SetTimeout(1);
    EXPECT_EQ(RawGet(&options, good_->Url("/stall")).code, CURLE_OPERATION_TIMEDOUT);
    options.SetTimeout(0);

    const HttpTest::RawResult followed = RawGet(&options, good_->Url("/to-https"));
    EXPECT_EQ(followed.code, CURLE_OK);
    EXPECT_EQ(good_->Requests().back().path, "/landed");

    // An https -> http redirect would send the request again in clear: refused.
    EXPECT_EQ(RawGet(&options, good_->Url("/to-http")).code, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_TRUE(clear.Requests().empty());

    // The first request and ten redirects; the eleventh redirect is refused.
    const size_t before = good_->Requests().size();
    EXPECT_EQ(RawGet(&options, good_->Url("/loop/0")).code, CURLE_TOO_MANY_REDIRECTS);
    // The log still holds the requests made above, so only the difference counts: with 5 entries
    // before, 16 are expected now.
    EXPECT_EQ(good_->Requests().size() - before, 11u);
    // good_ outlives this test, so the scripted paths are removed for the tests that follow.
    good_->Script("{}");
}

TEST_F(GlobalOptionsTest, ProviderIsCalledOnceAndWinsOverTheCaFile) {
    // Declared before the options that hold the lambda, so the counter it captures by reference is
    // destroyed after them.
    int calls = 0;
    GlobalOptions options;
    options.SetCaFile(TestTls().ca2);  // wrong, and not used: the provider wins
    options.SetCaDataProvider([&] {
        ++calls;
        return CertificatesOf(TestTls().ca);
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(RawGet(&options, good_->Url("/")).code, CURLE_OK);
    EXPECT_EQ(calls, 1);

    // A provider set again is loaded again; only its certificates count.
    options.SetCaDataProvider([&] {
        ++calls;
        return CertificatesOf(TestTls().ca2);
    });
    options.SetCaFile(TestTls().ca);  // would pass, but the callback alone is installed
    EXPECT_EQ(RawGet(&options, good_->Url("/")).code, CURLE_PEER_FAILED_VERIFICATION);
    // The first failure ran the new provider, the second did not: a refused server certificate is
    // no reason to load the CAs again.
    EXPECT_EQ(RawGet(&options, good_->Url("/")).code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(calls, 2);

    // Without a provider the CA file applies again.
    options.SetCaDataProvider({});
    EXPECT_EQ(RawGet(&options, good_->Url("/")).code, CURLE_OK);
    EXPECT_EQ(calls, 2);
}

TEST_F(GlobalOptionsTest, FailingProviderFailsEachRequestUntilItSucceeds) {
    int calls = 0;
    GlobalOptions options;
    options.SetCaDataProvider([&] {
        // Calls 1 and 2 throw and call 3 returns the CA. A failure is not remembered, so requests
        // 1 to 3 each run the provider; request 4 uses what the third one loaded, and the count
        // ends at 3.
        if (++calls <= 2) throw Common::Error(0x2470ABC, "no CAs today", ERROR_LOCATION());
        return CertificatesOf(TestTls().ca);
    });
    for (int i = 0; i < 2; ++i) {
        // The provider's exception comes out of RawGet with its own code and is not turned into a
        // curl result.
        const Common::Error error = TestSupport::Thrown([&] { RawGet(&options, good_->Url("/")); });
        EXPECT_EQ(error.Code(), 0x2470ABCu);
    }
    EXPECT_EQ(RawGet(&options, good_->Url("/")).code, CURLE_OK);
    EXPECT_EQ(RawGet(&options, good_->Url("/")).code, CURLE_OK);
    EXPECT_EQ(calls, 3);
}

TEST_F(GlobalOptionsTest, DuplicateAndCorruptCertificatesInTheCallback) {
    HttpTest::RecordingTracer tracer;
    GlobalOptions duplicate;
    duplicate.SetCaDataProvider([] {
        Http::DerCertificateList list = CertificatesOf(TestTls().ca);
        list.push_back(list.front());
        return list;
    });
    EXPECT_EQ(RawGet(&duplicate, good_->Url("/")).code, CURLE_OK);

    GlobalOptions corrupt;
    corrupt.SetCaDataProvider([] {
        Http::DerCertificateList list = CertificatesOf(TestTls().ca);
        // Sixteen zero bytes are no DER certificate. They follow a valid CA in the list, so one
        // unusable entry fails the request even though the other would be enough.
        std::shared_ptr<uint8_t[]> bytes(new uint8_t[16]());
        list.push_back({bytes, 16});
        return list;
    });
    // Here the provider succeeds and the error arises later, inside curl's SSL context callback.
    // It therefore shows as a curl result and in the trace, not as an exception.
    EXPECT_EQ(RawGet(&corrupt, good_->Url("/")).code, CURLE_ABORTED_BY_CALLBACK);
    const std::string traced = tracer.Text();
    EXPECT_NE(traced.find("4 curl: == ssl_ctx_callback: Error 0x247ffff"), std::string::npos)
        << traced;
    EXPECT_NE(traced.find("SSL: "), std::string::npos) << traced;
    // The process and the other instance go on.
    EXPECT_EQ(RawGet(&duplicate, good_->Url("/")).code, CURLE_OK);
}

TEST_F(GlobalOptionsTest, DestroyingOneInstanceLeavesTheOthersCertificates) {
    const auto provider = [] { return CertificatesOf(TestTls().ca); };
    auto first = std::make_unique<GlobalOptions>();
    GlobalOptions second;
    first->SetCaDataProvider(provider);
    second.SetCaDataProvider(provider);
    EXPECT_EQ(RawGet(first.get(), good_->Url("/")).code, CURLE_OK);
    EXPECT_EQ(RawGet(&second, good_->Url("/")).code, CURLE_OK);
    first.reset();
    EXPECT_EQ(RawGet(&second, good_->Url("/")).code, CURLE_OK);

    // A handle whose instance has nothing loaded is refused by the callback.
    HttpTest::RecordingTracer tracer;
    CURL* handle = curl_easy_init();
    second.Apply(handle);
    int stranger = 0;
    // Set after Apply, so that it replaces the pointer the callback would otherwise get. The
    // address of an int belongs to no GlobalOptions, so nothing is loaded for it.
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&stranger));
    curl_easy_setopt(handle, CURLOPT_URL, good_->Url("/").c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &HttpTest::AppendBody);
    std::string body;
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(handle), CURLE_ABORTED_BY_CALLBACK);
    curl_easy_cleanup(handle);
    EXPECT_NE(tracer.Text().find("4 curl: == ssl_ctx_callback: not ready"), std::string::npos);
}

TEST_F(GlobalOptionsTest, PinnedPublicKey) {
    GlobalOptions options;
    options.SetCaFile(TestTls().ca);
    // The CA file stays set for both requests, so the certificate chain passes each time and the
    // pin alone decides the result.
    options.SetPinnedPublicKey(TestTls().pin);
    EXPECT_EQ(RawGet(&options, good_->Url("/")).code, CURLE_OK);
    options.SetPinnedPublicKey("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    EXPECT_EQ(RawGet(&options, good_->Url("/")).code, CURLE_SSL_PINNEDPUBKEYNOTMATCH);
}

TEST_F(GlobalOptionsTest, ProxyWithLoginBypassAndEnvironment) {
    TestSupport::Tinyproxy proxy("agent", "s3cret");
    ASSERT_NE(proxy.Port(), 0);
    GlobalOptions options;
    options.SetCaFile(TestTls().ca);
    options.SetProxy("127.0.0.1", proxy.Port(), "agent", "s3cret");
    EXPECT_EQ(RawGet(&options, good_->Url("/via-proxy")).code, CURLE_OK);
    // An https request crosses a proxy as a CONNECT tunnel, so the proxy's log names the server's
    // address and port but not the path.
    EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.2:" + std::to_string(good_->Port())),
              std::string::npos)
        << proxy.Log();

    GlobalOptions wrongPassword;
    wrongPassword.SetCaFile(TestTls().ca);
    wrongPassword.SetProxy("127.0.0.1", proxy.Port(), "agent", "wrong");
    const HttpTest::RawResult refused = RawGet(&wrongPassword, good_->Url("/"));
    EXPECT_NE(refused.code, CURLE_OK);

    // 127.0.0.1 bypasses the proxy: a dead one changes nothing there.
    FakeHttpsServer::Options local;
    local.address = "127.0.0.1";
    local.tls = false;
    FakeHttpsServer direct(local);
    ASSERT_NE(direct.Port(), 0);
    GlobalOptions dead;
    dead.SetProxy("127.0.0.1", TestSupport::FreePort("127.0.0.1"), "", "");
    EXPECT_EQ(RawGet(&dead, direct.Url("/")).code, CURLE_OK);
    EXPECT_NE(RawGet(&dead, good_->Url("/")).code, CURLE_OK);

    // A proxy of the environment is never taken.
    const std::string deadProxy =
        "http://127.0.0.1:" + std::to_string(TestSupport::FreePort("127.0.0.1"));
    setenv("https_proxy", deadProxy.c_str(), 1);
    setenv("HTTPS_PROXY", deadProxy.c_str(), 1);
    setenv("all_proxy", deadProxy.c_str(), 1);
    EXPECT_EQ(RawGet(&options, good_->Url("/")).code, CURLE_OK);
    // The options above have a proxy of their own. This instance has none, which is the case where
    // libcurl by itself would turn to the environment.
    GlobalOptions none;
    none.SetCaFile(TestTls().ca);
    EXPECT_EQ(RawGet(&none, good_->Url("/")).code, CURLE_OK);
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("all_proxy");
}

// What a listener on ::1 receives when a request goes through the proxy that SetProxy is given:
// the host that HOST makes of the listener's port, and PORT, or the listener's port when 0.
std::string TunnelRequestSeen(const std::function<std::string(uint16_t)>& host, uint16_t port) {
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener, 0);
    if (listener < 0) return {};
    // The port stays 0, so bind lets the kernel choose a free one, and getsockname then writes it
    // into address.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 4), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string received;
    // RawGet blocks the calling thread, so the listener is served from another one. The socket
    // already listens here, so a connection made before the thread reaches accept waits in the
    // queue.
    std::thread proxy([&] {
        pollfd waiting{listener, POLLIN, 0};
        // Waits at most 10 seconds. If nobody connects, the thread ends, join returns and the
        // result is an empty string.
        if (poll(&waiting, 1, 10000) != 1) return;
        const int peer = accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        char buffer[512];
        const ssize_t n = read(peer, buffer, sizeof buffer);
        if (n > 0) received.assign(buffer, static_cast<size_t>(n));
        close(peer);
    });
    const uint16_t listening = ntohs(address.sin6_port);
    GlobalOptions options;
    options.SetProxy(host(listening), port != 0 ? port : listening, "", "");
    HttpTest::RawGet(&options, "https://127.0.0.2:1/");
    // The thread writes received without a lock, so it may be read only after join.
    proxy.join();
    close(listener);
    return received;
}

// A proxy named by an IPv6 literal, bare or in brackets, with or without a scheme, is reached at
// that address and the given port: a listener on ::1 receives the tunnel request.
TEST(GlobalOptionsProxyTest, Ipv6LiteralHosts) {
    for (const std::string host : {"::1", "[::1]", "http://::1", "http://[::1]"}) {
        const std::string received = TunnelRequestSeen([&](uint16_t) { return host; }, 0);
        EXPECT_TRUE(received.starts_with("CONNECT 127.0.0.2:1 ")) << host << ": " << received;
    }
}

// A proxy host written with its port is reached at that port, whatever port comes with it: the
// port given apart (80) would otherwise be added as a second one.
TEST(GlobalOptionsProxyTest, AHostWrittenWithItsPortIsReachedThere) {
    for (const std::string prefix : {"[::1]:", "http://[::1]:"}) {
        // With the listener on port 40000, for example, SetProxy gets "[::1]:40000" and, apart
        // from it, 80; something is received only if 40000 is used.
        const std::string received = TunnelRequestSeen(
            [&](uint16_t listening) { return prefix + std::to_string(listening); }, 80);
        EXPECT_TRUE(received.starts_with("CONNECT 127.0.0.2:1 ")) << prefix << ": " << received;
    }
}

}  // namespace
