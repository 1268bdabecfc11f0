// Java 8 against the java, yum and apt-get fakes of tests/fakes, the distribution flags taken
// from a bundle stand-in's def_config; the white-labelling value (WhiteLabelingTest) in the
// sandbox registry.

#include "flow/java_whitelabel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text_conversion.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "setup/command_line_options.h"
#include "setup/install_paths.h"
#include "setup/log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

#ifndef FAKES_DIR
#error FAKES_DIR must name tests/fakes
#endif
#ifndef MAKE_BUNDLE
#error MAKE_BUNDLE must name tests/setup/make_bundle.sh
#endif

namespace {

namespace fs = std::filesystem;
using TestSupport::RunInChild;

// Runs the Java 8 check and the white-labelling step in child processes and judges them by their
// traces: the fakes' call logs, the text on stderr, the captured setup log and the stored registry
// value. For Java, a bundle built in a scratch directory carries the distribution flags that
// decide which package tool may be used. For white-labelling, the parent reads the registry after
// each child has ended. This is the complete warning with its newline, so a test can require that
// stderr holds nothing else.
constexpr char kJavaText[] =
    "Java 8 is not installed. Install it manually, and then add path to the executable file in "
    "the PATH environment variable.\n";

// A file that does not exist reads as empty text. The tests rely on this: an empty log of a fake
// means that it was not called.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A bundle stand-in whose def_config detects this machine with the flags, the fakes first on
// PATH, and the logs of the fakes.
class JavaTest : public testing::Test {
  protected:
    TestSupport::ChildOptions Setup(const std::string& flags, const std::string& javaVersion) {
        const std::string members = dir_.Path() + "/members";
        fs::create_directories(members);
        // The temporary streams close at the end of their statements, so these files are complete
        // before the bundle script reads them. The file holds the text that def_config looks for,
        // which is what makes this machine match and its flags apply.
        std::ofstream(dir_.Path() + "/release") << "AgentTest release\n";
        std::ofstream(members + "/def_config")
            << "agenttest.file=" << dir_.Path() << "/release\nagenttest.substr=AgentTest\n"
            << "agenttest.flags=" << flags << "\n";
        const std::string command = std::string(MAKE_BUNDLE) + " elf " + bundle_ + " " + members;
        EXPECT_EQ(std::system(command.c_str()), 0);
        fs::create_directories(dir_.Path() + "/tmp");
        TestSupport::ChildOptions options;
        options.env = {
            {"PATH", std::string(FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"},
            {"FAKE_JAVA_VERSION", javaVersion},
            {"FAKE_JAVA_LOG", dir_.Path() + "/java.log"},
            {"FAKE_YUM_LOG", dir_.Path() + "/yum.log"},
            {"FAKE_APT_GET_LOG", dir_.Path() + "/apt-get.log"},
            // The package queries answer "not installed".
            {"FAKE_DPKG_STATUS", "1"},
        };
        return options;
    }
    // Runs EnsureJava8 in a child with the bundle and answers the log.
    TestSupport::ChildResult Run(const TestSupport::ChildOptions& options, bool expectMissing) {
        // The bundle path and temp root are process-wide settings. Setting them in a child gives a
        // second run in the same test a fresh start and leaves the test process unchanged.
        return RunInChild(
            [&] {
                Options::PackagesBundle = bundle_.c_str();
                SetTempRoot((dir_.Path() + "/tmp").c_str());
                // Has to exist before EnsureJava8 runs, or its messages are not captured.
                SetupTest::LogCapture log;
                EnsureJava8();
                // Asked after EnsureJava8, whose outcome it reports. The failure message in the
                // log must agree with it: there when Java is missing, absent otherwise.
                EXPECT_EQ(IsJava8Missing(), expectMissing);
                const std::string text = log.Text();
                EXPECT_EQ(text.find("Failed to install the Java 8") != std::string::npos,
                          expectMissing);
                return 0;
            },
            options);
    }
    std::string Log(const char* name) { return ReadText(dir_.Path() + "/" + name); }

    // Declared before bundle_, whose initial value uses its path; members are initialised in the
    // order of declaration.
    TestSupport::ScratchDir dir_{"java"};
    std::string bundle_ = dir_.Path() + "/agentpayload";
};

TEST_F(JavaTest, Java8PresentSkipsTheInstall) {
    // The yum flag is set on purpose: the empty yum log then shows that the version found stopped
    // the install, not a lack of permission to install.
    const auto result = Run(Setup("LV_INSTALL_JAVA8_FOR_QMS_VIA_YUM", "1.8.0_392"), false);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Log("java.log"), "-version\n");
    EXPECT_EQ(Log("yum.log"), "");
}

TEST_F(JavaTest, WithoutAJavaFlagTheUnattendedRunWarnsAndGoesOn) {
    // This flag lets APT serve as an install method but does not ask for Java through it, so
    // version 11 leads to the warning and no tool is called.
    const auto result = Run(Setup("LV_USE_APT_INSTALL", "11.0.21"), true);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, kJavaText);
    EXPECT_EQ(Log("yum.log"), "");
    EXPECT_EQ(Log("apt-get.log"), "");
}

TEST_F(JavaTest, TheYumFlagIsTriedFirstAndAptIsThenNotUsed) {
    TestSupport::ChildOptions options = Setup(
        "LV_INSTALL_JAVA8_FOR_QMS_VIA_YUM | LV_INSTALL_JAVA8_FOR_QMS_VIA_APT", "11.0.21");
    // Java counts as present after yum succeeds, although the fake java is still set to answer
    // 11.0.21.
    const auto result = Run(options, false);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Log("yum.log"), "-y install java-1.8.0-openjdk-headless\n");
    EXPECT_EQ(Log("apt-get.log"), "");

    // A failing yum ends in the warning, still without APT.
    options.env.emplace_back("FAKE_YUM_STATUS", "1");
    const auto failed = Run(options, true);
    EXPECT_EQ(failed.exitCode, 0) << failed.err;
    // Searches for the warning instead of comparing all of stderr, which leaves room for other
    // output of the failed install.
    EXPECT_NE(failed.err.find(kJavaText), std::string::npos) << failed.err;
    EXPECT_EQ(Log("apt-get.log"), "");
}

TEST_F(JavaTest, TheAptFlagInstallsOpenjdk8ThroughApt) {
    const auto result = Run(Setup("LV_INSTALL_JAVA8_FOR_QMS_VIA_APT", "11.0.21"), false);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Log("apt-get.log"), "--assume-yes -qq install openjdk-8-jre-headless\n");
}

// ---- white-labelling, in the sandbox ----

constexpr char16_t kGlobal[] = u"Software\\Veltrano\\Global";

std::string Stored() {
    std::u16string text;
    if (!Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kGlobal, u"WhiteLabeling", text)
             .IsSuccess())
        return "<none>";
    return Common::ConvertToUtf8(text);
}

TEST(WhiteLabelingTest, TheChoiceWritesTheValueAndNoChoiceKeepsIt) {
    // Must stand before the removal below: outside the sandbox the test stops here and the
    // machine's own settings stay untouched.
    ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "writes /etc/Veltrano: run it in the sandbox";
    fs::remove_all("/etc/Veltrano");
    struct Case {
        int choice;
        std::string stored;
        std::string line;
    };
    // The order matters, since the registry is not cleared between cases: the last one makes no
    // choice and must still find the 0 written by the one before it.
    const std::vector<Case> cases = {
        {1, "1", "Writing 1 to registry Software\\Veltrano\\Global\\WhiteLabeling. Result:"},
        {0, "0", "Writing 0 to registry Software\\Veltrano\\Global\\WhiteLabeling. Result:"},
        {-1, "0", "No whitelabeling info was found in the installer, preserving existing settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        const auto result = RunInChild([&] {
            SetupTest::LogCapture log;
            SetWhiteLabelingChoice(c.choice);
            ApplyWhiteLabeling();
            const std::vector<std::string> messages = log.Messages();
            EXPECT_FALSE(messages.empty());
            // A failed EXPECT does not end the function, so the empty case is handled here again;
            // front() on an empty vector is undefined.
            EXPECT_EQ(messages.empty() ? "" : messages.front(), c.line);
            // A result line follows when a value was written; with -1 nothing is written and there
            // is no result to check.
            if (c.choice >= 0) {
                EXPECT_EQ(messages.size() > 1 ? messages[1] : "", "Success");
            }
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(Stored(), c.stored);
    }
    // The choices were set in the children, so this process still has the initial value, the one
    // that means no choice.
    EXPECT_EQ(GetWhiteLabelingChoice(), -1);
}

}  // namespace
