// Writes /etc/init.d and /etc/systemd/system: runs only in the sandbox, with the systemctl of
// tests/fakes first on PATH.

#include "setup/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "setup/command_line_options.h"
#include "setup/signal_exit.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

#ifndef FAKES_DIR
#error FAKES_DIR must name tests/fakes
#endif

namespace {

namespace fs = std::filesystem;
using SetupTest::LogCapture;
using TestSupport::ChildOptions;
using TestSupport::ExpectCleanChild;

// A file that is missing or empty reads as "", which is how the tests below see that a log was
// never written.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The mode is set by chmod after the write because the stream creates the file under the umask.
// Exact bits matter here: 0755 and 0644 are what tell a runnable init script from one that is
// passed over.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// Each test lays out scripts and units under /etc, runs the service calls in a child process with
// options_, and then reads in the parent what the scripts and the fake systemctl logged.
class ServiceControlTest : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so outside the sandbox nothing
        // below touches /etc.
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
            << "writes /etc: run it through tests/support/sandbox";
        // Files stay behind when a test ends, so each test starts by removing the names used by
        // the whole suite. Removing a file that is not there is no error. svc-missing is never
        // created; it stands for a service with neither script nor unit.
        for (const char* name : {"svc-both", "svc-noexec", "svc-unit", "svc-unit-down",
                                 "svc-start-fails", "svc-missing"}) {
            fs::remove(std::string("/etc/init.d/") + name);
            fs::remove(std::string("/etc/systemd/system/") + name + ".service");
        }
        // The init scripts append to their log, and an answers file left by an earlier test would
        // change what systemctl replies in the next one.
        fs::remove(scripts_);
        fs::remove(calls_);
        fs::remove(answers_);
        // The children must start without SYSTEMCTL_SKIP_REDIRECT, even if the caller's
        // environment has it, or the lines expected to end in "<unset>" would not match.
        options_.env = {{"PATH", std::string(FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                        {"FAKE_SYSTEMCTL_LOG", calls_},
                        {"FAKE_SYSTEMCTL_ANSWERS", answers_},
                        {"SYSTEMCTL_SKIP_REDIRECT", std::nullopt}};
    }

    // An init script that logs each call with the variable it saw and exits with the status
    // given for its verb.
    void InitScript(const std::string& name, mode_t mode, int startStatus, int statusStatus) {
        // ${NAME-<unset>} prints the fallback only when the variable is not set at all, so a
        // variable set to "" would show as empty. With statuses 1 and 0 the case reads "start)
        // exit 1;; status) exit 0;;", while stop matches neither verb and falls through to exit 0.
        WriteFile("/etc/init.d/" + name,
                  "#!/bin/sh\necho \"$0 $1 "
                  "SYSTEMCTL_SKIP_REDIRECT=${SYSTEMCTL_SKIP_REDIRECT-<unset>}\" >> " +
                      scripts_ + "\ncase $1 in start) exit " + std::to_string(startStatus) +
                      ";; status) exit " + std::to_string(statusStatus) + ";; esac\nexit 0\n",
                  mode);
    }
    static void UnitFile(const std::string& name) {
        WriteFile("/etc/systemd/system/" + name + ".service", "[Service]\n", 0644);
    }

    const std::string scripts_ = "/tmp/setup-init-scripts.log";
    const std::string calls_ = "/tmp/setup-systemctl.log";
    const std::string answers_ = "/tmp/setup-systemctl.answers";
    ChildOptions options_;
};

TEST_F(ServiceControlTest, ScriptOrUnitDecidesWhatRuns) {
    InitScript("svc-both", 0755, 0, 0);
    UnitFile("svc-both");
    // Without the execute bit and with no unit, this script counts for nothing: no call is logged
    // and the start still reports true.
    InitScript("svc-noexec", 0644, 0, 0);
    UnitFile("svc-unit");
    UnitFile("svc-unit-down");
    // Only the status call of this unit gets the answer 3. Its start has no such entry, yet
    // StartService must return false, so the status call decides the result.
    WriteFile(answers_, "3 status svc-unit-down.service\n", 0644);
    // The reverse of svc-unit-down: start exits with 1 but status with 0, and the service counts
    // as started with no error logged.
    InitScript("svc-start-fails", 0755, 1, 0);
    struct Case {
        const char* name;
        bool started;
        std::string scripts;
        std::string systemctl;
        // A message that itself ends in a line feed adds an empty entry, hence the "" after the
        // failure text of svc-unit-down.
        std::vector<std::string> errors;
    };
    // svc-both has a script and a unit, and its empty systemctl column shows that the script wins.
    // The script calls carry SYSTEMCTL_SKIP_REDIRECT=1, the systemctl calls of a unit do not.
    const std::vector<Case> cases = {
        {"svc-both",
         true,
         "/etc/init.d/svc-both stop SYSTEMCTL_SKIP_REDIRECT=1\n"
         "/etc/init.d/svc-both start SYSTEMCTL_SKIP_REDIRECT=1\n"
         "/etc/init.d/svc-both status SYSTEMCTL_SKIP_REDIRECT=1\n",
         "",
         {}},
        {"svc-noexec", true, "", "", {}},
        {"svc-unit",
         true,
         "",
         "stop svc-unit.service SYSTEMCTL_SKIP_REDIRECT=<unset>\n"
         "start svc-unit.service SYSTEMCTL_SKIP_REDIRECT=<unset>\n"
         "status svc-unit.service SYSTEMCTL_SKIP_REDIRECT=<unset>\n",
         {}},
        {"svc-unit-down",
         false,
         "",
         "stop svc-unit-down.service SYSTEMCTL_SKIP_REDIRECT=<unset>\n"
         "start svc-unit-down.service SYSTEMCTL_SKIP_REDIRECT=<unset>\n"
         "status svc-unit-down.service SYSTEMCTL_SKIP_REDIRECT=<unset>\n",
         {"- failed to start service 'svc-unit-down'.", ""}},
        {"svc-start-fails",
         true,
         "/etc/init.d/svc-start-fails stop SYSTEMCTL_SKIP_REDIRECT=1\n"
         "/etc/init.d/svc-start-fails start SYSTEMCTL_SKIP_REDIRECT=1\n"
         "/etc/init.d/svc-start-fails status SYSTEMCTL_SKIP_REDIRECT=1\n",
         "",
         {}},
        {"svc-missing", true, "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(scripts_);
        fs::remove(calls_);
        // A stop through a script leaves SYSTEMCTL_SKIP_REDIRECT set in the process that made it.
        // With a child for each case, the 1 set for svc-both cannot reach svc-unit, which expects
        // "<unset>".
        ExpectCleanChild(
            [&] {
                LogCapture log(SetupLog::kError);
                StopService(c.name);
                EXPECT_EQ(StartService(c.name), c.started);
                EXPECT_EQ(log.Messages(), c.errors);
            },
            options_);
        EXPECT_EQ(ReadFile(scripts_), c.scripts);
        EXPECT_EQ(ReadFile(calls_), c.systemctl);
    }
}

TEST_F(ServiceControlTest, AStopThroughAScriptMarksLaterChildren) {
    InitScript("svc-both", 0755, 0, 0);
    UnitFile("svc-unit");
    ExpectCleanChild(
        [] {
            StopService("svc-both");
            EXPECT_STREQ(std::getenv("SYSTEMCTL_SKIP_REDIRECT"), "1");
            // This unit's systemctl inherits the variable that the script stop above put into the
            // process, so it logs 1 where the same call in a fresh process logs "<unset>". The
            // order of the two stops is what the test depends on.
            StopService("svc-unit");
        },
        options_);
    EXPECT_EQ(ReadFile(calls_), "stop svc-unit.service SYSTEMCTL_SKIP_REDIRECT=1\n");
}

TEST_F(ServiceControlTest, SkippedStartsRunNothing) {
    // Script and unit are both set up to fail, so a StartService that ran either would return
    // false or leave a line in a log. True together with empty logs shows that the start was
    // skipped.
    InitScript("svc-both", 0755, 1, 1);
    UnitFile("svc-unit-down");
    WriteFile(answers_, "3 status svc-unit-down.service\n", 0644);
    ExpectCleanChild(
        [] {
            Options::SkipSvcStart = 1;
            // The child begins with these globals at the values checked here, so the skip below
            // comes with neither detection flag set.
            EXPECT_EQ(InstallStatus, 0xFFFFFFFFu);
            EXPECT_FALSE(FirewallDetected || R1SoftDetected);
            for (const char* name : {"svc-both", "svc-unit-down", "svc-missing"})
                EXPECT_TRUE(StartService(name));
        },
        options_);
    EXPECT_EQ(ReadFile(scripts_), "");
    EXPECT_EQ(ReadFile(calls_), "");
}

// A run ended by a signal after it stopped services starts them again from the handler, the
// way each one is started (script or unit), unless the run was told to start none.
TEST_F(ServiceControlTest, AnEndBySignalStartsTheStoppedServicesUnlessStartsAreSkipped) {
    InitScript("svc-both", 0755, 0, 0);
    UnitFile("svc-unit");
    struct Case {
        int skipSvcStart;
        std::string scripts;
        std::string systemctl;
    };
    // Only start calls are expected, without stop or status. The variable is unset even for the
    // script because no StopService ran in this child.
    const Case cases[] = {
        {0, "/etc/init.d/svc-both start SYSTEMCTL_SKIP_REDIRECT=<unset>\n",
         "start svc-unit.service SYSTEMCTL_SKIP_REDIRECT=<unset>\n"},
        {1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skipSvcStart);
        fs::remove(scripts_);
        fs::remove(calls_);
        // The child is meant to end with a status other than 0, so its result is checked by hand
        // below.
        const TestSupport::ChildResult result = TestSupport::RunInChild(
            [&] {
                Options::SkipSvcStart = c.skipSvcStart;
                ArmSignalExit(nullptr, true);
                // The names must be registered before the signal is raised, since the handler
                // starts what it finds registered. svc-missing has nothing to run and leaves no
                // line.
                RestartOnSignal({"svc-both", "svc-unit", "svc-missing"});
                ::raise(SIGTERM);
                return 5;  // not reached
            },
            options_);
        // For SIGTERM this is 128 + 15 = 143. A 5 would mean that the handler returned and the run
        // went on.
        EXPECT_EQ(result.exitCode, 128 + SIGTERM) << result.err;
        EXPECT_EQ(ReadFile(scripts_), c.scripts);
        EXPECT_EQ(ReadFile(calls_), c.systemctl);
    }
}

TEST(ServiceNamesTest, FourteenNamesInTheirOrder) {
    // The count is a fatal check because the indexes up to 13 below would read past the end of a
    // shorter array.
    ASSERT_EQ(std::size(ServiceNames), 14u);
    EXPECT_STREQ(ServiceNames[0], "emergency-updater");
    EXPECT_STREQ(ServiceNames[4], "vantel");
    EXPECT_STREQ(ServiceNames[12], "veltrano_agent");
    EXPECT_STREQ(ServiceNames[13], "veltrano_vad");
}

}  // namespace
