#include "core/simple_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/process.h"
#include "support/scratch_dir.h"

namespace Common {
namespace {

using Words = std::vector<std::string>;

TEST(SimpleCommandTest, ReadsTheLineAsTheShellWould) {
    const struct {
        const char* line;
        std::vector<int> piped;
        Words args;
        Words environment;
        bool joined;
        std::string directory = "";
    } cases[] = {
        {"rpm --version", {}, {"rpm", "--version"}, {}, false},
        {"  df  -k\t/tmp  ", {1}, {"df", "-k", "/tmp"}, {}, false},
        {"LANG=C dpkg -s 'rpm' 2>/dev/null", {1}, {"dpkg", "-s", "rpm"}, {"LANG=C"}, false},
        {"rpm -q sed 2>&1", {1}, {"rpm", "-q", "sed"}, {}, true},
        {"/sbin/tool x >/dev/null 2>&1", {}, {"/sbin/tool", "x"}, {}, true},
        {"tool 1>/dev/null 2>/dev/null", {}, {"tool"}, {}, false},
        // Quoting as QuoteShellArgument writes it, blanks and shell characters inside.
        {"ldd '/opt/a b'\\''c;$x|*' 2>/dev/null", {1}, {"ldd", "/opt/a b'c;$x|*"}, {}, false},
        {"tool '' a\\ b", {1}, {"tool", "", "a b"}, {}, false},
        {"A='x y' B=1 tool --name=v,w:z@h%+",
         {1},
         {"tool", "--name=v,w:z@h%+"},
         {"A=x y", "B=1"},
         false},
        // A quoted name is no assignment: the shell runs a program of that name.
        {"'A=1' tool", {}, {"A=1", "tool"}, {}, false},
        {"tool A=1", {}, {"tool", "A=1"}, {}, false},
        {"tool '2>&1'", {1}, {"tool", "2>&1"}, {}, false},
        {"tool '>'/dev/null", {}, {"tool", ">/dev/null"}, {}, false},
        // Entering a directory first, as the package queries do.
        {"cd /x && rpm -U p", {}, {"rpm", "-U", "p"}, {}, false, "/x"},
        {"cd '/a b/c' && LANG=C rpm -qp 'p.rpm' 2>&1",
         {1},
         {"rpm", "-qp", "p.rpm"},
         {"LANG=C"},
         true,
         "/a b/c"},
        {"cd / && tool", {}, {"tool"}, {}, false, "/"},
        {"cd /a/..b && tool", {}, {"tool"}, {}, false, "/a/..b"},
    };
    for (const auto& c : cases) {
        SimpleCommand command;
        ASSERT_TRUE(ParseSimpleCommand(c.line, c.piped, command)) << c.line;
        EXPECT_EQ(command.args, c.args) << c.line;
        EXPECT_EQ(command.environment, c.environment) << c.line;
        EXPECT_EQ(command.stderrToStdout, c.joined) << c.line;
        EXPECT_EQ(command.directory, c.directory) << c.line;
    }
}

TEST(SimpleCommandTest, LeavesToTheShellWhatOnlyItDoes) {
    const struct {
        const char* line;
        std::vector<int> piped;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"LANG=C", {}},
        {"LANG=C 2>&1", {}},
        // Lists, pipes, expansions, globs, substitutions, other quotes, comments.
        {"a; b", {}},
        {"a && b", {}},
        {"a | b", {}},
        {"a & b", {}},
        {"a &", {}},
        // A directory the shell may take otherwise (CDPATH, a link's parent, "-", options) or
        // more than the one command after it.
        {"cd x && rpm -U p", {}},
        {"cd ./x && tool", {}},
        {"cd /a/../b && tool", {}},
        {"cd /a/.. && tool", {}},
        {"cd - && tool", {}},
        {"cd -P /x && tool", {}},
        {"cd /x && a && b", {}},
        {"cd /x ; tool", {}},
        {"cd /x &&", {}},
        {"cd /x && cd /y && tool", {}},
        {"cd /x && exit 3", {}},
        {"cd /x && LANG=C", {}},
        {"LANG=C cd /x && tool", {}},
        {"cd /x& & tool", {}},
        {"cd '/x' '&&' tool", {}},
        {"echo $HOME", {}},
        {"tool ~/x", {}},
        {"X=~/x tool", {}},
        {"tool *.rpm", {}},
        {"tool a?", {}},
        {"tool [ab]", {}},
        {"tool {a,b}", {}},
        {"tool `id`", {}},
        {"tool \"a b\"", {}},
        {"tool #x", {}},
        {"tool (x)", {}},
        {"tool a\nb", {}},
        {"tool 'open", {}},
        {"tool \\", {}},
        {"tool !x", {}},
        // Redirections other than to /dev/null or the last join, or onto a pipe.
        {"tool >file", {}},
        {"tool 2>file", {}},
        {"tool <in", {}},
        {"tool >>/dev/null", {}},
        {"tool 2>&1 >/dev/null", {}},
        {"tool 2>/dev/null x", {}},
        {"tool >/dev/null", {1}},
        {"tool 2>/dev/null", {2}},
        {"tool 3>/dev/null", {}},
        {"tool a>/dev/null", {}},
        {"tool x>y", {}},
        // What the shell runs itself, whatever a program of that name would do.
        {"exit 3", {}},
        {"cd /tmp", {}},
        {"echo hi", {}},
        {"set -o pipefail", {}},
        {"PATH=/x tool", {}},
        {"exec tool", {}},
        {"if true", {}},
        {"LANG=C export X", {}},
        {"[ -e x ]", {}},
        {"'' x", {}},
    };
    for (const auto& c : cases) {
        SimpleCommand command;
        EXPECT_FALSE(ParseSimpleCommand(c.line, c.piped, command)) << c.line;
    }
}

// The runners give what "/bin/bash -c" gives for the same line: output, error output where the
// line joins it, environment, exit status, and 127 for a program that cannot be found.
TEST(SimpleCommandTest, RunsLikeTheShell) {
    TestSupport::ScratchDir dir("simple");
    const std::string probe = dir.Write("probe",
                                        "#!/bin/sh\n"
                                        "for a; do printf '<%s>' \"$a\"; done\n"
                                        "printf '\\nV=%s\\n' \"${V-unset}\"\n"
                                        "pwd -P\n"
                                        "echo to-stderr >&2\n"
                                        "exit \"${CODE:-0}\"\n",
                                        0755);
    const std::string quoted = QuoteShellArgument(probe);
    // Whether the line runs without the shell when its standard output is read.
    const struct {
        std::string line;
        bool direct;
    } cases[] = {
        {quoted + " a 'b c' '' d\\'e", true},
        {"V=x CODE=3 " + quoted + " 2>&1", true},
        {"V='' " + quoted + " 2>/dev/null", true},
        {quoted + " >/dev/null 2>&1", false},
        {"CODE=4 " + quoted + " 1>/dev/null", false},
        {QuoteShellArgument(dir.Path() + "/missing") + " x 2>/dev/null", true},
        {"no-such-program-here 2>/dev/null", true},
        // The command runs in the directory entered; one that cannot be entered fails the line
        // as the shell fails it and runs nothing.
        {"cd " + QuoteShellArgument(dir.Path()) + " && V=1 ./probe x", true},
        {"cd " + QuoteShellArgument(dir.Path()) + " && ./probe x 2>&1", true},
        {"cd " + QuoteShellArgument(dir.Path() + "/missing") + " && ./probe x", true},
        {"cd " + QuoteShellArgument(probe) + " && ./probe x", true},
    };
    for (const auto& c : cases) {
        SimpleCommand command;
        EXPECT_EQ(ParseSimpleCommand(c.line, {1}, command), c.direct) << c.line;
        std::string direct;
        std::string shell;
        const int directStatus = RunAndReadOutput(direct, c.line);
        const int shellStatus = RunAndReadOutputArgv(shell, {"/bin/bash", "-c", c.line});
        EXPECT_EQ(directStatus, shellStatus) << c.line;
        EXPECT_EQ(direct, shell) << c.line;
    }
}

// With the parent's own handles kept, a redirection of one to /dev/null is the process's to
// make: the child gets the same handles as from "/bin/bash -c", from a spawn or a fork alike.
TEST(SimpleCommandTest, KeptHandlesGoToDevNullAsTheLineSays) {
    TestSupport::ScratchDir dir("simple-kept");
    const std::string report = dir.Path() + "/handles";
    const std::string probe =
        QuoteShellArgument(dir.Write("probe",
                                     "#!/bin/sh\n"
                                     "for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done >\"$1\"\n",
                                     0755)) +
        " " + QuoteShellArgument(report);
    const struct {
        std::string redirections;
        std::vector<int> toNull;
    } cases[] = {
        {"", {}},
        {" >/dev/null 2>&1", {1}},
        {" 1>/dev/null", {1}},
        {" 2>/dev/null", {2}},
        {" >/dev/null 2>/dev/null", {2, 1}},
        {" 2>&1", {}},
    };
    const auto handles = [&](const std::string& line, bool shell, bool fork) {
        LinuxProcess process;
        if (shell) {
            process.SetCommandLine(line);
        } else {
            for (const std::string& entry : SetCommandOf(process, line, {}, nullptr, {0, 1, 2}))
                process.SetEnv(entry);
        }
        process.SetKeepStandardHandles(true);
        // A pipe above the standard handles takes the fork's way.
        int32_t extra = -1;
        if (fork) process.AddPipe(5, &extra, kPipeOutput);
        const pid_t pid = process.Start();
        EXPECT_GT(pid, 0) << line;
        if (extra != -1) close(extra);
        EXPECT_EQ(WaitProcess(pid), 0) << line;
        process.ClearPid();
        std::ifstream in(report);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    for (const auto& c : cases) {
        const std::string line = probe + c.redirections;
        SimpleCommand command;
        ASSERT_TRUE(ParseSimpleCommand(line, {}, command, {0, 1, 2})) << line;
        EXPECT_EQ(command.toNull, c.toNull) << line;
        for (const bool fork : {false, true}) {
            const std::string expected = handles(line, true, fork);
            EXPECT_NE(expected, "") << line;
            EXPECT_EQ(handles(line, false, fork), expected) << line << (fork ? " (fork)" : "");
        }
    }
}

// A program named without a path is found where the shell finds it: in a PATH the child's
// environment edits or the line's assignment give.
TEST(SimpleCommandTest, FindsTheProgramInThePathTheShellSearches) {
    TestSupport::ScratchDir dir("simple-path");
    dir.Write("own-probe-tool", "#!/bin/sh\necho found\n", 0755);
    const std::string path = "PATH=" + dir.Path() + ":/usr/bin:/bin";
    const char* const environment[] = {path.c_str(), nullptr};
    std::string output;
    EXPECT_EQ(RunAndReadOutput(output, "own-probe-tool 2>/dev/null", false, environment), 0);
    EXPECT_EQ(output, "found\n");
    EXPECT_EQ(RunAndReadOutput(output, path + " own-probe-tool"), 0);
    EXPECT_EQ(output, "found\n");
}

}  // namespace
}  // namespace Common
