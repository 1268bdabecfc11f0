/*
 * Drives the transports that the curl TransportFactory creates against servers on loopback
 * addresses. A test fills a TransportRequest, calls a method such as Get or Post, and compares
 * what comes back with what the server recorded or with the lines a tracer collected. A failed
 * transfer surfaces as a Common::Error whose record links to a second one holding the cause; with
 * onResult set, success and failure go to that callback instead. Later tests cover the reuse of
 * connections, the limit on reply bodies and the redirects that a request with a body may follow.
 */
#include "registration/curl_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/text_conversion.h"
#include "registration/http_test_support.h"
#include "support/http_servers.h"
#include "support/memory_limit.h"
#include "support/run_in_child.h"
#include "support/shell.h"
#include "support/thrown.h"

namespace {

using Http::TransportRequest;
using Http::TransportResult;
using Http::Curl::GlobalOptions;
using TestSupport::FakeHttpsServer;
using TestSupport::RecordedRequest;
using TestSupport::TestTls;

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string Text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string Utf8(const std::u16string& text) {
    return Common::Utf16PtrToUtf8(text.c_str());
}

// Each call makes new options, so transports built from separate calls share no settings.
std::shared_ptr<GlobalOptions> TrustingTestCa() {
    auto options = std::make_shared<GlobalOptions>();
    options->SetCaFile(TestTls().ca);
    return options;
}

// A null options pointer stands for options that trust the test CA, and port 0 leaves the port to
// the URL. The factory is a local that is gone on return, so the transport has to work without it.
std::unique_ptr<Http::Transport> MakeTransport(const std::string& url, uint32_t port = 0,
                                               const Http::TransportCredentials& credentials = {},
                                               std::shared_ptr<GlobalOptions> options = nullptr) {
    Http::Curl::TransportFactory factory(options ? options : TrustingTestCa());
    return factory.CreateTransport(Http::ServerAddress{url, port}, credentials);
}

std::unique_ptr<Http::Transport> MakeTokenTransport(const std::string& url,
                                                    const Http::TransportToken& token) {
    Http::Curl::TransportFactory factory(TrustingTestCa());
    return factory.CreateTransport(Http::ServerAddress{url, 0}, token);
}

// The server is an ordinary member, so each test gets a new one with an empty log and no script,
// and nothing has to be reset at the end.
class TransportTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(server_.Port(), 0); }
    // The requests received since the last call.
    std::vector<RecordedRequest> NewRequests() {
        // seen_ is the length of the log at the last call. If it is 2 and the server has logged 5
        // requests by now, entries 2 to 4 are returned and seen_ becomes 5.
        std::vector<RecordedRequest> all = server_.Requests();
        std::vector<RecordedRequest> fresh(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    FakeHttpsServer server_;
    size_t seen_ = 0;
};

// Each case makes the same request twice, first through the transport and then with the curl
// command line tool, and compares the two as the server recorded them.
TEST_F(TransportTest, EveryMethodArrivesAsTheCurlToolSendsIt) {
    auto transport = MakeTransport(server_.BaseUrl());
    using Operation = TransportResult (*)(Http::Transport&, const TransportRequest&);
    struct Case {
        const char* name;
        Operation operation;
        const char* curlArguments;  // the same request made by the curl tool
        bool withBody;
    };
    // HEAD and GET are given a body that the tool's command lacks, so the transport must drop it
    // for these methods. The last two rows have an empty body, for which the tool sends no
    // Content-Length with DELETE but a zero one with PUT.
    const Case cases[] = {
        {"HEAD", [](Http::Transport& t, const TransportRequest& r) { return t.Head(r); }, "-I",
         true},
        {"GET", [](Http::Transport& t, const TransportRequest& r) { return t.Get(r); }, "", true},
        {"POST", [](Http::Transport& t, const TransportRequest& r) { return t.Post(r); },
         "--data-binary payload", true},
        {"PUT", [](Http::Transport& t, const TransportRequest& r) { return t.Put(r); },
         "-X PUT --data-binary payload", true},
        {"PATCH", [](Http::Transport& t, const TransportRequest& r) { return t.Patch(r); },
         "-X PATCH --data-binary payload", true},
        {"DELETE", [](Http::Transport& t, const TransportRequest& r) { return t.Delete(r); },
         "-X DELETE --data-binary payload", true},
        {"DELETE", [](Http::Transport& t, const TransportRequest& r) { return t.Delete(r); },
         "-X DELETE", false},
        {"PUT", [](Http::Transport& t, const TransportRequest& r) { return t.Put(r); },
         "-X PUT --data-binary ''", false},
    };
    for (const Case& c : cases) {
        TransportRequest request;
        request.path = "/api/items";
        request.headers = {{"X-Zeta", "last"}, {"X-Alpha", "first value"}};
        // Given with b before a and with raw characters; the server must see a first, and "x y&z"
        // as x%20y%26z.
        request.query = {{"b", "x y&z"}, {"a", "1"}};
        if (c.withBody) request.body = Bytes("payload");
        const TransportResult result = c.operation(*transport, request);
        EXPECT_EQ(result.status, 200) << c.name;
        TestSupport::ShellOutput("curl -s -o /dev/null --cacert '" + TestTls().ca + "' " +
                                 c.curlArguments +
                                 " -H 'X-Zeta: last' -H 'X-Alpha: first value' '" +
                                 server_.Url("/api/items?a=1&b=x%20y%26z") + "'");
        const std::vector<RecordedRequest> got = NewRequests();
        ASSERT_EQ(got.size(), 2u) << c.name << " " << c.curlArguments;
        // The transport's call had returned before the tool was started, so the order of the log
        // tells the two requests apart.
        const RecordedRequest& ours = got[0];
        const RecordedRequest& tool = got[1];
        EXPECT_EQ(ours.method, c.name);
        EXPECT_EQ(ours.target, "/api/items?a=1&b=x%20y%26z") << c.name;
        for (const char* field : {"X-Zeta", "X-Alpha", "Content-Length", "Authorization"}) {
            // The flags report whether the field was there at all; the texts alone would let a
            // missing field pass for an empty one.
            bool oursFound = false, toolFound = false;
            EXPECT_EQ(ours.Header(field, &oursFound), tool.Header(field, &toolFound))
                << c.name << " " << c.curlArguments << " " << field;
            EXPECT_EQ(oursFound, toolFound) << c.name << " " << c.curlArguments << " " << field;
        }
        EXPECT_EQ(ours.method, tool.method) << c.curlArguments;
        EXPECT_EQ(ours.target, tool.target) << c.curlArguments;
        EXPECT_EQ(ours.body, tool.body) << c.curlArguments;
    }
}

TEST_F(TransportTest, FilePartIsPostedAsAMultipartForm) {
    auto transport = MakeTransport(server_.BaseUrl());
    Http::TransportFilePart part;
    part.fileName = "report.json";
    part.contentType = "application/json";
    part.data = Bytes("{\"a\": 1}");
    TransportRequest request;
    request.path = "upload";
    EXPECT_EQ(transport->Post(request, part).status, 200);
    // The first request left the name unset and must arrive as "filepart"; this one sends the name
    // it is given.
    part.name = "archive";
    EXPECT_EQ(transport->Post(request, part).status, 200);
    const std::vector<RecordedRequest> got = NewRequests();
    ASSERT_EQ(got.size(), 2u);
    const char* names[] = {"filepart", "archive"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].method, "POST");
        EXPECT_EQ(got[i].path, "/upload");
        ASSERT_EQ(got[i].form.size(), 1u);
        EXPECT_EQ(got[i].form[0].name, names[i]);
        EXPECT_EQ(got[i].form[0].filename, "report.json");
        EXPECT_EQ(got[i].form[0].contentType, "application/json");
        EXPECT_EQ(got[i].form[0].data, "{\"a\": 1}");
    }
}

TEST(TransportUrlTest, BaseAndPathJoinWithOneSlash) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    // One slash joins the parts, whether the two sides bring none, one or two. If either side is
    // empty, the other is returned with no slash added.
    const Case cases[] = {
        {"https://h/api/", "/v1", "https://h/api/v1"},
        {"https://h/api", "v1", "https://h/api/v1"},
        {"https://h/api/", "v1", "https://h/api/v1"},
        {"https://h/api", "/v1", "https://h/api/v1"},
        {"https://h", "", "https://h"},
        {"", "/v1", "/v1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Http::Curl::CurlDetails::JoinUrl(c.base, c.path), c.url) << c.base << c.path;
}

TEST_F(TransportTest, TokensAndCredentialsAndNeverInClear) {
    TransportRequest request;
    request.path = "/who";
    auto token = MakeTokenTransport(server_.BaseUrl(), {"Bearer", "tok.en-1"});
    EXPECT_EQ(token->Get(request).status, 200);
    // The UTF-16 login and password are sent as UTF-8, so U+00F6 arrives as the bytes c3 b6. The
    // password may contain a colon, because the first colon of the decoded text is the one that
    // ends the login.
    auto both = MakeTransport(server_.BaseUrl(), 0, {u"l\u00f6gin", u"pa:ss w\u00f6rd"});
    EXPECT_EQ(both->Get(request).status, 200);
    // An empty login means that there are no credentials, whatever the password holds.
    auto none = MakeTransport(server_.BaseUrl(), 0, {u"", u"ignored"});
    EXPECT_EQ(none->Get(request).status, 200);
    const std::vector<RecordedRequest> got = NewRequests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok.en-1");
    int authorizations = 0;
    // Counts the fields, because reading one value by name would not reveal a second
    // Authorization.
    for (const auto& header : got[0].headers) authorizations += header.first == "Authorization";
    EXPECT_EQ(authorizations, 1);
    const std::string basic = got[1].Header("Authorization");
    ASSERT_EQ(basic.rfind("Basic ", 0), 0u) << basic;
    EXPECT_EQ(TestSupport::ShellOutput("printf %s '" + basic.substr(6) + "' | base64 -d"),
              "l\xc3\xb6gin:pa:ss w\xc3\xb6rd");
    // Starts as true, so the check below holds only if Header itself reported the field as
    // missing.
    bool found = true;
    got[2].Header("Authorization", &found);
    EXPECT_FALSE(found);

    // Over an http base neither is sent: the request fails before anything leaves.
    FakeHttpsServer::Options plain;
    plain.tls = false;
    FakeHttpsServer clear(plain);
    ASSERT_NE(clear.Port(), 0);
    auto clearToken = MakeTokenTransport(clear.BaseUrl(), {"Bearer", "tok"});
    auto clearLogin = MakeTransport(clear.BaseUrl(), 0, {u"login", u"password"});
    for (Http::Transport* transport : {clearToken.get(), clearLogin.get()}) {
        const Common::Error error = TestSupport::Thrown([&] { transport->Get(request); });
        EXPECT_EQ(error.Code(), Http::Curl::kHttpTransferErrorCode);
        // 1 is CURLE_UNSUPPORTED_PROTOCOL: with a token or login to send, http is a scheme the
        // transfer may not use.
        EXPECT_EQ(error.NumberParam("curlResult"), 1u);
    }
    EXPECT_TRUE(clear.Requests().empty());
    // Without a login an http base is served.
    EXPECT_EQ(MakeTransport(clear.BaseUrl())->Get(request).status, 200);
}

TEST_F(TransportTest, RedirectsKeepMethodAndBodyAndResultsHoldTheFinalHeaders) {
    server_.Script(R"({
        "/r301": {"status": 301, "headers": [["Location", "/landed"]]},
        "/r302": {"status": 302, "headers": [["Location", "/landed"]]},
        "/r303": {"status": 303, "headers": [["Location", "/landed"]]},
        "/missing": {"status": 404, "body": "nope"},
        "/broken": {"status": 500, "body": "oops"},
        "/chain": {"status": 302, "headers": [["Location", "/final"], ["X-First", "yes"],
                                               ["Content-Length-Hint", "0"]]},
        "/final": {"status": 200, "body": "done", "headers": [["X-A", "1"], ["X-A", "2"],
                   ["Set-Cookie", "a=1"], ["Set-Cookie", "b=2"], ["x-lower", "  padded  "]]}
    })");
    auto transport = MakeTransport(server_.BaseUrl());
    // On these statuses libcurl turns a POST into a GET without a body unless told otherwise, so
    // the transport has to ask for both to be kept.
    for (const char* path : {"/r301", "/r302", "/r303"}) {
        TransportRequest request;
        request.path = path;
        request.body = Bytes("data");
        EXPECT_EQ(transport->Post(request).status, 200) << path;
        EXPECT_EQ(transport->Put(request).status, 200) << path;
    }
    std::vector<RecordedRequest> got = NewRequests();
    // 3 paths, 2 methods and 2 requests for each, the original and the redirected one, make 12.
    // They alternate, so i is an original and i + 1 the request that followed it.
    ASSERT_EQ(got.size(), 12u);
    for (size_t i = 0; i < got.size(); i += 2) {
        EXPECT_EQ(got[i + 1].path, "/landed");
        EXPECT_EQ(got[i + 1].method, got[i].method) << got[i].path;
        EXPECT_EQ(got[i + 1].body, "data") << got[i].path;
    }

    TransportRequest request;
    request.path = "/missing";
    // An HTTP error status is an ordinary result with its body; it does not raise an error as a
    // failed transfer does.
    TransportResult result = transport->Get(request);
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(Text(result.body), "nope");
    request.path = "/broken";
    EXPECT_EQ(transport->Get(request).status, 500);

    request.path = "/chain";
    result = transport->Get(request);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(Text(result.body), "done");
    // Repeated fields are folded into one text: X-A is joined with a comma and a blank, while each
    // Set-Cookie value is followed by a semicolon. Blanks around a value are cut off.
    EXPECT_EQ(result.headers["X-A"], "1, 2");
    EXPECT_EQ(result.headers["Set-Cookie"], "a=1;b=2;");
    EXPECT_EQ(result.headers["x-lower"], "padded");
    EXPECT_EQ(result.headers["Content-Length"], "4");
    // Fields of the redirect reply are dropped, so the headers belong to the same reply as the
    // body.
    EXPECT_EQ(result.headers.count("X-First"), 0u);
    EXPECT_EQ(result.server.url, server_.BaseUrl());
}

TEST_F(TransportTest, FailuresCarryTheRequestAndLibcurlsCause) {
    const uint16_t closed = TestSupport::FreePort("127.0.0.2");
    struct Case {
        std::string base;
        uint32_t port;
        std::string server;  // as the cause names it
    };
    // The cause names the server without its port when that is the scheme's default, 443 for https
    // and 80 for http; another port is appended. With port 0 the URL brings its own port and is
    // used as it stands.
    const Case cases[] = {
        {"https://127.0.0.2", 443, "https://127.0.0.2"},
        {"https://127.0.0.2", closed, "https://127.0.0.2:" + std::to_string(closed)},
        {"https://127.0.0.2:" + std::to_string(closed), 0,
         "https://127.0.0.2:" + std::to_string(closed)},
        {"http://127.0.0.2", 80, "http://127.0.0.2"},
    };
    for (const Case& c : cases) {
        auto transport = MakeTransport(c.base, c.port);
        TransportRequest request;
        request.path = "/x";
        request.query = {{"q", "1"}};
        const Common::Error error = TestSupport::Thrown([&] { transport->Get(request); });
        ASSERT_EQ(error.Code(), Http::Curl::kHttpTransferErrorCode) << c.base;
        EXPECT_EQ(Utf8(error.Text()), "HTTP transfer error");
        EXPECT_STREQ(error.FieldNames(), "requestType,uri,host,port,curlResult,$module");
        EXPECT_STREQ(error.StringParam("requestType"), "GET");
        // The uri is built from the base without the separate port, so in the second case the port
        // is found in the port parameter alone.
        EXPECT_EQ(std::string(error.StringParam("uri")), c.base + "/x?q=1");
        EXPECT_EQ(std::string(error.StringParam("host")), c.base);
        EXPECT_EQ(error.NumberParam("port"), c.port);
        // 7 is CURLE_COULDNT_CONNECT, as nothing is expected to listen at these addresses.
        EXPECT_EQ(error.NumberParam("curlResult"), 7u);
        ASSERT_TRUE(error.Record()->next);
        const Common::Error cause = Common::Error::FromRecord(error.Record()->next);
        EXPECT_EQ(cause.Code(), 0x02260007u);
        const std::string text = Utf8(cause.Text());
        const std::string expected = "The network communication with server " + c.server +
                                     " has failed with the following error: ";
        // Only the start is compared, since the wording after it comes from libcurl and may change
        // with its version.
        EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
        EXPECT_GT(text.size(), expected.size()) << "libcurl's own text follows";
    }
}

TEST_F(TransportTest, ProgressCallbackCancelsOrFailsWithItsOwnError) {
    server_.Script(R"({"/big": {"body_size": 2000000}})");
    auto transport = MakeTransport(server_.BaseUrl());
    TransportRequest request;
    request.path = "/big";
    int64_t lastDownloaded = 0;
    // Cancels only once data has arrived, so the transfer is stopped midway and not before it
    // begins. It then ends with 42, CURLE_ABORTED_BY_CALLBACK.
    request.onProgress = [&](int64_t, int64_t downloaded, int64_t, int64_t, bool* cancel) {
        lastDownloaded = downloaded;
        if (downloaded > 0) *cancel = true;
    };
    Common::Error error = TestSupport::Thrown([&] { transport->Get(request); });
    EXPECT_EQ(error.Code(), Http::Curl::kHttpTransferErrorCode);
    EXPECT_EQ(error.NumberParam("curlResult"), 42u);
    EXPECT_GT(lastDownloaded, 0);

    request.onProgress = [](int64_t, int64_t, int64_t, int64_t, bool*) {
        // The caller gets the error the callback threw, not the transfer error that a cancel leads
        // to.
        throw Common::Error(0x2470ABC, "progress gave up", ERROR_LOCATION());
    };
    error = TestSupport::Thrown([&] { transport->Get(request); });
    EXPECT_EQ(error.Code(), 0x2470ABCu);

    // Something that is no Common::Error must still end in a failure; which code it gets is left
    // open.
    request.onProgress = [](int64_t, int64_t, int64_t, int64_t, bool*) { throw 17; };
    error = TestSupport::Thrown([&] { transport->Get(request); });
    EXPECT_FALSE(error.IsSuccess());

    // The transport still works.
    request.onProgress = nullptr;
    const TransportResult result = transport->Get(request);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body.size(), 2000000u);
}

TEST_F(TransportTest, OnResultReceivesTheOutcome) {
    auto transport = MakeTransport(server_.BaseUrl());
    TransportRequest request;
    request.path = "/ok";
    // Starts as an error, so the check for success below holds only if the callback has run.
    Common::Error seen(1, "not called", ERROR_LOCATION());
    TransportResult delivered;
    request.onResult = [&](const Common::Error& error, TransportResult result) {
        seen = error;
        delivered = std::move(result);
    };
    TransportResult returned = transport->Get(request);
    // With onResult set the outcome goes to the callback, and the returned object has status 100
    // whether the transfer worked or not.
    EXPECT_EQ(returned.status, 100);
    EXPECT_TRUE(seen.IsSuccess());
    EXPECT_EQ(delivered.status, 200);
    EXPECT_EQ(Text(delivered.body), "ok");
    EXPECT_EQ(delivered.server.url, server_.BaseUrl());
    EXPECT_FALSE(delivered.timings);

    // A failed transfer: handed over, not raised.
    auto closed = MakeTransport(server_.BaseUrl(), TestSupport::FreePort("127.0.0.2"));
    // The request still carries the callback, so this failure is delivered too. There was no
    // reply, hence the status 0.
    returned = closed->Get(request);
    EXPECT_EQ(returned.status, 100);
    EXPECT_EQ(seen.Code(), Http::Curl::kHttpTransferErrorCode);
    EXPECT_EQ(delivered.status, 0);

    // A failure while the request is set up: the callback gets it with a default result.
    auto failing = std::make_shared<GlobalOptions>();
    failing->SetCaDataProvider([]() -> Http::DerCertificateList {
        throw Common::Error(0x247FFFF, "no CAs", ERROR_LOCATION());
    });
    auto unset = MakeTransport(server_.BaseUrl(), 0, {}, failing);
    returned = unset->Get(request);
    EXPECT_EQ(returned.status, 100);
    EXPECT_EQ(returned.server.port, 80u);
    // The provider's error keeps its own code on the way to the callback and is not wrapped in a
    // transfer error.
    EXPECT_EQ(seen.Code(), 0x247FFFFu);
    EXPECT_EQ(delivered.status, 0);
    EXPECT_EQ(delivered.server.port, 80u);
    // Without onResult it is raised.
    request.onResult = nullptr;
    EXPECT_EQ(TestSupport::Thrown([&] { unset->Get(request); }).Code(), 0x247FFFFu);
}

TEST_F(TransportTest, TimingsOnlyWhenAskedFor) {
    auto transport = MakeTransport(server_.BaseUrl());
    TransportRequest request;
    request.path = "/t";
    TransportResult result = transport->Get(request);
    EXPECT_FALSE(result.timings);
    EXPECT_GT(result.totalTime, 0);
    request.collectTimings = true;
    auto fresh = MakeTransport(server_.BaseUrl());  // a new connection: every phase happens
    result = fresh->Get(request);
    ASSERT_TRUE(result.timings);
    EXPECT_GT(result.timings->connect, 0);
    // libcurl measures these times from the start of the transfer, so a later phase cannot have a
    // smaller value than an earlier one. Nothing redirects here, hence the 0 below.
    EXPECT_GE(result.timings->tlsConnect, result.timings->connect);
    EXPECT_GE(result.timings->startTransfer, result.timings->preTransfer);
    EXPECT_EQ(result.timings->redirect, 0);
}

TEST_F(TransportTest, TraceLinesNumberRequestsAndHideSecrets) {
    HttpTest::RecordingTracer tracer;
    auto transport = MakeTransport(server_.BaseUrl());
    TransportRequest request;
    request.path = "/traced";
    EXPECT_EQ(transport->Get(request).status, 200);
    auto closed = MakeTransport(server_.BaseUrl(), TestSupport::FreePort("127.0.0.2"));
    TestSupport::Thrown([&] { closed->Get(request); });

    std::vector<std::string> requestLines;
    // Request lines are picked out by their prefix. Three are expected: the start and end of the
    // first request and the start of the second, which fails and leaves an error line instead of
    // an end.
    for (const std::string& line : tracer.Lines())
        if (line.rfind("2 curl: [", 0) == 0) requestLines.push_back(line);
    ASSERT_EQ(requestLines.size(), 3u) << tracer.Text();
    const std::string url = server_.Url("/traced");
    unsigned long long first = 0, end = 0, elapsed = 0, second = 0;
    char rest[512] = {};
    // 511 characters and the terminating zero fill rest exactly. sscanf returns the number of
    // conversions, so 2 means that both the number and the URL were read.
    ASSERT_EQ(std::sscanf(requestLines[0].c_str(), "2 curl: [%llu] +GET %511s", &first, rest), 2);
    EXPECT_EQ(rest, url);
    // The set [^,] stops at the comma, which %511s would have read as part of the URL.
    ASSERT_EQ(std::sscanf(requestLines[1].c_str(),
                          "2 curl: [%llu] -GET %511[^,], code: 200, elapsed time %llums", &end,
                          rest, &elapsed),
              3)
        << requestLines[1];
    EXPECT_EQ(end, first);
    EXPECT_EQ(rest, url);
    ASSERT_EQ(std::sscanf(requestLines[2].c_str(), "2 curl: [%llu] +GET", &second), 1);
    // The numbers run on across transports: the second request was made by another one and still
    // gets the next number.
    EXPECT_EQ(second, first + 1);
    EXPECT_NE(tracer.Text().find("4 curl: Error 0x2470001"), std::string::npos) << tracer.Text();

    // The debug output of a handle: secrets of headers and bodies never appear.
    tracer.Clear();
    // A bare handle lets the test send a header, a cookie and a form value with known texts, which
    // it then searches for in the trace.
    CURL* handle = curl_easy_init();
    Http::Curl::AttachDebugOutput(handle);
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer top-secret-token");
    headers = curl_slist_append(headers, "Cookie: session=secret-cookie");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_URL, server_.Url("/debug").c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, TestTls().ca.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "password=secret-form-value");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &HttpTest::AppendBody);
    std::string body;
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(handle), CURLE_OK);
    curl_easy_cleanup(handle);
    // libcurl keeps a pointer to the list and no copy of it, so the list is freed only after the
    // handle.
    curl_slist_free_all(headers);
    const std::string debug = tracer.Text();
    for (const char* secret : {"top-secret-token", "secret-cookie", "secret-form-value"})
        EXPECT_EQ(debug.find(secret), std::string::npos) << secret << "\n" << debug;
    EXPECT_NE(debug.find("1 curl: => Send header: POST /debug HTTP/1.1"), std::string::npos)
        << debug;
    EXPECT_NE(debug.find("Authorization: ***"), std::string::npos) << debug;
    // Bodies are traced by their size alone: "password=" has 9 characters and the value 17, which
    // makes 26. The reply "ok" gives the 2 bytes below.
    EXPECT_NE(debug.find("1 curl: => Send data: 26 bytes"), std::string::npos) << debug;
    EXPECT_NE(debug.find("1 curl: <= Recv data: 2 bytes"), std::string::npos) << debug;
    EXPECT_NE(debug.find("1 curl: <= Recv header: HTTP/1.1 200"), std::string::npos) << debug;
    EXPECT_NE(debug.find("1 curl: == Info: "), std::string::npos) << debug;
    EXPECT_NE(debug.find("1 curl: <= Recv SSL data: "), std::string::npos) << debug;
}

TEST_F(TransportTest, OneTransportReusesItsConnections) {
    auto transport = MakeTransport(server_.BaseUrl());
    TransportRequest request;
    request.path = "/seq";
    for (int i = 0; i < 200; ++i) ASSERT_EQ(transport->Get(request).status, 200) << i;
    // 200 requests in a row took one connection, so it has to stay open between calls.
    EXPECT_EQ(server_.Connections(), 1);

    constexpr int kThreads = 8;
    constexpr int kRequests = 200;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The transport
        // is shared by all of them, while each thread has its own request.
        threads.emplace_back([&, t] {
            TransportRequest own;
            own.path = "/thread";
            own.query = {{"t", std::to_string(t)}};
            for (int i = 0; i < kRequests; ++i) {
                // An exception that left the thread would end the process, so a failed request is
                // caught and shows only as a gap in the count below.
                try {
                    const TransportResult result = transport->Get(own);
                    if (result.status == 200 && Text(result.body) == "ok") ++succeeded;
                } catch (const Common::Error&) {
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), kThreads * kRequests);
    // How many connections the threads need is not fixed, but 1601 would mean that none of their
    // 1600 requests reused one.
    EXPECT_LT(server_.Connections(), 1 + kThreads * kRequests);
}

// A body longer than the limit ends the transfer with a cause of its own: an endless one in
// seconds, under a cap on the address space far below what it would take; a body of exactly
// the limit is kept whole.
TEST_F(TransportTest, ReplyBodiesAreBounded) {
    const size_t limit = Http::Curl::CurlDetails::kMaxReplyBodyBytes;
    server_.Script(R"({"/limit": {"body_size": )" + std::to_string(limit) + R"(}, "/over": {"body_size": )" +
                   std::to_string(limit + 1) + R"(}, "/endless": {"endless": true}})");
    TransportRequest request;
    request.path = "/limit";
    EXPECT_EQ(MakeTransport(server_.BaseUrl())->Get(request).body.size(), limit);
    for (const char* path : {"/over", "/endless"}) {
        // The cap on the address space holds for a whole process, so it is set in a child and does
        // not touch the other tests.
        const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
            TestSupport::LimitAddressSpace(1024u * 1024 * 1024);
            auto transport = MakeTransport(server_.BaseUrl());
            TransportRequest bounded;
            bounded.path = path;
            const auto start = std::chrono::steady_clock::now();
            const Common::Error error = TestSupport::Thrown([&] { transport->Get(bounded); });
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
            EXPECT_EQ(error.Code(), Http::Curl::kHttpTransferErrorCode);
            EXPECT_STREQ(error.StringParam("uri"), server_.Url(path).c_str());
            // The lambda has to return an exit code, so it returns 1 where the other tests use
            // ASSERT. Without a cause there is no record to read below.
            if (!error.Record() || !error.Record()->next) return 1;
            const Common::Error cause = Common::Error::FromRecord(error.Record()->next);
            EXPECT_EQ(cause.Code(), Http::Curl::kHttpReplyTooLargeCode);
            EXPECT_EQ(Utf8(cause.Text()), "The reply of the server " + server_.BaseUrl() +
                                              " is larger than 16777216 bytes; the transfer was stopped.");
            return 0;
        });
        EXPECT_EQ(child.exitCode, 0) << path << "\n" << child.err;
    }
}

// A redirect to another host would take the body there: a request with one refuses it, before
// anything reaches that host; one without a body follows it.
TEST_F(TransportTest, RedirectsWithABodyStayOnTheirHost) {
    FakeHttpsServer::Options options;
    options.address = "127.0.0.3";
    FakeHttpsServer elsewhere(options);
    ASSERT_NE(elsewhere.Port(), 0);
    const std::string away = elsewhere.Url("/landed");
    // Begins with a slash like a path on the same host, yet names another host and takes only the
    // scheme from the current URL.
    const std::string relative = "//127.0.0.3:" + std::to_string(elsewhere.Port()) + "/landed";
    // A reason phrase with a ':' must not make the status line pass for a header.
    std::string script =
        R"({"/relative": {"status": 307, "headers": [["Location", ")" + relative + R"("]]},
        "/here": {"status": 307, "headers": [["Location", "/landed"]]})";
    std::vector<std::string> paths = {"/relative"};
    // Five statuses with two reasons each give 10 paths, such as /r301 and /r301colon; together
    // with /relative there are 11.
    for (const int status : {301, 302, 303, 307, 308}) {
        for (const char* reason : {"", "Moved: see there"}) {
            const std::string path = "/r" + std::to_string(status) + (*reason ? "colon" : "");
            script += ",\"" + path + "\": {\"status\": " + std::to_string(status) +
                      (*reason ? std::string(", \"reason\": \"") + reason + "\"" : "") +
                      ", \"headers\": [[\"Location\", \"" + away + "\"]]}";
            paths.push_back(path);
        }
    }
    server_.Script(script + "}");
    auto transport = MakeTransport(server_.BaseUrl());
    for (const std::string& path : paths) {
        TransportRequest request;
        request.path = path;
        request.body = Bytes("grant_type=password&password=secret");
        Http::TransportFilePart part;
        part.fileName = "report.json";
        part.data = Bytes("password=secret");
        for (const char* method : {"POST", "PUT", "multipart POST"}) {
            const Common::Error error = TestSupport::Thrown([&] {
                // The second letter tells PUT from POST, and the small m selects the overload that
                // takes a file part.
                if (method[0] == 'P' && method[1] == 'U')
                    transport->Put(request);
                else if (method[0] == 'm')
                    transport->Post(request, part);
                else
                    transport->Post(request);
            });
            ASSERT_EQ(error.Code(), Http::Curl::kHttpTransferErrorCode) << path << " " << method;
            ASSERT_TRUE(error.Record()->next);
            const Common::Error cause = Common::Error::FromRecord(error.Record()->next);
            EXPECT_EQ(cause.Code(), Http::Curl::kHttpRedirectRefusedCode);
            EXPECT_EQ(Utf8(cause.Text()), "The server " + server_.BaseUrl() +
                                              " redirected the request to another host (127.0.0.3); "
                                              "a request that carries a body does not follow it there.");
        }
    }
    // Looked at after all 33 attempts, 11 paths by 3 methods: each was refused before the other
    // host received a request.
    EXPECT_TRUE(elsewhere.Requests().empty());

    TransportRequest request;
    request.path = "/here";
    // This 307 stays on its host and is followed with the body, so it is the change of host that
    // leads to a refusal, not the status.
    request.body = Bytes("kept");
    EXPECT_EQ(transport->Post(request).status, 200);
    request.path = "/r302";
    // An empty body counts as none, so the path that was refused above is now followed to the
    // other host.
    request.body.clear();
    EXPECT_EQ(transport->Get(request).status, 200);
    const auto landed = elsewhere.Requests();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].method, "GET");
}

// A request without a login to an http base follows its redirects within http.
TEST(TransportHttpBaseTest, RedirectsAreFollowedWithinHttp) {
    FakeHttpsServer::Options plain;
    plain.tls = false;
    FakeHttpsServer clear(plain);
    ASSERT_NE(clear.Port(), 0);
    clear.Script(R"({"/moved": {"status": 302, "headers": [["Location", "/landed"]]}})");
    TransportRequest request;
    request.path = "/moved";
    const TransportResult result = MakeTransport(clear.BaseUrl())->Get(request);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(Text(result.body), "ok");
    const auto got = clear.Requests();
    // The request for /moved and the one it leads to. Http is allowed here because there is no
    // token or login to protect.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].path, "/landed");
}

}  // namespace
