// Precompiled modules from the dkms tree and the weak-modules route, on dkms-tree fixtures below
// /var/lib/dkms and weak-updates below /lib/modules: in the sandbox. The Red Hat weak-modules
// script is not in Debian; a recording fake makes the link the way the script does.

#include "kmod/weak_modules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kmod/kernel_module_utils.h"
#include "kmod_test_support.h"
#include "support/run_in_child.h"

namespace {

using KmodTest::FakeTools;
using KmodTest::InChild;
using KmodTest::UseKernel;
using SetupTest::LogCapture;
namespace fs = std::filesystem;

TEST(WeakModulesQuestionTest, WithoutTheScriptNothingIsAsked) {
    // The test depends on this path being absent: a machine that has the script fails here, before
    // the answer is looked at.
    ASSERT_FALSE(fs::exists("/sbin/weak-modules"));
    // The child's exit code carries the answer, 1 for yes, so the 0 expected below means no. The
    // empty standard output shows that the text of the question was not printed either.
    const TestSupport::ChildResult result =
        TestSupport::RunInChild([] { return AskWeakModulesFallback() ? 1 : 0; });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
}

class WeakModulesSandboxTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise write
    // below /var/lib/dkms and /lib/modules of the machine itself.
    void SetUp() override { ASSERT_TRUE(KmodTest::InSandbox()); }
    // The kernel tree to delete is found through running_, so this has to run before running_
    // changes. The table tests call it at the end of each round, and gtest calls it once more
    // afterwards; remove_all on a missing path does nothing.
    void TearDown() override {
        fs::remove_all("/var/lib/dkms/blinkio26");
        fs::remove_all("/lib/modules/" + running_);
    }
    // A module built by dkms for BUILDRELEASE, with the file name ending in EXTENSION.
    static std::string AddBuild(const std::string& buildRelease, const std::string& extension) {
        // The levels are module, version, kernel release, architecture and "module". The
        // architecture is fixed, so a release without such a suffix, 2.6.18-398.el5, still gets an
        // x86_64 directory below it.
        const std::string directory =
            "/var/lib/dkms/blinkio26/1.0/" + buildRelease + "/x86_64/module";
        // Two modules share the directory, so a listing of *.ko hands the script two paths to read
        // from one build.
        KmodTest::WriteText(directory + "/blinkio26.ko" + extension, "module");
        KmodTest::WriteText(directory + "/kestbd26.ko" + extension, "module");
        return directory;
    }
    // The weak-modules fake: for each module path read, the link in the running kernel's
    // weak-updates below the module's full path, as the script makes it.
    void InstallScript(const FakeTools& fakes, bool link = true) const {
        fakes.Install("/sbin/weak-modules",
                      link ? "while read -r module; do\n"
                             "  target=/lib/modules/" + running_ + "/weak-updates$module\n"
                             "  mkdir -p \"${target%/*}\"; ln -sf \"$module\" \"$target\"\n"
                             "done\n"
                           : "cat >/dev/null\n");
    }
    // The release the tests pretend to run. The table tests overwrite it for each case, and
    // InstallScript and TearDown derive their paths from it.
    std::string running_ = "4.18.0-305.3.1.el8.x86_64";
};

TEST_F(WeakModulesSandboxTest, APrecompiledModuleNeedsTheExactRelease) {
    // The build differs from the running release just by the update level, 305 against 305.3.1.
    // The weak-modules route takes such a pair, while this check has to skip it and name it in the
    // log.
    AddBuild("4.18.0-305.el8.x86_64", "");
    InChild([this] {
        UseKernel(running_);
        LogCapture log;
        EXPECT_FALSE(CheckPrecompiledModule("blinkio26", "1.0"));
        EXPECT_NE(log.Text().find("Precompiled binary module 'blinkio26' for kernel '" + running_ +
                                  "' skip: '4.18.0-305.el8.x86_64'"),
                  std::string::npos);
        EXPECT_NE(log.Text().find("Precompiled binary module 'blinkio26' for kernel '" + running_ +
                                  "' not found"),
                  std::string::npos);
    });
    // The build for the other release stays beside this one, so the second child also shows that a
    // skipped directory does not stop the search from reaching the exact match.
    AddBuild(running_, "");
    InChild([this] {
        UseKernel(running_);
        EXPECT_TRUE(CheckPrecompiledModule("blinkio26", "1.0"));
    });
}

TEST_F(WeakModulesSandboxTest, AMissingTreeIsLoadedFromTheTarball) {
    InChild([this] {
        UseKernel(running_);
        FakeTools fakes;
        // The fake makes the release directory and puts no module file into it. The check is still
        // expected to succeed, so it is the directory appearing after the load that counts.
        fakes.Install("/usr/sbin/dkms", "mkdir -p /var/lib/dkms/blinkio26/1.0/" + running_ +
                                            "; echo 'Loading tarball'; echo 'DKMS: ldtarball completed.'");
        LogCapture log;
        EXPECT_TRUE(CheckPrecompiledModule("blinkio26", "1.0"));
        EXPECT_EQ(fakes.Calls(),
                  "dkms ldtarball --force --archive "
                  "/usr/lib/Veltrano/kernel_modules/blinkio26-1.0-all.tar.gz\n");
        EXPECT_NE(log.Text().find("Loading tarball\nDKMS: ldtarball completed."),
                  std::string::npos);
    });
    // The directory made by the first child's fake is still on disk. Left there, it would satisfy
    // the check and the failing dkms below would not matter.
    fs::remove_all("/var/lib/dkms/blinkio26");
    InChild([this] {
        UseKernel(running_);
        FakeTools fakes;
        fakes.Install("/usr/sbin/dkms", "exit 3");
        LogCapture log;
        EXPECT_FALSE(CheckPrecompiledModule("blinkio26", "1.0"));
        // The message gives the kernel release first, then the module and its version.
        EXPECT_NE(log.Text().find("Cannot load tarball " + running_ + ", blinkio26, 1.0"),
                  std::string::npos);
    });
}

// The tarball's output is kept (and logged) up to its bound; dkms still runs to its end.
TEST_F(WeakModulesSandboxTest, OnlyTheHeadOfTheTarballsOutputIsKept) {
    InChild([this] {
        UseKernel(running_);
        FakeTools fakes;
        // The tool writes 4096 bytes more than the limit, all x, and then a marker. Both the
        // excess and the marker lie past the bound, so neither may turn up in the log.
        fakes.Install("/usr/sbin/dkms", "head -c " + std::to_string(kToolOutputLimit + 4096) +
                                            " /dev/zero | tr '\\0' x; echo TAIL-MARK");
        LogCapture log;
        EXPECT_TRUE(LoadDkmsTarball("blinkio26", "1.0"));
        // Together the three checks fix the bound exactly: a run of kToolOutputLimit x is there, a
        // run one longer is not, and the marker after it is gone.
        EXPECT_NE(log.Text().find(std::string(kToolOutputLimit, 'x')), std::string::npos);
        EXPECT_EQ(log.Text().find("TAIL-MARK"), std::string::npos);
        EXPECT_EQ(log.Text().find(std::string(kToolOutputLimit + 1, 'x')), std::string::npos);
    });
}

TEST_F(WeakModulesSandboxTest, TheQuestionIsAnsweredYesWhenUnattended) {
    InChild([] {
        FakeTools fakes;
        // The script has to exist for a yes, since without it the answer is no. The empty call
        // list below shows that asking does not run it.
        fakes.Install("/sbin/weak-modules");
        EXPECT_TRUE(AskWeakModulesFallback());
        EXPECT_EQ(fakes.Calls(), "");
    });
}

// The standard output of a shell command, whatever its status.
std::string CommandOutput(const std::string& command) {
    std::string out;
    // If popen fails, the result is the empty string, which the polling loops below treat like a
    // screen or a result that is not there yet.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// The question on a terminal: a tmux pane on a private server runs the driver.
TEST_F(WeakModulesSandboxTest, OnTheScreenCancelDeclines) {
    for (const bool cancel : {true, false}) {
        // Each round gets its own directory, so the result file of the first answer cannot end the
        // second round's wait, and the two servers do not share a socket.
        FakeTools fakes;
        fakes.Install("/sbin/weak-modules");
        TestSupport::ScratchDir dir("kmod-screen");
        const std::string socket = dir.Path() + "/tmux";
        const std::string results = dir.Path() + "/results";
        const auto tmux = [&socket](const std::string& arguments) {
            return CommandOutput("LC_ALL=C.UTF-8 tmux -u -S " + socket + " " +
                                                     arguments + " 2>/dev/null");
        };
        // An empty configuration keeps the user's tmux settings out, and -d starts the session
        // without a terminal to attach to. The fixed 80 by 24 pane makes the screen the same
        // wherever the test runs.
        tmux("-f /dev/null new-session -d -s t -x 80 -y 24 'env TERM=screen LANG=C.UTF-8 "
             "LC_ALL=C.UTF-8 " WEAK_QUESTION_DRIVER " " + results + "'");
        bool shown = false;
        // Up to 200 looks with 50 ms between them allow about ten seconds. The keys are sent after
        // the question has appeared, so that they reach a form that is ready for them.
        for (int i = 0; i < 200 && !shown; ++i) {
            shown = tmux("capture-pane -p -t t").find("Are you sure that you want to continue?") !=
                    std::string::npos;
            if (!shown) usleep(50000);
        }
        // A failure here is not fatal, so the round still gets to kill-server; the pane's text
        // goes into the message.
        EXPECT_TRUE(shown) << tmux("capture-pane -p -t t");
        const std::string screen = tmux("capture-pane -p -t t");
        EXPECT_NE(screen.find("Installing Kernel Modules via Weak-Modules"), std::string::npos);
        // Enter alone takes the button that has the focus at the start, which answers yes. Tab
        // moves the focus to Cancel first.
        tmux(cancel ? "send-keys -t t Tab Enter" : "send-keys -t t Enter");
        std::string answer;
        // The driver opens the file before it writes, so an empty read means wait. Its one short
        // line leaves the buffer at fclose, so text that is not empty is the whole answer.
        for (int i = 0; i < 200 && answer.empty(); ++i) {
            answer = KmodTest::ReadText(results);
            if (answer.empty()) usleep(50000);
        }
        EXPECT_EQ(answer, cancel ? "result 0\n" : "result 1\n");
        // The server was started detached and would outlive the test, so it is ended before the
        // scratch directory with its socket goes.
        tmux("kill-server");
    }
}

TEST_F(WeakModulesSandboxTest, ABuildOfTheSameBaseReleaseIsLinkedIn) {
    // In each row the running release adds an update level to the build's, as 398.1.el5 does to
    // 398.el5. The el5 row expects --no-initrd where the el8 rows expect --no-initramfs.
    const struct {
        const char* extension;
        const char* buildRelease;
        const char* running;
        const char* initrdOption;
    } cases[] = {
        {"", "4.18.0-305.el8.x86_64", "4.18.0-305.3.1.el8.x86_64", " --no-initramfs"},
        {".xz", "4.18.0-305.el8.x86_64", "4.18.0-305.3.1.el8.x86_64", " --no-initramfs"},
        {".zst", "4.18.0-305.el8.x86_64", "4.18.0-305.3.1.el8.x86_64", " --no-initramfs"},
        {"", "2.6.18-398.el5", "2.6.18-398.1.el5", " --no-initrd"},
        // A build directory whose name holds a blank is still one directory to list.
        {"", "4.18.0-305.el8.x86_64 copy", "4.18.0-305.3.1.el8.x86_64", " --no-initramfs"},
    };
    for (const auto& c : cases) {
        running_ = c.running;
        const std::string directory = AddBuild(c.buildRelease, c.extension);
        const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
            UseKernel(running_);
            FakeTools fakes;
            InstallScript(fakes);
            LogCapture log;
            EXPECT_TRUE(InstallViaWeakModules("blinkio26", "1.0"));
            // The recorded call has single blanks because the shell has split the command into
            // words. The log line below keeps the command as it was composed, with two blanks
            // before --add-modules and before the initrd option.
            EXPECT_EQ(fakes.Calls(), "weak-modules --add-modules --verbose" +
                                         std::string(c.initrdOption) + "\n");
            EXPECT_NE(log.Text().find("Launching 'ls '" + directory + "'/*.ko" + c.extension +
                                      " | /sbin/weak-modules  --add-modules --verbose " +
                                      c.initrdOption + " 2>&1'."),
                      std::string::npos)
                << log.Text();
            const std::string link = "/lib/modules/" + running_ + "/weak-updates" + directory +
                                     "/blinkio26.ko" + c.extension;
            EXPECT_EQ(fs::read_symlink(link), directory + "/blinkio26.ko" + c.extension);
            EXPECT_NE(log.Text().find("Success do_install_from_weak on module 'blinkio26'"),
                      std::string::npos);
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("The kernel module 'blinkio26' has been successfully installed "
                                  "via the weak-modules script."),
                  std::string::npos)
            << result.out;
        // The build and the link have to go before running_ takes the next row's release, or this
        // build would still be there to be found in the next round.
        TearDown();
    }
}

TEST_F(WeakModulesSandboxTest, NoUsableLinkIsNotCompatible) {
    // runsScript tells whether the script may be called at all: 957 and 1160 are different base
    // releases, so that build must not reach it.
    const struct {
        const char* buildRelease;
        const char* running;
        bool runsScript;
        bool regularFile;
    } cases[] = {
        // The script leaves a regular file where the link belongs.
        {"4.18.0-305.el8.x86_64", "4.18.0-305.3.1.el8.x86_64", true, true},
        // Other base releases and other families are only logged.
        {"3.10.0-957.el7.x86_64", "3.10.0-1160.el7.x86_64", false, false},
        {"5.10.0-20-amd64", "5.10.0-21-amd64", false, false},
    };
    for (const auto& c : cases) {
        running_ = c.running;
        const std::string directory = AddBuild(c.buildRelease, "");
        const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
            UseKernel(running_);
            FakeTools fakes;
            InstallScript(fakes, false);
            // The file is in place before the call and the fake makes no link, so what is found
            // under the module's name afterwards is not a symbolic link.
            if (c.regularFile)
                KmodTest::WriteText("/lib/modules/" + running_ + "/weak-updates/blinkio26.ko", "");
            LogCapture log;
            EXPECT_FALSE(InstallViaWeakModules("blinkio26", "1.0"));
            // Both sides are booleans, so a script that runs when it should not fails the test
            // just as one that is left out.
            EXPECT_EQ(!fakes.Calls().empty(), c.runsScript);
            if (c.runsScript) {
                EXPECT_NE(log.Text().find("Module 'blinkio26' from kernel " +
                                          std::string(c.buildRelease) +
                                          " is not compatible with " + running_),
                          std::string::npos);
            }
            EXPECT_NE(log.Text().find("Failed to install kernel module blinkio26 1.0 via "
                                      "Weak-Modules"),
                      std::string::npos);
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("The kernel module 'blinkio26' has not been installed via the "
                                  "weak-modules script."),
                  std::string::npos)
            << result.out;
        TearDown();
    }
}

}  // namespace
