// The APT method: dpkg's progress replayed by the apt-get fake of tests/fakes; real installs
// with apt-get from a local repository (AptInstallSandboxTest) in the sandbox.

#include "packages/apt_install_method.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/command.h"
#include "packages/apt_package.h"
#include "setup/log_capture.h"
#include "support/scratch_dir.h"
#include "tool_test_support.h"

#ifndef MAKE_APT_REPO
#error MAKE_APT_REPO must name make_apt_repo.sh
#endif

namespace {

using TestSupport::RunInChild;
using ToolTest::Logged;
using ToolTest::RecordingProgress;
using ToolTest::WithFakes;

// The tests compare the child's standard error as a whole, so this line must appear once and any
// further output fails them.
constexpr char kTrying[] = "Trying to install the required packages by using APT.\n";

// Which exception Install let out, or "none".
std::string InstallOutcome(Package& package, rpmProgress* progress) {
    // The outcome as text lets one comparison check the kind of exception and its description or
    // code. InternalError is not caught here, so the test of a refused package has its own try
    // block.
    InstallMethodAPT method;
    try {
        method.Install(&package, progress, nullptr);
    } catch (const AptError& error) {
        return std::string("AptError: ") + error.Description();
    } catch (const ExitError& error) {
        return "ExitError " + std::to_string(error.Code());
    }
    return "none";
}

class AptInstallFakeTest : public testing::Test {
  protected:
    // By default apt-cache exits with 100 and dpkg with 1, so a package has no record and counts
    // as not installed. Tests that need other answers append to the environment that comes back.
    TestSupport::ChildOptions Options(const std::string& chunks, const char* status = "0") {
        ToolTest::WriteText(dir_.Path() + "/chunks", chunks);
        return WithFakes({{"FAKE_APT_GET_CHUNKS", dir_.Path() + "/chunks"},
                          {"FAKE_APT_GET_STATUS", status},
                          {"FAKE_APT_GET_LOG", dir_.Path() + "/apt-get.log"},
                          {"FAKE_APT_CACHE_STATUS", "100"},
                          {"FAKE_DPKG_STATUS", "1"}});
    }
    std::vector<std::string> Calls() {
        // Tests that expect no call rely on a log that was not written giving no lines.
        return ToolTest::Lines(ToolTest::ReadText(dir_.Path() + "/apt-get.log"));
    }

    // The directory lasts for one test, so calls do not mix between tests. Within a test the log
    // grows with each child that runs apt-get.
    TestSupport::ScratchDir dir_{"apt-install"};
};

TEST_F(AptInstallFakeTest, DpkgsDatabaseReadingBecomesProgress) {
    // As dpkg prints it through apt-get, in four reads; the third marker is split after its
    // first twelve characters.
    const std::string chunks =
        "Selecting previously unselected package x.\n(Reading database ... 5%"
        "(Reading database ... 50%(Reading database \n--chunk--\n"
        "... 30%(Reading database ... 100%\n--chunk--\n"
        "(Reading database ... 162994 files and directories currently installed.)\n"
        "Unpacking x (1.0) ...\n";
    const auto result = RunInChild(
        [] {
            auto package = CreatePackageAPT("agenttest-x", kAptSpecName);
            RecordingProgress progress;
            EXPECT_EQ(InstallOutcome(*package, &progress), "none");
            // The values follow the order of the stream and may go back, from 45 to 25, since 50%
            // is followed by 30% in the input. The line with the number of files holds no
            // percentage, and the last report is the full 100/100.
            EXPECT_EQ(progress.reports, (std::vector<std::string>{"45/100", "25/100", "100/100"}));
            EXPECT_TRUE(AptConsentGiven());
            return 0;
        },
        Options(chunks));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, kTrying);
    // This route calls apt-get without -qq; InstallRequiredPackageAPT, tested further down, adds
    // it.
    EXPECT_EQ(Calls(), std::vector<std::string>{"--assume-yes install agenttest-x"});
}

TEST_F(AptInstallFakeTest, AFailedUnattendedInstallPrintsTheTextAndThrowsAptError) {
    const auto result = RunInChild(
        [] {
            SetupTest::LogCapture log;
            auto package = CreatePackageAPT("agenttest-x", kAptSpecName);
            RecordingProgress progress;
            EXPECT_EQ(InstallOutcome(*package, &progress),
                      "AptError: Failed to install package agenttest-x using APT");
            // A failed install makes no report at all, not even the closing 100/100, so a progress
            // display is not driven to its end by an error.
            EXPECT_TRUE(progress.reports.empty());
            EXPECT_TRUE(Logged(log.Messages(),
                               "Error after executing LANG=C apt-get --assume-yes install "
                               "'agenttest-x' 2>&1 while installing agenttest-x using APT:"));
            // The consent stays given for later requests, which are not asked again.
            EXPECT_TRUE(AskAptConsent("other"));
            return 0;
        },
        Options("E: Unable to locate package agenttest-x\n", "100"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The user sees the failure text on standard error, while the command and apt-get's own output
    // go to the log.
    EXPECT_EQ(result.err, std::string(kTrying) +
                              "Failed to install the required package 'agenttest-x' by using "
                              "APT. Please install it manually.\n");
}

// apt-get's output is kept for the error line up to the bound of every command's output, and
// read on to its end, so the status still decides.
TEST_F(AptInstallFakeTest, TheOutputKeptForTheErrorLineIsBounded) {
    TestSupport::ChildOptions options = Options("", "100");
    // The output is 4096 bytes over the bound, so a count equal to the bound shows that it was
    // cut, not that there was no more to keep.
    options.env.emplace_back("FAKE_APT_GET_BYTES", std::to_string(Common::kMaxCommandOutput + 4096));
    const auto result = RunInChild(
        [] {
            SetupTest::LogCapture log;
            auto package = CreatePackageAPT("agenttest-x", kAptSpecName);
            // The progress pointer may be null; the install then runs without reports and ends
            // with the same exception.
            EXPECT_EQ(InstallOutcome(*package, nullptr),
                      "AptError: Failed to install package agenttest-x using APT");
            const std::string text = log.Text();
            const std::string head = "using APT:\n";
            const size_t output = text.find(head);
            // The lambda returns a value, so gtest's fatal assertions, which return nothing,
            // cannot be used in it. Leaving here keeps the arithmetic below from starting at npos.
            if (output == std::string::npos) {
                ADD_FAILURE() << "no error line with apt-get's output";
                return 0;
            }
            const size_t start = output + head.size();
            // The run of x is measured from the line after the header to the first other
            // character. If the text ended with the run, npos would make the difference huge and
            // the comparison would fail.
            const size_t kept = text.find_first_not_of('x', start) - start;
            EXPECT_EQ(kept, Common::kMaxCommandOutput);
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST_F(AptInstallFakeTest, AnRpmPackageIsRefused) {
    const auto result = RunInChild(
        [] {
            InstallMethodAPT method;
            bool internal = false;
            RecordingProgress progress;
            try {
                // A null package is what the method takes for an rpm package. It reports 100/100
                // before it throws, and the empty call list at the end shows that apt-get was not
                // started.
                method.Install(nullptr, &progress, nullptr);
            } catch (const InternalError& error) {
                internal = std::string(error.Description()).find(
                               "Trying to install rpm package by APT install method") !=
                           std::string::npos;
            }
            EXPECT_TRUE(internal);
            EXPECT_EQ(progress.reports, std::vector<std::string>{"100/100"});
            return 0;
        },
        Options(""));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(Calls().empty());
}

// dpkg answers 0 for every package it knows: only one installed and sound counts as installed,
// for a prerequisite of the packages and for the rpm tool alike; the others apt-get installs. The
// description's words are not the status.
TEST_F(AptInstallFakeTest, OnlyASoundInstallIsInstalled) {
    // The status line holds the wanted action, an error flag and the state. A held package counts
    // because its state is installed, while half-installed does not, although the word installed
    // is part of it; a plain search for that word would accept both.
    const struct {
        const char* status;
        bool installed;
    } cases[] = {
        {"install ok installed", true},
        {"hold ok installed", true},
        {"deinstall ok config-files", false},
        {"install ok half-configured", false},
        {"install reinstreq half-installed", false},
        {"install ok unpacked", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ToolTest::WriteText(dir_.Path() + "/dpkg-out",
                            std::string("Package: gcc\nStatus: ") + c.status +
                                "\nPriority: optional\nDescription: compiler\n what is "
                                "installed with it\n");
        // The log would otherwise carry the calls of earlier rows, and the count at the end of the
        // round is meant for one row. On the first round there is nothing to remove and the
        // failure is ignored.
        std::remove((dir_.Path() + "/apt-get.log").c_str());
        TestSupport::ChildOptions options = Options("");
        options.env.emplace_back("FAKE_DPKG_OUTPUT", dir_.Path() + "/dpkg-out");
        // Options has already set this variable to 1. The entry added here must win, or dpkg would
        // report failure and the status text would not be what decides.
        options.env.emplace_back("FAKE_DPKG_STATUS", "0");
        const bool installed = c.installed;
        const auto result = RunInChild(
            [installed] {
                InstallMethodAPT method;
                EXPECT_EQ(method.IsInstalled("gcc"), installed);
                // The call succeeds in all rows, and the number of apt-get calls tells them apart:
                // none for a sound package, one for the rest. The replayed dpkg answer does not
                // change after the install, so success follows from apt-get's own status.
                EXPECT_TRUE(InstallRequiredPackageAPT("gcc"));
                return 0;
            },
            options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(Calls().size(), c.installed ? 0u : 1u) << testing::PrintToString(Calls());
    }
}

// What was asked ahead of a system without the package is no answer once apt-get put it there:
// it is ended and named before apt-get runs, and the next question is asked anew.
TEST_F(AptInstallFakeTest, QueriesStartedAheadAreDroppedBeforeTheInstall) {
    const auto result = RunInChild(
        [] {
            SetupTest::LogCapture log;
            Common::StartAhead("echo stale", false, true);
            EXPECT_TRUE(InstallRequiredPackageAPT("rpm"));
            // The install has already emptied the list of queries, so dropping again finds
            // nothing. A query still listed here would have survived the install.
            EXPECT_TRUE(Common::DropStartedAhead().empty());
            const std::vector<std::string> messages = log.Messages();
            // Both searches run over the same list of messages, so comparing the two positions
            // compares the order in which the lines were logged.
            const auto dropped = std::find(messages.begin(), messages.end(),
                                           "Started ahead and not needed: 'echo stale'");
            const auto install = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
                return m.find("Installing rpm package using APT") != std::string::npos;
            });
            EXPECT_NE(dropped, messages.end()) << testing::PrintToString(messages);
            EXPECT_LT(dropped, install) << testing::PrintToString(messages);
            return 0;
        },
        Options(""));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Calls().size(), 1u);
}

// ---- real apt-get and dpkg, in the sandbox ----

class AptInstallSandboxTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The check comes first because a fatal failure returns from here, before the script below
        // sets up the repository on the machine.
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "installs packages: run it in the sandbox";
        ASSERT_EQ(std::system(MAKE_APT_REPO " /var/tmp/agenttest-apt"), 0);
    }
};

TEST_F(AptInstallSandboxTest, InstallsFromTheRepositoryWithProgress) {
    const auto result = RunInChild([] {
        auto package = CreatePackageAPT("agenttest-hello", kAptSpecName);
        InstallMethodAPT method;
        // Nothing removes the package again after the test, so this holds on a system where it has
        // not been installed before.
        EXPECT_FALSE(method.IsInstalled("agenttest-hello"));
        RecordingProgress progress;
        EXPECT_EQ(InstallOutcome(*package, &progress), "none");
        EXPECT_TRUE(method.IsInstalled("agenttest-hello"));
        // back() may not be called on an empty vector; without reports the comparison fails on the
        // empty text instead.
        EXPECT_EQ(progress.reports.empty() ? "" : progress.reports.back(), "100/100");
        // dpkg's own database reading line gives the steps in between.
        EXPECT_GT(progress.reports.size(), 2u);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, kTrying);
}

TEST_F(AptInstallSandboxTest, RequiredPackagesAlreadyThereAreNotAskedFor) {
    const auto result = RunInChild([] {
        SetupTest::LogCapture log;
        EXPECT_TRUE(InstallRequiredPackageAPT("coreutils"));
        EXPECT_TRUE(Logged(log.Messages(), "coreutils package detected"));
        // A package that is already there ends the request before the question, so consent stays
        // ungiven and standard error stays empty.
        EXPECT_FALSE(AptConsentGiven());
        EnsureRpmToolViaApt();  // rpm is installed here
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

TEST_F(AptInstallSandboxTest, AFailingInstallOfTheRealToolThrowsAptError) {
    const auto result = RunInChild([] {
        SetupTest::LogCapture log;
        // For a required package a failure comes back as false, while Install, used for the broken
        // package below, throws AptError.
        EXPECT_FALSE(InstallRequiredPackageAPT("agenttest-nosuch"));
        EXPECT_TRUE(Logged(log.Messages(),
                           "Error after executing LANG=C apt-get --assume-yes -qq install "
                           "'agenttest-nosuch' 2>&1 while installing agenttest-nosuch using APT:"));
        // Its postinst fails: dpkg leaves it unconfigured, apt-get exits with 100.
        auto package = CreatePackageAPT("agenttest-broken", kAptSpecName);
        EXPECT_EQ(InstallOutcome(*package, nullptr),
                  "AptError: Failed to install package agenttest-broken using APT");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The consent line appears once for two installs, because the second finds the consent given.
    // The failure text names just the broken package: the failed request for agenttest-nosuch
    // prints none and leaves its error in the log.
    EXPECT_EQ(result.err, std::string(kTrying) +
                              "Failed to install the required package 'agenttest-broken' by "
                              "using APT. Please install it manually.\n");
}

}  // namespace
