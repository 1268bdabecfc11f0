// The dialogs, progress windows and password screen on a real terminal: the driver program runs
// one scenario in an 80x24 tmux pane on a private server; screens are read with capture-pane
// and keys sent with send-keys.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "screen_pane.h"

namespace {

using namespace std::chrono_literals;

using ScreenTest::Pane;

// The pane of the setup library's screen driver.
Pane DriverPane(const std::string& scenario,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
    return Pane(SCREEN_DRIVER, scenario, env);
}

// Some time for a key to be handled (or ignored) before the screen is read again.
void Settle() {
    std::this_thread::sleep_for(400ms);
}

TEST(TextUiScreenTest, QuestionStartsOnTheDefaultButton) {
    for (int defaultSecond : {0, 1}) {
        Pane pane = DriverPane("question-" + std::to_string(defaultSecond));
        ASSERT_TRUE(pane.WaitFor("Do you want to go on?")) << pane.Screen();
        EXPECT_NE(pane.RowWith("Question"), "");
        const std::string buttons = pane.RowWith("Yes");
        EXPECT_NE(buttons.find("No"), std::string::npos) << pane.Screen();
        pane.Keys("Enter");
        EXPECT_EQ(pane.Result(), defaultSecond);
    }
}

TEST(TextUiScreenTest, ChoiceShowsTheCheckboxRowAndStartsOnTheSecondButton) {
    Pane pane = DriverPane("choice");
    ASSERT_TRUE(pane.WaitFor("How to go on?")) << pane.Screen();
    const std::string row = pane.RowWith("[*]");
    EXPECT_NE(row.find("Keep the settings"), std::string::npos) << pane.Screen();
    EXPECT_NE(pane.RowWith("Next >").find("Cancel"), std::string::npos);
    // Tab from "Cancel" wraps to the check box; a blank unchecks it.
    pane.Keys("Tab");
    pane.Keys("Space");
    EXPECT_TRUE(pane.WaitFor("[ ]")) << pane.Screen();
    pane.Keys("Tab");
    pane.Keys("Enter");
    EXPECT_EQ(pane.Result(), 0);
    EXPECT_NE(pane.Results().find("checkbox  \n"), std::string::npos) << pane.Results();
}

TEST(TextUiScreenTest, F12LeavesTheDialogOpen) {
    Pane pane = DriverPane("question-0");
    ASSERT_TRUE(pane.WaitFor("Do you want to go on?")) << pane.Screen();
    pane.Keys("F12");
    Settle();
    EXPECT_FALSE(pane.Finished());
    EXPECT_TRUE(pane.WaitFor("Do you want to go on?"));
    pane.Keys("Tab");
    pane.Keys("Enter");
    EXPECT_EQ(pane.Result(), 1);
}

TEST(TextUiScreenTest, LongTitlesAreCutToTheScreenWidth) {
    for (const auto& [scenario, width] : {std::pair{"title-1", 80}, std::pair{"title-2", 74}}) {
        Pane pane = DriverPane(scenario);
        ASSERT_TRUE(pane.WaitFor("Body")) << pane.Screen();
        const std::string results = pane.Results();
        const size_t at = results.find("title ");
        ASSERT_NE(at, std::string::npos) << results;
        const std::string title = results.substr(at + 6, results.find('\n', at) - at - 6);
        EXPECT_LE(static_cast<int>(title.size()), width) << title;
        EXPECT_GE(static_cast<int>(title.size()), width - 3) << title;
        EXPECT_EQ(title.substr(title.size() - 3), "...") << title;
        // newt clips a title as wide as the screen at the window's frame; the narrower one is
        // shown whole.
        EXPECT_NE(pane.RowWith("A title that"), "") << pane.Screen();
        if (width < 80) {
            EXPECT_NE(pane.RowWith(title), "") << pane.Screen();
        }
        pane.Keys("Enter");
        EXPECT_EQ(pane.Result(), 0);
    }
}

TEST(TextUiScreenTest, TextMessageScrollsBeyondSixLines) {
    {
        Pane pane = DriverPane("text-6");
        ASSERT_TRUE(pane.WaitFor("Line number 6")) << pane.Screen();
        EXPECT_NE(pane.RowWith("Notes"), "");
        EXPECT_EQ(pane.RowIndex("Line number 6") - pane.RowIndex("Line number 1"), 5);
        pane.Keys("Enter");
        EXPECT_EQ(pane.Result(), 0);
    }
    Pane pane = DriverPane("text-7");
    ASSERT_TRUE(pane.WaitFor("Line number 6")) << pane.Screen();
    EXPECT_EQ(pane.RowIndex("Line number 7"), -1) << pane.Screen();
    const int first = pane.RowIndex("Line number 1");
    const std::vector<std::string> rows = pane.Rows();
    // The row below the sixth line is no text line (the box ends there).
    EXPECT_EQ(rows[first + 6].find("Line number"), std::string::npos) << pane.Screen();
    // The box takes the focus and scrolls: down to the seventh line.
    pane.Keys("Tab");
    for (int i = 0; i < 6; ++i) pane.Keys("Down");
    EXPECT_TRUE(pane.WaitFor("Line number 7")) << pane.Screen();
    EXPECT_FALSE(pane.Finished());
    pane.Keys("Tab");
    pane.Keys("Enter");
    EXPECT_EQ(pane.Result(), 0);
}

TEST(TextUiScreenTest, ErrorBoxCollapsesRunsOfLineEndsInTheDetails) {
    Pane pane = DriverPane("error-details");
    ASSERT_TRUE(pane.WaitFor("The install failed.")) << pane.Screen();
    EXPECT_NE(pane.RowWith("Error"), "");
    EXPECT_NE(pane.RowWith("Exit"), "");
    const int first = pane.RowIndex("first");
    ASSERT_GE(first, 0) << pane.Screen();
    EXPECT_EQ(pane.RowIndex("second"), first + 1) << pane.Screen();
    EXPECT_EQ(pane.RowIndex("third"), first + 2) << pane.Screen();
    pane.Keys("Enter");
    EXPECT_EQ(pane.Result(), 0);
}

TEST(TextUiScreenTest, ErrorObjectShowsTheStreamWithoutWarnings) {
    Pane pane = DriverPane("error-object");
    ASSERT_TRUE(pane.WaitFor("error: two")) << pane.Screen();
    EXPECT_NE(pane.RowWith("error: one"), "");
    EXPECT_EQ(pane.RowWith("dropped"), "");
    EXPECT_NE(pane.RowWith("Exit"), "");
    pane.Keys("Enter");
    EXPECT_EQ(pane.Result(), 0);
}

TEST(TextUiScreenTest, DeleteQuestionButtonsAndFocus) {
    struct Case {
        const char* scenario;
        const char* first;
        const char* second;
        int enterResult;
    };
    for (const Case& c :
         {Case{"delete-d-1", "\u2382Delete", "Do \u2382not delete", 1},
          Case{"delete-d-0", "\u2382Delete", "Do \u2382not delete", 0},
          Case{"delete-n-1", "Next >", "Cancel", 1}, Case{"delete-n-0", "Next >", "Cancel", 0}}) {
        Pane pane = DriverPane(c.scenario);
        ASSERT_TRUE(pane.WaitFor("Remove the files of the agent?")) << pane.Screen();
        const std::string buttons = pane.RowWith(c.first);
        EXPECT_NE(buttons.find(c.second), std::string::npos) << c.scenario << "\n" << pane.Screen();
        pane.Keys("Enter");
        EXPECT_EQ(pane.Result(), c.enterResult) << c.scenario;
    }
}

TEST(TextUiScreenTest, InfoWindowStaysUntilClosed) {
    Pane pane = DriverPane("info");
    ASSERT_TRUE(pane.WaitFor("Copying 12 files")) << pane.Screen();
    EXPECT_NE(pane.RowWith("Working"), "");
    EXPECT_FALSE(pane.Finished());
    pane.Keys("Enter");
    for (int i = 0; i < 100 && pane.RowWith("Copying") != ""; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pane.RowWith("Copying"), "") << pane.Screen();
    EXPECT_EQ(pane.RowWith("Working"), "");
    pane.Keys("Enter");
    EXPECT_EQ(pane.Result(), 0);
}

TEST(TextUiScreenTest, DialogsEndWithTheSecondButtonWhenThePaneGoes) {
    struct Case {
        const char* scenario;
        const char* shown;
        int result;
    };
    for (const Case& c :
         {Case{"question-0", "Do you want to go on?", 1}, Case{"delete-d-1", "Remove the files", 0},
          Case{"compliance", "Confirm Password:", 0}}) {
        Pane pane = DriverPane(c.scenario);
        ASSERT_TRUE(pane.WaitFor(c.shown)) << pane.Screen();
        const std::string results = pane.Results();
        const pid_t pid = std::atoi(results.c_str() + results.find("pid ") + 4);
        ASSERT_GT(pid, 0);
        pane.Kill();
        EXPECT_EQ(pane.Result(), c.result) << c.scenario;
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = kill(pid, 0) != 0;
            if (!gone) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(gone) << c.scenario;
    }
}

// A dialog that ends through newt's error exit lets the driver open the next window on the dead
// terminal, where newt reads its end of file again and again: the driver ends soon all the same.
TEST(TextUiScreenTest, ADriverWhosePaneWentEndsSoonAfterItsNextWindow) {
    Pane pane = DriverPane("question-twice");
    ASSERT_TRUE(pane.WaitFor("Do you want to go on?")) << pane.Screen();
    const std::string results = pane.Results();
    const pid_t pid = std::atoi(results.c_str() + results.find("pid ") + 4);
    ASSERT_GT(pid, 0);
    pane.Kill();
    // Gone: no stat line, or a zombie that nobody reaps.
    const auto ended = [pid] {
        const std::string stat = ScreenTest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t end = stat.rfind(')');
        return end == std::string::npos || stat.compare(end, 3, ") Z") == 0;
    };
    // Well past the seconds a driver lives on after a hang-up (newt_start.h).
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!ended() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ended());
    EXPECT_NE(pane.Results().find("first 1\n"), std::string::npos) << pane.Results();
    EXPECT_FALSE(pane.Finished()) << pane.Results();
}

// The percentage label at the right of the scale row headed by the text.
std::string Percentage(const Pane& pane, const std::string& heading) {
    const std::string row = pane.RowWith(heading);
    const size_t end = row.rfind('%');
    if (end == std::string::npos || end < 4) return row;
    size_t start = row.find_last_of(' ', end);
    return row.substr(start + 1, end - start);
}

TEST(TextUiScreenTest, PackageProgressShowsPackageAndOverallPercentages) {
    Pane pane = DriverPane("progress");
    ASSERT_TRUE(pane.WaitFor("solo")) << pane.Screen();
    EXPECT_EQ(Percentage(pane, "Package progress"), "25%") << pane.Screen();
    EXPECT_EQ(Percentage(pane, "Overall progress"), "25%");
    EXPECT_NE(pane.RowWith("The only package"), "");
    EXPECT_NE(pane.RowWith("Installing"), "");
    pane.Keys("Enter");
    ASSERT_TRUE(pane.WaitFor("beta")) << pane.Screen();
    EXPECT_NE(pane.RowWith("300"), "");
    EXPECT_EQ(Percentage(pane, "Package progress"), "0%") << pane.Screen();
    EXPECT_EQ(Percentage(pane, "Overall progress"), "25%");
    pane.Keys("Enter");
    ASSERT_TRUE(pane.WaitFor("62%")) << pane.Screen();
    EXPECT_EQ(Percentage(pane, "Package progress"), "50%");
    EXPECT_EQ(Percentage(pane, "Overall progress"), "62%");
    pane.Keys("Enter");
    ASSERT_TRUE(pane.WaitFor("100%")) << pane.Screen();
    EXPECT_EQ(Percentage(pane, "Package progress"), "100%");
    EXPECT_EQ(Percentage(pane, "Overall progress"), "100%");
    pane.Keys("Enter");
    EXPECT_EQ(pane.Result(), 0);
}

TEST(TextUiScreenTest, PackageProgressStaysWithinAHundredPercent) {
    Pane pane = DriverPane("progress-edges");
    ASSERT_TRUE(pane.WaitFor("empty")) << pane.Screen();
    EXPECT_EQ(Percentage(pane, "Package progress"), "100%") << pane.Screen();
    EXPECT_EQ(Percentage(pane, "Overall progress"), "0%");
    pane.Keys("Enter");
    ASSERT_TRUE(pane.WaitFor("huge")) << pane.Screen();
    EXPECT_EQ(Percentage(pane, "Package progress"), "100%") << pane.Screen();
    EXPECT_EQ(Percentage(pane, "Overall progress"), "100%");
    // Eleven digits of the twelve.
    EXPECT_NE(pane.RowWith("10000000000"), "");
    EXPECT_EQ(pane.RowWith("100000000000"), "") << pane.Screen();
    pane.Keys("Enter");
    EXPECT_EQ(pane.Result(), 0);
}

TEST(TextUiScreenTest, ProgressWindowNeverMovesBack) {
    Pane pane = DriverPane("progress-window");
    ASSERT_TRUE(pane.WaitFor("Registering the agent")) << pane.Screen();
    EXPECT_EQ(Percentage(pane, "Progress status"), "0%") << pane.Screen();
    const std::string emptyScale = pane.Rows()[pane.RowIndex("Progress status") + 1];
    pane.Keys("Enter");
    ASSERT_TRUE(pane.WaitFor("30%")) << pane.Screen();
    const std::string scaleAt30 = pane.Rows()[pane.RowIndex("Progress status") + 1];
    EXPECT_NE(scaleAt30, emptyScale);
    pane.Keys("Enter");
    Settle();
    EXPECT_EQ(Percentage(pane, "Progress status"), "30%") << pane.Screen();
    EXPECT_EQ(pane.Rows()[pane.RowIndex("Progress status") + 1], scaleAt30);
    pane.Keys("Enter");
    ASSERT_TRUE(pane.WaitFor("100%")) << pane.Screen();
    // 150 %: the label stops at 100 % as the bar does (the bar's own text says "100%" anyway).
    EXPECT_EQ(Percentage(pane, "Progress status"), "100%") << pane.Screen();
    pane.Keys("Enter");
    EXPECT_EQ(pane.Result(), 0);
}

// The password screen: Tab from "OK" reaches "Skip", the scrolling explanation, then the first
// entry.
void FocusFirstEntry(const Pane& pane) {
    pane.Keys("Tab");
    pane.Keys("Tab");
    pane.Keys("Tab");
}

TEST(ComplianceScreenPaneTest, MismatchIsTestedBeforeBlankAndSkipCallsNothing) {
    Pane pane = DriverPane("compliance");
    ASSERT_TRUE(pane.WaitFor("Confirm Password:")) << pane.Screen();
    EXPECT_NE(pane.RowWith("Compliance mode"), "");
    // The explanation is taller than its box: its end is read by scrolling.
    EXPECT_EQ(pane.RowWith("\u2502 Password:"), "");
    pane.Keys("Tab");
    pane.Keys("Tab");
    pane.Keys("NPage");
    EXPECT_TRUE(pane.WaitFor("- Special characters")) << pane.Screen();
    EXPECT_NE(pane.Screen().find("(!@#$%^&*_-+=`|\\(){}[]:;\"'<>,.?/~)"), std::string::npos)
        << pane.Screen();
    EXPECT_NE(pane.RowWith("\u2502 Password:"), "");
    pane.Keys("Tab");  // the first entry
    pane.Type("abc");
    Settle();
    EXPECT_EQ(pane.Screen().find("abc"), std::string::npos) << "the entry shows its text";
    pane.Keys("Tab");
    pane.Keys("Tab");
    pane.Keys("Enter");  // on "OK"
    ASSERT_TRUE(pane.WaitFor("Password mismatched, Try again.")) << pane.Screen();
    pane.Keys("Enter");
    Settle();
    pane.Keys("Tab");
    pane.Keys("Tab");
    pane.Keys("Tab");  // back to the first entry
    pane.Keys("BSpace BSpace BSpace");
    pane.Keys("Tab");
    pane.Keys("Tab");
    pane.Keys("Enter");
    ASSERT_TRUE(pane.WaitFor("Password is blank! Try again.")) << pane.Screen();
    pane.Keys("Enter");
    Settle();
    pane.Keys("Tab");  // "Skip"
    pane.Keys("Enter");
    EXPECT_EQ(pane.Result(), 0);
    const std::string results = pane.Results();
    EXPECT_EQ(results.find("validate"), std::string::npos) << results;
    EXPECT_EQ(results.find("set "), std::string::npos) << results;
    EXPECT_NE(results.find("released"), std::string::npos) << results;
    EXPECT_NE(pane.Log().find("Enhanced security is enabled:1"), std::string::npos);
}

// Types the password into both entries and presses "OK".
void EnterTwice(const Pane& pane, const std::string& password) {
    FocusFirstEntry(pane);
    pane.Type(password);
    pane.Keys("Tab");
    pane.Type(password);
    pane.Keys("Tab");
    pane.Keys("Enter");
}

const char kPassword[] = "Correct-Horse-7\"Battery";

TEST(ComplianceScreenPaneTest, RefusedPasswordKeepsTheTypedValues) {
    Pane pane = DriverPane("compliance", {{"ES_VALID", "0"}});
    ASSERT_TRUE(pane.WaitFor("Confirm Password:")) << pane.Screen();
    EnterTwice(pane, kPassword);
    ASSERT_TRUE(pane.WaitFor("Password isn't complex enough")) << pane.Screen();
    pane.Keys("Enter");
    Settle();
    pane.Keys("Enter");  // the focus is on "OK" again
    EXPECT_EQ(pane.Result(), 1);
    const std::string v = std::string("validate ") + kPassword + "\n";
    EXPECT_EQ(pane.Results().substr(pane.Results().find("validate")),
              v + v + "set " + kPassword + "\nreleased\nresult 1\n");
    const std::string log = pane.Log();
    EXPECT_NE(log.find("Enhanced security is enabled:1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Horse"), std::string::npos) << log;
}

TEST(ComplianceScreenPaneTest, FailingCallsAreLoggedWithoutThePassword) {
    for (const auto& [call, warning] :
         {std::pair{"validate", "Failed to validate enhanced security password:"},
          std::pair{"set", "Failed to set enhanced security password:"}}) {
        Pane pane = DriverPane("compliance", {{"ES_THROW", call}});
        ASSERT_TRUE(pane.WaitFor("Confirm Password:")) << pane.Screen();
        EnterTwice(pane, kPassword);
        EXPECT_EQ(pane.Result(), 1) << call;
        const std::string log = pane.Log();
        EXPECT_NE(log.find(warning), std::string::npos) << log;
        EXPECT_NE(log.find("Connection failed."), std::string::npos) << log;
        // Both forms of the typed value are masked: as typed and in the request the service
        // echoes (the log continues each line with "| ").
        EXPECT_NE(log.find("response={\n|    \"password\" : \"***\"\n| } raw=***"), std::string::npos) << log;
        EXPECT_EQ(log.find("Horse"), std::string::npos) << log;
        EXPECT_EQ(pane.Results().find("set ") != std::string::npos, std::string(call) == "set");
        // The password was not set: a warning of the run, not only a line of its log.
        EXPECT_NE(pane.Results().find("warnings 1\n"), std::string::npos) << pane.Results();
        EXPECT_NE(log.find("The enhanced security password was not set"), std::string::npos);
    }
}

}  // namespace
