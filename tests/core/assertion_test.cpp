/*
 * Checks what the assertion handler prints, calls and returns, judging it from outside the process
 * that made the report. A test hands RunInChild the environment settings and a body; the body
 * installs its callback or walker, makes the report and turns the handler's answer into an exit
 * status. The parent then compares that status or signal, the captured stdout and stderr, and in
 * the fixture tests the log file. The event callback and the stack walker used here print their
 * arguments to stdout, so the captured text also shows the order of the calls. The debugger tests
 * go the same way, except that the child becomes gdb running a helper program.
 */
#include "core/assertion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_in_child.h"

namespace Common {
namespace {

// The handler reads its settings once per process, so every case runs in a child of its own.

// Exit codes by which a child tells what the handler returned.
constexpr int kReturnedTrue = 10;
// Both codes differ from 0, which bodies without an answer to pass on return, and from 127, which
// marks a failed exec.
constexpr int kReturnedFalse = 11;

// An exit status is the channel by which the handler's bool crosses from the child to the parent;
// ExpectOutcome maps it back.
int ExitFor(bool handled) {
    return handled ? kReturnedTrue : kReturnedFalse;
}

// One variable for a child. A null value and an empty one are different inputs: null removes the
// variable, while "" sets it to an empty text.
struct EnvVar {
    const char* name;
    const char* value;  // null: unset
};

using TestSupport::ChildResult;

// Runs BODY in a child with ENV applied over a parent environment cleared of the handler's
// variables, and gives back its exit status (BODY's result) and what it wrote to stdout and
// stderr. Aborting children leave no core file.
ChildResult RunInChild(const std::vector<EnvVar>& env, const std::function<int()>& body) {
    TestSupport::ChildOptions options;
    // These removals have to stand before the case's own entries, which may name the same
    // variables again. Without them a setting in the developer's shell would change the result of
    // the cases that expect the built-in mode.
    options.env = {{"VELTRANO_SAFE_ASSERT", std::nullopt},
                   {"VELTRANO_SAFE_ASSERT_LOGFILE", std::nullopt}};
    for (const auto& var : env)
        options.env.emplace_back(var.name, var.value ? std::optional<std::string>(var.value)
                                                     : std::nullopt);
    // The body may be captured by reference, because the call gives back the child's finished
    // result and so ends before the body goes out of scope.
    return TestSupport::RunInChild(
        [&body] {
            // The limit is lowered inside the child, so the test process keeps its own. It also
            // survives an exec, and so holds for gdb and the helper as well.
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            return body();
        },
        options);
}

// The standard report of these tests. Its condition, file name and line number are spelled out
// again in kSampleLine, so the two must change together.
int ReportSample() {
    return ExitFor(AssertionFailed("x > 0", "t.cpp", 12));
}

// The line as a log sink writes it, with its line feed. The event callback gets the same text
// without that last character, which is why the event test cuts it off.
const std::string kSampleLine = "Assertion failed: x > 0, file t.cpp, line 12\n";

// Event callback of the children: shows each call on stdout.
void PrintEvent(int level, unsigned a, unsigned b, const char* text) {
    // The brackets show where the text ends, so a stray line feed at its end would make the
    // comparison fail.
    printf("event(%d,%u,%u)[%s]\n", level, a, b, text);
}

// Stack walker of the children: shows its arguments on stdout and gives three frame lines.
void FakeWalker(int skipFrames, int maxFrames, StackLineSink sink, void* context) {
    // The frame lines carry no line feeds. The handler adds them: one after each line in the log,
    // and one between lines in the event text. The walker ignores maxFrames, since three lines
    // stay below the 32 the handler asks for.
    printf("walk(%d,%d)\n", skipFrames, maxFrames);
    sink("#0 frame zero", context);
    sink("#1 frame one", context);
    sink("#2 frame two", context);
}

// Returns the bytes unchanged. A file that can't be opened gives an empty text, the same as an
// empty file, so a comparison with a non-empty text also proves that the file exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The three ways a report can end: the first two come back as the exit codes above, the last as
// the signal that killed the child.
enum class Outcome { kReturnsTrue, kReturnsFalse, kAborts };

// A child ends either by exiting or by a signal. Each check looks at the one it expects and prints
// the other, so a failure tells how the child really ended.
void ExpectOutcome(const ChildResult& result, Outcome outcome) {
    switch (outcome) {
        case Outcome::kReturnsTrue:
            EXPECT_EQ(result.exitCode, kReturnedTrue) << "signal " << result.signal;
            break;
        case Outcome::kReturnsFalse:
            EXPECT_EQ(result.exitCode, kReturnedFalse) << "signal " << result.signal;
            break;
        case Outcome::kAborts:
            EXPECT_EQ(result.signal, SIGABRT) << "exit code " << result.exitCode;
            break;
    }
}

// Covers the spellings of the mode. Digits are read as hexadecimal with or without the prefix:
// "24" acts like "0x24", which both logs and aborts, whereas decimal 24 would be 0x18 and lack the
// 0x4 that logs by itself. Words may be separated by blanks or tabs, and one unknown word voids
// the whole setting, even after a valid "log". A mode without sinks returns false. "event" still
// returns true here, although no callback is installed.
TEST(AssertionTest, ModeSettingChoosesTheSinks) {
    const struct {
        const char* mode;  // null: unset
        Outcome outcome;
        bool logged;
    } kCases[] = {
        {nullptr, Outcome::kReturnsTrue, true},
        {"", Outcome::kReturnsTrue, true},
        {"0x24", Outcome::kAborts, true},
        {"0X24", Outcome::kAborts, true},
        {"24", Outcome::kAborts, true},
        {"log abort", Outcome::kAborts, true},
        {" log\tabort ", Outcome::kAborts, true},
        {"0x4", Outcome::kReturnsTrue, true},
        {"4", Outcome::kReturnsTrue, true},
        {"log", Outcome::kReturnsTrue, true},
        {"log bogus", Outcome::kReturnsFalse, false},
        {"bogus log", Outcome::kReturnsFalse, false},
        {"0", Outcome::kReturnsFalse, false},
        {"0x", Outcome::kReturnsFalse, false},
        {"0x0", Outcome::kReturnsFalse, false},
        {"debug", Outcome::kReturnsTrue, false},
        {"event", Outcome::kReturnsTrue, false},
        {"abort", Outcome::kAborts, false},
        // No debugger is attached: break and msgbox do nothing.
        {"break", Outcome::kReturnsTrue, false},
        {"msgbox", Outcome::kReturnsTrue, false},
        {"break msgbox log", Outcome::kReturnsTrue, true},
        {"0x13", Outcome::kReturnsTrue, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mode != nullptr ? std::string("mode \"") + c.mode + "\"" : "mode unset");
        const ChildResult result =
            RunInChild({{"VELTRANO_SAFE_ASSERT", c.mode}}, [] { return ReportSample(); });
        ExpectOutcome(result, c.outcome);
        EXPECT_EQ(result.err, c.logged ? kSampleLine : "");
        // No case may write to stdout, since the log goes to stderr unless a target is set.
        EXPECT_EQ(result.out, "");
    }
}

// The comparison covers all of stderr, so it also proves that the true condition wrote nothing.
TEST(AssertionTest, MacroReportsOnlyFalseConditions) {
    const ChildResult result = RunInChild({}, [] {
        int x = 1;
        SAFE_ASSERT(x > 0);
        // The failing assertion must stay on the line directly below this one, or the printed
        // number no longer matches the reported one. The number is printed with a line feed, so
        // the captured stdout serves as the end of the expected line. The expected text also
        // contains this file's path and changes if the file moves.
        const int line = __LINE__ + 1;
        SAFE_ASSERT(x < 0);
        printf("%d\n", line);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.err,
              "Assertion failed: x < 0, file tests/core/assertion_test.cpp, line " + result.out);
}

// The two report forms have different limits, and both keep the final line feed when they cut.
TEST(AssertionTest, LongTextsAreCut) {
    const std::string condition(1000, 'c');
    ChildResult result = RunInChild(
        {}, [&condition] { return ExitFor(AssertionFailed(condition.c_str(), "t.cpp", 1)); });
    EXPECT_EQ(result.exitCode, kReturnedTrue);
    // The prefix takes 18 characters, so 521 of the 1000 remain before the cut at 539. With the
    // line feed that makes 540 bytes, and the file name and line number are lost.
    EXPECT_EQ(result.err, ("Assertion failed: " + condition).substr(0, 539) + "\n");

    const std::string longCondition(5000, 'c');
    result = RunInChild({}, [&longCondition] {
        AssertFailGlibc(longCondition.c_str(), "t.cpp", 1, nullptr);
        return 0;
    });
    ASSERT_FALSE(result.err.empty());
    // 4095 bytes of text and the line feed.
    EXPECT_EQ(result.err.size(), 4096u);
    EXPECT_EQ(result.err.back(), '\n');
}

TEST(AssertionTest, GlibcFormsNameTheProgram) {
    char path[4096];
    // readlink doesn't terminate its result, so one byte is held back for the zero stored below.
    // The link gives an absolute path, so the search for the last slash finds one.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(n, 0);
    path[n] = '\0';
    const std::string program = strrchr(path, '/') + 1;

    // A null function name drops its "Run: " or "Open: " part, separator included. The error texts
    // are the C library's messages in its default locale.
    const struct {
        std::function<void()> report;
        std::string expected;
    } kCases[] = {
        {[] { AssertFailGlibc("x > 0", "t.cpp", 12, "Run"); },
         program + ": t.cpp:12: Run: Assertion `x > 0' failed.\n"},
        {[] { AssertFailGlibc("x > 0", "t.cpp", 12, nullptr); },
         program + ": t.cpp:12: Assertion `x > 0' failed.\n"},
        {[] { UnexpectedErrorGlibc(ENOENT, "t.cpp", 7, "Open"); },
         program + ": t.cpp:7: Open: Unexpected error: No such file or directory.\n"},
        {[] { UnexpectedErrorGlibc(EACCES, "t.cpp", 7, nullptr); },
         program + ": t.cpp:7: Unexpected error: Permission denied.\n"},
    };
    for (const auto& c : kCases) {
        const ChildResult result = RunInChild({}, [&c] {
            c.report();
            return 0;
        });
        // These forms return nothing, so status 0 just shows that the report came back and the
        // body ran to its end.
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, c.expected);
    }
}

// The expected stdout fixes the order: text event, then the walk, then one event with all frames
// joined. The log gets the same frames as separate lines. A walk needs both a walker and "stack"
// in the mode, which the built-in mode includes.
TEST(AssertionTest, EventCallbackGetsTheTextAndThenTheStack) {
    const std::string textEvent =
        "event(5,0,27)[" + kSampleLine.substr(0, kSampleLine.size() - 1) + "]\n";
    const std::string stackEvent = "event(5,0,27)[#0 frame zero\n#1 frame one\n#2 frame two]\n";
    const std::string stackLog = "#0 frame zero\n#1 frame one\n#2 frame two\n";
    const struct {
        const char* mode;
        bool walker;
        std::string out;
        std::string err;
    } kCases[] = {
        {nullptr, false, textEvent, kSampleLine},
        {nullptr, true, textEvent + "walk(2,32)\n" + stackEvent, kSampleLine + stackLog},
        {"event stack", true, textEvent + "walk(2,32)\n" + stackEvent, ""},
        {"log stack", true, "walk(2,32)\n", kSampleLine + stackLog},
        {"debug stack", true, "walk(2,32)\n", ""},
        // Without a sink to feed, the stack is not walked.
        {"stack", true, "", ""},
        {"event", true, textEvent, ""},
        {"log", true, "", kSampleLine},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("mode ") + (c.mode != nullptr ? c.mode : "unset") +
                     (c.walker ? " with walker" : ""));
        const bool walker = c.walker;
        const ChildResult result = RunInChild({{"VELTRANO_SAFE_ASSERT", c.mode}}, [walker] {
            // Installed in the child, before the report, so the test process and the other cases
            // never see them.
            SetAssertEventCallback(PrintEvent);
            if (walker) SetAssertStackWalker(FakeWalker);
            return ReportSample();
        });
        EXPECT_EQ(result.exitCode, kReturnedTrue);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// The walk still happens once, because the log alone is reason enough for it.
TEST(AssertionTest, StackWithoutCallbackGoesToTheLogOnly) {
    const ChildResult result = RunInChild({}, [] {
        SetAssertStackWalker(FakeWalker);
        return ReportSample();
    });
    EXPECT_EQ(result.exitCode, kReturnedTrue);
    EXPECT_EQ(result.out, "walk(2,32)\n");
    EXPECT_EQ(result.err, kSampleLine + "#0 frame zero\n#1 frame one\n#2 frame two\n");
}

class AssertionLogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "assertion_test.XXXXXX";
        // mkdtemp writes the final name into the pattern itself. dir_ is set after this check, so
        // after a failure it stays empty and TearDown removes nothing.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::string dir_;
};

// Two reports per case show that the second line is appended and goes to the same place as the
// first. A target that can't be opened, such as a directory or a path below a missing one, falls
// back to stderr, and the report still counts as handled.
TEST_F(AssertionLogFileTest, LogTargetSetting) {
    const std::string file = dir_ + "/assert.log";
    const std::string missingDir = dir_ + "/missing/assert.log";
    const std::string twoLines = kSampleLine + kSampleLine;
    const struct {
        const char* mode;
        std::string target;
        std::string out;
        std::string err;
        std::string fileText;  // what the log file holds after the reports
    } kCases[] = {
        {"log", file, "", "", "old line\n" + twoLines},
        {"0x4", file, "", "", "old line\n" + twoLines},
        // The built-in mode keeps standard error: the target is read only with a mode setting.
        {nullptr, file, "", twoLines, "old line\n"},
        {"log", dir_, "", twoLines, "old line\n"},
        {"log", missingDir, "", twoLines, "old line\n"},
        {"log", "stdout", twoLines, "", "old line\n"},
        {"log", "stderr", "", twoLines, "old line\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("mode ") + (c.mode != nullptr ? c.mode : "unset") + ", target " +
                     c.target);
        {
            // Each case starts from the same old content, which shows whether the handler appends
            // or truncates. The inner block closes the stream, and so flushes it, before the child
            // starts.
            std::ofstream old(file, std::ios::trunc);
            old << "old line\n";
        }
        const ChildResult result = RunInChild(
            {{"VELTRANO_SAFE_ASSERT", c.mode}, {"VELTRANO_SAFE_ASSERT_LOGFILE", c.target.c_str()}},
            [] {
                // Both reports are made before their results are combined; joined in one
                // expression, a false first result would skip the second.
                const bool first = AssertionFailed("x > 0", "t.cpp", 12);
                const bool second = AssertionFailed("x > 0", "t.cpp", 12);
                return ExitFor(first && second);
            });
        EXPECT_EQ(result.exitCode, kReturnedTrue);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(ReadFile(file), c.fileText);
    }
}

// abort doesn't flush stdio buffers, so the line is in the file only if the handler has handed it
// to the system before aborting. The file doesn't exist beforehand, so the handler creates it too.
TEST_F(AssertionLogFileTest, LogFileLineSurvivesAbort) {
    const std::string file = dir_ + "/assert.log";
    const ChildResult result = RunInChild(
        {{"VELTRANO_SAFE_ASSERT", "log abort"}, {"VELTRANO_SAFE_ASSERT_LOGFILE", file.c_str()}},
        [] { return ReportSample(); });
    EXPECT_EQ(result.signal, SIGABRT);
    EXPECT_EQ(ReadFile(file), kSampleLine);
}

// Runs the break helper under gdb; empty output when gdb cannot run.
ChildResult RunHelperUnderGdb(const char* mode, const char* kind) {
    // The mode travels through the environment, which gdb inherits and passes on to the helper.
    return RunInChild({{"VELTRANO_SAFE_ASSERT", mode}}, [kind] {
        // LeakSanitizer cannot work in a traced process.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        // "run" lasts until the helper stops or exits, "info program" names the cause of a stop,
        // and "continue" lets it finish. "--args" must come last, since what follows it belongs to
        // the helper. A successful exec doesn't return, so 127 means that gdb did not start.
        execl("/usr/bin/gdb", "gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off", "-ex",
              "run", "-ex", "info program", "-ex", "continue", "--args", ASSERT_BREAK_HELPER, kind,
              static_cast<char*>(nullptr));
        return 127;
    });
}

TEST(AssertionDebuggerTest, BreakStopsAnAttachedDebugger) {
    if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "gdb is not installed";
    const struct {
        const char* mode;
        const char* kind;
        bool stops;
        const char* printed;  // what the helper prints after the report
    } kCases[] = {
        // After the trap the report counts as not handled.
        {"break", "assert", true, "returned 0"},
        {"msgbox", "assert", true, "returned 0"},
        {"msgbox", "glibc", true, "continued"},
        // The msgbox mode stops only for reports with a condition text.
        {"msgbox", "unexpected", false, "continued"},
        {"break", "unexpected", true, "continued"},
        // A trap after abort is never reached: break wins and the process goes on.
        {"break abort", "assert", true, "returned 0"},
        {"log", "assert", false, "returned 1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("mode ") + c.mode + ", " + c.kind);
        const ChildResult result = RunHelperUnderGdb(c.mode, c.kind);
        // gdb's own status tells only whether its last command worked.
        ASSERT_NE(result.out.find("exited normally"), std::string::npos)
            << result.out << result.err;
        // The first text comes from "run" and the second from "info program", so together they
        // show that the signal really held the process, not just that it was announced.
        const bool stopped =
            result.out.find("Program received signal SIGTRAP") != std::string::npos &&
            result.out.find("It stopped with signal SIGTRAP") != std::string::npos;
        EXPECT_EQ(stopped, c.stops) << result.out;
        EXPECT_NE(result.out.find(c.printed), std::string::npos) << result.out;
    }
}

}  // namespace
}  // namespace Common
