/*
 * Starts real programs through a ForkContext and checks what the child received or which error
 * came back. A context is filled with arguments, directory, variables and redirections,
 * ForkProcess turns it into a pid or throws, and WaitChild turns the pid into a status. Pipes are
 * asked for before the fork and their parent ends are taken after it. Tests that give up the user,
 * lower the descriptor limit or close standard handles do so inside RunInChild, so the test
 * program keeps its own. NoChildLeft looks at the whole process, so children must be reaped before
 * it is asked.
 */
#include "files/child_fork.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "files/posix_test_support.h"
#include "support/run_in_child.h"

namespace ChildProcess {
namespace {

using FilesTest::Cause;
using FilesTest::PosixCode;
using FilesTest::ScratchDir;
using FilesTest::W;

// Order and count are kept: element 0 is the program to run, the rest are its arguments.
std::vector<TextPair> Args(const std::vector<std::string>& args) {
    std::vector<TextPair> result;
    for (const std::string& arg : args) result.emplace_back(W(arg));
    return result;
}

std::string U8(const char16_t* text) {
    return text ? Common::Utf16PtrToUtf8(text) : "<none>";
}

// Reads until the end of data, which a pipe delivers once the last copy of its write end is
// closed, wherever that copy is held. The descriptor stays open for the caller to close. A read
// error ends the loop like the end of data does, with the text so far returned.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is not the end of the data.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// True when this process has no child left, waited for or not.
bool NoChildLeft() {
    // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that has ended, so
    // -1 with ECHILD is the one answer that means none. An ended child found here is reaped by the
    // call, so a second check could pass where the first failed.
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The error ForkProcess throws for the context, or success when it started a child (which is
// then waited for).
Common::Error ForkError(ForkContext& context) {
    try {
        // A start that succeeds against expectation is reaped here, so it cannot disturb a later
        // NoChildLeft.
        WaitChild(ForkProcess(context), 0);
    } catch (const Common::Error& error) {
        return error;
    }
    return {};
}

// Runs the arguments with stdout on a pipe and returns what they wrote and their status.
std::pair<std::string, int32_t> RunCaptured(ForkContext& context) {
    context.SetPipe(kStdout);
    const pid_t pid = ForkProcess(context);
    const int out = context.TakeParentEnd(kStdout);
    // Read before waiting: a child that writes more than the pipe holds would block in write and
    // never end if the wait came first.
    std::string text = ReadAll(out);
    close(out);
    return {text, WaitChild(pid, 0)};
}

// Parses the probe's "fd target" lines.
std::map<int, std::string> ParseDescriptors(const std::string& text) {
    // The text "0 /dev/null\n1 pipe:[7]\n" gives {0: "/dev/null", 1: "pipe:[7]"}: atoi stops at
    // the space and the target is what follows it. A last line without a newline is still taken,
    // and a descriptor listed twice keeps its later target.
    std::map<int, std::string> result;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eol = text.find('\n', pos);
        const std::string line = text.substr(pos, eol - pos);
        result[atoi(line.c_str())] = line.substr(line.find(' ') + 1);
        pos = eol == std::string::npos ? text.size() : eol + 1;
    }
    return result;
}

std::string Target(int fd) {
    // readlink does not terminate its result. The zeroed buffer with one byte held back does, even
    // for a target that fills it.
    char target[4096] = {};
    return readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) >= 0
               ? target
               : "";
}

TEST(ForkProtocolTest, StartFailuresNameTheFailedCallAndLeaveNoChild) {
    ScratchDir scratch;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void(ForkContext&)> setup;
        const char* call;
        std::string file;  // "" when the error has none
        int errnum;
    };
    const std::string missingDir = scratch / "missing";
    // Rows without a setup function leave the standard handles as they are; in the others the
    // function adds the one redirection that makes the start fail.
    const std::vector<Case> cases = {
        {"program not on PATH", {"no-such-program-4711", "-a"}, {}, "execvp", "", ENOENT},
        {"program path missing", {scratch / "nothing"}, {}, "execvp", "", ENOENT},
        {"working directory missing", {"true"}, {}, "chdir", missingDir, ENOENT},
        {"stdout file in a missing directory",
         {"true"},
         [&](ForkContext& c) { c.SetFile(kStdout, TextPair(W(missingDir + "/out"))); },
         "open",
         missingDir + "/out",
         ENOENT},
        {"stdin file missing",
         {"true"},
         [&](ForkContext& c) { c.SetFile(kStdin, TextPair(W(scratch / "in"))); },
         "open",
         scratch / "in",
         ENOENT},
        {"stderr file is a directory",
         {"true"},
         [&](ForkContext& c) { c.SetFile(kStderr, TextPair(W(scratch.Path()))); },
         "open",
         scratch.Path(),
         EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is given only in the chdir row. Elsewhere it is empty, so that the later
        // step is the one that fails.
        const bool chdirCase = std::string(c.call) == "chdir";
        ForkContext context(Args(c.args), TextPair(chdirCase ? W(missingDir) : u""), {});
        if (c.setup) c.setup(context);
        const Common::Error error = ForkError(context);
        EXPECT_EQ(error.Code(), kLaunchFailedCode);
        EXPECT_EQ(FilesTest::Param(error, "libcCall"), c.call);
        EXPECT_EQ(U8(error.WideParam("file")), c.file.empty() ? "<none>" : c.file);
        // The list of names shows that "file" is left out altogether when no path is involved, not
        // merely set to an empty text.
        EXPECT_EQ(std::string(error.FieldNames()),
                  c.file.empty() ? "cmdline,libcCall,$module" : "cmdline,libcCall,file,$module");
        EXPECT_EQ(PosixCode(Cause(error)), c.errnum);
        // These calls fail in the child after the fork, and the parent learns of it through the
        // result pipe. The error therefore names the function that reads the pipe, whereas a call
        // that fails in the parent names ForkProcess.
        EXPECT_EQ(FilesTest::Function(error), "GetResultFromPipe");
        EXPECT_EQ(Common::Utf16PtrToUtf8(error.Text().c_str()),
                  "Cannot launch child process due to platform API error.");
        // No pid is returned for a failed start, so ForkProcess itself has to reap the child
        // before it throws.
        EXPECT_TRUE(NoChildLeft());
    }
}

TEST(ForkProtocolTest, CommandLineOfTheErrorIsJoinedAndMasked) {
    ForkContext context(
        Args({"no-such-program-4711", "-a", "--password", "hunter2", "-wsecret", "--token=abc"}),
        TextPair(), {});
    const Common::Error error = ForkError(context);
    // Secrets are masked in three forms: as the argument after an option, glued to -w, and behind
    // an equals sign. The option names stay readable, and "-a" is untouched.
    EXPECT_EQ(U8(error.WideParam("cmdline")),
              "[no-such-program-4711,-a,--password,***,-w***,--token=***]");
}

TEST(ForkProtocolTest, OutputFileThatCannotBeWrittenIsReported) {
    ScratchDir scratch;
    // The child may run as another user, who must be able to pass through the scratch directory.
    // Then the mode of "locked" alone decides whether the file can be made.
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
    const std::string locked = scratch / "locked";
    // Mode 0555 lets anyone enter and list the directory but not create a file in it, which gives
    // EACCES for a user other than root.
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    const std::string out = locked + "/out";
    // Giving up root cannot be undone, so it happens in a process of its own. The group goes
    // first, since a process that is no longer root may not change it.
    const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        // Root writes anywhere: the child that starts the program runs as nobody.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
        ForkContext context(Args({"true"}), TextPair(), {});
        context.SetNullDevice(kStdin);
        context.SetFile(kStdout, TextPair(W(out)));
        const Common::Error error = ForkError(context);
        EXPECT_EQ(error.Code(), kLaunchFailedCode);
        EXPECT_EQ(FilesTest::Param(error, "libcCall"), "open");
        EXPECT_EQ(U8(error.WideParam("file")), out);
        EXPECT_EQ(PosixCode(Cause(error)), EACCES);
        EXPECT_TRUE(NoChildLeft());
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

TEST(ForkProtocolTest, ParentFailureOfPipeIsReportedWithoutChild) {
    const TestSupport::ChildResult child = TestSupport::RunInChild([] {
        // With no descriptor left, the result pipe cannot be made.
        // One failed start first, while descriptors are left: the undefined-behaviour
        // sanitizer's first type check of each class needs a pipe of its own.
        ForkContext warmUp(Args({"no-such-program-4711"}), TextPair(), {});
        EXPECT_EQ(ForkError(warmUp).Code(), kLaunchFailedCode);
        ForkContext context(Args({"true"}), TextPair(), {});
        // A low limit keeps the number of descriptors needed to use them all up small. It applies
        // to this process and ends with it.
        const rlimit few{32, 32};
        setrlimit(RLIMIT_NOFILE, &few);
        std::vector<int> held;
        // Opens until the limit is reached and open fails, so the next call that needs a
        // descriptor fails as well.
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
        const Common::Error error = ForkError(context);
        // Released before the checks, so that whatever they open finds a free number.
        for (int fd : held) close(fd);
        EXPECT_EQ(error.Code(), kLaunchFailedCode);
        EXPECT_EQ(FilesTest::Param(error, "libcCall"), "pipe");
        EXPECT_EQ(PosixCode(Cause(error)), EMFILE);
        EXPECT_EQ(FilesTest::Function(error), "ForkProcess");
        EXPECT_TRUE(NoChildLeft());
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

TEST(ForkProtocolTest, ChildGetsOnlyItsStandardHandles) {
    // Descriptors of the parent without close-on-exec, one far above the rest.
    std::vector<int> extra;
    for (int i = 0; i < 20; ++i) extra.push_back(open("/dev/null", O_RDONLY));
    // F_DUPFD takes the lowest free number from 900 up and leaves close-on-exec off. The wide gap
    // below it catches a cleanup that stops at the first unused number.
    extra.push_back(fcntl(extra.front(), F_DUPFD, 900));

    {
        SCOPED_TRACE("stdout on a pipe, stderr joined to it");
        ForkContext context(Args({PROCESS_PROBE, "fds"}), TextPair(), {});
        context.JoinStderr();
        context.SetPipe(kStderr);  // not made: stderr follows stdout
        const auto [text, status] = RunCaptured(context);
        EXPECT_EQ(status, 0);
        // A joined stderr has no pipe of its own, so there is no parent end to hand out.
        EXPECT_EQ(context.TakeParentEnd(kStderr), -1);
        const auto fds = ParseDescriptors(text);
        // Exactly three entries: none of the 21 extra descriptors reached the program.
        ASSERT_EQ(fds.size(), 3u) << text;
        EXPECT_EQ(fds.at(0), Target(0));
        EXPECT_EQ(fds.at(1).rfind("pipe:", 0), 0u) << fds.at(1);
        // The link text of a pipe holds its inode number, so equal texts mean the same pipe and
        // not just two pipes.
        EXPECT_EQ(fds.at(2), fds.at(1));
    }
    {
        SCOPED_TRACE("null device on stdin and stderr");
        ForkContext context(Args({PROCESS_PROBE, "fds"}), TextPair(), {});
        context.SetNullDevice(kStdin);
        context.SetNullDevice(kStderr);
        const auto [text, status] = RunCaptured(context);
        const auto fds = ParseDescriptors(text);
        ASSERT_EQ(fds.size(), 3u) << text;
        EXPECT_EQ(fds.at(0), "/dev/null");
        EXPECT_EQ(fds.at(2), "/dev/null");
    }
    {
        SCOPED_TRACE("everything inherited");
        // The probe writes to the stdout it inherits. RunInChild captures that stream, so the list
        // can be read from its result.
        const TestSupport::ChildResult child = TestSupport::RunInChild([] {
            ForkContext context(Args({PROCESS_PROBE, "fds"}), TextPair(), {});
            return WaitChild(ForkProcess(context), 0);
        });
        EXPECT_EQ(child.exitCode, 0);
        const auto fds = ParseDescriptors(child.out);
        ASSERT_EQ(fds.size(), 3u) << child.out;
        EXPECT_EQ(fds.at(1).rfind("pipe:", 0), 0u);  // the capture of RunInChild
    }
    for (int fd : extra) close(fd);
}

TEST(ForkProtocolTest, FilesOnStandardHandles) {
    ScratchDir scratch;
    ASSERT_EQ(FilesTest::Sh("printf 'line one\\nline two\\n' > in", scratch.Path()), "");
    ForkContext context(Args({"/bin/bash", "-c", "cat; echo err >&2"}), TextPair(), {});
    context.SetFile(kStdin, TextPair(W(scratch / "in")));
    context.SetFile(kStdout, TextPair(W(scratch / "out")));
    context.SetFile(kStderr, TextPair(W(scratch / "err")));
    // The output file exists with other text before the start. None of it may show up in the
    // result, so the child's output must not be appended.
    ASSERT_EQ(FilesTest::Sh("echo old old old > out", scratch.Path()), "");
    EXPECT_EQ(WaitChild(ForkProcess(context), 0), 0);
    EXPECT_EQ(FilesTest::Sh("cat out", scratch.Path()), "line one\nline two\n");
    EXPECT_EQ(FilesTest::Sh("cat err", scratch.Path()), "err\n");
    // "err" did not exist before, so its mode is the one the start created it with.
    EXPECT_EQ(FilesTest::ShLine("stat -c %a out err", scratch.Path()), "644\n644");
}

TEST(ForkProtocolTest, EnvironmentAndWorkingDirectory) {
    ScratchDir scratch;
    ASSERT_EQ(FilesTest::Sh("mkdir bin && printf '#!/bin/sh\\necho from-path-dir\\n' > bin/tool "
                            "&& chmod +x bin/tool",
                            scratch.Path()),
              "");
    {
        SCOPED_TRACE("variables on top of the inherited ones, directory changed");
        std::map<TextPair, TextPair> environment;
        environment.emplace(TextPair(u"CHILD_FORK_A"), TextPair(u"first value"));
        environment.emplace(TextPair(u"HOME"), TextPair(u"/nowhere"));
        TestSupport::ChildOptions options;
        options.env = {{"USER_X", "kept"}};
        // The context is built out here, where USER_X is not set by the test, but forked inside
        // RunInChild, where it is. The value "kept" shows that the inherited variables are those
        // present at the fork.
        ForkContext context(Args({"/bin/bash", "-c", "pwd; echo \"$CHILD_FORK_A|$HOME|$USER_X\""}),
                            TextPair(W(scratch.Path())), std::move(environment));
        const TestSupport::ChildResult child = TestSupport::RunInChild(
            [&] {
                const auto [text, status] = RunCaptured(context);
                // The three values are a variable added, one replaced and one inherited.
                EXPECT_EQ(text, scratch.Path() + "\nfirst value|/nowhere|kept\n");
                return status;
            },
            options);
        EXPECT_EQ(child.exitCode, 0);
    }
    {
        SCOPED_TRACE("a PATH of the child's own is searched");
        std::map<TextPair, TextPair> environment;
        // PATH holds nothing but this directory. The script still runs, because its interpreter is
        // named by an absolute path and echo is built into the shell.
        environment.emplace(TextPair(u"PATH"), TextPair(W(scratch / "bin")));
        ForkContext context(Args({"tool"}), TextPair(), std::move(environment));
        const auto [text, status] = RunCaptured(context);
        EXPECT_EQ(text, "from-path-dir\n");
        EXPECT_EQ(status, 0);
    }
    {
        SCOPED_TRACE("relative PATH elements are never tried");
        std::map<TextPair, TextPair> environment;
        environment.emplace(TextPair(u"PATH"), TextPair(u"bin"));
        // The working directory is the scratch directory, so "bin/tool" would be found if the
        // relative element were tried from there.
        ForkContext context(Args({"tool"}), TextPair(W(scratch.Path())), std::move(environment));
        const Common::Error error = ForkError(context);
        EXPECT_EQ(FilesTest::Param(error, "libcCall"), "execvp");
    }
    {
        SCOPED_TRACE("a name setenv refuses");
        std::map<TextPair, TextPair> environment;
        // setenv gives EINVAL for a name with an equals sign. The start ends there instead of
        // running the program without the variable.
        environment.emplace(TextPair(u"BAD=NAME"), TextPair(u"x"));
        ForkContext context(Args({"true"}), TextPair(), std::move(environment));
        const Common::Error error = ForkError(context);
        EXPECT_EQ(FilesTest::Param(error, "libcCall"), "setenv");
        EXPECT_EQ(PosixCode(Cause(error)), EINVAL);
        EXPECT_TRUE(NoChildLeft());
    }
}

TEST(ForkProtocolTest, ParentWithClosedStandardHandlesKeepsThePipesApart) {
    const TestSupport::ChildResult child = TestSupport::RunInChild([] {
        // Without 0 and 2 the first pipes would get those numbers back.
        close(0);
        close(2);
        ForkContext context(Args({"/bin/bash", "-c", "echo out; echo err >&2"}), TextPair(), {});
        context.SetPipe(kStderr);
        context.SetPipe(kStdout);
        const pid_t pid = ForkProcess(context);
        const int out = context.TakeParentEnd(kStdout);
        const int err = context.TakeParentEnd(kStderr);
        // Parent ends above 2 show that the pipes were kept off the standard numbers. An end
        // sitting on 0, 1 or 2 could be overwritten while the child's handles are put in place.
        EXPECT_GT(out, 2);
        EXPECT_GT(err, 2);
        // Reading one stream to its end before the other works because the few bytes on stderr fit
        // into the pipe.
        EXPECT_EQ(ReadAll(out), "out\n");
        EXPECT_EQ(ReadAll(err), "err\n");
        close(out);
        close(err);
        EXPECT_EQ(WaitChild(pid, 0), 0);

        // "/dev/null" opened for stdin comes back as 0 itself and must stay there.
        ForkContext null(Args({"/bin/bash", "-c", "readlink /proc/$$/fd/0"}), TextPair(), {});
        null.SetNullDevice(kStdin);
        const auto [text, status] = RunCaptured(null);
        EXPECT_EQ(text, "/dev/null\n");
        return status;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

TEST(WaitChildTest, StatusesAndTimeOuts) {
    struct Case {
        const char* script;
        uint32_t timeout;
        int32_t status;
    };
    // A normal end gives the exit code, an end by signal the signal number: 11 for SEGV, 15 for
    // TERM, 9 for KILL. Timeout 0 sets no limit. With exec, sleep takes the place of bash and gets
    // the signal itself, and an ignored TERM stays ignored across exec, so the last row needs
    // KILL.
    const Case cases[] = {
        {"exit 2", 0, 2},
        {"exit 0", 100, 0},
        {"ulimit -c 0; kill -SEGV $$", 0, 11},
        {"exec sleep 30", 100, 15},
        {"trap '' TERM; exec sleep 30", 100, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ForkContext context(Args({"/bin/bash", "-c", c.script}), TextPair(), {});
        EXPECT_EQ(WaitChild(ForkProcess(context), c.timeout), c.status);
    }
    // For waitpid, -1 means any child. Here it stands for no child and must not collect one.
    EXPECT_EQ(WaitChild(-1, 0), -1);
    EXPECT_TRUE(NoChildLeft());
    EXPECT_EQ(WaitChild(getpid(), 0), -1);  // not a child
}

TEST(WaitChildTest, OverdueChildGetsThreeTermsThenKill) {
    ScratchDir scratch;
    // The script first installs its handler and then writes "r", so a non-empty log means that
    // TERM can no longer end it.
    const std::string log = scratch / "terms";
    // Notes every TERM it receives and outlives them all.
    const std::string script =
        "import os, signal\n"
        "fd = os.open(" +
        std::string("'") + log +
        "', os.O_WRONLY | os.O_CREAT | os.O_APPEND)\n"
        "signal.signal(signal.SIGTERM, lambda *a: os.write(fd, b't'))\n"
        "os.write(fd, b'r')\n"
        "while True: signal.pause()\n";
    ForkContext context(Args({"/usr/bin/python3", "-c", script}), TextPair(), {});
    const pid_t pid = ForkProcess(context);
    // Without this wait the first TERM could arrive while Python is still starting and end it with
    // status 15. The file may not exist yet, hence the silenced cat and "|| true".
    while (FilesTest::ShLine("cat " + Common::QuoteShellArgument(log) + " 2>/dev/null || true")
               .empty())
        usleep(10000);
    EXPECT_EQ(WaitChild(pid, 100), 9);
    // One "r" for ready and one "t" for each TERM handled. KILL cannot be caught and leaves no
    // mark.
    EXPECT_EQ(FilesTest::ShLine("cat " + Common::QuoteShellArgument(log)), "rttt");
}

}  // namespace
}  // namespace ChildProcess
