// Writes /opt/veltrano and /var/log/VeltranoRemoteInstall: runs only in the sandbox.

#include "setup/file_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "report_fixture.h"
#include "support/run_in_child.h"

namespace {

namespace fs = std::filesystem;
using SetupTest::LogCapture;
using SetupTest::ReadFile;
using TestSupport::ChildOptions;
using TestSupport::ChildResult;
using TestSupport::RunInChild;

// Directory and name are joined without a separator, so the constants have to bring the slash
// themselves.
const std::string kPreferred = std::string(kReportPreferredDir) + kReportFileName;
const std::string kFallback = std::string(kReportFallbackDir) + kReportFileName;

// Creates missing parents, which matters for the /opt path: a report is written there only if the
// file already exists. The open replaces earlier contents.
void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A child that ends with exit(), so the closing lines are written as in a real run.
ChildResult RunReport(const std::function<void(FileReport&)>& body) {
    ChildOptions options;
    // The closing lines are written by exit handlers, so the file can be checked only after
    // RunInChild has returned.
    options.runExitHandlers = true;
    return RunInChild(
        [&] {
            // The first call of Instance() happens in the child. Each run thus starts with a
            // report object of its own, and no stage, result or warning carries over to the next
            // one.
            body(FileReport::Instance());
            return 0;
        },
        options);
}

// Once the fixture is set up, the fallback directory exists and the /opt report does not, which is
// why most tests read kFallback.
class FileReportTest : public SetupTest::ReportDirsTest {};

TEST_F(FileReportTest, StagesAreClosedAt100WhenLeftAndAtExit) {
    const ChildResult result = RunReport([](FileReport& report) {
        EXPECT_FALSE(report.SkipReporting());
        report.SetStage(FileReport::kInitialize, 15);
        // The same stage again: just a further progress line, with no 100 in between.
        report.SetStage(FileReport::kInitialize, 20);
        // Changing the stage first closes the one being left with 100, then writes the new stage's
        // own value.
        report.SetStage(FileReport::kInstallPrerequisites, 0);
        report.SetStage(FileReport::kInstall, 95);
        // Ignored entirely: no line is written and Install stays the current stage, so it is
        // Install that gets the 100 at exit.
        report.SetStage(7, 50);  // outside the table
        report.SetResult(FileReport::kFailed, 1, "Transaction Error");
        // A result outside the table must leave the earlier one in place; the closing line still
        // says Failed with code 1.
        report.SetResult(12, 5, "outside the table");
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadFile(kFallback),
              "[Initialize] [Progress] 15\n"
              "[Initialize] [Progress] 20\n"
              "[Initialize] [Progress] 100\n"
              "[InstallPrerequisites] [Progress] 0\n"
              "[InstallPrerequisites] [Progress] 100\n"
              "[Install] [Progress] 95\n"
              "[Install] [Progress] 100\n"
              "[Result] Failed [Code] 1 [Description] Transaction Error\n");
}

// Each body runs in its own child, and the whole file is compared. A run that sets nothing still
// closes Initialize, the stage it starts in, and reports Unknown with code 0.
TEST_F(FileReportTest, ResultLineAtExit) {
    struct Case {
        std::function<void(FileReport&)> body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[](FileReport&) {},
         "[Initialize] [Progress] 100\n[Result] Unknown [Code] 0 [Description] \n"},
        {[](FileReport& r) {
             // Results are held back until exit and the last one wins, so neither Reboot nor its
             // text reaches the file.
             r.SetResult(FileReport::kReboot, 3, "first");
             r.SetResult(FileReport::kSuccess, 0, "");
         },
         "[Initialize] [Progress] 100\n[Result] Success [Code] 0 [Description] \n"},
        {[](FileReport& r) {
             // The largest 64-bit value must be printed whole, and a value above 100 does not
             // replace the closing 100.
             r.SetStage(FileReport::kDownload, 18446744073709551615ull);
             r.SetResult(FileReport::kRebootPrerequisites, 4294967295u, "a b");
         },
         "[Initialize] [Progress] 100\n[Download] [Progress] 18446744073709551615\n"
         "[Download] [Progress] 100\n"
         "[Result] RebootPrerequisites [Code] 4294967295 [Description] a b\n"},
        // Warnings close a result that has no description of its own.
        {[](FileReport& r) {
             // Several warnings become one description: "Warning: " once in front, "; " between
             // them.
             r.AddWarning("first");
             r.AddWarning("Failed to save config at '/opt/x.yaml': No space left on device");
             r.SetResult(FileReport::kSuccess, 0, "");
         },
         "[Initialize] [Progress] 100\n[Result] Success [Code] 0 [Description] Warning: first; "
         "Failed to save config at '/opt/x.yaml': No space left on device\n"},
        {[](FileReport& r) {
             // The result has a description of its own, so the warning stays out of the result
             // line.
             r.AddWarning("kept in the log");
             r.SetResult(FileReport::kFailed, 1, "Exit Error");
         },
         "[Initialize] [Progress] 100\n[Result] Failed [Code] 1 [Description] Exit Error\n"},
        {[](FileReport& r) {
             r.SetStage(FileReport::kInstall, 10);
             // Also stops the closing lines: Install keeps its 10 with no 100 after it, and there
             // is no result line.
             r.SetReportingOff();
             r.SetStage(FileReport::kInstall, 20);
             r.SetResult(FileReport::kFailed, 1, "x");
         },
         "[Initialize] [Progress] 100\n[Install] [Progress] 10\n"},
    };
    for (const Case& c : cases) {
        // The report is opened for appending, so the lines of the previous case would otherwise
        // stand in front of the expected ones.
        fs::remove(kFallback);
        const ChildResult result = RunReport(c.body);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(ReadFile(kFallback), c.expected);
    }
}

// The result a signal handler appends: the same closing lines as a failed run's, the largest
// code whole, a description too long for its buffer cut rather than overrun.
TEST_F(FileReportTest, SignalResultIsAppendedAsAFailedRunCloses) {
    // AppendSignalResult gets the path and the stage as arguments and is called without a
    // FileReport object, so the test can use a file of its own directly in this process.
    const std::string path = std::string(kReportFallbackDir) + "signal.log";
    WriteFile(path, "[Install] [Progress] 40\n");
    FileReport::AppendSignalResult(path.c_str(), FileReport::kInstall, 4294967295u, "a b");
    EXPECT_EQ(ReadFile(path), "[Install] [Progress] 40\n[Install] [Progress] 100\n"
                              "[Result] Failed [Code] 4294967295 [Description] a b\n");
    fs::remove(path);
    // The file was just removed, so this call has to create it. A stage outside the table falls
    // back to Initialize, and a null text becomes an empty description.
    FileReport::AppendSignalResult(path.c_str(), 99, 0, nullptr);
    EXPECT_EQ(ReadFile(path), "[Initialize] [Progress] 100\n[Result] Failed [Code] 0 [Description] \n");
    fs::remove(path);
    const std::string longText(5000, 'x');
    FileReport::AppendSignalResult(path.c_str(), FileReport::kInstall, 7, longText.c_str());
    const std::string cut = ReadFile(path);
    EXPECT_EQ(cut.size(), 2047u);
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(cut.rfind("[Install] [Progress] 100\n[Result] Failed [Code] 7 [Description] xxx", 0), 0u);
}

TEST_F(FileReportTest, AReportThatCannotBeWrittenIsSaidOnceOnStandardError) {
    // The report's file refuses every write as a full disk does.
    fs::create_symlink("/dev/full", kFallback);
    // /dev/full can be opened, but a write fails with "No space left on device". The failure
    // therefore shows at the first SetStage and not when the report is opened.
    ChildResult result = RunReport([](FileReport& report) {
        EXPECT_FALSE(report.SkipReporting());
        EXPECT_FALSE(report.WriteFailed());
        report.SetStage(FileReport::kInstall, 10);
        EXPECT_TRUE(report.WriteFailed());
        report.SetStage(FileReport::kInstall, 20);
        report.AddWarning("a warning");
        EXPECT_TRUE(report.HasWarnings());
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // An exact comparison: the second stage and the closing lines at exit fail as well, but add no
    // further message.
    EXPECT_EQ(result.err, "Cannot write the report " + kFallback + ": No space left on device\n");
    // Removes the link and leaves /dev/full alone; the name is needed for the directory created
    // next.
    fs::remove(kFallback);

    // A report that does not open for another reason than a missing directory is said too; no
    // directory at all is an ordinary local run.
    fs::create_directory(kFallback);
    result = RunReport([](FileReport& report) {
        EXPECT_TRUE(report.SkipReporting());
        EXPECT_TRUE(report.WriteFailed());
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "Cannot write the report " + kFallback + ": Is a directory\n");
    fs::remove_all(kReportFallbackDir);
    // With the directory missing, reporting is skipped without counting as a failure, and standard
    // error stays empty.
    result = RunReport([](FileReport& report) { EXPECT_FALSE(report.WriteFailed()); });
    EXPECT_EQ(result.err, "");
}

// A file that cannot be examined gives 0, which matches none of the modes expected below.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The report names hosts and what failed: one the run creates, also from a signal handler, is
// readable by root alone, whatever the umask; one that exists keeps its mode.
TEST_F(FileReportTest, ACreatedReportIsReadableByItsOwnerAlone) {
    // The child inherits this umask. With 0 nothing is masked, so 0600 has to come from the call
    // that creates the file; under 077 even a file created with 0666 would end up as 0600.
    const mode_t mask = ::umask(0);
    EXPECT_EQ(
        RunReport([](FileReport& report) { report.SetStage(FileReport::kInstall, 10); }).exitCode,
        0);
    EXPECT_EQ(ModeOf(kFallback), 0600u);
    fs::remove(kFallback);
    WriteFile(kFallback, "");
    ::chmod(kFallback.c_str(), 0640);
    // Even an empty body writes the closing lines, so the check for text below shows that the
    // existing file really was used.
    EXPECT_EQ(RunReport([](FileReport&) {}).exitCode, 0);
    EXPECT_EQ(ModeOf(kFallback), 0640u);
    EXPECT_NE(ReadFile(kFallback), "");
    const std::string signalled = std::string(kReportFallbackDir) + "signal.log";
    FileReport::AppendSignalResult(signalled.c_str(), FileReport::kInstall, 1, "x");
    EXPECT_EQ(ModeOf(signalled), 0600u);
    ::umask(mask);
}

TEST_F(FileReportTest, ReportingOffFromTheStartWritesNothing) {
    const ChildResult result = RunReport([](FileReport& report) {
        // Instance() has opened the file by now, so it exists afterwards, but neither the stage
        // nor the closing lines get into it.
        report.SetReportingOff();
        report.SetStage(FileReport::kInstall, 10);
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(fs::exists(kFallback)) << "opened for appending";
    EXPECT_EQ(ReadFile(kFallback), "");
}

// An existing file under /opt comes first, otherwise the path is the one under /var/log. If that
// directory is missing too, the path stays the same and reporting is skipped.
TEST_F(FileReportTest, CandidatePaths) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string path;
        // 0 or 1, because the number is also part of the expected log line.
        int skip;
    };
    const std::vector<Case> cases = {
        {"the /opt file exists and is appended to", [] { WriteFile(kPreferred, "earlier\n"); },
         kPreferred, 0},
        {"the /opt directory alone does not count",
         [] { fs::create_directories(kReportPreferredDir); }, kFallback, 0},
        {"the /var/log directory exists", [] {}, kFallback, 0},
        {"neither exists", [] { fs::remove_all(kReportFallbackDir); }, kFallback, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called again in each round to restore the directories: the /opt file of the first case
        // would otherwise win in the later ones, too.
        SetUp();
        c.prepare();
        // Taken before the run, since what the file held must still stand in front of the new
        // lines.
        const std::string before = ReadFile(c.path);
        ChildOptions options;
        options.runExitHandlers = true;
        const ChildResult result = RunInChild(
            [&] {
                // Must exist before the first Instance() call, which logs the chosen path.
                LogCapture log;
                FileReport& report = FileReport::Instance();
                EXPECT_EQ(report.Path(), c.path);
                EXPECT_EQ(report.SkipReporting(), c.skip == 1);
                EXPECT_EQ(log.Messages(),
                          std::vector<std::string>{"FileReport: Using " + c.path +
                                                   ", SkipReporting=" + std::to_string(c.skip)});
                report.SetStage(FileReport::kInstall, 45);
                report.SetResult(FileReport::kSuccess, 0, "done");
                return 0;
            },
            options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // A skipped report must not create the missing directory either.
        if (c.skip) {
            EXPECT_FALSE(fs::exists(kPreferred));
            EXPECT_FALSE(fs::exists(kFallback));
            EXPECT_FALSE(fs::exists(kReportFallbackDir));
        } else {
            EXPECT_EQ(ReadFile(c.path), before +
                                            "[Initialize] [Progress] 100\n[Install] [Progress] 45\n"
                                            "[Install] [Progress] 100\n"
                                            "[Result] Success [Code] 0 [Description] done\n");
        }
    }
}

}  // namespace
