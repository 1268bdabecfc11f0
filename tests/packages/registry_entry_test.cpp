// Registry values of features: parsing of "reg-value" elements and their XML form, and Apply
// into the real registry roots (run in the sandbox, checked in the hive files).
#include "packages/registry_entry.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "files/memory_file.h"
#include "packages_test_support.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "support/assert_reports.h"
#include "support/thrown.h"

namespace PackagesTest {
namespace {

using Common::HKEY_LOCAL_MACHINE;

// The children go in as raw markup, so a value holding reserved characters must arrive escaped,
// such as &lt;1&gt;. The caller owns the parsed tree.
std::unique_ptr<xml_tag> RegValue(const std::string& children) {
    return ParseXml("<reg-value>" + children + "</reg-value>");
}

// The parsed tree is a temporary that dies when this returns, so the tests that read the entry
// afterwards also rely on it keeping its own copies of the texts.
RegistryEntry Entry(const std::string& children) {
    return RegistryEntry(*RegValue(children));
}

TEST(RegistryEntryTest, FieldsAreTakenAsTheyStandWithDefaults) {
    TestSupport::AssertReports reports;
    // The second key element replaces the first, so "Later" is expected. The name is split by a
    // child element into "n" and "tail", and only the first piece counts. Overwrite and type are
    // left out to show their defaults, empty and "string".
    const RegistryEntry entry = Entry(
        "<root>CURRENT_USER</root><key> A\\B </key><name>n<x/>tail</name><value>v</value>"
        "<key>Later</key>");
    EXPECT_EQ(entry.Root(), u"CURRENT_USER");
    EXPECT_EQ(entry.Key(), u"Later");
    EXPECT_EQ(entry.Name(), u"n") << "the text before a grandchild";
    EXPECT_EQ(entry.Value(), u"v");
    EXPECT_EQ(entry.Overwrite(), u"");
    EXPECT_EQ(entry.Type(), u"string");
    EXPECT_EQ(reports.Total(), 0u);
}

TEST(RegistryEntryTest, MalformedElementsFailAndAddNothing) {
    struct Case {
        std::string children;
        std::u16string text;
    };
    // Roots and tag names are matched exactly, case included: the short form HKLM, a lower-case
    // root and "Value" with a capital are all refused. The error text quotes the offending word as
    // written.
    const std::vector<Case> cases = {
        {"<root>HKLM</root><key>K</key>", u"Unknown root value: HKLM"},
        {"<root>local_machine</root>", u"Unknown root value: local_machine"},
        {"<root>LOCAL_MACHINE</root><key>K</key><Value>1</Value>", u"Unknown tag name: Value"},
        {"<custom-file/>", u"Unknown tag name: custom-file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children);
        RegistryEntryList list;
        const auto element = RegValue(c.children);
        const Common::Error error =
            TestSupport::Thrown([&] { CreateRegistryEntry(list, *element); });
        EXPECT_EQ(error.Code(), kRegistryEntryFormatError);
        EXPECT_EQ(error.Text(), c.text);
        // The error is raised in the constructor itself, before the list receives anything, which
        // is why the list is still empty below.
        EXPECT_STREQ(error.Record()->location.function, "RegistryEntry");
        EXPECT_TRUE(list.Empty());
    }
}

TEST(RegistryEntryTest, EntriesWithoutRootOrKeyAreReportedAndMade) {
    // The empty string leaves out both root and key, and still gives the one report, since a
    // single condition covers the two. The report does not stop the entry from being added.
    for (const char* children : {"<key>K</key>", "<root>CURRENT_USER</root>", ""}) {
        TestSupport::AssertReports reports;
        RegistryEntryList list;
        CreateRegistryEntry(list, *RegValue(children));
        EXPECT_EQ(list.Size(), 1u);
        EXPECT_TRUE(reports.Are({"!root.empty() && !key.empty()"})) << children;
    }
}

TEST(RegistryEntryTest, ToXmlWritesSixChildrenAndReadsBackEqual) {
    const RegistryEntry small = Entry("<root>LOCAL_MACHINE</root><key>K</key>");
    const std::unique_ptr<xml_tag> element = small.ToXml();
    ASSERT_EQ(element->Name, "reg-value");
    std::vector<std::string> names;
    std::vector<std::u16string> texts;
    for (const auto& child : element->Children) {
        names.push_back(child->Name);
        // front() needs each child to carry at least one text piece, so unset fields must be
        // written with an empty text rather than none.
        texts.push_back(child->Text.front());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"root", "key", "name", "value", "overwrite", "type"}));
    EXPECT_EQ(texts,
              (std::vector<std::u16string>{u"LOCAL_MACHINE", u"K", u"", u"", u"", u"string"}));
    EXPECT_TRUE(RegistryEntry(*element) == small);

    // The value is parsed to "[x] <1>". The entry is then rebuilt straight from the tree that
    // ToXml returns, without passing through XML text again.
    const RegistryEntry full = Entry(
        "<root>CURRENT_USER</root><key>A\\B</key><name>N</name><value>[x] &lt;1&gt;</value>"
        "<overwrite>0</overwrite><type>number</type>");
    EXPECT_TRUE(RegistryEntry(*full.ToXml()) == full);

    RegistryEntryList list;
    RegistryEntry::Clone(list, full);
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_TRUE(list[0] == full);
}

TEST(RegistryEntryTest, RegisteringThePlaceholderTwiceKeepsTheFirstDirectory) {
    // The table outlives a single test, so it is emptied first and again at the end; otherwise a
    // directory left by one test would change how another resolves its values.
    FolderPlaceholderTable().clear();
    RegisterCommonAppDataFolderPlaceholder();
    EXPECT_EQ(FolderPlaceholderTable(),
              (std::map<std::string, std::string>{{"[CommonAppDataFolder]", "/var/lib/"}}));
    // A directory that registration would not produce itself: if the second call replaced the
    // entry, "/var/lib/" would come back here.
    FolderPlaceholderTable()["[CommonAppDataFolder]"] = "/first/";
    RegisterCommonAppDataFolderPlaceholder();
    EXPECT_EQ(FolderPlaceholderTable().at("[CommonAppDataFolder]"), "/first/");
    FolderPlaceholderTable().clear();
}

// ---- Apply, in the sandbox --------------------------------------------------------------------

class RegistryEntryApplyTest : public testing::Test {
  protected:
    // Removes the hives of both roots and all placeholders. The table-driven test also calls this
    // directly between its cases.
    void SetUp() override {
        ::umask(022);
        Sh("rm -rf /etc/Veltrano /root/.Veltrano");
        FolderPlaceholderTable().clear();
    }
    void TearDown() override { FolderPlaceholderTable().clear(); }

    // Reads the hive file rather than asking the registry, so the checks see what was really
    // stored. The key HKLM\Software\Veltrano\Feat lives in Feat.config.
    static std::string Feature() { return DumpHiveTyped("/etc/Veltrano", "Feat.config", "Feat"); }
};

// Stores a value below HKLM\Software\Veltrano\Feat before the entry is applied.
void Store(const std::string& name, const Common::RegistryValueVariant& data) {
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_TRUE(
        Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\Feat", W(name), data)
            .IsSuccess());
}

TEST_F(RegistryEntryApplyTest, ValuesOfEveryKindOverWhatIsStored) {
    struct Case {
        std::string value, type, overwrite;
        std::optional<Common::RegistryValueVariant> before;
        bool placeholders;  // "[CommonAppDataFolder]" registered
        std::string after;  // the hive's dump
    };
    using Common::Tdword;
    using Common::TString;
    // Numbers are read from their leading digits and wrap to 32 bits: "12ab" gives 12, "ab" gives
    // 0 and -1 gives 4294967295. A type other than exactly "number" stores a string. Only
    // overwrite "0" protects a stored value, whatever its type; "false" does not. A registered
    // placeholder is replaced only at the start, and backslashes then become slashes; without a
    // replacement they stay. With an unresolved placeholder, a stored value equal to it is
    // removed, a different one is kept, and a missing one is created without data.
    const std::vector<Case> cases = {
        {"42", "number", "", {}, false, "n=Tdword:\"42\""},
        {"-1", "number", "", {}, false, "n=Tdword:\"4294967295\""},
        {"12ab", "number", "", {}, false, "n=Tdword:\"12\""},
        {"ab", "number", "", {}, false, "n=Tdword:\"0\""},
        {"42", "number", "", TString(u"old"), false, "n=Tdword:\"42\""},
        {"42", "Number", "", {}, false, "n=TString:\"42\""},
        {"text", "", "", {}, false, "n=TString:\"text\""},
        {"text", "string", "0", TString(u"old"), false, "n=TString:\"old\""},
        {"text", "string", "0", Tdword(7), false, "n=Tdword:\"7\""},
        {"9", "number", "0", TString(u"old"), false, "n=TString:\"old\""},
        {"text", "string", "0", {}, false, "n=TString:\"text\""},
        {"text", "string", "false", TString(u"old"), false, "n=TString:\"text\""},
        {"text", "string", "", Tdword(7), false, "n=TString:\"text\""},
        {"[CommonAppDataFolder]\\Veltrano\\Logs",
         "",
         "",
         {},
         true,
         "n=TString:\"/var/lib/Veltrano/Logs\""},
        {"[CommonAppDataFolder]Veltrano\\Logs",
         "",
         "",
         {},
         true,
         "n=TString:\"/var/lib/Veltrano/Logs\""},
        {"C:\\dir\\x", "", "", {}, true, "n=TString:\"C:\\dir\\x\""},
        {"x\\[CommonAppDataFolder]\\y",
         "",
         "",
         {},
         true,
         "n=TString:\"x\\[CommonAppDataFolder]\\y\""},
        {"[]", "", "", {}, false, "n=TString:\"[]\""},
        {"[CommonAppDataFolder]", "", "", TString(u"[CommonAppDataFolder]"), false, ""},
        {"[CommonAppDataFolder]", "", "", {}, false, "n=TString:"},
        {"[CommonAppDataFolder]", "", "", TString(u"other"), false, "n=TString:\"other\""},
        {"[Other]", "", "", {}, true, "n=TString:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value + " " + c.type + " overwrite=" + c.overwrite);
        // The fixture runs this once per test, but each case needs empty hives: a value left by
        // the previous case would be kept by overwrite "0". It must come before the placeholder is
        // registered, because it clears that table.
        SetUp();
        if (c.placeholders) RegisterCommonAppDataFolderPlaceholder();
        if (c.before) Store("n", *c.before);
        // Empty type and overwrite strings produce empty elements here, not missing ones, so these
        // cases cover elements that are present without text.
        const RegistryEntry entry = Entry(
            "<root>LOCAL_MACHINE</root><key>Software\\Veltrano\\Feat</key><name>n</name>"
            "<value>" +
            c.value + "</value><overwrite>" + c.overwrite + "</overwrite><type>" + c.type +
            "</type>");
        entry.Apply();
        EXPECT_EQ(Feature(), c.after);
    }
}

TEST_F(RegistryEntryApplyTest, RootsAndKeyPaths) {
    Entry(
        "<root>LOCAL_MACHINE</root><key>Software\\Veltrano\\A\\B</key><name>N</name>"
        "<value>7</value><type>number</type>")
        .Apply();
    // The key after Software\Veltrano names the hive file, and the rest of the path nests inside
    // it: A becomes A.config, holding B.
    EXPECT_EQ(DumpHiveTyped("/etc/Veltrano", "A.config", "A"), "B{N=Tdword:\"7\"}");
    EXPECT_NE(RegistryTest::ReadFile("/etc/Veltrano/A.config")
                  .find("<value name=\"N\" type=\"Tdword\">\"7\"</value>"),
              std::string::npos);

    Entry("<root>CURRENT_USER</root><key>Software\\App</key><name>u</name><value>1</value>")
        .Apply();
    // For the current user the first key level names the file, so Software itself is the hive and
    // App is a key inside it.
    EXPECT_EQ(DumpHiveTyped("/root/.Veltrano", ".hkcu_Software.config", "Software"),
              "App{u=TString:\"1\"}");

    // Without a root the entry is reported and then written below HKEY_CURRENT_USER.
    {
        TestSupport::AssertReports reports;
        Entry("<key>Software\\NoRoot</key><name>r</name><value>2</value>").Apply();
        EXPECT_TRUE(reports.Are({"!root.empty() && !key.empty()"}));
    }
    // Both entries share one hive file, so this also shows that the second write kept App.
    EXPECT_EQ(DumpHiveTyped("/root/.Veltrano", ".hkcu_Software.config", "Software"),
              "App{u=TString:\"1\"} NoRoot{r=TString:\"2\"}");

    // An empty name makes only the key path.
    Entry(
        "<root>LOCAL_MACHINE</root><key>Software\\Veltrano\\Only\\Keys\\Here</key>"
        "<value>ignored</value>")
        .Apply();
    // The whole key path exists, yet the value text "ignored" appears nowhere.
    EXPECT_EQ(DumpHiveTyped("/etc/Veltrano", "Only.config", "Only"), "Keys{Here{}}");
}

TEST_F(RegistryEntryApplyTest, RegistryFailuresPassAsTheirError) {
    // HKEY_LOCAL_MACHINE's fixed levels hold no keys of their own.
    const Common::Error error = TestSupport::Thrown(
        [] { Entry("<root>LOCAL_MACHINE</root><key>Elsewhere\\K</key><name>n</name>").Apply(); });
    EXPECT_FALSE(error.IsSuccess());
    // SetUp removed the directory, so ls may find nothing to list; its failure is turned into
    // empty output, which equally means that no hive was created.
    EXPECT_EQ(Sh("ls -A /etc/Veltrano 2>/dev/null || true"), "");
}

}  // namespace
}  // namespace PackagesTest
