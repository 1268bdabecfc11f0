// DKMS installs and builds. A recording dkms at /usr/sbin/dkms (in the sandbox) replays
// transcripts: the n-th call of a subcommand prints $FAKE_TOOL_DIR/<subcommand>.<n> (or the
// last one written) and exits with the status in <subcommand>.<n>.status.

#include "kmod/dkms_build.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kmod/weak_modules.h"
#include "kmod_test_support.h"
#include "setup/command_line_options.h"
#include "support/memory_limit.h"
#include "support/run_in_child.h"
#include "support/shell.h"

namespace {

using KmodTest::CountOf;
using KmodTest::FakeTools;
using KmodTest::UseDistro;
using KmodTest::UseKernel;
using KmodTest::WriteText;
using SetupTest::LogCapture;
namespace fs = std::filesystem;

// The release that UseKernel reports in these tests. Paths below /boot, /lib/modules and
// /var/lib/dkms are built from it, so it need not match the kernel that is really running.
constexpr char kRelease[] = "6.1.0-18-amd64";

// Counts the calls of each subcommand in a file of its own. If just install.1 exists, the third
// install finds no install.3, takes the highest numbered transcript left, install.1, and also
// exits with its status. A subcommand without a transcript prints nothing and exits 0, which is
// how uninstall and ldtarball succeed below.
constexpr char kReplayingDkms[] = R"(sub=$1
count=$FAKE_TOOL_DIR/$sub.count
n=$(( $(cat "$count" 2>/dev/null || echo 0) + 1 )); echo $n > "$count"
file=$FAKE_TOOL_DIR/$sub.$n
[[ -e $file ]] || file=$(ls -1v "$FAKE_TOOL_DIR/$sub".[0-9]* 2>/dev/null | grep -v status | tail -1)
[[ -n $file && -e $file ]] && sh "$file"
[[ -e $file.status ]] && exit $(cat "$file.status")
exit 0
)";

// The helpers are public and static because RunBuild, which is not a member, also writes
// transcripts through this class.
class DkmsSandboxTest : public ::testing::Test {
  public:
    void SetUp() override { ASSERT_TRUE(KmodTest::InSandbox()); }
    // The n-th answer of a dkms subcommand: a shell script and an exit status.
    static void Transcript(const FakeTools& fakes, const std::string& sub, int n,
                           const std::string& script, int status) {
        // For "install" and 2 this writes install.2, which is run by sh, and install.2.status,
        // which holds the exit status as text.
        WriteText(fakes.Dir() + "/" + sub + "." + std::to_string(n), script);
        WriteText(fakes.Dir() + "/" + sub + "." + std::to_string(n) + ".status",
                  std::to_string(status));
    }
    // The module table of a kernel with modules and none of the product's loaded.
    static void UseModuleTable(const FakeTools& fakes, const std::string& lines =
                                                           "nf_tables 258048 0 - Live 0x0\n") {
        KmodTest::UseModuleTable(fakes.Dir() + "/modules", lines);
    }
    // The dkms subcommands in the order they ran.
    static std::vector<std::string> Subcommands(const FakeTools& fakes) {
        // Calls of other fake tools share the log, so just lines starting with "dkms " count. In
        // "dkms install -m x" the next blank is at 12, and 12 - 5 gives the 7 letters of
        // "install". A call without arguments has no such blank, and the rest of the line is
        // taken.
        std::vector<std::string> subs;
        for (const std::string& line : fakes.CallLines())
            if (line.rfind("dkms ", 0) == 0) subs.push_back(line.substr(5, line.find(' ', 5) - 5));
        return subs;
    }
    using Subs = std::vector<std::string>;
};

struct InstallRun {
    // Carried over from the child as its exit status, 0 for true and 1 for false.
    bool result = false;
    std::string out;  // what the boxes printed
    std::string log;
};

// Runs install_kernel_module(NAME, VERSION) in a child after PREPARE.
InstallRun RunInstall(const std::function<void()>& prepare, const char* name = "blinkio26",
                      const char* version = "1.0") {
    TestSupport::ScratchDir dir;
    // The child's memory is lost when it ends, so its log goes to a file that the parent reads
    // afterwards.
    const std::string logPath = dir.Path() + "/log";
    const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        // Comes before prepare, so that a test can set another release in its own preparation; the
        // tests with a blank in the release and with the real dkms do so.
        UseKernel(kRelease);
        prepare();
        FILE* log = std::fopen(logPath.c_str(), "a");
        SetupLog::SetLevel(SetupLog::kDebug);
        SetupLog::SetUnbuffered(log);
        const bool result = install_kernel_module(name, version);
        // The log must let go of the stream before it is closed, or a later message would be
        // written to a closed file.
        SetupLog::SetUnbuffered(nullptr);
        std::fclose(log);
        return result ? 0 : 1;
    });
    // Any other status means that the child did not reach its return, and it must not pass for an
    // ordinary failed install.
    EXPECT_TRUE(child.exitCode == 0 || child.exitCode == 1) << child.err;
    return InstallRun{child.exitCode == 0, child.out, KmodTest::ReadText(logPath)};
}

// Just the beginning of the message; the tests search for it within the output, so what follows it
// may vary.
constexpr char kGeneralFailure[] = "Installation of Tarvellion Agent has failed. Please visit ";
constexpr char kInstallFailure[] = "Automatic installation of the kernel module has failed.";

TEST_F(DkmsSandboxTest, AnInstalledOlderVersionIsUninstalledOnce) {
    // In both rounds the second install prints the "already installed" text again. With status 1
    // that ends in failure without a second uninstall; with status 0 the status decides and the
    // install counts as done.
    for (const int secondStatus : {1, 0}) {
        FakeTools fakes;
        fakes.Install("/usr/sbin/dkms", kReplayingDkms);
        Transcript(fakes, "install", 1, "echo 'Module blinkio26/0.9 already installed at version 0.9'", 1);
        Transcript(fakes, "install", 2, "echo 'Module blinkio26/0.9 already installed at version 0.9'",
                   secondStatus);
        const InstallRun run = RunInstall([&] { UseModuleTable(fakes); });
        EXPECT_EQ(Subcommands(fakes), (Subs{"install", "uninstall", "install"}));
        EXPECT_EQ(run.result, secondStatus == 0);
        EXPECT_EQ(run.out.find(kInstallFailure) != std::string::npos, secondStatus != 0) << run.out;
        EXPECT_NE(fakes.Calls().find("dkms install -m blinkio26 -v 1.0\n"), std::string::npos);
    }
}

TEST_F(DkmsSandboxTest, AStaleBuildIsRemovedOnceAndTheInstallRepeated) {
    FakeTools fakes;
    fakes.Install("/usr/sbin/dkms", kReplayingDkms);
    Transcript(fakes, "install", 1,
               "echo 'Error! This module/version has already been built on: 6.1.0-18-amd64'", 3);
    Transcript(fakes, "install", 2, "echo 'DKMS: install completed.'", 0);
    // The build left over for this release, with a subdirectory in it. It has to be real, because
    // the removal is done by the real rm and checked on disk below.
    fs::create_directories(std::string("/var/lib/dkms/blinkio26/1.0/") + kRelease + "/x86_64");
    const InstallRun run = RunInstall([&] { UseModuleTable(fakes); });
    EXPECT_TRUE(run.result);
    // No dkms subcommand comes between the two installs: the stale build is removed with rm -rf
    // and not through dkms.
    EXPECT_EQ(Subcommands(fakes), (Subs{"install", "install"}));
    EXPECT_NE(run.log.find(std::string("Launching 'rm -rf '/var/lib/dkms/blinkio26/1.0/") +
                           kRelease + "' 2>&1'."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(std::string("/var/lib/dkms/blinkio26/1.0/") + kRelease));
    EXPECT_NE(run.log.find("Successfully installed kernel module blinkio26 1.0"),
              std::string::npos);
}

TEST_F(DkmsSandboxTest, AMissingSourceLoadsTheTarballOnce) {
    FakeTools fakes;
    fakes.Install("/usr/sbin/dkms", kReplayingDkms);
    // As the only transcript, it also answers the second install. The source is thus still missing
    // after the tarball was loaded, and the call must give up instead of loading it again.
    Transcript(fakes, "install", 1, "echo 'Error! DKMS tree does not contain: blinkio26-1.0'", 2);
    const InstallRun run = RunInstall([&] { UseModuleTable(fakes); });
    EXPECT_FALSE(run.result);
    EXPECT_EQ(Subcommands(fakes), (Subs{"install", "ldtarball", "install"}));
    EXPECT_NE(run.out.find(kGeneralFailure), std::string::npos) << run.out;
    EXPECT_NE(run.log.find("Failed to install kernel module blinkio26 1.0"), std::string::npos);
}

TEST_F(DkmsSandboxTest, MissingHeadersUnattended) {
    // LV_MANUAL: the default answer is Skip, and the second report ends the call.
    {
        FakeTools fakes;
        fakes.Install("/usr/sbin/dkms", kReplayingDkms);
        // Also answers the second install, so the headers are reported missing twice. With Skip
        // chosen no build may appear between the two installs.
        Transcript(fakes, "install", 1,
                   "echo 'Error! Your kernel headers for kernel 6.1.0-18-amd64 cannot be found.'",
                   1);
        const InstallRun run = RunInstall([&] {
            UseModuleTable(fakes);
            UseDistro("deb", LV_MANUAL);
        });
        EXPECT_FALSE(run.result);
        EXPECT_EQ(Subcommands(fakes), (Subs{"install", "install"}));
        EXPECT_NE(run.out.find(kGeneralFailure), std::string::npos);
    }
    // Without it the default is Continue: a build, then the install again.
    FakeTools fakes;
    fakes.Install("/usr/sbin/dkms", kReplayingDkms);
    Transcript(fakes, "install", 1, "echo 'Error! Could not locate dkms.conf file.'", 1);
    Transcript(fakes, "install", 2, "echo 'DKMS: install completed.'", 0);
    // The build that Continue starts. Its success leads back to the install, which gets its second
    // answer.
    Transcript(fakes, "build", 1, "echo 'DKMS: Build Completed.'", 0);
    const InstallRun run = RunInstall([&] { UseModuleTable(fakes); });
    EXPECT_TRUE(run.result);
    EXPECT_EQ(Subcommands(fakes), (Subs{"install", "build", "install"}));
}

TEST_F(DkmsSandboxTest, TheWholeOutputIsSearched) {
    FakeTools fakes;
    fakes.Install("/usr/sbin/dkms", kReplayingDkms);
    // The telling line first, then 20 KiB of other text.
    Transcript(fakes, "install", 1,
               "echo 'Module blinkio26/0.9 already installed at version 0.9'\n"
               "head -c 20480 /dev/zero | tr '\\0' 'x'",
               1);
    // Reached just if the first answer was understood. A search limited to the end of the output
    // would see nothing but x, miss the installed version and never run the uninstall.
    Transcript(fakes, "install", 2, "echo 'DKMS: install completed.'", 0);
    const InstallRun run = RunInstall([&] { UseModuleTable(fakes); });
    EXPECT_TRUE(run.result);
    EXPECT_EQ(Subcommands(fakes), (Subs{"install", "uninstall", "install"}));
    // The log must hold all 20480 characters in one unbroken run, so the output may be neither
    // shortened nor split on its way there.
    EXPECT_NE(run.log.find(std::string(20480, 'x')), std::string::npos);
}

// Every dkms and removal command of the install, with a set whose name or version holds a blank,
// a quote or a "$": each reaches its tool as one word, and the removal takes the stale build and
// nothing beside it.
TEST_F(DkmsSandboxTest, NamesAndVersionsReachTheToolsAsOneWordEach) {
    // The words of every dkms call, "[word]" each, a call a line; then the transcripts.
    const std::string recordingDkms =
        "printf '[%s]' \"$@\" >>\"$FAKE_TOOL_DIR/words\"; echo >>\"$FAKE_TOOL_DIR/words\"\n" +
        std::string(kReplayingDkms);
    // Each set breaks a different kind of careless quoting: a blank splits an unquoted word, a
    // single quote ends a quoted one early, and $HOME is expanded inside double quotes.
    const struct {
        const char* name;
        const char* version;
    } sets[] = {{"blink io", "1.0"}, {"blink'io", "1.0"}, {"blinkio", "1.0$HOME"}};
    for (const auto& set : sets) {
        // For the first set this is [-m][blink io][-v][1.0]. If the name were split, it would read
        // [-m][blink][io] instead.
        const std::string words = std::string("[-m][") + set.name + "][-v][" + set.version + "]";
        const std::string archive = std::string("/usr/lib/Veltrano/kernel_modules/") + set.name +
                                    "-" + set.version + "-all.tar.gz";
        // Missing headers (a build), an installed copy (an uninstall), a missing source (the
        // tarball), then the install.
        {
            // The four install answers lead through three different remedies in a single call, so
            // having used one remedy must not keep the others from being tried.
            FakeTools fakes;
            fakes.Install("/usr/sbin/dkms", recordingDkms);
            Transcript(fakes, "install", 1, "echo 'Error! Could not locate dkms.conf file.'", 1);
            Transcript(fakes, "build", 1, "echo 'DKMS: Build Completed.'", 0);
            Transcript(fakes, "install", 2, "echo 'Module x already installed at version 0.9'", 1);
            Transcript(fakes, "install", 3, "echo 'Error! DKMS tree does not contain: x'", 2);
            Transcript(fakes, "install", 4, "echo 'DKMS: install completed.'", 0);
            const InstallRun run =
                RunInstall([&] { UseModuleTable(fakes); }, set.name, set.version);
            EXPECT_TRUE(run.result) << set.name << run.log;
            EXPECT_EQ(KmodTest::ReadText(fakes.Dir() + "/words"),
                      "[install]" + words + "\n[build]" + words + "\n[install]" + words +
                          "\n[uninstall]" + words + "\n[install]" + words +
                          "\n[ldtarball][--force][--archive][" + archive + "]\n[install]" +
                          words + "\n")
                << set.name;
        }
        // A stale build: its directory goes, a neighbour of the same prefix stays.
        FakeTools fakes;
        // The new FakeTools has its own directory, so the call counters start at 1 again and the
        // words of the first part are not mixed in.
        fakes.Install("/usr/sbin/dkms", recordingDkms);
        Transcript(fakes, "install", 1,
                   "echo 'Error! This module/version has already been built on: x'", 3);
        Transcript(fakes, "install", 2, "echo 'DKMS: install completed.'", 0);
        const std::string stale =
            std::string("/var/lib/dkms/") + set.name + "/" + set.version + "/" + kRelease;
        fs::create_directories(stale + "/x86_64");
        // For the name "blink io" an unquoted removal would be split into /var/lib/dkms/blink and
        // a second word, and would delete exactly this directory.
        fs::create_directories("/var/lib/dkms/blink");
        const InstallRun run = RunInstall([&] { UseModuleTable(fakes); }, set.name, set.version);
        EXPECT_TRUE(run.result) << set.name;
        EXPECT_FALSE(fs::exists(stale)) << set.name;
        EXPECT_TRUE(fs::exists("/var/lib/dkms/blink")) << set.name;
        // These directories are outside the scratch directory and have to be removed by hand, or
        // the next set would start with leftovers.
        fs::remove_all(std::string("/var/lib/dkms/") + set.name);
        fs::remove_all("/var/lib/dkms/blink");
        fs::remove_all("/var/lib/dkms/blinkio");
    }
}

// The kernel-source options name paths of the kernel's release, which its builder chose: with
// a blank in it each path still reaches dkms as one word.
TEST_F(DkmsSandboxTest, KernelSourcePathsReachDkmsAsOneWordEach) {
    const std::string release = std::string(kRelease) + " local";
    const std::string build = "/lib/modules/" + release + "/build/";
    // This file and the two below satisfy the two flags set further down: the configuration in
    // /boot gives --config, and Module.symvers with autoconf.h makes the build directory
    // acceptable for --kernelsourcedir.
    WriteText("/boot/config-" + release, "CONFIG_MODULES=y\n");
    WriteText(build + "Module.symvers", "x");
    WriteText(build + "include/generated/autoconf.h", "x");
    FakeTools fakes;
    // This dkms does not replay transcripts: it records its words and reports success on every
    // call.
    fakes.Install("/usr/sbin/dkms", "printf '[%s]' \"$@\" >>\"$FAKE_TOOL_DIR/words\"\n"
                                    "echo 'DKMS: install completed.'");
    const InstallRun run = RunInstall([&] {
        // Replaces the release that RunInstall has set just before.
        UseKernel(release);
        UseModuleTable(fakes);
        UseDistro("sles", LV_CONFIG_FROM_BOOT | LV_KERNEL_SRC_IN_SOURCE);
    });
    EXPECT_TRUE(run.result) << run.log;
    // Nothing separates calls in this record, so a second dkms call would lengthen the text and
    // fail the comparison. It checks the number of calls as well as the words.
    EXPECT_EQ(KmodTest::ReadText(fakes.Dir() + "/words"),
              "[install][-m][blinkio26][-v][1.0][--config][/boot/config-" + release +
                  "][--kernelsourcedir][" + build + "]");
    fs::remove_all("/lib/modules/" + release);
    fs::remove("/boot/config-" + release);
}

TEST_F(DkmsSandboxTest, AKernelWithoutModulesNeedsNoInstall) {
    FakeTools fakes;
    fakes.Install("/usr/sbin/dkms", kReplayingDkms);
    const InstallRun run = RunInstall([&] {
        KernelInterfaces::Paths paths;
        // Names a file that does not exist. A module table that cannot be opened is taken as a
        // kernel without module support, and the install then reports success without calling any
        // tool.
        paths.modules = fakes.Dir() + "/none";
        KernelInterfaces::SetPaths(paths);
    });
    EXPECT_TRUE(run.result);
    EXPECT_EQ(fakes.Calls(), "");
    EXPECT_NE(run.log.find("Cannot open " + fakes.Dir() +
                           "/none. kernel doesnt have modules support."),
              std::string::npos);
    // Compared letter for letter with what the program logs, so the spelling here has to change
    // together with the program's.
    EXPECT_NE(run.log.find(std::string("kernel ") + kRelease +
                           " has no modules support. Supporse that blinkio26 module is "
                           "compiled-in"),
              std::string::npos);
}

TEST_F(DkmsSandboxTest, AModuleThatStaysLoadedIsOnlyAWarning) {
    FakeTools fakes;
    fakes.Install("/usr/sbin/dkms", kReplayingDkms);
    Transcript(fakes, "install", 1, "echo 'DKMS: install completed.'", 0);
    // The 2 in the table line is the use count: the module is busy and cannot be taken out. The
    // install still goes through and succeeds, and the user is shown a message about the old
    // module.
    const InstallRun run = RunInstall(
        [&] { UseModuleTable(fakes, "fsguard 40960 2 - Live 0x0\n"); }, "fsguard");
    EXPECT_TRUE(run.result);
    EXPECT_NE(run.out.find("Failed to remove the previous version of the fsguard module from the "
                           "kernel."),
              std::string::npos);
    EXPECT_EQ(Subcommands(fakes), (Subs{"install"}));
}

// The loaded module is taken out for the install; when the install fails it goes back in,
// unless it never left or was not loaded at all.
TEST_F(DkmsSandboxTest, AModuleTakenOutForAFailedInstallGoesBackIn) {
    // The first two rows are the ones that reload. The third stays out because the new module was
    // installed, the fourth never left because its use count is 2, and the fifth has no line in
    // the table.
    const struct {
        const char* name;
        const char* table;  // the product's line of the module table, or none
        int usecount;
        int installStatus;
        bool reloaded;
    } cases[] = {
        {"fsguard", "fsguard 40960 0 - Live 0x0\n", 0, 1, true},
        {"blinkio26", "blinkio26 40960 0 - Live 0x0\n", 0, 1, true},
        {"fsguard", "fsguard 40960 0 - Live 0x0\n", 0, 0, false},
        {"fsguard", "fsguard 40960 2 - Live 0x0\n", 2, 1, false},
        {"fsguard", "", 0, 1, false},
    };
    for (const auto& c : cases) {
        FakeTools fakes;
        fakes.Install("/usr/sbin/dkms", kReplayingDkms);
        Transcript(fakes, "install", 1,
                   c.installStatus == 0 ? "echo 'DKMS: install completed.'" : "echo 'Error!'",
                   c.installStatus);
        // Has to be the file that UseModuleTable writes, because the two fakes below edit the
        // table that the program reads.
        const std::string table = fakes.Dir() + "/modules";
        // rmmod takes the module out of the table, modprobe puts it back.
        fakes.Install("/sbin/rmmod", "sed -i \"/^$1 /d\" " + table);
        fakes.Install("/sbin/modprobe", "echo \"$1 40960 0 - Live 0x0\" >>" + table);
        const InstallRun run = RunInstall(
            [&] {
                UseModuleTable(fakes, "nf_tables 258048 0 - Live 0x0\n" + std::string(c.table));
            },
            c.name);
        EXPECT_EQ(run.result, c.installStatus == 0) << c.name << c.table;
        EXPECT_EQ(CountOf(fakes.Calls(), std::string("modprobe ") + c.name + "\n"),
                  c.reloaded ? 1u : 0u)
            << c.name << c.table << fakes.Calls();
        // The final state of the table. After the successful install the use count is 0 and
        // nothing is reloaded, so the name must be gone; after the failed one modprobe has added
        // it again. For the row with an empty table it was never there.
        EXPECT_EQ(KmodTest::ReadText(table).find(c.name) != std::string::npos,
                  c.reloaded || c.usecount != 0)
            << c.name << c.table;
    }
}

// ---- The build and its progress ----

struct BuildRun {
    bool result = false;
    // The percentages in the order they were logged, taken from the "Build progress" messages.
    std::vector<int> progress;
    std::string log;
    double cpuShare = 0;  // CPU time of the test process / wall time of the build
};

BuildRun RunBuild(const FakeTools& fakes, const std::string& script, int status) {
    DkmsSandboxTest::Transcript(fakes, "build", 1, script, status);
    TestSupport::ScratchDir dir;
    // Both results leave the child as files: the log, and the CPU share as a number in text form.
    const std::string logPath = dir.Path() + "/log";
    const std::string sharePath = dir.Path() + "/share";
    const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        UseKernel(kRelease);
        FILE* log = std::fopen(logPath.c_str(), "a");
        SetupLog::SetLevel(SetupLog::kDebug);
        SetupLog::SetUnbuffered(log);
        timeval start, end;
        rusage before, after;
        gettimeofday(&start, nullptr);
        // RUSAGE_SELF counts this process alone and leaves out the dkms it starts. A low share
        // therefore shows that compileModule waits for output without spinning.
        getrusage(RUSAGE_SELF, &before);
        const bool result = compileModule("blinkio26", "1.0");
        getrusage(RUSAGE_SELF, &after);
        gettimeofday(&end, nullptr);
        const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) +
                           seconds(after.ru_stime) - seconds(before.ru_stime);
        // User plus system time divided by the elapsed time: 0.035 s of CPU in a build of 3.5 s
        // gives 0.01.
        WriteText(sharePath, std::to_string(cpu / (seconds(end) - seconds(start))));
        SetupLog::SetUnbuffered(nullptr);
        std::fclose(log);
        return result ? 0 : 1;
    });
    BuildRun run;
    run.result = child.exitCode == 0;
    run.log = KmodTest::ReadText(logPath);
    // If the child ended before writing its share, the file reads as empty and stod would throw.
    // The leading 0 turns that into 0, while "0.010000" becomes "00.010000" and keeps its value.
    run.cpuShare = std::stod("0" + KmodTest::ReadText(sharePath));
    static const std::regex progress(R"(Build progress (\d+)%)");
    for (std::sregex_iterator it(run.log.begin(), run.log.end(), progress), end; it != end; ++it)
        run.progress.push_back(std::stoi((*it)[1]));
    return run;
}

TEST_F(DkmsSandboxTest, TheProgressFollowsTheMilestonesAndOnlyRises) {
    FakeTools fakes;
    fakes.Install("/usr/sbin/dkms", kReplayingDkms);
    const BuildRun run = RunBuild(
        fakes, "sleep 2; echo 'make oldconfig'; sleep 1.5; echo 'DKMS: Build Completed.'", 0);
    EXPECT_TRUE(run.result);
    ASSERT_FALSE(run.progress.empty());
    // Strictly greater, so a percentage that has not changed must not be logged a second time.
    for (size_t i = 1; i < run.progress.size(); ++i) EXPECT_GT(run.progress[i], run.progress[i - 1]);
    EXPECT_LE(run.progress.back(), 100);
    // About 2 % when "make oldconfig" came after 2 s (rate 4046 * 100 / 2000), so about 5 % at
    // the end, 1.5 s later.
    const size_t oldconfig = run.log.find("make oldconfig");
    ASSERT_NE(oldconfig, std::string::npos);
    EXPECT_NE(run.log.find("Build progress 2%"), std::string::npos) << run.log;
    EXPECT_LE(run.progress.back(), 6);
    // The build takes at least 3.5 s, mostly asleep, and the process that watches it may use less
    // than a tenth of that as CPU time.
    EXPECT_LT(run.cpuShare, 0.10);
}

// A build that prints far more than is kept: the process stays within an address space a
// whole copy of the output does not fit in, and the build's own outcome counts.
TEST_F(DkmsSandboxTest, AHugeBuildOutputIsNotKeptWhole) {
    FakeTools fakes;
    fakes.Install("/usr/sbin/dkms", kReplayingDkms);
    // Every milestone comes first, so nothing but the output's size is at stake after them.
    Transcript(fakes, "build", 1,
               "printf '%s\\n' 'make oldconfig' 'make dep' 'cleaning build area' "
               "'cleaning kernel tree' 'DKMS: Build Completed.'; head -c 1536M /dev/zero",
               0);
    const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        UseKernel(kRelease);
        SetupLog::SetUnbuffered(nullptr);
        // 1 << 30 bytes are 1024 MiB, while the build prints 1536 MiB, so keeping the whole output
        // cannot succeed. The limit is set in the child and does not touch the test process.
        TestSupport::LimitAddressSpace(rlim_t{1} << 30);
        return compileModule("blinkio26", "1.0") ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

TEST_F(DkmsSandboxTest, TheBuildOutcome) {
    // The telling texts count for more than the exit status: "Build Completed" and "already been
    // built" succeed with status 1 and 3. Without such a text the status decides, and a signal
    // means failure even after "Build Completed". An empty "logged" is found in any log and so
    // asks for nothing.
    const struct {
        const char* script;
        int status;
        bool result;
        const char* logged;
    } cases[] = {
        {"echo 'DKMS: Build Completed.'", 1, true, ""},
        {"echo 'Error! This module/version has already been built on: x'", 3, true, ""},
        {"echo building", 0, true, "exited with status 0."},
        {"echo building", 2, false, "exited with status 2."},
        {"echo 'DKMS: Build Completed.'; kill -9 $$", 0, false, "received signal 9."},
    };
    for (const auto& c : cases) {
        FakeTools fakes;
        fakes.Install("/usr/sbin/dkms", kReplayingDkms);
        // The fake runs the transcript in a shell of its own: a signal there ends that shell,
        // so the dkms process itself is sent the same signal.
        std::string script = c.script;
        if (script.find("kill -9") != std::string::npos)
            script = "echo 'DKMS: Build Completed.'; kill -9 $PPID";
        const BuildRun run = RunBuild(fakes, script, c.status);
        EXPECT_EQ(run.result, c.result) << c.script;
        EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
        EXPECT_NE(fakes.Calls().find("dkms build -m blinkio26 -v 1.0\n"), std::string::npos);
    }
}

// ---- Kernel sources, System.map, compiler advice, file protection ----

TEST_F(DkmsSandboxTest, KernelSourceOptionsByFlags) {
    const std::string base = std::string("/lib/modules/") + kRelease;
    // The configuration named after the release wins over vmlinuz.config, and finding neither is
    // no error. For the sources, the build directory is taken if it has autoconf.h, otherwise the
    // source directory if it has a Makefile. In the fifth case both the sources and Module.symvers
    // are missing, and the message is about the sources, so they are looked for first.
    const struct {
        uint32_t flags;
        std::vector<std::string> files;  // made before the call ("<path>" or "<path> -> target")
        bool result;
        std::string extra;
        std::string shown;
    } cases[] = {
        {LV_CONFIG_FROM_BOOT, {std::string("/boot/config-") + kRelease, "/boot/vmlinuz.config"},
         true, std::string("--config '/boot/config-") + kRelease + "' ", ""},
        {LV_CONFIG_FROM_BOOT, {"/boot/vmlinuz.config"}, true, "--config '/boot/vmlinuz.config' ",
         ""},
        {LV_CONFIG_FROM_BOOT | LV_DKMS_NO_CLEAN_KERNEL, {}, true, "--no-clean-kernel ", ""},
        {LV_KERNEL_SRC_IN_SOURCE,
         {base + "/build/Module.symvers", base + "/build/include/generated/autoconf.h"}, true,
         "--kernelsourcedir '" + base + "/build/' ", ""},
        {LV_KERNEL_SRC_IN_SOURCE, {base + "/build/Module.symvers", base + "/source/Makefile"},
         true, "--kernelsourcedir '" + base + "/source/' ", ""},
        {LV_KERNEL_SRC_IN_SOURCE, {base + "/build/Makefile"}, false, "",
         "Failed to find directory '" + base + "/source/' that contains the kernel sources"},
        {LV_KERNEL_SRC_IN_SOURCE, {base + "/source/Makefile"}, false, "",
         "File '" + base + "/build/Module.symvers' does not exist. Ensure that the kernel-syms "
         "package is correctly installed for the running kernel."},
    };
    for (const auto& c : cases) {
        for (const std::string& file : c.files) WriteText(file, "x");
        std::string extra;
        const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
            UseKernel(kRelease);
            UseDistro("sles", c.flags);
            std::string options;
            const bool result = getPreparedSuseKernelSourcePath(options);
            EXPECT_EQ(result, c.result);
            // On failure the options must stay empty, as the last two cases have it.
            EXPECT_EQ(options, c.extra);
            return 0;
        });
        EXPECT_EQ(child.exitCode, 0) << child.err;
        if (!c.shown.empty()) {
            EXPECT_NE(child.out.find(c.shown), std::string::npos) << child.out;
        }
        // When the source directory is chosen, the call also links Module.symvers into it from the
        // build directory, since dkms is pointed at one directory and needs both.
        if (c.extra.find("/source/' ") != std::string::npos) {
            EXPECT_EQ(fs::read_symlink(base + "/source/Module.symvers"),
                      base + "/build/Module.symvers");
        }
        // The cases depend on files being absent. The second one would pick the release's own
        // configuration if the first had left it behind.
        fs::remove_all(base);
        fs::remove(std::string("/boot/config-") + kRelease);
        fs::remove("/boot/vmlinuz.config");
    }
    // No release at all.
    const TestSupport::ChildResult child = TestSupport::RunInChild([] {
        // Makes the kernel release unavailable, as if uname had failed.
        SetUnameReplacement(std::nullopt, true);
        UseDistro("sles", LV_KERNEL_SRC_IN_SOURCE);
        std::string options;
        // The result is turned round: status 0 means that the call refused, as it should without a
        // release.
        return getPreparedSuseKernelSourcePath(options) ? 1 : 0;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_NE(child.out.find("System call uname failed"), std::string::npos);
}

TEST_F(DkmsSandboxTest, TheSystemMapOfADebian11Kernel) {
    const std::string config = std::string("/boot/config-") + kRelease;
    WriteText(config, "CONFIG_MODULES=y\n");
    // md5sum prints 32 hexadecimal digits before the file name, and substr keeps just those. The
    // configuration has to be written first, because its checksum is part of the stored map's
    // name.
    const std::string md5 = TestSupport::ShellOutput("md5sum " + config).substr(0, 32);
    const std::string stored =
        std::string("/usr/lib/Veltrano/BlinkIOFiles/SystemMaps/System.map-") + kRelease + "-" + md5;
    // The sources are tried in turn. An existing kallsyms file is enough; otherwise a map of 2000
    // bytes in /boot is accepted, while one of 500 is passed over for the stored copy. With none
    // of them the user is warned.
    const struct {
        bool kallsyms;
        size_t mapSize;  // 0: no /boot/System.map-<release>
        bool storedMap;
        bool warned;
        const char* logged;
    } cases[] = {
        {true, 0, false, false, "exists - OK!"},
        {false, 2000, false, false, ""},
        {false, 500, true, false, "OK!"},
        {false, 0, false, true, "No valid System.map found for the running kernel."},
    };
    for (const auto& c : cases) {
        FakeTools fakes;
        fakes.Install("/usr/sbin/dkms", kReplayingDkms);
        Transcript(fakes, "install", 1, "echo 'DKMS: install completed.'", 0);
        if (c.mapSize != 0) WriteText(std::string("/boot/System.map-") + kRelease, std::string(c.mapSize, 'm'));
        if (c.storedMap) WriteText(stored, "map");
        const InstallRun run = RunInstall([&] {
            UseModuleTable(fakes);
            UseDistro("deb11", LV_DEBIAN11_LINUX | LV_USE_APT_INSTALL);
            // Starts from the paths now in force and changes kallsyms alone, so the other paths
            // are kept.
            KernelInterfaces::Paths paths = KernelInterfaces::GetPaths();
            // For "true" any file that exists will do, and the configuration is at hand. For
            // "false" the path must lead nowhere, or the sandbox's own kallsyms could answer for
            // every case.
            paths.kallsyms = c.kallsyms ? config : fakes.Dir() + "/no-kallsyms";
            KernelInterfaces::SetPaths(paths);
        });
        // Holds for the last case too: a missing System.map gives a warning but does not stop the
        // install.
        EXPECT_TRUE(run.result);
        EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
        EXPECT_EQ(run.out.find("Failed to find kernel's System.map file") != std::string::npos,
                  c.warned)
            << run.out;
        EXPECT_EQ(Subcommands(fakes), (Subs{"install"}));
        // Each case starts without either map, so that a copy left by one cannot satisfy the next.
        fs::remove(std::string("/boot/System.map-") + kRelease);
        fs::remove(stored);
    }
    fs::remove(config);
}

TEST_F(DkmsSandboxTest, TheCompilerAdviceNamesTheKernelsCompiler) {
    const std::string log = "/var/lib/dkms/blinkio26/1.0/build/make.log";
    WriteText(log,
              "warning: the compiler differs from the one used to build the kernel\n"
              "  The kernel was built by: x86_64-linux-gnu-gcc-12 (Debian 12.2.0-14) 12.2.0\n"
              "  You are using:           gcc-12 (Debian 12.2.0-14) 12.2.0\n");
    // The compiler's name is the rest of the line after "The kernel was built by:" without the
    // blank before it.
    EXPECT_EQ(GetBuildErrorMessage("blinkio26", "1.0"),
              "The compiler on the system differs from the compiler that built the kernel. To "
              "resolve the issue, update the compiler on the system to x86_64-linux-gnu-gcc-12 "
              "(Debian 12.2.0-14) 12.2.0, and then repeat the installation.\n");
    // The line ends right after the colon. The advice is still given, with an empty name in its
    // place.
    WriteText(log,
              "warning: the compiler differs from the one used to build the kernel\n"
              "The kernel was built by:\n");
    EXPECT_EQ(GetBuildErrorMessage("blinkio26", "1.0"),
              "The compiler on the system differs from the compiler that built the kernel. To "
              "resolve the issue, update the compiler on the system to , and then repeat the "
              "installation.\n");
    // A build log without the compiler warning gives no advice, and neither does a missing log,
    // which is checked after the directory has been removed.
    WriteText(log, "make: *** [Makefile:10: all] Error 2\n");
    EXPECT_EQ(GetBuildErrorMessage("blinkio26", "1.0"), "");
    fs::remove_all("/var/lib/dkms/blinkio26");
    EXPECT_EQ(GetBuildErrorMessage("blinkio26", "1.0"), "");
}

// The control script is extracted into the run's private directory below /var/lib, which a
// child ending without the exit handlers keeps: the cases run in the sandbox.
TEST(FsguardDecisionSandboxTest, OptionsThenDistributionThenScript) {
    // status: the control script's exit status (-1: the script is not asked).
    const struct {
        // The first row has every switch on and is still refused, so disabling wins. Forcing comes
        // next and needs no flag. The experimental option and the distribution flag allow the
        // build together; either of them alone, or neither, leaves the decision to the script,
        // where status 0 means yes.
        int disable, force, experimental;
        uint32_t flags;
        int status;
        bool allowed;
        const char* logged;
    } cases[] = {
        {1, 1, 1, LV_TRY_TO_BUILD_FSGUARD, -1, false, "disabled by disable-fsguard install option"},
        {0, 1, 0, 0, -1, true, "forced by force-fsguard install option"},
        {0, 0, 1, LV_TRY_TO_BUILD_FSGUARD, -1, true, "experimental mode build forced by def_config"},
        {0, 0, 1, 0, 0, true, "Fsguard build disabled by def_config - try external script"},
        {0, 0, 1, 0, 1, false, "Fsguard build disabled by fsguard_linux_ctl.sh"},
        {0, 0, 0, LV_TRY_TO_BUILD_FSGUARD, 0, true, "Fsguard build forced by fsguard_linux_ctl.sh"},
        {0, 0, 0, 0, 3, false, "Fsguard build disabled by fsguard_linux_ctl.sh"},
    };
    for (const auto& c : cases) {
        TestSupport::ScratchDir dir;
        const std::string argvLog = dir.Path() + "/argv";
        // The decision is kept for the life of the process, so each case needs a process of its
        // own.
        KmodTest::InChild([&c, &argvLog] {
            setenv("FSGUARD_ARGV_LOG", argvLog.c_str(), 1);
            setenv("FSGUARD_STATUS", std::to_string(c.status).c_str(), 1);
            Options::DisableFsguard = c.disable;
            Options::ForceFsguard = c.force;
            Options::AllowExperimentalFsguard = c.experimental;
            UseDistro("rhel7", c.flags);
            LogCapture log;
            EXPECT_EQ(IsFsguardBuildAllowed(), c.allowed);
            // Worked out once: later changes, and another answer of the script, do not matter.
            Options::DisableFsguard = !c.disable;
            Options::ForceFsguard = !c.force;
            // The opposite answer: if the script were asked again, the second result would differ
            // from the first.
            setenv("FSGUARD_STATUS", c.status == 0 ? "1" : "0", 1);
            EXPECT_EQ(IsFsguardBuildAllowed(), c.allowed);
            EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
            // Counted over both calls, so 1 shows that the second one did not run the script.
            EXPECT_EQ(KmodTest::CountOf(log.Text(), "Running script "), c.status < 0 ? 0u : 1u);
        });
        // The script is asked for its status and nothing else.
        EXPECT_EQ(KmodTest::ReadText(argvLog), c.status < 0 ? "" : std::string("kstatus\0", 8))
            << c.logged;
    }
}

}  // namespace

// ---- The real dkms ----

// A tiny package of the two snapshot modules, added to the real dkms tree, built against the
// headers of Debian's linux-headers-amd64. A uname first on PATH tells dkms that release runs.
class RealDkmsSandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(KmodTest::InSandbox());
        ASSERT_TRUE(fs::exists("/usr/sbin/dkms")) << "dkms is not installed";
        // The release whose headers are installed, which may differ from the running kernel. The
        // modules have to be built for this one.
        release_ = KmodTest::HeadersRelease();
        ASSERT_FALSE(release_.empty()) << "linux-headers-amd64 is not installed";
        KmodTest::AddTestDkmsPackage(fakes_, release_);
    }
    void TearDown() override { KmodTest::RemoveTestDkmsPackage(); }
    std::string release_;
    FakeTools fakes_;
};

TEST_F(RealDkmsSandboxTest, TheTestPackageIsBuiltAndInstalled) {
    const InstallRun run = RunInstall([&] {
        // Replaces the made-up release set by RunInstall with the one that has headers to build
        // against.
        UseKernel(release_);
        KmodTest::UseModuleTable(fakes_.Dir() + "/modules", "nf_tables 258048 0 - Live 0x0\n");
    });
    EXPECT_TRUE(run.result) << run.log;
    // Both modules come from the one package blinkio26, so a single install has to deliver the two
    // of them.
    for (const char* module : {"blinkio26", "kestbd26"}) {
        bool found = false;
        // Comparing just the start of the file name, up to ".ko", also accepts a compressed module
        // such as blinkio26.ko.xz.
        for (const auto& entry : fs::recursive_directory_iterator("/lib/modules/" + release_ + "/updates"))
            if (entry.path().filename().string().rfind(std::string(module) + ".ko", 0) == 0) found = true;
        EXPECT_TRUE(found) << module;
    }
    // LANG=C keeps the messages of dkms untranslated; the installer recognizes what went wrong by
    // their English text.
    EXPECT_NE(run.log.find("Launching 'LANG=C /usr/sbin/dkms install -m 'blinkio26' -v '1.0'"),
              std::string::npos);
    EXPECT_NE(run.log.find("blinkio26"), std::string::npos);
    EXPECT_NE(run.log.find("Successfully installed kernel module blinkio26 1.0"),
              std::string::npos);

    // A tarball of the build fills a fresh tree, where the release is then found.
    ASSERT_EQ(std::system(("dkms mktarball -m blinkio26 -v 1.0 -k " + release_ +
                           " --archive /tmp/blinkio26-1.0-all.tar.gz >/dev/null 2>&1")
                              .c_str()),
              0);
    // The archive is expected at the path given above. If it is not there, the dkms tree is
    // searched for a file of the same name.
    std::string tarball = "/tmp/blinkio26-1.0-all.tar.gz";
    if (!fs::exists(tarball))
        for (const auto& entry : fs::recursive_directory_iterator("/var/lib/dkms/blinkio26"))
            if (entry.path().filename() == "blinkio26-1.0-all.tar.gz") tarball = entry.path();
    fs::create_directories("/usr/lib/Veltrano/kernel_modules");
    // Has to come before the tree is deleted, since the archive may have been found inside it. The
    // name, made of module, version and "-all.tar.gz", is the one the ldtarball command is given.
    fs::copy_file(tarball, "/usr/lib/Veltrano/kernel_modules/blinkio26-1.0-all.tar.gz");
    (void)!std::system("dkms remove -m blinkio26 -v 1.0 --all >/dev/null 2>&1");
    // Empties the tree completely, so that the release found below can have come from nothing but
    // the tarball.
    fs::remove_all("/var/lib/dkms/blinkio26");
    KmodTest::InChild([&] {
        UseKernel(release_);
        EXPECT_TRUE(LoadDkmsTarball("blinkio26", "1.0"));
        EXPECT_TRUE(fs::exists("/var/lib/dkms/blinkio26/1.0/" + release_));
        // Runs after the load in the same child, because it looks for the build that the tarball
        // has just brought in.
        EXPECT_TRUE(CheckPrecompiledModule("blinkio26", "1.0"));
    });
}
