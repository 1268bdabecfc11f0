// The check of login and password against the fake cloud, warning by warning; the credentials
// dialog itself in tmux with the recording RegisterAgent (CredentialsDialogSandboxTest, only in
// the sandbox: it writes /usr/lib/Veltrano, /var/run and /etc/hosts).

#include "registration/credentials_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/library_loader.h"
#include "log_capture.h"
#include "register_dialog_support.h"
#include "setup/command_line_options.h"
#include "support/run_in_child.h"

namespace {

using DialogTest::Reply;
using DialogTest::RequestsTo;
using DialogTest::Runs;
using TestSupport::ChildResult;
using TestSupport::RunInChild;

// Serves both as the key in the server's scripts and as the filter for recorded requests, so it
// has to agree with the path the check really asks for.
constexpr char kPath[] = "/api/1/users/self/machines";
// Begins with the quote that closes the address, because Connection puts it directly behind the
// URL.
const std::string kHint =
    "' by using port '{PORT}'.\n\nEnsure that Internet connection is established and the "
    "firewall is not blocking the specified port, then try again.\n";

std::string Connection(const std::string& url, uint32_t port) {
    std::string hint = kHint;
    hint.replace(hint.find("{PORT}"), 6, std::to_string(port));
    return "Cannot connect to server '" + url + hint;
}

// Runs the check in a child with the command line parsed (for the proxy options) and the
// setup log captured; the child prints the warning, then the log.
struct Checked {
    bool accepted = false;
    std::string warning;
    std::string log;
};
// What the child changes in its memory, such as the parsed command line, stays there. That keeps
// the calls independent of each other, and it is why the result has to come back as text on
// standard output.
Checked Check(const std::string& address, const std::vector<std::string>& options = {}) {
    const ChildResult result = RunInChild([&] {
        // Comes first because BuildPoptContext needs the popt library. The 98 becomes the child's
        // exit code and fails the expectation below, which tells a missing library from a failed
        // check.
        if (!Common::try_load("libpopt.so.0")) return 98;
        std::vector<std::string> args = options;
        // The program name takes the place of argv[0], where option parsing does not look for
        // options. This must happen before the pointers are collected, since an insertion moves
        // the strings.
        args.insert(args.begin(), "agentsetup");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        // The closing null is not part of the count, which is why args.size() and not argv.size()
        // is passed on.
        argv.push_back(nullptr);
        BuildPoptContext(static_cast<int>(args.size()), argv.data());
        // Created before the check, so that the log has its messages from the first one on.
        SetupTest::LogCapture log;
        // The password has a colon, a space and a two-byte UTF-8 letter, which the Authorization
        // header must carry unchanged. The hex escape ends before the "r", which is not a hex
        // digit.
        const CredentialsCheckResult check =
            CheckCloudCredentials(address, "user@example", "pa:ss w\xc3\xb6rd", DialogTest::kFixtureCa);
        std::printf("%d\n%s\n--log--\n%s", check.accepted ? 1 : 0, check.warning.c_str(),
                    log.Text().c_str());
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    Checked checked;
    checked.accepted = result.out.starts_with("1\n");
    const size_t logAt = result.out.find("\n--log--\n");
    // The flag and its line break take offsets 0 and 1, so the warning starts at 2. For an empty
    // warning the output is "1\n\n--log--\n", the marker is found at 2 and the warning has length
    // 0. The marker itself is 9 characters long. If the child ended before printing, the fields
    // keep their defaults.
    if (logAt != std::string::npos && logAt >= 2) {
        checked.warning = result.out.substr(2, logAt - 2);
        checked.log = result.out.substr(logAt + 9);
    }
    return checked;
}

TEST(CredentialsCheckTest, WarningByAnswerOfTheCloud) {
    const auto cloud = DialogTest::TrustedServer();
    ASSERT_NE(cloud->Port(), 0);
    const std::string url = cloud->BaseUrl();
    struct Case {
        int status;
        bool accepted;
        std::string warning;
    };
    // 401 and 403 blame the credentials. 404 and 503 count as a failed connection, although the
    // server did answer, and name the address and port. 423 stands for a status without a text of
    // its own, where only a code is shown.
    const std::vector<Case> cases = {
        {204, true, ""},
        {401, false, "The credentials are incorrect."},
        {403, false, "The credentials are incorrect."},
        {404, false, "Cannot connect to the account server. " + Connection(url, cloud->Port())},
        {503, false, "Cannot connect to the account server. " + Connection(url, cloud->Port())},
        {423, false, "Unexpected error. Return code: 6553605"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // One server is scripted anew for each case and goes on recording, so the requests of all
        // cases can be counted after the loop.
        cloud->Script("{\"" + std::string(kPath) + "\": " + Reply(c.status, "") + "}");
        const Checked checked = Check(url);
        EXPECT_EQ(checked.accepted, c.accepted);
        EXPECT_EQ(checked.warning, c.warning);
        EXPECT_NE(checked.log.find("Credentials checker begin. Address: " + url +
                                   ", User: user@example"),
                  std::string::npos)
            << checked.log;
        // The start of the password is enough to show a leak, and it avoids the letter that a log
        // might encode differently.
        EXPECT_EQ(checked.log.find("pa:ss"), std::string::npos);
    }
    const std::vector<TestSupport::RecordedRequest> requests = RequestsTo(*cloud, kPath);
    // One request per case: a refusal or a server error is not tried again. The ASSERT also guards
    // the access to requests[0].
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0].method, "HEAD");
    // printf %s adds no line break and -w0 keeps the output on one line; either would change the
    // expected value. The password's bytes go through the shell as they are, so the header must
    // hold UTF-8.
    EXPECT_EQ(requests[0].Header("Authorization"),
              "Basic " + TestSupport::ShellOutput("printf %s 'user@example:pa:ss w\xc3\xb6rd' | base64 -w0"));
}

TEST(CredentialsCheckTest, AddressesAsTyped) {
    const auto cloud = DialogTest::TrustedServer();
    ASSERT_NE(cloud->Port(), 0);
    const std::string port = std::to_string(cloud->Port());
    cloud->Script("{\"" + std::string(kPath) + "\": " + Reply(200, "") + "}");

    // Without a scheme: checked over https, with the port it names.
    Checked checked = Check(" 127.0.0.2:" + port + "/ ");
    EXPECT_TRUE(checked.accepted) << checked.warning;
    // The blanks and the slash around the typed address must be gone before the path is added, or
    // the request would not be found under kPath.
    EXPECT_EQ(RequestsTo(*cloud, kPath).size(), 1u);

    // Nobody listens: the transfer error names the normalised address and 443.
    checked = Check("127.0.0.3");
    EXPECT_FALSE(checked.accepted);
    EXPECT_EQ(checked.warning, "HTTP transfer error: " + Connection("https://127.0.0.3", 443));
    EXPECT_NE(checked.log.find("Credentials checker exception: "), std::string::npos);

    // Credentials never go in clear: refused before anything is sent.
    TestSupport::FakeHttpsServer::Options plain;
    plain.tls = false;
    const TestSupport::FakeHttpsServer http(plain);
    ASSERT_NE(http.Port(), 0);
    checked = Check(http.BaseUrl());
    EXPECT_EQ(checked.warning, "HTTP transfer error: " + Connection(http.BaseUrl(), http.Port()));
    // Counts connections, not requests, so even one opened and closed again without sending
    // anything would fail here.
    EXPECT_EQ(http.Connections(), 0);
}

TEST(CredentialsCheckTest, ThroughTheProxyOfTheCommandLine) {
    const auto cloud = DialogTest::TrustedServer();
    ASSERT_NE(cloud->Port(), 0);
    cloud->Script("{\"" + std::string(kPath) + "\": " + Reply(200, "") + "}");
    TestSupport::Tinyproxy proxy("agent", "pr0xy");
    ASSERT_NE(proxy.Port(), 0);
    const Checked checked =
        Check(cloud->BaseUrl(), {"--http-proxy-host", "127.0.0.1", "--http-proxy-port",
                                 std::to_string(proxy.Port()), "--http-proxy-login", "agent",
                                 "--http-proxy-password", "pr0xy"});
    EXPECT_TRUE(checked.accepted) << checked.warning;
    // Acceptance alone would also follow from a direct connection. The CONNECT entry for the
    // cloud's own address and port shows that the check went through the proxy.
    EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.2:" + std::to_string(cloud->Port())),
              std::string::npos)
        << proxy.Log();
    // The proxy password is as secret as the account's and must stay out of the log too.
    EXPECT_EQ(checked.log.find("pr0xy"), std::string::npos);
}

// The helper extracts the CA bundle below /var/lib: in the sandbox only.
TEST(CredentialsCheckSandboxTest, UnattendedTakesTheCommandLineUnchecked) {
    const auto cloud = DialogTest::TrustedServer();
    ASSERT_NE(cloud->Port(), 0);
    const ChildResult result = RunInChild([&] {
        if (!Common::try_load("libpopt.so.0")) return 98;
        // Kept in a variable because argv stores only the pointer from c_str(), which must stay
        // valid while the options are in use.
        const std::string sorvane = cloud->BaseUrl();
        const char* argv[] = {"agentsetup", "--sorvane", sorvane.c_str(), "--login", "u",
                              "--password", "p", "--auto", nullptr};
        // 8 counts the entries from "agentsetup" to "--auto", without the closing null. It has to
        // change along with the list.
        BuildPoptContext(8, const_cast<char**>(argv));
        RegisterOnSorvaneHelper helper;
        helper.CollectParameters();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The child has exited by now, so no request can still be on its way. The total is checked
    // rather than the requests to one path, so any contact with the cloud would show.
    EXPECT_EQ(cloud->Requests().size(), 0u);
}

// ---- the dialog, in the sandbox ----

class CredentialsDialogSandboxTest : public testing::Test {
  protected:
    // Runs before each test, so that the recording tool is in place when the dialog starts a
    // registration. The tests count the runs as though none had happened before.
    void SetUp() override { DialogTest::InstallFakeTool(); }
};

TEST_F(CredentialsDialogSandboxTest, WrongPasswordThenTheRightOne) {
    const auto cloud = DialogTest::TrustedServer();
    ASSERT_NE(cloud->Port(), 0);
    // A list of replies is used up in order: the first check gets 401, the second 200.
    cloud->Script("{\"" + std::string(kPath) + "\": [" + Reply(401, "") + ", " + Reply(200, "") +
                  "]}");
    const std::string typed = "127.0.0.2:" + std::to_string(cloud->Port());
    DialogTest::DriverPane pane(
        {"--sorvane", typed, "--login", "user@example", "--password", "wrong-pass"});
    ASSERT_TRUE(pane->WaitFor("Enter the backup account credentials")) << pane->Screen();
    EXPECT_NE(pane->RowWith("Login:").find("user@example"), std::string::npos) << pane->Screen();
    // The password from the command line fills its field but must not be readable on the screen.
    EXPECT_EQ(pane->Screen().find("wrong-pass"), std::string::npos);
    // The focus starts on the login. Two Tabs pass the password and reach the button that
    // confirms, and Enter presses it; a third Tab would lead to the one that cancels, as in
    // CancelEndsWithExitStatusZero.
    pane->Keys("Tab Tab Enter");
    ASSERT_TRUE(pane->WaitFor("The credentials are incorrect.")) << pane->Screen();
    pane->Keys("Enter");
    // Asked again, filled from the command line once more.
    ASSERT_TRUE(pane->WaitFor("Enter the backup account credentials")) << pane->Screen();
    EXPECT_NE(pane->RowWith("Login:").find("user@example"), std::string::npos);
    pane->Keys("Tab");
    // "wrong-pass" has 10 characters, so 12 presses empty the field with two to spare. Anything
    // left over would end up in front of the new password.
    for (int i = 0; i < 12; ++i) pane->Keys("BSpace");
    pane->Type("right pass");
    pane->Keys("Tab Enter");
    EXPECT_EQ(pane->Result(), 1) << pane->Results() << pane->Screen();

    const std::vector<TestSupport::RecordedRequest> checks = RequestsTo(*cloud, kPath);
    ASSERT_EQ(checks.size(), 2u);
    // The second request carries the newly typed password, not the one filled in again from the
    // command line.
    EXPECT_EQ(checks[1].Header("Authorization"),
              "Basic " + TestSupport::ShellOutput("printf %s 'user@example:right pass' | base64 -w0"));
    const std::vector<DialogTest::ToolRun> runs = Runs();
    // Only the accepted round starts the tool; the refused one must not leave a run behind.
    ASSERT_EQ(runs.size(), 1u);
    // The address as typed, the accepted password.
    EXPECT_EQ(runs[0].content, "--raw\n-a\n" + typed + "\n-o\nregister\n-s\nvad\n-t\ncloud\n-u\n"
                               "user@example\n-b\n-p\n" +
                                   TestSupport::ShellOutput("printf %s 'right pass' | base64 -w0"));
    const std::string log = pane->Log();
    EXPECT_NE(log.find("Credentials checker begin. Address: " + typed + ", User: user@example"),
              std::string::npos)
        << log;
    // Comes from the first round, whose refusal is logged as well.
    EXPECT_NE(log.find("Credentials checker result: false"), std::string::npos);
    EXPECT_EQ(log.find("right pass"), std::string::npos);
    EXPECT_EQ(log.find("wrong-pass"), std::string::npos);
}

TEST_F(CredentialsDialogSandboxTest, CancelEndsWithExitStatusZero) {
    const auto cloud = DialogTest::TrustedServer();
    ASSERT_NE(cloud->Port(), 0);
    DialogTest::DriverPane pane({"--sorvane", cloud->BaseUrl(), "--login", "u"});
    ASSERT_TRUE(pane->WaitFor("Enter the backup account credentials")) << pane->Screen();
    // Three Tabs, one more than in the confirming tests, end on the button that cancels.
    pane->Keys("Tab Tab Tab Enter");
    EXPECT_EQ(pane->Result(), -1) << pane->Results();
    // Cancelling gives the result -1 but still ends the process with status 0, so a caller cannot
    // take it for a failure.
    EXPECT_NE(pane->Results().find("exit 0\n"), std::string::npos) << pane->Results();
    EXPECT_TRUE(Runs().empty());
    EXPECT_EQ(cloud->Requests().size(), 0u);
}

TEST_F(CredentialsDialogSandboxTest, DefaultCloudOn443AndANamedPort) {
    // Makes the default host name resolve to a loopback address, so the test needs no outside
    // network. The leading line break keeps the entry on its own line even if the file did not end
    // with one.
    std::ofstream("/etc/hosts", std::ios::app) << "\n127.0.0.9 " DEFAULT_CLOUD_HOST "\n";
    const auto cloud = DialogTest::TrustedServer("127.0.0.9", 443);
    ASSERT_EQ(cloud->Port(), 443);
    cloud->Script("{\"" + std::string(kPath) + "\": " + Reply(200, "") + "}");
    {
        // No --sorvane is given, so both the host and port 443 must come from the defaults. The
        // block ends this pane before the next one is opened.
        DialogTest::DriverPane pane({"--login", "u", "--password", "p"});
        ASSERT_TRUE(pane->WaitFor("Enter the backup account credentials")) << pane->Screen();
        pane->Keys("Tab Tab Enter");
        EXPECT_EQ(pane->Result(), 1) << pane->Results() << pane->Screen();
    }
    EXPECT_EQ(RequestsTo(*cloud, kPath).size(), 1u);
    ASSERT_EQ(Runs().size(), 1u);
    // The default address reaches the tool with its scheme in front, whereas a typed address is
    // passed on as typed, as WrongPasswordThenTheRightOne shows.
    EXPECT_TRUE(Runs()[0].content.starts_with("--raw\n-a\nhttps://" DEFAULT_CLOUD_HOST "\n"))
        << Runs()[0].content;

    const auto named = DialogTest::TrustedServer("127.0.0.4", 8443);
    ASSERT_EQ(named->Port(), 8443);
    named->Script("{\"" + std::string(kPath) + "\": " + Reply(200, "") + "}");
    DialogTest::DriverPane pane({"--sorvane", "127.0.0.4:8443", "--login", "u", "--password", "p"});
    ASSERT_TRUE(pane->WaitFor("Enter the backup account credentials")) << pane->Screen();
    pane->Keys("Tab Tab Enter");
    EXPECT_EQ(pane->Result(), 1) << pane->Results() << pane->Screen();
    // The server listens only on 8443, so this one request shows that the port in the typed
    // address replaced 443.
    EXPECT_EQ(RequestsTo(*named, kPath).size(), 1u);
}

TEST_F(CredentialsDialogSandboxTest, ProgressWindowOfTheRuns) {
    const auto cloud = DialogTest::TrustedServer();
    ASSERT_NE(cloud->Port(), 0);
    cloud->Script("{\"" + std::string(kPath) + "\": " + Reply(200, "") + "}");
    // 30 failed runs, then a slow one that succeeds: the last attempt stands at 100%.
    std::string answers = "[";
    // Each entry ends with a comma, and the successful one written below closes the list, which
    // keeps the JSON valid.
    for (int i = 0; i < 30; ++i) answers += "{\"status\": 1}, ";
    // Has to be written before the dialog starts the tool. The pause of the last run keeps the
    // window standing at 100% long enough for WaitFor to see it.
    std::ofstream(std::string(DialogTest::kFakeDir) + "/answers.json")
        << answers << "{\"status\": 0, \"sleep\": 3}]";
    DialogTest::DriverPane pane({"--sorvane", cloud->BaseUrl(), "--login", "u", "--password", "p"});
    ASSERT_TRUE(pane->WaitFor("Enter the backup account credentials")) << pane->Screen();
    pane->Keys("Tab Tab Enter");
    ASSERT_TRUE(pane->WaitFor("Registering on management server")) << pane->Screen();
    EXPECT_NE(pane->Screen().find("Registering the agent"), std::string::npos);
    ASSERT_TRUE(pane->WaitFor("100%")) << pane->Screen();
    EXPECT_EQ(pane->Result(), 1) << pane->Results();
    // 30 failed runs and the one that succeeds: the dialog goes on after each failure and stops at
    // the first success.
    EXPECT_EQ(Runs().size(), 31u);
}

}  // namespace
