// The upgrade tool runs of the install flow against tests/fakes/upgrade_tool, registered in
// HKEY_LOCAL_MACHINE: the whole program runs in the sandbox, with the setup tests' archive for
// the tool's resource strings. Each case runs in a child, since the setup log, the option
// flags and the text-interface flag are process-wide.
#include "flow/upgrade_tool_control.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "setup/command_line_options.h"
#include "setup/log_capture.h"
#include "setup/terminal_text.h"
#include "setup/file_report.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "installer_fixture.h"

#ifndef AGENT_FAKES_DIR
#error "AGENT_FAKES_DIR must name tests/fakes"
#endif

namespace {

// SetUp writes the path of the fake under this key and TearDown deletes the whole key, so the
// registration lasts for one case. The case about a missing tool deletes it by itself before the
// call.
const std::u16string kToolKey = u"Software\\Veltrano\\UpgradeTool";
const std::string kTool = std::string(AGENT_FAKES_DIR) + "/upgrade_tool";

std::u16string U16(const std::string& text) {
    std::u16string out;
    Common::Utf8ToUtf16(out, text.c_str());
    return out;
}

// Leaves "installed" unset, which is what makes the run a first install without a
// --previous-version option. The predicate says yes to the one name "StorageServer", and just when
// the flag is set. It captures the flag by value because it is called after this function has
// returned.
UpgradeToolInstall FirstInstall(bool storageServer = false) {
    UpgradeToolInstall install;
    install.installs = [storageServer](const std::string& name) {
        return storageServer && name == "StorageServer";
    };
    return install;
}

// The same install with a previous version added. The three numbers here come out as four parts on
// the command line, 24.10.38801.0, so the expected strings below must keep the closing ".0".
UpgradeToolInstall Upgrade(bool storageServer) {
    UpgradeToolInstall install = FirstInstall(storageServer);
    install.installed = UpgradeToolInstall::Version{24, 10, 38801};
    return install;
}

// rfind with position 0 can match just at the start of the line, so this is a starts-with test
// that does not scan the rest. The order of the log is kept.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& start) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.rfind(start, 0) == 0) found.push_back(line);
    return found;
}

class UpgradeToolControlTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("AGENT_IN_SANDBOX"), "1") << "writes /etc: run it in the sandbox";
        // Set in the parent, so that each child, and the tool it starts, inherits the directory
        // where the script is read and the calls are written.
        setenv("AGENT_FAKE_UPGRADE_STATE", state_.Path().c_str(), 1);
        ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kToolKey, u"executable",
                                               Common::RegistryValueVariant(U16(kTool)))
                        .IsSuccess());
    }
    void TearDown() override { Common::DeleteRegistryKey(Common::HKEY_LOCAL_MACHINE, kToolKey); }

    // The runs the fake plays: exit statuses, each run reporting success first when its
    // status is 0.
    void Script(const std::vector<int>& exits) const {
        // Builds one object for each run, in call order. Script({3, 0}) gives a first run that
        // prints nothing and exits 3, and a second that prints the success report and exits 0. The
        // report is added as a string, not as an object, since "stdout" is a list of output lines.
        Json::Value runs(Json::arrayValue);
        for (int exit : exits) {
            Json::Value run(Json::objectValue);
            run["stdout"] = Json::Value(Json::arrayValue);
            if (exit == 0) run["stdout"].append(R"({"CtrlType":1,"CompletionStatus":0})");
            run["exit"] = exit;
            runs.append(run);
        }
        Json::Value script(Json::objectValue);
        script["runs"] = runs;
        // Opening the stream truncates the file, so a later Script replaces the earlier one. The
        // temporary stream is closed at the end of this statement, so the script is complete on
        // disk before any tool can start.
        std::ofstream(state_.Path() + "/script.json") << Json::writeString(Json::StreamWriterBuilder(), script);
    }
    // One string for each line of the log, which is one tool run. If the tool never ran there is
    // no file, the stream fails at once and the result is empty; the cases that expect no run rely
    // on that.
    std::vector<std::string> Calls() const {
        std::vector<std::string> lines;
        std::ifstream log(state_.Path() + "/calls.log");
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        return lines;
    }

    TestSupport::ScratchDir state_{"upgrade-tool"};
};

// Each expected entry is the argument list of one run. The vad role comes first in all four cases,
// and qsn follows when the predicate accepts "StorageServer". Within a run the order is workflow,
// stage, previous version, and the default stage adds no --stage option.
TEST_F(UpgradeToolControlTest, RolesStagesAndVersions) {
    const struct {
        const char* name;
        UpgradeToolInstall install;
        bool afterStart;
        std::vector<std::string> calls;
    } cases[] = {
        {"first install", FirstInstall(), false, {R"(["--workflow=vad"])"}},
        {"with the storage node", FirstInstall(true), false,
         {R"(["--workflow=vad"])", R"(["--workflow=qsn"])"}},
        {"over an installed version", Upgrade(true), false,
         {R"(["--workflow=vad", "--previous-version=24.10.38801.0"])",
          R"(["--workflow=qsn", "--previous-version=24.10.38801.0"])"}},
        {"after the start", Upgrade(false), true,
         {R"(["--workflow=vad", "--stage=after-start", "--previous-version=24.10.38801.0"])"}},
    };
    // One scripted success serves all the cases, although the middle two run the tool twice. The
    // success count checked in the child requires the second run to succeed as well.
    Script({0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls() returns the whole log, so the lines of the previous case have to go before the
        // exact comparison below.
        std::remove((state_.Path() + "/calls.log").c_str());
        const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
            NewtActive = 0;
            // Must be 0 here: with the option set, the after-start case would put its command in
            // the list instead of running the tool, and the check for an empty list would fail.
            Options::SkipSvcStart = 0;
            SetupTest::LogCapture log;
            UpgradeToolCommands commands;
            CallUpgradeTool(c.install, c.afterStart, commands);
            EXPECT_TRUE(commands.empty());
            const auto lines = log.Messages();
            EXPECT_EQ(Matching(lines, "Run UpgradeTool: <<").size(), c.calls.size());
            EXPECT_EQ(Matching(lines, std::string("Upgrade actions successfully executed ") +
                                          (c.afterStart ? "StageAfterStart" : "StageDefault"))
                          .size(),
                      c.calls.size());
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // Read in the parent after the child has ended. The calls are in a file, so they outlive
        // the process that made them, unlike the captured setup log, which has to be checked
        // inside the child.
        EXPECT_EQ(Calls(), c.calls);
        // Unattended: one console line per run, no window.
        const std::string line = c.afterStart ? "Upgrading services stage after-start...\n"
                                              : "Upgrading services...\n";
        std::string expected;
        for (size_t i = 0; i < c.calls.size(); ++i) expected += line;
        EXPECT_EQ(result.out, expected);
    }
}

// With the option set, an after-start call starts nothing and appends one full command line for
// each role, vad before qsn, for the caller to use later. The second half makes a default-stage
// call under the same option and expects it to run at once.
TEST_F(UpgradeToolControlTest, SkippedServiceStartDelaysTheAfterStartRuns) {
    TestSupport::ExpectCleanChild([&] {
        NewtActive = 0;
        Options::SkipSvcStart = 1;
        SetupTest::LogCapture log;
        UpgradeToolCommands commands;
        CallUpgradeTool(Upgrade(true), true, commands);
        EXPECT_EQ(commands, (UpgradeToolCommands{
                                kTool + " --workflow=vad --stage=after-start --previous-version=24.10.38801.0",
                                kTool + " --workflow=qsn --stage=after-start --previous-version=24.10.38801.0"}));
        EXPECT_EQ(Matching(log.Messages(), "Delay UpgradeTool: <<"),
                  (std::vector<std::string>{"Delay UpgradeTool: <<" + commands[0] + ">>",
                                            "Delay UpgradeTool: <<" + commands[1] + ">>"}));
        EXPECT_TRUE(Calls().empty());
        // The default stage is never delayed.
        commands.clear();
        Script({0});
        CallUpgradeTool(FirstInstall(), false, commands);
        EXPECT_TRUE(commands.empty());
        // One run and not two, because FirstInstall() without the flag has just the vad role.
        EXPECT_EQ(Calls().size(), 1u);
    });
}

// The vad run exits 3 and the qsn run exits 0, so both a failure and a success must be in the log,
// and two calls on record. The failure does not throw; it is left behind as a warning in the file
// report.
TEST_F(UpgradeToolControlTest, AFailedRunIsLoggedAndTheNextRoleRuns) {
    Script({3, 0});
    TestSupport::ExpectCleanChild([&] {
        NewtActive = 0;
        Options::SkipSvcStart = 0;
        SetupTest::LogCapture log;
        UpgradeToolCommands commands;
        CallUpgradeTool(FirstInstall(true), false, commands);
        const std::string text = log.Text();
        EXPECT_NE(text.find("Executing upgrade tool failed StageDefault"), std::string::npos) << text;
        EXPECT_NE(text.find("At exit details"), std::string::npos) << text;
        EXPECT_NE(text.find("Upgrade actions successfully executed StageDefault"), std::string::npos);
        EXPECT_EQ(Calls().size(), 2u);
        // The run goes on, but --strict fails it.
        EXPECT_TRUE(FileReport::Instance().HasWarnings());
    });
}

TEST_F(UpgradeToolControlTest, AToolThatCannotBeFoundStopsTheCall) {
    // Undoes the registration that SetUp has just made. It happens before the child starts, so the
    // child finds no tool location at all.
    Common::DeleteRegistryKey(Common::HKEY_LOCAL_MACHINE, kToolKey);
    TestSupport::ExpectCleanChild([&] {
        NewtActive = 0;
        Options::SkipSvcStart = 0;
        SetupTest::LogCapture log;
        UpgradeToolCommands commands;
        try {
            CallUpgradeTool(FirstInstall(true), false, commands);
            // Without this line a call that returned normally would skip the catch block and the
            // case would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.Code(), EnterpriseUpgrade::kLocationUnresolvedCode);
        }
        // The install has two roles, yet neither a run nor a failed run is logged: the location is
        // resolved before the first role, and the exception is the one report of the problem.
        EXPECT_TRUE(Matching(log.Messages(), "Run UpgradeTool").empty());
        EXPECT_TRUE(Matching(log.Messages(), "Executing upgrade tool").empty());
    });
    EXPECT_TRUE(Calls().empty());
}

// ---- progress ---------------------------------------------------------------------------------

std::vector<int32_t> g_moves;
// Takes the place of the function that moves the window. g_moves keeps the raw percentages asked
// for, while lastPercent holds what would be shown, so the test can check both. The list is global
// and other code here must not add to it, since the test counts its entries.
void RecordMove(ProgressWindow* window, int32_t percent) {
    g_moves.push_back(percent);
    // What the window shows: capped at 100, never moving back.
    window->lastPercent = std::max(window->lastPercent, std::min(percent, 100));
}

TEST_F(UpgradeToolControlTest, ProgressFromTheReports) {
    ProgressWindow window{nullptr, nullptr, nullptr, 0};
    UpgradeToolIpcControl control(&window, RecordMove);
    const EnterpriseUpgrade::ActionInfo action{"a", "vad"};
    // A total of 0 gives no percentage and must cause no move, nor a division by zero.
    control.OnActionProgress(action, 5, 0);
    EXPECT_TRUE(g_moves.empty());
    control.OnActionProgress(action, 50, 200);
    EXPECT_EQ(window.lastPercent, 25);
    // 10 of 200 is 5 %. The control still passes the 5 on, as the list below shows; it is the
    // window function that stays at 25.
    control.OnActionProgress(action, 10, 200);
    EXPECT_EQ(window.lastPercent, 25);
    // 3000000000 * 100 does not fit in 32 bits, so the calculation has to be made in a wider type
    // to arrive at 75.
    control.OnActionProgress(action, 3000000000u, 4000000000u);
    EXPECT_EQ(window.lastPercent, 75);
    EXPECT_EQ(g_moves, (std::vector<int32_t>{25, 5, 75}));
    // On the console there is no window to move.
    UpgradeToolIpcControl console(nullptr, RecordMove);
    console.OnActionProgress(action, 1, 2);
    EXPECT_EQ(g_moves.size(), 3u);
}

// ---- over the installer state, made by the installer probe ----

class UpgradeToolOverInstallerTest : public InstallerTest::Fixture {
  protected:
    // The base fixture is set up first, and the tool is then registered on top of it.
    void SetUp() override {
        Fixture::SetUp();
        ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kToolKey, u"executable",
                                               Common::RegistryValueVariant(U16(kTool)))
                        .IsSuccess());
    }
    void TearDown() override { Common::DeleteRegistryKey(Common::HKEY_LOCAL_MACHINE, kToolKey); }
};

TEST_F(UpgradeToolOverInstallerTest, TheStateGivesTheRolesAndThePreviousVersion) {
    using InstallerTest::Feature;
    const std::string probe =
        MakeProbe(InstallerTest::InstallXml(Feature("RestorviaAgent") + Feature("StorageServer")));
    const std::string bundle = MakeBundle({"RestorviaAgent", "StorageServer"});
    // A first install of the agent alone: one role, no previous version.
    InstallerTest::ProbeRun run =
        RunProbe(probe, "upgrade", Inputs(bundle, {{"PROBE_IDS", "RestorviaAgent"}}));
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_EQ(run.With("command"),
              std::vector<std::string>{kTool + " --workflow=vad --stage=after-start"});
    // Over an installed 24.10.38801, with the storage node in the install list.
    InstallerTest::InstallProduct("Restorvia", "AB_CLOUD 24.10.38801 VENDOR_VELTRANO",
                                  {"RestorviaAgent"});
    // The storage role comes from the list of ids to install, not from the product already there,
    // which has the agent alone. The previous version is taken from the installed product's
    // version text, which holds 24.10.38801.
    run = RunProbe(probe, "upgrade",
                   Inputs(bundle, {{"PROBE_IDS", "RestorviaAgent,StorageServer"}}));
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_EQ(run.With("command"),
              (std::vector<std::string>{
                  kTool + " --workflow=vad --stage=after-start --previous-version=24.10.38801.0",
                  kTool + " --workflow=qsn --stage=after-start --previous-version=24.10.38801.0"}));
}

}  // namespace
