/*
 * Starts real programs to check how children are launched, connected, waited for and found through
 * PATH. The common path is to configure a LinuxProcess, call Start, write to and close the input
 * end, read the output to its end, then call WaitProcess and ClearPid. Reading comes before
 * waiting, because a child blocked on a full pipe would never exit. Tests that close standard
 * descriptors, change directory or replace the process do so inside RunInChild, which hands back
 * the exit code, signal and output and leaves the test runner as it was.
 */
#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/command.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

namespace Common {
namespace {

// The parent's open descriptors and what they refer to.
std::map<int, std::string> OpenDescriptors() {
    std::map<int, std::string> result;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return result;
    while (const dirent* entry = readdir(dir)) {
        // Leaves out "." and ".." and the descriptor of this scan, which is closed before the map
        // is used.
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no NUL; the zeroed buffer and the byte held back keep the target
        // terminated. An entry that can't be read is left out.
        if (readlink(link.c_str(), target, sizeof target - 1) >= 0)
            result[atoi(entry->d_name)] = target;
    }
    closedir(dir);
    return result;
}

// Returns at end of file, which a pipe reaches only when the last copy of its write end is closed.
// A write end left open in the parent would therefore make this wait forever. The descriptor stays
// open for the caller to close.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        // A signal may interrupt read before data arrives, so that is tried again; another error
        // ends the loop with the text read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Parses the probe's "fd target" lines.
std::map<int, std::string> ParseDescriptors(const std::string& text) {
    std::map<int, std::string> result;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eol = text.find('\n', pos);
        // A last line without a newline works too: eol is npos, and substr stops at the end of the
        // text.
        const std::string line = text.substr(pos, eol - pos);
        const size_t blank = line.find(' ');
        // atoi stops at the blank, so "1 pipe:[77]" gives key 1 and "pipe:[77]". Only the first
        // blank splits, so a target may hold blanks.
        result[atoi(line.c_str())] = line.substr(blank + 1);
        pos = eol == std::string::npos ? text.size() : eol + 1;
    }
    return result;
}

// Descriptors the test opens without close-on-exec, so that a child would inherit them.
class InheritableDescriptors {
  public:
    // The count must be at least 1, because the extra descriptor is a copy of the first. F_DUPFD
    // picks the lowest free number from 1000 up and leaves close-on-exec off.
    explicit InheritableDescriptors(int count) {
        for (int i = 0; i < count; ++i) fds_.push_back(open("/dev/null", O_RDONLY));
        // One far above the rest, where a loop up to the highest open number would stop early.
        fds_.push_back(fcntl(fds_.front(), F_DUPFD, 1000));
    }
    ~InheritableDescriptors() {
        for (int fd : fds_) close(fd);
    }
    size_t Count() const { return fds_.size(); }

  private:
    std::vector<int> fds_;
};

// ---- descriptors of the child ----------------------------------------------------------------

struct StartCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    bool shell;  // through "/bin/bash" "-c" or as an argument vector
    bool bare = false;  // the vector names the program bare, found through PATH by the fork path
};

// The same check runs once for each way of starting a program, so that the ways can't drift apart
// in what they leave open.
class ChildDescriptorsTest : public testing::TestWithParam<StartCase> {};

TEST_P(ChildDescriptorsTest, OnlyStandardHandlesReachTheChild) {
    InheritableDescriptors extra(50);
    ASSERT_EQ(extra.Count(), 51u);
    // A bare name is searched in PATH: a directory holding a link to the probe comes first.
    TestSupport::ScratchDir bin;
    // Copied into a string at once, because setenv may invalidate the pointer getenv returned.
    const std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
    const std::string bareName = "agent_fd_probe";
    if (GetParam().bare) {
        ASSERT_EQ(symlink(PROCESS_PROBE, (bin.Path() + "/" + bareName).c_str()), 0);
        setenv("PATH", (bin.Path() + ":" + savedPath).c_str(), 1);
    }
    int32_t out = 1;
    // In the shell case, exec makes the shell become the probe, so the list shows the descriptors
    // of the very process that was started. No variables are passed for input and errors, which is
    // why 0 and 2 are expected on /dev/null.
    const pid_t pid =
        GetParam().shell
            ? StartProcess((std::string("exec ") + PROCESS_PROBE + " fds").c_str(), false, nullptr,
                           &out, nullptr)
            : StartProcessArgv({GetParam().bare ? bareName : std::string(PROCESS_PROBE), "fds"},
                               false, nullptr, &out, nullptr);
    // Restored before the assertions below, which could leave the test early and keep the changed
    // PATH for later tests.
    if (GetParam().bare) setenv("PATH", savedPath.c_str(), 1);
    ASSERT_NE(pid, -1);
    ASSERT_GE(out, 0);
    const std::string text = ReadAll(out);
    close(out);
    EXPECT_EQ(WaitProcess(pid), 0);

    const std::map<int, std::string> fds = ParseDescriptors(text);
    // The probe leaves out its own directory descriptor, so exactly the three standard ones
    // remain, although the parent holds 51 more that can be inherited.
    ASSERT_EQ(fds.size(), 3u) << text;
    EXPECT_EQ(fds.at(0), "/dev/null");
    // rfind with position 0 tests for a prefix; the number after "pipe:" differs from run to run.
    EXPECT_EQ(fds.at(1).rfind("pipe:", 0), 0u) << fds.at(1);
    EXPECT_EQ(fds.at(2), "/dev/null");
}

INSTANTIATE_TEST_SUITE_P(Runners, ChildDescriptorsTest,
                         testing::Values(StartCase{"Shell", true}, StartCase{"Argv", false},
                                         StartCase{"BareName", false, true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(LinuxProcessTest, InputAndOutputPipesLeaveOnlyTheParentEnds) {
    const std::map<int, std::string> before = OpenDescriptors();
    int32_t in = 0;
    int32_t out = 1;
    const pid_t pid = StartProcess("cat", false, &in, &out, nullptr);
    ASSERT_NE(pid, -1);
    std::map<int, std::string> after = OpenDescriptors();
    // Each pipe leaves one end in the parent. If the child's ends stayed open here too, the count
    // would be higher and ReadAll below would not see the end of the output.
    ASSERT_EQ(after.size(), before.size() + 2);
    ASSERT_EQ(after.count(in), 1u);
    ASSERT_EQ(after.count(out), 1u);
    // The returned numbers must be new ones, not the 0 and 1 the variables started with.
    EXPECT_EQ(before.count(in) + before.count(out), 0u);

    const std::string data = "through the child and back\n";
    ASSERT_EQ(write(in, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // cat ends at the end of its input, so this close must come before ReadAll; otherwise both
    // sides would wait for each other.
    close(in);
    EXPECT_EQ(ReadAll(out), data);
    close(out);
    EXPECT_EQ(WaitProcess(pid), 0);
}

TEST(LinuxProcessTest, PipesStillConnectWhenTheParentRunsWithoutStandardHandles) {
    // Without 0 and 1, pipe() hands out exactly the numbers the child's pipes must end up on.
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        // Taken while 0 and 1 are still open: dup returns the lowest free number, so a later copy
        // could land on 0 and spoil the setup. The report goes out through this copy because
        // standard output is about to be closed.
        const int savedErr = dup(2);
        close(0);
        close(1);
        int32_t in = 0;
        int32_t out = 1;
        const pid_t pid = StartProcess("tr a-z A-Z", false, &in, &out, nullptr);
        // The different return values show in the exit code which step failed.
        if (pid == -1) return 1;
        const std::string data = "upper";
        if (write(in, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return 2;
        close(in);
        const std::string text = ReadAll(out);
        close(out);
        const int status = WaitProcess(pid);
        dprintf(savedErr, "[%s] %d\n", text.c_str(), status);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "[UPPER] 0\n");
}

TEST(LinuxProcessTest, PipeEndOnAnotherPipesTargetNumberIsMovedAside) {
    // With 3 and up free, the input pipe of descriptor 6 gets its read end on 5, the very
    // number the output pipe is to be connected to.
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        // Frees the numbers from 3 up, so that the pipes below get predictable ones.
        close_range(3, ~0u, 0);
        int32_t out = -1;
        int32_t in = -1;
        LinuxProcess process;
        process.SetCommandLine("cat <&6 >&5");
        // The order of these two calls matters. The first pipe takes 3 and 4, the second 5 and 6.
        // Putting 4 on 5 in the child would overwrite the read end that still has to become 6, so
        // that end must be moved first.
        process.AddPipe(5, &out, kPipeOutput);
        process.AddPipe(6, &in, kPipeInput);
        const pid_t pid = process.Start();
        if (pid == -1) return 1;
        // From here the pid is waited for by hand, and the destructor no longer waits for it.
        process.ClearPid();
        if (write(in, "moved", 5) != 5) return 2;
        close(in);
        const std::string text = ReadAll(out);
        close(out);
        printf("[%s] %d\n", text.c_str(), WaitProcess(pid));
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "[moved] 0\n");
}

TEST(LinuxProcessTest, StderrToStdoutAndKeptHandles) {
    int32_t out = 1;
    LinuxProcess process;
    process.SetCommandLine("echo one; echo two >&2");
    process.SetStderrToStdout(true);
    process.AddPipe(1, &out, kPipeOutput);
    const pid_t pid = process.Start();
    ASSERT_NE(pid, -1);
    // Both commands write to the same pipe one after the other, so the order of the lines is
    // fixed.
    EXPECT_EQ(ReadAll(out), "one\ntwo\n");
    close(out);
    EXPECT_EQ(WaitProcess(pid), 0);
    // WaitProcess has already reaped the child. Without this call the object would still hold the
    // pid and its destructor would report a missing wait.
    process.ClearPid();
}

TEST(LinuxProcessTest, WorkingDirectory) {
    int32_t out = 1;
    LinuxProcess process;
    // Run as a program of its own and not as a shell builtin, so the output shows the directory
    // the process really started in.
    process.SetArguments({"/bin/pwd"});
    process.SetWorkingDirectory("/proc");
    process.AddPipe(1, &out, kPipeOutput);
    const pid_t pid = process.Start();
    ASSERT_NE(pid, -1);
    EXPECT_EQ(ReadAll(out), "/proc\n");
    close(out);
    EXPECT_EQ(WaitProcess(pid), 0);
    process.ClearPid();
}

TEST(LinuxProcessTest, FailureInTheChildIsExitStatus127) {
    LinuxProcess process;
    process.SetCommandLine("true");
    process.SetWorkingDirectory("/nonexistent/directory");
    const pid_t pid = process.Start();
    // The directory is changed in the child, after Start has a pid to return. The caller therefore
    // learns of the failure from the exit status alone, and "true" itself would have given 0.
    ASSERT_NE(pid, -1);
    EXPECT_EQ(WaitProcess(pid), 127);
    process.ClearPid();
}

// A text holding a NUL would reach the child cut there: refused with EINVAL, nothing started.
TEST(LinuxProcessTest, TextsWithNulAreRefused) {
    TestSupport::ScratchDir dir("nul");
    // Each row is built so that the text cut at its NUL would still be a working touch command;
    // the file appearing would prove that something ran.
    const std::string marker = dir.Path() + "/ran";
    const std::string touch = "touch '" + marker + "'";
    // The length is needed: built from the literal alone, the string would be empty and the rows
    // would hold no NUL.
    const std::string nul("\0", 1);
    const struct {
        const char* name;
        std::function<void(LinuxProcess&)> setUp;
    } kCases[] = {
        {"command line", [&](LinuxProcess& p) { p.SetCommandLine(touch + nul + "x"); }},
        {"argument",
         [&](LinuxProcess& p) {
             p.SetArguments({"touch", marker + nul + "x"});
         }},
        {"working directory",
         [&](LinuxProcess& p) {
             p.SetCommandLine(touch);
             p.SetWorkingDirectory(dir.Path() + nul + "/elsewhere");
         }},
        {"environment entry",
         [&](LinuxProcess& p) {
             p.SetCommandLine(touch);
             p.SetEnv("AGENT_TEST_VALUE=a" + nul + "b");
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        LinuxProcess process;
        c.setUp(process);
        // Cleared so that EINVAL can't be left over from an earlier row.
        errno = 0;
        EXPECT_EQ(process.Start(), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

// Start refuses a process with neither a command line nor arguments, and one with both. A null
// variable given to AddPipe is milder: it is reported, but the command still runs and exits with
// 0. The reports go to standard error, so a child is used to capture them.
TEST(LinuxProcessTest, ContradictoryConfigurationsAreRefused) {
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        LinuxProcess neither;
        EXPECT_EQ(neither.Start(), -1);
        LinuxProcess both;
        both.SetCommandLine("true");
        both.SetArguments({"/bin/true"});
        EXPECT_EQ(both.Start(), -1);
        LinuxProcess noVariable;
        noVariable.AddPipe(1, nullptr, kPipeOutput);
        noVariable.SetCommandLine("true");
        const pid_t pid = noVariable.Start();
        EXPECT_NE(pid, -1);
        EXPECT_EQ(WaitProcess(pid), 0);
        noVariable.ClearPid();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find("!\"both cmdline and args is set or empty\""), std::string::npos);
    EXPECT_NE(result.err.find("!\"NewFd\""), std::string::npos);
}

TEST(LinuxProcessTest, DestroyingAnUnwaitedChildWaitsForIt) {
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        // Declared outside the block so that it can be checked after the object is gone.
        pid_t pid;
        {
            LinuxProcess process;
            process.SetCommandLine("exit 0");
            pid = process.Start();
            EXPECT_NE(pid, -1);
        }
        // Already reaped by the destructor.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
        // ECHILD means there is no such child left to wait for; a child still running would have
        // made waitpid return 0.
        EXPECT_EQ(errno, ECHILD);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    // The destructor reports the forgotten wait as well as making up for it.
    EXPECT_NE(result.err.find("!\"Wait() method is not called\""), std::string::npos);
}

TEST(WaitProcessTest, ExitStatusSignalAndUnknownPid) {
    LinuxProcess exits;
    exits.SetCommandLine("exit 42");
    EXPECT_EQ(WaitProcess(exits.Start()), 42);
    exits.ClearPid();

    LinuxProcess killed;
    // $$ is the shell's own pid, so the started process dies by the signal. The result is -1 and
    // not the 128 + 9 a shell would report.
    killed.SetCommandLine("kill -KILL $$");
    EXPECT_EQ(WaitProcess(killed.Start()), -1);
    killed.ClearPid();

    // The test's own pid is not its child, so the wait fails. A caller can't tell this -1 from
    // death by a signal.
    EXPECT_EQ(WaitProcess(getpid()), -1);
}

// ---- environment ------------------------------------------------------------------------------

TEST(ChildEnvironmentTest, EditsApplyInPlaceAndUnusedOnesAreAppended) {
    // "NOVALUE" has no '=' and is missing from each expected result, even where nothing is edited.
    const char* parent[] = {"A=1", "B=2", "NOVALUE", "C=3", "D=4", nullptr};
    struct Case {
        // "NAME=value" replaces the entry of that name where it stands or is appended; a bare
        // "NAME" removes it. With "E=5", "A", "F", the entry A goes, F matches nothing and adds
        // nothing, and E=5 comes last. Names are compared whole, so "AB=no" leaves "A=1" alone,
        // and an edit without a name is dropped.
        std::vector<const char*> edits;
        // When false, the parent's entries are left out and just the edits that set a value
        // remain.
        bool inherit;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, true, {"A=1", "B=2", "C=3", "D=4"}},
        {{"B=two"}, true, {"A=1", "B=two", "C=3", "D=4"}},
        {{"C"}, true, {"A=1", "B=2", "D=4"}},
        {{"E=5", "A", "F"}, true, {"B=2", "C=3", "D=4", "E=5"}},
        {{"=bad", "G=7"}, true, {"A=1", "B=2", "C=3", "D=4", "G=7"}},
        {{"AB=no"}, true, {"A=1", "B=2", "C=3", "D=4", "AB=no"}},
        {{"B=x", "A"}, false, {"B=x"}},
    };
    for (const Case& c : cases) {
        const std::vector<const char*> env =
            BuildChildEnvironment(const_cast<char* const*>(parent), c.inherit, c.edits);
        ASSERT_FALSE(env.empty());
        // exec expects the list to end with a null pointer, which the comparison below leaves out.
        EXPECT_EQ(env.back(), nullptr);
        const std::vector<std::string> got(env.begin(), env.end() - 1);
        EXPECT_EQ(got, c.expected) << "edits starting " << (c.edits.empty() ? "" : c.edits[0]);
    }
    const char* empty[] = {nullptr};
    const std::vector<const char*> fromEmpty =
        BuildChildEnvironment(const_cast<char* const*>(empty), true, {"X=1", "Y"});
    EXPECT_EQ(std::vector<std::string>(fromEmpty.begin(), fromEmpty.end() - 1),
              std::vector<std::string>{"X=1"});
}

// Each entry from env -0 ends with a NUL, so "A=1\0B=2\0" gives two parts and no empty third one.
// Splitting at newlines would break values that contain them.
std::vector<std::string> SplitNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\0', pos);
        parts.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return parts;
}

TEST(ChildEnvironmentTest, ChildSeesTheParentsEnvironmentWithoutTheStrippedVariables) {
    TestSupport::ChildOptions options;
    // Sets up the environment of the test child, which is in turn the parent of env.
    // LD_LIBRARY_PATH and the report file variable appear in no edit, so their absence from the
    // output shows they are stripped by the start itself.
    options.env = {{"VELTRANO_ERROR_REPORT_FILE", "/tmp/report"},
                   {"LD_PRELOAD", ""},
                   {"LD_LIBRARY_PATH", "/nonexistent"},
                   {"AGENT_TEST_REPLACED", "old"},
                   {"AGENT_TEST_REMOVED", "gone"}};
    const TestSupport::ChildResult result = TestSupport::RunInChild(
        [] {
            std::vector<std::string> expected;
            // The expectation is built from the real environment in its own order, so the test
            // holds on machines with different variables and also checks that the order is kept.
            for (char** entry = environ; *entry != nullptr; ++entry) {
                const std::string text = *entry;
                const std::string name = text.substr(0, text.find('='));
                if (name == "VELTRANO_ERROR_REPORT_FILE" || name == "LD_PRELOAD" ||
                    name == "LD_LIBRARY_PATH" || name == "AGENT_TEST_REMOVED")
                    continue;
                // The replacement keeps the place of the old entry, while the added variable goes
                // to the end.
                expected.push_back(name == "AGENT_TEST_REPLACED" ? "AGENT_TEST_REPLACED=new"
                                                                 : text);
            }
            expected.push_back("AGENT_TEST_ADDED=1");
            const char* edits[] = {"AGENT_TEST_REPLACED=new", "AGENT_TEST_ADDED=1",
                                   "AGENT_TEST_REMOVED", nullptr};
            std::string output;
            EXPECT_EQ(RunAndReadOutputArgv(output, {"/usr/bin/env", "-0"}, true, edits), 0);
            EXPECT_EQ(SplitNul(output), expected);
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0);
}

// ---- program search ---------------------------------------------------------------------------

using TestSupport::ScratchDir;

TEST(ExecWithPathSearchTest, OnlyAbsoluteDirectoriesAreSearched) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    dir.Write("agent_probe_cmd", "#!/bin/sh\nexit 7\n", 0755);
    struct Case {
        const char* path;  // null: PATH unset
        int status;
    } cases[] = {
        {nullptr, 127},  // the current directory is not the default
        {".", 127},     {"", 127}, {"::.", 127}, {"DIR", 7}, {"/nonexistent::.:DIR", 7},
    };
    for (const Case& c : cases) {
        TestSupport::ChildOptions options;
        std::string path;
        if (c.path != nullptr) {
            path = c.path;
            // DIR stands for the scratch directory, whose name is known only at run time. In
            // "/nonexistent::.:DIR" the first three entries yield nothing and the script in the
            // last one exits with 7.
            const size_t at = path.find("DIR");
            if (at != std::string::npos) path.replace(at, 3, dir.Path());
        }
        options.env = {
            {"PATH", c.path != nullptr ? std::optional<std::string>(path) : std::nullopt}};
        const std::string cwd = dir.Path();
        const TestSupport::ChildResult result = TestSupport::RunInChild(
            [&cwd] {
                // The script lies in the current directory, so a search that honoured "." or a
                // relative entry would return 7 where 127 is expected. The 100 sets a failed chdir
                // apart from both.
                if (chdir(cwd.c_str()) != 0) return 100;
                return RunAndWaitArgv({"agent_probe_cmd"});
            },
            options);
        EXPECT_EQ(result.exitCode, c.status) << "PATH=" << (c.path ? path : "(unset)");
    }
}

TEST(ExecWithPathSearchTest, UnsetPathUsesTheSystemDefault) {
    TestSupport::ChildOptions options;
    options.env = {{"PATH", std::nullopt}};
    const TestSupport::ChildResult result = TestSupport::RunInChild(
        [] {
            return RunAndWaitArgv({"sh", "-c", "exit 4"});
        },
        options);
    // A status of 4 can only come from the shell that was found; a failed search gives 127.
    EXPECT_EQ(result.exitCode, 4);
}

TEST(ExecWithPathSearchTest, ErrorsOfAFailedSearch) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // Without an execute bit the file can't be run, not even by root.
    dir.Write("not_executable", "#!/bin/sh\n", 0644);
    TestSupport::ChildOptions options;
    options.env = {{"PATH", "/nonexistent:" + dir.Path()}};
    const TestSupport::ChildResult result = TestSupport::RunInChild(
        [] {
            char* argv[] = {const_cast<char*>("x"), nullptr};
            // The environment for the new program is empty, yet the file is found below: the
            // search uses the PATH of the calling process, not the one in envp.
            char* envp[] = {nullptr};
            EXPECT_EQ(ExecWithPathSearch("not_executable", argv, envp), -1);
            // A file that was found but may not be run decides the error, even though the other
            // directory had nothing. With no match at all the error is ENOENT.
            EXPECT_EQ(errno, EACCES);
            EXPECT_EQ(ExecWithPathSearch("no_such_program", argv, envp), -1);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_EQ(ExecWithPathSearch("", argv, envp), -1);
            EXPECT_EQ(errno, ENOENT);
            // A name with a slash is used as it stands and not searched for.
            EXPECT_EQ(ExecWithPathSearch("/nonexistent/prog", argv, envp), -1);
            EXPECT_EQ(errno, ENOENT);
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(ExecWithPathSearchTest, FindsAndRunsTheProgramWithTheGivenEnvironment) {
    TestSupport::ChildOptions options;
    options.env = {{"PATH", "relative:/nonexistent:/bin:/usr/bin"}};
    const TestSupport::ChildResult result = TestSupport::RunInChild(
        [] {
            char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                            const_cast<char*>("printf %s \"$ONLY\""), nullptr};
            char* envp[] = {const_cast<char*>("ONLY=given"), nullptr};
            // Returns only on failure; on success the shell replaces this process, so 50 means
            // that nothing was run.
            ExecWithPathSearch("sh", argv, envp);
            return 50;
        },
        options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "given");
}

// A bare name is looked up before the start and the found file spawned; where that file cannot
// run, the search goes on as a forked child's would, so the outcome is the same either way.
TEST(ExecWithPathSearchTest, TheFirstRunnableCandidateDecidesWhereverItIsFound) {
    ScratchDir first;
    ScratchDir second;
    ASSERT_FALSE(first.Path().empty());
    ASSERT_FALSE(second.Path().empty());
    // Exits with 7 where the candidates in the first directory exit with 3, so the status tells
    // which of the two ran.
    second.Write("agent_probe_cmd", "#!/bin/sh\nexit 7\n", 0755);
    struct Case {
        const char* what;
        std::function<void()> prepare;  // puts something at FIRST/agent_probe_cmd
        int status;
        // FindInPath looks only for an executable regular file. A script with a missing
        // interpreter therefore counts as found in FIRST, but can't be started, so the run moves
        // on to SECOND and ends with 7.
        std::string found;  // FindInPath's answer, "FIRST" or "SECOND"
    } cases[] = {
        {"nothing", [] {}, 7, "SECOND"},
        {"a script whose interpreter is missing",
         [&] { first.Write("agent_probe_cmd", "#!/nonexistent/sh\nexit 3\n", 0755); }, 7,
         "FIRST"},
        {"a file that may not be executed",
         [&] { first.Write("agent_probe_cmd", "#!/bin/sh\nexit 3\n", 0644); }, 7, "SECOND"},
        {"a directory",
         [&] { ASSERT_EQ(mkdir((first.Path() + "/agent_probe_cmd").c_str(), 0755), 0); }, 7,
         "SECOND"},
        {"a runnable script", [&] { first.Write("agent_probe_cmd", "#!/bin/sh\nexit 3\n", 0755); },
         3, "FIRST"},
    };
    for (const Case& c : cases) {
        // Removes what the previous row put there, be it a file or a directory; a missing path is
        // no error.
        std::filesystem::remove_all(first.Path() + "/agent_probe_cmd");
        c.prepare();
        TestSupport::ChildOptions options;
        options.env = {{"PATH", "relative:" + first.Path() + ":" + second.Path()}};
        std::string found;
        const TestSupport::ChildResult result = TestSupport::RunInChild(
            [] {
                const std::string path = FindInPath("agent_probe_cmd");
                std::printf("%s", path.c_str());
                // Flushed before another process is started, so that the buffered path can't be
                // lost or written twice.
                std::fflush(stdout);
                return RunAndWaitArgv({"agent_probe_cmd"});
            },
            options);
        EXPECT_EQ(result.exitCode, c.status) << c.what;
        const std::string expected =
            (c.found == "FIRST" ? first.Path() : second.Path()) + "/agent_probe_cmd";
        EXPECT_EQ(result.out, expected) << c.what;
    }
    // A name with a slash needs no search, so the answer is empty even though the file exists.
    EXPECT_EQ(FindInPath("/bin/sh"), "");
    EXPECT_EQ(FindInPath(""), "");
}

// ---- guarded close ----------------------------------------------------------------------------

TEST(SafeCloseTest, ClosesValidDescriptorsAndStreams) {
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SafeClose(fd), 0);
    // Asking for the flags of a closed number fails, which proves the close. It is done at once,
    // before another open could reuse the number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    FILE* stream = fopen("/dev/null", "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(SafeFclose(stream), 0);
}

// Unset and "abort" end the helper with SIGABRT, "break" and "breakabort" with SIGTRAP, and
// "ignore" lets the call return -1 with EBADF. The helper's "disabled" argument overrides the
// variable, so even "break" then gives the plain error.
TEST(SafeCloseTest, ModesOfADoubleClose) {
    struct Case {
        const char* value;  // VELTRANO_SAFE_CLOSE, null: unset
        const char* how;    // argument of the helper
        int signal;         // the signal that ends the helper, or 0
        const char* out;
    } cases[] = {
        {nullptr, "checked", SIGABRT, ""},
        {"abort", "checked", SIGABRT, ""},
        {"break", "checked", SIGTRAP, ""},
        {"breakabort", "checked", SIGTRAP, ""},
        {"ignore", "checked", 0, "result=-1 errno=EBADF\n"},
        {"", "checked", 0, "result=-1 errno=EBADF\n"},
        {nullptr, "disabled", 0, "result=-1 errno=EBADF\n"},
        {"break", "disabled", 0, "result=-1 errno=EBADF\n"},
    };
    for (const Case& c : cases) {
        TestSupport::ChildOptions options;
        options.env = {{"VELTRANO_SAFE_CLOSE",
                        c.value != nullptr ? std::optional<std::string>(c.value) : std::nullopt}};
        const char* how = c.how;
        const TestSupport::ChildResult result = TestSupport::RunInChild(
            [how] {
                // Some rows end by a signal that would normally dump core; a limit of 0 keeps such
                // files from being left behind.
                const rlimit noCore{0, 0};
                setrlimit(RLIMIT_CORE, &noCore);
                execl(SAFE_CLOSE_HELPER, SAFE_CLOSE_HELPER, how, static_cast<char*>(nullptr));
                // Reached only when execl fails, as the helper otherwise replaces this process.
                return 120;
            },
            options);
        const std::string label = std::string(c.value ? c.value : "(unset)") + " " + c.how;
        EXPECT_EQ(result.signal, c.signal) << label;
        EXPECT_EQ(result.out, c.out) << label;
        // An exit code means something only for a process that ended by itself.
        if (c.signal == 0) {
            EXPECT_EQ(result.exitCode, 0) << label;
        }
    }
}

// ---- error-report file (writes /tmp) ----------------------------------------------------------

TEST(ErrorReportFileTest, ChildIsToldTheFileAndItIsRemovedAfterwards) {
    if (getenv("AGENT_IN_SANDBOX") == nullptr) GTEST_SKIP() << "runs in the sandbox";
    std::string path;
    {
        int32_t out = 1;
        LinuxProcess process;
        // The shell prints the variable it was given, so the test learns the path from the child's
        // side and can compare it with the parent's.
        process.SetArguments({"/bin/sh", "-c", "printf %s \"$VELTRANO_ERROR_REPORT_FILE\""});
        process.SetUseErrorReportFile(true);
        process.AddPipe(1, &out, kPipeOutput);
        const pid_t pid = process.Start();
        ASSERT_NE(pid, -1);
        path = ReadAll(out);
        close(out);
        EXPECT_EQ(WaitProcess(pid), 0);
        process.ClearPid();
        EXPECT_EQ(path, process.ErrorReportPath());
        EXPECT_EQ(path.rfind("/tmp/.veltrano_report.", 0), 0u) << path;
        // The file outlives the child and stays as long as the process object does, so a report
        // can still be read after the wait.
        EXPECT_EQ(access(path.c_str(), F_OK), 0);
    }
    // The block has ended, so the destructor has removed the file, although ClearPid was called
    // before.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace Common
