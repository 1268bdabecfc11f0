// The setup program on a terminal (a tmux pane), inside the end-to-end machine: the title and
// help line, the feature dialog, the package progress window while the agent package's %pre
// scriptlet holds the install, and the final screen; then the same with the system's libnewt
// removed, when the program's extracted copy of newt loads (over the system's slang). While
// the scriptlet holds, the hook keeps the program's memory maps: every library comes from one
// file. After each run no extracted file is left. Nothing but the program's own screens ever
// shows on the terminal: not even with the agent-core service down, when its client library
// has errors to log. With Secure Boot on, the final screen offers to restart for the key's
// enrolment: "Restart" runs reboot after the final log line, "Exit" does not.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "screen_pane.h"
#include "support/shell.h"

#ifndef SETUP_PROGRAM
#error SETUP_PROGRAM must name the setup program
#endif
#ifndef HOOKED_CONTAINER
#error HOOKED_CONTAINER must name the container whose agent package runs the test hook
#endif
#ifndef MODULES_CONTAINER
#error MODULES_CONTAINER must name the container whose agent package requires the module sets
#endif
#ifndef RUN_SCRIPT
#error RUN_SCRIPT must name tests/system/interactive_run.sh
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHookDir = "/var/lib/agent-e2e";
const std::string kRunDir = "/var/lib/Veltrano/Temp";
const std::string kOwnDb = "/var/lib/Veltrano/.rpmdb";
const std::string kSetupLog = "/var/log/mirrobel-setup.log";

using TestSupport::ShellOutput;

// The %pre hook: keeps the maps of the setup program that runs rpm, says it is there, and
// holds the install until the test lets it go on.
constexpr char kHook[] = R"(#!/bin/bash
[[ $1 == pre ]] || exit 0
p=$PPID
while [[ $p -gt 1 ]]; do
    if [[ $(cat /proc/$p/comm) == agentsetup* ]]; then cp /proc/$p/maps /var/lib/agent-e2e/maps; break; fi
    p=$(awk '/^PPid:/ { print $2 }' /proc/$p/status)
done
touch /var/lib/agent-e2e/in-pre
for ((i = 0; i < 3000; i++)); do [[ -e /var/lib/agent-e2e/go ]] && break; sleep 0.1; done
exit 0
)";

// The shared libraries of a maps file: path -> whether any mapping of it is marked deleted.
std::map<std::string, bool> Libraries(const std::string& maps) {
    std::map<std::string, bool> libraries;
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(" /");
        if (at == std::string::npos || line.find(".so", at) == std::string::npos) continue;
        std::string path = line.substr(at + 1);
        const bool deleted = path.ends_with(" (deleted)");
        if (deleted) path.resize(path.size() - 10);
        libraries[path] = libraries[path] || deleted;
    }
    return libraries;
}

// The library's name without directory and version: "libnewt.so".
std::string Stem(const std::string& path) {
    std::string name = fs::path(path).filename();
    const size_t so = name.find(".so");
    return name.substr(0, so + 3);
}

// Files below the program's run directories (what it extracted and did not remove).
std::string LeftFiles() {
    return ShellOutput("find " + kRunDir + " /var/tmp -type f 2>/dev/null || true");
}

class InteractiveRunTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(std::string(std::getenv("FAKE_TOOL_DIR") ? std::getenv("FAKE_TOOL_DIR") : ""),
                  "/run/fake-tools")
            << "run it inside tests/system/machine";
        fs::create_directories(kHookDir);
        fs::remove(kHookDir + "/go");
        fs::remove(kHookDir + "/in-pre");
        fs::remove(kHookDir + "/maps");
        std::ofstream(kHookDir + "/hook") << kHook;
        fs::permissions(kHookDir + "/hook", fs::perms(0755));
    }
    void TearDown() override {
        std::ofstream(kHookDir + "/go") << "";
        fs::remove(kHookDir + "/hook");
        std::system((std::string(SETUP_PROGRAM) + " --uninstall --auto >/dev/null 2>&1").c_str());
    }

    // Waits up to a minute for the text: the program does much before its first screen.
    static bool WaitLong(const ScreenTest::Pane& pane, const std::string& text) {
        for (int i = 0; i < 6; ++i)
            if (pane.WaitFor(text)) return true;
        return false;
    }

    // One install on the pane, screen by screen; the maps taken while the scriptlet held it.
    std::string Install(const std::string& scenario = "install") {
        ScreenTest::Pane pane(RUN_SCRIPT, scenario,
                              {{"E2E_SETUP", SETUP_PROGRAM}, {"E2E_CONTAINER", HOOKED_CONTAINER}});
        EXPECT_TRUE(WaitLong(pane, "Component Selection")) << pane.Screen();
        const auto rows = pane.Rows();
        EXPECT_FALSE(rows.empty());
        if (rows.empty()) return "";
        EXPECT_NE(rows.front().find("Tarvellion Agent Setup"), std::string::npos) << pane.Screen();
        EXPECT_NE(rows.back().find("<Tab>/<Shift+Tab> between elements   |   <Space> selects"),
                  std::string::npos)
            << pane.Screen();
        EXPECT_NE(pane.RowWith("Agent for Linux").find("[*]"), std::string::npos) << pane.Screen();
        pane.Keys("Tab");
        pane.Keys("Enter");

        EXPECT_TRUE(WaitLong(pane, "Installing Tarvellion Agent Packages")) << pane.Screen();
        for (int i = 0; i < 600 && !fs::exists(kHookDir + "/in-pre"); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(fs::exists(kHookDir + "/in-pre")) << "the scriptlet never ran";
        EXPECT_TRUE(pane.WaitFor("Installing Tarvellion Agent Packages")) << pane.Screen();
        const std::string maps = ScreenTest::ReadFile(kHookDir + "/maps");
        std::ofstream(kHookDir + "/go") << "";

        // Every screen up to the final one: the client library's log lines never reach it.
        bool completed = false;
        for (int i = 0; i < 1200 && !completed; ++i) {
            const std::string screen = pane.Screen();
            EXPECT_EQ(screen.find("level="), std::string::npos) << screen;
            if (screen.find("level=") != std::string::npos) break;
            completed = screen.find("Installation Completed") != std::string::npos;
            if (!completed) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(completed) << pane.Screen();
        EXPECT_TRUE(pane.WaitFor("Congratulations!")) << pane.Screen();
        pane.Keys("Enter");
        int result = -100;
        for (int i = 0; i < 6 && result == -100; ++i) result = pane.Result();
        EXPECT_EQ(result, 0) << pane.Screen() << pane.Results();
        EXPECT_EQ(pane.Results().find("\nerror: "), std::string::npos) << pane.Results();
        EXPECT_EQ(ShellOutput("rpm --dbpath " + kOwnDb + " -q --qf '%{NAME}\\n' RestorviaAgent"),
                  "RestorviaAgent\n");
        EXPECT_EQ(LeftFiles(), "");
        return maps;
    }
};

// Each library's stem comes from one file.
void ExpectEachLibraryOnce(const std::map<std::string, bool>& libraries) {
    std::set<std::string> stems;
    for (const auto& [path, deleted] : libraries)
        EXPECT_TRUE(stems.insert(Stem(path)).second) << "mapped twice: " << Stem(path);
}

TEST_F(InteractiveRunTest, InstallsThroughTheDialogsOnATerminal) {
    const auto libraries = Libraries(Install());
    ASSERT_FALSE(libraries.empty()) << "no maps were taken";
    ExpectEachLibraryOnce(libraries);
    bool systemNewt = false;
    for (const auto& [path, deleted] : libraries)
        systemNewt = systemNewt || (Stem(path) == "libnewt.so" && path.starts_with("/usr/lib/"));
    EXPECT_TRUE(systemNewt) << "the system's libnewt was not used";
}

TEST_F(InteractiveRunTest, WithoutTheSystemsNewtTheExtractedCopiesLoad) {
    ASSERT_EQ(std::system("rm -f /usr/lib/x86_64-linux-gnu/libnewt.so* && ldconfig"), 0);
    ASSERT_EQ(ShellOutput("ldconfig -p | awk '/libnewt/ { n++ } END { print n + 0 }'"), "0\n");
    const auto libraries = Libraries(Install());
    ASSERT_FALSE(libraries.empty()) << "no maps were taken";
    ExpectEachLibraryOnce(libraries);
    bool extractedNewt = false;
    std::string listed;
    for (const auto& [path, deleted] : libraries) {
        listed += path + (deleted ? " (deleted)\n" : "\n");
        // The extracted copies are deleted right after loading.
        if (Stem(path) == "libnewt.so") extractedNewt = path.starts_with(kRunDir) && deleted;
    }
    EXPECT_TRUE(extractedNewt) << "libnewt did not come from the program's archive:\n" << listed;
}

// The Compliance-mode check at the end of the install finds no service.
TEST_F(InteractiveRunTest, WithoutTheAgentCoreServiceTheScreensStayClean) {
    Install("install-without-agent-core");
}

// Where the last "Finished" line of the setup log starts; npos when there is none.
size_t FinishedLineStart(const std::string& log) {
    const size_t at = log.rfind(":Finished ");
    if (at == std::string::npos) return at;
    const size_t start = log.rfind('\n', at);
    return start == std::string::npos ? 0 : start + 1;
}

// The final screen's choice with Secure Boot on and the key's enrolment queued: the key of the
// button and whether the machine reboots.
struct RestartChoice {
    const char* name;
    const char* keys;  // from the focused "Exit"
    bool reboots;
};

void PrintTo(const RestartChoice& choice, std::ostream* out) { *out << choice.name; }

class SecureBootRestartTest : public InteractiveRunTest,
                              public testing::WithParamInterface<RestartChoice> {};

TEST_P(SecureBootRestartTest, RebootsAfterTheFinalLineOnlyWhenRestartIsChosen) {
    const RestartChoice& choice = GetParam();
    const char* table = std::getenv("E2E_MODULE_TABLE_LIB");
    ASSERT_NE(table, nullptr) << "E2E_MODULE_TABLE_LIB names the module-table library";
    const std::string callsLog = "/run/fake-tools/calls.log";
    const size_t callsBefore = ScreenTest::ReadFile(callsLog).size();
    ScreenTest::Pane pane(RUN_SCRIPT, "secure-boot",
                          {{"E2E_SETUP", SETUP_PROGRAM},
                           {"E2E_CONTAINER", MODULES_CONTAINER},
                           {"E2E_MODULE_TABLE_LIB", table}});
    ASSERT_TRUE(WaitLong(pane, "Component Selection")) << pane.Screen();
    pane.Keys("Tab");
    pane.Keys("Enter");

    ASSERT_TRUE(WaitLong(pane, "secure boot mode has been detected")) << pane.Screen();
    EXPECT_TRUE(pane.WaitFor("enter the root password")) << pane.Screen();
    pane.Keys("Enter");
    ASSERT_TRUE(WaitLong(pane, "Installation Completed")) << pane.Screen();
    EXPECT_TRUE(pane.WaitFor("Restart")) << pane.Screen();
    pane.Keys(choice.keys);
    int result = -100;
    for (int i = 0; i < 6 && result == -100; ++i) result = pane.Result();
    EXPECT_EQ(result, 0) << pane.Screen() << pane.Results();
    EXPECT_EQ(pane.Results().find("\nerror: "), std::string::npos) << pane.Results();

    const std::string calls = ScreenTest::ReadFile(callsLog).substr(callsBefore);
    EXPECT_NE(calls.find("mokutil --import /var/lib/sb/MOK.2 -P\n"), std::string::npos) << calls;
    const std::string log = ScreenTest::ReadFile(kSetupLog);
    const size_t start = FinishedLineStart(log);
    ASSERT_NE(start, std::string::npos) << "no final log line";
    const std::string tail = log.substr(start);
    if (choice.reboots) {
        EXPECT_NE(calls.find("\nreboot \n"), std::string::npos) << calls;
        EXPECT_NE(tail.find(":Calling reboot\n"), std::string::npos) << tail;
        // The fake kept the log as it stood when it ran, and the log only grows: the final
        // line was there already, and "Calling reboot" after it.
        const std::string atReboot = ScreenTest::ReadFile("/run/fake-tools/log-at-reboot");
        const size_t length = log.find('\n', start) - start;
        ASSERT_GE(atReboot.size(), start + length) << "reboot ran before the final log line";
        EXPECT_EQ(atReboot.substr(start, length), log.substr(start, length));
        EXPECT_NE(atReboot.find(":Calling reboot\n", start), std::string::npos);
    } else {
        EXPECT_EQ(calls.find("\nreboot"), std::string::npos) << calls;
        EXPECT_EQ(tail.find("Calling reboot"), std::string::npos) << tail;
    }
    EXPECT_EQ(LeftFiles(), "");
}

INSTANTIATE_TEST_SUITE_P(Choices, SecureBootRestartTest,
                         testing::Values(RestartChoice{"Restart", "Tab Enter", true},
                                         RestartChoice{"Exit", "Enter", false}),
                         [](const testing::TestParamInfo<RestartChoice>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
