// The cloud client against the recording HTTPS fake playing the cloud; the cases that put the
// test CA into the system bundle (CloudSandboxTest) run only in the sandbox.

#include "registration/sorvane_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "registration/curl_transport.h"
#include "support/http_servers.h"
#include "support/shell.h"
#include "support/thrown.h"

namespace {

using TestSupport::FakeHttpsServer;
using TestSupport::TestTls;
using TestSupport::Thrown;

constexpr char kPath[] = "/api/1/users/self/machines";

Http::TransportCredentials Credentials(const std::u16string& login,
                                       const std::u16string& password) {
    return {login, password};
}

void ScriptStatus(const FakeHttpsServer& cloud, int status) {
    cloud.Script("{\"" + std::string(kPath) + "\": {\"status\": " + std::to_string(status) +
                 ", \"body\": \"\"}}");
}

TEST(NormalizeBaseUrlTest, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  cloud.example/ ", "https://cloud.example"},
        {"cloud.example\\", "https://cloud.example"},
        {"cloud.example//", "https://cloud.example/"},
        {"http://cloud.example:8080/", "http://cloud.example:8080"},
        {"https://cloud.example:8443", "https://cloud.example:8443"},
        {"\tcloud.example/path", "https://cloud.example/path"},
        {"", "https://"},
        {"   ", "https://"},
        {"/", "https://"},
    };
    for (const auto& [typed, url] : cases) EXPECT_EQ(NormalizeBaseUrl(typed), url) << typed;
}

TEST(MakeServerAddressTest, PortOfTheUrlElse443) {
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"https://cloud.example", 443},
        {"https://cloud.example:8443", 8443},
        {"https://127.0.0.2:8443/base", 8443},
        {"https://[::1]:9443", 9443},
        {"http://cloud.example", 443},
        {"https://", 443},
    };
    for (const auto& [url, port] : cases) {
        const Http::ServerAddress address = MakeServerAddress(url);
        EXPECT_EQ(address.url, url);
        EXPECT_EQ(address.port, port) << url;
    }
}

class SorvaneApiTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(cloud_.Port(), 0); }

    bool Check(const std::u16string& login = u"user@example", const std::u16string& password =
                                                                   u"pa:ss w\u00f6rd") {
        SorvaneApi api(MakeServerAddress(cloud_.BaseUrl()), Credentials(login, password),
                       TestTls().ca, nullptr);
        return api.CheckCredentials();
    }

    FakeHttpsServer cloud_;
};

TEST_F(SorvaneApiTest, AnswerByStatus) {
    struct Case {
        int status;
        int answer;  // 1 true, 0 false, -1 an error
        uint32_t code;
        std::string text;
    };
    const std::string unexpected = "An unexpected error has occurred. HTTP response code: ";
    const std::vector<Case> cases = {
        {200, 1, 0, ""},
        {204, 1, 0, ""},
        {401, 0, 0, ""},
        {403, 0, 0, ""},
        {304, -1, kCloudRequestFailedCode, unexpected + "304."},
        {400, -1, kCloudRequestFailedCode, unexpected + "400."},
        {402, -1, kCloudRequestFailedCode, unexpected + "402."},
        {405, -1, kCloudRequestFailedCode, unexpected + "405."},
        {500, -1, kCloudRequestFailedCode, unexpected + "500."},
        {404, -1, kCloudRequestFailedCode,
         "Failed to connect to the backup account server. Contact your service administrator."},
        {503, -1, kCloudRequestFailedCode, "The management server is unavailable."},
        {423, -1, kCloudAccountNotActiveCode, "The backup account is not activated or is disabled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptStatus(cloud_, c.status);
        bool answer = false;
        const Common::Error error = Thrown([&] { answer = Check(); });
        if (c.answer >= 0) {
            EXPECT_TRUE(error.IsSuccess()) << Common::ConvertToUtf8(error.Text());
            EXPECT_EQ(answer, c.answer == 1);
            continue;
        }
        EXPECT_EQ(error.Code(), c.code);
        EXPECT_EQ(Common::ConvertToUtf8(error.Text()), c.text);
        EXPECT_EQ(error.NumberParam("StatusCode"), static_cast<uint64_t>(c.status));
        ASSERT_NE(error.StringParam("Body"), nullptr);
        EXPECT_EQ(std::string(error.FieldNames()), "StatusCode,Body,$module");
    }
}

TEST_F(SorvaneApiTest, SendsBasicAuthenticationAndOrigin) {
    ScriptStatus(cloud_, 204);
    EXPECT_TRUE(Check(u"user@example", u"pa:ss w\u00f6rd"));
    const std::vector<TestSupport::RecordedRequest> requests = cloud_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].target, kPath);
    const std::string authorization = requests[0].Header("Authorization");
    ASSERT_TRUE(authorization.starts_with("Basic ")) << authorization;
    EXPECT_EQ(TestSupport::ShellOutput("printf %s '" + authorization.substr(6) + "' | base64 -d"),
              "user@example:pa:ss w\xc3\xb6rd");
    EXPECT_EQ(requests[0].Header("Origin"), CloudConsoleOrigin());
    EXPECT_TRUE(std::string(CloudConsoleOrigin()).starts_with("https://"));
}

TEST_F(SorvaneApiTest, BodyOfTheErrorEndsAtAZeroByte) {
    Http::TransportResult result;
    result.status = 500;
    const std::string body("bad\0tail", 8);
    result.body.assign(body.begin(), body.end());
    const Common::Error error = Thrown([&] { ThrowHttpError(result, ERROR_LOCATION()); });
    EXPECT_EQ(error.Code(), kCloudRequestFailedCode);
    EXPECT_STREQ(error.StringParam("Body"), "bad");
}

TEST_F(SorvaneApiTest, UrlPortIsTheOneChecked) {
    // The fake's own port named in the URL is where the request goes.
    ScriptStatus(cloud_, 200);
    const Http::ServerAddress address = MakeServerAddress(cloud_.BaseUrl() + "/");
    EXPECT_EQ(address.port, cloud_.Port());
    EXPECT_TRUE(Check());
}

TEST_F(SorvaneApiTest, CredentialsNeverGoInClear) {
    FakeHttpsServer::Options plain;
    plain.address = "127.0.0.3";
    plain.tls = false;
    FakeHttpsServer http(plain);
    ASSERT_NE(http.Port(), 0);
    SorvaneApi api(MakeServerAddress(http.BaseUrl()), Credentials(u"user", u"secret"), "",
                   nullptr);
    const Common::Error error = Thrown([&] { api.CheckCredentials(); });
    EXPECT_EQ(error.Code(), Http::Curl::kHttpTransferErrorCode);
    EXPECT_TRUE(http.Requests().empty());
}

TEST_F(SorvaneApiTest, TrustOfTheBundleOrTheSystemStore) {
    ScriptStatus(cloud_, 200);
    // The test CA is not in this machine's store.
    SorvaneApi system(MakeServerAddress(cloud_.BaseUrl()), Credentials(u"u", u"p"), "", nullptr);
    EXPECT_EQ(Thrown([&] { system.CheckCredentials(); }).Code(),
              Http::Curl::kHttpTransferErrorCode);
    // A bundle of another CA does not vouch for the server.
    SorvaneApi other(MakeServerAddress(cloud_.BaseUrl()), Credentials(u"u", u"p"), TestTls().ca2,
                     nullptr);
    EXPECT_EQ(Thrown([&] { other.CheckCredentials(); }).Code(),
              Http::Curl::kHttpTransferErrorCode);
    EXPECT_TRUE(Check());
}

TEST_F(SorvaneApiTest, ThroughTheProxyRecord) {
    ScriptStatus(cloud_, 200);
    TestSupport::Tinyproxy proxy("agent", "s3cret");
    ASSERT_NE(proxy.Port(), 0);
    HttpProxySettings record;
    record.host = "127.0.0.1";
    record.port = proxy.Port();
    record.login = "agent";
    record.password = "s3cret";
    SorvaneApi api(MakeServerAddress(cloud_.BaseUrl()), Credentials(u"u", u"p"), TestTls().ca,
                   &record);
    EXPECT_TRUE(api.CheckCredentials());
    EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.2:" + std::to_string(cloud_.Port())),
              std::string::npos)
        << proxy.Log();

    // A wrong proxy password: the proxy refuses, the cloud sees nothing more.
    record.password = "wrong";
    SorvaneApi refused(MakeServerAddress(cloud_.BaseUrl()), Credentials(u"u", u"p"),
                       TestTls().ca, &record);
    EXPECT_EQ(Thrown([&] { refused.CheckCredentials(); }).Code(),
              Http::Curl::kHttpTransferErrorCode);
    EXPECT_EQ(cloud_.Requests().size(), 1u);
}

// ---- in the sandbox: the test CA in the system bundle ----

TEST(CloudSandboxTest, SystemStoreWithTheTestCa) {
    ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "changes /etc/ssl: run it in the sandbox";
    std::ofstream(
        "/etc/ssl/certs/ca-certificates.crt", std::ios::binary | std::ios::app)
        << TestSupport::ReadAll(TestTls().ca);
    FakeHttpsServer cloud;
    ASSERT_NE(cloud.Port(), 0);
    ScriptStatus(cloud, 403);
    SorvaneApi api(MakeServerAddress(cloud.BaseUrl()), Credentials(u"u", u"p"), "", nullptr);
    bool answer = true;
    EXPECT_TRUE(Thrown([&] { answer = api.CheckCredentials(); }).IsSuccess());
    EXPECT_FALSE(answer);
}

}  // namespace
