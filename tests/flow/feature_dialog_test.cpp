// The feature selection dialog on a real terminal: the probe runs it in an 80x24 tmux pane over
// rpmbuild-made packages whose names are the feature ids (FeatureA requires FeatureB and
// FeatureC, FeatureD requires FeatureE, FeatureE requires FeatureF), in the sandbox.

#include "flow/feature_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installer_fixture.h"

namespace {

using namespace InstallerTest;
using Names = std::vector<std::string>;

// The hidden features, never listed.
const std::string kHidden = Feature("BaseModule", "basefeature=\"1\"") + Feature("DudorOzeDudarar");

// The row's characters, one a column (the pane shows no wide characters here).
std::u32string Columns(const std::string& row) {
    std::u32string columns;
    for (size_t i = 0; i < row.size();) {
        const unsigned char lead = static_cast<unsigned char>(row[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (size_t k = 1; k < length && i + k < row.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(row[i + k]) & 0x3F);
        columns.push_back(code);
        i += length;
    }
    return columns;
}

class FeatureDialogTest : public Fixture {
  protected:
    // The dialog over the features in the pane.
    std::unique_ptr<ScreenTest::Pane> Open(const std::string& features) {
        const std::string probe = MakeProbe(InstallXml(features + kHidden));
        auto pane = std::make_unique<ScreenTest::Pane>(probe, "dialog",
                                                       Inputs(MakeBundle(), {{"PROBE_NEWT", "1"}}));
        EXPECT_TRUE(pane->WaitFor("Component Selection")) << pane->Screen();
        return pane;
    }
    // The box of the feature's row: "[*]", "[ ]", or "" when the row is not shown.
    static std::string Box(const ScreenTest::Pane& pane, const std::string& feature) {
        const std::string row = pane.RowWith("Summary of " + feature);
        const size_t at = row.find('[');
        return at == std::string::npos ? "" : row.substr(at, 3);
    }
    static ProbeRun Finish(const ScreenTest::Pane& pane) {
        ProbeRun run;
        run.result = pane.Result();
        std::istringstream lines(pane.Results());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("result ", 0) != 0) run.facts.push_back(line);
        return run;
    }
};

const std::string kLinked =
    Feature("FeatureA", "level=\"101\"") + Feature("FeatureB", "level=\"101\"") +
    Feature("FeatureC", "level=\"101\"") + Feature("FeatureD", "level=\"101\"") +
    Feature("FeatureE", "level=\"101\"") + Feature("FeatureF", "level=\"101\"");

TEST_F(FeatureDialogTest, LinkedBoxesFollowOneStepAndNextAddsTheCheckedSets) {
    auto pane = Open(kLinked);
    EXPECT_TRUE(pane->WaitFor("Press F12 to see the detailed description")) << pane->Screen();
    EXPECT_EQ(pane->Screen().find("BaseModule"), std::string::npos) << pane->Screen();
    EXPECT_EQ(pane->Screen().find("DudorOzeDudarar"), std::string::npos) << pane->Screen();
    EXPECT_EQ(Box(*pane, "FeatureA"), "[ ]") << pane->Screen() << pane->Log();

    // Space on A checks both features it requires.
    pane->Keys("Space");
    ASSERT_TRUE(pane->WaitFor("[*] Summary of FeatureC")) << pane->Screen();
    EXPECT_EQ(Box(*pane, "FeatureA"), "[*]");
    EXPECT_EQ(Box(*pane, "FeatureB"), "[*]");
    // Unchecking B unchecks A; C stays.
    pane->Keys("Down");
    pane->Keys("Space");
    ASSERT_TRUE(pane->WaitFor("[ ] Summary of FeatureA")) << pane->Screen();
    EXPECT_EQ(Box(*pane, "FeatureB"), "[ ]");
    EXPECT_EQ(Box(*pane, "FeatureC"), "[*]") << pane->Screen() << pane->Log();
    // Checking B leaves A.
    pane->Keys("Space");
    ASSERT_TRUE(pane->WaitFor("[*] Summary of FeatureB")) << pane->Screen();
    EXPECT_EQ(Box(*pane, "FeatureA"), "[ ]");
    // D checks E, not F, which E requires.
    pane->Keys("Down");
    pane->Keys("Down");
    pane->Keys("Space");
    ASSERT_TRUE(pane->WaitFor("[*] Summary of FeatureE")) << pane->Screen();
    pane->Keys("Down");
    pane->Keys("Down");
    ASSERT_TRUE(pane->WaitFor("Summary of FeatureF")) << pane->Screen();
    EXPECT_EQ(Box(*pane, "FeatureF"), "[ ]") << pane->Screen();

    pane->Keys("Tab");
    pane->Keys("Enter");
    const ProbeRun run = Finish(*pane);
    EXPECT_EQ(run.result, 0) << pane->Screen();
    EXPECT_EQ(run.With("selected"), Names{"0"});
    EXPECT_EQ(run.With("install"), (Names{"FeatureB", "FeatureC", "FeatureD", "FeatureE"}));
    EXPECT_TRUE(run.With("remove").empty());
}

TEST_F(FeatureDialogTest, NextWithNothingCheckedAsksAgainAndDroppedSetsAreRemoved) {
    // B starts checked (level 100), C does not (level 101).
    auto pane = Open(Feature("FeatureB") + Feature("FeatureC", "level=\"101\""));
    ASSERT_EQ(Box(*pane, "FeatureB"), "[*]") << pane->Screen();
    EXPECT_EQ(Box(*pane, "FeatureC"), "[ ]");
    pane->Keys("Space");
    ASSERT_TRUE(pane->WaitFor("[ ] Summary of FeatureB")) << pane->Screen();
    pane->Keys("Tab");
    pane->Keys("Enter");
    ASSERT_TRUE(pane->WaitFor("Select the components from the list.")) << pane->Screen();
    pane->Keys("Enter");
    ASSERT_TRUE(pane->WaitFor("Component Selection")) << pane->Screen();
    pane->Keys("BTab");
    pane->Keys("Down");
    pane->Keys("Space");
    ASSERT_TRUE(pane->WaitFor("[*] Summary of FeatureC")) << pane->Screen();
    pane->Keys("Tab");
    pane->Keys("Enter");
    const ProbeRun run = Finish(*pane);
    EXPECT_EQ(run.result, 0) << pane->Screen();
    EXPECT_EQ(run.With("selected"), Names{"0"});
    EXPECT_EQ(run.With("install"), Names{"FeatureC"});
    EXPECT_EQ(run.With("remove"), Names{"FeatureB"});
}

TEST_F(FeatureDialogTest, F1AndF12ShowTheDescriptionAndCancelGivesOne) {
    auto pane = Open(Feature("FeatureB") + Feature("FeatureC"));
    for (const char* key : {"F1", "F12"}) {
        SCOPED_TRACE(key);
        pane->Keys(key);
        ASSERT_TRUE(pane->WaitFor("Description of FeatureB.")) << pane->Screen();
        pane->Keys("Enter");
        for (int i = 0;
             i < 100 && pane->Screen().find("Description of FeatureB.") != std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(pane->Screen().find("Description of FeatureB."), std::string::npos);
    }
    pane->Keys("Tab");
    pane->Keys("Tab");
    pane->Keys("Enter");
    const ProbeRun run = Finish(*pane);
    EXPECT_EQ(run.With("selected"), Names{"1"}) << pane->Screen();
    EXPECT_TRUE(run.With("install").empty());
}

TEST_F(FeatureDialogTest, ASingleFeatureStartsCheckedAndAKilledPaneGivesOne) {
    auto pane = Open(Feature("FeatureB", "level=\"101\""));
    EXPECT_EQ(Box(*pane, "FeatureB"), "[*]") << pane->Screen();
    pane->Kill();
    const ProbeRun run = Finish(*pane);
    EXPECT_EQ(run.With("selected"), Names{"1"});
    EXPECT_TRUE(run.With("install").empty());
}

TEST_F(FeatureDialogTest, ALongNameMakesTheBoxesAtMost78ColumnsWide) {
    const std::string name(90, 'N');
    auto pane = Open(Feature("FeatureB", "display=\"" + name + "\"") + Feature("FeatureC"));
    ASSERT_TRUE(pane->WaitFor("NNNN")) << pane->Screen();
    // The list starts in column 1, so the scroll bar right of the 78-column boxes stands in
    // column 79, the last one of the pane; wider boxes would push it off the screen.
    const std::u32string row = Columns(pane->RowWith("Summary of FeatureC"));
    ASSERT_EQ(row.size(), 80u) << pane->Screen();
    EXPECT_EQ(row.substr(0, 5), U" [*] ");
    EXPECT_NE(row[79], U' ') << pane->Screen();
    EXPECT_EQ(row.substr(24, 55), std::u32string(55, U' ')) << pane->Screen();
    pane->Keys("Tab");
    pane->Keys("Tab");
    pane->Keys("Enter");
    EXPECT_EQ(Finish(*pane).With("selected"), Names{"1"});
}

}  // namespace
