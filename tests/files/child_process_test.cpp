/*
 * Starts children through Create and checks their output, status and errors. Create checks the
 * StartOptions, starts the program and returns a Control; output redirected to a callback is
 * copied into a sink while the child runs. The sink may be read once Wait has returned or the
 * Control is gone, because both finish the copying first. Wait gives the status one time and -1
 * afterwards. A start that fails throws a Common::Error, which CreateError turns into a value, and
 * must leave no child behind.
 */
#include "files/child_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error_text.h"
#include "core/log.h"
#include "core/text_conversion.h"
#include "files/memory_file.h"
#include "files/posix_test_support.h"
#include "support/process_state.h"

namespace ChildProcess {
namespace {

using FilesTest::Cause;
using FilesTest::PosixCode;
using FilesTest::ScratchDir;
using FilesTest::W;

// A memory file as a sink, and its content.
struct Sink {
    // Shared with the redirection, so the content can still be read after a temporary Control has
    // been destroyed.
    std::shared_ptr<Common::MemoryFile> file{Common::MemoryFile::Create()};

    // Built from pointer and size, so NUL bytes are kept. A file without data may give a null
    // pointer, which becomes an empty string. Call it after the wait, when nothing is being
    // written any more.
    std::string Text() const {
        const int64_t size = file->Size();
        const uint8_t* data = file->GetData();
        return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size))
                    : std::string();
    }
};

// A sink that fails once it has taken `room` bytes.
class FailingSink : public o_file {
  public:
    explicit FailingSink(uint64_t room) : room_(room) {}
    // Takes a piece whole or not at all, so `taken` never passes the room. With room for 100000
    // bytes and pieces of 65536, the first is taken and the second, which would make 131072, fails
    // and leaves `taken` at 65536.
    void Write(const void*, uint64_t size, uint64_t& written) override {
        // Set before the check, so a refused write reports 0 bytes.
        written = 0;
        ++writes;
        if (taken + size > room_) {
            SetError(MakeFileError(FileErrorCode::WriteFailed, ERROR_LOCATION()));
            return;
        }
        taken += size;
        written = size;
    }
    void Flush() override {
        ++flushes;
        // The default error code stands for a flush that succeeds. The call is counted in both
        // cases.
        if (flushError != FileErrorCode{}) SetError(MakeFileError(flushError, ERROR_LOCATION()));
    }

    FileErrorCode flushError{};
    uint64_t taken = 0;
    int writes = 0;
    int flushes = 0;

  private:
    uint64_t room_;
};

// Collects the errors handed to the log dispatch while it lives.
class LoggedErrors {
  public:
    LoggedErrors() {
        Common::LogCallbacks callbacks;
        // The callback captures nothing and stores into the static members, so it does not depend
        // on the address of this object.
        callbacks.error = [](int level, const Common::Error& error) {
            // The lock allows errors to arrive from a thread other than the one that calls Take.
            std::lock_guard<std::mutex> lock(mutex_);
            errors_.emplace_back(level, error);
        };
        Common::RegisterLogCallbacks(kKey, callbacks);
    }
    ~LoggedErrors() {
        // Unregistered before the lock is taken: a callback that is still waiting for the mutex
        // can finish, and its entry is cleared with the rest.
        Common::UnregisterLogCallbacks(kKey);
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is static and outlives the object. Emptied here, it gives the next object a
        // fresh start.
        errors_.clear();
    }
    std::vector<std::pair<int, Common::Error>> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leaves an empty list behind, so a second call returns only what was logged in between.
        return std::exchange(errors_, {});
    }

  private:
    // The key and the list belong to the class, so two objects alive at once would mix their
    // errors.
    static constexpr int kKey = 7310;
    static inline std::mutex mutex_;
    static inline std::vector<std::pair<int, Common::Error>> errors_;
};

// With useShell the line becomes the script of "/bin/bash -c" and is not split into arguments
// first.
StartOptions Shell(const std::string& line) {
    StartOptions options;
    options.useShell = true;
    options.commandLine = W(line);
    return options;
}

// The error Create throws, or success (the child then waited for).
Common::Error CreateError(const StartOptions& options) {
    try {
        // The Control is a temporary and is destroyed at the end of this statement.
        Create(options)->Wait();
    } catch (const Common::Error& error) {
        return error;
    }
    return {};
}

bool NoChildLeft() {
    // WNOHANG gives 0 for a running child and a pid for an ended one; -1 with ECHILD means that
    // none is left. This covers all children of the process, so it must not be asked while another
    // thread has one running.
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ChildProcessTest, PipedOutputsGiveTheExactBytesOfEachStream) {
    Sink out, err;
    StartOptions options;
    // An argument list, as the upgrade tool is started.
    options.arguments = {u"/bin/bash", u"-c",
                         u"printf 'out\\0put\\377\\n'; printf 'e\\rr\\001' >&2; printf tail"};
    MakeNullRedirect(options.stdIn);
    MakeCallbackRedirect(options.stdOut, out.file);
    MakeCallbackRedirect(options.stdErr, err.file);
    const auto child = Create(options);
    EXPECT_GT(child->GetPid(), 0);
    EXPECT_EQ(child->Wait(), 0);
    // The pid is dropped once the child is reaped, since the system may give the number to another
    // process.
    EXPECT_EQ(child->GetPid(), -1);
    // The length is given because the text holds a NUL: nine bytes up to the newline and four for
    // "tail" make 13.
    EXPECT_EQ(out.Text(), std::string("out\0put\377\ntail", 13));
    EXPECT_EQ(err.Text(), "e\rr\001");
    // The status was handed out by the first wait, and there is no child to wait for any more.
    EXPECT_EQ(child->Wait(), -1);
}

TEST(ChildProcessTest, JoinedStreamsKeepTheirWriteOrder) {
    Sink out;
    StartOptions options;
    options.commandLine = W(std::string(PROCESS_PROBE) + " fds");
    MakeCallbackRedirect(options.stdOut, out.file);
    options.stderrToStdout = true;
    options.stdErr.kind = 5;  // not looked at when joined
    EXPECT_EQ(Create(options)->Wait(), 0);
    // The child's 1 and 2 are the one pipe: no stderr pipe was made.
    const std::string fds = out.Text();
    // The search text starts with a newline, so it matches at the start of a line and not inside a
    // target. The line for descriptor 0 comes before both.
    const size_t one = fds.find("\n1 "), two = fds.find("\n2 ");
    ASSERT_NE(one, std::string::npos) << fds;
    ASSERT_NE(two, std::string::npos) << fds;
    // Compares the targets alone. In "0 x\n1 pipe:[7]\n2 pipe:[7]\n", `one` is 3, the target
    // starts at 6 and the next newline is at 14, so the length is 14 - 3 - 3 = 8, which is
    // "pipe:[7]".
    EXPECT_EQ(fds.substr(one + 3, fds.find('\n', one + 1) - one - 3),
              fds.substr(two + 3, fds.find('\n', two + 1) - two - 3));

    Sink joined;
    // Alternating writes keep their order because both streams go through one pipe. From two
    // pipes, read separately, the order could not be recovered.
    StartOptions shell = Shell("for i in 1 2 3; do echo out$i; echo err$i >&2; done");
    MakeCallbackRedirect(shell.stdOut, joined.file);
    shell.stderrToStdout = true;
    EXPECT_EQ(Create(shell)->Wait(), 0);
    EXPECT_EQ(joined.Text(), "out1\nerr1\nout2\nerr2\nout3\nerr3\n");
}

TEST(ChildProcessTest, LargeOutputsAreCapturedWhole) {
    ScratchDir scratch;
    // Both sizes are far above what a pipe holds, so the child blocks unless its streams are read
    // while it runs. Random bytes make a lost, repeated or swapped piece show up.
    FilesTest::Sh("head -c 20971520 /dev/urandom > big && head -c 3000000 /dev/urandom > small",
                  scratch.Path());
    Sink out, err;
    // The script finishes stdout before it starts on stderr, so each stream ends at a different
    // time.
    StartOptions options = Shell("cat big; cat small >&2");
    options.workingDirectory = W(scratch.Path());
    MakeCallbackRedirect(options.stdOut, out.file);
    MakeCallbackRedirect(options.stdErr, err.file);
    EXPECT_EQ(Create(options)->Wait(), 0);
    EXPECT_EQ(out.Text(), FilesTest::Sh("cat big", scratch.Path()));
    EXPECT_EQ(err.Text(), FilesTest::Sh("cat small", scratch.Path()));
}

TEST(ChildProcessTest, OptionsAreCheckedBeforeAnythingStarts) {
    struct Case {
        const char* what;
        StartOptions options;
        uint32_t code;
    };
    std::vector<Case> cases;
    {
        StartOptions o = Shell("true");
        // Setting the kind by hand leaves the sink empty, which MakeCallbackRedirect would have
        // filled.
        o.stdOut.kind = kRedirectPipe;
        o.stdErr.kind = 5;  // the missing sink is found first
        cases.push_back({"pipe without sink", o, kEmptyCallbackCode});
    }
    {
        StartOptions o = Shell("true");
        o.stdErr.kind = kRedirectPipe;
        cases.push_back({"stderr pipe without sink", o, kEmptyCallbackCode});
    }
    {
        StartOptions o = Shell("true");
        o.stdErr.kind = 5;
        cases.push_back({"unknown kind", o, kBadRedirectCode});
    }
    {
        StartOptions o = Shell("true");
        o.stdIn.kind = -1;
        cases.push_back({"unknown stdin kind", o, kBadRedirectCode});
    }
    // Default options have no arguments, no command line and no shell, so the empty line fails at
    // the splitting step.
    cases.push_back({"empty command line", StartOptions(), kSplitCommandLineCode});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Common::Error error = CreateError(c.options);
        EXPECT_EQ(error.Code(), c.code);
        // The options themselves are at fault and no system call failed, so the error carries no
        // cause.
        EXPECT_TRUE(Cause(error).IsSuccess());
        EXPECT_TRUE(NoChildLeft());
    }
}

TEST(ChildProcessTest, CommandLinesAreSplitIntoArguments) {
    Sink out;
    StartOptions options;
    // The word after the script becomes $0, so "$@" starts with 'one two'. printf repeats its
    // format for each argument, which gives "[one two][three]".
    options.commandLine = u"/bin/bash -c 'printf \"[%s]\" \"$@\"' zero 'one two' \"three\"";
    MakeCallbackRedirect(options.stdOut, out.file);
    EXPECT_EQ(Create(options)->Wait(), 0);
    EXPECT_EQ(out.Text(), "[one two][three]");

    // The shell gets the command line as its one argument.
    Sink shell;
    // No word follows the script, so $0 is the shell's own path. The quotes in a'b'c are removed
    // by the shell, which shows that they reached it unchanged.
    StartOptions line = Shell("printf '%s|' \"$0\" a'b'c");
    MakeCallbackRedirect(line.stdOut, shell.file);
    EXPECT_EQ(Create(line)->Wait(), 0);
    EXPECT_EQ(shell.Text(), "/bin/bash|abc|");

    StartOptions unclosed;
    unclosed.commandLine = u"tool --password hunter2 'unclosed";
    const Common::Error error = CreateError(unclosed);
    EXPECT_EQ(error.Code(), kSplitCommandLineCode);
    EXPECT_EQ(std::string(error.FieldNames()), "cmdline,$module");
    // The line could not be split, so the error shows it as one masked text and not as a list in
    // brackets.
    EXPECT_EQ(Common::Utf16PtrToUtf8(error.WideParam("cmdline")), "tool --password *** 'unclosed");
    EXPECT_EQ(Cause(error).Code(), 0xau);
    EXPECT_EQ(Common::Utf16PtrToUtf8(error.Text().c_str()),
              "Failed to split command line on tokens during child process creation.");
}

TEST(ChildProcessTest, StartFailuresReachTheCaller) {
    ScratchDir scratch;
    {
        SCOPED_TRACE("missing program");
        StartOptions options;
        // The secret is an argument of its own here, so the mask has to carry over from the option
        // before it.
        options.arguments = {u"no-such-program-4711", u"--token", u"abc"};
        const Common::Error error = CreateError(options);
        EXPECT_EQ(error.Code(), kLaunchFailedCode);
        EXPECT_EQ(FilesTest::Param(error, "libcCall"), "execvp");
        EXPECT_EQ(PosixCode(Cause(error)), ENOENT);
        EXPECT_EQ(Common::Utf16PtrToUtf8(error.WideParam("cmdline")),
                  "[no-such-program-4711,--token,***]");
        EXPECT_TRUE(NoChildLeft());
    }
    {
        SCOPED_TRACE("bad working directory");
        // The command itself would succeed, so the directory is the only thing that can fail.
        StartOptions options = Shell("true");
        options.workingDirectory = W(scratch / "missing");
        const Common::Error error = CreateError(options);
        EXPECT_EQ(FilesTest::Param(error, "libcCall"), "chdir");
        EXPECT_EQ(Common::Utf16PtrToUtf8(error.WideParam("file")), scratch / "missing");
        EXPECT_TRUE(NoChildLeft());
    }
    {
        SCOPED_TRACE("output file that cannot be made");
        Sink err;
        StartOptions options = Shell("echo hi");
        options.stdOut.kind = kRedirectFile;
        options.stdOut.path = W(scratch / "missing/out");
        // With stderr on a sink, the failing start already has a stream to capture that it must
        // give up again.
        MakeCallbackRedirect(options.stdErr, err.file);
        const Common::Error error = CreateError(options);
        EXPECT_EQ(FilesTest::Param(error, "libcCall"), "open");
        EXPECT_EQ(Common::Utf16PtrToUtf8(error.WideParam("file")), scratch / "missing/out");
        EXPECT_EQ(PosixCode(Cause(error)), ENOENT);
        EXPECT_TRUE(NoChildLeft());
    }
}

// Every value of every record of a failed start: its parameters, its text and its byte form.
std::string EverythingOf(const Common::Error& error) {
    // Gathers the readable text, the byte form and each parameter of the chained records in one
    // string, so that a single search finds a secret wherever it is held.
    std::string all = Common::Utf16PtrToUtf8(Common::ErrorToText(error).c_str());
    uint32_t length = 0;
    const std::unique_ptr<unsigned char[]> bytes(Common::SerializeError(error, &length));
    // Appended by length, because the byte form may hold NULs that would cut a plain C string.
    all.append(reinterpret_cast<const char*>(bytes.get()), length);
    for (const Common::ErrorRecord* record = error.Record(); record; record = record->next) {
        const Common::Error one =
            Common::Error::FromRecord(const_cast<Common::ErrorRecord*>(record));
        std::string names = one.FieldNames();
        // Splits the comma list. For "cmdline,libcCall" of size 16 the first comma is at 7, so the
        // next name starts at 8. No further comma is found, so that name ends at 16, and `at`
        // becomes 17, which ends the loop.
        for (size_t at = 0; at <= names.size();) {
            const size_t comma = std::min(names.find(',', at), names.size());
            const std::string name = names.substr(at, comma - at);
            at = comma + 1;
            // The name does not tell the type of the value, so it is asked for both as wide and as
            // narrow text.
            if (const char16_t* wide = one.WideParam(name.c_str()))
                all += "\n" + Common::Utf16PtrToUtf8(wide);
            if (const char* narrow = one.StringParam(name.c_str()))
                all += "\n" + std::string(narrow);
        }
    }
    return all;
}

// A password on the command line of a child that cannot start reaches no part of the error:
// shell scripts are masked like argument lists, on every path that makes a launch error.
TEST(ChildProcessTest, LaunchErrorsHoldNoSecret) {
    ScratchDir scratch;
    const std::u16string missing = W(scratch / "missing");
    // The directory above this file does not exist, so opening it for output fails.
    const std::u16string unwritable = W(scratch / "missing/out");
    struct Case {
        const char* name;
        StartOptions options;
        uint32_t code;
        const char* call;     // the failed call of a launch error
        const char* cmdline;  // what the error shows
    };
    // The lambdas build the options of a row: `shell` and `args` choose the kind of command, while
    // `in` and `to` add a directory or an output file that makes the start fail.
    auto shell = [](const char16_t* line) {
        StartOptions options;
        options.useShell = true;
        options.commandLine = line;
        return options;
    };
    auto args = [](std::vector<std::u16string> arguments) {
        StartOptions options;
        options.arguments = std::move(arguments);
        return options;
    };
    // Works on a copy. The failing chdir comes before the program is run, so a command whose shell
    // exists still ends in a launch error.
    auto in = [&](StartOptions options) {
        options.workingDirectory = missing;
        return options;
    };
    auto to = [&](StartOptions options) {
        options.stdOut.kind = kRedirectFile;
        options.stdOut.path = unwritable;
        return options;
    };
    // A null call or cmdline is not compared, but the search for the secret covers these rows too.
    // In the NUL row the length 25 is 23 characters of command, the NUL and the "x"; without it
    // the literal would end at the NUL and the row would test an ordinary script.
    const Case cases[] = {
        {"shell, missing directory", in(shell(u"tool --password hunter2")), kLaunchFailedCode,
         "chdir", "[/bin/bash,-c,tool --password ***]"},
        {"shell, unwritable output", to(shell(u"tool --password=hunter2 -v")), kLaunchFailedCode,
         "open", "[/bin/bash,-c,tool --password=*** -v]"},
        {"shell with arguments, missing directory", in([] {
             StartOptions options;
             options.useShell = true;
             // With useShell a single argument is the script as well. The quotes around 'quoted
             // arg' survive, because masking replaces just the secret.
             options.arguments = {u"tool -whunter2 'quoted arg'"};
             return options;
         }()),
         kLaunchFailedCode, "chdir", "[/bin/bash,-c,tool -w*** 'quoted arg']"},
        {"argv bash -c, unwritable output",
         to(args({u"/bin/bash", u"-c", u"tool --token 'hunter2'"})), kLaunchFailedCode, "open",
         "[/bin/bash,-c,tool --token ***]"},
        {"argv sh -ec, missing directory",
         in(args({u"/bin/sh", u"-ec", u"a && tool --http-proxy-password \"hunter2\""})),
         kLaunchFailedCode, "chdir", "[/bin/sh,-ec,a && tool --http-proxy-password ***]"},
        {"argv, missing program", args({u"no-such-program-4711", u"--password", u"hunter2"}),
         kLaunchFailedCode, "execvp", "[no-such-program-4711,--password,***]"},
        {"argv, missing shell with a script",
         args({u"no-such-shell-4711", u"-c", u"tool --password hunter2"}), kLaunchFailedCode,
         "execvp", "[no-such-shell-4711,-c,tool --password ***]"},
        {"argv bash -c --, unwritable output",
         to(args({u"/bin/bash", u"-c", u"--", u"tool --password hunter2"})), kLaunchFailedCode,
         "open", "[/bin/bash,-c,--,tool --password ***]"},
        {"shell, an option after a separator", to(shell(u"tool;--password hunter2")),
         kLaunchFailedCode, "open", "[/bin/bash,-c,tool;--password ***]"},
        {"command line bash -c --, missing directory", in([] {
             StartOptions options;
             // Splitting removes the outer quotes, so the script is the fourth argument, behind
             // the "--", and has to be recognised there.
             options.commandLine = u"/bin/bash -c -- 'tool --password hunter2'";
             return options;
         }()),
         kLaunchFailedCode, "chdir", "[/bin/bash,-c,--,tool --password ***]"},
        {"argument with a NUL",
         args({u"/bin/bash", u"-c", std::u16string(u"tool --password hunter2\0x", 25)}),
         kLaunchFailedCode, "execvp", nullptr},
        {"command line that does not split",
         [] {
             StartOptions options;
             // The open quote at the end prevents the split although the script before it is
             // complete. The masked line in the error shows that script in single quotes instead
             // of double ones.
             options.commandLine = u"/bin/bash -c \"tool --password hunter2\" 'unclosed";
             return options;
         }(),
         kSplitCommandLineCode, nullptr, "/bin/bash -c 'tool --password ***' 'unclosed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so the errors taken below belong to this start alone.
        LoggedErrors logged;
        const Common::Error error = CreateError(c.options);
        ASSERT_EQ(error.Code(), c.code);
        if (c.call) {
            EXPECT_EQ(FilesTest::Param(error, "libcCall"), c.call);
        }
        if (c.cmdline) {
            EXPECT_EQ(Common::Utf16PtrToUtf8(error.WideParam("cmdline")), c.cmdline);
        }
        const std::string all = EverythingOf(error);
        EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
        // Sends the error through the log as a caller would. The loop then checks this entry along
        // with any logged during the start.
        Common::LogError(4, error);
        for (const auto& [level, seen] : logged.Take())
            EXPECT_EQ(EverythingOf(seen).find("hunter2"), std::string::npos);
        EXPECT_TRUE(NoChildLeft());
    }
}

// A text holding a NUL is refused before anything starts, naming the call it was for: the
// system would get it cut and run another program, in another directory, with another
// variable, or write another file.
TEST(ChildProcessTest, TextsWithNulAreRefused) {
    ScratchDir scratch;
    // touch would create this file, so its existence shows that a program ran in spite of the NUL.
    const std::u16string marker = W(scratch / "ran");
    // Built by count, since a string made from a literal alone would end before the NUL.
    const std::u16string nul(1, u'\0');
    const std::u16string touch = u"touch '" + marker + u"'";
    // Each text is chosen so that the part before the NUL would work by itself. A start that cut
    // it there would succeed and leave a trace.
    const struct {
        const char* name;
        std::function<void(StartOptions&)> setUp;
        const char* call;
    } kCases[] = {
        {"shell line",
         [&](StartOptions& o) {
             o.useShell = true;
             // Cut at the NUL, this would be the complete touch command.
             o.commandLine = touch + nul + u"x";
         },
         "execvp"},
        {"argument",
         [&](StartOptions& o) {
             o.arguments = {u"touch", marker + nul + u"x"};
         },
         "execvp"},
        {"working directory",
         [&](StartOptions& o) {
             o.arguments = {u"touch", marker};
             // Cut at the NUL, this names the scratch directory, which exists.
             o.workingDirectory = W(scratch.Path()) + nul + u"/elsewhere";
         },
         "chdir"},
        {"variable value",
         [&](StartOptions& o) {
             o.arguments = {u"touch", marker};
             o.environment[u"AGENT_TEST_VALUE"] = u"a" + nul + u"b";
         },
         "setenv"},
        {"variable name",
         [&](StartOptions& o) {
             o.arguments = {u"touch", marker};
             // Cut at the NUL, the name would be "AGENT", a variable nobody asked for.
             o.environment[u"AGENT" + nul + u"X"] = u"1";
         },
         "setenv"},
        {"output path",
         [&](StartOptions& o) {
             o.arguments = {u"touch", marker};
             o.stdOut.kind = kRedirectFile;
             // Cut at the NUL, this would create "out", which is looked for below.
             o.stdOut.path = W(scratch / "out") + nul + u".x";
         },
         "open"},
        {"input path",
         [&](StartOptions& o) {
             o.arguments = {u"touch", marker};
             o.stdIn.kind = kRedirectFile;
             o.stdIn.path = W(scratch / "in") + nul + u".x";
         },
         "open"},
    };
    // The input file has to exist, otherwise a path cut at the NUL would fail too and hide the
    // difference.
    FilesTest::Sh("touch in", scratch.Path());
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        StartOptions options;
        c.setUp(options);
        const Common::Error error = CreateError(options);
        EXPECT_EQ(error.Code(), kLaunchFailedCode);
        EXPECT_EQ(FilesTest::Param(error, "libcCall"), c.call);
        // EINVAL tells the refusal apart from a call that was really made: a missing file, for
        // instance, would give ENOENT.
        EXPECT_EQ(PosixCode(Cause(error)), EINVAL);
        EXPECT_FALSE(std::filesystem::exists(scratch / "ran"));
        EXPECT_FALSE(std::filesystem::exists(scratch / "out"));
        EXPECT_TRUE(NoChildLeft());
    }
}

TEST(ChildProcessTest, WaitsWithTimeOutEndTheChild) {
    struct Case {
        const char* script;
        int32_t status;
    };
    // exec puts sleep in the place of the shell, so TERM ends it with 15. Ignoring TERM is
    // inherited across exec, so the second child has to be killed and gives 9.
    for (const Case& c : {Case{"exec sleep 30", 15}, Case{"trap '' TERM; exec sleep 30", 9}}) {
        SCOPED_TRACE(c.script);
        const auto child = Create(Shell(c.script));
        EXPECT_EQ(child->Wait(100), c.status);
        EXPECT_EQ(child->GetPid(), -1);
        EXPECT_EQ(child->Wait(100), -1);
    }
    const auto killed = Create(Shell("exec sleep 30"));
    // Kill signals the child but does not reap it, so the wait that follows still gets its status.
    killed->Kill();
    EXPECT_EQ(killed->Wait(), 9);
    // The stored pid is -1 by now. Passed to kill as it stands, that number would address every
    // process the user may signal.
    killed->Kill();  // nothing left to signal

    const auto quick = Create(Shell("exit 7"));
    // The limit is far longer than the child needs, so its own exit code comes back and no signal
    // is involved.
    EXPECT_EQ(quick->Wait(5000), 7);
}

// A child that ends while something it started keeps its stdout, its stderr or both: the wait
// returns a short drain after the child's end with everything the child wrote, and what holds
// the output is ended with the rest of the child's group. One that left the group (setsid) is
// not signalled, and the wait still ends.
TEST(ChildProcessTest, WaitEndsAtTheChildsEndWhileADescendantHoldsTheOutput) {
    ScratchDir scratch;
    const std::string pidFile = scratch / "descendant";
    // The redirection of sleep decides which stream it keeps open: with stderr sent to the null
    // device it holds stdout, and the other way round. `ended` says whether it must be gone after
    // the wait.
    const struct {
        const char* name;
        const char* descendant;
        bool ended;
    } cases[] = {
        {"stdout", "sleep 60 2>/dev/null", true},
        {"stderr", "sleep 60 >/dev/null", true},
        {"both", "sleep 60", true},
        {"both, in a session of its own", "setsid sleep 60", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the pid of the previous round, which could otherwise be read as this one's.
        unlink(pidFile.c_str());
        // The script notes $!, the pid of its background job. setsid forks only when it leads its
        // process group, which a background job of a non-interactive shell does not, so the number
        // is also right for the last row.
        Sink out, err;
        // More than a pipe holds, so the drain has to take the rest after the child's end.
        StartOptions options = Shell(std::string(c.descendant) + " & echo $! >" + pidFile +
                                     "; head -c 200000 /dev/zero | tr '\\0' o; printf e >&2; "
                                     "exit 4");
        MakeNullRedirect(options.stdIn);
        MakeCallbackRedirect(options.stdOut, out.file);
        MakeCallbackRedirect(options.stdErr, err.file);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Create(options)->Wait(), 4);
        // The descendant sleeps for 60 seconds, so returning within 20 shows that the wait did not
        // last until it let go of the output.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(out.Text(), std::string(200000, 'o'));
        EXPECT_EQ(err.Text(), "e");
        const pid_t descendant = TestSupport::ReadPidFile(pidFile);
        ASSERT_GT(descendant, 0);
        if (c.ended) {
            EXPECT_TRUE(TestSupport::GoneSoon(descendant));
        } else {
            // Signal 0 sends nothing and only tests that the process exists. It is then killed
            // here, because nothing else ends it before its 60 seconds are over.
            EXPECT_EQ(kill(descendant, 0), 0);
            kill(descendant, SIGKILL);
        }
    }
}

TEST(ChildProcessTest, StdinDataComesBackFromCat) {
    Sink out;
    StartOptions options;
    options.arguments = {u"cat"};
    // For stdin this kind needs no sink: the writing end is fetched from the Control.
    options.stdIn.kind = kRedirectPipe;
    MakeCallbackRedirect(options.stdOut, out.file);
    const auto child = Create(options);
    std::unique_ptr<o_file> input = child->TakeStdin();
    ASSERT_NE(input, nullptr);
    // The writing end is handed over once and then belongs to the caller, so a second call gives
    // null.
    EXPECT_EQ(child->TakeStdin(), nullptr);

    // Far more than a pipe holds, so that writes are partial while cat drains them.
    std::string data;
    // Counting numbers make the data differ from place to place, so a piece that is lost or
    // written twice is noticed.
    for (int i = 0; data.size() < 3000000; ++i) data += std::to_string(i) + ",";
    uint64_t written = 0;
    // One call has to deliver everything. cat echoes as it reads, so this finishes only because
    // its output is taken into the sink at the same time.
    input->Write(data.data(), data.size(), written);
    EXPECT_FALSE(input->Bad()) << Common::Utf16PtrToUtf8(input->LastError().Text().c_str());
    EXPECT_EQ(written, data.size());
    // Must come before the wait: cat ends when its stdin does, and this object holds the writing
    // end.
    input.reset();  // cat reads end of data
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(out.Text(), data);

    StartOptions noPipe = Shell("true");
    EXPECT_EQ(Create(noPipe)->TakeStdin(), nullptr);
}

TEST(ChildProcessTest, WriteToAChildThatHasGoneFailsWithoutSignal) {
    StartOptions options = Shell("exit 0");
    options.stdIn.kind = kRedirectPipe;
    const auto child = Create(options);
    // Taken before the wait, so the writing end is still open after the child has closed its
    // reading end by exiting.
    std::unique_ptr<o_file> input = child->TakeStdin();
    EXPECT_EQ(child->Wait(), 0);

    // SIGPIPE keeps its default action: were it delivered, this test program would end.
    uint64_t written = 0;
    input->Write("data", 4, written);
    EXPECT_EQ(input->LastError().Code(), kPipeReadEndClosedCode);
    // The first write, which finds the pipe broken, sets `written` to the largest uint64_t; the
    // next one, on an object already in error, sets it to 0. A caller has to check for the error
    // before using the count.
    EXPECT_EQ(written, static_cast<uint64_t>(-1));
    EXPECT_EQ(Common::Utf16PtrToUtf8(input->LastError().Text().c_str()),
              "The reading end of a pipe is closed.");
    input->Write("more", 4, written);
    EXPECT_EQ(written, 0u);
    // A SIGPIPE blocked during the write could stay pending and strike later, so it is not enough
    // that the program is still running.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ChildProcessTest, SinkFailureIsLoggedKeptOnTheSinkAndTheChildStillEnds) {
    LoggedErrors logged;
    // The room is far smaller than the 5000000 bytes the child writes, so the sink fails in the
    // middle of the stream.
    auto sink = std::make_shared<FailingSink>(100000);
    Sink err;
    // Writes far more than the pipe holds after the sink has failed.
    StartOptions options = Shell("head -c 5000000 /dev/zero; echo done >&2");
    MakeCallbackRedirect(options.stdOut, sink);
    MakeCallbackRedirect(options.stdErr, err.file);
    // The child exits by itself with 0, so its output must still be read and thrown away after the
    // failure. Otherwise head would block on a full pipe and never get to "done".
    EXPECT_EQ(Create(options)->Wait(), 0);
    EXPECT_EQ(err.Text(), "done\n");
    EXPECT_LE(sink->taken, 100000u);
    // A sink that has failed is not flushed at the end.
    EXPECT_EQ(sink->flushes, 0);
    // The sink still says its output is cut: the log has no listener a caller could ask.
    ASSERT_TRUE(sink->Bad());
    EXPECT_EQ(sink->LastError().Code(), FileErrorValue(FileErrorCode::WriteFailed));
    const auto errors = logged.Take();
    // One entry, although much of the output was still to come when the sink failed.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, 4);
    EXPECT_EQ(errors[0].second.Code(), kCommunicationAbortedCode);
    // The logged error wraps the sink's own, so the reason for the broken copy is kept.
    EXPECT_EQ(Cause(errors[0].second).Code(), FileErrorValue(FileErrorCode::WriteFailed));
}

TEST(ChildProcessTest, AFailedFlushStaysOnTheSinkAndOneNotSupportedIsDropped) {
    struct Case {
        FileErrorCode flushError;
        bool bad;
    } cases[] = {{FileErrorCode::DiskFull, true}, {FileErrorCode::NotSupported, false}};
    for (const Case& c : cases) {
        auto sink = std::make_shared<FailingSink>(100000);
        // Set after construction, as the constructor takes just the room.
        sink->flushError = c.flushError;
        StartOptions options = Shell("echo whole");
        MakeCallbackRedirect(options.stdOut, sink);
        EXPECT_EQ(Create(options)->Wait(), 0);
        // "whole" and its newline make six bytes, well within the room, so the flush is the only
        // thing that can fail.
        EXPECT_EQ(sink->taken, 6u);
        EXPECT_EQ(sink->flushes, 1);
        // The sink records the error in both cases. Not being bad in the second one means that the
        // error was cleared again after the flush.
        EXPECT_EQ(sink->Bad(), c.bad) << static_cast<int>(c.flushError);
    }
}

TEST(ChildProcessTest, EnvironmentAndWorkingDirectoryOfTheChild) {
    ScratchDir scratch;
    Sink out;
    StartOptions options = Shell("pwd; printf '%s|%s\\n' \"$CHILD_A\" \"$CHILD_B\"");
    options.workingDirectory = W(scratch.Path());
    options.environment = {{u"CHILD_A", u"\u00e4 value"}, {u"CHILD_B", u""}};
    MakeCallbackRedirect(options.stdOut, out.file);
    EXPECT_EQ(Create(options)->Wait(), 0);
    // The character U+00E4 reaches the child as the two UTF-8 bytes c3 a4. The empty value adds
    // nothing behind the bar.
    EXPECT_EQ(out.Text(), scratch.Path() + "\n\xc3\xa4 value|\n");
}

TEST(ChildProcessTest, ReleasingTheControlReapsTheChild) {
    {
        Sink out;
        StartOptions options = Shell("echo bye");
        MakeCallbackRedirect(options.stdOut, out.file);
        options.stdIn.kind = kRedirectPipe;  // closed by the destructor before it waits
        auto child = Create(options);
        // Nobody calls Wait here, so the destructor has to finish the copying and reap the child.
        child.reset();
        // The sink is complete as soon as the release returns.
        EXPECT_EQ(out.Text(), "bye\n");
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST(ChildProcessTest, ManyThreadsStartChildrenAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kChildren = 100;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop variable changes while the thread runs. The
        // counter is shared and atomic.
        threads.emplace_back([t, &mismatches] {
            // A few children of each thread run at a time, their readers busy meanwhile.
            struct Running {
                std::shared_ptr<Control> child;
                Sink out, err;
                std::string tag;
            };
            std::vector<Running> running;
            for (int i = 0; i < kChildren; ++i) {
                Running r;
                // A tag such as "2.17" occurs once among all threads, so output that lands in
                // another child's sink is noticed.
                r.tag = std::to_string(t) + "." + std::to_string(i);
                StartOptions options;
                options.arguments = {u"/bin/bash", u"-c",
                                     W("echo out " + r.tag + "; echo err " + r.tag + " >&2")};
                MakeCallbackRedirect(options.stdOut, r.out.file);
                MakeCallbackRedirect(options.stdErr, r.err.file);
                // Forks of several threads overlap here. A pipe end that leaked into another
                // thread's child would stay open there after its own child has ended.
                r.child = Create(options);
                // Moving the entry moves its pointers but not the memory files, so the
                // redirections still write to the right ones.
                running.push_back(std::move(r));
                // Goes on starting children until five are running or the last one has been
                // started. A hundred children thus make 20 groups, and the second condition keeps
                // a smaller last group from being left out.
                if (running.size() < 5 && i + 1 < kChildren) continue;
                for (Running& done : running) {
                    // The order matters: || evaluates from left to right, so the sinks are read
                    // only after the wait has returned.
                    if (done.child->Wait() != 0 || done.out.Text() != "out " + done.tag + "\n" ||
                        done.err.Text() != "err " + done.tag + "\n")
                        ++mismatches;
                }
                running.clear();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Asked after the joins, since waitpid for any child could take one away from a thread that is
    // still waiting for it.
    EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace ChildProcess
