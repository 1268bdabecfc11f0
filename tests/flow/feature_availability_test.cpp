// The install context's decision tables over pairs of installed and current products, the
// feature rules over recorded names and install lists, the Virtuozzo SDK test over listings
// replayed by the yum fake, and (FeatureAvailabilitySandboxTest) the marker files and
// "/etc/oratab" written in the sandbox.

#include "flow/feature_availability.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "distro_flags.h"
#include "flow/compatibility_checks.h"
#include "packages/install_transaction.h"
#include "packages/package_rpm.h"
#include "setup/installer_error.h"
#include "setup/log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

#ifndef FAKES_DIR
#error FAKES_DIR must name tests/fakes
#endif

namespace {

using TestSupport::ExpectCleanChild;

// The tables below are built around 25.5.40077: build 40076 is the nearest older product and 40078
// the nearest newer one.
constexpr ProductInfo kThisProgram{AB_CLOUD, 25, 5, 40077, VENDOR_VELTRANO};
// Stands for an empty system. The edition AB_NONE is what VersionTests expects IsNothingInstalled
// to go by.
constexpr ProductInfo kNothing{AB_NONE, 0, 0, 0, VENDOR_NONE};

// The vendor defaults to that of kThisProgram, so a table row names a vendor only where the vendor
// is what it tests.
ProductInfo Product(int32_t edition, int32_t major, int32_t minor, int32_t build,
                    int32_t vendor = VENDOR_VELTRANO) {
    return {edition, major, minor, build, vendor};
}

// Text for SCOPED_TRACE, so that a failing row of a table can be told from its neighbours. Edition
// and vendor appear as their numbers: a cloud 24.10.38801 reads as the edition number, then
// "24.10.38801", then "v" and the vendor number.
std::string Describe(const ProductInfo& info) {
    return std::to_string(info.edition) + " " + std::to_string(info.major) + "." +
           std::to_string(info.minor) + "." + std::to_string(info.build) + " v" +
           std::to_string(info.vendor);
}

// One row of an incompatibility table: whether the current program must refuse to go over the
// installed product.
struct PairCase {
    ProductInfo installed;
    ProductInfo current;
    bool expected;
};

// The current program stays fixed and only the installed product varies. For the cloud edition the
// version order decides: build 40076 passes and 40078 is refused as newer. The standalone edition
// goes by ranges instead: 12.5 and 15.0 pass, 16.0 and 23.1 are refused, and 24.1 passes again, as
// does 26.0 although it is above 25.5. Of the vendors tried on 24.10.38801, only VENDOR_ORLENTA is
// refused.
TEST(InstallContextTest, IncompatibilityOverThisProgram) {
    const PairCase cases[] = {
        {kNothing, kThisProgram, false},
        {kThisProgram, kThisProgram, false},  // reinstalling the same version
        {Product(AB_CLOUD, 24, 10, 38801), kThisProgram, false},
        {Product(AB_CLOUD, 25, 5, 40076), kThisProgram, false},
        {Product(AB_CLOUD, 25, 5, 40078), kThisProgram, true},  // newer build
        {Product(AB_CLOUD, 26, 1, 0), kThisProgram, true},      // downgrade
        {Product(AB_CLOUD, 12, 0, 100), kThisProgram, false},
        {Product(AB_CLOUD, 24, 10, 38801, VENDOR_ORLENTA), kThisProgram, true},
        {Product(AB_CLOUD, 24, 10, 38801, VENDOR_NONE), kThisProgram, false},
        {Product(AB_CLOUD, 24, 10, 38801, VENDOR_QUILLON), kThisProgram, false},
        {Product(AB_UNKNOWN, 24, 10, 38801), kThisProgram, true},
        {Product(AB_ADVANCED, 12, 5, 21670), kThisProgram, true},
        {Product(AB_ADVANCED, 24, 10, 38801), kThisProgram, true},
        {Product(AB_QUILLON, 24, 10, 38801), kThisProgram, true},
        {Product(AB_QUILLON, 12, 5, 30000), kThisProgram, true},
        {Product(AB_STANDALONE, 11, 7, 100), kThisProgram, true},
        {Product(AB_STANDALONE, 12, 5, 21670), kThisProgram, false},
        {Product(AB_STANDALONE, 15, 0, 100), kThisProgram, false},
        {Product(AB_STANDALONE, 16, 0, 100), kThisProgram, true},
        {Product(AB_STANDALONE, 23, 1, 100), kThisProgram, true},
        {Product(AB_STANDALONE, 24, 1, 100), kThisProgram, false},
        {Product(AB_STANDALONE, 26, 0, 100), kThisProgram, false},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(Describe(c.installed));
        // Incompatibility is asked here with no recorded features and a local install, so only the
        // two products can decide the answer.
        EXPECT_EQ(InstallContext(c.installed, {}, c.current, false).IsIncompatibleInstalled(),
                  c.expected);
    }
}

// Here the current program varies too, because the allowed steps depend on its edition. Rows come
// in pairs on both sides of a limit, so a limit moved by one build makes a row fail.
TEST(InstallContextTest, IncompatibilityOverOtherCurrentEditions) {
    // Version 13.0.1 lies under the installed 13.1.0 of the table although its build number is
    // higher: the minor number is compared before the build.
    const ProductInfo quillon13 = Product(AB_QUILLON, 13, 0, 1);
    const ProductInfo advanced16 = Product(AB_ADVANCED, 16, 0, 1);
    const ProductInfo advanced125 = Product(AB_ADVANCED, 12, 5, 30000);
    const ProductInfo standalone15 = Product(AB_STANDALONE, 15, 0, 30000);
    const ProductInfo orlenta = Product(AB_CLOUD, 25, 0, 1, VENDOR_ORLENTA);
    // The two build limits differ in kind. For quillon13 the limit itself is enough: 12.5.12730
    // passes and 12.5.12729 is refused. For advanced16 the build must be above the limit:
    // 15.0.28035 passes and 15.0.28034 is refused. In both groups a standalone product with a high
    // enough build is still refused, so the edition counts as well as the number.
    const PairCase cases[] = {
        // To the hardened edition only from an advanced 12.5.12730 or later.
        {Product(AB_ADVANCED, 12, 5, 12730), quillon13, false},
        {Product(AB_ADVANCED, 12, 5, 12729), quillon13, true},
        {Product(AB_STANDALONE, 12, 5, 20000), quillon13, true},
        {Product(AB_QUILLON, 12, 6, 1), quillon13, false},
        {Product(AB_QUILLON, 13, 1, 0), quillon13, true},  // downgrade of the same edition
        {Product(AB_ADVANCED, 11, 0, 1), quillon13, true},  // two major steps
        // An advanced edition after 15 needs an advanced 15 after build 28034 or later.
        {Product(AB_ADVANCED, 15, 0, 28035), advanced16, false},
        {Product(AB_ADVANCED, 15, 0, 28034), advanced16, true},
        {Product(AB_STANDALONE, 15, 0, 29000), advanced16, true},
        {Product(AB_ADVANCED, 12, 5, 1), advanced16, true},
        // 11 to 12 only from 11.5.
        {Product(AB_ADVANCED, 11, 4, 1), advanced125, true},
        {Product(AB_ADVANCED, 11, 5, 1), advanced125, false},
        {Product(AB_STANDALONE, 12, 0, 1), advanced125, false},
        {Product(AB_ADVANCED, 12, 5, 30001), advanced125, true},
        // 12 to 15 is an allowed jump; an advanced product is never downgraded to standalone.
        {Product(AB_STANDALONE, 12, 5, 1), standalone15, false},
        {Product(AB_ADVANCED, 12, 5, 1), standalone15, true},
        // The vendor rule of an Orlenta program.
        {Product(AB_CLOUD, 24, 0, 1, VENDOR_VELTRANO), orlenta, true},
        {Product(AB_CLOUD, 24, 0, 1, VENDOR_NONE), orlenta, false},
        {Product(AB_CLOUD, 24, 0, 1, VENDOR_ORLENTA), orlenta, false},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(Describe(c.installed) + " -> " + Describe(c.current));
        EXPECT_EQ(InstallContext(c.installed, {}, c.current, false).IsIncompatibleInstalled(),
                  c.expected);
    }
}

// Checks two separate questions on the same rows: whether the installed product differs from this
// program, and whether it is too old to update itself. A row can be another version and still be
// able to update, as 12.5.21670 is.
TEST(InstallContextTest, VersionTests) {
    struct Case {
        ProductInfo installed;
        bool other;
        bool autoUpdateUnsupported;
    };
    // Support for automatic updates does not simply grow with the version. Within 12 it starts at
    // 12.5.21670, so 21669 is refused, 12.4.99999 is refused despite its high build, and 12.6.0
    // passes despite its low one. Versions 13.0 and 14.2 are refused again and 15.0 passes. The
    // standalone row with the same numbers as this program shows that the edition is compared too.
    const Case cases[] = {
        {kNothing, false, false},
        {kThisProgram, false, false},
        {Product(AB_CLOUD, 25, 5, 40077, VENDOR_NONE), false, false},  // the vendor is not compared
        {Product(AB_STANDALONE, 25, 5, 40077), true, false},
        {Product(AB_CLOUD, 12, 5, 21669), true, true},
        {Product(AB_CLOUD, 12, 5, 21670), true, false},
        {Product(AB_CLOUD, 12, 4, 99999), true, true},
        {Product(AB_CLOUD, 12, 6, 0), true, false},
        {Product(AB_CLOUD, 11, 9, 0), true, true},
        {Product(AB_CLOUD, 13, 0, 0), true, true},
        {Product(AB_CLOUD, 14, 2, 0), true, true},
        {Product(AB_CLOUD, 15, 0, 0), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.installed));
        const InstallContext context(c.installed, {}, kThisProgram, false);
        EXPECT_EQ(context.IsOtherVersionInstalled(), c.other);
        EXPECT_EQ(context.IsAutoUpdateUnsupported(), c.autoUpdateUnsupported);
        // The expected value comes from the row itself: only the kNothing row has the edition
        // AB_NONE.
        EXPECT_EQ(context.IsNothingInstalled(), c.installed.edition == AB_NONE);
        EXPECT_FALSE(context.IsUpgradeToQuillon());
    }
    // The upgrade to this edition needs an installed product of another edition: advanced 12.5.1
    // counts, while an older product of the same edition and an empty system do not.
    const ProductInfo quillon = Product(AB_QUILLON, 13, 0, 1);
    EXPECT_TRUE(InstallContext(Product(AB_ADVANCED, 12, 5, 1), {}, quillon, false)
                    .IsUpgradeToQuillon());
    EXPECT_FALSE(InstallContext(Product(AB_QUILLON, 12, 5, 1), {}, quillon, false)
                     .IsUpgradeToQuillon());
    EXPECT_FALSE(InstallContext(kNothing, {}, quillon, false).IsUpgradeToQuillon());
}

// Each row is asked twice, once with RestorviaAgent recorded and once with nothing recorded. The
// difference shows which answers come from the record and which from the product versions alone.
TEST(InstallContextTest, InstalledFeaturesAndAgent) {
    struct Case {
        ProductInfo installed;
        ProductInfo current;
        bool remote;
        bool featureInstalled;  // "RestorviaAgent" recorded
        // Holds when the product pair alone proves the agent, so it is expected in both contexts.
        // In the rows that set it, featureInstalled is false: the 12.0 agent is known to be there,
        // but its record is not used.
        bool agentInstalled;    // nothing recorded
    };
    const ProductInfo standalone12 = Product(AB_STANDALONE, 12, 0, 2);
    const ProductInfo standalone125 = Product(AB_STANDALONE, 12, 5, 1);
    const ProductInfo advanced125 = Product(AB_ADVANCED, 12, 5, 1);
    // A record counts only if the installed and current products fit together. With advanced
    // 12.5.1 as the current program, a recorded agent of 12.4.1 counts as installed, while that of
    // 12.0.1 is ignored and the agent is found through the version instead. The remote flag alone
    // separates the two rows of cloud 12.0.1 under standalone 12.5.1.
    const Case cases[] = {
        // This program: only an older compatible cloud product keeps its features.
        {Product(AB_CLOUD, 24, 10, 38801), kThisProgram, false, true, false},
        {kThisProgram, kThisProgram, false, false, false},
        {Product(AB_CLOUD, 26, 1, 0), kThisProgram, false, false, false},
        {Product(AB_STANDALONE, 15, 0, 1), kThisProgram, false, false, false},
        {kNothing, kThisProgram, false, false, false},
        // A standalone program: over standalone unless 11 to 12; over another edition only
        // for a remote install.
        {Product(AB_STANDALONE, 12, 0, 1), standalone12, false, true, false},
        {Product(AB_STANDALONE, 11, 5, 1), standalone12, false, false, false},
        {Product(AB_CLOUD, 12, 0, 1), standalone125, true, true, false},
        {Product(AB_CLOUD, 12, 0, 1), standalone125, false, false, false},
        // An advanced program: over advanced, except 11 to 12 and a 12.0 under a later 12.4;
        // a 12.0 agent of these editions counts as installed without a record.
        {Product(AB_ADVANCED, 12, 4, 1), advanced125, false, true, false},
        {Product(AB_ADVANCED, 12, 0, 1), advanced125, false, false, true},
        {Product(AB_STANDALONE, 12, 0, 1), advanced125, false, false, true},
        {Product(AB_ADVANCED, 11, 5, 1), Product(AB_ADVANCED, 12, 0, 5), false, false, false},
        // The hardened edition over an advanced product.
        {Product(AB_ADVANCED, 12, 5, 13000), Product(AB_QUILLON, 13, 0, 1), false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.installed) + " -> " + Describe(c.current));
        const InstallContext recorded(c.installed, {"RestorviaAgent"}, c.current, c.remote);
        EXPECT_EQ(recorded.IsFeatureInstalled("RestorviaAgent"), c.featureInstalled);
        // Either source is enough for the agent: a record that counts, or the version rule.
        EXPECT_EQ(recorded.IsAgentInstalled(), c.featureInstalled || c.agentInstalled);
        EXPECT_FALSE(recorded.IsFeatureInstalled("StorageServer"));  // not recorded
        // With an empty record no feature can be installed, so what is left of IsAgentInstalled is
        // the version rule alone.
        const InstallContext unrecorded(c.installed, {}, c.current, c.remote);
        EXPECT_FALSE(unrecorded.IsFeatureInstalled("RestorviaAgent"));
        EXPECT_EQ(unrecorded.IsAgentInstalled(), c.agentInstalled);
    }
}

// IsFeatureAllowed looks at the names and the two products only. What the system must have for a
// feature is the matter of IsFeatureAvailable, tested further down.
TEST(FeatureRulesTest, AllowedFeatures) {
    struct Case {
        ProductInfo installed;
        std::set<std::string> names;
        std::string feature;
        bool allowed;
    };
    const ProductInfo cloud24 = Product(AB_CLOUD, 24, 10, 38801);
    // ManagementConsole is the name that matters here: with it the upgrade is offered
    // VeltranoCentralizedManagementServer, and the row that records only RestorviaAgent is not.
    const std::set<std::string> recorded = {"RestorviaAgent", "ManagementConsole"};
    // Whether anything is recorded changes the rule of an upgrade. Over cloud 24.10.38801 with an
    // empty record OracleAgentFeature is allowed; once the record holds RestorviaAgent and
    // ManagementConsole but not Oracle, it is refused. A keep-only feature such as
    // MySQLAgentFeature needs its own record: a reinstall that has it keeps it, and StorageServer
    // beside it stays refused.
    const Case cases[] = {
        // A fresh install offers everything but the keep-only features.
        {kNothing, {}, "RestorviaAgent", true},
        {kNothing, {}, "StorageServer", false},
        {kNothing, {}, "AtpScanService", false},
        {kNothing, {}, "MySQLAgentFeature", false},
        // A reinstall, or an upgrade without records, keeps the keep-only ones it has.
        {kThisProgram, {"MySQLAgentFeature"}, "MySQLAgentFeature", true},
        {kThisProgram, {"MySQLAgentFeature"}, "StorageServer", false},
        {kThisProgram, {"MySQLAgentFeature"}, "OracleAgentFeature", true},
        {cloud24, {}, "StorageServer", false},
        {cloud24, {}, "OracleAgentFeature", true},
        // An upgrade with records offers what was installed and the successors of it.
        {cloud24, recorded, "RestorviaAgent", true},
        {cloud24, recorded, "MySQLAgentFeature", false},
        {cloud24, recorded, "OracleAgentFeature", false},
        {cloud24, recorded, "VeltranoCentralizedManagementServer", true},
        {cloud24, {"RestorviaAgent", "MySQLAgentFeature"}, "MySQLAgentFeature", true},
        {cloud24, {"RestorviaAgent"}, "VeltranoCentralizedManagementServer", false},
        // The Virtuozzo feature over a cloud 12.0 agent.
        {Product(AB_CLOUD, 12, 0, 500), {"RestorviaAgent"}, "VeruzAzaVUV", true},
        {Product(AB_CLOUD, 12, 5, 500), {"RestorviaAgent"}, "VeruzAzaVUV", false},
        {Product(AB_STANDALONE, 12, 0, 500), {"RestorviaAgent"}, "VeruzAzaVUV", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.installed) + " " + c.feature);
        EXPECT_EQ(IsFeatureAllowed(c.feature, InstallContext(c.installed, c.names, kThisProgram,
                                                             false)),
                  c.allowed);
    }
}

// Runs in the test process itself, without UseDistroFlags or marker files, because over another
// version the record decides before the system would be looked at.
TEST(FeatureRulesTest, AnUpgradeOffersTheAllowedFeaturesWithoutLookingAtTheSystem) {
    // Another version installed: the markers and the distribution are not asked.
    const InstallContext context(Product(AB_CLOUD, 24, 10, 38801),
                                 {"OracleAgentFeature", "DudorOzeDudarar", "VeruzAzaVUV"},
                                 kThisProgram, false);
    // These are the features that on a fresh install need a file or the distribution. Here it is
    // enough that each is recorded.
    for (const char* feature : {"OracleAgentFeature", "DudorOzeDudarar", "VeruzAzaVUV"})
        EXPECT_TRUE(IsFeatureAvailable(feature, context)) << feature;
    EXPECT_FALSE(IsFeatureAvailable("MySQLAgentFeature", context));
    const InstallContext fresh(kNothing, {}, kThisProgram, false);
    // A null name stands for no particular feature: it is refused over another version and
    // accepted on a fresh install. The cast gives the null pointer the type const char*.
    EXPECT_FALSE(IsFeatureAvailable(static_cast<const char*>(nullptr), context));
    EXPECT_TRUE(IsFeatureAvailable(static_cast<const char*>(nullptr), fresh));
    // StorageServer is keep-only, so a fresh install stops at the allowed rule.
    EXPECT_FALSE(IsFeatureAvailable("StorageServer", fresh));
}

// RunUpgradeTests reports a refusal by throwing FatalError and returns normally otherwise, so each
// case compares the text of the error. The texts also show the order of the tests when more than
// one would refuse.
TEST(UpgradeTestsTest, IncompatibleThenTooOldThenTheHardenedEditionQuestion) {
    // Turns the outcome into one string: the description of the error, or "passed" if nothing was
    // thrown. An exception of another type is not caught here and fails the test.
    const auto description = [](const InstallContext& context) -> std::string {
        try {
            RunUpgradeTests(context);
        } catch (const FatalError& error) {
            return error.Description();
        }
        return "passed";
    };
    EXPECT_EQ(description(InstallContext(Product(AB_ADVANCED, 24, 1, 1), {}, kThisProgram, false)),
              "There are Veltrano products or components that are incompatible with the one that "
              "you are going to install. Please uninstall them and restart the installation.");
    // This product is one build under the limit, and it is compatible, so the run gets as far as
    // the second test. The message names the installed version and the limit.
    EXPECT_EQ(description(InstallContext(Product(AB_CLOUD, 12, 5, 21669), {}, kThisProgram, false)),
              "This agent (version 12.5.21669) does not support automatic updates. You can update "
              "it only manually. Automatic updates are supported by agents with version "
              "12.5.21670 or later.");
    // Incompatible and too old: the incompatibility is told.
    EXPECT_EQ(description(InstallContext(Product(AB_STANDALONE, 11, 7, 1), {}, kThisProgram, false))
                  .substr(0, 9),
              "There are");
    EXPECT_EQ(description(InstallContext(Product(AB_CLOUD, 24, 10, 38801), {}, kThisProgram, false)),
              "passed");
    EXPECT_EQ(description(InstallContext(kNothing, {}, kThisProgram, false)), "passed");
    // Unattended, the question of the hardened edition goes on.
    EXPECT_EQ(description(InstallContext(Product(AB_ADVANCED, 12, 5, 30000), {},
                                         Product(AB_QUILLON, 13, 0, 1), false)),
              "passed");
}

// A transaction whose install list holds packages of the names.
struct ListFixture {
    // Only the names vary: each package gets version 1.0 and release 1 and empty last data, since
    // the rules tested here look for names in the install list.
    explicit ListFixture(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            // The same descriptor goes into the manager's list and into the transaction, so both
            // know one object for each package.
            manager->packages.push_back(new PackageDescr(Processor::String::FromNarrow(name.c_str()),
                                                         Processor::String::FromNarrow("1.0"),
                                                         Processor::String::FromNarrow("1"), {}));
            transaction.AddPackage(manager->packages.back());
        }
    }
    // The manager must be declared before the transaction: members are initialised in the order of
    // declaration, and the transaction's initialiser uses it. Both exist before the constructor
    // body fills them.
    std::shared_ptr<PackageManager> manager = std::make_shared<PackageManager>();
    InstallTransaction transaction{manager, nullptr};
};

// Two questions about one install list of RestorviaAgent and OracleAgentFeature. A feature is new
// if it is in the list and does not count as installed; its registration needs an update if it is
// in the list and some product is already there.
TEST(FeatureRulesTest, NewlyInstalledAndRegistrationUpdates) {
    ListFixture list({"RestorviaAgent", "OracleAgentFeature"});
    const InstallContext upgrade(Product(AB_CLOUD, 24, 10, 38801), {"RestorviaAgent"},
                                 kThisProgram, false);
    // Over 24.10.38801 the agent is recorded and so not new, and Oracle is in the list without a
    // record and so new. StorageServer has no record either, but it is not in the list, so it is
    // not new.
    EXPECT_FALSE(IsFeatureNewlyInstalled("RestorviaAgent", upgrade, list.transaction));
    EXPECT_TRUE(IsFeatureNewlyInstalled("OracleAgentFeature", upgrade, list.transaction));
    EXPECT_FALSE(IsFeatureNewlyInstalled("StorageServer", upgrade, list.transaction));
    EXPECT_TRUE(IsRegistrationUpdateNeeded("RestorviaAgent", upgrade, list.transaction));
    EXPECT_FALSE(IsRegistrationUpdateNeeded("StorageServer", upgrade, list.transaction));

    // A reinstall counts every chosen feature as new.
    const InstallContext reinstall(kThisProgram, {"RestorviaAgent"}, kThisProgram, false);
    // The agent is recorded here too, but a record does not count when the installed product is
    // this very version, as InstalledFeaturesAndAgent shows. So the agent is new and its
    // registration needs an update at the same time.
    EXPECT_TRUE(IsFeatureNewlyInstalled("RestorviaAgent", reinstall, list.transaction));
    EXPECT_TRUE(IsRegistrationUpdateNeeded("RestorviaAgent", reinstall, list.transaction));

    const InstallContext fresh(kNothing, {}, kThisProgram, false);
    EXPECT_TRUE(IsFeatureNewlyInstalled("RestorviaAgent", fresh, list.transaction));
    // With nothing installed there is no earlier registration to update, although the agent is in
    // the list.
    EXPECT_FALSE(IsRegistrationUpdateNeeded("RestorviaAgent", fresh, list.transaction));
}

// ---- rules that ask the distribution flags (and the yum fake), each in a child ----

class DistroFeatureTest : public testing::Test {
  protected:
    // Child options with the fakes first on PATH and the yum fake replaying the listing.
    TestSupport::ChildOptions Fakes(const std::string& listing) {
        // The file is rewritten on each call, so a loop over versions gives each child its own
        // listing. The temporary stream closes at the end of the statement, which puts the text on
        // disk before the child starts.
        std::ofstream(dir_.Path() + "/yum.out") << listing;
        TestSupport::ChildOptions options;
        // The fakes directory comes first on PATH so that its yum is found before a real one; the
        // system directories stay for the other tools.
        options.env = {{"PATH", std::string(FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                       {"FAKE_YUM_OUTPUT", dir_.Path() + "/yum.out"},
                       {"FAKE_YUM_LOG", dir_.Path() + "/yum.log"}};
        return options;
    }
    // A log that was never written cannot be opened and reads as an empty string, so comparing
    // with "" means that yum was not run.
    std::string YumCalls() {
        std::ifstream in(dir_.Path() + "/yum.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Has the layout of an answer to "yum info", with only the version left open. The neutral
    // fields around it make sure that the version must be picked out by its name.
    static std::string SdkListing(const std::string& version) {
        return "Installed Packages\n"
               "Name        : parallels-virtualization-sdk\n"
               "Arch        : x86_64\n"
               "Version     : " + version + "\n"
               "Release     : 1.vz7\n"
               "Size        : 12 M\n"
               "Summary     : Virtualization SDK\n"
               "Description : Virtualization SDK\n"
               "\n";
    }

    // googletest makes a new fixture object for each test, so each has its own directory object.
    // It holds the bundle, the temporary root, the listing and the log of yum calls.
    TestSupport::ScratchDir dir_{"feature-rules"};
};

// The distribution flags are read once per process, so each version is checked in a child that
// sets the bundle before its first question. The parent can still read the calls afterwards,
// because the fake logs them to a file.
TEST_F(DistroFeatureTest, VirtualizationSdkVersions) {
    const std::string bundle = FlowTest::MakeFlagsBundle(dir_.Path(), "LV_VIRTUOZZO_LINUX");
    struct Case {
        const char* version;
        bool outdated;
    };
    // The limit depends on the major number: 6.10 for 6 and 7.13 for 7, so 7.12 is outdated
    // although it is above 6.10. The parts are compared as whole numbers: 6.10 is newer than 6.9,
    // which a comparison as decimal fractions would turn round. A bare "7" counts as outdated, and
    // the third part of 6.10.3 does no harm.
    const Case cases[] = {{"6.9", true},   {"6.10", false}, {"7.12", true},  {"7.13", false},
                          {"5.5", true},   {"7", true},     {"6.10.3", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ExpectCleanChild(
            [&] {
                FlowTest::UseDistroFlags(bundle, dir_.Path());
                EXPECT_TRUE(IsVirtuozzoSystem());
                EXPECT_EQ(CheckVirtualizationSdk(), c.outdated);
            },
            Fakes(SdkListing(c.version)));
    }
    EXPECT_NE(YumCalls().find("info parallels-virtualization-sdk.x86_64"), std::string::npos)
        << YumCalls();

    // A package yum does not know.
    ExpectCleanChild(
        [&] {
            FlowTest::UseDistroFlags(bundle, dir_.Path());
            SetupTest::LogCapture log;
            // An empty listing means the package is not installed. That is not the same as
            // outdated: the answer is false, and the log line is the only trace of it.
            EXPECT_FALSE(CheckVirtualizationSdk());
            EXPECT_NE(log.Text().find(":parallels-virtualization-sdk.x86_64 is missing\n"),
                      std::string::npos)
                << log.Text();
        },
        Fakes(""));
}

// The listing holds 6.9, which would count as outdated if it were read. The false answers together
// with the empty call log show that the distribution is tested before yum is run.
TEST_F(DistroFeatureTest, OffVirtuozzoTheSdkIsNeverAskedAndTheNoticeIsDue) {
    const std::string bundle = FlowTest::MakeFlagsBundle(dir_.Path(), "LV_USE_YUM_INSTALL");
    ExpectCleanChild(
        [&] {
            FlowTest::UseDistroFlags(bundle, dir_.Path());
            EXPECT_FALSE(IsVirtuozzoSystem());
            EXPECT_FALSE(CheckVirtualizationSdk());
            // The lists differ only in VeruzAzaVUV, so that feature is what makes the notice due.
            ListFixture with({"RestorviaAgent", "VeruzAzaVUV"});
            ListFixture without({"RestorviaAgent"});
            EXPECT_TRUE(NeedsVirtualizationSdkNotice(with.transaction));
            EXPECT_FALSE(NeedsVirtualizationSdkNotice(without.transaction));
            EXPECT_FALSE(IsVirtualizationSdkOutdated(with.transaction));
            const InstallContext fresh(kNothing, {}, kThisProgram, false);
            // The question is due only on a fresh install with false as the second argument:
            // passing true there suppresses it, and so does an installed product.
            EXPECT_TRUE(ShouldAskEnhancedSecurity(fresh, false));
            EXPECT_FALSE(ShouldAskEnhancedSecurity(fresh, true));
            const InstallContext upgrade(Product(AB_CLOUD, 24, 10, 38801), {}, kThisProgram, false);
            EXPECT_FALSE(ShouldAskEnhancedSecurity(upgrade, false));
        },
        Fakes(SdkListing("6.9")));
    EXPECT_EQ(YumCalls(), "");
}

// Same feature as in the test before, now on Virtuozzo: the notice is never due for this list, and
// the SDK version decides both the outdated answer and whether the feature is offered.
TEST_F(DistroFeatureTest, OnVirtuozzoTheSdkDecidesTheNoticeAndTheFeature) {
    const std::string bundle =
        FlowTest::MakeFlagsBundle(dir_.Path(), "LV_VIRTUOZZO | LV_NO_VANTEL");
    const InstallContext fresh(kNothing, {}, kThisProgram, false);
    for (const char* version : {"6.9", "6.10"}) {
        const bool outdated = std::string(version) == "6.9";
        SCOPED_TRACE(version);
        ExpectCleanChild(
            [&] {
                FlowTest::UseDistroFlags(bundle, dir_.Path());
                ListFixture with({"VeruzAzaVUV"});
                EXPECT_FALSE(NeedsVirtualizationSdkNotice(with.transaction));
                EXPECT_EQ(IsVirtualizationSdkOutdated(with.transaction), outdated);
                // With an outdated SDK the feature needs its marker, absent on this machine.
                EXPECT_EQ(IsFeatureAvailable("VeruzAzaVUV", fresh),
                          !outdated || access(kVirtuozzoFeatureMarker, F_OK) == 0);
                // The same arguments gave true in the test before, so the flag is what turns the
                // question off.
                EXPECT_FALSE(ShouldAskEnhancedSecurity(fresh, false));  // LV_NO_VANTEL
            },
            Fakes(SdkListing(version)));
    }
}

// ---- marker files and /etc/oratab, written in the sandbox ----

void WriteFile(const char* path) {
    // The directory of a marker may not exist on a clean system, and an output stream does not
    // create it. The file stays empty because the rules tested here ask only whether it exists.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "";
}

// Adds nothing to the base fixture; the separate suite name lets these tests be picked out for the
// sandbox.
class FeatureAvailabilitySandboxTest : public DistroFeatureTest {};

TEST_F(FeatureAvailabilitySandboxTest, MarkerFilesAndOracleTab) {
    // Must stay ahead of the removals and writes below, which touch fixed system paths such as
    // /etc/oratab.
    ASSERT_NE(std::getenv("AGENT_IN_SANDBOX"), nullptr);
    const std::string bundle = FlowTest::MakeFlagsBundle(dir_.Path(), "LV_USE_YUM_INSTALL");
    const InstallContext fresh(kNothing, {}, kThisProgram, false);
    const InstallContext reinstall(kThisProgram, {}, kThisProgram, false);
    // Starts from a system without any of the files, so that the false answers below do not depend
    // on the machine. Removing a path that does not exist is no error.
    for (const char* path : {kOracleTabPath, kOracleFeatureMarker, kProxmoxFeatureMarker,
                             kVirtuozzoFeatureMarker})
        std::filesystem::remove(path);
    ExpectCleanChild(
        [&] {
            FlowTest::UseDistroFlags(bundle, dir_.Path());
            // Neither context has another version installed, so both look at the system, unlike an
            // upgrade. RestorviaAgent needs no file; the other three are refused until theirs is
            // there.
            for (const InstallContext* context : {&fresh, &reinstall}) {
                EXPECT_TRUE(IsFeatureAvailable("RestorviaAgent", *context));
                EXPECT_FALSE(IsFeatureAvailable("OracleAgentFeature", *context));
                EXPECT_FALSE(IsFeatureAvailable("DudorOzeDudarar", *context));
                EXPECT_FALSE(IsFeatureAvailable("VeruzAzaVUV", *context));
            }
            // The same question was answered with false above in this process, so the file is
            // looked for at the time of the call and not remembered.
            WriteFile(kOracleTabPath);
            EXPECT_TRUE(IsFeatureAvailable("OracleAgentFeature", fresh));
            // The table file goes away before the marker is written, so the next answer can come
            // from the marker alone: either file is enough for Oracle.
            std::filesystem::remove(kOracleTabPath);
            WriteFile(kOracleFeatureMarker);
            EXPECT_TRUE(IsFeatureAvailable("OracleAgentFeature", fresh));
            WriteFile(kProxmoxFeatureMarker);
            EXPECT_TRUE(IsFeatureAvailable("DudorOzeDudarar", fresh));
            WriteFile(kVirtuozzoFeatureMarker);
            // Asked of the reinstall, to show that the marker counts there as it does on a fresh
            // install.
            EXPECT_TRUE(IsFeatureAvailable("VeruzAzaVUV", reinstall));
            // A marker does not make a keep-only feature available.
            EXPECT_FALSE(IsFeatureAvailable("StorageServer", fresh));
        },
        Fakes(""));
    EXPECT_EQ(YumCalls(), "");  // off Virtuozzo the SDK is not asked
}

}  // namespace
