// PackageAPT against replayed answers of apt-cache and dpkg, and (AptPackageSandboxTest) against
// the real tools with a local repository as apt's only source, in the sandbox.

#include "packages/apt_package.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "packages/apt_install_method.h"
#include "setup/log_capture.h"
#include "support/scratch_dir.h"
#include "support/shell.h"
#include "tool_test_support.h"

#ifndef MAKE_APT_REPO
#error MAKE_APT_REPO must name make_apt_repo.sh
#endif

namespace {

using TestSupport::ExpectCleanChild;
using ToolTest::Logged;
using ToolTest::Narrow;
using ToolTest::WithFakes;

// An answer of apt-cache with the forms the parser has to handle: a value with continuation lines,
// which begin with a blank, an attribute at the very start, and one at the end followed by a blank
// line.
constexpr char kRecord[] =
    "Package: agenttest-hello\n"
    "Version: 1.2-3\n"
    "Maintainer: Test Maker <maker@example.test>\n"
    "Size: 824\n"
    "Description-en: test package of the setup\n"
    " A test package whose description\n"
    " runs over two lines.\n"
    "Description-md5: a10d41ac10e9e091294356528a7f856d\n"
    "\n";

// An attribute is found by the line end before it and the colon and blank after it. Its value
// stops where the next attribute line begins, so the indented lines of the description still
// belong to it.
TEST(ParseAptAttributeTest, ValuesRunToTheNextAttributeLine) {
    ExpectCleanChild([] {
        SetupTest::LogCapture log;
        EXPECT_EQ(ParseAptAttribute(kRecord, "Version"), "1.2-3");
        EXPECT_EQ(ParseAptAttribute(kRecord, "Description-en"),
                  "test package of the setup\n A test package whose description\n runs over two "
                  "lines.");
        // The last attribute keeps the rest of the output, line ends included.
        EXPECT_EQ(ParseAptAttribute(kRecord, "Description-md5"),
                  "a10d41ac10e9e091294356528a7f856d\n\n");
        // The first line is never matched: no line end precedes it.
        EXPECT_EQ(ParseAptAttribute(kRecord, "Package"), "");
        // A missing attribute and an empty record both give the empty string, so the log has to
        // tell them apart: the first message quotes the searched text with its colon, 'Homepage:
        // ', the second the bare name, 'Size'.
        EXPECT_EQ(ParseAptAttribute(kRecord, "Homepage"), "");
        EXPECT_EQ(ParseAptAttribute("", "Size"), "");
        const std::vector<std::string> messages = log.Messages();
        EXPECT_TRUE(Logged(messages, "Parsed 'Version: ' attribute result is '1.2-3'"));
        EXPECT_TRUE(Logged(messages, "Cannot parse 'Package: ' attribute in apt-cache:"));
        EXPECT_TRUE(Logged(messages, "Cannot parse 'Homepage: ' attribute in apt-cache:"));
        EXPECT_TRUE(Logged(messages, "Cannot parse 'Size' attribute in empty apt-cache"));
    });
}

// Replayed answers: what the real tools here print only in odd cases.
class AptPackageFakeTest : public testing::Test {
  protected:
    // Both answers are written to files before the child starts, and the fakes replay them. The
    // logs stay in the same directory, so a test with several children finds all their calls in
    // one file.
    TestSupport::ChildOptions Options(const std::string& aptCache, const std::string& dpkg) {
        ToolTest::WriteText(dir_.Path() + "/apt-cache.out", aptCache);
        ToolTest::WriteText(dir_.Path() + "/dpkg.out", dpkg);
        return WithFakes({{"FAKE_APT_CACHE_OUTPUT", dir_.Path() + "/apt-cache.out"},
                          {"FAKE_APT_CACHE_LOG", dir_.Path() + "/apt-cache.log"},
                          {"FAKE_DPKG_OUTPUT", dir_.Path() + "/dpkg.out"},
                          {"FAKE_DPKG_LOG", dir_.Path() + "/dpkg.log"}});
    }
    std::string Log(const char* tool) { return ToolTest::ReadText(dir_.Path() + "/" + tool + ".log"); }

    TestSupport::ScratchDir dir_{"apt-package"};
};

TEST_F(AptPackageFakeTest, SizesThatAreNoByteCountGiveZeroAndAnErrorLine) {
    struct Case {
        std::string size;
        uint64_t bytes;
        bool error;
    };
    // The largest 64-bit number is accepted and one more gives 0, not the largest value. The other
    // rows are texts a lenient conversion would take: "12 KB" would be read as 12, and "-5" would
    // wrap round to 18446744073709551611.
    const std::vector<Case> cases = {
        {"824", 824, false},
        {"18446744073709551615", UINT64_MAX, false},
        {"18446744073709551616", 0, true},
        {"12 KB", 0, true},
        {"-5", 0, true},
        {"x12", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ExpectCleanChild(
            [&] {
                SetupLog::SetLevel(SetupLog::kInfo);
                SetupTest::LogCapture log;
                auto package = CreatePackageAPT("agenttest-hello", kAptSpecName);
                EXPECT_EQ(package->GetSize(), c.bytes);
                // Zero alone could also be a real size, so the error line is what marks a value
                // that was refused. It must be missing for the two good rows.
                EXPECT_EQ(Logged(log.Messages(), "is not a number of bytes"), c.error);
                // A bad size does not spoil the rest of the record; the version is still read.
                EXPECT_EQ(Narrow(package->GetVersion()), "1.2-3");
            },
            Options("Package: agenttest-hello\nVersion: 1.2-3\nSize: " + c.size +
                        "\nMaintainer: M\n",
                    ""));
    }
    // The fake sees the name without the quotes that the logged command has, because the shell has
    // removed them.
    EXPECT_NE(Log("apt-cache").find("show --no-all-versions agenttest-hello"), std::string::npos);
}

TEST_F(AptPackageFakeTest, DpkgOwnersUpToTheFirstColonAndAnswersWithoutOne) {
    // Two owners before the colon stay one name, comma included, as dpkg prints them.
    ExpectCleanChild(
        [] {
            SetupTest::LogCapture log;
            auto package = CreatePackageAPT("/usr/share/doc/x", kAptSpecFile);
            // dpkg prints the owners, a colon and the path. All text before the colon becomes the
            // install target, so two owners give "libx1, libx2" as a single name.
            EXPECT_STREQ(package->GetInstallTarget(), "libx1, libx2");
            EXPECT_TRUE(Logged(log.Messages(), "Provided package of /usr/share/doc/x is libx1, libx2"));
        },
        Options("Package: libx1\n", "libx1, libx2: /usr/share/doc/x\n"));
    ExpectCleanChild(
        [] {
            SetupTest::LogCapture log;
            auto package = CreatePackageAPT("/usr/share/doc/x", kAptSpecFile);
            // Without a colon there is no owner to take, so the target is empty. The second
            // message shows that the empty name is noticed before apt-cache is asked about it.
            EXPECT_STREQ(package->GetInstallTarget(), "");
            const std::vector<std::string> messages = log.Messages();
            EXPECT_TRUE(Logged(messages, "No package name in the output of LANG=C dpkg -S"));
            EXPECT_TRUE(Logged(messages, "Cannot get apt-cache info of empty package name"));
        },
        Options("", "nothing that names an owner\n"));
    // Both children write to the same log, hence the two equal lines.
    EXPECT_EQ(ToolTest::Lines(Log("dpkg")),
              (std::vector<std::string>{"-S /usr/share/doc/x", "-S /usr/share/doc/x"}));
}

TEST_F(AptPackageFakeTest, ARecordWithoutMaintainerGivesAnEmptyVendor) {
    ExpectCleanChild(
        [] {
            SetupTest::LogCapture log;
            auto package = CreatePackageAPT("agenttest-hello", kAptSpecName);
            EXPECT_EQ(Narrow(package->GetVendor()), "");
            // The description is the last attribute of this record, so it keeps its line end; with
            // another attribute after it, the value would stop before that.
            EXPECT_EQ(Narrow(package->GetDescription()), "short\n");
            EXPECT_EQ(Narrow(package->GetFullName()), "agenttest-hello-1.2-3");
            int errors = 0;
            for (const std::string& line : log.Messages())
                if (line.find("Cannot parse") != std::string::npos) ++errors;
            // The maintainer is the one attribute missing from this record. A second error line
            // would mean that a lookup of the version, size or description had failed too.
            EXPECT_EQ(errors, 1);
        },
        Options("Package: agenttest-hello\nVersion: 1.2-3\nSize: 1\nDescription-en: short\n", ""));
}

// ---- the real tools, in the sandbox ----

class AptPackageSandboxTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The script replaces apt's sources, so the environment is checked first and a failure
        // returns before the script runs.
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "rewrites /etc/apt: run it in the sandbox";
        ASSERT_EQ(std::system(MAKE_APT_REPO " /var/tmp/agenttest-apt"), 0);
    }
};

TEST_F(AptPackageSandboxTest, ANamedPackageHoldsWhatAptCacheShows) {
    const std::string shown =
        TestSupport::ShellOutput("LANG=C apt-cache show --no-all-versions agenttest-hello");
    // The search text starts with a line end, so the "Size: " inside "Installed-Size: " does not
    // match. It is seven characters long, line end and blank included, and adding 7 leads to the
    // first digit.
    const std::string sizeLine = shown.substr(shown.find("\nSize: ") + 7);
    const uint64_t size = std::stoull(sizeLine.substr(0, sizeLine.find('\n')));
    ExpectCleanChild([&] {
        SetupTest::LogCapture log;
        auto package = CreatePackageAPT("agenttest-hello", kAptSpecName);
        EXPECT_EQ(Narrow(package->GetName()), "agenttest-hello");
        EXPECT_EQ(Narrow(package->GetVersion()), "1.2-3");
        EXPECT_EQ(Narrow(package->GetVendor()), "Test Maker <maker@example.test>");
        EXPECT_EQ(Narrow(package->GetDescription()),
                  "test package of the setup\n A test package whose description\n runs over two "
                  "lines.");
        // The summary and the release stay empty for an APT package, and the list of requirements
        // further down does too.
        EXPECT_EQ(Narrow(package->GetSummary()), "");
        EXPECT_EQ(Narrow(package->GetRelease()), "");
        EXPECT_EQ(package->GetSize(), size);
        EXPECT_STREQ(package->GetInstallTarget(), "agenttest-hello");
        EXPECT_FALSE(package->IsRpmFile());
        DependencyList requirements;
        package->GetRequires(requirements);
        EXPECT_TRUE(requirements.empty());
        EXPECT_TRUE(Logged(log.Messages(), "Apt-cache info of agenttest-hello is:"));
    });
}

TEST_F(AptPackageSandboxTest, AFilePathResolvesThroughDpkg) {
    // The shell line takes the text before the first colon, as PackageAPT does, and strips the
    // line end so that the two names compare directly.
    const std::string owner = TestSupport::ShellOutput("dpkg -S /bin/ls | cut -d: -f1 | tr -d '\\n'");
    ExpectCleanChild([&] {
        auto package = CreatePackageAPT("/bin/ls", kAptSpecFile);
        EXPECT_EQ(Narrow(package->GetName()), owner);
        EXPECT_FALSE(Narrow(package->GetVersion()).empty());
    });
}

TEST_F(AptPackageSandboxTest, AnUnknownNameGivesEmptyFieldsAndErrorLines) {
    ExpectCleanChild([] {
        SetupTest::LogCapture log;
        auto package = CreatePackageAPT("agenttest-nosuch", kAptSpecName);
        // The name is kept as it was asked for, though apt-cache knows no such package.
        EXPECT_EQ(Narrow(package->GetName()), "agenttest-nosuch");
        // The loop leaves out property 0; the others must all be empty when there is no record to
        // read them from.
        for (int index = 1; index < kPropertyCount; ++index) {
            Processor::String text;
            package->GetProperty(index, text);
            EXPECT_EQ(Narrow(text), "") << index;
        }
        EXPECT_EQ(package->GetSize(), 0u);
        const std::vector<std::string> messages = log.Messages();
        EXPECT_TRUE(Logged(messages,
                           "Error after executing LANG=C apt-cache show --no-all-versions "
                           "'agenttest-nosuch' to get agenttest-nosuch package info:"));
        int attributeErrors = 0;
        for (const std::string& line : messages)
            if (line.find("attribute in empty apt-cache") != std::string::npos) ++attributeErrors;
        // One line for each attribute looked up in the record: version, maintainer, size and
        // description.
        EXPECT_EQ(attributeErrors, 4);

        // A capture of its own keeps the messages about the empty path apart from those of the
        // unknown name above.
        SetupTest::LogCapture empty;
        auto none = CreatePackageAPT("", kAptSpecFile);
        EXPECT_TRUE(Logged(empty.Messages(), "Cannot get provided package of empty path"));
    });
}

TEST_F(AptPackageSandboxTest, IsInstalledAsksDpkgForTheStatus) {
    ExpectCleanChild([] {
        SetupTest::LogCapture log;
        InstallMethodAPT method;
        EXPECT_TRUE(method.IsInstalled("coreutils"));
        EXPECT_FALSE(method.IsInstalled("agenttest-hello"));
        EXPECT_TRUE(Logged(log.Messages(), "Assume that package agenttest-hello is not installed"));
        bool internal = false;
        try {
            // An empty name is an error of the caller and throws, where an unknown package simply
            // counts as not installed.
            method.IsInstalled("");
        } catch (const InternalError&) {
            internal = true;
        }
        EXPECT_TRUE(internal);
    });
}

}  // namespace
