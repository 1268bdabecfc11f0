// Feature sets of install.xml over the container's own stand-in packages (read by rpm): the
// shipped document, and small documents for the attributes, conditions and failures.
#include "packages/package_set.h"

#include <string>
#include <vector>

#include "files/memory_file.h"
#include "files/posix_dir.h"
#include "packages/package_rpm.h"
#include "packages_test_support.h"
#include "setup/distro_detection.h"
#include "setup/installer_error.h"
#include "support/assert_reports.h"
#include "support/run_in_child.h"

namespace PackagesTest {
namespace {

// Fill relies on the name-version-release pattern of these names to leave one out. The shipped
// document makes one set for each of the ten, so a change here must go with the set counts that
// the tests below expect.
const std::vector<std::string> kPackages = {
    "RestorviaAgent-24.10.38801-1.x86_64.rpm",
    "RestorviaBootableComponents-24.10.38801-1.x86_64.rpm",
    "VeruzAzaVUV-24.10.38801-1.x86_64.rpm",
    "DudorOzeDudarar-24.10.38801-1.x86_64.rpm",
    "MySQLAgentFeature-24.10.38801-1.x86_64.rpm",
    "OracleAgentFeature-24.10.38801-1.x86_64.rpm",
    "dkms-3.0.3.3-99.noarch.rpm",
    "dkms20-2.0.21-1.noarch.rpm",
    "fsguard-1.1-1538.noarch.rpm",
    "blinkio26_modules-0.8.42-1.noarch.rpm",
};

// The error of the installer's kinds that call throws: its description, or "<none>".
template <typename Call>
std::string Thrown(Call call) {
    // Another kind of exception leaves the helper and fails the test, so it cannot pass for the
    // expected message.
    try {
        call();
    } catch (const Error& error) {
        return error.Description();
    }
    return "<none>";
}

class PackageSetTest : public testing::Test {
  protected:
    // A manager of copies of the container's packages, but for the one left out.
    void Fill(const std::string& without = "") {
        for (const std::string& file : kPackages) {
            if (!without.empty() && file.rfind(without + "-", 0) == 0) continue;
            // PackageRPM deletes its file when it is destroyed, so it gets a copy and the
            // container's packages stay for the next test.
            const std::string copy = scratch_ / file;
            Sh("cp " + Common::QuoteShellArgument(std::string(PAYLOAD_PACKAGES) + "/" + file) +
               " " + Common::QuoteShellArgument(copy));
            manager_.packages.push_back(new PackageRPM(copy));
        }
    }
    static std::string Document(const std::string& features) {
        return "<msidb><product>P</product>" + features + "</msidb>";
    }

    // Declared before manager_ and so destroyed after it: the directory outlasts the packages
    // whose files lie in it.
    ScratchDir scratch_;
    PackageManager manager_;
};

TEST_F(PackageSetTest, TheShippedDocumentOffersTheFeaturesOfTheContainer) {
    Fill();
    const auto document = ParseXml(RegistryTest::ReadFile(SHIPPED_INSTALL_XML));
    PackageSetManager sets(manager_);
    sets.Load(*document);
    // The old entry must be gone afterwards: the call replaces the content of the vector instead
    // of appending.
    std::vector<std::string> ids = {"stale"};
    sets.GetSelectableSetIds(ids);
    // Ten sets give five ids: a base feature such as fsguard is a set but is not offered for
    // selection.
    EXPECT_EQ(ids, (std::vector<std::string>{"RestorviaAgent", "VeruzAzaVUV", "DudorOzeDudarar",
                                             "MySQLAgentFeature", "OracleAgentFeature"}));
    ASSERT_EQ(sets.Sets().size(), 10u);
    for (const auto& set : sets.Sets()) {
        SCOPED_TRACE(set->Id());
        // An ASSERT, because packages[0] is read next and must exist.
        ASSERT_EQ(set->packages.size(), 1u) << "only its own package";
        PackageImpl* own = set->packages[0];
        EXPECT_EQ(own->GetName().ToNarrow(), set->Id());
        EXPECT_EQ(set->Display(), own->GetSummary());
        EXPECT_EQ(set->Text(), own->GetDescription());
        EXPECT_EQ(set->Level(), 100u);
        // Only the agent declares a value: where its upgrade tool lies.
        EXPECT_EQ(set->RegistryEntries().Empty(), set->Id() != "RestorviaAgent");
    }
    const PackageSet* agent = sets.FindSet("RestorviaAgent");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->Display().ToNarrow(), "Agent for Linux");
    EXPECT_TRUE(sets.FindSet("fsguard")->IsBaseFeature());
    // The lookup takes the exact spelling, case included.
    EXPECT_EQ(sets.FindSet("restorviaagent"), nullptr);
}

TEST_F(PackageSetTest, AttributesAndChildren) {
    Fill();
    // The kernel condition "be" with version 0 holds on any kernel, so the package inside the
    // element counts. The second feature has an empty display and no children, which shows what
    // its own package fills in.
    const auto document = ParseXml(Document(
        "<feature_def name=\"RestorviaAgent\" display=\"Shown\" level=\"101\" basefeature=\"0\">"
        "<title>t</title><description>d</description><package name=\"RestorviaAgent\"/>"
        "<if component=\"kernel\" condition=\"be\" version=\"0\"><package name=\"fsguard\"/>"
        "<reg-value><root>LOCAL_MACHINE</root><key>Inside</key></reg-value></if>"
        "<reg-value><root>LOCAL_MACHINE</root><key>K</key><name>a</name></reg-value>"
        "<reg-value><root>CURRENT_USER</root><key>K</key><name>b</name></reg-value>"
        "</feature_def>"
        "<other/><feature_def name=\"VeruzAzaVUV\" display=\"\" basefeature=\"2\"/>"));
    PackageSetManager sets(manager_);
    sets.Load(*document);
    ASSERT_EQ(sets.Sets().size(), 2u);
    const PackageSet& agent = *sets.Sets()[0];
    // The display attribute wins over the title child "t" and over the summary of the package.
    EXPECT_EQ(agent.Display().ToNarrow(), "Shown");
    EXPECT_EQ(agent.Level(), 101u);
    EXPECT_FALSE(agent.IsBaseFeature());
    std::vector<std::string> names;
    for (PackageImpl* package : agent.packages) names.push_back(package->GetName().ToNarrow());
    // The package children come first, those of a fulfilled condition in their place, and the
    // package named by the feature itself is added last. The agent therefore appears twice:
    // duplicates are kept.
    EXPECT_EQ(names, (std::vector<std::string>{"RestorviaAgent", "fsguard", "RestorviaAgent"}));
    ASSERT_EQ(agent.RegistryEntries().Size(), 2u) << "only the direct ones";
    EXPECT_EQ(agent.RegistryEntries()[1].Name(), u"b");

    const PackageSet& virtuozzo = *sets.Sets()[1];
    // An empty display counts as none, so the text comes from the package.
    EXPECT_EQ(virtuozzo.Display().ToNarrow(), "Agent for Virtuozzo");
    // The value 2 means true here, while the 0 of the first feature means false.
    EXPECT_TRUE(virtuozzo.IsBaseFeature());
    std::vector<std::string> ids;
    sets.GetSelectableSetIds(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"RestorviaAgent"}));
}

TEST_F(PackageSetTest, FailuresStopTheLoadAndKeepTheSetsBefore) {
    Fill("DudorOzeDudarar");
    struct Case {
        std::string features;
        std::string error;
        size_t kept;
    };
    // A feature that fails midway leaves no set: the bad child inside the first feature keeps 0,
    // while a failure in the second feature keeps the 1 finished before it.
    const std::vector<Case> cases = {
        {"<feature_def name=\"RestorviaAgent\"/><feature_def name=\"DudorOzeDudarar\"/>",
         "Cannot find package DudorOzeDudarar.", 1},
        {"<feature_def display=\"x\"/>", "package-set id not specified", 0},
        {"<feature_def name=\"RestorviaAgent\"><custom-file dir=\"/x\" name=\"y\"/></feature_def>",
         "Unknown tag \"custom-file\"", 0},
        {"<feature_def "
         "name=\"RestorviaAgent\"><reg-value><root>HKLM</root></reg-value></feature_def>",
         "<Common::Error>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.features);
        PackageSetManager sets(manager_);
        const auto document = ParseXml(Document(c.features));
        std::string error;
        try {
            sets.Load(*document);
        } catch (const Error& failure) {
            error = failure.Description();
        } catch (const Common::Error&) {
            // For this kind the test checks the type alone, so a marker stands in for the text.
            error = "<Common::Error>";
        }
        // A part of the text is enough, since the missing-package message goes on with a hint
        // about the bundle. If nothing is thrown, error stays empty and the search fails.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(sets.Sets().size(), c.kept);
    }
}

TEST_F(PackageSetTest, CloudLinuxBuildsNoDkmsSets) {
    // dkms20 is still loaded, so the two cases differ: one set is dropped although its package is
    // there, and the other must be dropped before its missing package is looked up.
    Fill("dkms");
    // The program's distribution table, with a record that matches every machine.
    const std::string archive =
        MakeArchive(scratch_ / "archive", {{"def_config",
                                            "cloud.file=/proc/self/status\ncloud.substr=Name\n"
                                            "cloud.flags=LV_NO_DKMS_CLOUD_LINUX\n"}});
    // The archive changes the distribution data of the whole process, so it is used in a child;
    // the check after it then runs without the flag.
    TestSupport::ExpectCleanChild([&] {
        UseArchive(archive);
        ASSERT_TRUE(HasLinuxFlag(LV_NO_DKMS_CLOUD_LINUX));
        PackageSetManager sets(manager_);
        // The parsed document is a temporary that is gone after this statement, while the sets are
        // still read below.
        sets.Load(*ParseXml(RegistryTest::ReadFile(SHIPPED_INSTALL_XML)));
        // Ten sets less dkms and dkms20.
        EXPECT_EQ(sets.Sets().size(), 8u);
        EXPECT_EQ(sets.FindSet("dkms"), nullptr);
        EXPECT_EQ(sets.FindSet("dkms20"), nullptr);
    });
    // Elsewhere the missing packages are an error.
    PackageSetManager sets(manager_);
    EXPECT_EQ(Thrown([&] { sets.Load(*ParseXml(RegistryTest::ReadFile(SHIPPED_INSTALL_XML))); }),
              "Cannot find package dkms. This run needs the packages bundle: give it with "
              "--packages-bundle=FILE.");
}

}  // namespace
}  // namespace PackagesTest
