/*
 * Checks the text interface where no screen is active, along with the helpers that measure and
 * filter its text. The console cases are rows of a table: a wrapper runs in a child process, and
 * its exit status, standard output and standard error are compared with the row. The remaining
 * tests call the helpers directly, in a child of their own where the locale has to change.
 * Expected strings are exact in the table, so a changed newline or a switch from one stream to the
 * other fails a row.
 */
#include "setup/text_ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/error_location.h"
#include "setup/terminal_text.h"
#include "support/run_in_child.h"

namespace {

using TestSupport::ChildResult;
using TestSupport::RunInChild;

// Runs the wrapper in console mode with standard input closed; the child's exit status is the
// wrapper's result.
ChildResult Console(const std::function<int()>& wrapper) {
    // Closing descriptor 0 and clearing NewtActive change the state of a whole process, so both
    // happen in the child and the next case starts unaffected.
    return RunInChild([&] {
        NewtActive = 0;
        close(0);
        const int result = wrapper();
        // Flushing before the return gets buffered text into the captured streams however the
        // child goes on to end.
        std::fflush(stdout);
        std::fflush(stderr);
        return result;
    });
}

// The stream comes back positioned at its end, so a reader has to return to the start before it
// sees the text. The caller closes it, which also removes the temporary file.
FILE* StreamOf(const std::string& text) {
    FILE* stream = std::tmpfile();
    std::fputs(text.c_str(), stream);
    return stream;
}

struct ConsoleCase {
    const char* name;
    std::function<int()> wrapper;
    int result;
    std::string out;
    std::string err;
};

TEST(TextUiTest, ConsoleModePrintsOrAnswersTheDefault) {
    const std::string longText(5000, 'w');
    const std::string infoText(2500, 'i');
    // In the details text box row, a newline followed by another becomes a blank and the last of a
    // run stays: "a\n\n\nb\nc" prints as "a  \nb\nc". The question and choice rows return the
    // default's index, 0 or 1, and print nothing.
    const std::vector<ConsoleCase> cases = {
        {"warning box",
         [] {
             WarningBox("disk %s is %d%% full", "/var", 97);
             return 0;
         },
         0, "", "disk /var is 97% full\n"},
        {"long warning box",
         [&] {
             // Of 5000 characters 4095 are printed, and the newline is added after the cut, so a
             // long warning still ends its line.
             WarningBox("%s", longText.c_str());
             return 0;
         },
         0, "", std::string(4095, 'w') + "\n"},
        {"message",
         [] {
             ShowMessage("Hello there", "OK");
             return 0;
         },
         0, "Hello there\n", ""},
        {"warning",
         [] {
             ShowWarning("Careful", "OK");
             return 0;
         },
         0, "Careful\n", ""},
        {"error",
         [] {
             ShowError("Broken", "OK");
             return 0;
         },
         0, "Broken\n", ""},
        {"error box with details",
         [] {
             ShowErrorBox("Install failed", "rpm said\n\nno", "Exit");
             return 0;
         },
         0, "Install failed\nrpm said\n\nno\n", ""},
        {"error box without details",
         [] {
             ShowErrorBox("Install failed", nullptr, "Exit");
             return 0;
         },
         0, "Install failed\n", ""},
        {"message box with details",
         [] {
             MessageBoxWithDetails("Note", "more", nullptr);
             return 0;
         },
         0, "Note\nmore\n", ""},
        {"info window",
         [] {
             ShowInfoWindow(50, 3, "Title", "Copying %d files", 3);
             // Showing the window leaves the line open; closing it adds "Done" and the newline.
             // The next row never closes, so its 2500 characters come out alone and uncut.
             CloseInfoWindow();
             return 0;
         },
         0, "Copying 3 filesDone\n", ""},
        {"long info window",
         [&] {
             ShowInfoWindow(50, 3, "Title", "%s", infoText.c_str());
             return 0;
         },
         0, infoText, ""},
        {"error object",
         [] {
             // The warning line is dropped, the blanks before the second error are stripped, and
             // the newline that ended each kept line turns into a blank before the printed one.
             FILE* stream = StreamOf("error: one\nwarning: left out\n\t  error: two\n");
             ShowErrorObject(stream);
             std::fclose(stream);
             return 0;
         },
         0, "error: one \nerror: two \n", ""},
        {"empty error object",
         [] {
             FILE* stream = std::tmpfile();
             ShowErrorObject(stream);
             std::fclose(stream);
             return 0;
         },
         0, "", ""},
        {"details text box",
         [] { return MakeDetailsTextBox(strdup("a\n\n\nb\nc")) == nullptr ? 0 : 1; }, 0,
         "a  \nb\nc", ""},
        {"question, default first",
         [] { return AskQuestion("T", "Go on?", nullptr, nullptr, "Yes", "No", 0); }, 0, "", ""},
        {"question, default second",
         [] { return AskQuestion("T", "Go on?", nullptr, nullptr, "Yes", "No", 1); }, 1, "", ""},
        {"choice",
         [] { return AskChoice("T", "Pick", nullptr, nullptr, "A", "B", 1, nullptr, nullptr); }, 1,
         "", ""},
        {"delete", [] { return AskDelete("T", "Delete?", 0, true) ? 7 : 8; }, 7, "", ""},
    };
    for (const ConsoleCase& c : cases) {
        const ChildResult result = Console(c.wrapper);
        EXPECT_EQ(result.exitCode, c.result) << c.name;
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
    }
}

TEST(TextUiTest, WarningLinesBeginWithTheMarker) {
    EXPECT_TRUE(IsWarningLine("warning: a package was skipped\n"));
    EXPECT_TRUE(IsWarningLine("warning:"));
    EXPECT_FALSE(IsWarningLine(" warning: indented"));
    EXPECT_FALSE(IsWarningLine("Warning: capital"));
    EXPECT_FALSE(IsWarningLine("warnin"));
    EXPECT_FALSE(IsWarningLine(nullptr));
}

TEST(TextUiTest, DisplayWidthCountsColumnsUpToTheLimitOrABadSequence) {
    TestSupport::ExpectCleanChild([] {
        // Multibyte decoding follows the process locale, so without a UTF-8 one the wide and
        // combining characters below could not be measured.
        ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        EXPECT_EQ(DisplayWidth("abc", -1), 3);
        EXPECT_EQ(DisplayWidth("a\u754Cb", -1), 4);  // a double-width character counts 2
        EXPECT_EQ(DisplayWidth("a\u0301b", -1), 2);  // a combining mark counts 0
        // The literal is split because a hex escape takes every hex digit after it, and "c" and
        // "d" are hex digits.
        EXPECT_EQ(DisplayWidth("ab\xff"
                               "cd",
                               -1),
                  2);
        EXPECT_EQ(DisplayWidth("a\xe7\x95", -1), 1);  // an incomplete sequence ends the count
        EXPECT_EQ(DisplayWidth("abcdef", 3), 3);
        // The limit counts bytes, not columns: 2 bytes hold "a" and the first of the three bytes
        // of the wide character.
        EXPECT_EQ(DisplayWidth("a\u754C", 2), 1);  // the cut character is incomplete
        EXPECT_EQ(DisplayWidthOrZero(nullptr, -1), 0);
        EXPECT_EQ(DisplayWidthOrZero("abc", 0), 0);
        EXPECT_EQ(DisplayWidthOrZero("abc", -1), 3);
    });
}

TEST(TextUiTest, ErrorToStringGivesTheChainInUtf8) {
    const Common::Error error(0x2E70002, u"Verbindung f\u00FCr Dienst fehlgeschlagen",
                              ERROR_LOCATION());
    const std::string text = ErrorToString(error);
    EXPECT_NE(text.find("Verbindung f\xC3\xBCr Dienst fehlgeschlagen"), std::string::npos) << text;
    EXPECT_EQ(ErrorToString(Common::Error()), "Success");
}

}  // namespace
