// The pre-install checks: the kernel-release rules as a table of releases; the compilers of
// this machine; and, in the sandbox (CompatibilityChecksSandboxTest), fixtures mounted over
// /proc/partitions, /proc/version, /dev and /sys/firmware in a private mount namespace of a
// child, module files below /lib/modules, and the lsb_release and rpm fakes of tests/fakes.

#include "flow/compatibility_checks.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "distro_flags.h"
#include "setup/distro_detection.h"
#include "setup/log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

#ifndef FAKES_DIR
#error FAKES_DIR must name tests/fakes
#endif

namespace {

namespace fs = std::filesystem;
using TestSupport::ExpectCleanChild;
using TestSupport::RunInChild;

// A file that can't be opened gives an empty string, not an error, so a log that no fake has
// written reads like an empty one.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path must have a parent directory, which is made when absent. An old file is cut to the new
// text, and the temporary stream closes at the end of its statement, so the text is complete
// before a mount or a child reads it.
void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The rules (1 to 6) whose check finds something for the release.
std::set<int> FiringRules(const std::string& release) {
    // The position in this array is the rule number that the table of releases uses: index 0 is
    // rule 1, index 4 (CheckKernel310862Uefi) is rule 5. Reordering the functions changes what the
    // expected sets mean, and a seventh one also needs a new loop bound below.
    std::string (*const rules[])(const std::string&) = {
        CheckKernel2632,   CheckKernel2618,       CheckKernel2618Range,
        CheckKernel310514, CheckKernel310862Uefi, CheckKernelUek};
    std::set<int> firing;
    for (int i = 0; i < 6; ++i)
        if (!rules[i](release).empty()) firing.insert(i + 1);
    return firing;
}

TEST(KernelRulesTest, ReleasesAndTheRulesTheyMeet) {
    // The UEFI rule follows this machine's /sys/firmware/efi here; the sandbox case sets it.
    const bool uefi = access("/sys/firmware/efi", F_OK) == 0;
    // Rule 5 needs the release and the firmware directory together, so releases in its range
    // expect {5} on a UEFI machine and nothing elsewhere. A fixed {5} would fail on machines that
    // boot without UEFI.
    const std::set<int> uefiRule = uefi ? std::set<int>{5} : std::set<int>{};
    struct Case {
        const char* release;
        std::set<int> rules;
    };
    // Most rows stand in pairs on either side of a limit: 70 finds nothing and 71 meets rule 1;
    // 127 meets only rule 2 and 128 also rule 3. A release can meet two rules at once, as
    // 2.6.18-164.2.1 does, hence the set. The uek rows show that rule 6 isn't one upper limit:
    // 44.1.3 and the higher 118.14.2 meet it, while 44.1.4 does not.
    const Case cases[] = {
        {"2.6.18-164.el5", {3}},  // 164 without an update carries the first fix
        {"2.6.18-164.1.el5", {3}},
        {"2.6.18-164.2.1.el5", {2, 3}},
        {"2.6.18-128.el5", {2, 3}},
        {"2.6.18-127.el5", {2}},
        {"2.6.18-178.el5", {2}},
        {"2.6.18-179.el5", {}},
        {"2.6.18-x.el5", {}},  // no number where one is read
        {"2.6.32-70.el6", {}},
        {"2.6.32-71.el6", {1}},
        {"2.6.32-278.el6", {1}},
        {"2.6.32-279.el6", {}},
        {"3.10.0-514.21.2.el7.x86_64", {4}},
        {"3.10.0-514.21.1.el7.x86_64", {}},
        {"3.10.0-862.el7.x86_64", uefiRule},
        {"3.10.0-862.1.el7.x86_64", uefiRule},
        {"3.10.0-862.2.1.el7.x86_64", uefiRule},
        {"3.10.0-862.2.2.el7.x86_64", uefiRule},
        {"3.10.0-862.2.3.el7.x86_64", {}},
        {"3.10.0-862.11.6.el7.x86_64", {}},
        {"3.8.13-118.14.2.el6uek.x86_64", {6}},
        {"3.8.13-44.1.3.el6uek.x86_64", {6}},
        {"3.8.13-44.1.4.el6uek.x86_64", {}},
        {"6.1.0-18-amd64", {}},
        {"", {}},  // uname failed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(FiringRules(c.release), c.rules);
    }
    // Each rule yields its own message, the link to its defect.
    EXPECT_NE(CheckKernel2632("2.6.32-71.el6").find("846023"), std::string::npos);
    // 2.6.18-128 meets rules 2 and 3 together, so the same release goes to both checks and only
    // the defect number tells their messages apart. Rule 5 has no line here because its result
    // depends on the machine; the sandbox test looks for its number.
    EXPECT_NE(CheckKernel2618("2.6.18-128.el5").find("539328"), std::string::npos);
    EXPECT_NE(CheckKernel2618Range("2.6.18-128.el5").find("462150"), std::string::npos);
    EXPECT_NE(CheckKernel310514("3.10.0-514.21.2.el7").find("1463241"), std::string::npos);
    EXPECT_NE(CheckKernelUek("3.8.13-44.1.3.el6uek").find("https://"), std::string::npos);
}

TEST(CompilerTest, InstalledGccIsTheOneGccNames) {
    std::string expected;
    // gcc writes its -v report to stderr, so that is merged into the pipe. sed prints only the
    // version line, cut at the first blank: "gcc version 9.3.1 20200408 (Red Hat 9.3.1-2)" becomes
    // "9.3.1".
    FILE* pipe = popen("gcc -v 2>&1 | sed -n 's/^gcc version \\([^ ]*\\).*/\\1/p'", "r");
    ASSERT_NE(pipe, nullptr);
    char line[256];
    if (fgets(line, sizeof line, pipe) != nullptr) expected = line;
    pclose(pipe);
    // fgets keeps the line end, which the function under test does not return.
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    // Checked before the comparison, since two empty strings would compare equal and the test
    // would pass without having seen a compiler.
    ASSERT_FALSE(expected.empty()) << "gcc must be installed for the build";
    EXPECT_EQ(GetInstalledGccVersion(), expected);
}

// Uses the real /proc/partitions and /dev, so it passes only where each examined disk has a node
// with the numbers the kernel lists.
TEST(CompilerTest, ThisMachinesFilesGiveNoPartitionFinding) {
    EXPECT_EQ(CheckPartitionDevices(), "");
}

TEST(SystemIssuesTest, NothingFoundLogsAndShowsNothing) {
    // A neutral distribution: no UTF-8 check, no yum, on this machine's kernel and disks.
    TestSupport::ScratchDir dir("system-issues");
    const std::string bundle = FlowTest::MakeFlagsBundle(dir.Path(), "LV_USE_APT_INSTALL");
    const auto result = RunInChild([&] {
        FlowTest::UseDistroFlags(bundle, dir.Path());
        SetupTest::LogCapture log;
        // Leaving here skips ShowSystemIssues, so the expectation of an empty standard output
        // holds on such a machine too.
        if (!CollectSystemIssues().empty()) return 0;  // a defective kernel here: nothing to see
        ShowSystemIssues();
        EXPECT_EQ(log.Text().find("Warning"), std::string::npos) << log.Text();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(SystemIssuesTest, TwoTextsReplaceTheirPlaceholders) {
    // Each occurrence of a placeholder is replaced, not just the first: {0} stands twice and
    // becomes "a" twice.
    EXPECT_EQ(FormatTwoArgs("'{0}' and '{1}' and {0}", "a", "b"), "'a' and 'b' and a");
    // A null argument counts as empty text. The second argument is itself "{0}" and must come out
    // unchanged, so inserted text may not be searched for placeholders again; putting in {1} first
    // and then replacing {0} would lose it.
    EXPECT_EQ(FormatTwoArgs("'{0}' '{1}'", nullptr, "{0}"), "'' '{0}'");
}

// ---- in the sandbox ----

class CompatibilityChecksSandboxTest : public testing::Test {
  protected:
    // A failed assertion in SetUp keeps the test body from running. This matters because the tests
    // below write and delete under /lib/modules outside the private mount namespace, where the
    // changes outlast the child.
    void SetUp() override { ASSERT_NE(std::getenv("AGENT_IN_SANDBOX"), nullptr); }

    // In the child: a private mount namespace, so the mounts end with it.
    static void PrivateMounts() {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        // A new mount namespace starts with the propagation settings of the old one. Where "/" is
        // shared, later mounts would also appear outside the child, so the whole tree is made
        // private before the first fixture is mounted.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    }
    // Binds a fixture file with the text over the path.
    void BindText(const std::string& path, const std::string& text) {
        // The counter gives each bind within a process its own file. A bind mount shows the source
        // file itself, so reusing a name would also change the text under the earlier mount.
        const std::string fixture = dir_.Path() + "/fixture" + std::to_string(fixtures_++);
        WriteText(fixture, text);
        // The target must already exist and be a file, as the source is. Binding over it is what
        // lets a test set the content of /proc files, which can't simply be rewritten.
        ASSERT_EQ(mount(fixture.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << path;
    }
    static void Tmpfs(const char* path) {
        ASSERT_EQ(mount("tmpfs", path, "tmpfs", 0, "mode=0755"), 0) << path;
    }
    // An empty /dev but for /dev/null, which every child process needs.
    static void EmptyDev() {
        // The tmpfs has to come first: it hides the real nodes, and mknod would fail on a
        // /dev/null that already exists. Commands run through the shell with 2>/dev/null need the
        // new node. 1,3 is the number of the null device on Linux.
        Tmpfs("/dev");
        ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    // mknod needs no disk behind the number, so any pair can be given. Call it after EmptyDev, or
    // the node would land in the /dev that was there before.
    static void BlockNode(const std::string& name, unsigned major, unsigned minor) {
        ASSERT_EQ(mknod(("/dev/" + name).c_str(), S_IFBLK | 0600, makedev(major, minor)), 0);
    }
    // The module directory of the running kernel with only the given nls file (or none).
    static void Utf8ModuleFile(const char* file) {
        // This changes the real directory, not a mount, so a file from one case would still be
        // there in the next. All four names are therefore removed before one is written; removing
        // an absent file is no error.
        const std::string directory = "/lib/modules/" + GetKernelRelease() + "/kernel/fs/nls/";
        fs::create_directories(directory);
        for (const char* name :
             {"nls_utf8.ko", "nls_utf8.ko.zst", "nls_utf8.ko.xz", "nls_utf8.ko.gz"})
            fs::remove(directory + name);
        // An empty file will do, as the cases with a module file show: the check goes by its
        // presence, not its content.
        if (file != nullptr) WriteText(directory + file, "");
    }
    // Child options with the given PATH head (the fakes) and the answers of the fakes.
    TestSupport::ChildOptions Fakes(const std::string& lsbRelease, const std::string& rpmName,
                                    const std::string& path) {
        // The answer files are rewritten on each call, so each case can have its own answer. The
        // two logs are not cleared here and gather the runs of a whole test, which the tests rely
        // on when they count calls.
        WriteText(dir_.Path() + "/lsb.out", lsbRelease);
        WriteText(dir_.Path() + "/rpm.out", rpmName);
        TestSupport::ChildOptions options;
        options.env = {{"PATH", path},
                       {"FAKE_LSB_RELEASE_OUTPUT", dir_.Path() + "/lsb.out"},
                       {"FAKE_LSB_RELEASE_LOG", dir_.Path() + "/lsb.log"},
                       {"FAKE_RPM_OUTPUT", dir_.Path() + "/rpm.out"},
                       {"FAKE_RPM_LOG", dir_.Path() + "/rpm.log"}};
        return options;
    }
    static std::string FakesThenSystem() {
        // The fakes stand first so that they win over an installed lsb_release or rpm, while gcc
        // and the shell tools are still found. To hide gcc, a test passes FAKES_DIR alone.
        return std::string(FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin";
    }

    TestSupport::ScratchDir dir_{"compat-checks"};
    int fixtures_ = 0;
};

// The title line and the blank line of the real file, which the check must pass over before the
// rows of major, minor, blocks and name.
constexpr char kPartitionsHeader[] = "major minor  #blocks  name\n\n";
// One line for each device follows, such as "sdb(8,16)", with the numbers from /proc/partitions.
constexpr char kMissingBlock[] =
    "The following devices from '/proc/partitions' are missing from '/dev' and will be created "
    "automatically:\n";
// The lines after this one carry both number pairs, first that of /proc/partitions and then that
// of the node: "sdc(8,32) -> /dev/sdc(8,48)".
constexpr char kConflictBlock[] =
    "The following devices from '/proc/partitions' conflict with the same devices from '/dev':\n";

TEST_F(CompatibilityChecksSandboxTest, PartitionsAgainstDeviceNodes) {
    struct Case {
        std::string partitions;
        std::string expected;
    };
    const Case cases[] = {
        // sda matches, sdb has no node, nvme0n1 is never examined.
        {"   8        0    1048576 sda\n   8       16    1048576 sdb\n"
         " 259        0    1048576 nvme0n1\n",
         std::string(kMissingBlock) + "sdb(8,16)\n"},
        // sdc's node says 8,48.
        {"   8        0    1048576 sda\n   8       32    1048576 sdc\n",
         std::string(kConflictBlock) + "sdc(8,32) -> /dev/sdc(8,48)\n"},
        // Both blocks, missing first; a one-letter name and partitions of other disks pass.
        {"   8       32    1048576 sdc\n   8       16    1048576 sdb\n   8       17     524288 "
         "sdb1\n 253        0    1048576 s\n 253        1    1048576 dm-0\n",
         std::string(kMissingBlock) + "sdb(8,16)\nsdb1(8,17)\n" + kConflictBlock +
             "sdc(8,32) -> /dev/sdc(8,48)\n"},
        {"   8        0    1048576 sda\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partitions);
        ExpectCleanChild([&] {
            PrivateMounts();
            BindText("/proc/partitions", kPartitionsHeader + c.partitions);
            EmptyDev();
            // The nodes are the same for all cases, so only the partition text decides the result:
            // sda agrees with its row, sdc differs (8,48 against 8,32), and sdb is left without a
            // node.
            BlockNode("sda", 8, 0);
            BlockNode("sdc", 8, 48);
            EXPECT_EQ(CheckPartitionDevices(), c.expected);
        });
    }
}

TEST_F(CompatibilityChecksSandboxTest, UefiRuleFollowsTheFirmwareDirectory) {
    for (const bool uefi : {true, false}) {
        SCOPED_TRACE(uefi);
        ExpectCleanChild([&] {
            PrivateMounts();
            // The empty tmpfs hides the machine's own firmware directory, so both halves of the
            // loop work whether or not the machine booted with UEFI.
            Tmpfs("/sys/firmware");
            if (uefi) fs::create_directory("/sys/firmware/efi");
            for (const char* release : {"3.10.0-862.2.1.el7.x86_64", "3.10.0-862.el7.x86_64"})
                EXPECT_EQ(CheckKernel310862Uefi(release).find("1540061") != std::string::npos,
                          uefi)
                    << release;
            // These releases lie past the affected range and find nothing even when the efi
            // directory exists.
            for (const char* release : {"3.10.0-862.2.3.el7", "3.10.0-862.11.6.el7"})
                EXPECT_EQ(CheckKernel310862Uefi(release), "") << release;
        });
    }
}

TEST_F(CompatibilityChecksSandboxTest, KernelCompilerFromProcVersion) {
    struct Case {
        const char* line;
        const char* version;
    };
    // Two forms of the kernel's banner are covered. In the older one the number follows "gcc
    // version"; in the newer one a bracketed name stands between, "gcc (GCC) 8.5.0", and the
    // linker's 2.30 further on must not be taken. A kernel built by clang names no gcc and gives
    // an empty version.
    const Case cases[] = {
        {"Linux version 3.10.0-1160.el7.x86_64 (mockbuild@x86-vm-26.build.eng.bos.redhat.com) "
         "(gcc version 4.8.5 20150623 (Red Hat 4.8.5-44) (GCC) ) #1 SMP Tue Aug 18 14:50:17 EDT "
         "2020\n",
         "4.8.5"},
        {"Linux version 4.18.0-348.el8.x86_64 (mockbuild@x86-vm-07.build.eng.bos.redhat.com) "
         "(gcc (GCC) 8.5.0 20210514 (Red Hat 8.5.0-4), GNU ld version 2.30-108.el8) #1 SMP Mon "
         "Oct 4 12:17:22 EDT 2021\n",
         "8.5.0"},
        {"Linux version 7.3.0 (builder@localhost) (clang version 23.1.0, LLD 23.1.0) #1 SMP\n", ""},
        {"Linux version 3.10.0 (gcc version 4.8.5", ""},  // no blank after the word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ExpectCleanChild([&] {
            PrivateMounts();
            BindText("/proc/version", c.line);
            EXPECT_EQ(GetKernelGccVersion(), c.version);
        });
    }
}

TEST_F(CompatibilityChecksSandboxTest, Utf8ModuleByReleaseAndModuleFile) {
    // Each bundle has one flag and its own directory, so the two can stand side by side. Only
    // LV_UTF8_CHECK turns the check on; the other bundle shows that the same release without a
    // module file then gives no finding.
    const std::string utf8 = FlowTest::MakeFlagsBundle(dir_.Path() + "/utf8", "LV_UTF8_CHECK");
    const std::string other = FlowTest::MakeFlagsBundle(dir_.Path() + "/other", "LV_USE_YUM_INSTALL");
    struct Case {
        const std::string* bundle;
        const char* lsbRelease;
        const char* moduleFile;
        bool missing;
    };
    // Major and minor are compared as numbers, so 12.04 is read as 12 and 4. A finding needs all
    // three: the flag, a release above 12.3 and no module file. A release without a number, "n/a",
    // gives none.
    const Case cases[] = {
        {&utf8, "Release:\t12.04", nullptr, true},  // 12.4 is above 12.3
        {&utf8, "Release:\t12.04", "nls_utf8.ko.xz", false},
        {&utf8, "Release:\t12.04", "nls_utf8.ko", false},
        {&utf8, "Release:\t12.03", nullptr, false},  // 12.3 is not
        {&utf8, "Release:\t13", nullptr, true},      // a missing minor counts as 0
        {&utf8, "Release:\tn/a", nullptr, false},
        {&other, "Release:\t12.04", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lsbRelease) + " " + (c.moduleFile ? c.moduleFile : "-"));
        Utf8ModuleFile(c.moduleFile);
        ExpectCleanChild(
            [&] {
                FlowTest::UseDistroFlags(*c.bundle, fs::path(*c.bundle).parent_path());
                EXPECT_EQ(CheckUtf8Module(),
                          c.missing ? "The utf8 kernel module is missing." : "");
            },
            Fakes(c.lsbRelease, "", FakesThenSystem()));
    }
    // Six runs with the flag; without it lsb_release is never run.
    EXPECT_EQ(ReadText(dir_.Path() + "/lsb.log"), "-r\n-r\n-r\n-r\n-r\n-r\n");
}

TEST_F(CompatibilityChecksSandboxTest, MainlineKernelCompiler) {
    const std::string yum = FlowTest::MakeFlagsBundle(dir_.Path(), "LV_USE_YUM_INSTALL");
    const std::string release = GetKernelRelease();
    const std::string modules = "/lib/modules/" + release + "/kernel/kernel";
    // The package lookup asks rpm who owns this directory and gives up early if it is absent, so
    // it must exist for the first two parts of the test.
    fs::create_directories(modules);
    constexpr char kProcVersion[] =
        "Linux version 5.4.0-1.el7.elrepo.x86_64 (mockbuild@Build64R7) (gcc version 9.3.1 "
        "20200408 (Red Hat 9.3.1-2) (GCC)) #1 SMP\n";

    // A kernel-ml package and no gcc on PATH: the installed version stands empty.
    const auto noGcc = RunInChild(
        [&] {
            PrivateMounts();
            // The banner names 9.3.1, the version that the expected message says the kernel
            // requires.
            BindText("/proc/version", kProcVersion);
            FlowTest::UseDistroFlags(yum, dir_.Path());
            SetupTest::LogCapture log;
            EXPECT_EQ(CheckMainlineKernelGcc(),
                      "Your GCC version '' is different from the GCC version '9.3.1' required by "
                      "kernel. Kernel modules build can fail.");
            const std::vector<std::string> lines = log.Messages();
            // The log holds the command as it is handed to the shell, with its quotes and double
            // blanks. The log of the fake shows the arguments after the shell has split them, so
            // there the same call has single blanks and no quotes.
            const std::string command =
                "rpm -q --qf %{NAME} -f  '" + modules + "'  2>/dev/null";
            const std::vector<std::string> expected = {
                "get_kernel_package_rpm:POpen(" + command +
                    ") success, kernelPackageName 'kernel-ml'",
                "get_kernel_package_rpm:kernelPackageName(kernel-ml)",
                "Cannot guess installed gcc version"};
            // Each line is looked up by itself, so other log lines may stand between them and
            // their order is not checked.
            for (const std::string& line : expected)
                EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
                    << line << "\n" << log.Text();
            return 0;
        },
        Fakes("", "kernel-ml", FAKES_DIR));
    EXPECT_EQ(noGcc.exitCode, 0) << noGcc.err;
    // Comparing the whole log also shows that rpm ran exactly once.
    EXPECT_EQ(ReadText(dir_.Path() + "/rpm.log"), "-q --qf %{NAME} -f " + modules + "\n");

    // The kernel built with this machine's gcc: no finding. Another package: gcc is not asked.
    const std::string installed = [] {
        std::string version;
        // This option prints the bare number, with no text to cut away but the line end. It runs
        // with the PATH of the test process, whereas the check in the child searches the PATH from
        // FakesThenSystem, so both must reach the same gcc.
        if (FILE* pipe = popen("gcc -dumpfullversion", "r")) {
            char line[64];
            if (fgets(line, sizeof line, pipe) != nullptr) version = line;
            pclose(pipe);
        }
        while (!version.empty() && version.back() == '\n') version.pop_back();
        return version;
    }();
    for (const char* package : {"kernel-ml", "kernel-lt", "kernel"}) {
        SCOPED_TRACE(package);
        ExpectCleanChild(
            [&] {
                PrivateMounts();
                // The blank after the version is needed: the reader of /proc/version gives an
                // empty result for a number that ends the text.
                BindText("/proc/version",
                         "Linux version 5.4 (b@h) (gcc version " + installed + " (Debian)) #1\n");
                FlowTest::UseDistroFlags(yum, dir_.Path());
                EXPECT_EQ(CheckMainlineKernelGcc(), "");
            },
            Fakes("", package, FakesThenSystem()));
    }

    // Without the module directory rpm is not asked.
    fs::remove_all("/lib/modules/" + release + "/kernel/kernel");
    // The earlier runs have left this log behind. With it gone, its mere existence at the end
    // would mean that rpm was started again.
    fs::remove(dir_.Path() + "/rpm.log");
    ExpectCleanChild(
        [&] {
            FlowTest::UseDistroFlags(yum, dir_.Path());
            SetupTest::LogCapture log;
            EXPECT_EQ(get_kernel_package_rpm(), "");
            EXPECT_NE(log.Text().find(":get_kernel_package_rpm: No " + modules +
                                      ", return empty string\n"),
                      std::string::npos)
                << log.Text();
        },
        Fakes("", "kernel-ml", FakesThenSystem()));
    EXPECT_FALSE(fs::exists(dir_.Path() + "/rpm.log"));
}

TEST_F(CompatibilityChecksSandboxTest, UnattendedFindingsAreLoggedAndPrinted) {
    const std::string bundle = FlowTest::MakeFlagsBundle(dir_.Path(), "LV_UTF8_CHECK");
    // With no module file and release 20.04, which is above 12.3, the utf8 finding is certain and
    // forms the second entry.
    Utf8ModuleFile(nullptr);
    const auto result = RunInChild(
        [&] {
            PrivateMounts();
            BindText("/proc/partitions", std::string(kPartitionsHeader) +
                                             "   8       16    1048576 sdb\n");
            // No node is added afterwards, so the sdb row becomes a missing device and forms the
            // first entry.
            EmptyDev();
            FlowTest::UseDistroFlags(bundle, dir_.Path());
            SetupTest::LogCapture log;
            ShowSystemIssues();
            // The partition finding already ends its own line, so one more line end makes the
            // blank line before the next "* ". The entries keep this order: partitions first, then
            // the utf8 module.
            const std::string text =
                "The following issues have been detected in the system configuration:\n\n* " +
                std::string(kMissingBlock) + "sdb(8,16)\n\n* The utf8 kernel module is missing.\n";
            EXPECT_NE(log.Text().find(":Warning:" + text), std::string::npos) << log.Text();
            return 0;
        },
        Fakes("Release:\t20.04", "", FakesThenSystem()));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The same text as in the log, but under a "Warning" line of its own instead of the log's
    // ":Warning:" prefix.
    EXPECT_EQ(result.out,
              "Warning\nThe following issues have been detected in the system configuration:\n\n"
              "* " + std::string(kMissingBlock) + "sdb(8,16)\n\n"
              "* The utf8 kernel module is missing.\n");
}

TEST(UpgradeQuestionTest, UnattendedTheUpgradeGoesOn) {
    // Nobody is there to answer, so the function must return true by itself; false would mean that
    // the upgrade does not go on.
    EXPECT_TRUE(WarnUpgradeOfOlderSoftware({AB_ADVANCED, 12, 5, 12730, VENDOR_VELTRANO}));
}

}  // namespace
