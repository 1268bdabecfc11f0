// The final screen in an 80x24 tmux pane: the Secure Boot warning first, then the window whose
// buttons decide whether the machine restarts.
#include <gtest/gtest.h>

#include <string>

#include "kmod/secure_boot_signing.h"
#include "setup/screen_pane.h"

#ifndef FINAL_SCREEN_DRIVER
#error FINAL_SCREEN_DRIVER must name the driver program
#endif

namespace {

using ScreenTest::Pane;

// Each test starts the driver in a new pane with a Secure Boot state as its argument, and waits
// for text to appear before it sends a key. The last check compares the number the driver reports
// after the screen closes with the state expected then. State turns the constant into the decimal
// text that the driver reads back with atoi.
std::string State(int state) {
    return std::to_string(state);
}

TEST(FinalScreenScreenTest, TheEnrolmentWarningComesFirstAndTheButtonsDecideTheRestart) {
    struct Case {
        const char* name;
        const char* keys;  // on the final window, whose focus starts on "Exit"
        int after;
    };
    for (const Case& c : {Case{"Exit", "Enter", kSecureBootRestartDeclined},
                          Case{"Restart", "Tab Enter", kSecureBootRestartChosen}}) {
        SCOPED_TRACE(c.name);
        Pane pane(FINAL_SCREEN_DRIVER, State(kSecureBootEnrolmentRootPassword));
        ASSERT_TRUE(pane.WaitFor("You will be asked to enter the root password.")) << pane.Screen();
        // The final window must not be up yet: it may appear only after Enter has closed the
        // warning.
        EXPECT_EQ(pane.Screen().find("Installation Completed"), std::string::npos);
        pane.Keys("Enter");
        ASSERT_TRUE(pane.WaitFor("Installation Completed")) << pane.Screen();
        EXPECT_TRUE(pane.WaitFor("Congratulations!")) << pane.Screen();
        const std::string buttons = pane.RowWith("Restart");
        EXPECT_NE(buttons.find("Exit"), std::string::npos) << pane.Screen();
        // Enter alone presses "Exit"; Tab first moves the focus to "Restart".
        pane.Keys(c.keys);
        EXPECT_EQ(pane.Result(), c.after) << pane.Screen();
    }
}

TEST(FinalScreenScreenTest, WithoutAnEnrolmentOnlyExitIsOffered) {
    Pane pane(FINAL_SCREEN_DRIVER, State(kSecureBootKeyEnrolled));
    ASSERT_TRUE(pane.WaitFor("Installation Completed")) << pane.Screen();
    // An empty row means the text is nowhere in the pane.
    EXPECT_EQ(pane.RowWith("Restart"), "") << pane.Screen();
    EXPECT_NE(pane.RowWith("Exit"), "") << pane.Screen();
    pane.Keys("Enter");
    // With no restart to decide on, the state comes back as it went in.
    EXPECT_EQ(pane.Result(), kSecureBootKeyEnrolled) << pane.Screen();
}

}  // namespace
