/*
 * Checks the setup log from the outside, by what ends up in the stream or file that it was given.
 * SetupLog keeps its stream and level for the whole process, so most tests run in a child process,
 * and one test's settings do not reach the next. Inside the child a LogCapture takes the log's
 * output, or a test hands over a stream of its own with SetUnbuffered; until one of these has
 * happened, log calls write nothing. Results come back either as checks made in the child or as
 * its exit code and captured output, which the parent examines.
 */
#include "setup/setup_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agentcore/tav.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text_conversion.h"
#include "log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

namespace {

using SetupTest::LogCapture;
using TestSupport::ExpectCleanChild;

TestSupport::ChildOptions Env(const char* name, const char* value) {
    TestSupport::ChildOptions options;
    options.env = {{name, value}};
    return options;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The log names hosts, users and what failed: a log the run creates is readable by its owner
// alone, whatever the umask; an existing one keeps its mode and is appended to.
TEST(SetupLogTest, ALogOpenedPrivatelyIsCreatedForItsOwnerAlone) {
    TestSupport::ScratchDir dir;
    // With no umask the mode seen is the one asked for at creation. Under 077 a file created with
    // 0666 would also end up as 0600, and the check would pass for the wrong reason.
    const mode_t mask = ::umask(0);
    // Gives 0 for a file that is not there, which matches neither mode expected below. The mask
    // 07777 keeps the set-id and sticky bits in the comparison.
    const auto modeOf = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    const std::string fresh = dir.Path() + "/fresh.log";
    FILE* stream = SetupLog::OpenPrivately(fresh.c_str());
    ASSERT_NE(stream, nullptr);
    std::fputs("one\n", stream);
    std::fclose(stream);
    EXPECT_EQ(modeOf(fresh), 0600u);
    const std::string existing = dir.Write("existing.log", "kept\n", 0644);
    stream = SetupLog::OpenPrivately(existing.c_str());
    ASSERT_NE(stream, nullptr);
    std::fputs("two\n", stream);
    std::fclose(stream);
    EXPECT_EQ(modeOf(existing), 0644u);
    EXPECT_EQ(ReadFile(existing), "kept\ntwo\n");
    // Cleared so that the ENOENT below can only come from this call. The directory "none" does not
    // exist and is not created on the way.
    errno = 0;
    EXPECT_EQ(SetupLog::OpenPrivately((dir.Path() + "/none/x.log").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ::umask(mask);
}

TEST(SetupLogTest, EveryLineCarriesTheLocalTimeAndAColon) {
    // The zones cover a zero offset, a positive one with a half hour (+0530) and a negative one
    // with a half hour (-0330, or -0230 in summer). The negative one shows whether the minutes are
    // taken without a second sign: -12600 seconds must print as -0330.
    for (const char* tz : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
        ExpectCleanChild(
            [] {
                // localtime_r is not required to read TZ itself, so the zone given to this child
                // is loaded explicitly.
                tzset();
                LogCapture log;
                SetupLog::Info("first %d", 1);
                SetupLog::Error("%s", "second");
                SetupLog::Warning("third");
                // A signal handler's line has the same stamp, built without stdio.
                SetupLog::WriteLineFromSignal("fourth");
                const std::string text = log.Text();
                const std::regex line(
                    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}:(first 1|second|third|fourth)\n)");
                std::smatch m;
                std::string rest = text;
                int lines = 0;
                // match_continuous ties each match to the start of what is left. Stray text
                // between two lines therefore stops the loop and stays in rest, where the check
                // for "" finds it.
                while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
                    rest = m.suffix();
                    ++lines;
                }
                EXPECT_EQ(lines, 4) << text;
                EXPECT_EQ(rest, "");
                // The offset is the zone's own: strftime's for this moment.
                char zone[16];
                const time_t now = time(nullptr);
                struct tm local {};
                localtime_r(&now, &local);
                // The colon is part of the format, so that "+0530:" is found only where the offset
                // ends the stamp.
                strftime(zone, sizeof zone, "%z:", &local);
                EXPECT_NE(text.find(zone), std::string::npos) << text;
            },
            Env("TZ", tz));
    }
}

TEST(SetupLogTest, ALogThatCannotBeWrittenIsSaidOnceOnStandardError) {
    // The exit code tells which step failed: 98 for the open, 97 for a failure reported before any
    // write, 96 for a failure not reported after three refused writes.
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        // /dev/full takes the file open and refuses every write with ENOSPC.
        FILE* full = std::fopen("/dev/full", "a");
        if (full == nullptr) return 98;
        // The path given here is used only as a name in the message; the stream really goes to
        // /dev/full.
        SetupLog::SetUnbuffered(full, "/var/log/mirrobel-setup.log");
        if (SetupLog::WriteFailed()) return 97;
        SetupLog::Info("first");
        SetupLog::Error("second");
        SetupLog::WriteRaw(SetupLog::kInfo, "raw", 3);
        return SetupLog::WriteFailed() ? 0 : 96;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err,
              "Cannot write the setup log /var/log/mirrobel-setup.log: No space left on device\n");

    // A log that takes its lines says nothing.
    TestSupport::ScratchDir scratch("setup-log");
    const std::string path = scratch.Path() + "/setup.log";
    const TestSupport::ChildResult good = TestSupport::RunInChild([&] {
        SetupLog::SetUnbuffered(std::fopen(path.c_str(), "a"), path.c_str());
        SetupLog::Info("first");
        return SetupLog::WriteFailed() ? 96 : 0;
    });
    EXPECT_EQ(good.exitCode, 0);
    EXPECT_EQ(good.err, "");
}

// A line is written when its level is not above the setting: 0 is error, 1 warning, 2 info, 3
// debug. Raw text follows the level passed with it, and a copied file goes with info, so it
// appears at 2 and 3 but not at 1 or 0.
TEST(SetupLogTest, LevelSettingChoosesTheLinesWritten) {
    struct Case {
        int setting;
        bool debug, info, warning, error, rawInfo, rawDebug, copy;
    };
    const Case cases[] = {
        {2, false, true, true, true, true, false, true},
        {3, true, true, true, true, true, true, true},
        {1, false, false, true, true, false, false, false},
        {0, false, false, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        ExpectCleanChild([&] {
            // The stream is left at its end after the write; CopyFile goes back to the start by
            // itself.
            std::FILE* source = std::tmpfile();
            std::fputs("child output\n", source);
            LogCapture log(c.setting);
            SetupLog::Debug("debug");
            SetupLog::Info("info");
            SetupLog::Warning("warning");
            SetupLog::Error("error");
            SetupLog::WriteRaw(SetupLog::kInfo, "raw-info|", 9);
            SetupLog::WriteRaw(SetupLog::kDebug, "raw-debug|", 10);
            SetupLog::CopyFile(source);
            std::fclose(source);
            const std::string text = log.Text();
            // The colon that closes the stamp is part of the pattern, so ":debug\n" matches the
            // stamped line and not "raw-debug|".
            EXPECT_EQ(text.find(":debug\n") != std::string::npos, c.debug) << text;
            EXPECT_EQ(text.find(":info\n") != std::string::npos, c.info) << text;
            EXPECT_EQ(text.find(":warning\n") != std::string::npos, c.warning) << text;
            EXPECT_EQ(text.find(":error\n") != std::string::npos, c.error) << text;
            // Raw text gets no stamp and starts right after the line feed of the error line, which
            // is written at all four settings. The raw debug text follows on the same line, so its
            // pattern has no line feed in front.
            EXPECT_EQ(text.find("\nraw-info|") != std::string::npos, c.rawInfo) << text;
            EXPECT_EQ(text.find("raw-debug|") != std::string::npos, c.rawDebug) << text;
            EXPECT_EQ(text.find("child output\n") != std::string::npos, c.copy) << text;
        });
    }
}

// Lines logged too early are dropped and not kept for later: after the stream is set, only "kept"
// is in it.
TEST(SetupLogTest, NothingIsWrittenBeforeTheStreamIsHandedOver) {
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        EXPECT_EQ(SetupLog::Level(), SetupLog::kInfo);
        SetupLog::Error("lost %s", "error");
        SetupLog::Info("lost info");
        SetupLog::WriteRaw(SetupLog::kError, "lost raw", 8);
        SetupLog::CopyFile(stdin);
        SetupLog::ReportError(Common::Error());
        std::FILE* file = std::tmpfile();
        SetupLog::SetUnbuffered(file);
        SetupLog::Info("kept");
        // The same stream is written and then read, and C requires a reposition between the two.
        std::rewind(file);
        char buffer[256] = {};
        const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
        const std::string text(buffer, n);
        EXPECT_EQ(text.find("lost"), std::string::npos) << text;
        EXPECT_NE(text.find(":kept\n"), std::string::npos) << text;
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // gtest prints failed checks on standard output, so an empty output also shows that the checks
    // inside the child held.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST(SetupLogTest, MessageEndingInALineFeedLeavesAnEmptyLine) {
    ExpectCleanChild([] {
        LogCapture log;
        // The message brings its own line feed and the log adds another, which gives the empty
        // entry between the two messages.
        SetupLog::Info("Finished %i.%i.%i status=0x%X\n", 25, 5, 40077, 0xFFFFFFFFu);
        SetupLog::Info("next");
        EXPECT_EQ(log.Messages(),
                  (std::vector<std::string>{"Finished 25.5.40077 status=0xFFFFFFFF", "", "next"}));
    });
}

TEST(SetupLogTest, CopyFileRewindsAStreamReadToItsEnd) {
    ExpectCleanChild([] {
        // More than one chunk, with bytes a text copy would spoil.
        std::string content;
        // The 3000 lines take 8 bytes each plus 10890 digits, and with the NUL and "tail" the
        // content is 34895 bytes.
        for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i) + "\t\r\n";
        content.push_back('\0');
        content += "tail";
        std::FILE* source = std::tmpfile();
        std::fwrite(content.data(), 1, content.size(), source);
        char sink[512];
        std::rewind(source);
        // Only a read that meets the end sets the end-of-file flag, so the loop runs until nothing
        // more comes. CopyFile then gets a stream that would yield no bytes unless rewound.
        while (std::fread(sink, 1, sizeof sink, source) > 0) {
        }
        ASSERT_TRUE(std::feof(source));
        LogCapture log;
        SetupLog::CopyFile(source);
        EXPECT_EQ(log.Text(), content);
        std::fclose(source);
    });
}

TEST(SetupLogTest, ReportErrorWritesTheWholeChain) {
    ExpectCleanChild([] {
        LogCapture log(SetupLog::kError);
        Common::Error cause(0x40002u, "read failed", ERROR_LOCATION());
        Common::Error error(0x25E0001u, "copy failed", ERROR_LOCATION());
        // The cause has to be attached before the report, which walks from the outer error to the
        // inner one.
        error.SetCause(cause);
        SetupLog::ReportError(error);
        const std::string expected =
            "Error:\n" + Common::ConvertToUtf8(Common::ErrorToText(error)) + "\n";
        const std::string text = log.Text();
        // The stamp is 25 characters: 10 for the date, 1 for the T, 8 for the time, 5 for the
        // offset and 1 for the colon. The size is checked first because substr throws when it
        // starts past the end.
        ASSERT_GT(text.size(), 25u);
        // One line feed ends the error text and a second ends the log line.
        EXPECT_EQ(text.substr(25), expected + "\n");
        EXPECT_NE(expected.find("| "), std::string::npos) << "a chain of two records";
    });
}

TEST(SetupLogTest, AKilledProcessLeavesItsLastLineComplete) {
    TestSupport::ScratchDir dir("setup-log");
    const std::string path = dir.Path() + "/setup.log";
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            SetupLog::SetUnbuffered(std::fopen(path.c_str(), "a"));
            SetupLog::Info("round %d %s", round, std::string(3000, 'x').c_str());
            // SIGKILL cannot be caught and no exit code flushes anything, so the line survives
            // only if it had left the process by the time Info returned.
            raise(SIGKILL);
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // An exit by any other way, such as the _exit(1) after raise, would not show what a kill
        // leaves behind.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    const std::string text = ReadFile(path);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // Line number count must carry the same round number and all 3000 characters, so a lost,
        // cut or merged line breaks the match from there on.
        EXPECT_NE(line.find(":round " + std::to_string(count) + " " + std::string(3000, 'x')),
                  std::string::npos);
        ++count;
    }
    EXPECT_EQ(count, 20);
    EXPECT_EQ(text.back(), '\n');
}

// The agent-core library writes to standard output unless told otherwise; in the setup program
// that is the full-screen interface's terminal. A real failing call (no service at the home the
// library is given) must leave its error lines in the log and nothing on standard output.
TEST(SetupLogTest, TheAgentCoreLibraryLogsHereAndNotOnStandardOutput) {
    TestSupport::ScratchDir home("agent-core-home");
    const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
        // The capture is set up before the library's log is taken over, so the library's lines
        // have a stream to go to.
        LogCapture log;
        SetupLog::TakeAgentCoreLog();
        tav_error_free(tav_set_home_path(home.Path().c_str()));
        tav_error_free(tav_set_reconnect_policy(0, nullptr, nullptr));
        tav_client_t* client = nullptr;
        tav_error_t* error = tav_connect_sso(&client);
        EXPECT_NE(error, nullptr);
        tav_error_free(error);
        const std::vector<std::string> lines = log.Messages();
        size_t errors = 0;
        // rfind with position 0 tests for a prefix only. Messages() gives the lines without their
        // stamp, so the library's own text starts at the first character.
        for (const std::string& line : lines)
            if (line.rfind("level=err; message=", 0) == 0) ++errors;
        EXPECT_GE(errors, 1u) << log.Text();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
