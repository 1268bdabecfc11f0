// The pre-install questions on a real terminal: the driver runs in a tmux pane. The findings
// box (CompatibilityScreenSandboxTest) runs in the sandbox, where the UTF-8 module files of the
// running kernel are removed so that the finding is there on every machine.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "distro_flags.h"
#include "screen_pane.h"
#include "setup/distro_detection.h"
#include "support/scratch_dir.h"

namespace {

using ScreenTest::Pane;

// OK has the focus when the box opens, so Tab then Enter presses Exit. Declining is an ordinary
// return of false and not an exception: the driver writes "answer 0", runs on to "result 0" and
// ends with code 0.
TEST(CompatibilityScreenTest, ExitDeclinesTheUpgrade) {
    Pane pane(SCREEN_DRIVER, "upgrade");
    ASSERT_TRUE(pane.WaitFor("Veltrano Backup 24.10.38801.0")) << pane.Screen();
    EXPECT_TRUE(pane.WaitFor("The following software is detected and needs to be upgraded."))
        << pane.Screen();
    EXPECT_TRUE(pane.WaitFor("will be upgraded to Veltrano Tarvelle 12.5")) << pane.Screen();
    // Both buttons are looked for in one row of the screen: the row found by "OK" must also hold
    // "Exit".
    const std::string buttons = pane.RowWith("OK");
    EXPECT_NE(buttons.find("Exit"), std::string::npos) << pane.Screen();
    pane.Keys("Tab");
    pane.Keys("Enter");
    ASSERT_EQ(pane.Result(), 0) << pane.Screen();
    EXPECT_EQ(pane.Results(), "answer 0\nresult 0\n");
}

// Enter without Tab presses the button that has the focus first. The driver turns the returned
// true into "answer 1".
TEST(CompatibilityScreenTest, OkGoesOnWithTheUpgrade) {
    Pane pane(SCREEN_DRIVER, "upgrade");
    ASSERT_TRUE(pane.WaitFor("Veltrano Backup 24.10.38801.0")) << pane.Screen();
    pane.Keys("Enter");
    ASSERT_EQ(pane.Result(), 0) << pane.Screen();
    EXPECT_EQ(pane.Results(), "answer 1\nresult 0\n");
}

// The Java 8 question of a system without a Java flag: "Exit" has the focus and ends the run
// with 1; "Skip" goes on with Java 8 missing.
TEST(CompatibilityScreenTest, JavaQuestionExitEndsTheRunAndSkipGoesOn) {
    TestSupport::ScratchDir dir("java-screen");
    // LV_MANUAL brings in no Java flag, so the question is asked.
    const std::string bundle = FlowTest::MakeFlagsBundle(dir.Path(), "LV_MANUAL");
    // An empty keys string leaves the focus where the box put it. The first case presses Exit,
    // which reaches the driver as an ExitError with code 1; the second moves to Skip, EnsureJava8
    // returns and IsJava8Missing still says true.
    const struct {
        const char* keys;
        const char* results;
    } kCases[] = {
        {"", "exit 1\nresult 0\n"},
        {"Tab", "missing 1\nresult 0\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.results);
        // The java fake is found first on PATH and stands for version 11.0.21, so a Java that is
        // present but is not Java 8 still leads to the question.
        Pane pane(SCREEN_DRIVER, "java",
                  {{"PATH", std::string(FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                   {"FAKE_JAVA_VERSION", "11.0.21"},
                   {"AGENT_BUNDLE", bundle},
                   {"AGENT_TMP", dir.Path() + "/tmp"}});
        ASSERT_TRUE(pane.WaitFor("Java 8 is not installed.")) << pane.Screen();
        const std::string buttons = pane.RowWith("Exit");
        EXPECT_NE(buttons.find("Skip"), std::string::npos) << pane.Screen();
        if (*c.keys) pane.Keys(c.keys);
        pane.Keys("Enter");
        // The driver catches the ExitError and returns 0 itself, so the code of the run is read
        // from the "exit 1" line and not from the driver's own result.
        ASSERT_EQ(pane.Result(), 0) << pane.Screen();
        EXPECT_EQ(pane.Results(), c.results);
    }
}

TEST(CompatibilityScreenSandboxTest, FindingsInAWarningBoxWithOk) {
    // The assertion must come before the removal below, which deletes module files of the running
    // kernel; on a failure it leaves the test at once.
    ASSERT_NE(std::getenv("AGENT_IN_SANDBOX"), nullptr);
    namespace fs = std::filesystem;
    const std::string nls = "/lib/modules/" + GetKernelRelease() + "/kernel/fs/nls/";
    // The same module may be stored plain or compressed, so each spelling is tried. Removing a
    // file that does not exist is no error for std::filesystem::remove.
    for (const char* name : {"nls_utf8.ko", "nls_utf8.ko.zst", "nls_utf8.ko.xz", "nls_utf8.ko.gz"})
        fs::remove(nls + name);
    TestSupport::ScratchDir dir("compat-screen");
    const std::string bundle = FlowTest::MakeFlagsBundle(dir.Path(), "LV_UTF8_CHECK");
    std::ofstream(dir.Path() + "/lsb.out") << "Release:\t20.04\n";
    Pane pane(SCREEN_DRIVER, "issues",
              {{"PATH", std::string(FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"},
               {"FAKE_LSB_RELEASE_OUTPUT", dir.Path() + "/lsb.out"},
               {"AGENT_BUNDLE", bundle},
               {"AGENT_TMP", dir.Path() + "/tmp"}});
    ASSERT_TRUE(pane.WaitFor("The utf8 kernel module is missing.")) << pane.Screen();
    EXPECT_TRUE(pane.WaitFor("The following issues have been detected in the system")) << pane.Screen();
    EXPECT_NE(pane.RowWith("Warning"), "") << pane.Screen();
    EXPECT_NE(pane.RowWith("OK"), "") << pane.Screen();
    // This must be checked before Enter is sent, since the driver ends soon after the button is
    // pressed.
    EXPECT_FALSE(pane.Finished());  // waits for the button
    pane.Keys("Enter");
    ASSERT_EQ(pane.Result(), 0) << pane.Screen();
    EXPECT_NE(pane.Log().find(":Warning:The following issues have been detected"),
              std::string::npos)
        << pane.Log();
}

}  // namespace
