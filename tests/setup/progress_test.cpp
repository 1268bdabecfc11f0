/*
 * Checks the console side of the progress display by running short scenarios and comparing the
 * exact text they print. Console runs a scenario in a child process, so closing standard input and
 * capturing output do not touch the test runner. The ChildResult it hands back carries the exit
 * code and both output streams, which the parent then checks.
 */
#include "setup/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "setup/terminal_text.h"
#include "support/run_in_child.h"

namespace {

using TestSupport::ChildResult;
using TestSupport::RunInChild;

ChildResult Console(void (*body)()) {
    return RunInChild([body] {
        NewtActive = 0;
        close(0);
        body();
        // Output that is not a terminal is fully buffered, so the text is pushed out here rather
        // than left to however the child ends.
        std::fflush(stdout);
        return 0;
    });
}

TEST(ProgressTest, StatusProgressPrintsEachPackageAndDone) {
    const ChildResult result = Console([] {
        auto progress = CreateStatusProgress("Removing obsolete packages");
        progress->StartPackage(10, "A", "first");
        progress->ReportProgress(5, 10);
        // Package A has no FinishPackage of its own: starting B closes it, which is why the
        // expected text reads "A...Done" before "B...".
        progress->StartPackage(20, "B", "second");
        progress->FinishPackage(true);
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "Removing obsolete packages\nA...Done\nB...Done\n");
    EXPECT_EQ(result.err, "");
}

// A step that failed says so; a step whose end nobody reported is not called done when the
// object goes.
TEST(ProgressTest, StatusProgressSaysFailedAndClaimsNothingAtDestruction) {
    const ChildResult result = Console([] {
        auto progress = CreateStatusProgress("Removing obsolete packages");
        progress->StartPackage(10, "A", "first");
        progress->FinishPackage(false);
        progress->FinishPackage(true);  // no package open: nothing
        progress->StartPackage(20, "B", "second");
        progress->FinishPackage(true);
        // C is still open when progress goes out of scope at the end of the body, so the expected
        // text stops at "C..." without a verdict or newline.
        progress->StartPackage(30, "C", "third");
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "Removing obsolete packages\nA...Failed\nB...Done\nC...");
}

TEST(ProgressTest, StatusProgressWithoutPackagesPrintsOnlyTheTitle) {
    const ChildResult result = Console([] { CreateStatusProgress("Title"); });
    EXPECT_EQ(result.out, "Title\n");
}

TEST(ProgressTest, PackageProgressPrintsTheTitleAndEachName) {
    const ChildResult result = Console([] {
        auto progress = CreateRpmProgress("Installing packages", 400);
        progress->StartPackage(100, "alpha", "First");
        progress->ReportProgress(50, 100);
        progress->StartPackage(300, "beta", "Second");
        // The total is zero, from which no share can be computed; the expected text still holds
        // just the title and the two names.
        progress->ReportProgress(300, 0);
    });
    EXPECT_EQ(result.out, "Installing packages\nalpha\nbeta\n");
}

TEST(ProgressTest, SimpleWindowInConsoleModeIsNullAndAccepted) {
    const ChildResult result = Console([] {
        ProgressWindow* window = OpenProgressWindow("Registering", "Registering the agent");
        EXPECT_EQ(window, nullptr);
        UpdateProgressWindow(window, 50);
        CloseProgressWindow(window);
        Newt::Component scale = nullptr;
        Newt::Component label = nullptr;
        // The row is null as well, yet its title is expected on standard output after the window's
        // title.
        EXPECT_EQ(MakeScaleRow("Progress status", 15, &scale, &label), nullptr);
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Registering\nProgress status\n");
}

}  // namespace
