// The YUM method: RunYumCommand against the yum fake of tests/fakes (replayed lines, a held
// yum with a child of its own); installs (YumInstallSandboxTest) in the sandbox, with the fake
// and with Debian's dnf behind a "yum" that logs its arguments.

#include "packages/yum_install_method.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "packages/apt_install_method.h"
#include "packages/yum_package.h"
#include "setup/log_capture.h"
#include "support/scratch_dir.h"
#include "tool_test_support.h"

#ifndef MAKE_YUM_REPO
#error MAKE_YUM_REPO must name make_yum_repo.sh
#endif

namespace {

using TestSupport::RunInChild;
using ToolTest::Logged;
using ToolTest::RecordingProgress;
using ToolTest::WithFakes;

// Goes to stderr ahead of a real attempt, so the sandbox tests can tell from result.err whether
// yum was asked at all.
constexpr char kTrying[] = "Trying to install the required packages by using YUM.\n";
// The second line supplies the host for the error text, and the third sets off the cancellation.
// The last line stands behind that point, where the run has already been given up.
constexpr char kMirrorFailure[] =
    "Loaded plugins: fastestmirror\n"
    "http://mirror.example.test/centos/7/os/x86_64/repodata/repomd.xml: [Errno 14] curl#7\n"
    "Trying other mirror.\n"
    "never read\n";

// True while the process exists and is no zombie.
bool Running(pid_t pid) {
    // The file starts with the pid, the name in parentheses and the state. Splitting at blanks
    // works for the names used here, which have none. A process that has ended but has not been
    // reaped still has this file with state Z, and counts as ended. A missing file makes the reads
    // fail and gives false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    if (!(stat >> pidText >> name >> state)) return false;
    return state != "Z";
}

// Gives -1 when the file is missing or empty, since the extraction then leaves the variable alone.
// Callers test for a value above 0 before they use it, as kill with 0 or a negative pid addresses
// whole groups.
pid_t ReadPid(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = -1;
    in >> pid;
    return pid;
}

class RunYumCommandTest : public testing::Test {
  protected:
    // Writes the text the fake replays before the child starts, and points the fake's log into the
    // same directory. The variables a test passes stay in front of these.
    TestSupport::ChildOptions Options(const std::string& output, ToolTest::Environment more = {}) {
        ToolTest::WriteText(dir_.Path() + "/yum.out", output);
        more.emplace_back("FAKE_YUM_OUTPUT", dir_.Path() + "/yum.out");
        more.emplace_back("FAKE_YUM_LOG", dir_.Path() + "/yum.log");
        return WithFakes(more);
    }

    TestSupport::ScratchDir dir_{"yum-run"};
};

TEST_F(RunYumCommandTest, EachLineMovesThePseudoProgress) {
    std::string lines;
    // More than 20 lines are needed, because the step changes once half of the range is reached.
    for (int i = 1; i <= 25; ++i) lines += "line " + std::to_string(i) + "\n";
    const auto result = RunInChild(
        [] {
            RecordingProgress progress;
            EXPECT_EQ(RunYumCommand("yum -y install 'x'", &progress), 0);
            std::vector<std::string> expected;
            // The first 20 lines add 2500 each: 2501, 5001 and so on up to 50001. After that a
            // line adds a twentieth of what is left: 100000 - 50001 = 49999, divided by 20 in
            // whole numbers is 2499, which gives 52500.
            for (int d = 2501; d <= 50001; d += 2500) expected.push_back(std::to_string(d) + "/100000");
            expected.push_back("52500/100000");  // then a twentieth of the rest per line
            EXPECT_EQ(std::vector<std::string>(progress.reports.begin(),
                                               progress.reports.begin() + 21),
                      expected);
            // One report for each of the 25 lines and a last one, 100/100, for the successful end.
            EXPECT_EQ(progress.reports.size(), 26u);
            EXPECT_EQ(progress.reports.back(), "100/100");
            return 0;
        },
        Options(lines));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The quotes are gone because a shell takes the command apart before the fake sees its
    // arguments.
    EXPECT_EQ(ToolTest::ReadText(dir_.Path() + "/yum.log"), "-y install x\n");
}

// The single output line gives the single report. No 100/100 follows a failing yum, so an observer
// does not see a failed run as complete.
TEST_F(RunYumCommandTest, YumsExitCodeIsTheResult) {
    const auto result = RunInChild(
        [] {
            RecordingProgress progress;
            EXPECT_EQ(RunYumCommand("yum -y install 'x'", &progress), 3);
            EXPECT_EQ(progress.reports, std::vector<std::string>{"2501/100000"});
            return 0;
        },
        Options("Error: Nothing to do\n", {{"FAKE_YUM_STATUS", "3"}}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST_F(RunYumCommandTest, AMirrorFailureUnattendedEndsYumsGroupOnly) {
    // A process named yum that is no child of ours: other admins' runs must survive.
    const std::string decoy = dir_.Path() + "/yum";
    // A copy of sleep under the name yum: a kill by process name would hit it, a kill of the
    // started group would not.
    ASSERT_EQ(std::system(("cp /bin/sleep " + decoy).c_str()), 0);
    const pid_t decoyPid = fork();
    ASSERT_GE(decoyPid, 0);
    if (decoyPid == 0) {
        // Puts the decoy in a session and group of its own, apart from the test's and from those
        // of the run under test.
        setsid();
        execl(decoy.c_str(), "yum", "300", static_cast<char*>(nullptr));
        // Reached when execl fails; _exit leaves without running the exit handlers and buffers
        // inherited from the test program.
        _exit(127);
    }
    const std::string childPidFile = dir_.Path() + "/child.pid";
    const auto started = std::chrono::steady_clock::now();
    const auto result = RunInChild(
        [] {
            SetupTest::LogCapture log;
            // With no progress observer and nobody to ask, the mirror failure cancels the run, and
            // a cancelled run gives 1.
            EXPECT_EQ(RunYumCommand("yum -y install 'x'", nullptr), 1);
            EXPECT_TRUE(Logged(log.Messages(), "YUM transaction cancelled by user, killing."));
            return 0;
        },
        Options(kMirrorFailure, {{"FAKE_YUM_HOLD", "120"}, {"FAKE_YUM_CHILD_PIDFILE", childPidFile}}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The fake would hold for 120 seconds, so ending within 60 shows that it was stopped and not
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(result.err, "YUM has failed to access the repository at mirror.example.test.\n");
    const pid_t child = ReadPid(childPidFile);
    ASSERT_GT(child, 0);
    // The signal takes effect some time after it is sent, so the child gets up to 50 x 0.1 = 5
    // seconds to go.
    for (int i = 0; i < 50 && Running(child); ++i) usleep(100000);
    EXPECT_FALSE(Running(child));
    EXPECT_TRUE(Running(decoyPid));
    // The decoy is this process's own child; after the kill it must also be waited for, or it
    // stays as a zombie.
    kill(decoyPid, SIGKILL);
    waitpid(decoyPid, nullptr, 0);
}

// What yum started and that ignores SIGTERM still ends: the group's SIGKILL reaches it.
TEST_F(RunYumCommandTest, ACancelledYumsGroupGetsTheFinalKill) {
    // In the command below, $BASHPID is the pid of the subshell, where $$ would be that of the
    // outer shell. exec keeps this pid and the ignored SIGTERM, so the file names the sleep
    // itself. Its output goes to /dev/null, so it does not hold the pipe the run reads from.
    const std::string childPidFile = dir_.Path() + "/stubborn.pid";
    // The mirror failure comes only once the child ignores SIGTERM and has told its pid.
    const std::string command = "(trap '' TERM; echo $BASHPID > '" + childPidFile +
                                "'; exec sleep 300 >/dev/null 2>&1) & until [ -s '" + childPidFile +
                                "' ]; do sleep 0.05; done; "
                                "echo http://mirror.example.test/repodata/repomd.xml; "
                                "echo 'Trying other mirror.'; sleep 120";
    // Looked at before the child process ends: its exit ends its children's groups as well.
    const auto result = RunInChild(
        [&] {
            const int status = RunYumCommand(command, nullptr);
            const pid_t stubborn = ReadPid(childPidFile);
            // Up to 100 x 0.1 = 10 seconds for the final SIGKILL, which follows the SIGTERM this
            // process ignores.
            for (int i = 0; i < 100 && stubborn > 0 && Running(stubborn); ++i) usleep(100000);
            if (stubborn <= 0) return 2;
            // A survivor is killed here so that a failing test does not leave it asleep for 300
            // seconds; the codes 2 and 3 tell the two failures apart from the 1 of a cancelled
            // run.
            if (Running(stubborn)) {
                kill(stubborn, SIGKILL);
                return 3;
            }
            return status;
        },
        WithFakes({}));
    EXPECT_EQ(result.exitCode, 1) << "2: no pid, 3: still running\n" << result.err;
}

// A yum ended by a signal gives 1, not the wait's -1.
TEST_F(RunYumCommandTest, AYumEndedBySignalGivesOne) {
    for (const char* signal : {"KILL", "TERM"}) {
        SCOPED_TRACE(signal);
        // $$ is the shell that runs the command, so the started process itself dies by the signal
        // and has no exit code of its own.
        const std::string command = std::string("echo started; kill -") + signal + " $$";
        const auto result = RunInChild(
            [&] {
                const int status = RunYumCommand(command, nullptr);
                // Turns the expected 1 into a clean exit and shifts other values so that they can
                // be read from the exit code: a -1 would show as 99.
                return status == 1 ? 0 : 100 + status;
            },
            WithFakes({}));
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

TEST_F(RunYumCommandTest, TheHostComesFromTheLastAddressLine) {
    struct Case {
        const char* name;
        std::string output;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"no address yet", "Trying other mirror.\n", ""},
        {"address with path", "ftp://a.example/x\nhttps://b.example:8443/repo/\nTrying other mirror.\n",
         "b.example:8443"},
        {"no slash after the host keeps the earlier one",
         "http://a.example/x\nsee https://b.example\nTrying other mirror.\n", "a.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake goes on to its own end here, yet the result is 1 as well: the mirror line
        // decides it.
        const auto result = RunInChild([] { return RunYumCommand("yum", nullptr); },
                                       Options(c.output));
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "YUM has failed to access the repository at " + c.host + ".\n");
    }
}

// A yum that exits while a child it started keeps its output: the run ends at yum's end with its
// status, and that child is ended with yum's group, for a good and a failing yum.
TEST_F(RunYumCommandTest, AChildKeepingTheOutputDoesNotHoldTheRun) {
    for (const int status : {0, 3}) {
        SCOPED_TRACE(status);
        const std::string childPidFile = dir_.Path() + "/child.pid";
        // Both rounds share the directory. A pid file left by the first would let the second check
        // a process that is long gone.
        std::remove(childPidFile.c_str());
        const auto started = std::chrono::steady_clock::now();
        const auto result = RunInChild(
            [status] {
                EXPECT_EQ(RunYumCommand("yum -y install 'x'", nullptr), status);
                return 0;
            },
            Options("Installed: x\n", {{"FAKE_YUM_STATUS", std::to_string(status)},
                                       {"FAKE_YUM_CHILD_PIDFILE", childPidFile}}));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // Waiting for the end of the output would last as long as the child keeps the pipe open;
        // the limit shows that the run follows yum's own end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        const pid_t child = ReadPid(childPidFile);
        ASSERT_GT(child, 0);
        // Nothing was cancelled here, so this checks that the group is also ended after a normal
        // exit, with up to 5 seconds for it to take effect.
        for (int i = 0; i < 50 && Running(child); ++i) usleep(100000);
        EXPECT_FALSE(Running(child));
    }
}

// ---- installs, in the sandbox ----

class YumInstallSandboxTest : public testing::Test {
  protected:
    // Builds the test repository once for the suite. The path is joined to the macro as adjacent
    // string literals, so MAKE_YUM_REPO has to be a quoted string.
    static void SetUpTestSuite() {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "installs packages: run it in the sandbox";
        ASSERT_EQ(std::system(MAKE_YUM_REPO " /var/tmp/agenttest-yum"), 0);
    }
    // The AlmaLinux test writes this file, and it changes the text of a failed install. Removing
    // it before each test keeps their order from mattering.
    void SetUp() override { std::remove("/etc/os-release"); }
    std::vector<std::string> Calls() {
        return ToolTest::Lines(ToolTest::ReadText(dir_.Path() + "/yum.log"));
    }
    // Names the same file under both variables, so Calls finds the arguments there whether the
    // fake or the logging yum in front of dnf was run.
    ToolTest::Environment Logs() {
        return {{"AGENT_YUM_LOG", dir_.Path() + "/yum.log"},
                {"FAKE_YUM_LOG", dir_.Path() + "/yum.log"}};
    }

    TestSupport::ScratchDir dir_{"yum-install"};
};

// Which exception Install let out, or "none".
std::string InstallOutcome(const std::string& name) {
    // Runs one install with neither an observer nor a dependency flag and turns the two expected
    // exceptions into text. Other exceptions pass through and fail the calling test.
    auto package = CreatePackageYUM(name, kYumSpecName);
    InstallMethodYUM method;
    try {
        method.Install(package.get(), nullptr, nullptr);
    } catch (const YumError& error) {
        return std::string("YumError: ") + error.Description();
    } catch (const ExitError& error) {
        return "ExitError " + std::to_string(error.Code());
    }
    return "none";
}

TEST_F(YumInstallSandboxTest, InstallsFromTheRepositoryAndSkipsWhatRpmKnows) {
    TestSupport::ChildOptions options;
    // No WithFakes here: PATH stays as it is, so the install goes to the sandbox's own yum and
    // really changes the rpm database.
    options.env = Logs();
    const auto result = RunInChild(
        [] {
            SetupTest::LogCapture log;
            InstallMethodYUM method;
            EXPECT_FALSE(method.IsInstalled("agenttest-spare"));
            EXPECT_EQ(InstallOutcome("agenttest-spare"), "none");
            EXPECT_TRUE(method.IsInstalled("agenttest-spare"));
            // The second request ends without an exception as well: an installed package counts as
            // success, and the log line is what shows that it was skipped.
            EXPECT_EQ(InstallOutcome("agenttest-spare"), "none");
            EXPECT_TRUE(Logged(log.Messages(),
                               "InstallMethodYUM: installation of already installed package "
                               "agenttest-spare was requested, skipping."));
            EXPECT_TRUE(InstallRequiredPackageYUM("agenttest-spare"));
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Three requests were made but the text appears once, so the second and third did not get as
    // far as yum.
    EXPECT_EQ(result.err, kTrying);
    int installs = 0;
    // Counts the calls that match exactly; a comparison adds 1 or 0, and other yum calls in the
    // log do not disturb the count.
    for (const std::string& call : Calls()) installs += call == "-y install agenttest-spare";
    EXPECT_EQ(installs, 1);
}

TEST_F(YumInstallSandboxTest, AFailureUnattendedPrintsTheTextsAndThrowsYumError) {
    ToolTest::WriteText(dir_.Path() + "/yum.out", kMirrorFailure);
    ToolTest::Environment variables = Logs();
    variables.emplace_back("FAKE_YUM_OUTPUT", dir_.Path() + "/yum.out");
    variables.emplace_back("FAKE_YUM_HOLD", "120");
    variables.emplace_back("FAKE_YUM_ONLY_FOR", "install");
    const auto result = RunInChild([] {
        EXPECT_EQ(InstallOutcome("agenttest-x"),
                  "YumError: Failed to install package agenttest-x using YUM");
        // The consent is recorded although nobody was there to answer, and it stays recorded after
        // the failed install.
        EXPECT_TRUE(YumConsentGiven());
        // The APT answer is a separate one, still to be asked.
        EXPECT_FALSE(AptConsentGiven());
        return 0;
    }, WithFakes(variables));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The order shows who prints what: the announcement, then the mirror text from RunYumCommand,
    // then the advice Install adds before it throws.
    EXPECT_EQ(result.err, std::string(kTrying) +
                              "YUM has failed to access the repository at mirror.example.test.\n"
                              "Failed to install the required package 'agenttest-x' by using "
                              "YUM. Please install it manually.\n");
}

TEST_F(YumInstallSandboxTest, OnAnEarlyAlmaLinux9TheFailureNamesTheRelease) {
    // Has to be written in the test body, since SetUp has just removed the file. The 9.2 in the
    // expected text is taken from this version entry.
    ToolTest::WriteText("/etc/os-release",
                        "NAME=\"AlmaLinux\"\nALMALINUX_MANTISBT_PROJECT_VERSION=\"9.2\"\n");
    ToolTest::Environment variables = Logs();
    // Yum fails with a plain status and no mirror line, so the host message is absent and the
    // release text is all that follows the announcement.
    variables.emplace_back("FAKE_YUM_STATUS", "1");
    variables.emplace_back("FAKE_YUM_ONLY_FOR", "install");
    const auto result = RunInChild([] {
        EXPECT_EQ(InstallOutcome("agenttest-x"),
                  "YumError: Failed to install package agenttest-x using YUM");
        return 0;
    }, WithFakes(variables));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The notice about the release takes the place of the advice to install the package manually;
    // the exception text is the same in both cases.
    EXPECT_EQ(result.err, std::string(kTrying) +
                              "Failed to install the required package 'agenttest-x' by using "
                              "YUM. This AlmaLinux version '9.2' is deprecated, please upgrade "
                              "to the latest version to try.\n");
}

}  // namespace
