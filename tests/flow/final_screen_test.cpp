// The final screen without the text interface (the text printed, the Secure Boot state) over
// the outcome flags of an install, with a bundle stand-in for the distribution flags, the java
// fake for a Java 8 that stays missing; and the free-space log with the real df and a failing
// fake.
#include "flow/final_screen.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "distro_flags.h"
#include "flow/java_whitelabel.h"
#include "kmod/secure_boot_signing.h"
#include "packages/install_transaction.h"
#include "packages/package_list.h"
#include "setup/file_report.h"
#include "setup/install_paths.h"
#include "setup/log_capture.h"
#include "setup/service_control.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

#ifndef FAKES_DIR
#error FAKES_DIR must name tests/fakes
#endif

namespace {

using TestSupport::ChildOptions;
using TestSupport::RunInChild;

// Runs ShowFinalScreen in a child for each row of a table and compares the complete printed text,
// and the Secure Boot state left behind, with the expected values. The texts are put together from
// the constants here, so their line breaks count as much as their words. Show hands the outcome
// over by setting the install flags inside the child; the text comes back through the captured
// output and the state through a file. The last test checks LogAvailableSpace in children too, but
// reads the captured log.
constexpr char kCongratulations[] =
    "Congratulations!\nTarvellion Agent has been successfully installed in the system.\n";
// Takes the place of the congratulations as soon as one problem is listed; the two never appear
// together in the expected texts.
constexpr char kHeader[] =
    "Installation of the Tarvellion Agent packages has finished.\nThe following problems "
    "occurred:\n";
constexpr char kFirewall[] =
    "\nWarning: A firewall has been detected in the system.\nPlease configure the firewall to "
    "allow connections\nto Tarvellion Agent.\n";
constexpr char kR1Soft[] =
    "\nWarning: An R1Soft backup agent has been detected in the system.\nThe system may work "
    "incorrectly if Tarvellion Agent and this agent run concurrently.\n";
// Unlike the other notes this one has no line break at its end, so the "\n" that closes the
// expected text only ends its line instead of adding an empty one.
constexpr char kJava[] =
    "\nWarning: Java 8 is not installed. Install it manually, and then add path to the "
    "executable file in the PATH environment variable.";
// Common to both enrolment states; the line in parentheses that follows tells which password will
// be asked for.
constexpr char kEnrolStart[] =
    "\nWarning: The secure boot mode has been detected on the system.\nTo complete the "
    "installation, restart the machine and follow the instructions for enrolling the MOK "
    "(Machine Owner Key).\n";

std::string Service(const std::string& name) {
    return "- failed to start service '" + name + "'.\n";
}

// The defaults describe an install without problems: a set status bit means that step went well, a
// cleared one adds its problem line. The cases fill the fields by position, so a new field belongs
// at the end or the rows must change with it.
struct Outcome {
    uint32_t status = 0xFFFFFFFF;
    bool firewall = false;
    bool r1soft = false;
    bool javaMissing = false;
    int secureBoot = kSecureBootOff;
    std::vector<std::string> warnings = {};  // of the report
};

// secureBoot stays -1 when the state file cannot be opened, and printed stays empty when the child
// never got as far as the marker, which matches no expected text.
struct Shown {
    std::string printed;
    int secureBoot = -1;
    std::string err;
};

class FinalScreenTest : public testing::Test {
  protected:
    // Runs the screen in a child with the outcome on an APT system: what it printed and the
    // Secure Boot state it left.
    Shown Show(const Outcome& outcome) {
        ChildOptions options;
        // The fakes directory comes first in PATH so that its programs are found before the
        // system's; the java there is told to be version 11, which does not count as Java 8.
        options.env = {{"PATH", std::string(FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                       {"FAKE_JAVA_VERSION", "11.0.21"}};
        const std::string bundle = FlowTest::MakeFlagsBundle(dir_.Path(), "LV_USE_APT_INSTALL");
        const std::string state = dir_.Path() + "/state";
        const TestSupport::ChildResult result = RunInChild(
            [&] {
                FlowTest::UseDistroFlags(bundle, dir_.Path());
                // Runs before the marker, so whatever it prints is left out of the comparison.
                if (outcome.javaMissing) EnsureJava8();
                std::fflush(stdout);
                std::printf("--- screen\n");
                // Set only after the Java step, so that the screen sees exactly the values of the
                // case.
                InstallStatus = outcome.status;
                FirewallDetected = outcome.firewall;
                R1SoftDetected = outcome.r1soft;
                SetSecureBootState(outcome.secureBoot);
                for (const std::string& warning : outcome.warnings)
                    FileReport::Instance().AddWarning(warning);
                InstallTransaction transaction(std::make_shared<PackageManager>(), nullptr);
                ShowFinalScreen(transaction);
                // The temporary stream is closed at the end of this statement, so the number is in
                // the file before the child ends.
                std::ofstream(state) << GetSecureBootState();
                return 0;
            },
            options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        Shown shown;
        const size_t start = result.out.find("--- screen\n");
        // 11 is the length of the marker with its line break; the text kept starts right behind
        // it.
        if (start != std::string::npos) shown.printed = result.out.substr(start + 11);
        std::ifstream(state) >> shown.secureBoot;
        shown.err = result.err;
        return shown;
    }

    // One directory for each test, shared by its cases: every Show call writes its state file to
    // the same path again.
    TestSupport::ScratchDir dir_{"final"};
};

TEST_F(FinalScreenTest, TheTextFollowsTheOutcome) {
    // Ends without a line break and follows the last problem directly, so after a problem text
    // that has none itself, such as the busy module's, it continues on the same line.
    const std::string howto =
        "See '" + GetProductDir() + "/HOWTO.INSTALL' for further instructions.";
    struct Case {
        const char* name;
        Outcome outcome;
        std::string printed;
    };
    // A problem text lists the status lines first, then the report's warnings, then the pointer to
    // the instructions. ~0x2u is 0xFFFFFFFD: one bit is cleared, which gives the veltrano_agent
    // line and drops the firewall and R1Soft notes although both flags are true. 0x0 clears every
    // bit and so shows all status lines in their order.
    const std::vector<Case> cases = {
        {"all went well", {}, std::string(kCongratulations) + "\n"},
        {"notes with the agent started",
         {0xFFFFFFFF, true, true, false},
         std::string(kCongratulations) + kFirewall + kR1Soft + "\n"},
        {"only the block module busy",
         {~0x40000u},
         std::string(kHeader) +
             "Kestbd kernel module was busy during update, please, reboot computer in suitable "
             "time." +
             howto + "\n"},
        {"the agent not started drops the notes",
         {~0x2u, true, true, false},
         std::string(kHeader) + Service("veltrano_agent") + howto + "\n"},
        {"every problem, in order",
         {0x0, true, true, false},
         std::string(kHeader) + Service("veltrano_agent") + Service("vantel") +
             Service("veltrano_vad") + Service("veltrano_rsm") + Service("emergency-updater") +
             "Failed to register the installed agent on the management server. Register the "
             "agent manually later." +
             "Failed to register the installed Storage Node on the management server. Register "
             "the Storage Node manually later." +
             "- the current version of Parallels Cloud Server is not supported. Operations with "
             "virtual machines and containers will not be available.\n" +
             "- the blinkio kernel module was built for another kernel version. Disk level "
             "operations will not be available.\n" +
             "Kestbd kernel module was busy during update, please, reboot computer in suitable "
             "time." +
             howto + "\n"},
        {"Java 8 missing",
         {0xFFFFFFFF, false, false, true},
         std::string(kCongratulations) + kJava + "\n"},
        // A step the run went on after is a problem, however well the rest went.
        {"warnings of the report",
         {0xFFFFFFFF, false, false, false, kSecureBootOff, {"The first one", "The second one"}},
         std::string(kHeader) + "- The first one\n- The second one\n" + howto + "\n"},
        {"warnings after the status lines",
         {~0x2u, false, false, false, kSecureBootOff, {"A setting"}},
         std::string(kHeader) + Service("veltrano_agent") + "- A setting\n" + howto + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shown shown = Show(c.outcome);
        EXPECT_EQ(shown.printed, c.printed);
        EXPECT_EQ(shown.secureBoot, kSecureBootOff);
    }
}

TEST_F(FinalScreenTest, SecureBootNeedsAreAppendedAndNoRestartFollows) {
    // The missing headers package is named after the running kernel, so the expected text takes
    // the release from the same system call instead of a fixed string.
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    struct Case {
        const char* name;
        int state;
        std::string note;
        int after;
    };
    // Both enrolment states end as a declined restart, since nobody can choose one without the
    // text interface; the other two states must come back unchanged.
    const std::vector<Case> cases = {
        {"root password", kSecureBootEnrolmentRootPassword,
         std::string(kEnrolStart) + "(You will be asked to enter the root password.)\n",
         kSecureBootRestartDeclined},
        // No enrolment ran here, so the per-install password is empty.
        {"enrolment password", kSecureBootEnrolmentPassword,
         std::string(kEnrolStart) + "(You will be asked to enter a password. The password is: "
                                    "''.)\n",
         kSecureBootRestartDeclined},
        {"headers missing", kSecureBootHeadersMissing,
         "\nWarning: The secure boot mode has been detected on the system.\nThere is no package "
         "'linux-headers-" +
             std::string(name.release) +
             "', which is required for signing the kernel modules.\nPlease download the package "
             "manually and restart installation.\n",
         kSecureBootHeadersMissing},
        {"key enrolled", kSecureBootKeyEnrolled, "", kSecureBootKeyEnrolled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default outcome has no problems, so the Secure Boot note is the only text between
        // the congratulations and the closing line break.
        Outcome outcome;
        outcome.secureBoot = c.state;
        const Shown shown = Show(outcome);
        EXPECT_EQ(shown.printed, std::string(kCongratulations) + c.note + "\n");
        EXPECT_EQ(shown.secureBoot, c.after);
    }
}

TEST(LogAvailableSpaceTest, EachDirectoryHasItsValueOrAQuestionMark) {
    TestSupport::ScratchDir dir("df");
    {
        // The inner block closes the file before the script is run; Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream df(dir.Path() + "/df");
        // The fake fails for /tmp, which it expects as its second argument, and otherwise prints a
        // heading and 4711, of which only the number may reach the log.
        df << "#!/bin/bash\n"
              "[[ $2 == /tmp ]] && { echo 'df: /tmp: No such file or directory' >&2; exit 1; }\n"
              "printf 'Avail\\n4711\\n'\n";
    }
    // Without the execute bit the search through PATH would pass over the fake.
    std::filesystem::permissions(dir.Path() + "/df", std::filesystem::perms::owner_all);
    struct Case {
        std::optional<std::string> path;
        std::regex expected;
    };
    // The failed /tmp shows a question mark with no line break, so /var/tmp follows on the same
    // line. The real df gives unknown, possibly padded numbers, so there only the form of the five
    // lines is checked.
    const std::vector<Case> cases = {
        {dir.Path() + ":/usr/bin:/bin",
         std::regex("Available space for\n/usr/lib : 4711\n/var/lib : 4711\n/tmp : \\?/var/tmp : "
                    "4711\n/opt : 4711\n\n")},
        {std::nullopt, std::regex("Available space for\n(/[a-z/]+ : *[0-9]+\n){5}\n")},
    };
    for (const Case& c : cases) {
        ChildOptions options;
        // Without a path the child keeps its normal environment and finds the system's df.
        if (c.path) options.env = {{"PATH", *c.path}};
        TestSupport::ExpectCleanChild(
            [&] {
                SetupTest::LogCapture log;
                LogAvailableSpace();
                const std::string text = log.Text();
                const size_t at = text.find("Available space for\n");
                ASSERT_NE(at, std::string::npos) << text;
                // The match must cover everything from the heading to the end of the log, so an
                // extra line after the list fails too.
                EXPECT_TRUE(std::regex_match(text.substr(at), c.expected)) << text;
                // The message, with the fake's exit code 1, must be there with the fake and must
                // be absent with the real df.
                EXPECT_EQ(
                    text.find("Failed to get available space for '/tmp': 1") != std::string::npos,
                    c.path.has_value())
                    << text;
            },
            options);
    }
}

}  // namespace
