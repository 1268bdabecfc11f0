#include "setup/system_helpers.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "log_capture.h"
#include "setup/installer_error.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

#ifndef MASK_PROBE
#error MASK_PROBE must name the masking probe program
#endif

namespace {

namespace fs = std::filesystem;

#ifdef SANDBOXED_CASES

TEST(IptablesTest, ActiveWhenTheTableListHasAFirstLine) {
    ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "mounts over /proc: run it in the sandbox";
    struct Case {
        const char* name;
        const char* ipv4;  // the content of each file; null leaves the file out
        const char* ipv6;
        bool active4, active6;
    };
    const Case cases[] = {
        {"missing", nullptr, nullptr, false, false},
        {"empty", "", "", false, false},
        {"one line", "filter\nnat\n", "\n", true, false},
        {"ipv6 only", "", "filter\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The kernel's own files cannot be covered one by one: a tmpfs over the child's
        // /proc/<pid>/net holds the fixtures instead.
        TestSupport::ExpectCleanChild([&] {
            ASSERT_EQ(mount("none", "/proc/self/net", "tmpfs", 0, nullptr), 0) << errno;
            if (c.ipv4) std::ofstream("/proc/self/net/ip_tables_names") << c.ipv4;
            if (c.ipv6) std::ofstream("/proc/self/net/ip6_tables_names") << c.ipv6;
            EXPECT_EQ(IsIptablesActive(false), c.active4);
            EXPECT_EQ(IsIptablesActive(true), c.active6);
        });
    }
}

#else

using SetupTest::LogCapture;
using TestSupport::ExpectCleanChild;
using TestSupport::ScratchDir;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The arguments of a running probe as the process list shows them.
std::vector<std::string> ProbeCommandLine(const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(MASK_PROBE, argv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    char ready[8] = {};
    EXPECT_GT(read(fromChild[0], ready, sizeof ready - 1), 0);
    const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    close(toChild[1]);
    close(fromChild[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> shown;
    std::string current;
    for (char c : cmdline) {
        if (c == '\0') {
            shown.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return shown;
}

TEST(SystemHelpersTest, SecretsAreMaskedInTheProcessList) {
    const std::vector<std::string> args = {MASK_PROBE,
                                           "--password=s3cret",
                                           "-w",
                                           "pw1",
                                           "--token",
                                           "tok2",
                                           "-wattached3",
                                           "-aw",
                                           "clustered4",
                                           "-awjoined5",
                                           "--http-proxy-password=p6",
                                           "--qms-password",
                                           "q7",
                                           "-tuwshort8",
                                           "--login",
                                           "user",
                                           "--sorvane=https://cloud",
                                           "--http-proxy-host=http://ops:S3cret9@proxy:3128",
                                           "--http-proxy-host",
                                           "ops:Pw10@proxy.lan",
                                           "--sorvane=https://reg:Pw11@cloud/a@b",
                                           "--sorvane=https://cloud/p:x@y",
                                           "-w"};
    const std::vector<std::string> shown = ProbeCommandLine(args);
    ASSERT_EQ(shown.size(), args.size());
    const std::string all = [&] {
        std::string joined;
        for (const std::string& s : shown) joined += s + " ";
        return joined;
    }();
    for (const char* secret : {"s3cret", "pw1", "tok2", "attached3", "clustered4", "joined5", "p6",
                               "q7", "short8", "S3cret9", "Pw10", "Pw11"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
    const std::vector<std::string> expected = {MASK_PROBE,
                                               "--password=XXXXXX",
                                               "-w",
                                               "XXX",
                                               "--token",
                                               "XXXX",
                                               "-wXXXXXXXXX",
                                               "-aw",
                                               "XXXXXXXXXX",
                                               "-awXXXXXXX",
                                               "--http-proxy-password=XX",
                                               "--qms-password",
                                               "XX",
                                               "-tuwXXXXXX",
                                               "--login",
                                               "user",
                                               "--sorvane=https://cloud",
                                               "--http-proxy-host=http://ops:XXXXXXX@proxy:3128",
                                               "--http-proxy-host",
                                               "ops:XXXX@proxy.lan",
                                               "--sorvane=https://reg:XXXX@cloud/a@b",
                                               "--sorvane=https://cloud/p:x@y",
                                               "-w"};
    EXPECT_EQ(shown, expected);
}

TEST(SystemHelpersTest, ValuesOfOtherOptionsAreNoOptions) {
    // "-p" takes "-w" as its value, so what follows is no password; the value of a
    // non-secret option that looks like the secret's option is left alone, and "--" ends it.
    std::vector<std::string> args = {"agentsetup",  "-p", "-w",      "kept",
                                     "--id=-wkept", "--", "--token", "masked-by-pattern"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    HideSecretArguments(static_cast<int>(argv.size()), argv.data(), "-token");
    // The plain rules still mask the word after "-w" and after "--token".
    EXPECT_EQ(args, (std::vector<std::string>{"agentsetup", "-p", "-w", "XXXX", "--id=-wkept", "--",
                                              "--token", "XXXXXXXXXXXXXXXXX"}));
}

TEST(SystemHelpersTest, RunShellAndRunCommandLogTheirResults) {
    ExpectCleanChild([] {
        LogCapture log;
        EXPECT_EQ(RunShell("exit 1"), 256);
        EXPECT_EQ(RunShell("exit 0"), 0);
        std::string output = "before|";
        EXPECT_EQ(RunCommand("echo one; echo two >&2; exit 3", output), 3);
        EXPECT_EQ(output, "before|one\n");
        EXPECT_EQ(RunCommand("kill -9 $$", output), -1);
        std::string secret;
        RunCommand("true --password=hidden", secret);
        EXPECT_EQ(log.Messages(),
                  (std::vector<std::string>{
                      "Launched 'exit 1', exit status 256", "Launched 'exit 0', exit status 0",
                      "Try to run command: echo one; echo two >&2; exit 3", "ret: 3", "Output: one",
                      "", "Try to run command: kill -9 $$", "ret: -1", "Output: ",
                      "Try to run command: true --password=***", "ret: 0", "Output: "}));
    });
}

// A query started ahead and not taken is ended and named, its secrets masked, at the scope's
// end or where a step drops it; one taken leaves nothing to say.
TEST(SystemHelpersTest, QueriesStartedAheadAreTakenOrNamedWhenDropped) {
    ExpectCleanChild([] {
        LogCapture log;
        {
            QueriesAhead ahead;
            ahead.Start("echo taken", false, true);
            ahead.Start("sleep 30 --password=hidden", false, true);
            std::string output;
            EXPECT_EQ(Common::RunAndReadOutput(output, "echo taken"), 0);
            EXPECT_EQ(output, "taken\n");
        }
        {
            QueriesAhead ahead;
            ahead.Start("true", false, false);
            DropQueriesAhead();
            EXPECT_TRUE(Common::DropStartedAhead().empty());
        }
        EXPECT_EQ(log.Messages(),
                  (std::vector<std::string>{
                      "Started ahead and not needed: 'sleep 30 --password=***'",
                      "Started ahead and not needed: 'true'"}));
    });
}

// The processes not yet ended (zombies aside) whose command line holds the text.
std::vector<std::string> LiveProcessesWith(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(cmdline)),
                               std::istreambuf_iterator<char>());
        if (line.find(text) == std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string pid, command, state;
        stat >> pid >> command >> state;
        if (stat && state != "Z") found.push_back(name);
    }
    return found;
}

// A service tool logs as RunShell does; one that hangs is ended with what it started at the
// bound, says so and gives -1.
TEST(SystemHelpersTest, ServiceToolsAreBounded) {
    // Sleeps no other program runs: none of them may outlive the call.
    const std::string marker = "600." + std::to_string(::getpid());
    const std::string hanging = "sleep " + marker + " & sleep " + marker;
    ExpectCleanChild([&] {
        LogCapture log;
        EXPECT_EQ(RunServiceTool("exit 1"), 256);
        // Long enough for the shell to start both sleeps on a busy machine.
        SetServiceToolTimeout(std::chrono::milliseconds(2000));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunServiceTool(hanging), -1);
        // The bound, the grace after SIGTERM and the wait after SIGKILL at most, far below the
        // sleeps' ten minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(LiveProcessesWith(marker), std::vector<std::string>{});
        EXPECT_EQ(log.Messages(),
                  (std::vector<std::string>{
                      "Launched 'exit 1', exit status 256",
                      "'" + hanging + "' did not end within 2000 ms and was stopped.",
                      "Launched '" + hanging + "', exit status -1"}));
    });
}

TEST(SystemHelpersTest, RunCommandsStartsAllAtOnceAndLogsInOrder) {
    ScratchDir dir("setup-commands");
    const std::string mark = dir.Path() + "/second-ran";
    ExpectCleanChild([&] {
        LogCapture log;
        // The first waits (boundedly) for the second: only a start of both at once lets it see it.
        const std::vector<std::string> commands = {
            "for i in $(seq 500); do [ -e '" + mark + "' ] && { echo saw; exit 0; }; sleep 0.01; "
            "done; exit 9",
            "touch '" + mark + "'; echo made; exit 4", "kill -9 $$",
            std::string("echo a\0b", 9), "true --token=hidden"};
        std::vector<std::string> outputs;
        std::vector<std::string> steps;
        const std::vector<int> statuses =
            RunCommands(commands, outputs, [&](size_t index, int status, const std::string& output) {
                steps.push_back(std::to_string(index) + ":" + std::to_string(status) + ":" + output);
                SetupLog::Info("step %zu", index);
            });
        EXPECT_EQ(statuses, (std::vector<int>{0, 4, -1, -1, 0}));
        EXPECT_EQ(outputs, (std::vector<std::string>{"saw\n", "made\n", "", "", ""}));
        EXPECT_EQ(steps, (std::vector<std::string>{"0:0:saw\n", "1:4:made\n", "2:-1:", "3:-1:",
                                                   "4:0:"}));
        const std::vector<std::string> lines = log.Messages();
        const std::vector<std::string> expected = {
            "ret: 0", "Output: saw", "", "step 0", "Try to run command: touch '" + mark + "'; echo made; exit 4",
            "ret: 4", "Output: made", "", "step 1", "Try to run command: kill -9 $$", "ret: -1",
            "Output: ", "step 2"};
        ASSERT_GE(lines.size(), expected.size() + 1);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + expected.size()),
                  expected);
        EXPECT_EQ(lines.back(), "step 4");
        EXPECT_EQ(lines[lines.size() - 4], "Try to run command: true --token=***");
    });
}

// Commands without a shell log their shown line (masked) and give their output, or only its
// last line, as RunCommands does for a line.
TEST(SystemHelpersTest, DirectCommandsLogTheirShownLine) {
    ScratchDir dir("setup-direct");
    const std::string tool = dir.Path() + "/tool";
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\nprintf 'Avail\\n%s\\n' \"$1\"\necho noise >&2\nexit \"$2\"\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    ExpectCleanChild([&] {
        LogCapture log;
        std::vector<std::string> outputs;
        const std::vector<int> statuses = RunDirectCommands(
            {{{tool, "  4711", "0"}, "tool | tail -1", true},
             {{tool, "a b", "5"}, "tool --password=hidden", false},
             {{dir.Path() + "/missing"}, "missing", true}},
            outputs);
        EXPECT_EQ(statuses, (std::vector<int>{0, 5, 127}));
        EXPECT_EQ(outputs, (std::vector<std::string>{"  4711\n", "Avail\na b\n", ""}));
        EXPECT_EQ(log.Messages(),
                  (std::vector<std::string>{"Try to run command: tool | tail -1", "ret: 0",
                                            "Output:   4711", "",
                                            "Try to run command: tool --password=***", "ret: 5",
                                            "Output: Avail", "a b", "",
                                            "Try to run command: missing", "ret: 127",
                                            "Output: "}));
    });
}

TEST(SystemHelpersTest, LastLineIsWhatTailPrints) {
    const struct {
        const char* text;
        const char* last;
    } cases[] = {
        {"", ""},           {"a", "a"},           {"a\n", "a\n"},   {"a\nb\n", "b\n"},
        {"a\nb", "b"},       {"\n\n", "\n"},        {"\n", "\n"},     {"Avail\n  12\n", "  12\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(LastLine(c.text), c.last) << c.text;
}

TEST(SystemHelpersTest, PathsReachTheToolsAsOneWord) {
    ScratchDir dir("setup-paths");
    ExpectCleanChild([&] {
        LogCapture log;
        // Run from the directory, so an expansion of the name would leave "pwned" there.
        std::filesystem::current_path(dir.Path());
        const std::string odd = dir.Path() + "/a b 'q' \"d\" $(touch pwned) `touch pwned` ;x";
        std::ofstream(odd) << "content";
        const std::string copy = odd + " copy";
        EXPECT_EQ(RunOnTwoPaths("cp ", odd, copy), 0);
        EXPECT_EQ(ReadFile(copy), "content");
        const std::string moved = odd + " moved";
        EXPECT_EQ(RunOnTwoPaths("mv ", copy, moved), 0);
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_TRUE(fs::exists(moved));
        const std::string link = odd + " link";
        EXPECT_EQ(CreateSymlink(odd, link), 0);
        EXPECT_EQ(fs::read_symlink(link), odd);
        // Replacing a link, with a relative target.
        EXPECT_EQ(CreateSymlink("relative target", link), 0);
        EXPECT_EQ(fs::read_symlink(link), "relative target");
        EXPECT_NE(CreateSymlink("x", dir.Path() + "/no such dir/link"), 0);
        // A directory in the link's place: the rename fails and the temporary link goes.
        const std::string taken = dir.Path() + "/taken";
        fs::create_directories(taken + "/inner");
        EXPECT_NE(CreateSymlink("x", taken), 0);
        EXPECT_TRUE(fs::is_directory(taken + "/inner"));
        const std::string other = dir.Path() + "/.agentsetup-link." + std::to_string(getpid()) + ".0";
        EXPECT_FALSE(fs::exists(fs::symlink_status(other)));
        // A name of the temporary form already there is passed over and left as it is.
        std::ofstream(other) << "other";
        EXPECT_EQ(CreateSymlink("y", dir.Path() + "/after collision"), 0);
        EXPECT_EQ(fs::read_symlink(dir.Path() + "/after collision"), "y");
        EXPECT_EQ(ReadFile(other), "other");
        fs::remove(other);
        const std::string tree = odd + " dir";
        fs::create_directories(tree + "/inner");
        EXPECT_EQ(RunOnPath("rm -rf ", tree), 0);
        EXPECT_FALSE(fs::exists(tree));
        EXPECT_FALSE(fs::exists(dir.Path() + "/pwned"));
        EXPECT_TRUE(fs::exists(odd));
        std::vector<std::string> leftovers;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            if (entry.path().filename().string().rfind(".agentsetup-link", 0) == 0)
                leftovers.push_back(entry.path());
        EXPECT_TRUE(leftovers.empty());
        const std::vector<std::string> lines = log.Messages();
        const std::string quoted =
            "'" + dir.Path() + "/a b '\\''q'\\'' \"d\" $(touch pwned) `touch pwned` ;x link'";
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "Creating symbolic link " + quoted + " -> 'relative target' ..."),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "The link creation status: 0"),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "The link creation status: 1"),
                  lines.end());
    });
}

// The options as the parser reads them: a short letter inside a cluster counts, a letter that
// is the value of an option before it does not, nor anything after "--".
TEST(SystemHelpersTest, ParsedOptionsInEverySpelling) {
    const struct {
        std::vector<std::string> args;
        bool uninstall;
        bool purge;
    } cases[] = {
        {{"-u"}, true, false},
        {{"--uninstall"}, true, false},
        {{"-au"}, true, false},
        {{"-ua"}, true, false},
        {{"-a", "-u"}, true, false},
        {{"--purge", "--auto"}, false, true},
        {{"-wu"}, false, false},         // the password "u"
        {{"-awu", "-a"}, false, false},  // the password "u" again
        {{"-w", "-u"}, false, false},    // the password "-u"
        {{"--password", "-u"}, false, false},
        {{"--password=-u"}, false, false},
        {{"--", "-u"}, false, false},
        {{"-xu"}, false, false},  // an unknown letter: the parser refuses the argument
        {{"--uninstall-now"}, false, false},
        {{"-aq"}, false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"agentsetup"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        const int argc = static_cast<int>(argv.size());
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(HasParsedOption(argc, argv.data(), "uninstall"), c.uninstall);
        EXPECT_EQ(HasParsedOption(argc, argv.data(), "purge"), c.purge);
    }
    char* none[] = {nullptr};
    EXPECT_FALSE(HasParsedOption(0, none, "no-such-option"));
}

TEST(SystemHelpersTest, HasArgumentComparesPrefixes) {
    const char* argv[] = {"/usr/bin/agentsetup", "--uninstall-now", "-a", nullptr};
    char* const* args = const_cast<char* const*>(argv);
    EXPECT_TRUE(HasArgument(3, args, "--uninstall"));
    EXPECT_TRUE(HasArgument(3, args, "/usr/bin"));
    EXPECT_TRUE(HasArgument(3, args, "-a"));
    EXPECT_FALSE(HasArgument(3, args, "--purge"));
    EXPECT_FALSE(HasArgument(3, args, "-ab"));
    EXPECT_FALSE(HasArgument(1, args, "--uninstall"));
}

TEST(SystemHelpersTest, ExclusiveOptionsThrowTheCatalogueText) {
    ExpectCleanChild([] {
        LogCapture log(SetupLog::kError);
        try {
            CheckExclusiveOptions("--login");
        } catch (const FatalError& error) {
            EXPECT_STREQ(error.Description(),
                         "Options '--login' and '--token' are mutually exclusive.");
        }
        EXPECT_EQ(log.Messages(), std::vector<std::string>{
                                      "Options '--login' and '--token' are mutually exclusive."});
    });
}

TEST(SystemHelpersTest, UnlinkFileDeletesOnlyExtractedCopies) {
    ScratchDir dir("setup-unlink");
    ExpectCleanChild([&] {
        LogCapture log;
        const std::string extracted = dir.Write("libpopt.so", "x", 0644);
        const std::string installed = dir.Write("libnewt.so", "x", 0644);
        ExtractedFiles files = {{extracted, false}, {installed, true}, {"", false}};
        UnlinkFile(files);
        EXPECT_TRUE(files.empty());
        EXPECT_FALSE(fs::exists(extracted));
        EXPECT_TRUE(fs::exists(installed));
        EXPECT_EQ(log.Messages(), std::vector<std::string>{"unlink " + extracted});
    });
}

#endif

}  // namespace
