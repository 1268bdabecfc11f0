// The transaction's records: its "install-transaction" element against golden documents, the
// loader, and the exclusions by other products' records and by another transaction. What reads
// the brand directory or writes the registry runs in the sandbox.
#include "packages/install_transaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "packages/package_rpm.h"
#include "packages/uninstall_xml.h"
#include "packages_test_support.h"
#include "registry/registry_test_support.h"
#include "setup/log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "transaction_fakes.h"

namespace PackagesTest {
namespace {

using Scratch = TestSupport::ScratchDir;

// The transaction has not run yet, so its registry value is still part of the element. The
// comparison is of whole byte strings: a change in element order, attribute order or the layout
// that kXmlSystemFlags gives fails here as much as a lost record does.
TEST(TransactionRecordsTest, ElementBeforeTheRunIsTheGoldenDocument) {
    Fixture f;
    FillRecordedTransaction(f);
    EXPECT_EQ(Saved(f.transaction.ToXml(), kXmlSystemFlags), Golden("before_execute.xml"));
}

TEST(TransactionRecordsTest, LoaderTakesKnownPackagesValuesAndFiles) {
    Fixture f;
    f.Add("Known");
    // The root's name plays no part in the load, hence "anything". "Unknown" has no package in the
    // manager and is dropped, and the nameless package and the note are passed over without an
    // error. "Known" is taken although the record says version 9 and the fake reports 1.0, so the
    // match goes by name alone.
    const auto document = ParseXml(
        "<anything><package name=\"Unknown\"/><package name=\"Known\" version=\"9\"/>"
        "<package/><note/>"
        "<reg-value><root>CURRENT_USER</root><key>K</key><name>n</name><value>v</value>"
        "</reg-value><custom-file dir=\"/usr/lib/Veltrano/Restorvia/uninstall\" "
        "name=\"uninstall.xml\"/></anything>");
    f.transaction.LoadFromXml(*document);
    EXPECT_EQ(Fixture::Names(f.transaction.InstallList()), (std::vector<std::string>{"Known"}));
    ASSERT_EQ(f.transaction.RegistryEntries().Size(), 1u);
    EXPECT_EQ(f.transaction.RegistryEntries()[0].Root(), u"CURRENT_USER");
    EXPECT_EQ(f.transaction.RegistryEntries()[0].Value(), u"v");
    ASSERT_EQ(f.transaction.CustomFiles().size(), 1u);
    EXPECT_EQ(f.transaction.CustomFiles()[0]->GetDir(), S("/usr/lib/Veltrano/Restorvia/uninstall"));
    EXPECT_EQ(f.transaction.CustomFiles()[0]->GetName(), S("uninstall.xml"));
    // Read back, the records give the same document.
    Fixture again;
    // The loader picks its packages from its own manager, so the second fixture needs a "Known"
    // too; without it the record would be dropped and the two documents would differ.
    again.Add("Known");
    again.transaction.LoadFromXml(*f.transaction.ToXml());
    EXPECT_EQ(Saved(again.transaction.ToXml(), 0), Saved(f.transaction.ToXml(), 0));

    // A malformed value stops the load; what came before it stays.
    Fixture bad;
    // The value between the two other records holds nothing but a root, and the load throws there.
    // Records are taken in document order: "Known" is already in the install list, while the
    // custom file behind the bad value is not reached. A caller that catches the error is left
    // with a partly filled transaction.
    bad.Add("Known");
    EXPECT_THROW(bad.transaction.LoadFromXml(*ParseXml(
                     "<r><package name=\"Known\"/><reg-value><root>USERS</root></reg-value>"
                     "<custom-file dir=\"d\" name=\"n\"/></r>")),
                 Common::Error);
    EXPECT_EQ(Fixture::Names(bad.transaction.InstallList()), (std::vector<std::string>{"Known"}));
    EXPECT_TRUE(bad.transaction.CustomFiles().empty());
}

// Builds the model rpm files once for the whole suite, since each test works on copies of them.
class RecordsWithModelPackage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new Scratch("records-packages");
        const std::string command = std::string(MAKE_PACKAGES) + " " + MODEL_SPECS + " " +
                                    dir_->Path() + "/rpms";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // Set after the packages are built, so the build script still sees the real HOME. The
        // change is not undone and holds for whatever runs later in this process.
        setenv("HOME", dir_->Path().c_str(), 1);  // rpm reads no one's ~/.rpmmacros
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // A product package of the manager over a copy of the model file it may delete.
    static PackageImpl* LoadModel(PackageManager& manager, const std::string& name) {
        // The counter keeps the copies apart: the first is "0agentmodel.rpm", the next
        // "1agentmodel.rpm". Without it a second load of the same model would throw, as copy_file
        // refuses a target that exists.
        const std::string copy = dir_->Path() + "/" + std::to_string(copies_++) + name;
        std::filesystem::copy_file(dir_->Path() + "/rpms/" + name, copy);
        // The manager holds the raw pointer from here on; the caller gets a borrowed one and must
        // not delete it.
        manager.packages.push_back(new PackageRPM(copy));
        return manager.packages.back();
    }

    // Static because SetUpTestSuite runs before any fixture object exists; a plain pointer lets
    // TearDownTestSuite remove the directory at a fixed moment.
    static Scratch* dir_;
    static int copies_;
};
Scratch* RecordsWithModelPackage::dir_ = nullptr;
int RecordsWithModelPackage::copies_ = 0;

TEST_F(RecordsWithModelPackage, OtherTransactionsPackagesAndObsoletedNamesAreDropped) {
    // The other transaction installs A and the model package, whose rpm header obsoletes
    // "legacyagent"; a fake adds a second obsoleted name.
    Fixture other;
    other.transaction.AddPackage(other.Add("A"));
    other.transaction.AddPackage(LoadModel(*other.manager, "agentmodel.rpm"));
    FakePackage* fake = other.Add("F");
    fake->obsoletes = {"zeta", "legacyagent"};
    other.transaction.AddPackage(fake);
    // "legacyagent" comes from both the rpm header and the fake, and the set holds it once.
    EXPECT_EQ(other.transaction.CollectObsoletedNames(),
              (std::set<std::string>{"legacyagent", "zeta"}));

    Fixture f;
    // Both entries named "A" go because the other transaction installs A; "legacyagent" and "zeta"
    // go because its packages obsolete them. "a" stays, as names are compared with their case, and
    // the survivors keep their order.
    for (const char* name : {"X", "A", "legacyagent", "Y", "a", "zeta", "A"})
        f.transaction.AddPackage(f.Add(name));
    f.transaction.ExcludePackagesOf(other.transaction);
    EXPECT_EQ(Fixture::Names(f.transaction.InstallList()),
              (std::vector<std::string>{"X", "Y", "a"}));

    // An empty other transaction excludes nothing and has no obsoleted names.
    Fixture nothing;
    nothing.transaction.AddPackage(nothing.Add("A"));
    Fixture empty;
    nothing.transaction.ExcludePackagesOf(empty.transaction);
    EXPECT_EQ(Fixture::Names(nothing.transaction.InstallList()), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(empty.transaction.CollectObsoletedNames().empty());
}

// ---- in the sandbox ------------------------------------------------------------------------------

class TransactionRecordsSandboxTest : public testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so the rm -rf commands below
    // cannot touch a machine outside the sandbox.
    void SetUp() override {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
            << "writes /etc, /usr/lib and /var/tmp: run it in the sandbox";
    }
};

TEST_F(TransactionRecordsSandboxTest, ElementAfterTheRunHasNoRegistryValues) {
    // Leftovers of an earlier run would change what Execute finds, so both places are emptied
    // first.
    Sh("rm -rf /etc/Veltrano /var/tmp/records-files");
    Fixture f;
    FillRecordedTransaction(f);
    f.transaction.Execute();
    EXPECT_EQ(Saved(f.transaction.ToXml(), kXmlSystemFlags), Golden("after_execute.xml"));
}

TEST_F(TransactionRecordsSandboxTest, OtherProductsRecordsDropTheirPackages) {
    Sh("rm -rf /usr/lib/Veltrano");
    // This product's records, another product's, one that does not parse, one without records,
    // and a product of the same prefix (RestorviaServer is not Restorvia).
    const auto product = [](const std::string& name, const std::string& records) {
        // The product gets an executable script beside its records; with empty records no
        // uninstall.xml is made at all, which is the "Empty" case.
        const std::string dir = "/usr/lib/Veltrano/" + name + "/uninstall";
        Sh("mkdir -p " + dir + " && printf '#!/bin/sh\\n' > " + dir +
           "/uninstall && chmod 0755 " + dir + "/uninstall");
        if (!records.empty()) RegistryTest::WriteFile(dir + "/uninstall.xml", records);
    };
    product("Restorvia", "<install-transaction><package name=\"Own\"/></install-transaction>");
    // The leading bytes are a UTF-8 byte order mark, and the last package has no name; "Shared"
    // must be read all the same. "Listed" names a custom file, not a package, so the package of
    // that name stays.
    product("Other", "\xEF\xBB\xBF<install-transaction><package name=\"Shared\"/>"
                     "<custom-file dir=\"/x\" name=\"Listed\"/><package/></install-transaction>");
    // The root element is not closed, so nothing of this document counts and "A" stays, even
    // though its own element is complete.
    product("Broken", "<install-transaction><package name=\"A\"/>");
    product("Empty", "");
    product("RestorviaServer", "<install-transaction><package name=\"B\"/></install-transaction>");
    Scratch scratch("records-archive");
    // The archive's product_short_name tells the transaction which records are its own, and so why
    // "Own" is kept.
    const std::string archive = MakeArchive(
        scratch.Path(), {{"resource.xml",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource><string "
                          "name=\"product_short_name\">Restorvia</string></resource>\n"}});
    // UseArchive runs in a child process, so the archive it selects does not carry over to other
    // tests.
    TestSupport::ExpectCleanChild([&] {
        UseArchive(archive);
        Fixture f;
        for (const char* name : {"A", "Shared", "Own", "B", "Listed", "C", "Shared"})
            f.transaction.AddPackage(f.Add(name));
        f.transaction.ExcludeRecordedPackages();
        EXPECT_EQ(Fixture::Names(f.transaction.InstallList()),
                  (std::vector<std::string>{"A", "Own", "Listed", "C"}));
    });
    // The records would otherwise be seen by later tests that read the same brand directory.
    Sh("rm -rf /usr/lib/Veltrano");
}

}  // namespace
}  // namespace PackagesTest
