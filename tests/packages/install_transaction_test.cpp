// The install transaction over packages of the test's own making and a recording install
// method: filling, dependency completion, ordering and the install pass. The run that writes
// the registry is in the sandbox; the runs with the real rpm are in install_method_rpm_test.
#include "packages/install_transaction.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "files/memory_file.h"
#include "packages/package_set.h"
#include "packages_test_support.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "setup/installer_error.h"
#include "setup/log_capture.h"
#include "setup/progress.h"
#include "support/assert_reports.h"
#include "support/run_in_child.h"
#include "transaction_fakes.h"

namespace PackagesTest {
namespace {

// Each row adds its packages in the listed order, sorts, and compares the whole resulting list.
// The first two rows hold the same pair in both input orders, so the sort must move P in one and
// leave it in the other. This is the order a removal wants; Execute works the other way round and
// installs a requirement before its dependent.
TEST(InstallTransactionTest, SortingPutsDependentsFirst) {
    struct Case {
        std::vector<std::pair<std::string, std::vector<std::string>>> packages;
        std::vector<std::string> sorted;
        // True when the sort must raise exactly one assert report. The order is checked in that
        // case too: A and B requiring each other keep the order they were added in.
        bool cycle;
    };
    const std::vector<Case> cases = {
        {{{"D", {}}, {"P", {"D"}}}, {"P", "D"}, false},
        {{{"P", {"D"}}, {"D", {}}}, {"P", "D"}, false},
        {{{"C", {}}, {"B", {"C"}}, {"A", {"B"}}}, {"A", "B", "C"}, false},
        // Capabilities and paths name no package.
        {{{"D", {}}, {"P", {"libD.so()(64bit)", "/bin/sh", "rpmlib(X)"}}}, {"D", "P"}, false},
        {{{"A", {"B"}}, {"B", {"A"}}}, {"A", "B"}, true},
        {{}, {}, false},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each row, since the rows reuse the names A, B, D and P.
        Fixture f;
        for (const auto& [name, requires_names] : c.packages)
            f.transaction.AddPackage(f.Add(name, requires_names));
        // Has to exist before the sort to catch its report. Rows without a cycle expect a total of
        // 0, so a false alarm fails as well.
        TestSupport::AssertReports reports;
        f.transaction.SortByDependencies();
        EXPECT_EQ(f.Names(f.transaction.InstallList()), c.sorted);
        EXPECT_EQ(reports.Total(), c.cycle ? 1u : 0u);
        if (c.cycle) {
            EXPECT_TRUE(reports.Are({"!\"Cycle dependency found in package-list!\""}));
        }
    }
}

TEST(InstallTransactionTest, DependenciesAreCompletedTransitivelyFromTheManager) {
    Fixture f;
    // Three kinds of requirement: D is known to the manager, libc.so.6 names no package there and
    // is passed over without an error, and P requires itself, which must not list it twice.
    PackageImpl* p = f.Add("P", {"D", "libc.so.6", "P"});
    f.Add("D", {"E", "missing"});
    // Points back to D, so the walk P, D, E has to stop at a package already listed instead of
    // going round.
    f.Add("E", {"D"});
    f.Add("Unrelated");
    f.transaction.AddPackage(p);
    PackageList added;
    f.transaction.CheckDependencies(&added);
    EXPECT_EQ(f.Names(f.transaction.InstallList()), (std::vector<std::string>{"P", "D", "E"}));
    // Only what the completion brought in is collected; P was added by the caller and is left out.
    EXPECT_EQ(f.Names(added), (std::vector<std::string>{"D", "E"}));
    // Nothing more to add, and no collecting list needed.
    f.transaction.CheckDependencies(nullptr);
    EXPECT_EQ(f.Names(f.transaction.InstallList()).size(), 3u);
    // Completion looks in the manager alone and neither queries nor installs through the method.
    EXPECT_TRUE(f.method->calls.empty());
}

TEST(InstallTransactionTest, SetsFillTheListsAndTheirEntriesAreCopied) {
    Fixture f;
    f.Add("Agent", {}, 1000);
    f.Add("Extra", {}, 10);
    f.Add("blinkio26_modules");
    const auto feature = ParseXml(
        "<feature_def name=\"Agent\"><package name=\"Extra\"/><reg-value><root>LOCAL_MACHINE</root>"
        "<key>K</key><name>n</name></reg-value></feature_def>");
    // The set takes the listed package Extra and also Agent, the package that bears the feature's
    // own name, in that order.
    const PackageSet set(*f.manager, *feature);
    f.transaction.AddPackageSet(set);
    // Adding does not filter duplicates: the second call doubles both the packages and the
    // registry entries. Execute is what keeps a package listed twice from being installed twice.
    f.transaction.AddPackageSet(set);
    f.transaction.AddPackageSetForRemoval(set);
    EXPECT_EQ(f.Names(f.transaction.InstallList()),
              (std::vector<std::string>{"Extra", "Agent", "Extra", "Agent"}));
    EXPECT_EQ(f.Names(f.transaction.RemovalList()), (std::vector<std::string>{"Extra", "Agent"}));
    // One entry for each AddPackageSet call. Adding the set for removal contributes none, or there
    // would be 3.
    EXPECT_EQ(f.transaction.RegistryEntries().Size(), 2u);
    EXPECT_TRUE(f.transaction.RegistryEntries()[0] == set.RegistryEntries()[0]);
    // Twice 1000 + 10. The removal list is not counted, which would give 3030.
    EXPECT_EQ(f.transaction.GetTotalSize(), 2020u);

    // The manager knows blinkio26_modules, but the lookup finds it only once the transaction lists
    // it.
    EXPECT_EQ(GetBlinkioModuleSet(f.transaction), nullptr);
    EXPECT_EQ(GetFsguardModuleSet(f.transaction), nullptr);
    f.transaction.AddPackage(f.manager->FindPackage("blinkio26_modules"));
    EXPECT_EQ(GetBlinkioModuleSet(f.transaction), f.manager->FindPackage("blinkio26_modules"));
}

TEST(InstallTransactionTest, RequirementsInstallFirstAndEachPackageOnce) {
    TestSupport::ExpectCleanChild([] {
        SetupTest::LogCapture log;
        Fixture f;
        PackageImpl* p = f.Add("P", {"D", "rpmlib(CompressedFileNames)", "bash"}, 7);
        PackageImpl* d = f.Add("D", {"libfoo.so.1", "rpmlib(PayloadIsXz)"}, 5);
        // Only the 64-bit form of libfoo.so.1 is provided, so the query by plain name fails and
        // the one with the suffix succeeds.
        f.method->provided = {"libfoo.so.1()(64bit)", "bash"};
        RecordingProgress progress;
        f.transaction.SetProgress(&progress);
        // Listed twice, installed once.
        f.transaction.AddPackage(p);
        f.transaction.AddPackage(d);
        f.transaction.AddPackage(p);
        f.transaction.Execute();
        // P is listed first, but its requirement D is handled before it. Each package's outside
        // requirements are queried just before its own install, so bash comes after D. D itself is
        // not queried, being part of the transaction, and neither are the rpmlib(...)
        // requirements.
        EXPECT_EQ(f.method->calls,
                  (std::vector<std::string>{"query libfoo.so.1", "query libfoo.so.1()(64bit)",
                                            "install D nodeps", "query bash", "install P"}));
        EXPECT_EQ(progress.events, (std::vector<std::string>{"start 5 D-1.0-2 / Summary of D",
                                                             "start 7 P-1.0-2 / Summary of P"}));
        EXPECT_EQ(progress.outcomes, (std::vector<std::string>{"done", "done"}));
        EXPECT_TRUE(p->processed && d->processed);
        const auto lines = log.Messages();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "ProcessWithDepsForInstall: start P depends processing"),
                  1);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "ProcessWithDepsForInstall: D installation completed."),
                  lines.end());
        // A second run installs nothing again.
        f.method->calls.clear();
        // The processed flags set by the first run make this one skip both packages. The recorded
        // calls are cleared beforehand, or those of the first run would still be there.
        f.transaction.Execute();
        EXPECT_TRUE(f.method->calls.empty());
    });
}

TEST(InstallTransactionTest, MutualRequirementsInstallBothOnceAndLogTheCycleOnce) {
    TestSupport::ExpectCleanChild([] {
        SetupTest::LogCapture log;
        Fixture f;
        f.transaction.AddPackage(f.Add("A", {"B"}));
        f.transaction.AddPackage(f.Add("B", {"A"}));
        f.transaction.Execute();
        // A is started first and pulls in B. B's requirement A is already under way, so it is
        // logged as a cycle and not followed, and B installs ahead of A.
        EXPECT_EQ(f.method->calls, (std::vector<std::string>{"install B", "install A"}));
        const std::string text = log.Text();
        size_t cycles = 0;
        for (size_t at = text.find("cyclic dependency"); at != std::string::npos;
             at = text.find("cyclic dependency", at + 1))
            ++cycles;
        EXPECT_EQ(cycles, 1u) << text;
    });
}

TEST(InstallTransactionTest, ARequirementNobodyProvidesStopsTheRun) {
    TestSupport::ExpectCleanChild([] {
        Fixture f;
        PackageImpl* first = f.Add("First");
        f.transaction.AddPackage(first);
        f.transaction.AddPackage(f.Add("P", {"libnothing.so.7"}));
        f.transaction.AddPackage(f.Add("Later"));
        std::string description;
        try {
            f.transaction.Execute();
        } catch (const FatalError& error) {
            description = error.Description();
        }
        // The message names the suffixed form, the last one queried, and not the requirement as
        // the package states it.
        EXPECT_EQ(
            description,
            "Cannot install the P package because libnothing.so.7()(64bit) is not installed.");
        EXPECT_TRUE(first->processed) << "nothing is rolled back";

        // An install that fails is told as failed to the progress, and stops the pass.
        Fixture g;
        RecordingProgress progress;
        g.transaction.SetProgress(&progress);
        g.transaction.AddPackage(g.Add("Good"));
        g.transaction.AddPackage(g.Add("Bad"));
        g.transaction.AddPackage(g.Add("Never"));
        // Throws from within the install of Bad only, so Good completes before it and Never must
        // not even be started.
        g.method->onInstall = [](Package& package) {
            if (package.GetName().ToNarrow() == "Bad") throw FatalError();
        };
        EXPECT_THROW(g.transaction.Execute(), FatalError);
        EXPECT_EQ(progress.outcomes, (std::vector<std::string>{"done", "failed"}));
        EXPECT_EQ(progress.events.size(), 2u);
        // Back to the first fixture: both forms were queried in vain, and neither P nor Later
        // reached the install.
        EXPECT_EQ(f.method->calls,
                  (std::vector<std::string>{"install First", "query libnothing.so.7",
                                            "query libnothing.so.7()(64bit)"}));
    });
}

// ---- in the sandbox: the registry values of the transaction ---------------------------------

TEST(InstallTransactionSandboxTest, RegistryValuesComeFirstAndCustomFilesLast) {
    // Leftovers of an earlier run would spoil the dir=0 check and the registry dump.
    Sh("rm -rf /etc/Veltrano /var/tmp/transaction-files");
    Fixture f;
    f.transaction.AddPackage(f.Add("P"));
    CreateRegistryEntry(
        f.transaction.RegistryEntries(),
        *ParseXml("<reg-value><root>LOCAL_MACHINE</root><key>Software\\Veltrano\\T</key>"
               "<name>n</name><value>v</value></reg-value>"));
    f.transaction.AddCustomFile(
        std::make_unique<CustomFile>(S("/var/tmp/transaction-files/a"), S("f")));
    std::string seen;
    // Samples the state in the middle of the run, while the only package is being installed;
    // looking after Execute could not show the order of the steps.
    f.method->onInstall = [&](Package&) {
        seen = RegistryTest::DumpHive("/etc/Veltrano", "T.config", "T") +
               " entries=" + std::to_string(f.transaction.RegistryEntries().Size()) + " dir=" +
               std::to_string(RegistryTest::Status("/var/tmp/transaction-files").st_ino != 0);
    };
    f.transaction.Execute();
    // By then the value is in the registry file, the transaction's own entry list has been
    // emptied, and the custom file's directory does not exist yet.
    EXPECT_EQ(seen, "n=\"v\" entries=0 dir=0");
    EXPECT_TRUE(S_ISDIR(RegistryTest::Status("/var/tmp/transaction-files/a").st_mode));
    f.transaction.ClearCustomFiles();
    EXPECT_TRUE(f.transaction.CustomFiles().empty());
}

// A removal that fails stops the pass and is told as failed to the progress; the packages
// removed before it are told as done, the failed one stays unprocessed.
TEST(InstallTransactionSandboxTest, FailedRemovalIsToldAsFailedAndStopsThePass) {
    Fixture f;
    f.method->failRemoval = {"Stuck"};
    RecordingProgress progress;
    f.transaction.SetProgress(&progress);
    PackageImpl* first = f.Add("First");
    PackageImpl* stuck = f.Add("Stuck");
    f.transaction.AddPackage(first);
    f.transaction.AddPackage(stuck);
    f.transaction.AddPackage(f.Add("Later"));
    // Tells a run that throws nothing apart from an error with an empty description.
    std::string description = "<not thrown>";
    try {
        f.transaction.RemoveInstallListPackages();
    } catch (const FatalError& error) {
        description = error.Description();
    }
    EXPECT_EQ(description, "cannot remove Stuck");
    // Later is missing here, so the pass ended at Stuck.
    EXPECT_EQ(f.method->calls, (std::vector<std::string>{"remove First", "remove Stuck"}));
    EXPECT_EQ(progress.events,
              (std::vector<std::string>{"start 0 First-1.0-2 / Summary of First",
                                        "start 0 Stuck-1.0-2 / Summary of Stuck"}));
    EXPECT_EQ(progress.outcomes, (std::vector<std::string>{"done", "failed"}));
    EXPECT_TRUE(first->processed);
    EXPECT_FALSE(stuck->processed);
}

}  // namespace
}  // namespace PackagesTest
