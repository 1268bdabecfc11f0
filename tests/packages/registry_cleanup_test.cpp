// Registry clean-up at uninstall over install.xml documents carried by a zip that stands in for
// the program's archive (each case in a child, which opens its own archive); the registry is the
// real one, so everything runs in the sandbox.
#include "packages/registry_cleanup.h"

#include <string>
#include <vector>

#include "packages_test_support.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "support/run_in_child.h"

namespace PackagesTest {
namespace {

using Common::HKEY_CURRENT_USER;
using Common::HKEY_LOCAL_MACHINE;
using Common::TString;

// Feature A carries the given reg-value markup and feature B has none, so each document also
// checks that a feature without registry values is accepted. With an empty regValues the document
// is still well formed and simply names no registry value.
std::string InstallXml(const std::string& regValues) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msidb><product>P</product>"
           "<feature_def name=\"A\">" +
           regValues +
           "</feature_def>"
           "<feature_def name=\"B\"><title>t</title></feature_def></msidb>\n";
}

// The arguments go into the markup unescaped, so pass only text free of < and &; the backslashes
// of a key need no escaping in XML.
std::string RegValue(const std::string& root, const std::string& key, const std::string& name) {
    return "<reg-value><root>" + root + "</root><key>" + key + "</key><name>" + name +
           "</name><value>v</value></reg-value>";
}

// The registry before each clean-up: three values of the feature's key and one of the user's.
void FillRegistry() {
    // Both hive directories go first, so nothing an earlier case wrote or left behind shows up in
    // the next dump.
    Sh("rm -rf /etc/Veltrano /root/.Veltrano");
    // The empty name is a value like the others here and appears as ="x" in the dump. No document
    // lists "kept", so it must survive each clean-up.
    for (const char16_t* name : {u"one", u"two", u"", u"kept"})
        ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\Feat",
                                               name, TString(u"x"))
                        .IsSuccess());
    // The same value name "one" under the user's root shows whether the clean-up tells the two
    // roots apart.
    ASSERT_TRUE(
        Common::WriteRegistryValue(HKEY_CURRENT_USER, u"Software\\Feat", u"one", TString(u"x"))
            .IsSuccess());
}

// The two dumps start at different depths: the machine part at the key Feat itself, so its values
// stand bare, the user part at Software, so Feat appears as a subkey in braces.
std::string Registry() {
    return RegistryTest::DumpHive("/etc/Veltrano", "Feat.config", "Feat") + " | " +
           RegistryTest::DumpHive("/root/.Veltrano", ".hkcu_Software.config", "Software");
}

// The hive lists values in its own order.
constexpr char kFull[] = "=\"x\" kept=\"x\" one=\"x\" two=\"x\" | Feat{one=\"x\"}";

class RegistryCleanupTest : public testing::Test {
  protected:
    void SetUp() override { ::umask(022); }

    // Runs the clean-up in a child with the document as the program's install.xml; the
    // returned error's text, or "ok".
    std::string Clean(const std::string& document, const std::u16string& removed,
                      const std::vector<std::u16string>& others) {
        // The archive is built in the parent, before the child starts. MakeArchive replaces both
        // the member and the zip, so several calls within one test each see their own document.
        const std::string archive =
            MakeArchive(scratch_.Path() + "/archive", {{"install.xml", document}});
        std::string text;
        const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
            UseArchive(archive);
            std::unique_ptr<RegistryCleanser> cleanser;
            Common::Error error = CreateRegistryCleanser(removed, others, cleanser);
            if (error.IsSuccess()) {
                EXPECT_TRUE(cleanser);
                // Deletion is reached only once the cleanser exists; its outcome replaces the
                // earlier success and is what gets printed.
                error = cleanser->DeleteUnusedRegistryEntries();
            } else {
                // A failed creation must leave the pointer empty and carry the clean-up's own
                // code, whatever the cause.
                EXPECT_FALSE(cleanser);
                EXPECT_EQ(error.Code(), kRegistryCleanupError);
            }
            // The text travels back through the child's output, since an object changed in the
            // child is not changed in the parent.
            std::printf("%s", error.IsSuccess() ? "ok" : RegistryTest::U8(error.Text()).c_str());
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    // The directory is created because the clean-up rejects one that does not exist. It stays
    // empty: the document is read from the archive, not from here.
    std::u16string Dir(const std::string& name) {
        Sh("mkdir -p " + Common::QuoteShellArgument(scratch_ / name));
        return W(scratch_ / name);
    }

    // Each test gets a new fixture and so its own directory, which holds the archive and the
    // product directories side by side.
    ScratchDir scratch_;
};

TEST_F(RegistryCleanupTest, ValuesGoOnlyWhenNoOtherProductRemains) {
    const std::string document =
        InstallXml(RegValue("LOCAL_MACHINE", "Software\\Veltrano\\Feat", "one") +
                   RegValue("LOCAL_MACHINE", "Software\\Veltrano\\Feat", "two") +
                   RegValue("CURRENT_USER", "Software\\Feat", "one") +
                   // No "name": the value with the empty name; an unknown child is not read here.
                   "<reg-value><root>LOCAL_MACHINE</root><key>Software\\Veltrano\\Feat</key>"
                   "<Value>v</Value></reg-value>");
    const std::u16string removed = Dir("removed");
    const std::u16string other = Dir("other");
    struct Case {
        std::vector<std::u16string> others;
        std::string after;
    };
    // The removed directory in the list of others does not count as another product, but any other
    // directory does, as the one archive's document then claims the same values for it. The same
    // path with a trailing slash counts as different, so everything stays. After a deletion the
    // user's key remains, empty, as Feat{}.
    const std::vector<Case> cases = {
        {{}, "kept=\"x\" | Feat{}"}, {{removed}, "kept=\"x\" | Feat{}"}, {{other}, kFull},
        {{removed, other}, kFull},   {{removed + u"/"}, kFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.others.size());
        FillRegistry();
        EXPECT_EQ(Clean(document, removed, c.others), "ok");
        EXPECT_EQ(Registry(), c.after);
    }
}

TEST_F(RegistryCleanupTest, FailuresNameTheDirectoryOrTheElement) {
    const std::u16string removed = Dir("removed");
    // Only the path is formed; the directory is never made.
    const std::string missing = scratch_ / "missing";
    struct Case {
        std::string document;
        std::vector<std::u16string> others;
        std::string text;
    };
    const std::string prefix = "Registry cleanup internal error: ";
    // The message quotes the offending element as a document of its own, written anew with a byte
    // order mark, CRLF line ends and tabs, so the expected text differs from the single-line
    // input.
    const std::string format = prefix + "Unexpected install-info format in directory " +
                               RegistryTest::U8(removed) +
                               "\n\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
    // In turn: a missing directory listed after a valid one, a root spelled with the HKEY_ prefix,
    // which is not accepted, a reg-value without a key, and XML that breaks off.
    const std::vector<Case> cases = {
        {InstallXml(""), {Dir("other"), W(missing)}, prefix + "Invalid directory - " + missing},
        {InstallXml(RegValue("HKEY_LOCAL_MACHINE", "K", "n")),
         {},
         format + "<reg-value>\r\n\t<root>HKEY_LOCAL_MACHINE</root>\r\n\t<key>K</key>\r\n\t"
                  "<name>n</name>\r\n\t<value>v</value>\r\n</reg-value>\r\n"},
        {InstallXml("<reg-value><root>CURRENT_USER</root><name>n</name></reg-value>"),
         {},
         format +
             "<reg-value>\r\n\t<root>CURRENT_USER</root>\r\n\t<name>n</name>\r\n</reg-value>\r\n"},
        {"<msidb><feature_def", {}, prefix + "Cannot parse XML file install.xml in resources"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FillRegistry();
        EXPECT_EQ(Clean(c.document, removed, c.others), c.text);
        // The registry is filled before the call, so a full dump proves that the failure came
        // before any deletion.
        EXPECT_EQ(Registry(), kFull) << "nothing deleted";
    }
    // The removed product's own directory must exist too, even with no others listed.
    EXPECT_EQ(Clean(InstallXml(""), W(missing), {}), prefix + "Invalid directory - " + missing);
}

TEST_F(RegistryCleanupTest, MissingKeysAndValuesCountAsDoneAndOtherValuesStay) {
    FillRegistry();
    // The missing key and the absent value come before "one", so "one" disappears only if the
    // clean-up carries on past them.
    const std::string document =
        InstallXml(RegValue("LOCAL_MACHINE", "Software\\Veltrano\\Gone", "one") +
                   RegValue("LOCAL_MACHINE", "Software\\Veltrano\\Feat", "absent") +
                   RegValue("LOCAL_MACHINE", "Software\\Veltrano\\Feat", "one"));
    EXPECT_EQ(Clean(document, Dir("removed"), {}), "ok");
    EXPECT_EQ(Registry(), "=\"x\" kept=\"x\" two=\"x\" | Feat{one=\"x\"}");
    // A second pass finds everything gone and succeeds.
    EXPECT_EQ(Clean(document, Dir("removed"), {}), "ok");

    FillRegistry();
    EXPECT_EQ(Clean(InstallXml(""), Dir("removed"), {}), "ok");
    EXPECT_EQ(Registry(), kFull);
}

TEST_F(RegistryCleanupTest, CountingMatchesKeysAndNamesIgnoringCaseWithinOneRoot) {
    const std::string document =
        InstallXml(RegValue("LOCAL_MACHINE", "Software\\Veltrano\\K", "n") +
                   RegValue("LOCAL_MACHINE", "SOFTWARE\\veltrano\\k", "N") +
                   RegValue("CURRENT_USER", "Software\\Veltrano\\K", "n"));
    const std::string archive =
        MakeArchive(scratch_.Path() + "/archive", {{"install.xml", document}});
    const std::u16string dir = Dir("d");
    TestSupport::ExpectCleanChild([&] {
        UseArchive(archive);
        std::vector<CleanupEntry> list;
        ASSERT_TRUE(LoadInstallInfo(dir, InstallInfoMode::Collect, list).IsSuccess());
        // Collect keeps the two spellings of the same value as separate entries, each as written
        // in the document.
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[1].key, u"SOFTWARE\\veltrano\\k");
        EXPECT_EQ(list[2].root, HKEY_CURRENT_USER);
        // Count works on the list that Collect filled, so the order matters. The document's first
        // two elements each match both of the first two entries, giving 2 and 2; the third has the
        // same key and name but another root, so it matches only itself and gives 1.
        ASSERT_TRUE(LoadInstallInfo(dir, InstallInfoMode::Count, list).IsSuccess());
        EXPECT_EQ(list[0].count, 2);
        EXPECT_EQ(list[1].count, 2);
        EXPECT_EQ(list[2].count, 1);
    });
}

TEST_F(RegistryCleanupTest, ErrorsOfTheirOwn) {
    // Without a detail the text ends in a full stop instead of a colon and the detail.
    EXPECT_EQ(FormatCleanupError("", ERROR_LOCATION()).Text(), u"Registry cleanup internal error.");
    const Common::Error error = FormatCleanupError("x", ERROR_LOCATION());
    EXPECT_EQ(error.Code(), kRegistryCleanupError);
    EXPECT_EQ(error.Text(), u"Registry cleanup internal error: x");
    // Without install.xml among the resources.
    const std::string archive = MakeArchive(scratch_.Path() + "/archive", {{"other.xml", "<a/>"}});
    const std::u16string dir = Dir("d");
    TestSupport::ExpectCleanChild([&] {
        UseArchive(archive);
        std::unique_ptr<RegistryCleanser> cleanser;
        EXPECT_EQ(CreateRegistryCleanser(dir, {}, cleanser).Text(),
                  u"Registry cleanup internal error: Cannot open file install.xml in resources");
    });
}

}  // namespace
}  // namespace PackagesTest
