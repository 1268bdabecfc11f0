// The consent questions on a real terminal: the driver runs in a tmux pane; "Skip" is chosen
// for YUM and "Skip" again for APT, each tool asking only once.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "screen_pane.h"

namespace {

using namespace std::chrono_literals;
using ScreenTest::Pane;

TEST(ConsentScreenTest, EachToolAsksOnceAndSkipRefusesLaterRequests) {
    // dpkg answers "not installed", so the APT helper would need the consent.
    Pane pane(CONSENT_DRIVER, "consent",
              {{"PATH", std::string(FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"},
               {"FAKE_DPKG_STATUS", "1"}});
    ASSERT_TRUE(pane.WaitFor("package 'agenttest-x' is not installed.")) << pane.Screen();
    EXPECT_TRUE(pane.WaitFor("by using YUM")) << pane.Screen();
    const std::string buttons = pane.RowWith("│ Continue │");
    EXPECT_NE(buttons.find("Skip"), std::string::npos) << pane.Screen();
    pane.Keys("Tab");
    pane.Keys("Enter");
    // The APT question comes next: refusing YUM did not refuse APT.
    ASSERT_TRUE(pane.WaitFor("by using APT")) << pane.Screen();
    EXPECT_TRUE(pane.WaitFor("required packages are not installed.")) << pane.Screen();
    pane.Keys("Tab");
    pane.Keys("Enter");
    ASSERT_EQ(pane.Result(), 0) << pane.Screen();
    EXPECT_EQ(pane.Results(),
              "yum 0\nyum-given 0\nyum-again 0\napt 0\napt-given 0\napt-required 0\nresult 0\n");
}

}  // namespace
