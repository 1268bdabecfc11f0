// PackageYUM against listings replayed by the yum fake of tests/fakes, and
// (YumPackageSandboxTest) against Debian's dnf over a createrepo_c repository, in the sandbox.

#include "packages/yum_package.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/text_conversion.h"
#include "setup/log_capture.h"
#include "support/scratch_dir.h"
#include "tool_test_support.h"

#ifndef MAKE_YUM_REPO
#error MAKE_YUM_REPO must name make_yum_repo.sh
#endif

namespace {

using TestSupport::ExpectCleanChild;
using ToolTest::Logged;
using ToolTest::Narrow;
using ToolTest::WithFakes;

// Builds one record in the layout of "yum info". Only the size text and the presence of the
// Release line vary, so a test can change one property while the other texts stay as
// ExpectTheListedTexts expects them. The description spans three lines whose continuations start
// with blanks and a colon, and an empty line closes the record.
std::string Listing(const std::string& size, bool withRelease = true) {
    return "Loaded plugins: fastestmirror\n"
           "Available Packages\n"
           "Name        : kernel-devel\n"
           "Arch        : x86_64\n"
           "Version     : 3.10.0\n" +
           std::string(withRelease ? "Release     : 1160.el7\n" : "") +
           "Size        : " + size + "\n"
           "Summary     : Development package for building kernel modules\n"
           "Description : This package provides kernel headers and makefiles\n"
           "            : sufficient to build modules\n"
           "            : against the kernel package.\n"
           "\n";
}

// The texts of Listing's record, each once.
void ExpectTheListedTexts(PackageYUM& package) {
    // The description is asked for first, so on a fresh package this getter is the one that sets
    // off the listing and the later ones must be answered from it. The three description lines
    // have to come back joined by single spaces, without the continuation colons.
    EXPECT_EQ(Narrow(package.GetDescription()),
              "This package provides kernel headers and makefiles sufficient to build modules "
              "against the kernel package.");
    EXPECT_EQ(Narrow(package.GetName()), "kernel-devel");
    EXPECT_EQ(Narrow(package.GetVersion()), "3.10.0");
    EXPECT_EQ(Narrow(package.GetRelease()), "1160.el7");
    EXPECT_EQ(Narrow(package.GetSummary()), "Development package for building kernel modules");
}

class YumPackageFakeTest : public testing::Test {
  protected:
    // Rewrites yum.out with the replayed output but leaves yum.log alone. The log therefore grows
    // across children started within one test, which matters when a test runs several of them and
    // then compares Calls().
    TestSupport::ChildOptions Options(const std::string& output) {
        ToolTest::WriteText(dir_.Path() + "/yum.out", output);
        return WithFakes({{"FAKE_YUM_OUTPUT", dir_.Path() + "/yum.out"},
                          {"FAKE_YUM_LOG", dir_.Path() + "/yum.log"}});
    }
    // Gives the arguments of each yum run, one line per run in order. The log is a file below
    // dir_, so it can be read inside the child as well as in the parent once the child has ended.
    std::vector<std::string> Calls() {
        return ToolTest::Lines(ToolTest::ReadText(dir_.Path() + "/yum.log"));
    }

    TestSupport::ScratchDir dir_{"yum-package"};
};

TEST_F(YumPackageFakeTest, SizesInMegabytesKilobytesAndBytes) {
    struct Case {
        const char* text;
        uint64_t bytes;
    };
    // An uppercase unit multiplies by powers of 1024: 1.5 M is 1.5 * 1048576 = 1572864 and 12 K is
    // 12 * 1024 = 12288. The lowercase k is not taken as a unit, so "512 k" stays 512, just like a
    // bare number of bytes.
    const Case cases[] = {{"1.5 M", 1572864}, {"12 K", 12288}, {"512 k", 512}, {"800", 800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The package is made inside the child because the fake's settings reach only the child's
        // environment. A new object for each case also keeps a size held from an earlier listing
        // out of the result.
        ExpectCleanChild([&] { EXPECT_EQ(CreatePackageYUM("kernel-devel", 0)->GetSize(), c.bytes); },
                         Options(Listing(c.text)));
    }
}

TEST_F(YumPackageFakeTest, AListingFillsThePropertiesOnceAndRunsNothingBefore) {
    ExpectCleanChild(
        [&] {
            // Construction must stay free of side effects: the log is checked before any getter
            // has run. The getters that follow share one listing, which the single log line after
            // the child confirms.
            auto package = CreatePackageYUM("kernel-devel", kYumSpecName);
            EXPECT_TRUE(Calls().empty());  // made without running yum
            ExpectTheListedTexts(*package);
            EXPECT_EQ(Narrow(package->GetFullName()), "kernel-devel-3.10.0-1160.el7");
            EXPECT_STREQ(package->GetInstallTarget(), "kernel-devel");
            EXPECT_FALSE(package->IsRpmFile());
        },
        Options(Listing("1.5 M")));
    // The cache first; it answered, so the repositories were never asked.
    EXPECT_EQ(Calls(), std::vector<std::string>{"-C info kernel-devel"});
}

TEST_F(YumPackageFakeTest, APackageOfTwoArchitecturesTakesTheFirstRecord) {
    std::string second = Listing("2.5 M");
    // Cuts the plugin and heading lines, so that the second record follows the first directly
    // under the same "Available Packages" heading, as it does for a package listed in two
    // architectures.
    second.erase(0, second.find("Name"));
    const std::pair<const char*, const char*> changes[] = {
        {"x86_64", "i686"}, {"Development package", "Package"}, {"This package", "It"}};
    // Each replacement changes the first match only, and the searched text has to exist in
    // Listing, since replace throws when find gives npos. Architecture, summary and description
    // then differ between the records, so a text taken from or extended by the second one shows
    // up.
    for (const auto& [from, to] : changes) second.replace(second.find(from), std::strlen(from), to);
    ExpectCleanChild(
        [&] {
            auto package = CreatePackageYUM("kernel-devel", kYumSpecName);
            ExpectTheListedTexts(*package);
            // The second record says 2.5 M, which would be 2621440; 1572864 is the 1.5 M of the
            // first.
            EXPECT_EQ(package->GetSize(), 1572864u);
        },
        Options(Listing("1.5 M") + second));
    EXPECT_EQ(Calls(), std::vector<std::string>{"-C info kernel-devel"});
}

TEST_F(YumPackageFakeTest, AMissingReleaseIsListedOnceMoreThenHeldEmpty) {
    ExpectCleanChild(
        [&] {
            auto package = CreatePackageYUM("kernel-devel", kYumSpecName);
            EXPECT_EQ(Narrow(package->GetVersion()), "3.10.0");
            // The version came from the first listing. The empty release makes this call list once
            // more, and the repeated call below must accept the empty value without a third run,
            // hence exactly two log lines.
            EXPECT_EQ(Narrow(package->GetRelease()), "");
            EXPECT_EQ(Narrow(package->GetRelease()), "");
            // The second listing did not extend the texts of the first.
            EXPECT_EQ(Narrow(package->GetSummary()),
                      "Development package for building kernel modules");
        },
        Options(Listing("800", false)));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"-C info kernel-devel", "-C info kernel-devel"}));
}

TEST_F(YumPackageFakeTest, WhatprovidesTakesTheFirstLineOfEachBlockNeverAMirrorError) {
    // The lines before the first empty line contain colons too, so a colon alone cannot mark a
    // package line. Two blocks follow, with releases 1160 and 1160.2; the install target has to
    // come from the first block, and neither "Repo" nor "Provides" may be mistaken for a name.
    const std::string output =
        "Could not retrieve mirrorlist http://mirrorlist.example/?release=7 error was\n"
        "14: PYCURL ERROR 6 - \"Could not resolve host: mirrorlist.example\"\n"
        " * base: mirror.example\n"
        "\n"
        "kernel-devel-3.10.0-1160.el7.x86_64 : Development package for building kernel modules\n"
        "Repo        : base\n"
        "Matched from:\n"
        "Provides    : kernel-devel-uname-r = 3.10.0-1160.el7.x86_64\n"
        "\n"
        "kernel-devel-3.10.0-1160.2.el7.x86_64 : Development package\n"
        "Repo        : updates\n";
    ExpectCleanChild(
        [&] {
            // The capture lives in the child because the messages are logged there; the parent's
            // log would not see them.
            SetupTest::LogCapture log;
            auto package = CreatePackageYUM("kernel-devel-uname-r = 3.10.0", kYumSpecCapability);
            EXPECT_STREQ(package->GetInstallTarget(), "kernel-devel-3.10.0-1160.el7.x86_64");
            EXPECT_TRUE(Logged(log.Messages(),
                               "Resolved package that provides (kernel-devel-uname-r = 3.10.0), "
                               "the name is kernel-devel-3.10.0-1160.el7.x86_64"));
        },
        Options(output));
    const std::vector<std::string> calls = Calls();
    // Only the first two calls are pinned: the cached search for the capability, then the listing
    // of the full name it gave. The minimum is asserted first so that the indexing below stays in
    // range.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "-q -C whatprovides kernel-devel-uname-r = 3.10.0");
    EXPECT_EQ(calls[1], "-C info kernel-devel-3.10.0-1160.el7.x86_64");
}

TEST_F(YumPackageFakeTest, AnUnknownSpecTypeLogsOnceAndListsNothing) {
    ExpectCleanChild(
        [&] {
            SetupTest::LogCapture log;
            // 7 stands for a type the package does not know. Three getters are called on it, yet
            // the message may appear only once, so the failed resolution has to be remembered
            // rather than repeated by each getter.
            auto package = CreatePackageYUM("kernel-devel", 7);
            EXPECT_STREQ(package->GetInstallTarget(), "");
            EXPECT_EQ(Narrow(package->GetSummary()), "");
            EXPECT_EQ(package->GetSize(), 0u);
            int lines = 0;
            for (const std::string& line : log.Messages())
                if (line.find("unknown spec type") != std::string::npos) ++lines;
            EXPECT_EQ(lines, 1);
        },
        Options(Listing("800")));
    EXPECT_TRUE(Calls().empty());
}

// ---- dnf, in the sandbox ----

class YumPackageSandboxTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Checked before anything else because a fatal assertion leaves this function at once, so
        // outside the sandbox neither the repository script nor the installation runs.
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "rewrites /etc/yum.repos.d: run it in the sandbox";
        ASSERT_EQ(std::system(MAKE_YUM_REPO " /var/tmp/agenttest-yum"), 0);
        // 1.2-3 installed, 1.3-1 available.
        ASSERT_EQ(std::system("yum -q -y install agenttest-hello-1.2-3.noarch >/dev/null 2>&1"), 0);
    }
    void SetUp() override {
        log_ = dir_.Path() + "/yum.log";
        // The fakes are not put in place here, so the real tool answers; this variable only names
        // the log that Calls() reads.
        options_.env = {{"AGENT_YUM_LOG", log_}};
    }
    std::vector<std::string> Calls() { return ToolTest::Lines(ToolTest::ReadText(log_)); }

    TestSupport::ScratchDir dir_{"yum-sandbox"};
    std::string log_;
    TestSupport::ChildOptions options_;
};

TEST_F(YumPackageSandboxTest, AnInstalledAndAvailablePackageTakesTheInstalledSection) {
    ExpectCleanChild(
        [] {
            auto package = CreatePackageYUM("agenttest-hello", kYumSpecName);
            // The listing holds both 1.2-3 and 1.3-1. Version and release must both come from the
            // installed record, not be mixed with the available one.
            EXPECT_EQ(Narrow(package->GetVersion()), "1.2");
            EXPECT_EQ(Narrow(package->GetRelease()), "3");
            EXPECT_EQ(Narrow(package->GetSummary()), "Test package of the setup");
            EXPECT_EQ(Narrow(package->GetDescription()),
                      "A test package whose description runs over two lines.");
        },
        options_);
}

TEST_F(YumPackageSandboxTest, AFileResolvesThroughWhatprovidesCacheFirst) {
    ExpectCleanChild(
        [] {
            auto package = CreatePackageYUM("/usr/share/agenttest/agenttest-spare.txt",
                                            kYumSpecCapability);
            // Resolved to the full name, which the listing's "Name" line then replaces.
            EXPECT_STREQ(package->GetInstallTarget(), "agenttest-spare");
            EXPECT_EQ(Narrow(package->GetName()), "agenttest-spare");
            EXPECT_EQ(Narrow(package->GetVersion()), "0.9");
        },
        options_);
    const std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "-q -C whatprovides /usr/share/agenttest/agenttest-spare.txt");
    bool repositoriesAfter = false;
    // Starts at 1 because the cached search was checked above. What follows depends on the state
    // of the cache: if it knew the file, the full name is listed next; if not, the same search is
    // repeated without -C. Either call is accepted.
    for (size_t i = 1; i < calls.size(); ++i)
        repositoriesAfter |= calls[i] == "-q whatprovides /usr/share/agenttest/agenttest-spare.txt" ||
                             calls[i] == "-C info agenttest-spare-0.9-1.noarch";
    EXPECT_TRUE(repositoriesAfter) << calls.size();
}

}  // namespace
