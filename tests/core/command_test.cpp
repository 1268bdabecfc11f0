/*
 * Runs real programs through the command runners, the children started ahead and the lookups for
 * programs, users, file systems and processes. The runners share one result rule, an exit status
 * or -1 for a refused start, a death by signal, too much output or a time-out, so several tests
 * send one table through more than one runner. Tests that change the environment, the working
 * directory or signal handling do so inside RunInChild, which also collects what is printed on
 * stderr. Process tests learn the pids of descendants from files in a ScratchDir and then watch
 * them end.
 */
#include "core/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <mntent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/child_groups.h"
#include "core/process.h"
#include "support/run_in_child.h"
#include "support/process_state.h"
#include "support/scratch_dir.h"

namespace Common {
namespace {

using TestSupport::GoneSoon;
using TestSupport::ReadPidFile;
using TestSupport::ScratchDir;

// The fixed seed gives the same bytes in each run. The values cover the whole byte range, so NULs
// and newlines occur and a reader that works on text would be caught.
std::string RandomBytes(size_t n) {
    std::mt19937 generator(20240605);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// ---- runners ----------------------------------------------------------------------------------

TEST(RunnerTest, OutputIsCapturedByteForByteAndStderrIsLost) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string bytes = RandomBytes(10000);
    ASSERT_EQ(bytes.size(), 10000u);
    const std::string file = dir.Write("random.bin", bytes, 0644);

    // The old content shows that a runner replaces the output and does not append to it.
    std::string output = "stale";
    EXPECT_EQ(
        RunAndReadOutput(output, "cat " + QuoteShellArgument(file) + "; echo noise >&2; exit 2"),
        2);
    EXPECT_EQ(output, bytes);

    output = "stale";
    EXPECT_EQ(RunAndReadOutputArgv(output, {"/bin/cat", file}), 0);
    EXPECT_EQ(output, bytes);

    // Redirections apply from left to right: stderr first joins the pipe, then stdout goes where
    // stderr now points, which is the pipe again. The text therefore arrives.
    EXPECT_EQ(RunAndReadOutput(output, "echo both 2>&1 >&2"), 0);
    EXPECT_EQ(output, "both\n");
}

TEST(RunnerTest, OutputPastTheBoundFailsAndKeepsTheFirstBytes) {
    // An endless writer ends as well: its pipe is closed once the bound is reached.
    const std::string limit = std::to_string(kMaxCommandOutput);
    // Exactly the bound is still a success; one byte more turns the status into -1 although head
    // itself would have ended with 0.
    struct Case {
        std::string line;
        int status;
    } cases[] = {
        {"head -c " + limit + " /dev/zero", 0},
        {"head -c " + std::to_string(kMaxCommandOutput + 1) + " /dev/zero", -1},
        {"yes", -1},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(RunAndReadOutput(output, c.line), c.status) << c.line;
        // The same size in all three cases: the output is cut at the bound and what was read
        // before is kept.
        EXPECT_EQ(output.size(), kMaxCommandOutput) << c.line;
        output.clear();
        EXPECT_EQ(RunAndReadOutputArgv(output, {"/bin/sh", "-c", c.line}), c.status) << c.line;
        EXPECT_EQ(output.size(), kMaxCommandOutput) << c.line;
    }
}

TEST(RunnerTest, InterruptedReadsAreRetried) {
    // A timer signal without SA_RESTART interrupts the reads and the wait many times over.
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        struct sigaction action = {};
        // An empty handler is needed because the default action of SIGALRM would end the process.
        // No flags are set, so an interrupted call fails with EINTR and the runner has to repeat
        // it.
        action.sa_handler = [](int) {};
        sigaction(SIGALRM, &action, nullptr);
        // First and repeated expiry are both 2000 microseconds, so a command of 0.2 seconds is
        // interrupted about a hundred times.
        const itimerval every{{0, 2000}, {0, 2000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        std::string output;
        const int status = RunAndReadOutput(output, "sleep 0.2; printf late; exit 6");
        // A zero value stops the timer, so that the checks below run without interruptions.
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        EXPECT_EQ(status, 6);
        EXPECT_EQ(output, "late");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
}

TEST(RunnerTest, ExitStatusTable) {
    // The same command as a shell line and as an argument vector. Exit codes from 0 to 255 come
    // through unchanged and a signal gives -1. A program that does not exist gives 127 in both
    // forms, although the vector form has no shell to report it.
    struct Case {
        const char* line;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"true", {"/bin/true"}, 0},
        {"exit 3", {"/bin/sh", "-c", "exit 3"}, 3},
        {"exit 255", {"/bin/sh", "-c", "exit 255"}, 255},
        {"kill -TERM $$", {"/bin/sh", "-c", "kill -TERM $$"}, -1},
        {"kill -KILL $$", {"/bin/sh", "-c", "kill -KILL $$"}, -1},
        {"no-such-program-agent-test", {"no-such-program-agent-test"}, 127},
        {"read x; exit $?", {"/bin/sh", "-c", "read x; exit $?"}, 1},  // stdin is /dev/null
    };
    // Four runners take each row, with and without reading the output, so none of them may treat a
    // status differently.
    for (const Case& c : cases) {
        EXPECT_EQ(RunAndWait(c.line), c.status) << c.line;
        EXPECT_EQ(RunAndWaitArgv(c.args), c.status) << c.line;
        std::string output;
        EXPECT_EQ(RunAndReadOutput(output, c.line), c.status) << c.line;
        EXPECT_EQ(RunAndReadOutputArgv(output, c.args), c.status) << c.line;
    }
}

TEST(RunnerTest, ExtraEnvironmentAndLoaderVariables) {
    TestSupport::ChildOptions options;
    options.env = {{"LD_LIBRARY_PATH", "/nonexistent"}, {"AGENT_TEST_VAR", "parent"}};
    const TestSupport::ChildResult result = TestSupport::RunInChild(
        [] {
            // The list ends with a null pointer. An entry with = sets the variable for the child,
            // and a bare name removes it.
            const char* set[] = {"AGENT_TEST_VAR=child", nullptr};
            const char* unset[] = {"AGENT_TEST_VAR", nullptr};
            // In the shell, ${NAME-unset} gives the word only for a variable that is absent, so a
            // removed variable and an empty one can be told apart.
            const std::string show =
                "printf '%s|%s' \"${LD_LIBRARY_PATH-unset}\" "
                "\"${AGENT_TEST_VAR-unset}\"";
            std::string output;
            EXPECT_EQ(RunAndReadOutput(output, show), 0);
            EXPECT_EQ(output, "/nonexistent|parent");
            // The third argument removes the loader variables, here LD_LIBRARY_PATH, before the
            // listed edits are applied to the child's environment.
            EXPECT_EQ(RunAndReadOutput(output, show, true, set), 0);
            EXPECT_EQ(output, "unset|child");
            // With false the loader variable stays, which shows that the two kinds of change do
            // not depend on each other.
            EXPECT_EQ(RunAndReadOutput(output, show, false, unset), 0);
            EXPECT_EQ(output, "/nonexistent|unset");
            EXPECT_EQ(RunAndReadOutputArgv(output, {"/bin/sh", "-c", show}, true, unset), 0);
            EXPECT_EQ(output, "unset|unset");
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(RunnerTest, RefusedStarts) {
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        // Equal descriptor values for input and output are refused, and neither variable is
        // changed by the refusal.
        int32_t in = 1;
        int32_t out = 1;
        EXPECT_EQ(StartProcess("true", false, &in, &out, nullptr), -1);
        EXPECT_EQ(in, 1);
        EXPECT_EQ(out, 1);
        EXPECT_EQ(StartProcess("", false, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(RunAndWait(""), -1);
        EXPECT_EQ(RunAndWaitArgv({}), -1);
        // A start that failed can be passed on to the wait without a test in between: -1 in gives
        // -1 out.
        EXPECT_EQ(WaitProcessIfStarted(-1), -1);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    // The messages go to stderr, which is why the refused calls are made in a child whose stderr
    // is collected.
    EXPECT_NE(result.err.find("!\"fd of input and output should be different\""),
              std::string::npos);
    EXPECT_NE(result.err.find("!\"both cmdline and args is set or empty\""), std::string::npos);
}

// An argument or command line holding a NUL would reach the child cut short: refused with
// EINVAL before anything starts, and nothing runs.
TEST(RunnerTest, TextsWithNulAreRefused) {
    ScratchDir dir("nul");
    const std::string marker = dir.Path() + "/ran";
    const std::string touch = "touch " + QuoteShellArgument(marker);
    // The length has to be given: a string built from a bare literal would end before its NUL and
    // the case would test nothing. Cut at the NUL, the script would be the plain touch command and
    // would create the marker.
    const std::vector<std::string> argv = {"/bin/sh", "-c", touch + std::string("\0", 1) + "x"};
    const std::string line = touch + std::string("\0 x", 3);
    const std::vector<std::string> printf = {"printf", "%s", std::string("ab\0c", 4)};
    struct Case {
        const char* name;
        std::function<int()> run;  // the runner's result as an exit status (-1: not started)
    } cases[] = {
        {"RunAndReadOutputArgv",
         [&] {
             std::string out = "old";
             const int status = RunAndReadOutputArgv(out, printf);
             // The refusal still clears the output, so a caller does not take old text for a
             // result.
             EXPECT_EQ(out, "");
             return status;
         }},
        {"RunAndWaitArgv", [&] { return RunAndWaitArgv(argv); }},
        {"StartProcessArgv",
         [&] {
             int32_t out = 1;
             const pid_t pid = StartProcessArgv(argv, false, nullptr, &out, nullptr);
             // The descriptor variable is written only for a child that starts.
             EXPECT_EQ(out, 1);
             return WaitProcessIfStarted(pid);
         }},
        {"POpenArgv", [&] { return POpenArgv(argv) == nullptr ? -1 : 0; }},
        {"RunAndWait", [&] { return RunAndWait(line); }},
        {"RunAndReadOutput",
         [&] {
             std::string out;
             return RunAndReadOutput(out, line);
         }},
        {"POpen", [&] { return POpen(line) == nullptr ? -1 : 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, so that EINVAL below comes from this runner and not from the one before.
        errno = 0;
        EXPECT_EQ(c.run(), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    // Without the NUL the same texts run.
    std::string out;
    EXPECT_EQ(RunAndReadOutputArgv(out, {"printf", "%s", "ab"}), 0);
    EXPECT_EQ(out, "ab");
    // Creates the marker, which shows that its absence in the loop above really meant that nothing
    // had run.
    EXPECT_EQ(RunAndWait(touch), 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(RunnerTest, StartProcessHandsOverThePipeEnds) {
    // A non-null pointer asks for a pipe. After the start the variable holds the end that the
    // caller reads from, and the caller has to close it.
    int32_t out = 1;
    const pid_t pid = StartProcess("printf started", false, nullptr, &out, nullptr);
    ASSERT_NE(pid, -1);
    ASSERT_GE(out, 0);
    std::string text;
    char buffer[64];
    ssize_t n;
    while ((n = read(out, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    SafeClose(out);
    EXPECT_EQ(text, "started");
    // The wait comes after reading to the end: a child with more output than the pipe takes would
    // block in its write and never finish.
    EXPECT_EQ(WaitProcessIfStarted(pid), 0);
}

// Children that end in time, that write and then hang, and that close their output and hang:
// the last two are killed at the limit, their output kept.
TEST(RunnerTest, RunWithinALimit) {
    struct Case {
        std::string script;
        int status;
        bool timedOut;
        std::string output;
    };
    // exec puts sleep in the place of bash, so the process killed at the limit is the started
    // child itself. The third script closes its output at once: an ended stream must not be taken
    // for an ended child.
    const std::vector<Case> cases = {
        {"printf done; exit 3", 3, false, "done"},
        {"printf partial; exec sleep 30", -1, true, "partial"},
        {"exec >/dev/null; exec sleep 30", -1, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::string output = "stale";
        // Starts as the opposite of the expected value, so a runner that never sets the flag
        // fails.
        bool timedOut = !c.timedOut;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunAndReadOutputArgvWithin(output, {"/bin/bash", "-c", c.script}, false,
                                             std::chrono::milliseconds(300), timedOut),
                  c.status);
        // Far above the limit of 300 ms, to allow for a loaded machine, yet well below the 30
        // seconds that waiting for sleep would take.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(timedOut, c.timedOut);
        EXPECT_EQ(output, c.output);
    }
    bool timedOut = true;
    std::string output;
    // An empty argument vector is refused at once. That is a failure but no time-out, so the flag
    // set to true above has to be cleared.
    EXPECT_EQ(RunAndReadOutputArgvWithin(output, {}, false, std::chrono::seconds(1), timedOut), -1);
    EXPECT_FALSE(timedOut);
    // An endless writer is cut at the bound and ends by its closed pipe, long before the limit.
    EXPECT_EQ(RunAndReadOutputArgvWithin(output, {"/usr/bin/yes"}, false, std::chrono::seconds(60),
                                         timedOut),
              -1);
    // The status is -1 here as well; the flag is what separates too much output from a time-out.
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(output.size(), kMaxCommandOutput);
    // The bound passed in the short read after the child's end, by something it left behind
    // (a grandchild that writes the byte past the bound once the child has gone and the
    // runner has seen it go): the output is cut, not whole.
    const std::string overflowing =
        "import os, sys, time\n"
        "block = b'x' * (1 << 20)\n"
        "for _ in range(64): os.write(1, block)\n"
        "parent = os.getpid()\n"
        "if os.fork() == 0:\n"
        "    while os.getppid() == parent: time.sleep(0.001)\n"
        "    time.sleep(0.03)\n"
        "    os.write(1, b'!')\n"
        "    os._exit(0)\n"
        "os._exit(0)\n";
    output.clear();
    // The script writes 64 blocks of 1 << 20 bytes, 67108864 in all. The case works only while
    // kMaxCommandOutput has that value, since then the one byte that follows is the first past the
    // bound. If the constant changes, the script has to change with it.
    EXPECT_EQ(RunAndReadOutputArgvWithin(output, {"/usr/bin/python3", "-c", overflowing}, false,
                                         std::chrono::seconds(60), timedOut),
              -1);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(output.size(), kMaxCommandOutput);
}

// Every reading runner answers at the child's end, a short drain later, although something it
// started keeps the output open, and ends that descendant with the rest of the child's group; a
// descendant that let go of the output is left to run. At the limit the bounded runner ends the
// child's whole group, a member that ignores SIGTERM included.
TEST(RunnerTest, ChildGroupAndItsEnd) {
    ScratchDir scratch;
    const std::string pidFile = scratch.Path() + "/descendant";
    using Runner = std::function<int(const std::string& script, std::string& output)>;
    const struct {
        const char* name;
        Runner run;
    } runners[] = {
        {"bounded",
         [](const std::string& script, std::string& output) {
             // Set to true so that the runner has to clear it for a child that ends in time.
             bool timedOut = true;
             const int status = RunAndReadOutputArgvWithin(output, {"/bin/bash", "-c", script},
                                                           false, std::chrono::seconds(60),
                                                           timedOut);
             EXPECT_FALSE(timedOut);
             return status;
         }},
        {"command line",
         [](const std::string& script, std::string& output) {
             return RunAndReadOutput(output, script);
         }},
        {"argument vector",
         [](const std::string& script, std::string& output) {
             return RunAndReadOutputArgv(output, {"/bin/bash", "-c", script});
         }},
        {"pieces",
         [](const std::string& script, std::string& output) {
             int32_t fd = 1;
             const pid_t pid = StartProcessArgv({"/bin/bash", "-c", script}, false, nullptr, &fd,
                                                nullptr);
             EXPECT_GT(pid, 0);
             // ReadOutputOf reads and then also waits: its result is the exit status, so the pid
             // is not waited for again. Returning true from the callback asks for more data.
             return ReadOutputOf(pid, fd, [&output](std::string_view data) {
                 output.append(data);
                 return true;
             });
         }},
    };
    const struct {
        const char* name;
        const char* redirect;
        // Whether the descendant should be gone afterwards: holding the output is what makes the
        // runner end it.
        bool ended;
    } descendants[] = {
        {"holds stdout", "", true},
        {"holds stdout and stderr", " 2>&1", true},
        {"let go of the output", " >/dev/null 2>&1", false},
    };
    for (const auto& runner : runners) {
        for (const auto& d : descendants) {
            SCOPED_TRACE(std::string(runner.name) + ", descendant " + d.name);
            // Removes the pid of the round before, which ReadPidFile could otherwise return before
            // the new one is written.
            unlink(pidFile.c_str());
            std::string output;
            const auto start = std::chrono::steady_clock::now();
            // The shell leaves sleep in the background, notes its pid and ends with 3. The status
            // has to be that of the shell, and "ok" has to arrive although the pipe may still be
            // open in the descendant.
            EXPECT_EQ(runner.run("printf ok; sleep 60" + std::string(d.redirect) + " & echo $! >" +
                                     pidFile + "; exit 3",
                                 output),
                      3);
            // Less than the 60 seconds of the sleep and of the bounded runner's limit, so waiting
            // for either would fail here.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
            EXPECT_EQ(output, "ok");
            const pid_t descendant = ReadPidFile(pidFile);
            ASSERT_GT(descendant, 0);
            if (d.ended) {
                EXPECT_TRUE(GoneSoon(descendant)) << "the descendant keeps the output";
            } else {
                // Signal 0 delivers nothing and only asks whether the process exists. The kill
                // after it clears away what the runner rightly left running.
                EXPECT_EQ(kill(descendant, 0), 0);
                kill(descendant, SIGKILL);
            }
        }
    }

    std::string output;
    bool timedOut = true;
    // An ignored signal stays ignored in the programs a shell starts, so with the trap the sleep
    // survives SIGTERM as well, and only SIGKILL ends the group.
    for (const char* trap : {"", "trap '' TERM; "}) {
        SCOPED_TRACE(trap);
        unlink(pidFile.c_str());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunAndReadOutputArgvWithin(
                      output,
                      {"/bin/bash", "-c",
                       std::string(trap) + "sleep 30 & echo $! >" + pidFile + "; printf hung; wait"},
                      false, std::chrono::milliseconds(500), timedOut),
                  -1);
        EXPECT_TRUE(timedOut);
        EXPECT_EQ(output, "hung");
        // Leaves room for the time between SIGTERM and SIGKILL, but not for the sleep of 30
        // seconds to run out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        const pid_t descendant = ReadPidFile(pidFile);
        ASSERT_GT(descendant, 0);
        EXPECT_TRUE(GoneSoon(descendant)) << "the descendant outlived the time-out";
    }
}

// ---- commands started ahead ------------------------------------------------------------------

// A script that notes each of its runs in a file and says which settings it ran with.
struct CountedScript {
    // Has to stay the first member: the initialisers of the next two use it, and members are
    // initialised in the order of their declaration.
    ScratchDir dir;
    std::string runs = dir.Path() + "/runs";
    // Building the line also writes the script to disk. It takes the file of runs as $1, prints
    // the settings it sees and ends with 3, so that a run can be told by its status, its output
    // and one more line in that file.
    std::string line = "/bin/bash " +
                       QuoteShellArgument(dir.Write("probe.sh",
                                                    "echo run >>\"$1\"\n"
                                                    "printf '%s|%s|%s' \"${AGENT_AHEAD-unset}\" "
                                                    "\"${LD_PRELOAD-unset}\" \"$PWD\"\n"
                                                    "exit 3\n",
                                                    0755)) +
                       " " + QuoteShellArgument(runs);
    // One line per run; a file that does not exist yet counts as no run.
    size_t Runs() const {
        std::ifstream in(runs);
        size_t n = 0;
        for (std::string text; std::getline(in, text);) ++n;
        return n;
    }
};

// The later run of the same line with the same settings takes the child started ahead: one run
// in all, with the status and the output the run would have had itself, whichever runner asks.
TEST(StartAheadTest, TheMatchingRunTakesTheChildStartedAhead) {
    using Runner = std::function<int(const std::string& line, std::string& output)>;
    const struct {
        const char* name;
        // What StartAhead is told has to agree with what the runner beside it will ask for, or the
        // child would not match. The POpen row shows that POpen removes the loader variables
        // without being asked.
        bool strip;
        bool output;
        Runner run;
    } runners[] = {
        {"RunAndReadOutput", false, true,
         [](const std::string& line, std::string& output) {
             return RunAndReadOutput(output, line);
         }},
        {"RunAndReadOutput without loader variables", true, true,
         [](const std::string& line, std::string& output) {
             return RunAndReadOutput(output, line, true);
         }},
        {"POpen", true, true,
         [](const std::string& line, std::string& output) {
             FILE* stream = POpen(line);
             // -2 is no result of a runner, so a stream that could not be opened is not mixed up
             // with a failed command.
             if (stream == nullptr) return -2;
             char buffer[256];
             size_t n;
             while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) output.append(buffer, n);
             return PClose(stream);
         }},
        {"RunAndWait", false, false,
         [](const std::string& line, std::string&) { return RunAndWait(line); }},
    };
    for (const auto& r : runners) {
        SCOPED_TRACE(r.name);
        TestSupport::ChildOptions options;
        // LD_PRELOAD is set but empty: it changes nothing for the programs, yet the script prints
        // "unset" only when the variable was removed. Output from a child with the wrong setting
        // would differ.
        options.env = {{"LD_PRELOAD", ""}, {"AGENT_AHEAD", "before"}};
        const TestSupport::ChildResult result = TestSupport::RunInChild(
            [&r] {
                CountedScript script;
                std::string fresh;
                // An ordinary run first, with nothing started ahead, gives the status and output
                // that the taken child has to reproduce.
                const int freshStatus = r.run(script.line, fresh);
                StartAhead(script.line, r.strip, r.output);
                std::string taken;
                EXPECT_EQ(r.run(script.line, taken), freshStatus);
                EXPECT_EQ(taken, fresh);
                // One fresh run and one started ahead. A third line would mean that the runner
                // ignored the waiting child.
                EXPECT_EQ(script.Runs(), 2u) << "the run started the command again";
                // The child was taken and so is no longer among those that a drop would end and
                // name.
                EXPECT_TRUE(DropStartedAhead().empty());
                // Taken once: the next run is a run of its own.
                EXPECT_EQ(r.run(script.line, taken), freshStatus);
                EXPECT_EQ(script.Runs(), 3u);
                return 0;
            },
            options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

// Whatever would make the run another than the one started ahead lets the run start its own,
// and the one ahead is ended and named when dropped.
TEST(StartAheadTest, ARunThatDiffersStartsItsOwnAndTheOneAheadIsDropped) {
    // The child is started ahead without loader variables and with its output read. Each case
    // departs from that in one point, and that alone has to keep the run from taking it.
    const struct {
        const char* name;
        std::function<int(const std::string& line, std::string& output)> run;
    } cases[] = {
        {"the loader variables kept",
         [](const std::string& line, std::string& output) {
             return RunAndReadOutput(output, line, false);
         }},
        {"no output read",
         [](const std::string& line, std::string&) { return RunAndWait(line, true); }},
        {"environment edits",
         [](const std::string& line, std::string& output) {
             const char* edits[] = {"AGENT_AHEAD=edited", nullptr};
             return RunAndReadOutput(output, line, true, edits);
         }},
        {"the program's environment changed",
         [](const std::string& line, std::string& output) {
             // Changes the environment after the child was started, so what counts is the
             // environment at the time of the run.
             setenv("AGENT_AHEAD", "after", 1);
             return RunAndReadOutput(output, line, true);
         }},
        {"another working directory",
         [](const std::string& line, std::string& output) {
             // The script line holds absolute paths and still works from here; only the directory
             // that a child would inherit has changed.
             if (chdir("/") != 0) return -2;
             return RunAndReadOutput(output, line, true);
         }},
        {"another line",
         [](const std::string& line, std::string& output) {
             // A blank at the end means nothing to the shell, but it makes another text, and the
             // lines are compared as text.
             return RunAndReadOutput(output, line + " ", true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestSupport::ChildResult result = TestSupport::RunInChild([&c] {
            CountedScript script;
            // 100 is a status of its own for a failed preparation, apart from failed expectations.
            if (chdir(script.dir.Path().c_str()) != 0) return 100;
            StartAhead(script.line, true, true);
            // It has run before the case's own run, so both runs are counted.
            for (int i = 0; i < 500 && script.Runs() == 0; ++i) usleep(10000);
            std::string output;
            // The case's own run has to succeed as usual, with the script's status 3, although a
            // child for nearly the same command is waiting.
            EXPECT_EQ(c.run(script.line, output), 3);
            const std::vector<std::string> dropped = DropStartedAhead();
            // The drop returns the lines of the children that nobody took, which shows that this
            // one was left over.
            EXPECT_EQ(dropped, std::vector<std::string>{script.line});
            EXPECT_EQ(script.Runs(), 2u);
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

// The pid a child writes to PATH once it runs, waited for up to five seconds; -1 without one.
pid_t AwaitPidFile(const std::string& path) {
    // Polls because the child runs on its own after StartAhead has returned, so the file may not
    // exist or may still be empty. Any value above 0 ends the loop.
    pid_t pid = -1;
    for (int i = 0; i < 500 && pid <= 0; ++i) {
        usleep(10000);
        pid = ReadPidFile(path);
    }
    return pid;
}

// A child dropped while it runs goes with its whole group, also when it blocks on a full pipe;
// nothing of it is left and the drop does not wait for it to end on its own.
TEST(StartAheadTest, ADroppedChildIsEndedWithItsGroup) {
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        ScratchDir scratch;
        const std::string pidFile = scratch.Path() + "/descendant";
        StartAhead("sleep 60 & echo $! >" + QuoteShellArgument(pidFile) + "; sleep 60", false,
                   true);
        // The ten million bytes do not fit into a pipe that nobody reads, so this child is blocked
        // in a write when it is dropped.
        StartAhead("head -c 10000000 /dev/zero", false, true);
        StartAhead("sleep 60", false, false);
        // Waited for before the drop; otherwise the child could be ended before it started its
        // descendant, and the group would not be tested.
        const pid_t descendant = AwaitPidFile(pidFile);
        EXPECT_GT(descendant, 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(DropStartedAhead().size(), 3u);
        // Each sleep would take 60 seconds, so a drop that waited for a child to end by itself
        // would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // A failed expectation does not leave the function, so the pid is tested again before it
        // is used.
        if (descendant > 0) {
            EXPECT_TRUE(GoneSoon(descendant));
        }
        // Every child reaped: none is left to wait for.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        // ECHILD means that there are no children at all. With one still running, waitpid would
        // return 0, and for one not yet reaped its pid.
        EXPECT_EQ(errno, ECHILD);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// A child started ahead is one of the program's children like any other: the end of a run by a
// signal ends it with the rest.
TEST(StartAheadTest, AnEndBySignalEndsTheChildrenStartedAhead) {
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        ScratchDir scratch;
        const std::string pidFile = scratch.Path() + "/ahead";
        // The shell writes its own pid and exec keeps it, so the file names the very process that
        // was started ahead and not a descendant.
        StartAhead("echo $$ >" + QuoteShellArgument(pidFile) + "; exec sleep 60", false, true);
        const pid_t ahead = AwaitPidFile(pidFile);
        EXPECT_GT(ahead, 0);
        // Called directly in place of a signal arriving. The child was never handed to this
        // function, so it has to be found among the groups that are already recorded.
        EndChildGroups(SIGTERM, kTerminationGrace, kKillWait);
        if (ahead > 0) {
            EXPECT_TRUE(GoneSoon(ahead));
        }
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(POpenTest, LinesAndExitStatus) {
    // The same script through both ways of opening; the stream and its closing must not differ
    // between them.
    for (const bool argv : {false, true}) {
        const char* script = "printf 'one\\ntwo\\nthree\\n'; exit 5";
        FILE* stream = argv ? POpenArgv({"/bin/sh", "-c", script}) : POpen(script);
        ASSERT_NE(stream, nullptr);
        const int flags = fcntl(fileno(stream), F_GETFD);
        // With this flag, programs started later do not inherit the read end. A copy left open
        // there would keep a writer from noticing that its reader has gone.
        EXPECT_NE(flags & FD_CLOEXEC, 0);
        std::vector<std::string> lines;
        char line[64];
        while (fgets(line, sizeof line, stream) != nullptr) lines.push_back(line);
        EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
        // The result is the plain exit status 5, not the wait status of the library's pclose,
        // which would be 5 * 256 = 1280.
        EXPECT_EQ(PClose(stream), 5);
    }
}

TEST(POpenTest, StreamsNotMadeByPOpenAreLeftOpen) {
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        FILE* stream = fopen("/dev/null", "r");
        EXPECT_NE(stream, nullptr);
        // A stream that POpen did not make is refused and not closed, so the fclose on the next
        // line still has an open stream to close. Closing it twice would be undefined.
        EXPECT_EQ(PClose(stream), -1);
        EXPECT_EQ(fclose(stream), 0);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find("!\"ERROR file descriptor was not created by POpen\""),
              std::string::npos);
}

TEST(QuoteShellArgumentTest, HostileValuesReachTheProgramUnchanged) {
    // Empty text, quotes, expansions, operators, newlines and bytes that are not UTF-8. Each has
    // to pass through the shell as exactly one argument.
    const std::string values[] = {
        "plain",
        "",
        "'",
        "''",
        "it's",
        "\"double\"",
        "$(touch /nonexistent/pwned)",
        "`id`",
        "${HOME}",
        "a;b && c || d | e",
        "line one\nline two\n",
        "  leading and trailing  ",
        "\t",
        "back\\slash\\",
        "*?[a-z]",
        "~root",
        "!!",
        "-n",
        "Gr\xc3\xbc\xc3\x9f\x65 \xe6\x97\xa5\xe6\x9c\xac",
        "a'b'\"c\"$d`e`",
        "\x01\x7f\xff",
    };
    for (const std::string& value : values) {
        std::string output;
        // The value is an argument and not the format, so printf prints it without reading % or
        // backslashes in it. Without an argument the output would be empty too, so the empty value
        // is checked for its result only.
        EXPECT_EQ(RunAndReadOutput(output, "printf %s " + QuoteShellArgument(value)), 0) << value;
        EXPECT_EQ(output, value);
    }
    // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote is
    // added and the text is opened again: 'it'\''s'.
    EXPECT_EQ(QuoteShellArgument("it's"), "'it'\\''s'");
}

TEST(MaskSecretsTest, ArgumentVectors) {
    using Args = std::vector<std::string>;
    // A secret follows its option as the next argument, after =, or for -w directly behind the
    // letter; in each form only the value becomes ***. Long names must match as a whole, so
    // --passwords and --tokenizer stay. An option at the end has no value and changes nothing. A
    // script is looked into only behind a shell, also when c is one of several letters as in -ec;
    // tar -c is left alone.
    struct Case {
        Args args;
        Args masked;
    } cases[] = {
        {{"tool", "--password", "s3cret", "--login", "me"},
         {"tool", "--password", "***", "--login", "me"}},
        {{"tool", "--password=s3cret"}, {"tool", "--password=***"}},
        {{"tool", "-w", "s3cret"}, {"tool", "-w", "***"}},
        {{"tool", "-ws3cret"}, {"tool", "-w***"}},
        {{"tool", "--token", "abc", "--token=def"}, {"tool", "--token", "***", "--token=***"}},
        {{"tool", "--http-proxy-password", "p", "--http-proxy-login", "u"},
         {"tool", "--http-proxy-password", "***", "--http-proxy-login", "u"}},
        {{"openssl", "-base64", "data"}, {"openssl", "-base64", "***"}},
        {{"tool", "--password"}, {"tool", "--password"}},
        {{"tool", "--passwords", "x", "--tokenizer"}, {"tool", "--passwords", "x", "--tokenizer"}},
        // A shell's script is a command line of its own.
        {{"/bin/bash", "-c", "tool --password hunter2"},
         {"/bin/bash", "-c", "tool --password ***"}},
        {{"sh", "-ec", "a --token=t && b -wx"}, {"sh", "-ec", "a --token=*** && b -w***"}},
        {{"bash", "-c", "tool --password 'two words' -v"},
         {"bash", "-c", "tool --password *** -v"}},
        {{"bash", "-c", "true", "--password", "p"}, {"bash", "-c", "true", "--password", "***"}},
        {{"tar", "-c", "archive"}, {"tar", "-c", "archive"}},
        // The script after a "--" that ends the shell's options, and options after an operator.
        {{"bash", "-c", "--", "tool --password hunter2"},
         {"bash", "-c", "--", "tool --password ***"}},
        {{"bash", "-c", "tool;--password hunter2"}, {"bash", "-c", "tool;--password ***"}},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskSecretArguments(c.args), c.masked);

    // The UTF-16 form has to follow the same rules as the one for bytes.
    const std::vector<std::u16string> wide = {u"tool", u"-w", u"geheim", u"--token=t"};
    EXPECT_EQ(MaskSecretArguments(wide),
              (std::vector<std::u16string>{u"tool", u"-w", u"***", u"--token=***"}));
}

TEST(MaskSecretsTest, CommandLines) {
    struct Case {
        const char* line;
        const char* masked;
    } cases[] = {
        {"register --login me --password s3cret 2>&1", "register --login me --password *** 2>&1"},
        {"register --password 'two words' -v", "register --password *** -v"},
        {"register --password=\"a b\"  --x", "register --password=***  --x"},
        {"register -w\\ secret next", "register -w*** next"},
        {"tool '--token' abc", "tool '--token' ***"},
        {"nothing to hide here", "nothing to hide here"},
        {"tool --password", "tool --password"},
        // A script after "-c" is masked as a line and quoted again when something changed.
        {"bash -c \"tool --password hunter2\" 2>&1", "bash -c 'tool --password ***' 2>&1"},
        {"su -c 'db --password=\"a b\" -v' root", "su -c 'db --password=*** -v' root"},
        {"bash -ec 'echo \"it'\\''s\" -wpw'", "bash -ec 'echo \"it'\\''s\" -w***'"},
        {"bash -c 'echo fine' --token t", "bash -c 'echo fine' --token ***"},
        {"bash -c -- 'tool --password hunter2'", "bash -c -- 'tool --password ***'"},
        // A word ends at an operator outside quotes.
        {"tool;--password s3cret", "tool;--password ***"},
        {"a&&b --token=t|c -wpw>out 2>&1", "a&&b --token=***|c -w***>out 2>&1"},
        {"(x --password p)", "(x --password ***)"},
        {"echo 'a;--password' kept", "echo 'a;--password' kept"},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskSecretsInCommandLine(c.line), c.masked) << c.line;
    EXPECT_EQ(MaskSecretsInCommandLine(std::u16string_view(u"x --password p")),
              u"x --password ***");
}

// ---- lookups ----------------------------------------------------------------------------------

TEST(FindProgramTest, FixedDirectoriesComeFirst) {
    // /bin/sh exists on every system we run on; no sbin directory holds a shell.
    EXPECT_EQ(FindProgram("sh"), "/bin/sh");
    // A program that is not found gives an empty string and no error.
    EXPECT_EQ(FindProgram("no-such-program-agent-test"), "");
}

TEST(FindProgramTest, PathElements) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // create_directory makes one level only, so "rel" has to come before "rel/sub".
    for (const char* sub : {"a", "b", "rel", "rel/sub"})
        std::filesystem::create_directory(dir.Path() + "/" + sub);
    const std::string inA = dir.Write("a/agent_tool_a", "#!/bin/sh\n", 0755);
    dir.Write("b/agent_tool_b", "#!/bin/sh\n", 0755);
    dir.Write("rel/agent_tool_rel", "#!/bin/sh\n", 0755);
    // Lies in a directory that is searched but has no execute permission, so it must not be found.
    dir.Write("a/agent_tool_plain", "#!/bin/sh\n", 0644);

    TestSupport::ChildOptions options;
    // A relative element, a good one, an empty one that ends the list, one after it.
    options.env = {{"PATH", "rel:" + dir.Path() + "/a::" + dir.Path() + "/b"}};
    const std::string base = dir.Path();
    const TestSupport::ChildResult result = TestSupport::RunInChild(
        [&base, &inA] {
            // The relative element "rel" exists from this directory. Without the change, the
            // lookup for agent_tool_rel would fail even if relative elements were followed.
            if (chdir(base.c_str()) != 0) return 100;
            EXPECT_EQ(FindProgram("agent_tool_a"), inA);
            // This one lies in a good directory, but behind the empty element at which the search
            // ends.
            EXPECT_EQ(FindProgram("agent_tool_b"), "");
            EXPECT_EQ(FindProgram("agent_tool_rel"), "");
            EXPECT_EQ(FindProgram("agent_tool_plain"), "");
            // The cached answer is checked again and dropped once the file is gone.
            EXPECT_EQ(FindProgram("agent_tool_a"), inA);
            unlink(inA.c_str());
            EXPECT_EQ(FindProgram("agent_tool_a"), "");
            // A miss is searched again each time.
            std::ofstream(inA) << "#!/bin/sh\n";
            // The stream above creates the file without execute permission, and the lookup passes
            // over such files.
            chmod(inA.c_str(), 0755);
            EXPECT_EQ(FindProgram("agent_tool_a"), inA);
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(FindProgramTest, SystemDirectoryBeatsPath) {
    // The test writes into /usr/local and therefore runs only where the sandbox variable is set.
    if (getenv("AGENT_IN_SANDBOX") == nullptr) GTEST_SKIP() << "runs in the sandbox";
    const std::string inSbin = "/usr/local/sbin/agent-test-modprobe";
    const std::string inBin = "/usr/local/bin/agent-test-modprobe";
    std::filesystem::create_directories("/usr/local/sbin");
    std::filesystem::create_directories("/usr/local/bin");
    for (const std::string& file : {inSbin, inBin}) {
        std::ofstream(file) << "#!/bin/sh\n";
        chmod(file.c_str(), 0755);
    }
    TestSupport::ChildOptions options;
    // The sbin directory is not named here, so finding the program there shows that the fixed
    // directories are searched apart from PATH and before it.
    options.env = {{"PATH", "/usr/local/bin:/usr/bin"}};
    const TestSupport::ChildResult result = TestSupport::RunInChild(
        [&] {
            EXPECT_EQ(FindProgram("agent-test-modprobe"), inSbin);
            unlink(inSbin.c_str());
            // With the first file gone, the remembered answer must not be used again, and the
            // search goes on to PATH.
            EXPECT_EQ(FindProgram("agent-test-modprobe"), inBin);
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(GetUserInfoTest, RootAndUnknownUsers) {
    UserInfo root;
    ASSERT_TRUE(GetUserInfo(0, root));
    EXPECT_EQ(root.uid, 0);
    EXPECT_EQ(root.gid, 0);
    EXPECT_EQ(root.name, "root");
    EXPECT_EQ(root.homeDirectory, "/root");
    EXPECT_FALSE(root.shell.empty());
    // The password field comes back empty even for an existing user.
    EXPECT_EQ(root.password, "");

    UserInfo nobody;
    // Old content shows that a failed lookup resets the record: ids of -1 and an empty name, not
    // data of an earlier user.
    nobody.name = "stale";
    EXPECT_FALSE(GetUserInfo(3999999999u, nobody));
    EXPECT_EQ(nobody.uid, -1);
    EXPECT_EQ(nobody.gid, -1);
    EXPECT_EQ(nobody.name, "");
    // Asking for a fresh lookup does not turn an unknown user into a found one.
    EXPECT_FALSE(GetUserInfo(3999999999u, nobody, true));
}

TEST(GetUserInfoTest, CachedUntilForced) {
    if (getenv("AGENT_IN_SANDBOX") == nullptr) GTEST_SKIP() << "runs in the sandbox";
    // Rewrites the user file with one entry for the test user, so that the same uid can be given
    // another description while the cache still holds the first.
    auto writeEntry = [](const char* gecos) {
        std::ifstream in("/etc/passwd");
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        const size_t at = all.find("agenttest:");
        // Removes the old entry together with its newline. If the last line has none, the unsigned
        // count wraps to a very large number and erase stops at the end of the text.
        if (at != std::string::npos) all.erase(at, all.find('\n', at) + 1 - at);
        all += std::string("agenttest:x:4242:4242:") + gecos + ":/home/agenttest:/bin/sh\n";
        std::ofstream("/etc/passwd") << all;
    };
    writeEntry("first");
    UserInfo info;
    ASSERT_TRUE(GetUserInfo(4242, info));
    EXPECT_EQ(info.gecos, "first");
    EXPECT_EQ(info.homeDirectory, "/home/agenttest");
    writeEntry("second");
    ASSERT_TRUE(GetUserInfo(4242, info));
    // The file already says "second"; the old text shows that the answer came from the cache.
    EXPECT_EQ(info.gecos, "first");
    // The third argument passes over the cache and reads the entry again.
    ASSERT_TRUE(GetUserInfo(4242, info, true));
    EXPECT_EQ(info.gecos, "second");
}

// The mount point of the first mounted file system of TYPE, or "".
std::string MountOfType(const char* type) {
    FILE* mounts = setmntent("/proc/self/mounts", "r");
    if (mounts == nullptr) return "";
    std::string result;
    while (const mntent* entry = getmntent(mounts)) {
        if (strcmp(entry->mnt_type, type) == 0) {
            // Copied into a string because getmntent reuses its buffer, and the entry must not be
            // read after later calls.
            result = entry->mnt_dir;
            break;
        }
    }
    endmntent(mounts);
    return result;
}

TEST(GetFileSystemNameTest, RealFileSystems) {
    struct Case {
        const char* type;
        const char* name;
    } cases[] = {
        {"ext4", "ext2"},  // ext4 shares ext2's magic number
        {"tmpfs", "tmpfs"},
        {"proc", "procfs"},
        {"sysfs", ""},  // not in the table
    };
    int tried = 0;
    for (const Case& c : cases) {
        const std::string dir = MountOfType(c.type);
        // Not every machine has each type mounted. Such a row is skipped and not counted.
        if (dir.empty()) continue;
        struct statfs info;
        ASSERT_EQ(statfs(dir.c_str(), &info), 0) << dir;
        // The name is looked up by the number that statfs reports for the mounted file system, so
        // the table is checked against what the running kernel really returns.
        EXPECT_STREQ(GetFileSystemName(static_cast<uint32_t>(info.f_type)), c.name) << dir;
        ++tried;
    }
    // Keeps the test from passing with hardly anything checked: one of the four types may be
    // missing, not more.
    EXPECT_GE(tried, 3);
}

TEST(GetFileSystemNameTest, UnknownMagicIsEmptyWhateverCameBefore) {
    // Known and unknown numbers take turns, so a name left over from the lookup before would show
    // up where an empty one is expected.
    EXPECT_STREQ(GetFileSystemName(0x9123683E), "btrfs");
    EXPECT_STREQ(GetFileSystemName(0x794C7630), "");  // overlayfs
    EXPECT_STREQ(GetFileSystemName(0xFF534D42), "cifs");
    EXPECT_STREQ(GetFileSystemName(0x2F), "qnx4fs");
    EXPECT_STREQ(GetFileSystemName(0), "");
}

// The last DIGITS decimal digits of the process id, zero-padded.
std::string PidDigits(size_t digits) {
    // With five digits, pid 42 gives "00042" and pid 1234567 gives "34567".
    std::string text = std::to_string(getpid());
    if (text.size() < digits) text.insert(0, digits - text.size(), '0');
    return text.substr(text.size() - digits);
}

TEST(MakeTempDirectoryTest, NamesFromPidAndRollingLetters) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string base = dir.Path();
    // A child of its own, so that the letters start at 'a'.
    const TestSupport::ChildResult result = TestSupport::RunInChild([&base] {
        std::string first = base + "/RPMS.XXXXXX";
        // The name is written into the caller's buffer and the same pointer comes back, so the
        // template has to be writable; a string literal would not do.
        EXPECT_EQ(MakeTempDirectory(first.data()), first.data());
        // Six X are filled with the last five digits of the pid and one letter. For pid 1234 the
        // name ends in "01234a".
        EXPECT_EQ(first, base + "/RPMS." + PidDigits(5) + "a");
        struct stat info;
        EXPECT_EQ(stat(first.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // All permission bits are compared: the directory belongs to its owner alone.
        EXPECT_EQ(info.st_mode & 07777, 0700u);

        std::string second = base + "/RPMS.XXXXXX";
        EXPECT_NE(MakeTempDirectory(second.data()), nullptr);
        // The letter moves on with each call in the process, not only when a name is taken; RPMS
        // with "a" would have been refused, but "b" is tried straight away.
        EXPECT_EQ(second, base + "/RPMS." + PidDigits(5) + "b");

        // Seven or more X: the second letter comes before the first.
        for (int i = 2; i < 26; ++i) {
            // These 24 calls use the letters c to z, so together with the two above a full round
            // of 26 is done. Their names differ among themselves only by the letter.
            std::string filler = base + "/F.XXXXXXX";
            EXPECT_NE(MakeTempDirectory(filler.data()), nullptr);
        }
        std::string wrapped = base + "/L.XXXXXXX";
        EXPECT_NE(MakeTempDirectory(wrapped.data()), nullptr);
        // In the 27th call the quick letter is back at a and the slow one has moved to b. The slow
        // one is written first, which gives "ba".
        EXPECT_EQ(wrapped, base + "/L." + PidDigits(5) + "ba");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
}

TEST(MakeTempDirectoryTest, ExistingNamesAndBadParents) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string base = dir.Path();
    // The letter counter belongs to the process, so this child starts again at a, whatever the
    // other tests have used.
    const TestSupport::ChildResult result = TestSupport::RunInChild([&base] {
        const std::string digits = PidDigits(5);
        // The first call would make RPMS.<digits>a; with that taken, the second character of
        // the run changes.
        EXPECT_EQ(mkdir((base + "/RPMS." + digits + "a").c_str(), 0755), 0);
        std::string next = base + "/RPMS.XXXXXX";
        EXPECT_NE(MakeTempDirectory(next.data()), nullptr);
        std::string expected = digits + "a";
        // For pid 12345 the first name would end in "12345a"; as that one exists, the result ends
        // in "1a345a". The letter at the end stays and a digit inside the run gives way.
        expected[1] = 'a';
        EXPECT_EQ(next, base + "/RPMS." + expected);

        // One X (the second call, so letter 'b'): no other name to try.
        EXPECT_EQ(mkdir((base + "/oneb").c_str(), 0755), 0);
        // A single X holds just the letter and none of the pid digits, so the taken name "oneb"
        // uses up all there is to try, and EEXIST is reported.
        std::string one = base + "/oneX";
        EXPECT_EQ(MakeTempDirectory(one.data()), nullptr);
        EXPECT_EQ(errno, EEXIST);

        std::ofstream(base + "/file") << "x";
        std::string underFile = base + "/file/XXXXXX";
        // Errors other than an existing name are passed on in errno: a file in the place of the
        // parent gives ENOTDIR, a missing parent ENOENT.
        EXPECT_EQ(MakeTempDirectory(underFile.data()), nullptr);
        EXPECT_EQ(errno, ENOTDIR);
        std::string underMissing = base + "/missing/XXXXXX";
        EXPECT_EQ(MakeTempDirectory(underMissing.data()), nullptr);
        EXPECT_EQ(errno, ENOENT);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
}

TEST(FindProcessesByExecutableTest, FindsRunningProgramsByTheirExactPath) {
    char self[PATH_MAX] = {};
    // readlink writes no terminator. The zeroed buffer and the size reduced by one make sure that
    // the path ends with a NUL.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::vector<int32_t> pids = {12345};
    FindProcessesByExecutable(self, pids);
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());

    char sleepPath[PATH_MAX];
    // The path is compared with the one the kernel shows for a running program, in which links are
    // resolved. If /bin is a link, the short path would find nothing.
    ASSERT_NE(realpath("/bin/sleep", sleepPath), nullptr);
    std::vector<int32_t> started;
    for (int i = 0; i < 2; ++i) {
        // Two children of the same program, because the search has to return each process and not
        // stop at the first.
        started.push_back(StartProcessArgv({sleepPath, "30"}, false, nullptr, nullptr, nullptr));
        ASSERT_NE(started.back(), -1);
    }
    // Each child runs the test program until its exec of sleep: wait for that (10 s at most).
    for (const int32_t pid : started) {
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        for (int tries = 0; tries < 1000; ++tries) {
            char target[PATH_MAX] = {};
            // Until its exec, the child's exe link still names the test program. A search made too
            // early would miss it.
            if (readlink(exe.c_str(), target, sizeof target - 1) > 0 &&
                strcmp(target, sleepPath) == 0)
                break;
            usleep(10000);
        }
    }
    FindProcessesByExecutable(sleepPath, pids);
    for (const int32_t pid : started)
        EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end()) << pid;
    // A slash at the end makes another text, and no process matches it. The vector still held the
    // pids of the search before, so an empty one also shows that old content is dropped.
    FindProcessesByExecutable(std::string(sleepPath) + "/", pids);
    EXPECT_TRUE(pids.empty());
    for (const int32_t pid : started) {
        kill(pid, SIGKILL);
        // The child was killed by a signal, so the wait gives -1; it also reaps the child.
        EXPECT_EQ(WaitProcess(pid), -1);
    }
}

}  // namespace
}  // namespace Common
