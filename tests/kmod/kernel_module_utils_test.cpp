// The kernel-module system utilities: the module table, unloading, the load check, the snapshot
// module's state, SELinux labels, the release tests and the search path. Cases that put fakes at
// the tools' real paths or write /etc run in the sandbox (*Sandbox* suites).

#include "kmod/kernel_module_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kmod_test_support.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"

namespace {

using KmodTest::CountOf;
using KmodTest::FakeTools;
using KmodTest::InChild;
using KmodTest::UseDistro;
using KmodTest::UseKernel;
using KmodTest::UseModuleTable;
using SetupTest::LogCapture;

// The fields are name, memory and use count. The second line cannot be parsed and must be skipped
// without ending the search, as the entries looked for stand after it. kestbd26_old serves the
// prefix match; blinkio26 is free, while nf_tables is in use.
constexpr char kTable[] =
    "nf_tables 258048 3 nft_ct, Live 0x0000000000000000\n"
    "broken line\n"
    "kestbd26_old 40960 2 - Live 0x0000000000000000\n"
    "blinkio26 61440 0 - Live 0x0000000000000000\n";

TEST(ModuleTableTest, NamesMatchByPrefixAndGiveTheUseCount) {
    InChild([] {
        TestSupport::ScratchDir dir;
        UseModuleTable(dir.Path() + "/modules", kTable);
        LogCapture log;
        // Starts at a value that is not in the table, so the 2 expected below can only come from
        // the kestbd26_old line.
        uint32_t usecount = 99;
        EXPECT_TRUE(GetModuleInfo("kestbd26", &usecount));
        EXPECT_EQ(usecount, 2u);
        EXPECT_NE(log.Text().find("Found: name 'kestbd26_old', memory '40960', usecount '2'"),
                  std::string::npos);
        // The count is optional; a caller that only wants to know whether the module is loaded
        // leaves it out.
        EXPECT_TRUE(GetModuleInfo("blinkio26"));
        EXPECT_FALSE(GetModuleInfo("fsguard"));
        EXPECT_NE(log.Text().find("Module information for 'fsguard' not found"),
                  std::string::npos);
    });
}

TEST(ModuleTableTest, AnUnreadableTableIsNoModuleAndNoLogLine) {
    InChild([] {
        TestSupport::ScratchDir dir;
        KernelInterfaces::Paths paths;
        paths.modules = dir.Path() + "/none";
        KernelInterfaces::SetPaths(paths);
        LogCapture log;
        EXPECT_FALSE(GetModuleInfo("blinkio26"));
        // Unloading succeeds when the module cannot be found, since there is nothing to remove. An
        // unreadable table is treated the same way, and without a log line, unlike the not-found
        // message of a readable table.
        EXPECT_TRUE(RmModIfNotInUse("blinkio26"));
        EXPECT_EQ(log.Text(), "");
    });
}

// ---- The snapshot module's state ----

uint64_t gReportedFlags = 0;
// The ioctl replacement is a plain function, so what it saw and what it should report pass through
// globals. They are set and read within the same child.
unsigned long gSeenRequest = 0;
uint32_t gSeenLength = 0;

// Takes the place of ioctl. The argument holds a buffer address in its first 8 bytes and a 4-byte
// length after it. The flags go to offset 248 of the caller's buffer, so with the expected length
// of 256 they fill its last 8 bytes.
int ReportState(int, unsigned long request, void* argument) {
    gSeenRequest = request;
    uint64_t buffer = 0;
    std::memcpy(&buffer, argument, sizeof buffer);
    std::memcpy(&gSeenLength, static_cast<char*>(argument) + 8, sizeof gSeenLength);
    std::memcpy(reinterpret_cast<char*>(buffer) + 248, &gReportedFlags, sizeof gReportedFlags);
    return 0;
}

TEST(SnapshotStateTest, BitZeroOfTheReportedFlagsDecides) {
    struct Packed {
        uint64_t address;
        uint32_t length;
    } __attribute__((packed));
    // The request number contains the argument's size. Packed, the structure has 8 + 4 = 12 bytes,
    // or 0x0C, giving 0x400C2A06. With natural alignment it would be padded to 16 bytes and the
    // number would become 0x40102A06, a different request.
    static_assert(_IOW(0x2A, 6, Packed) == 0x400C2A06);
    // 3 and 2 differ from 1 and 0 only in the next bit, and so prove that the higher bit has no
    // influence on the answer.
    for (const uint64_t flags : {uint64_t{1}, uint64_t{3}, uint64_t{2}, uint64_t{0}}) {
        InChild([flags] {
            TestSupport::ScratchDir dir;
            KernelInterfaces::Paths paths;
            // A plain file is enough to get past the opening of the device, because the request
            // itself goes to ReportState.
            paths.snapctl = dir.Write("snapctl", "", 0644);
            KernelInterfaces::SetPaths(paths);
            KernelInterfaces::SetSnapctlIoctl(ReportState);
            gReportedFlags = flags;
            LogCapture log;
            EXPECT_EQ(IsBlinkIOMatchesKernel(), (flags & 1) != 0) << flags;
            EXPECT_EQ(gSeenRequest, 0x400C2A06ul);
            EXPECT_EQ(gSeenLength, 256u);
            EXPECT_NE(log.Text().find("SNAPCTL_STATE flags=" + std::to_string(flags)),
                      std::string::npos);
        });
    }
}

TEST(SnapshotStateTest, ARegularFileRefusesTheRequestAndNoDeviceIsNoModule) {
    InChild([] {
        TestSupport::ScratchDir dir;
        KernelInterfaces::Paths paths;
        paths.snapctl = dir.Write("snapctl", "", 0644);
        KernelInterfaces::SetPaths(paths);
        LogCapture log;
        // No replacement is set here, so the real ioctl refuses a regular file with errno 25,
        // ENOTTY. The refusal counts as no match, not as an error to raise.
        EXPECT_FALSE(IsBlinkIOMatchesKernel());
        EXPECT_NE(log.Text().find("SNAPCTL_STATE ioctl failed with errno 25"), std::string::npos);

        // With no device at all the answer is the same, but the log tells the two cases apart: a
        // refused request above, a module that is not loaded here.
        paths.snapctl = dir.Path() + "/none";
        KernelInterfaces::SetPaths(paths);
        EXPECT_FALSE(IsBlinkIOMatchesKernel());
        EXPECT_NE(log.Text().find("IsBlinkIOMatchesKernel: blinkio not loaded."),
                  std::string::npos);
    });
}

// ---- The load check ----

TEST(LoadCheckTest, AFailedDepmodMakesEveryModuleUnloadableWithoutModprobe) {
    InChild([] {
        FakeTools fakes;
        fakes.PrependBinToPath();
        fakes.InstallInBin("depmod", "exit 1");
        fakes.InstallInBin("modprobe");
        LogCapture log;
        // Both calls must answer false from a single depmod run. The failure is remembered for the
        // life of the process, which is one reason to keep such cases in a child.
        EXPECT_FALSE(CheckModuleLoadable("blinkio26"));
        EXPECT_FALSE(CheckModuleLoadable("kestbd26"));
        EXPECT_EQ(fakes.Calls(), "depmod -a\n");
        // 256 is the raw wait status of a command that exited with 1, that is 1 shifted left by 8
        // bits, and not the exit code itself.
        EXPECT_EQ(CountOf(log.Text(), "Launched 'depmod -a > /dev/null 2>&1', exit status 256"),
                  1u);
    });
}

TEST(LoadCheckTest, ModprobeStatusOneAloneMeansUnloadable) {
    InChild([] {
        FakeTools fakes;
        fakes.PrependBinToPath();
        fakes.InstallInBin("depmod");
        // The module name is the second argument, after -n. In the killed case the script sends
        // SIGKILL to itself, so modprobe ends without an exit code.
        fakes.InstallInBin("modprobe",
                           "case $2 in one) exit 1;; two) exit 2;; killed) kill -9 $$;; esac");
        EXPECT_FALSE(CheckModuleLoadable("one"));
        EXPECT_TRUE(CheckModuleLoadable("two"));
        // A modprobe that did not run to its end (status -1) counts as loadable.
        EXPECT_TRUE(CheckModuleLoadable("killed"));
        EXPECT_TRUE(CheckModuleLoadable("zero"));
        // Four checks share one depmod run, and modprobe is asked afresh for each module.
        EXPECT_EQ(fakes.Calls(),
                  "depmod -a\nmodprobe -n one\nmodprobe -n two\nmodprobe -n killed\n"
                  "modprobe -n zero\n");
    });
}

// ---- SELinux, release tests, search path ----

TEST(SelinuxContextTest, WithoutSelinuxNothingIsRun) {
    // Without this file SELinux counts as off. ActiveSelinuxLabelsTheModuleWithChcon writes it and
    // has to remove it again, or this case stops here.
    ASSERT_FALSE(std::filesystem::exists("/etc/selinux/config"));
    InChild([] {
        FakeTools fakes;
        fakes.PrependBinToPath();
        fakes.InstallInBin("chcon");
        LogCapture log;
        SetSelinuxModuleContext("/lib/modules/x/weak-updates/blinkio26.ko");
        EXPECT_NE(log.Text().find("Selinux is disabled. Nothing to do."), std::string::npos);
        EXPECT_EQ(fakes.Calls(), "");
    });
}

TEST(ReleaseTest, RedHatReleasesAndBaseReleases) {
    // The two functions are independent. BaseRelease cuts at the first point after the dash, so
    // 3.10.0-514.21.2.el7.x86_64 gives 3.10.0-514, and without a dash or such a point it gives an
    // empty string. IsRhelRelease looks for the el tag, where .el5 counts without a trailing point
    // but .el6 and .el7 do not.
    const struct {
        const char* release;
        bool rhel;
        const char* base;
    } cases[] = {
        {"3.10.0-514.21.2.el7.x86_64", true, "3.10.0-514"},
        {"4.18.0-305.el8.x86_64", true, "4.18.0-305"},
        {"2.6.18-398.el5", true, "2.6.18-398"},
        {"2.6.32-754.el6.x86_64", true, "2.6.32-754"},
        {"2.6.32-754.el6", false, "2.6.32-754"},  // ".el6" without its trailing point
        {"3.10.0-1160.el7", false, "3.10.0-1160"},
        {"5.10.0-21-amd64", false, ""},  // no "." after the "-"
        {"4.18.0", false, ""},           // no "-"
        {"5.4.0-42", false, ""},
        {"5.4.17-2136.el8uek.x86_64", true, "5.4.17-2136"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsRhelRelease(c.release), c.rhel) << c.release;
        EXPECT_EQ(BaseRelease(c.release), c.base) << c.release;
    }
}

TEST(ReleaseTest, StandardKernelOfTheRedHatFamily) {
    // What counts is the major and minor number of the kernel against the one belonging to the
    // distribution: 3.10 for rhel7, so 4.18 is refused. With no distribution detected there is
    // nothing to compare, and the kernel passes as standard.
    const struct {
        const char* id;  // null: no distribution detected
        const char* release;
        bool standard;
        const char* logged;
    } cases[] = {
        {nullptr, "4.18.0-305.el8.x86_64", true, "Unknown OS found - blinkio should be compiled"},
        {"rhel7", "4.18.0-305.el8.x86_64", false,
         "OS rhel7 with kernel 4.18 was detected, but for this OS kernel should be 3.10"},
        {"rhel7", "3.10.0-1160.el7.x86_64", true, "OS rhel7-3.10 - blinkio should be compiled"},
        {"rhel5", "2.6.18-398.el5", true, "OS rhel5-2.6 - blinkio should be compiled"},
        {"sles15", "5.14.21-150500.53-default", true,
         "Detected sles15-5.14 - blinkio should be compiled"},
    };
    for (const auto& c : cases) {
        InChild([&c] {
            // Left out for the null row, so that the child keeps the state in which nothing has
            // been detected.
            if (c.id != nullptr) UseDistro(c.id, 0);
            UseKernel(c.release);
            LogCapture log;
            EXPECT_EQ(IsStandardKernelForOs(), c.standard) << c.release;
            EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
        });
    }
}

TEST(SearchPathTest, EachCallAppendsTheSystemDirectoriesAndNothingIsCut) {
    InChild([] {
        // Changing PATH in the child leaves the search path of the test program and of later cases
        // alone.
        setenv("PATH", "/usr/bin", 1);
        ExtendPath();
        ExtendPath();
        // Directories already present are added again, so callers should not expect repeated calls
        // to leave PATH unchanged.
        EXPECT_STREQ(getenv("PATH"), "/usr/bin:/sbin:/usr/sbin:/sbin:/usr/sbin");
        unsetenv("PATH");
        ExtendPath();
        // An unset PATH gets its own default, which includes /bin and /usr/bin; merely appending
        // the two sbin directories would leave the ordinary tools out of reach.
        EXPECT_STREQ(getenv("PATH"), "/sbin:/usr/sbin:/bin:/usr/bin");
        // 5 + 2995 makes 3000 characters, long enough to expose a small fixed buffer. The result
        // must keep the whole of it in front of the added directories.
        const std::string longPath = "/opt/" + std::string(2995, 'p');
        setenv("PATH", longPath.c_str(), 1);
        ExtendPath();
        EXPECT_EQ(std::string(getenv("PATH")), longPath + ":/sbin:/usr/sbin");
    });
}

// ---- Kernel lists from the installer data ----

std::string gExtracted;
// Keeps the path it wrote, so the case can check that the file is gone after reading. The content
// joins the awkward forms: a CRLF ending, an empty line, a line of 5000 characters and a last line
// without an end.
std::string ExtractFixture(const std::string& directory, const std::string& member) {
    gExtracted = directory + "/" + member;
    KmodTest::WriteText(gExtracted, "4.18.0-305.el8.x86_64\r\n\n3.10.0-1160.el7.x86_64\n" +
                                        std::string(5000, 'r') + "\nlast");
    return gExtracted;
}

TEST(KernelListTest, LinesAreCutAtLineEndsAndLongOnesSplit) {
    InChild([] {
        TestSupport::ScratchDir temp;
        SetTempRoot(temp.Path().c_str());
        SetDataFileExtractor(ExtractFixture);
        std::vector<std::string> list{"kept"};
        ReadResourceLines(list, "blinkio26_modules.lst");
        // The earlier entry stays, the CR is dropped and the empty line is kept as an entry. The
        // long line arrives in pieces of at most 4095 characters, so 5000 becomes 4095 + 905, and
        // a release longer than that could not be matched as one line.
        EXPECT_EQ(list, (std::vector<std::string>{"kept", "4.18.0-305.el8.x86_64", "",
                                                  "3.10.0-1160.el7.x86_64",
                                                  std::string(4095, 'r'), std::string(905, 'r'),
                                                  "last"}));
        // The extracted file is temporary, and ReadResourceLines removes it once the lines are
        // read.
        EXPECT_FALSE(std::filesystem::exists(gExtracted));
    });
}

std::string gDirectoryMode;
// The mode is recorded at this moment because the directory is removed before ReadResourceLines
// returns. lstat does not follow a link, so a link in place of a directory would give none.
std::string ExtractShortFixture(const std::string& directory, const std::string& member) {
    struct stat info {};
    gDirectoryMode = lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
                         ? std::to_string(info.st_mode & 07777)
                         : "none";
    gExtracted = directory + "/" + member;
    KmodTest::WriteText(gExtracted, "5.14.0-70.el9.x86_64\n");
    return gExtracted;
}

TEST(KernelListTest, EntriesPlantedAtTheListsNamesAreNeitherReadNorWritten) {
    InChild([] {
        TestSupport::ScratchDir temp;
        SetTempRoot(temp.Path().c_str());
        SetDataFileExtractor(ExtractShortFixture);
        // One of the list names is taken by a file and the other by a directory. Extracting
        // straight into the temporary root would overwrite or read the first and fail on the
        // second.
        const std::string plantedFile = temp.Path() + "/fsguard.lst";
        KmodTest::WriteText(plantedFile, "planted-kernel\n");
        std::filesystem::create_directory(temp.Path() + "/blinkio26_modules.lst");
        for (const char* member : {"fsguard.lst", "blinkio26_modules.lst"}) {
            SCOPED_TRACE(member);
            std::vector<std::string> list;
            ReadResourceLines(list, member);
            EXPECT_EQ(list, std::vector<std::string>{"5.14.0-70.el9.x86_64"});
            // Each list is extracted into a directory of its own that only its owner can enter.
            // Both sides turn the mode into decimal text, so the octal 0700 is compared as 448.
            EXPECT_EQ(gDirectoryMode, std::to_string(0700));
            EXPECT_NE(gExtracted, temp.Path() + "/" + member);
        }
        EXPECT_EQ(KmodTest::ReadText(plantedFile), "planted-kernel\n");
        EXPECT_TRUE(std::filesystem::is_directory(temp.Path() + "/blinkio26_modules.lst"));
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(temp.Path()))
            left.push_back(entry.path().filename());
        // A directory iterator gives its entries in no particular order. After sorting, the exact
        // comparison also shows that the directories made for the extraction are gone.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"blinkio26_modules.lst", "fsguard.lst"}));
    });
}

TEST(KernelListTest, AMissingMemberIsLoggedAndAddsNothing) {
    InChild([] {
        TestSupport::ScratchDir temp;
        SetTempRoot(temp.Path().c_str());
        LogCapture log;
        std::vector<std::string> list{"kept"};
        ReadResourceLines(list, "fsguard.lst");  // neither program resources nor a bundle here
        EXPECT_EQ(list, std::vector<std::string>{"kept"});
        EXPECT_NE(log.Text().find("fsguard.lst"), std::string::npos) << log.Text();
        // Nothing made for the attempt may stay behind when the extraction fails.
        EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
    });
}

// ---- In the sandbox: fakes at the tools' real paths, /etc written ----

class KernelModuleSandboxTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so outside the sandbox these
    // cases fail before they touch the system's tools or /etc.
    void SetUp() override { ASSERT_TRUE(KmodTest::InSandbox()); }
};

TEST_F(KernelModuleSandboxTest, RmmodThatKeepsFailingRunsFiveTimes) {
    InChild([] {
        FakeTools fakes;
        fakes.Install("/sbin/rmmod", "exit 1");
        TestSupport::ScratchDir dir;
        UseModuleTable(dir.Path() + "/modules", kTable);
        EXPECT_FALSE(RmModIfNotInUse("blinkio26"));
        // blinkio26 has use count 0 in kTable, so removal is tried, and a failing rmmod is
        // repeated up to five times before the answer is false.
        EXPECT_EQ(CountOf(fakes.Calls(), "rmmod blinkio26\n"), 5u);
        // A module in use is left alone.
        EXPECT_FALSE(RmModIfNotInUse("nf_tables"));
        // nf_tables has use count 3. The total is still five, so a busy module is refused without
        // one attempt.
        EXPECT_EQ(CountOf(fakes.Calls(), "rmmod"), 5u);
    });
}

TEST_F(KernelModuleSandboxTest, UnloadingTheOldKestbdModule) {
    // What decides is the use count, then whether a busy module may be skipped. A busy one is left
    // loaded with success if skipping is set, and raises FatalError if not. A free one goes to
    // rmmod, whose failure gives false with the module remaining, even with skipping set.
    const struct {
        const char* table;
        bool skipping;
        int rmmodStatus;
        bool result;
        bool remains;
        bool fatal;
        bool rmmodRuns;
    } cases[] = {
        {"blinkio26 61440 0 - Live 0x0\n", false, 0, true, false, false, false},
        {"kestbd26 40960 1 - Live 0x0\n", true, 0, true, true, false, false},
        {"kestbd26 40960 1 - Live 0x0\n", false, 0, false, false, true, false},
        {"kestbd26 40960 0 - Live 0x0\n", false, 0, true, false, false, true},
        {"kestbd26 40960 0 - Live 0x0\n", true, 1, false, true, false, true},
    };
    for (const auto& c : cases) {
        InChild([&c] {
            FakeTools fakes;
            fakes.Install("/sbin/rmmod", "exit " + std::to_string(c.rmmodStatus));
            TestSupport::ScratchDir dir;
            UseModuleTable(dir.Path() + "/modules", c.table);
            LogCapture log;
            // Starts as the opposite of the expected value, so the check holds only if the
            // function really writes it.
            bool remains = !c.remains;
            bool result = false;
            bool fatal = false;
            try {
                result = UnloadKestbdModule(c.skipping, remains);
            } catch (const FatalError& error) {
                fatal = true;
                EXPECT_STREQ(error.Description(),
                             "Mount points of kernel module 'kestbd26' are detected. Unmount "
                             "them manually, and then repeat the installation.");
            }
            EXPECT_EQ(fatal, c.fatal);
            // After the error neither the result nor the output has a meaning, so they are
            // compared only for a normal return.
            if (!c.fatal) {
                EXPECT_EQ(result, c.result);
                EXPECT_EQ(remains, c.remains);
            }
            // The whole record is compared, so a failing rmmod runs once here and is not repeated
            // as it is in RmModIfNotInUse.
            EXPECT_EQ(fakes.Calls(), c.rmmodRuns ? "rmmod kestbd26\n" : "") << c.table;
        });
    }
}

// A child that holds the file open until it is signalled (or, IGNORETERM, until SIGKILL).
pid_t StartHolder(const std::string& path, bool ignoreTerm) {
    // The pipe makes the parent wait until the child has the file open. Without it lsof could run
    // too early and miss the holder.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // Must come before the byte is written: once the parent goes on, the signal may arrive at
        // any time.
        if (ignoreTerm) signal(SIGTERM, SIG_IGN);
        const int fd = open(path.c_str(), O_RDONLY);
        (void)!write(ready[1], "x", 1);
        // pause returns after a handled signal, hence the loop. The descriptor stays open until
        // the process ends, which is what makes it a holder.
        for (;;) pause();
        (void)fd;
    }
    char c;
    // The parent's own write end is closed before the read, so a child that died early gives end
    // of file instead of a read that waits forever.
    close(ready[1]);
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    return pid;
}

// Paths of a module table where blinkio26 has USERS users and of a snapshot device file in
// DIR, set for the module utilities and named to the fake lsof as $SNAPCTL.
KernelInterfaces::Paths UseSnapshotDevice(TestSupport::ScratchDir& dir, int users) {
    KernelInterfaces::Paths paths;
    paths.modules = dir.Path() + "/modules";
    paths.snapctl = dir.Write("snapctl", "", 0644);
    // The use count is fixed text and does not follow the real holders. A nonzero one sends
    // DoRmModBlinkio to lsof, while the success of the removal depends on the fake rmmod.
    KmodTest::WriteText(paths.modules,
                        "blinkio26 61440 " + std::to_string(users) + " - Live 0x0\n");
    KernelInterfaces::SetPaths(paths);
    setenv("SNAPCTL", paths.snapctl.c_str(), 1);
    return paths;
}

// The signal that ended the holder, 0 when it exited, -1 when it could not be waited for, or -2
// when it was still running after 30 seconds (then it is killed): a holder nobody signalled fails
// the case instead of hanging it.
int WaitSignal(pid_t pid) {
    // A steady clock, so a change of the system time neither shortens nor stretches the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    for (;;) {
        const pid_t result = waitpid(pid, &status, WNOHANG);
        if (result == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // waitpid gives 0 while the holder is still running; a value other than that or its pid is
        // an error, and waiting on would be useless.
        if (result != 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) break;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    // The wait may block here, as SIGKILL cannot be ignored. It also reaps the process, so none is
    // left behind.
    waitpid(pid, &status, 0);
    return -2;
}

// The module is gone once nothing holds the device any more: the fake rmmod waits a little for
// the signalled holders to end, and fails while one lives.
constexpr char kRmmodWhileFree[] =
    "for i in 1 2 3; do\n"
    "  /usr/bin/lsof -t \"$SNAPCTL\" >/dev/null 2>&1 || exit 0; sleep 0.05\n"
    "done\n"
    "exit 1\n";

TEST_F(KernelModuleSandboxTest, HoldersOfTheSnapshotDeviceAreSignalledBeforeRmmod) {
    InChild([] {
        FakeTools fakes;
        TestSupport::ScratchDir dir;
        const KernelInterfaces::Paths paths = UseSnapshotDevice(dir, 2);
        fakes.Install("/sbin/rmmod", kRmmodWhileFree);
        // The first process lsof names has ended before the signal reaches it.
        const pid_t gone = fork();
        if (gone == 0) _exit(0);
        // Once it is reaped, the pid no longer names a process and a signal to it fails.
        // DoRmModBlinkio must carry on to the next line of lsof in spite of that.
        waitpid(gone, nullptr, 0);
        // Prints the ended pid first and then hands over to the real lsof, which finds the actual
        // holder of the device file.
        fakes.Install("/usr/local/sbin/lsof",
                      "echo p" + std::to_string(gone) + "; exec /usr/bin/lsof \"$@\"");
        const pid_t holder = StartHolder(paths.snapctl, false);
        LogCapture log;
        EXPECT_TRUE(DoRmModBlinkio(SIGTERM));
        EXPECT_EQ(WaitSignal(holder), SIGTERM);
        // The two lines must follow each other directly: the holders are looked up and signalled
        // first, and a single rmmod is then enough.
        EXPECT_NE(fakes.Calls().find("lsof -Fp " + paths.snapctl + "\nrmmod blinkio26\n"),
                  std::string::npos)
            << fakes.Calls();
        EXPECT_NE(log.Text().find("usecount: '2', trying 'lsof -Fp " + paths.snapctl),
                  std::string::npos);
    });
}

// Written from a signal handler and read by the normal flow, for which volatile sig_atomic_t is
// the type the language provides.
volatile sig_atomic_t gOwnSignals = 0;

// Lines of lsof that are no whole pid of another process: none is signalled (kill with -1 or 0
// would reach every process or the program's own group) and each is logged.
TEST_F(KernelModuleSandboxTest, LsofLinesThatNameNoOtherProcessAreSkipped) {
    InChild([] {
        // Its own group, so a kill(0) would reach this process alone.
        ASSERT_EQ(setpgid(0, 0), 0);
        // The default action for SIGWINCH is to ignore it, so a signal that went astray would harm
        // nobody and the holder lives on, while the handler still counts one that reaches this
        // process.
        signal(SIGWINCH, [](int) { gOwnSignals = gOwnSignals + 1; });
        FakeTools fakes;
        TestSupport::ScratchDir dir;
        const KernelInterfaces::Paths paths = UseSnapshotDevice(dir, 1);
        fakes.Install("/sbin/rmmod", kRmmodWhileFree);
        const std::string own = "p" + std::to_string(getpid());
        // 4294967295 would turn into -1 in a 32-bit pid, and 99999999999 does not fit at all. p12x
        // and "p 12" would pass a lenient number parser that stops at a letter or skips a blank.
        // The last entry is this process, which must not signal itself.
        const std::vector<std::string> bad = {"p-1",  "p0", "p4294967295", "p99999999999",
                                              "p12x", "p",  "p 12",        own};
        std::string script;
        for (const std::string& line : bad) script += "echo '" + line + "'; ";
        fakes.Install("/usr/local/sbin/lsof", script + "exec /usr/bin/lsof \"$@\"");
        const pid_t holder = StartHolder(paths.snapctl, true);
        LogCapture log;
        // The holder ignores the signal, so the module stays: only what is signalled counts.
        EXPECT_FALSE(DoRmModBlinkio(SIGWINCH));
        EXPECT_EQ(gOwnSignals, 0);
        for (const std::string& line : bad)
            EXPECT_NE(log.Text().find("lsof line '" + line + "' names no other process, skipped"),
                      std::string::npos)
                << line << "\n"
                << log.Text();
        EXPECT_EQ(log.Text().find("kill ("), std::string::npos) << log.Text();
        // The holder ignores SIGTERM, so it has to be ended with SIGKILL. The result of WaitSignal
        // then confirms that it was still alive until now.
        kill(holder, SIGKILL);
        EXPECT_EQ(WaitSignal(holder), SIGKILL);
    });
}

TEST_F(KernelModuleSandboxTest, AHolderIgnoringTermNeedsTheKillPass) {
    InChild([] {
        FakeTools fakes;
        TestSupport::ScratchDir dir;
        const KernelInterfaces::Paths paths = UseSnapshotDevice(dir, 1);
        fakes.Install("/sbin/rmmod", kRmmodWhileFree);
        const pid_t holder = StartHolder(paths.snapctl, true);
        EXPECT_FALSE(DoRmModBlinkio(SIGTERM));
        // The fake rmmod fails while the holder lives, so the first pass uses up its five attempts
        // and returns false.
        EXPECT_EQ(CountOf(fakes.Calls(), "rmmod blinkio26"), 5u);
        EXPECT_EQ(kill(holder, 0), 0);
        // The same call with SIGKILL succeeds. The holder's files are closed when it dies, so lsof
        // no longer lists it even though it is reaped only by WaitSignal.
        EXPECT_TRUE(DoRmModBlinkio(SIGKILL));
        EXPECT_EQ(WaitSignal(holder), SIGKILL);
    });
}

TEST_F(KernelModuleSandboxTest, WithoutLsofTheBusyModuleStays) {
    // Renamed in the parent and put back after the child has ended, so the real lsof returns even
    // if a check inside the child fails.
    std::filesystem::rename("/usr/bin/lsof", "/usr/bin/lsof.hidden");
    InChild([] {
        FakeTools fakes;
        // This rmmod would succeed. Its absence from the calls shows that a module in use is not
        // removed when its holders cannot be looked up.
        fakes.Install("/sbin/rmmod");
        TestSupport::ScratchDir dir;
        UseModuleTable(dir.Path() + "/modules", "blinkio26 61440 1 - Live 0x0\n");
        // Narrowed so that no other directory can supply an lsof while the real one is renamed.
        setenv("PATH", "/usr/bin:/bin", 1);
        LogCapture log;
        EXPECT_FALSE(DoRmModBlinkio(SIGTERM));
        EXPECT_EQ(fakes.Calls(), "");
        EXPECT_NE(log.Text().find("lsof util missed, skipping rmmod"), std::string::npos);
    });
    std::filesystem::rename("/usr/bin/lsof.hidden", "/usr/bin/lsof");
}

TEST_F(KernelModuleSandboxTest, TheRealDepmodFailsWithoutAModuleTree) {
    InChild([] {
        UnameRecord running;
        ASSERT_TRUE(ReadUname(running));
        // If this entry is the link made by RealInstallSandboxTest, remove_all deletes the link
        // and not the tree behind it.
        std::filesystem::remove_all("/lib/modules/" + running.release);
        FakeTools fakes;
        fakes.Install("/usr/local/sbin/modprobe");
        EXPECT_FALSE(CheckModuleLoadable("blinkio26"));
        // The fake modprobe would report success, so the false above comes from the failed depmod
        // alone, and modprobe was not asked.
        EXPECT_EQ(fakes.Calls(), "");
    });
}

uint32_t gSelinuxMagic = 0;

// Only f_type is filled in, the field that tells which file system is mounted. Its integer type
// differs between platforms, hence the cast to the type of the field itself.
int SelinuxStatfs(const char*, struct statfs* out) {
    std::memset(out, 0, sizeof *out);
    out->f_type = static_cast<decltype(out->f_type)>(gSelinuxMagic);
    return 0;
}

TEST_F(KernelModuleSandboxTest, ActiveSelinuxLabelsTheModuleWithChcon) {
    KmodTest::WriteText("/etc/selinux/config", "SELINUX=enforcing\n");
    // Set before the children are started, so the first two inherit it. The third changes it in
    // its own copy.
    gSelinuxMagic = 0xf97cff8c;
    TestSupport::ScratchDir dir;
    const std::string module = dir.Write("blinkio26.ko", "module", 0644);
    InChild([&] {
        KernelInterfaces::SetStatfsFunction(SelinuxStatfs);
        LogCapture log;
        SetSelinuxModuleContext(module);  // the real chcon, on a system without SELinux
        EXPECT_NE(log.Text().find("chcon failed for " + module), std::string::npos);
        EXPECT_NE(log.Text().find("chcon -t modules_object_t '" + module + "'"),
                  std::string::npos);
    });
    InChild([&] {
        FakeTools fakes;
        fakes.Install("/usr/local/sbin/chcon");
        KernelInterfaces::SetStatfsFunction(SelinuxStatfs);
        LogCapture log;
        SetSelinuxModuleContext(module);
        EXPECT_NE(log.Text().find("Successfully set selinux context for " + module),
                  std::string::npos);
        // The command is logged with quotes around the path, while the recorded argument has none:
        // the shell removed them, and they keep a path with blanks in one piece.
        EXPECT_EQ(fakes.Calls(), "chcon -t modules_object_t " + module + "\n");
    });
    InChild([&] {
        gSelinuxMagic = 0xEF53;  // another file system at /sys/fs/selinux
        KernelInterfaces::SetStatfsFunction(SelinuxStatfs);
        LogCapture log;
        SetSelinuxModuleContext(module);
        EXPECT_NE(log.Text().find("Selinux is disabled."), std::string::npos);
    });
    // The file would outlast this test, and WithoutSelinuxNothingIsRun requires that it does not
    // exist.
    std::filesystem::remove("/etc/selinux/config");
}

}  // namespace
