// The device-flow registration: its texts and log masking, the device authorisation request and
// the poller against the recording fake, the browser start with fakes of xdg-open and sudo; the
// whole flow in tmux with the recording RegisterAgent (DeviceFlowSandboxTest, only in the
// sandbox: it writes /usr/lib/Veltrano and /var/run).

#include "registration/register_helper_oauth2.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text_conversion.h"
#include "log_capture.h"
#include "register_dialog_support.h"
#include "registration/register_helper.h"
#include "setup/installer_error.h"
#include "setup/vad_helpers.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using DialogTest::Reply;
using DialogTest::RequestsTo;
using TestSupport::ChildResult;
using TestSupport::RunInChild;
using namespace std::chrono_literals;

// Discovery document path as the fake sees it: the "/bc" that MakeBcUrl appends plus the
// well-known suffix. ScriptServer uses it as a script key and CancelRightAfterStartIsNeverLost
// counts requests to it, so it has to stay in step with DeviceFlowTest::BcUrl().
constexpr char kDiscovery[] = "/bc/.well-known/openid-configuration";

// A negative answer of the token endpoint: status 400 with the reason in "error".
// "authorization_pending" keeps the poller going and "expired_token" makes the dialog fetch a new
// code. The text goes into the JSON unescaped, so pass plain words without quotes or backslashes.
std::string PollError(const std::string& error) {
    return Reply(400, "{\"error\": \"" + error + "\"}");
}

// A successful device authorisation whose code lives for a fixed 900 seconds. The window tests
// build on that number: they expect a countdown starting with "00:1" and, a few seconds later, at
// least "00:14:50". The interval is in seconds and decides how long the poller waits between token
// requests.
std::string DeviceReply(const std::string& userCode, const std::string& deviceCode,
                        unsigned interval) {
    // The two URLs differ by the "?code=" part: the window tests look for the complete one in the
    // browser's call and for the short one in the info window. The body is built as JSON text
    // here, and Reply then escapes it once more as a JSON string.
    return Reply(200, "{\"device_code\": \"" + deviceCode + "\", \"user_code\": \"" + userCode +
                          "\", \"verification_uri\": \"https://verify.example/device\", "
                          "\"verification_uri_complete\": \"https://verify.example/device?code=" +
                          userCode + "\", \"expires_in\": 900, \"interval\": " +
                          std::to_string(interval) + "}");
}

// The registration server's script: discovery below "/bc", then the device and token replies.
void ScriptServer(const TestSupport::FakeHttpsServer& server, const std::string& device,
                  const std::string& token) {
    // The endpoints are absolute URLs on this same fake, so the requests that follow discovery
    // come back to it, on whatever port it was given.
    const std::string discovery =
        "{\"device_authorization_endpoint\": \"" + server.Url("/oauth/device") +
        "\", \"token_endpoint\": \"" + server.Url("/oauth/token") + "\"}";
    // The device and token arguments are pasted in as raw JSON, so a caller may pass one Reply
    // object for the same answer again and again, or an array of them to be given out in order.
    // Calling ScriptServer again replaces the script, which lets one test go on from a good reply
    // to a failing one.
    server.Script("{\"" + std::string(kDiscovery) + "\": " + Reply(200, discovery) +
                  ", \"/oauth/device\": " + device + ", \"/oauth/token\": " + token + "}");
}

// Makes the client accept the certificate that TrustedServer presents, which the fixture CA
// vouches for. Without this path the TLS handshake with the fake would fail before any reply could
// be tested.
ServerTlsSettings FixtureTls() {
    ServerTlsSettings tls;
    tls.caBundlePath = DialogTest::kFixtureCa;
    return tls;
}

// MakeBcUrl drops a trailing slash before it appends "/bc", so no double slash arises, and it
// leaves an empty address empty instead of turning it into a bare "/bc".
TEST(DeviceFlowTextsTest, BcUrlAndTimeLeft) {
    EXPECT_EQ(MakeBcUrl("https://msp.example"), "https://msp.example/bc");
    EXPECT_EQ(MakeBcUrl("https://msp.example:8443/"), "https://msp.example:8443/bc");
    EXPECT_EQ(MakeBcUrl(""), "");

    // The clock is read once and the start times are derived from it. A code issued 900 seconds
    // ago with a life of 900 has exactly nothing left, and one issued 5000 seconds ago is 4100
    // seconds overdue; both must show zero, not a negative time.
    const time_t now = time(nullptr);
    EXPECT_EQ(FormatUserCodeWithTimeLeft("UC-1", now - 900, 900), "UC-1 (expires in 00:00:00)");
    EXPECT_EQ(FormatUserCodeWithTimeLeft("UC-1", now - 5000, 900), "UC-1 (expires in 00:00:00)");
    // 1 h 2 min 5 s, or a second less when the clock ticked in between.
    const std::string left = FormatUserCodeWithTimeLeft("UC-1", now, 3725);
    EXPECT_TRUE(left == "UC-1 (expires in 01:02:05)" || left == "UC-1 (expires in 01:02:04)")
        << left;
    EXPECT_EQ(OAuthScope(), "urn:veltrano.example:tenant-id::backup_agent_admin");
    // The client id is checked by its length alone, so replacing it with another of 36 characters
    // does not break this test.
    EXPECT_EQ(std::string(OAuthClientId()).size(), 36u);
}

TEST(DeviceFlowTextsTest, MaskServerReply) {
    // The secrets sit at three depths: top level, a nested object and an object inside an array,
    // so masking has to walk the whole tree. "Client_Secret" with the number 5 adds a differently
    // spelled key with a value that is no string; the checks below say nothing about how it is
    // printed.
    const std::string masked = MaskServerReply(
        "{\"device_code\": \"dc-1\", \"access_token\": \"at-1\", \"refresh_token\": \"rt-1\", "
        "\"id_token\": \"it-1\", \"user_code\": \"UC-1\", \"nested\": {\"Client_Secret\": 5, "
        "\"client_secret\": \"cs-1\", \"list\": [{\"token_type\": \"tt-1\"}, \"plain\"]}}");
    // The sample values are all different and none is part of another, so a hit names exactly the
    // key that was left unmasked.
    for (const char* secret : {"dc-1", "at-1", "rt-1", "it-1", "cs-1", "tt-1"})
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret << "\n" << masked;
    // Masking replaces the value and keeps the key, so a reader of the log still sees which fields
    // the server sent. The blanks around the colon are those of jsoncpp's styled output; another
    // writer would break these searches although the masking still worked.
    EXPECT_NE(masked.find("\"access_token\" : \"***\""), std::string::npos) << masked;
    // The user code is meant to be read by the user, so it stays legible, as does the plain array
    // element below.
    EXPECT_NE(masked.find("\"user_code\" : \"UC-1\""), std::string::npos);
    EXPECT_NE(masked.find("\n   \"device_code\""), std::string::npos) << "three blanks a level";
    EXPECT_NE(masked.find("\"plain\""), std::string::npos);
    // Not JSON: only the length.
    EXPECT_EQ(MaskServerReply("<html>access_token=abc</html>"), "(29 bytes, not JSON)");
    // The 29 above is 6 for "<html>", 16 for "access_token=abc" and 7 for "</html>". An empty
    // reply takes the same path and is reported with length 0.
    EXPECT_EQ(MaskServerReply(""), "(0 bytes, not JSON)");
}

// Gives each test its own fake server, created with the fixture object and gone with it, so
// recorded requests and scripts do not carry over from one test to the next.
class DeviceFlowTest : public testing::Test {
  protected:
    // A port of 0 means that the fake did not come up. The fatal assertion in SetUp keeps the test
    // body from running against a server that is not there.
    void SetUp() override { ASSERT_NE(server_->Port(), 0); }

    // The "/bc" has to match the prefix of kDiscovery, or discovery would ask for a path that the
    // script does not answer.
    std::string BcUrl() const { return server_->Url("/bc"); }
    // Returns a new client on each call. The tests that capture the log build theirs inside the
    // child process instead, next to the LogCapture.
    ServerApi Api() const { return ServerApi(Http::ServerAddress{BcUrl(), server_->Port()}, FixtureTls()); }

    std::unique_ptr<TestSupport::FakeHttpsServer> server_ = DialogTest::TrustedServer();
};

// A client extracts the CA bundle below /var/lib and reads the global settings, whose first read
// makes their directory below /etc: in the sandbox only.
class DeviceFlowRequestSandboxTest : public DeviceFlowTest {};

// Covers three outcomes of one request: a good reply, an HTTP failure status and a server that
// cannot be reached. The first runs in a child with the log captured; the other two are judged by
// the exception alone and run in the test process.
TEST_F(DeviceFlowRequestSandboxTest, DeviceAuthorizationRequestAndItsFailures) {
    ScriptServer(*server_, DeviceReply("UC-7", "dev-secret", 1), PollError("authorization_pending"));
    ChildResult result = RunInChild([&] {
        SetupTest::LogCapture log;
        ServerApi api(Http::ServerAddress{BcUrl(), server_->Port()}, FixtureTls());
        DeviceAuthorizationData data;
        RequestDeviceAuthorization(api, BcUrl(), data);
        EXPECT_EQ(data.user_code, "UC-7");
        EXPECT_EQ(data.device_code, "dev-secret");
        const std::string text = log.Text();
        // The display name sent to the server is the host name, which GetHostName returns in a
        // form that has to be converted to UTF-8 before it can be compared with the log.
        EXPECT_NE(text.find("Requesting device authorization data with displayname <" +
                            Common::ConvertToUtf8(GetHostName()) + ">"),
                  std::string::npos);
        EXPECT_NE(text.find("Reply code: 200\nBody:\n{"), std::string::npos) << text;
        // The summary line replaces the device code by asterisks and keeps the user code and the
        // URL. The search for "dev-secret" below covers the whole log, so the logged reply body
        // must be masked as well.
        EXPECT_NE(text.find("dev:<***>, user:<UC-7>, verUri:<https://verify.example/device>"),
                  std::string::npos);
        EXPECT_EQ(text.find("dev-secret"), std::string::npos) << text;
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The fake was started before the child, so the request that the child sent is found through
    // the parent's server object.
    const std::vector<TestSupport::RecordedRequest> posts = RequestsTo(*server_, "/oauth/device");
    // Fatal, because the next checks read posts[0].
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find("client_id=" + std::string(OAuthClientId())), std::string::npos);
    // The request body is form-encoded, so the colons of the scope arrive as %3A:
    // "urn:veltrano.example" becomes "urn%3Aveltrano.example".
    EXPECT_NE(posts[0].body.find("scope=urn%3Aveltrano.example"), std::string::npos)
        << posts[0].body;

    // A failure status: OAuth2Error with it.
    ScriptServer(*server_, Reply(500, "oops"), PollError("authorization_pending"));
    ServerApi api = Api();
    DeviceAuthorizationData data;
    try {
        // Discovery still answers 200 here; the 500 comes from the device endpoint. The error text
        // nevertheless names the BC URL that the caller passed in, not the endpoint that failed.
        RequestDeviceAuthorization(api, BcUrl(), data);
        ADD_FAILURE() << "no error";
    } catch (const OAuth2Error& error) {
        EXPECT_EQ(error.Status(), 500);
        EXPECT_EQ(std::string(error.Description()),
                  "Failed to connect to machine '" + BcUrl() + "'. HTTP status code: 500.");
    }

    // Nobody there: FatalError with the connection text of the BC URL and its port.
    const uint16_t port = TestSupport::FreePort("127.0.0.3");
    const std::string nowhere = "https://127.0.0.3:" + std::to_string(port) + "/bc";
    ServerApi unreachable(Http::ServerAddress{nowhere, port}, FixtureTls());
    try {
        RequestDeviceAuthorization(unreachable, nowhere, data);
        ADD_FAILURE() << "no error";
    } catch (const OAuth2Error&) {
        // This handler comes before the one for FatalError so that an OAuth2Error cannot pass as
        // the plain connection error expected here. Callers can then tell "the server answered
        // with a failure" from "there was no server".
        ADD_FAILURE() << "an OAuth2Error";
    } catch (const FatalError& error) {
        EXPECT_EQ(std::string(error.Description()),
                  "Cannot connect to the account server. Cannot connect to server '" + nowhere +
                      "' by using port '" + std::to_string(port) +
                      "'.\n\nEnsure that Internet connection is established and the firewall is "
                      "not blocking the specified port, then try again.\n");
    }
}

// True when the descriptor has something to report within the time, false at the time-out or when
// poll itself fails. The byte is not taken out, so a caller that uses the same pipe again has to
// read it.
bool WaitReadable(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, milliseconds) == 1;
}

// Sets the cancel event immediately after Start, so the poller thread may be anywhere between its
// first instruction and its wait. Two hundred rounds give both orders a chance to happen. With an
// interval of 30 seconds, a lost cancel would leave the pipe silent beyond the 5 seconds allowed
// and fail the round.
TEST_F(DeviceFlowRequestSandboxTest, CancelRightAfterStartIsNeverLost) {
    ScriptServer(*server_, DeviceReply("UC-1", "dc", 30), PollError("authorization_pending"));
    ServerApi api = Api();
    DeviceAuthorizationData data;
    // The data is filled in by hand, since the poller needs no preceding device authorisation
    // request.
    data.device_code = "dc";
    data.interval = 30;
    DevicePoller poller(api, data);
    // The pipe is created once, before the first Start, and serves all rounds.
    ASSERT_TRUE(poller.CreatePipe());
    for (int round = 0; round < 200; ++round) {
        const int pipe = poller.Start();
        poller.CancelEvent().Set();
        ASSERT_TRUE(WaitReadable(pipe, 5000)) << round;
        char byte = 0;
        // The byte has to be taken out in each round; left in the pipe, it would make the next
        // round's WaitReadable return at once and prove nothing.
        ASSERT_EQ(read(pipe, &byte, 1), 1);
        EXPECT_EQ(byte, 's');
        // Starts with a value that is not empty, so the check after Finish shows that a cancelled
        // poll clears the caller's string.
        std::string token = "unset";
        ASSERT_EQ(poller.Finish(token), kPollCancelled) << round;
        EXPECT_EQ(token, "");
    }
    // Exactly one discovery request for 200 starts: the shared ServerApi keeps the endpoints it
    // has found.
    EXPECT_EQ(RequestsTo(*server_, kDiscovery).size(), 1u);
}

// The token script holds three answers for two polls. The first Start uses up the pending reply
// and, an interval later, the 200; the second Start meets the 502, which ends the poll as failed
// without a further try.
TEST_F(DeviceFlowRequestSandboxTest, PollResultsAndTheirLog) {
    ScriptServer(*server_, DeviceReply("UC-1", "dc", 1),
                 "[" + PollError("authorization_pending") + ", " +
                     Reply(200, "{\"access_token\": \"acc-1\", \"refresh_token\": \"ref-1\", "
                                "\"id_token\": \"id-1\"}") +
                     ", " + Reply(502, "<html>acc-2</html>") + "]");
    const ChildResult result = RunInChild([&] {
        SetupTest::LogCapture log;
        ServerApi api(Http::ServerAddress{BcUrl(), server_->Port()}, FixtureTls());
        DeviceAuthorizationData data;
        data.device_code = "dc";
        data.interval = 1;
        DevicePoller poller(api, data);
        EXPECT_TRUE(poller.CreatePipe());
        std::string token;
        EXPECT_TRUE(WaitReadable(poller.Start(), 10000));
        EXPECT_EQ(poller.Finish(token), kPollTokenReceived);
        EXPECT_EQ(token, "acc-1");
        char byte = 0;
        EXPECT_EQ(read(poller.Start(), &byte, 1), 1);
        EXPECT_EQ(poller.Finish(token), kPollFailed);
        const std::string text = log.Text();
        // The log gives the poll result as a number: 0 goes with kPollTokenReceived here, 1 with
        // kPollFailed below, and 3 with a cancelled poll in the window test at the end.
        EXPECT_NE(text.find("Finished auth polling, status: 0, code: 200, data:\n{"),
                  std::string::npos)
            << text;
        // "<html>acc-2</html>" is 6 + 5 + 7 = 18 bytes. Since it is not JSON, no key could be
        // masked, and its length is logged instead of its text.
        EXPECT_NE(text.find("Finished auth polling, status: 1, code: 502, data:\n(18 bytes, not "
                            "JSON)"),
                  std::string::npos)
            << text;
        for (const char* secret : {"acc-1", "ref-1", "id-1", "acc-2"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// An interval longer than the code lives waits only until the code's end: the answer after the
// approval arrives in seconds, not in a day.
TEST_F(DeviceFlowRequestSandboxTest, IntervalBeyondTheCodesLifeWaitsOnlyUntilItsEnd) {
    ScriptServer(*server_, DeviceReply("UC-1", "dc", 86400),
                 "[" + PollError("authorization_pending") + ", " +
                     Reply(200, "{\"access_token\": \"acc-1\"}") + "]");
    ServerApi api = Api();
    DeviceAuthorizationData data;
    data.device_code = "dc";
    data.interval = 86400;
    // With a life of 1 second and an interval of 86400, the wait after the pending answer is cut
    // to what is left of the life. The next request then gets the token, well inside the 10
    // seconds allowed below.
    data.expires_in = 1;
    DevicePoller poller(api, data);
    ASSERT_TRUE(poller.CreatePipe());
    const bool ended = WaitReadable(poller.Start(), 10000);
    // If the poll is still waiting, cancel it, or Finish could be held up for the rest of the
    // day-long interval instead of letting the test report its failure.
    if (!ended) poller.CancelEvent().Set();
    std::string token;
    EXPECT_EQ(poller.Finish(token), kPollTokenReceived);
    EXPECT_TRUE(ended);
    EXPECT_EQ(token, "acc-1");
}

// The helper extracts the CA bundle below /var/lib: in the sandbox only.
TEST(DeviceFlowHelperSandboxTest, UnattendedRunIsRefused) {
    // Register is called directly, with no CollectParameters before it. The refusal has to be an
    // InternalError, and its File() has to name the source of this helper.
    RegisterMspOauth2Helper helper;
    try {
        helper.Register("vad", "text");
        ADD_FAILURE() << "no error";
    } catch (const InternalError& error) {
        EXPECT_NE(std::string(error.Description())
                      .find("OAuth2 device flow is not supported during unattended installation"),
                  std::string::npos)
            << error.Description();
        EXPECT_NE(error.File().find("register_helper_oauth2"), std::string::npos);
    }
}

// ---- the browser ----

struct BrowserCase {
    const char* name;
    std::string url;
    // True sets DISPLAY to ":99" in the child, false removes the variable.
    bool display;
    // Chooses whether PATH starts with the directory of the fakes or with the empty one.
    bool xdgOpen;
    // Value of SUDO_USER in the child; null leaves it unset, as when the setup was not started
    // through sudo.
    const char* sudoUser;
    BrowserStart start;
    std::vector<std::string> recorded;  // "tool arg arg..." lines, in any order
};

// The browser is started for https URLs alone; http and file URLs fail even with a display and
// xdg-open at hand. Under sudo the call goes through "sudo -i -u" to the invoking user, with the
// full path of xdg-open because a login shell sets up its own PATH.
TEST(StartBrowserTest, OnlyHttpsPagesAsOneArgument) {
    TestSupport::ScratchDir dir("browser");
    const std::string bin = dir.Path() + "/bin";
    const std::string empty = dir.Path() + "/empty";
    fs::create_directories(bin);
    fs::create_directories(empty);
    fs::create_symlink(FAKES_DIR "/xdg-open", bin + "/xdg-open");
    fs::create_symlink(FAKES_DIR "/sudo", bin + "/sudo");
    // Holds characters that a shell would act on: "&" and ";" end a command and "$(...)" runs one.
    // The text has to reach the fake unchanged, and the check at the end of the loop makes sure
    // that the embedded command did not create its file.
    const std::string url = "https://verify.example/device?code=A&b=1;c=$(touch /tmp/pwned)";
    const std::vector<BrowserCase> cases = {
        {"no display", url, false, true, nullptr, BrowserStart::kNoDisplay, {}},
        {"no xdg-open", url, true, false, nullptr, BrowserStart::kFailed, {}},
        {"started", url, true, true, nullptr, BrowserStart::kStarted, {"xdg-open " + url}},
        {"as the sudo user", url, true, true, "alice", BrowserStart::kStarted,
         {"sudo -i -u alice " + bin + "/xdg-open " + url}},
        {"http", "http://verify.example/", true, true, nullptr, BrowserStart::kFailed, {}},
        {"file", "file:///etc/shadow", true, true, nullptr, BrowserStart::kFailed, {}},
    };
    for (const BrowserCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir.Path() + "/calls.log";
        // The fakes write to this file in each case, so calls left from the previous case must go
        // first.
        fs::remove(log);
        TestSupport::ChildOptions options;
        // The system directories stay in PATH in both variants, so the case without xdg-open needs
        // a machine that has none in /usr/bin or /bin.
        options.env = {{"PATH", (c.xdgOpen ? bin : empty) + ":/usr/bin:/bin"},
                       {"BROWSER_FAKE_LOG", log},
                       {"DISPLAY", c.display ? std::optional<std::string>(":99") : std::nullopt},
                       {"SUDO_USER", c.sudoUser ? std::optional<std::string>(c.sudoUser)
                                                : std::nullopt}};
        // StartBrowser runs in a child because it reads the environment that the options set. The
        // child's exit code carries the comparison: 0 when the returned value is the expected one.
        const ChildResult result = RunInChild(
            [&] { return static_cast<int>(StartBrowser(c.url)) == static_cast<int>(c.start) ? 0 : 1; },
            options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The fake runs in the background: wait for what it records.
        std::vector<std::string> recorded;
        // Each pass reads the file from the start and rebuilds the list, so a line that was half
        // written, and therefore skipped as invalid JSON, is picked up on the next pass. The loop
        // ends when enough calls are there or after 5 seconds. With no call expected its body does
        // not run.
        for (auto end = std::chrono::steady_clock::now() + 5s;
             recorded.size() < c.recorded.size() && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms)) {
            recorded.clear();
            std::ifstream in(log);
            Json::CharReaderBuilder builder;
            const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            for (std::string line; std::getline(in, line);) {
                Json::Value record;
                if (!reader->parse(line.data(), line.data() + line.size(), &record, nullptr))
                    continue;
                std::string text = record["tool"].asString();
                for (const Json::Value& arg : record["argv"]) text += " " + arg.asString();
                recorded.push_back(text);
            }
        }
        // When no call is expected there is nothing to wait for, so a wrongly started browser gets
        // 200 ms to leave its trace.
        if (c.recorded.empty()) std::this_thread::sleep_for(200ms);
        EXPECT_EQ(recorded, c.recorded);
        // This is what decides the cases without a call: their list stays empty because the loop
        // above was skipped, so the absence of the log file has to show that nothing was started.
        EXPECT_FALSE(fs::exists(log) && c.recorded.empty());
        EXPECT_FALSE(fs::exists("/tmp/pwned"));
    }
}

// ---- the whole flow on a terminal, in the sandbox ----

class DeviceFlowSandboxTest : public testing::Test {
  protected:
    // Installing the fake also empties its directory, so Runs() reports what the dialog of this
    // test started and nothing older.
    void SetUp() override {
        DialogTest::InstallFakeTool();
        ASSERT_NE(server_->Port(), 0);
    }

    // A server address without login, password, token or --auto is the combination for which
    // CreateRegisterHelper picks the device flow.
    std::vector<std::string> Args() const { return {"--sorvane", server_->BaseUrl()}; }

    std::unique_ptr<TestSupport::FakeHttpsServer> server_ = DialogTest::TrustedServer();
};

// The time left in the info window's code row ("HH:MM:SS"), or "".
std::string TimeLeft(const ScreenTest::Pane& pane, const std::string& code) {
    const std::string row = pane.RowWith(code + " (expires in ");
    const size_t at = row.find("(expires in ");
    // "(expires in " is 12 characters long, so from "CODE-1 (expires in 00:14:58)" the 8
    // characters after it are "00:14:58". A row without the text gives an empty string, which the
    // caller checks for.
    return at == std::string::npos ? "" : row.substr(at + 12, 8);
}

// The server answers "pending" for as long as it is asked, so the windows stay until keys close
// them. The pane is 140 columns wide, the smallest width with labels and values side by side; the
// next test takes 139.
TEST_F(DeviceFlowSandboxTest, InfoWindowCountdownColumnsAndBrowser) {
    ScriptServer(*server_, DeviceReply("CODE-1", "dev-secret", 1), PollError("authorization_pending"));
    TestSupport::ScratchDir dir("browser");
    fs::create_symlink(FAKES_DIR "/xdg-open", dir.Path() + "/xdg-open");
    const std::string calls = dir.Path() + "/calls.log";
    DialogTest::DriverPane pane(Args(),
                                {{"DISPLAY", ":99"},
                                 {"PATH", dir.Path() + ":/usr/bin:/bin"},
                                 {"BROWSER_FAKE_LOG", calls}},
                                140, 30);
    ASSERT_TRUE(pane->WaitFor("To complete the setup, register the machine")) << pane->Screen();
    // "Register the machine" has the focus: the browser gets the complete URL.
    pane->Keys("Enter");
    ASSERT_TRUE(pane->WaitFor("Attempting to start the web browser.")) << pane->Screen();
    pane->Keys("Enter");
    ASSERT_TRUE(pane->WaitFor("Show registration info")) << pane->Screen();
    EXPECT_NE(TestSupport::ReadAll(calls).find("https://verify.example/device?code=CODE-1"),
              std::string::npos);

    // BTab steps back from "Register the machine" to "Show registration info", and Enter opens the
    // window with the link and the code.
    pane->Keys("BTab Enter");
    ASSERT_TRUE(pane->WaitFor("Registration link:")) << pane->Screen();
    // Two columns: each label on the row of its value.
    EXPECT_NE(pane->RowWith("Registration link:").find("https://verify.example/device"),
              std::string::npos)
        << pane->Screen();
    // The code lives 900 seconds, so the display starts at 00:15:00 or just below. The prefix
    // "00:1" fits down to 00:10:00, which leaves a slow machine five minutes.
    EXPECT_NE(pane->RowWith("Registration code:").find("CODE-1 (expires in 00:1"),
              std::string::npos)
        << pane->Screen();
    const std::string first = TimeLeft(*pane, "CODE-1");
    // More than two seconds pass without a key press, so the displayed time can have changed only
    // if the window refreshes itself.
    std::this_thread::sleep_for(2200ms);
    const std::string second = TimeLeft(*pane, "CODE-1");
    EXPECT_FALSE(first.empty());
    // Both strings have the fixed form HH:MM:SS, so comparing them as text orders them as times.
    // The lower bound below rejects a countdown that runs too fast or shows something else.
    EXPECT_LT(second, first) << pane->Screen();
    EXPECT_GE(second, "00:14:50");
    pane->Keys("Enter");  // Close
    ASSERT_TRUE(pane->WaitFor("Show registration info")) << pane->Screen();
    pane->Keys("Tab Tab Enter");  // from "Show registration info" to Cancel
    // The driver reports 0 for a cancelled registration and 1 for a completed one, as the approval
    // test shows.
    EXPECT_EQ(pane->Result(), 0) << pane->Results();
    EXPECT_TRUE(DialogTest::Runs().empty());
    EXPECT_EQ(pane->Log().find("dev-secret"), std::string::npos);
}

TEST_F(DeviceFlowSandboxTest, OneColumnBelow140AndNoDisplay) {
    ScriptServer(*server_, DeviceReply("CODE-1", "dc", 1), PollError("authorization_pending"));
    // One column below the limit of the two-column layout. No DISPLAY is passed to the driver, so
    // the browser button has to explain that instead of starting anything.
    DialogTest::DriverPane pane(Args(), {}, 139, 30);
    ASSERT_TRUE(pane->WaitFor("To complete the setup, register the machine")) << pane->Screen();
    pane->Keys("Enter");
    ASSERT_TRUE(pane->WaitFor("No display available.")) << pane->Screen();
    pane->Keys("Enter");
    ASSERT_TRUE(pane->WaitFor("Show registration info")) << pane->Screen();
    pane->Keys("BTab Enter");
    ASSERT_TRUE(pane->WaitFor("Registration link:")) << pane->Screen();
    // In the narrow layout each value stands on the row right below its label, so the label's own
    // row must not hold the URL.
    const int label = pane->RowIndex("Registration link:");
    EXPECT_EQ(pane->RowWith("Registration link:").find("https://verify.example"),
              std::string::npos);
    EXPECT_EQ(pane->RowIndex("https://verify.example/device"), label + 1) << pane->Screen();
    EXPECT_EQ(pane->RowIndex("CODE-1 (expires in"), pane->RowIndex("Registration code:") + 1);
    pane->Keys("Enter");
    ASSERT_TRUE(pane->WaitFor("Show registration info")) << pane->Screen();
    pane->Keys("Tab Tab Enter");
    EXPECT_EQ(pane->Result(), 0) << pane->Results();
}

// Two pending answers with an interval of 1 second leave time to open the info window before the
// approval arrives. No key follows after that: the info window and the dialog beneath it have to
// close by themselves, and the driver ends with 1.
TEST_F(DeviceFlowSandboxTest, ApprovalClosesEveryWindowAndRegistersTheToken) {
    ScriptServer(*server_, DeviceReply("CODE-1", "dev-secret", 1),
                 "[" + PollError("authorization_pending") + ", " +
                     PollError("authorization_pending") + ", " +
                     Reply(200, "{\"access_token\": \"acc-secret\", \"refresh_token\": "
                                "\"ref-secret\", \"id_token\": \"id-secret\"}") +
                     "]");
    DialogTest::DriverPane pane(Args());
    ASSERT_TRUE(pane->WaitFor("To complete the setup, register the machine")) << pane->Screen();
    pane->Keys("BTab Enter");
    ASSERT_TRUE(pane->WaitFor("Registration link:")) << pane->Screen();
    EXPECT_EQ(pane->Result(), 1) << pane->Results() << pane->Screen();
    const std::vector<DialogTest::ToolRun> runs = DialogTest::Runs();
    ASSERT_EQ(runs.size(), 1u);
    // The access token goes into the options file of a token registration, and the user code
    // CODE-1 is passed as its deployment tag. Options and values stand on separate lines, so the
    // order is part of the comparison.
    EXPECT_EQ(runs[0].content, "-s\nvad\n-t\ncloud\n-a\n" + server_->BaseUrl() +
                                   "\n-o\nregister\n--token\nacc-secret\n--deployment-tag\n"
                                   "CODE-1\n--raw\n");
    const std::string log = pane->Log();
    EXPECT_NE(log.find("Token acquired, starting actual registration"), std::string::npos);
    // The refresh and id tokens come in the same reply although the registration does not use
    // them, so they need masking as much as the access token. The line after the loop makes sure
    // that the reply was logged, masked, rather than left out.
    for (const char* secret : {"acc-secret", "ref-secret", "id-secret", "dev-secret"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_NE(log.find("\"refresh_token\" : \"***\""), std::string::npos) << log;
}

TEST_F(DeviceFlowSandboxTest, ExpiredCodesRenewInTheWindowAndCancelEndsTheWait) {
    // The first code expires at its first poll, which makes the dialog request a second one.
    // CODE-2 brings an interval of 30 seconds, so the poller is in a long wait when Cancel is
    // pressed.
    ScriptServer(*server_,
                 "[" + DeviceReply("CODE-1", "dc-1", 1) + ", " + DeviceReply("CODE-2", "dc-2", 30) +
                     "]",
                 "[" + PollError("expired_token") + ", " + PollError("authorization_pending") + "]");
    DialogTest::DriverPane pane(Args());
    ASSERT_TRUE(pane->WaitFor("To complete the setup, register the machine")) << pane->Screen();
    // Waits for the second token request, the first one made for CODE-2. It comes within the 10
    // seconds although the interval is 30, since a new code is polled once before the first wait.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         RequestsTo(*server_, "/oauth/token").size() < 2 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
    }
    EXPECT_EQ(RequestsTo(*server_, "/oauth/device").size(), 2u);
    pane->Keys("BTab Enter");
    // The window is opened after the renewal and has to show the new code with a full life of its
    // own.
    ASSERT_TRUE(pane->WaitFor("CODE-2 (expires in 00:1")) << pane->Screen();
    pane->Keys("Enter");
    ASSERT_TRUE(pane->WaitFor("Show registration info")) << pane->Screen();
    // The poll now waits 30 seconds between requests; Cancel ends that wait.
    const auto pressed = std::chrono::steady_clock::now();
    pane->Keys("Tab Tab Enter");
    EXPECT_EQ(pane->Result(), 0) << pane->Results();
    // One second against a wait of up to 30 shows that Cancel wakes the poller instead of waiting
    // for its next request.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1s);
    EXPECT_TRUE(DialogTest::Runs().empty());
    EXPECT_NE(pane->Log().find("Registration was cancelled by user"), std::string::npos);
    EXPECT_NE(pane->Log().find("Finished auth polling, status: 3"), std::string::npos);
}

}  // namespace
