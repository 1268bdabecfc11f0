// The kernel build-environment checks: the kernel version, the test compile against the kernel's
// build directory, the tools, and the name and installation of the headers package. The test
// compile writes /tmp and the rpm cases install into rpm's own database: those run in the
// sandbox (*SandboxTest suites).

#include "kmod/kernel_build_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/text_conversion.h"
#include "kmod/kernel_module_utils.h"
#include "kmod_test_support.h"
#include "setup/command_line_options.h"
#include "setup/installer_error.h"
#include "support/shell.h"

namespace {

using KmodTest::FakeTools;
using KmodTest::InChild;
using KmodTest::UseDistro;
using KmodTest::UseKernel;
using SetupTest::LogCapture;

// The error carries UTF-16; as UTF-8 it can be compared with plain literals and printed when an
// expectation fails.
std::string TextOf(const Common::Error& error) {
    std::string text;
    const std::u16string wide = error.Text();
    Common::Utf16ToUtf8(text, wide.c_str(), wide.size());
    return text;
}

TEST(KernelVersionTest, TwoSixEightIsRefusedTwoSixNineAccepted) {
    InChild([] {
        // The last version below the limit. Its suffix shows that the message quotes the whole
        // release and not just the three numbers.
        UseKernel("2.6.8-1-smp");
        LogCapture log;
        try {
            check_kernel_version();
            // Reached only when check_kernel_version returns, since a refusal leaves the try block
            // by throwing FatalError.
            ADD_FAILURE() << "2.6.8 accepted";
        } catch (const FatalError& error) {
            EXPECT_STREQ(error.Description(),
                         "You are running kernel version 2.6.8-1-smp. Tarvellion Agent supports "
                         "only Linux kernel version 2.6.9 or later.");
        }
        // The refusal has to reach the log as well as the exception.
        EXPECT_NE(log.Text().find("You are running kernel version 2.6.8-1-smp."),
                  std::string::npos);
        // The limit itself, the limit with a suffix, and a later kernel whose last number, 0, is
        // below 9: the major number has to decide before the later ones count.
        for (const char* release : {"2.6.9", "2.6.9-89.EL", "3.10.0-1160.el7.x86_64"}) {
            UseKernel(release);
            EXPECT_NO_THROW(check_kernel_version()) << release;
        }
    });
}

TEST(GccCheckTest, SkipPrereqCheckSucceedsWithoutALook) {
    InChild([] {
        // This release has no build directory and the fake gcc fails, so either look would end in
        // an error. Success together with an empty call list shows that the option returns before
        // both.
        UseKernel("no-such-release");
        Options::SkipPrereqCheck = 1;
        FakeTools fakes;
        fakes.PrependBinToPath();
        fakes.InstallInBin("gcc", "exit 1");
        EXPECT_TRUE(check_gcc().IsSuccess());
        EXPECT_EQ(fakes.Calls(), "");
    });
}

TEST(GccCheckTest, AMissingBuildDirectoryNamesItsPath) {
    InChild([] {
        UseKernel("no-such-release");
        const Common::Error error = check_gcc();
        EXPECT_EQ(error.Code(), 0x2E40002u);
        // The error comes from the helper check_build_dir, which tells this failure apart from a
        // failed compile, recorded under check_gcc.
        EXPECT_STREQ(error.Record()->location.function, "check_build_dir");
        EXPECT_EQ(TextOf(error),
                  "Failed to find directory '/lib/modules/no-such-release/build' that contains "
                  "the kernel sources required for the installation.\nYou can manually install "
                  "the sources that exactly match your kernel version or update the kernel to "
                  "the version of the sources that you have.\nThen, repeat the installation.\n"
                  "For details, refer to https://kb.veltrano.com/content/1556.");
    });
}

TEST(PackageCheckTest, AToolThatIsNotThereNamesItsPackage) {
    InChild([] {
        // An empty directory as the whole PATH hides every tool, perl included, whatever the
        // machine has installed.
        TestSupport::ScratchDir empty;
        setenv("PATH", empty.Path().c_str(), 1);
        const Common::Error error = check_package("perl");
        EXPECT_EQ(error.Code(), 0x2E40002u);
        EXPECT_STREQ(error.Record()->location.function, "check_package");
        EXPECT_EQ(TextOf(error), "Package 'perl' is not installed. Please install it manually.");
    });
    // Needs a real perl on the machine and the original PATH: the setenv above has to stay inside
    // its own child.
    InChild([] { EXPECT_TRUE(check_package("perl").IsSuccess()); });
}

TEST(HeadersPackageTest, NamesByFamily) {
    // The Proxmox name needs both the distribution flag and a "-pve" release. With both,
    // 6.8.12-4-pve gives proxmox-headers-6.8.12-4-pve; with only one of them the name keeps the
    // linux-headers- prefix.
    const struct {
        uint32_t flags;  // ~0u: no distribution detected
        const char* release;
        const char* package;
    } cases[] = {
        {LV_USE_APT_INSTALL, "5.15.0-91-generic", "linux-headers-5.15.0-91-generic"},
        {LV_USE_APT_INSTALL | LV_PROXMOX_VIRTUAL_ENVIRONMENT, "6.8.12-4-pve",
         "proxmox-headers-6.8.12-4-pve"},
        {LV_USE_APT_INSTALL, "6.8.12-4-pve", "linux-headers-6.8.12-4-pve"},
        {LV_USE_APT_INSTALL | LV_PROXMOX_VIRTUAL_ENVIRONMENT, "6.1.0-18-amd64",
         "linux-headers-6.1.0-18-amd64"},
        // No module tree of that release here: kernel-devel without asking rpm.
        {LV_USE_YUM_INSTALL, "4.18.0-305.el8.x86_64", "kernel-devel-4.18.0-305.el8.x86_64"},
        {LV_MANUAL, "6.1.0-18-amd64", ""},
        {~0u, "6.1.0-18-amd64", ""},
    };
    for (const auto& c : cases) {
        InChild([&c] {
            // The ~0u cases skip UseDistro, so no distribution is set, and they expect the same
            // empty name as LV_MANUAL.
            if (c.flags != ~0u) UseDistro("x", c.flags);
            UseKernel(c.release);
            EXPECT_EQ(get_kernel_headers_package(), c.package) << c.release;
        });
    }
    InChild([] {
        // With nullopt in place of a release there is nothing to append, so the name is the bare
        // kernel-devel without a trailing dash.
        SetUnameReplacement(std::nullopt, true);
        EXPECT_EQ(get_kernel_headers_rpm(), "kernel-devel");
    });
}

// Stand-ins of the install methods' answers.
bool gInstalls = false;
// The answer Consent gives; a failed install may show its error box only when this is true.
bool gConsent = false;
// Collects the packages asked for, each followed by a semicolon, so a second request would show up
// as extra text. No case resets it: each runs in its own child and starts from the empty string.
std::string gAsked;
bool Install(const std::string& package) {
    gAsked += package + ";";
    return gInstalls;
}
bool Consent() { return gConsent; }

// A failed install returns false and is logged with or without consent, while the box text appears
// only with it. LV_MANUAL returns true without calling an installer, although its row has installs
// set to false.
TEST(HeadersInstallTest, ThroughTheFamilysMethodAndTheErrorBoxOnlyWithConsent) {
    const struct {
        uint32_t flags;
        bool installs;
        bool consent;
        bool result;
        const char* asked;
        const char* shown;  // the error box's text, "" for none
    } cases[] = {
        {LV_USE_APT_INSTALL, true, true, true, "linux-headers-6.1.0-18-amd64;", ""},
        {LV_USE_APT_INSTALL, false, false, false, "linux-headers-6.1.0-18-amd64;", ""},
        {LV_USE_APT_INSTALL, false, true, false, "linux-headers-6.1.0-18-amd64;",
         "Failed to install the required package 'linux-headers-6.1.0-18-amd64' by using APT. "
         "Please install it manually."},
        {LV_USE_YUM_INSTALL, false, true, false, "kernel-devel-6.1.0-18-amd64;",
         "Failed to install the required package 'kernel-devel-6.1.0-18-amd64' by using YUM. "
         "Please install it manually."},
        {LV_MANUAL, false, true, true, "", ""},
    };
    for (const auto& c : cases) {
        // RunInChild is used directly because the parent has to examine what the child printed,
        // where the announcement and the box text appear.
        const TestSupport::ChildResult result = TestSupport::RunInChild([&c] {
            UseDistro("x", c.flags);
            UseKernel("6.1.0-18-amd64");
            gInstalls = c.installs;
            gConsent = c.consent;
            SetRequiredPackageInstallers({Install, Consent, Install, Consent});
            LogCapture log;
            EXPECT_EQ(install_kernel_headers(), c.result);
            EXPECT_EQ(gAsked, c.asked);
            // This covers the row without consent too: declining the box must not keep the failure
            // out of the log.
            if (!c.result) {
                EXPECT_NE(log.Text().find("Failed to install the "), std::string::npos);
            }
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // Expected for every row, LV_MANUAL included, where no installer is then asked.
        EXPECT_NE(result.out.find("Installing the required package '"), std::string::npos);
        if (*c.shown != '\0') {
            EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
        } else {
            // Covers both the successful rows and the failure without consent, which may be logged
            // but must not be printed.
            EXPECT_EQ(result.out.find("Failed to install"), std::string::npos) << result.out;
        }
    }
}

// ---- In the sandbox ----

class BuildChecksSandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so outside the sandbox no test
        // here writes to /tmp, /lib/modules or rpm's database.
        ASSERT_TRUE(KmodTest::InSandbox());
        // The release of Debian's linux-headers-amd64 (its build tree lies below /lib/modules).
        for (const auto& entry : std::filesystem::directory_iterator("/lib/modules"))
            if (std::filesystem::is_directory(entry.path() / "build"))
                headersRelease_ = entry.path().filename();
        // Stays empty when no entry has a build directory. is_directory follows links, so a build
        // link counts only if its target exists.
        ASSERT_FALSE(headersRelease_.empty()) << "linux-headers-amd64 is not installed";
    }
    // The temporary directories of test compiles.
    static std::vector<std::string> CompileDirectories() {
        // Tests expect exact counts from this scan, so a test that leaves such a directory behind
        // has to remove it before the next one runs.
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
            if (entry.path().filename().string().rfind("agentsetup.", 0) == 0)
                found.push_back(entry.path());
        return found;
    }
    // The release whose build tree the compile tests use, set anew by SetUp for each test; if
    // several trees qualify, the last one visited wins.
    std::string headersRelease_;
};

TEST_F(BuildChecksSandboxTest, TheRealGccBuildsTheTestModuleAndLeavesNothing) {
    InChild([this] {
        UseKernel(headersRelease_);
        const Common::Error error = check_gcc();
        EXPECT_TRUE(error.IsSuccess()) << TextOf(error);
        // A successful compile has to remove its own temporary directory, log and source included.
        EXPECT_TRUE(CompileDirectories().empty());
    });
}

TEST_F(BuildChecksSandboxTest, AFailedCompileKeepsItsLogNamedInTheError) {
    // gcc fails once with an exit status and once by a signal: $$ is the fake's own shell, which
    // kills itself. Both have to give the same message.
    const struct {
        const char* answer;
        const char* text;
    } cases[] = {
        {"echo 'test.c: error'; exit 1", "Failed to compile the test module. See "},
        {"kill -9 $$", "Failed to compile the test module. See "},
    };
    for (const auto& c : cases) {
        InChild([this, &c] {
            UseKernel(headersRelease_);
            FakeTools fakes;
            fakes.PrependBinToPath();
            fakes.InstallInBin("gcc", c.answer);
            const Common::Error error = check_gcc();
            // If check_gcc wrongly succeeds there may be no record; the empty string then fails
            // the comparison instead of dereferencing null.
            EXPECT_STREQ(error.Record() ? error.Record()->location.function : "", "check_gcc");
            const std::vector<std::string> kept = CompileDirectories();
            // Being an ASSERT, it leaves the lambda before kept[0] is read from an empty vector.
            ASSERT_EQ(kept.size(), 1u);
            const std::string log = kept[0] + "/test.log";
            EXPECT_EQ(TextOf(error), c.text + log + ".");
            const std::string content = KmodTest::ReadText(log);
            // The log's first line is the command itself, written before gcc runs. The command
            // appends with >>, so that line survives whatever the compiler prints after it.
            EXPECT_EQ(content.substr(0, content.find('\n')),
                      "gcc -c -I'/lib/modules/" + headersRelease_ +
                          "/build/include' -DMODULE "
                          "-D__KERNEL__ '" +
                          kept[0] + "/test.c' -o '" + kept[0] + "/test.o' >>'" + log + "' 2>&1");
            // The source stays beside the log, so the logged command can be repeated by hand.
            EXPECT_EQ(KmodTest::ReadText(kept[0] + "/test.c"), "int test_fun(void){};\n");
            // Without this the second case would find two directories, and the test that expects
            // none could fail.
            std::filesystem::remove_all(kept[0]);
        });
    }
}

TEST_F(BuildChecksSandboxTest, NoGccIsTheShellsStatus127) {
    InChild([this] {
        UseKernel(headersRelease_);
        // With nothing on PATH the shell can't find gcc and exits with 127. check_gcc has to
        // report that as a missing compiler and not as a failed compile with a log to read.
        TestSupport::ScratchDir empty;
        setenv("PATH", empty.Path().c_str(), 1);
        const Common::Error error = check_gcc();
        EXPECT_EQ(TextOf(error), "GCC is not installed on the system. Please install it manually.");
        // Clears whatever the failed attempt left, without requiring that it left anything.
        for (const std::string& kept : CompileDirectories()) std::filesystem::remove_all(kept);
    });
}

TEST_F(BuildChecksSandboxTest, ADanglingBuildLinkIsAMissingDirectory) {
    InChild([] {
        std::filesystem::create_directories("/lib/modules/9.9.9-dangling");
        // The link exists but its target doesn't, so a check that only looked for the link itself
        // would pass. The error has to name the link's path, not the target.
        std::filesystem::create_symlink("/usr/src/none", "/lib/modules/9.9.9-dangling/build");
        UseKernel("9.9.9-dangling");
        const Common::Error error = check_gcc();
        EXPECT_NE(TextOf(error).find("'/lib/modules/9.9.9-dangling/build'"), std::string::npos);
        // Removes the tree and the link in it; a leftover link would make create_symlink throw on
        // a later run.
        std::filesystem::remove_all("/lib/modules/9.9.9-dangling");
    });
}

// Builds a stand-in package NAME that owns /lib/modules/RELEASE/kernel/kernel and installs it
// into rpm's default database.
void InstallOwnerPackage(const std::string& name, const std::string& release) {
    // Serves as rpmbuild's _topdir, so the spec and the built package stay together in the scratch
    // directory.
    TestSupport::ScratchDir top;
    const std::string spec = top.Write("owner.spec",
                                       "Name: " + name +
                                           "\nVersion: 1\nRelease: 1\nSummary: stand-in\n"
                                           "License: none\nBuildArch: noarch\n"
                                           "%description\nstand-in\n"
                                           "%install\nmkdir -p %{buildroot}/lib/modules/" +
                                           release + "/kernel/kernel\n"
                                           "%files\n/lib/modules/" + release + "/kernel/kernel\n",
                                       0644);
    // The output is discarded and no status is checked here, so a failed build shows up only
    // later, as a wrong package name in the calling test.
    TestSupport::ShellOutput("rpmbuild -bb --quiet --define '_topdir " + top.Path() + "' " + spec +
                             " >/dev/null 2>&1");
    // The file name follows from the spec: version 1, release 1, noarch. On Debian rpm refuses to
    // install packages without --force-debian, and --nodeps keeps it from looking for dependencies
    // that dpkg, not rpm, would know about.
    TestSupport::ShellOutput("rpm -i --force-debian --nodeps --replacefiles " + top.Path() +
                             "/RPMS/noarch/" + name + "-1-1.noarch.rpm 2>&1");
}

TEST_F(BuildChecksSandboxTest, TheOwnerOfTheModuleTreeNamesTheDevelPackage) {
    // The expected prefix is the owner's name without a trailing "-core" or "-modules-core", plus
    // "-devel-". So kernel-64k-debug-modules-core gives kernel-64k-debug-devel-, while
    // vendor-kernel has neither ending and is kept whole.
    const struct {
        const char* owner;
        const char* prefix;
    } cases[] = {
        {"kernel-uek-core", "kernel-uek-devel-"},
        {"kernel-core", "kernel-devel-"},
        {"kernel-modules-core", "kernel-devel-"},
        {"kernel-ml-core", "kernel-ml-devel-"},
        {"vendor-kernel", "vendor-kernel-devel-"},
        // Flavours the distributions add later split the same way.
        {"kernel-rt-core", "kernel-rt-devel-"},
        {"kernel-rt-modules-core", "kernel-rt-devel-"},
        {"kernel-64k-core", "kernel-64k-devel-"},
        {"kernel-debug-core", "kernel-debug-devel-"},
        {"kernel-64k-debug-modules-core", "kernel-64k-debug-devel-"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A release of its own for each case, from 5.4.17-1.el8uek.x86_64 upwards, gives each
        // module tree one owner. With a shared release, rpm would name several packages for the
        // same path.
        const std::string release = "5.4.17-" + std::to_string(++n) + ".el8uek.x86_64";
        InstallOwnerPackage(c.owner, release);
        InChild([&] {
            UseKernel(release);
            UseDistro("oraclelinuxserver8", LV_USE_YUM_INSTALL);
            EXPECT_EQ(get_kernel_headers_package(), c.prefix + release);
        });
    }
}

TEST_F(BuildChecksSandboxTest, AnRpmAnswerEndingInANewlineIsNoName) {
    // The tree has to exist, because for a release without one kernel-devel is chosen without
    // asking rpm.
    std::filesystem::create_directories("/lib/modules/5.14.0-1.el9.x86_64/kernel/kernel");
    InChild([] {
        FakeTools fakes;
        fakes.PrependBinToPath();
        // The format %{NAME} prints no newline, so an answer that ends in one isn't the bare name
        // asked for. The fake adds it to an otherwise valid owner.
        fakes.InstallInBin("rpm", "printf 'kernel-uek-core\\n'");
        UseKernel("5.14.0-1.el9.x86_64");
        LogCapture log;
        // Were the answer accepted, the name would start with kernel-uek-devel-; the default
        // prefix shows that it was rejected.
        EXPECT_EQ(get_kernel_headers_rpm(), "kernel-devel-5.14.0-1.el9.x86_64");
        // The default name would also result if rpm had never been run, so the recorded call is
        // what proves that its answer was read and refused.
        EXPECT_NE(fakes.Calls().find("rpm -q --qf %{NAME} -f /lib/modules/5.14.0-1.el9.x86_64/"
                                     "kernel/kernel"),
                  std::string::npos)
            << fakes.Calls();
    });
    // Removed outside the child, after it has finished, so the directory goes even when an
    // expectation in there fails.
    std::filesystem::remove_all("/lib/modules/5.14.0-1.el9.x86_64");
}

}  // namespace
