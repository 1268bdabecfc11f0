// Writes /opt/veltrano and /var/log/VeltranoRemoteInstall (the report): runs only in the sandbox.

#include "setup/signal_exit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/command.h"
#include "report_fixture.h"
#include "setup/file_report.h"
#include "setup/run_directories.h"
#include "setup/setup_log.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kReport = std::string(kReportFallbackDir) + kReportFileName;

using SetupTest::ReadFile;

class SignalExitTest : public SetupTest::ReportDirsTest {
  protected:
    TestSupport::ScratchDir dir_{"signal-exit-test"};
};

// SIGTERM, SIGHUP, and SIGINT and SIGQUIT at their default action (a run at a terminal), in the
// middle of a run: the log says which signal ended it, the report closes its stage and fails
// with 128 + the number and a description naming the signal, the run's directories go and the
// process ends with that status. A forked child that has not yet replaced itself dies of the
// signal instead, touching nothing of its parent's.
TEST_F(SignalExitTest, ASignalClosesTheReportRemovesTheRunDirectoriesAndEndsTheRun) {
    const std::pair<int, const char*> signals[] = {
        {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}};
    for (const auto& [number, name] : signals) {
        SCOPED_TRACE(name);
        fs::remove(kReport);
        const std::string log = dir_.Path() + "/setup.log";
        std::string made = dir_.Path() + "/RPMS.XXXXXX";
        const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
            // The suite may run in the background, where a shell ignores the terminal's keys.
            ::signal(number, SIG_DFL);
            std::FILE* file = std::fopen(log.c_str(), "w");
            if (file == nullptr) return 2;
            SetupLog::SetUnbuffered(file);
            FileReport& report = FileReport::Instance();
            report.SetStage(FileReport::kInstall, 40);
            if (MakeLockedRunDirectory(made.data(), Common::MakeTempDirectory) == nullptr) return 3;
            std::ofstream(made + "/package.rpm") << "rpm";
            ArmSignalExit(&report);
            const pid_t child = fork();
            if (child == 0) {
                ::raise(number);
                _exit(0);
            }
            int status = 0;
            if (waitpid(child, &status, 0) != child || !WIFSIGNALED(status) ||
                WTERMSIG(status) != number || !fs::exists(made + "/package.rpm"))
                return 4;
            // The parent learns the name of its run directory before the signal.
            std::ofstream(dir_.Path() + "/made") << made;
            ::raise(number);
            return 5;  // not reached
        });
        EXPECT_EQ(result.exitCode, 128 + number) << result.err;
        const std::string description = std::string("The setup program was ended by the signal ") +
                                        name +
                                        " before it finished; run it again to complete the work.";
        EXPECT_EQ(ReadFile(kReport),
                  "[Initialize] [Progress] 100\n[Install] [Progress] 40\n"
                  "[Install] [Progress] 100\n"
                  "[Result] Failed [Code] " +
                      std::to_string(128 + number) + " [Description] " + description + "\n");
        EXPECT_NE(ReadFile(log).find(std::string("Ended by ") + name + ": " + description +
                                     " The run's extracted files are removed."),
                  std::string::npos)
            << ReadFile(log);
        const std::string left = ReadFile(dir_.Path() + "/made");
        ASSERT_FALSE(left.empty());
        EXPECT_FALSE(fs::exists(left)) << left;
        fs::remove(dir_.Path() + "/made");
    }
}

// A run started with a terminal's key ignored (a script's background job) keeps ignoring
// it: the run goes on and ends by itself, its report open.
TEST_F(SignalExitTest, ATerminalKeyIgnoredAtTheStartStaysIgnored) {
    for (const int number : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(number);
        fs::remove(kReport);
        const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
            ::signal(number, SIG_IGN);
            FileReport& report = FileReport::Instance();
            report.SetStage(FileReport::kInstall, 40);
            ArmSignalExit(&report);
            ArmSignalExit(&report);  // arming again keeps what the caller chose
            ::raise(number);
            return 7;
        });
        EXPECT_EQ(result.exitCode, 7) << result.err;
        EXPECT_EQ(ReadFile(kReport).find("[Result]"), std::string::npos) << ReadFile(kReport);
    }
}

}  // namespace
