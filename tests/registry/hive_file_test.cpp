// Hive files: the bytes a write-back produces, when a file is left alone, what becomes of
// files that are odd or cannot be read, the three-way merge with other instances' changes, the
// permission bits and owners of the files written, writers killed at any moment, and (in the
// sandbox) writes that fail and links planted at the temporary copy.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/assertion_recorder.h"
#include "files/memory_file.h"
#include "files/posix_test_support.h"
#include "files/xml.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "registry/stored_language.h"
#include "registry/value_encoding.h"
#include "registry_test_support.h"
#include "support/run_in_child.h"

namespace RegistryTest {
namespace {

using Common::Error;
using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::ShLine;

constexpr uint32_t kOpenFailed = 0x40007;
constexpr uint32_t kKeyNestedTooDeeply = 0xBE0069;
constexpr uint32_t kValueNotFound = 0xBE0082;

constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

std::unique_ptr<RegKey> Create(RegKey& key, const std::string& path) {
    std::unique_ptr<RegKey> subkey;
    EXPECT_TRUE(key.CreateSubkey(W(path).c_str(), subkey, false).IsSuccess()) << path;
    return subkey;
}

std::unique_ptr<RegKey> Open(RegKey& key, const std::string& path) {
    std::unique_ptr<RegKey> subkey;
    EXPECT_TRUE(key.OpenSubkey(W(path).c_str(), subkey).IsSuccess()) << path;
    return subkey;
}

// The entries of a directory, sorted, as ls lists them.
std::string Listing(const std::string& directory) {
    return FilesTest::ShLine("ls -A | sort", directory);
}

std::string Value(const std::string& name, const std::string& type, const std::string& text) {
    return "<value name=\"" + name + "\" type=\"" + type + "\">" + text + "</value>";
}

class HiveFileTest : public testing::Test {
  protected:
    void SetUp() override { ::umask(022); }

    std::string HivePath() const { return scratch_ / "Global.config"; }
    std::unique_ptr<RegKey> OpenGlobal() {
        return OpenHive(scratch_.Path(), "Global.config", "Global");
    }

    ScratchDir scratch_;
};

// ---- the written form ----------------------------------------------------------------------

TEST_F(HiveFileTest, AWrittenHiveHasValuesSortedBeforeSortedKeys) {
    WriteFile(HivePath(),
              Hive("Global", "<key name=\"Sub\">" + Value("x", "TString", "\"y\"") + "</key>" +
                                 Value("b", "TString", "\"2\"") + Value("A", "Tdword", "\"1\"") +
                                 Value("a", "TString", "\"three\"")));
    {
        auto root = OpenGlobal();
        auto later = Create(*root, "Later");
        PutString(*later, "n", "new");
        auto sub = Open(*root, "sub");
        std::unique_ptr<RegValue> empty;
        ASSERT_TRUE(sub->CreateValue(u"made", empty).IsSuccess());
    }
    EXPECT_EQ(ReadFile(HivePath()), std::string(kBom) + kDeclaration +
                                        "<registry name=\"Global\">\r\n"
                                        "\t<value name=\"A\" type=\"Tdword\">\"1\"</value>\r\n"
                                        "\t<value name=\"a\" type=\"TString\">\"three\"</value>\r\n"
                                        "\t<value name=\"b\" type=\"TString\">\"2\"</value>\r\n"
                                        "\t<key name=\"Later\">\r\n"
                                        "\t\t<value name=\"n\" type=\"TString\">\"new\"</value>\r\n"
                                        "\t</key>\r\n"
                                        "\t<key name=\"Sub\">\r\n"
                                        "\t\t<value name=\"made\" type=\"TString\" />\r\n"
                                        "\t\t<value name=\"x\" type=\"TString\">\"y\"</value>\r\n"
                                        "\t</key>\r\n"
                                        "</registry>\r\n");
    EXPECT_EQ(Listing(scratch_.Path()), "Global.config");
}

// Every value and key of the key as "path=type:text" lines in name order, whatever order they
// are stored in.
std::set<std::string> Entries(RegKey& key, const std::string& path = "") {
    std::set<std::string> entries;
    for (auto values = key.GetValueIterator(); values && values->IsValid(); values->Next()) {
        auto value = values->Get();
        entries.insert(path + "/" + U8(value->GetName()) + "=" + Stored(*value));
    }
    for (auto keys = key.GetKeyIterator(); keys && keys->IsValid(); keys->Next()) {
        auto subkey = keys->Get();
        const std::string below = path + "\\" + U8(subkey->GetName());
        entries.insert(below);
        entries.merge(Entries(*subkey, below));
    }
    return entries;
}

// The document as the XML writer itself writes it after reading it back.
std::string Rewritten(const std::string& document) {
    auto memory = Common::MemoryFile::Create();
    Write(*memory, document.data(), document.size());
    memory->Rewind();
    std::unique_ptr<xml_tag> tree;
    int32_t line = 0;
    int32_t column = 0;
    if (!LoadXml(tree, *memory, line, column)) return "<does not parse>";
    auto out = Common::MemoryFile::Create();
    SaveXml(tree, *out, kXmlSystemFlags);
    return std::string(reinterpret_cast<const char*>(out->GetData()),
                       static_cast<size_t>(out->Size()));
}

TEST_F(HiveFileTest, TextsOfEveryKindAreWrittenAsTheXmlWriterWritesThemAndReadBackWhole) {
    const std::u16string kTexts[] = {
        u"",
        u" lead",
        u"trail ",
        u"two  spaces  ",
        u"line\nfeed",
        u"]]> and ]]",
        u"<&\"'>",
        u"tab\there",
        u"\x01\x1f",
        u"\U0001F600 ü",
        std::u16string(1, u'\xD800'),
        u"\xFFFE\xFFFF",
        u"\"quoted\"",
        u"a\nb]]>c",
    };
    std::set<std::string> stored;
    {
        auto root = OpenGlobal();
        for (size_t i = 0; i < std::size(kTexts); ++i) {
            // Each text as a value's raw text, as a value name and as a key name.
            const std::u16string name = W("n" + std::to_string(i)) + kTexts[i];
            std::unique_ptr<RegValue> value;
            ASSERT_TRUE(root->CreateValue(name.c_str(), value).IsSuccess());
            ASSERT_TRUE(Store(*value, "TString", U8(kTexts[i])));
            std::unique_ptr<RegKey> key;
            ASSERT_TRUE(root->CreateSubkey((u"k" + name).c_str(), key, false).IsSuccess());
            ASSERT_TRUE(Common::WriteKeyValue(*key, name, Common::TString(kTexts[i])).IsSuccess());
        }
        stored = Entries(*root);
    }
    const std::string written = ReadFile(HivePath());
    EXPECT_EQ(Rewritten(written), written);
    EXPECT_EQ(Entries(*OpenGlobal()), stored);
}

TEST_F(HiveFileTest, ANewKeyIsWrittenOnReleaseEvenWhenEmpty) {
    { auto root = OpenGlobal(); }
    EXPECT_EQ(ReadFile(HivePath()),
              std::string(kBom) + kDeclaration + "<registry name=\"Global\">\r\n</registry>\r\n");
    // Hives hold secrets: a new one is for its owner only, whatever the umask lets through.
    EXPECT_EQ(Status(HivePath()).st_mode & 07777, 0600u);
}

TEST_F(HiveFileTest, EveryChangeIsOnDiskWhenItsCallReturns) {
    auto root = OpenGlobal();
    std::unique_ptr<RegKey> sub;
    std::unique_ptr<RegValue> value;
    const struct {
        const char* step;
        std::function<Error()> call;
        std::string expected;  // the hive file (Dump) right after the call, handles still open
    } kSteps[] = {
        {"CreateSubkey", [&] { return root->CreateSubkey(u"Sub\\Deeper", sub, false); },
         "Sub{Deeper{}}"},
        {"CreateValue", [&] { return sub->CreateValue(u"v", value); }, "Sub{Deeper{v=}}"},
        {"SetValue", [&] { return value->SetValue(Common::TString(u"1"), false); },
         "Sub{Deeper{v=\"1\"}}"},
        {"DeleteValue", [&] { return sub->DeleteValue(u"V"); }, "Sub{Deeper{}}"},
        {"DeleteSubkey", [&] { return root->DeleteSubkey(u"sub\\deeper"); }, "Sub{}"},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.step);
        ASSERT_TRUE(step.call().IsSuccess());
        EXPECT_EQ(DumpHive(scratch_.Path(), "Global.config", "Global"), step.expected);
    }
    const ino_t written = Status(HivePath()).st_ino;
    sub.reset();
    value.reset();
    root.reset();
    EXPECT_EQ(Status(HivePath()).st_ino, written) << "nothing left to write at the end";
    EXPECT_EQ(Listing(scratch_.Path()), "Global.config");
}

TEST_F(HiveFileTest, ReadingLeavesTheFileAsItIs) {
    const std::string content = Hive("Global", Value("v", "TString", "\"1\"") + "<key name=\"K\">" +
                                                   Value("w", "TString", "\"2\"") + "</key>");
    WriteFile(HivePath(), content);
    const struct stat before = Status(HivePath());
    {
        auto root = OpenGlobal();
        EXPECT_EQ(Dump(*root), "v=\"1\" K{w=\"2\"}");
        EXPECT_EQ(GetStored(*Open(*root, "k"), "W"), "TString:\"2\"");
        // Opening an existing value is no change either.
        std::unique_ptr<RegValue> value;
        EXPECT_TRUE(root->CreateValue(u"V", value).IsSuccess());
    }
    const struct stat after = Status(HivePath());
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(ReadFile(HivePath()), content);
    EXPECT_EQ(Listing(scratch_.Path()), "Global.config");
}

TEST_F(HiveFileTest, ABinaryHiveIsReadAndRewrittenAsText) {
    {
        auto document = std::make_unique<xml_tag>("registry");
        document->SetAttribute("name", u"Global");
        auto value = std::make_unique<xml_tag>("value");
        value->SetAttribute("name", u"v");
        value->SetAttribute("type", u"TString");
        value->Text.front() = u"\"binary\"";
        document->AddChild(1, std::move(value));
        std::unique_ptr<posix_dir> dir(OpenCurrentDir());
        std::unique_ptr<rio_file> file(dir->Create(W(HivePath()).c_str(), false, nullptr));
        ASSERT_NE(file, nullptr);
        SaveXml(document, *file, kXmlBinary);
        ASSERT_FALSE(file->Bad());
    }
    ASSERT_EQ(ReadFile(HivePath()).substr(0, 4), "BXML");
    EXPECT_EQ(DumpHive(scratch_.Path(), "Global.config", "Global"), "v=\"binary\"");
    EXPECT_EQ(ReadFile(HivePath()).substr(0, 4), "BXML");
    {
        auto root = OpenGlobal();
        PutString(*root, "w", "text");
    }
    EXPECT_EQ(ReadFile(HivePath()),
              std::string(kBom) + kDeclaration +
                  "<registry name=\"Global\">\r\n"
                  "\t<value name=\"v\" type=\"TString\">\"binary\"</value>\r\n"
                  "\t<value name=\"w\" type=\"TString\">\"text\"</value>\r\n"
                  "</registry>\r\n");
}

// ---- odd documents -------------------------------------------------------------------------

TEST_F(HiveFileTest, OfTwoValuesOfOneNameLookupsFindTheFirstAndTheWriteKeepsTheLast) {
    WriteFile(HivePath(), Hive("Global", Value("d", "TString", "\"first\"") +
                                             Value("d", "TString", "\"last\"")));
    {
        auto root = OpenGlobal();
        EXPECT_EQ(GetStored(*root, "d"), "TString:\"first\"");
        PutString(*root, "other", "x");
    }
    EXPECT_EQ(DumpHive(scratch_.Path(), "Global.config", "Global"), "d=\"last\" other=\"x\"");
}

TEST_F(HiveFileTest, ForeignElementsListAsKeysAndAreDroppedAtTheNextWrite) {
    WriteFile(HivePath(), Hive("Global", "<item name=\"odd\"/><thing/>" +
                                             std::string("<value name=\"untyped\">\"u\"</value>")));
    {
        auto root = OpenGlobal();
        EXPECT_EQ(Names(root->GetKeyIterator()), "odd,");
        PutString(*root, "v", "1");
    }
    const std::string file = ReadFile(HivePath());
    EXPECT_EQ(file.find("odd"), std::string::npos) << file;
    EXPECT_EQ(file.find("thing"), std::string::npos) << file;
    EXPECT_NE(file.find("<value name=\"untyped\" type=\"\">\"u\"</value>"), std::string::npos)
        << file;
}

// A document nested one element deeper than the reader takes.
std::string TooDeep() {
    std::string keys;
    for (uint32_t depth = 2; depth <= kMaxXmlDepth + 1; ++depth) keys += "<key name=\"k\">";
    for (uint32_t depth = 2; depth <= kMaxXmlDepth + 1; ++depth) keys += "</key>";
    return Hive("Global", keys);
}

TEST_F(HiveFileTest, AHiveThatDoesNotParseIsNeverReplacedByAReadAndKeptBesideItsReplacement) {
    const struct {
        const char* name;
        std::string file;     // the hive file's name
        std::string key;      // the key it stands for
        std::string content;  // what the file holds
    } kCases[] = {
        {"Truncated", "Global.config", "Global", "<registry name=\"Global\"><value name=\"cut"},
        {"BadUtf8", "Global.config", "Global",
         Hive("Global", Value("v", "TString", "\"caf\xE9\xFF\""))},
        {"NotAHiveAtAll", "notes.txt", "notes.txt", "Remember: back up /etc first.\n"},
        {"NestedDeeperThanTheReaderTakes", "Global.config", "Global", TooDeep()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string path = scratch / c.file;
        WriteFile(path, c.content);
        {
            auto key = OpenHive(scratch.Path(), c.file, c.key);
            EXPECT_EQ(Dump(*key), "");
            std::unique_ptr<RegValue> value;
            EXPECT_EQ(key->OpenValue(u"v", value).Code(), kValueNotFound);
        }
        EXPECT_EQ(ReadFile(path), c.content) << "a read leaves it as it is";
        EXPECT_EQ(Listing(scratch.Path()), c.file);

        // A change replaces it; what the file held is kept beside it, the newest damage only.
        for (const char* text : {"first", "second"}) {
            {
                auto key = OpenHive(scratch.Path(), c.file, c.key);
                std::unique_ptr<RegValue> value;
                ASSERT_TRUE(key->CreateValue(u"v", value).IsSuccess());
                ASSERT_TRUE(value->SetValue(Common::TString(W(text)), false).IsSuccess());
            }
            EXPECT_EQ(DumpHive(scratch.Path(), c.file, c.key), "v=\"" + std::string(text) + "\"");
            EXPECT_EQ(ReadFile(path + ".damaged"), c.content);
            EXPECT_EQ(Listing(scratch.Path()), c.file + "\n" + c.file + ".damaged");
            WriteFile(path, c.content);
        }
    }
}

TEST_F(HiveFileTest, KeysNestedDeeperThanTheReaderTakesAreRefusedWhenCreated) {
    // The root element is the first level; a value in the deepest key must still be read.
    constexpr uint32_t kDeepest = kMaxXmlDepth - 2;
    WriteFile(HivePath(), Hive("Global", Value("kept", "TString", "\"yes\"")));
    const struct {
        uint32_t levels;  // below the hive's own key
        bool created;
    } kCases[] = {{kDeepest - 1, true},
                  {kDeepest, true},
                  {kDeepest + 1, false},
                  {1023, false},
                  {5000, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.levels);
        std::string path = "L0";
        for (uint32_t level = 1; level < c.levels; ++level) path += "\\L" + std::to_string(level);
        const std::string before = ReadFile(HivePath());
        {
            auto root = OpenGlobal();
            std::unique_ptr<RegKey> deepest;
            const Error error = root->CreateSubkey(W(path).c_str(), deepest, false);
            if (!c.created) {
                EXPECT_EQ(error.Code(), kKeyNestedTooDeeply);
                EXPECT_EQ(deepest, nullptr);
                EXPECT_EQ(Names(root->GetKeyIterator()), "") << "nothing made on the way";
            } else {
                ASSERT_TRUE(error.IsSuccess());
                std::unique_ptr<RegValue> value;
                ASSERT_TRUE(deepest->CreateValue(u"v", value).IsSuccess());
                ASSERT_TRUE(value->SetValue(Common::TString(u"deep"), false).IsSuccess());
            }
        }
        if (!c.created) {
            EXPECT_EQ(ReadFile(HivePath()), before) << "nothing written";
            continue;
        }
        auto again = OpenGlobal();
        std::unique_ptr<RegKey> deepest;
        ASSERT_TRUE(again->OpenSubkey(W(path).c_str(), deepest).IsSuccess());
        EXPECT_EQ(GetStored(*deepest, "v"), "TString:\"deep\"");
        EXPECT_EQ(GetStored(*again, "kept"), "TString:\"yes\"");
        ASSERT_TRUE(again->DeleteSubkey(u"L0").IsSuccess());
    }
}

TEST_F(HiveFileTest, ARootOfAnotherNameIsReportedAndRenamedAtTheNextWrite) {
    WriteFile(HivePath(), Hive("Elsewhere", Value("v", "TString", "\"1\"")));
    TestSupport::AssertionRecorder asserts;
    {
        auto root = OpenGlobal();
        EXPECT_EQ(asserts.Count("CurrentXmlData->getString(ATTR_NAME, String()) == name"), 1u);
        EXPECT_EQ(Dump(*root), "v=\"1\"");
        PutString(*root, "w", "2");
    }
    EXPECT_NE(ReadFile(HivePath()).find("<registry name=\"Global\">"), std::string::npos);
}

// ---- entries that cannot be read -----------------------------------------------------------

TEST_F(HiveFileTest, ADirectoryEntryIsNeverWrittenAndEveryChangeReportsIt) {
    Sh("mkdir Policies && touch Policies/inside", scratch_.Path());
    {
        auto key = OpenHive(scratch_.Path(), "Policies", "Policies");
        EXPECT_EQ(Dump(*key), "");
        TestSupport::AssertionRecorder asserts;
        std::unique_ptr<RegValue> value;
        EXPECT_EQ(key->CreateValue(u"v", value).Code(), kOpenFailed);
        std::unique_ptr<RegKey> sub;
        EXPECT_EQ(key->CreateSubkey(u"Sub", sub, false).Code(), kOpenFailed);
        EXPECT_EQ(asserts.Texts().size(), 0u);
    }
    EXPECT_EQ(Listing(scratch_.Path()), "Policies");
    EXPECT_EQ(Listing(scratch_ / "Policies"), "inside");
}

TEST_F(HiveFileTest, AHiveReadWithoutDescriptorsLeftKeepsItsContent) {
    const std::string content = Hive("Global", Value("keep", "TString", "\"me\""));
    WriteFile(HivePath(), content);
    const ino_t inode = Status(HivePath()).st_ino;
    WriteFile(scratch_ / "Warm.config", Hive("Warm", ""));
    const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
        // The sanitizers' type checks need descriptors of their own the first time they meet
        // a type: the same calls run once before the limit.
        EXPECT_EQ(Dump(*OpenHive(scratch_.Path(), "Warm.config", "Warm")), "");
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlimit saved = limit;
        // The lowest free descriptor becomes the limit: the next open fails with EMFILE.
        const int probe = ::dup(0);
        ::close(probe);
        limit.rlim_cur = static_cast<rlim_t>(probe);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 77;
        auto root = OpenGlobal();
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(Dump(*root), "");
        return 0;
    });
    ASSERT_NE(result.exitCode, 77) << "the descriptor limit cannot be lowered";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadFile(HivePath()), content);
    EXPECT_EQ(Status(HivePath()).st_ino, inode);
}

// ---- permission bits and owners ------------------------------------------------------------

TEST_F(HiveFileTest, ARewrittenHiveKeepsItsModeAndOwner) {
    WriteFile(HivePath(), Hive("Global", ""));
    Sh("chmod 0640 Global.config", scratch_.Path());
    const bool root = ::geteuid() == 0;
    if (root) Sh("chown 65534:65534 Global.config", scratch_.Path());
    // A second name holds the old file, so its inode number cannot come back for the new one.
    Sh("ln Global.config old", scratch_.Path());
    const struct stat before = Status(HivePath());
    {
        auto key = OpenGlobal();
        PutString(*key, "v", "1");
    }
    const struct stat after = Status(HivePath());
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (!root) GTEST_SKIP() << "the owner part needs root";
}

// ---- merging with other instances ----------------------------------------------------------

struct MergeCase {
    const char* name;
    std::string children;  // the hive before both instances
    // What another instance (or writer) does between this instance's read and its write.
    std::function<void(const std::string& directory)> other;
    std::function<void(RegKey& mine)> mine;  // this instance's own changes
    std::string expected;                    // the hive afterwards (Dump), or "<missing>"
};

void PrintTo(const MergeCase& c, std::ostream* out) {
    *out << c.name;
}

// Another instance on the hive that runs body and ends.
std::function<void(const std::string&)> Instance(std::function<void(RegKey&)> body) {
    return [body](const std::string& directory) {
        body(*OpenHive(directory, "Global.config", "Global"));
    };
}

const std::vector<MergeCase>& MergeCases() {
    static const std::vector<MergeCase> cases = {
        {"AdditionsAndDeletionsOfAnotherWriterAreKept",
         Value("Y", "TString", "\"y\"") + Value("Z", "TString", "\"z\""),
         Instance([](RegKey& other) {
             PutString(other, "X", "added");
             EXPECT_TRUE(other.DeleteValue(u"Y").IsSuccess());
         }),
         [](RegKey& mine) { PutString(mine, "Z", "mine"); }, "X=\"added\" Z=\"mine\""},
        {"AValueOnlyReadHereIsWrittenFromThisCopy",
         Value("W", "TString", "\"old\"") + Value("Z", "TString", "\"z\""),
         Instance([](RegKey& other) { PutString(other, "W", "theirs"); }),
         [](RegKey& mine) {
             EXPECT_EQ(GetStored(mine, "W"), "TString:\"old\"");
             PutString(mine, "Z", "mine");
         },
         "W=\"old\" Z=\"mine\""},
        {"AValueDeletedHereStaysDeletedThoughChangedThere", Value("D", "TString", "\"d\""),
         Instance([](RegKey& other) { PutString(other, "D", "theirs"); }),
         [](RegKey& mine) { EXPECT_TRUE(mine.DeleteValue(u"D").IsSuccess()); }, ""},
        {"AValueCreatedInBothTakesThisInstancesData", "",
         Instance([](RegKey& other) { PutString(other, "N", "theirs"); }),
         [](RegKey& mine) { PutString(mine, "N", "mine"); }, "N=\"mine\""},
        {"AKeyChangedInBothKeepsBothChanges", "<key name=\"S\"/>",
         Instance([](RegKey& other) { PutString(*Open(other, "S"), "b", "theirs"); }),
         [](RegKey& mine) { PutString(*Open(mine, "S"), "a", "mine"); },
         "S{a=\"mine\" b=\"theirs\"}"},
        {"AKeyAddedByAnotherWriterIsKeptWithItsContent", "",
         Instance([](RegKey& other) { PutString(*Create(other, "T\\U"), "t", "theirs"); }),
         [](RegKey& mine) { PutString(mine, "m", "mine"); }, "m=\"mine\" T{U{t=\"theirs\"}}"},
        {"AKeyDeletedOnDiskDropsThisInstancesChangesInside",
         "<key name=\"S\">" + Value("s", "TString", "\"s\"") + "</key>",
         Instance([](RegKey& other) { EXPECT_TRUE(other.DeleteSubkey(u"S").IsSuccess()); }),
         [](RegKey& mine) {
             PutString(*Open(mine, "S"), "inside", "lost");
             PutString(mine, "outside", "kept");
         },
         "outside=\"kept\""},
        {"AHiveRemovedMeanwhileKeepsOnlyWhatThisInstanceCreated",
         Value("P", "TString", "\"p\"") + "<key name=\"Q\"/>",
         [](const std::string& directory) { Sh("rm Global.config", directory); },
         [](RegKey& mine) {
             PutString(mine, "P", "changed");
             PutString(*Open(mine, "Q"), "q", "inside");
             PutString(mine, "R", "created");
             PutString(*Create(mine, "K"), "k", "created");
         },
         "R=\"created\" K{k=\"created\"}"},
        {"AHiveRemovedMeanwhileStaysRemovedWithoutChangesHere", Value("P", "TString", "\"p\""),
         [](const std::string& directory) { Sh("rm Global.config", directory); },
         [](RegKey& mine) { EXPECT_EQ(GetStored(mine, "P"), "TString:\"p\""); }, "<missing>"},
    };
    return cases;
}

class HiveMergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(HiveMergeTest, Case) {
    const MergeCase& c = GetParam();
    ScratchDir scratch;
    WriteFile(scratch / "Global.config", Hive("Global", c.children));
    {
        auto mine = OpenHive(scratch.Path(), "Global.config", "Global");
        c.other(scratch.Path());
        c.mine(*mine);
    }
    EXPECT_EQ(DumpHive(scratch.Path(), "Global.config", "Global"), c.expected);
    EXPECT_EQ(ReadFile(scratch / "Global.config.tmp"), "<missing>");
}

INSTANTIATE_TEST_SUITE_P(Registry, HiveMergeTest, testing::ValuesIn(MergeCases()),
                         [](const testing::TestParamInfo<MergeCase>& param) {
                             return std::string(param.param.name);
                         });

// A write of an instance whose file nobody changed since it last read or wrote it need not
// read it again; one whose file another writer changed must merge, however often the instance
// wrote before.
TEST(HiveWriteTest, AnInstanceThatWritesOftenKeepsWhatOtherWritersChangedInBetween) {
    ScratchDir scratch;
    const std::string dir = scratch.Path();
    WriteFile(scratch / "Global.config",
              Hive("Global", Value("gone", "TString", "\"g\"") + "<key name=\"Old\"/>"));
    auto mine = OpenHive(dir, "Global.config", "Global");
    const auto write = [&](const char* name, const char* text) {
        ASSERT_TRUE(Common::WriteKeyValue(*mine, W(name), Common::TString(W(text))).IsSuccess());
    };
    const auto other = [&](const std::function<void(RegKey&)>& change) {
        auto theirs = OpenHive(dir, "Global.config", "Global");
        change(*theirs);
    };
    write("a", "1");
    write("a", "2");
    other([](RegKey& theirs) {
        ASSERT_TRUE(Common::WriteKeyValue(theirs, u"x", Common::TString(u"theirs")).IsSuccess());
        ASSERT_TRUE(theirs.DeleteValue(u"gone").IsSuccess());
    });
    write("b", "1");
    EXPECT_EQ(DumpHive(dir, "Global.config", "Global"), "a=\"2\" b=\"1\" x=\"theirs\" Old{}");
    write("b", "2");
    other([](RegKey& theirs) {
        ASSERT_TRUE(
            Common::WriteKeyValue(*Create(theirs, "New"), u"z", Common::TString(u"z")).IsSuccess());
        ASSERT_TRUE(theirs.DeleteSubkey(u"Old").IsSuccess());
        ASSERT_TRUE(Common::WriteKeyValue(theirs, u"a", Common::TString(u"theirs")).IsSuccess());
    });
    write("c", "1");
    write("c", "2");
    // A value this instance holds is written from its copy; what others added or removed stays.
    EXPECT_EQ(DumpHive(dir, "Global.config", "Global"),
              "a=\"2\" b=\"2\" c=\"2\" x=\"theirs\" New{z=\"z\"}");
    EXPECT_EQ(Names(mine->GetKeyIterator()), "Old");
}

// One instance changes its hive at random, every change written through: after each the file
// holds exactly what the instance holds, in the XML writer's own form.
TEST(HiveWriteTest, EveryChangeOfALongLivedInstanceReachesTheFileExactly) {
    ScratchDir scratch;
    const std::string dir = scratch.Path();
    auto root = OpenHive(dir, "Global.config", "Global");
    auto& own = dynamic_cast<RegKeyImpl&>(*root);
    std::mt19937 random(7301);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    const auto path = [&] {
        std::string text = "k" + std::to_string(pick(6));
        for (int depth = pick(3); depth > 0; --depth) text += "\\s" + std::to_string(pick(3));
        return text;
    };
    for (int step = 0; step < 200; ++step) {
        const std::string at = path();
        const std::string name = "v" + std::to_string(pick(3));
        std::string what;
        switch (pick(5)) {
            case 0:
            case 1: {
                what = "set " + at + "/" + name;
                const std::u16string where = W(at);
                ASSERT_TRUE(Common::Registry::WriteValue(own, &where, W(name),
                                                         Common::TString(W(std::to_string(step))))
                                .IsSuccess());
                break;
            }
            case 2: {
                what = "set root/" + name;
                ASSERT_TRUE(
                    Common::WriteKeyValue(*root, W(name), Common::Tdword(step)).IsSuccess());
                break;
            }
            case 3: {
                what = "delete " + at;
                const Error error = root->DeleteSubkey(W(at).c_str());
                ASSERT_TRUE(error.IsSuccess() || error.Code() == 0xBE0081)
                    << std::hex << error.Code();
                break;
            }
            default: {
                what = "delete " + at + "/" + name;
                std::unique_ptr<RegKey> key;
                if (root->OpenSubkey(W(at).c_str(), key).IsSuccess()) {
                    const Error error = key->DeleteValue(W(name).c_str());
                    ASSERT_TRUE(error.IsSuccess() || error.Code() == kValueNotFound);
                }
            }
        }
        SCOPED_TRACE(std::to_string(step) + ": " + what);
        const std::string written = ReadFile(scratch / "Global.config");
        ASSERT_EQ(Rewritten(written), written);
        ASSERT_EQ(Entries(*OpenHive(dir, "Global.config", "Global")), Entries(*root));
    }
}

// The path helpers make an instance for every call, and an instance may take the document an
// earlier one of the process left when the file holds the very bytes it was made of. The same
// random changes go to one hive through such instances and to a copy of it through instances
// that always read the file (each reaches it by a new name): after every change both files
// hold the same bytes, and new instances of both list the same entries in the same order.
TEST(HiveWriteTest, AnInstanceTakingAnEarlierOnesDocumentSeesAndWritesWhatAFreshReadGives) {
    ScratchDir scratch;
    Sh("mkdir warm cold", scratch.Path());
    // Odd documents too: unsorted entries, a name twice, a foreign element, texts of every kind.
    const std::string start =
        Hive("Global", Value("z", "TString", "\"last\"") + "<key name=\"K1\">" +
                           Value("b", "Tdword", "\"2\"") + Value("a", "TString", "\"&#32;x \"") +
                           "</key><item name=\"odd\"/>" + Value("d", "TString", "\"first\"") +
                           Value("d", "TString", "\"again\"") +
                           "<key name=\"K0\"><key name=\"s1\"/></key>");
    WriteFile(scratch / "warm/Global.config", start);
    WriteFile(scratch / "cold/Global.config", start);
    const std::u16string kTexts[] = {
        u"",       u" lead",     u"trail ",   u"two  spaces",       u"line\nfeed",
        u"<&\"'>", u"tab\there", u"\x01\x1f", u"\U0001F600 \u00fc", std::u16string(1, u'\xD800'),
        u"\r",     u"a]]>b"};
    std::mt19937 random(8301);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    int names = 0;
    const auto cold = [&] {
        const std::string name = "cold" + std::to_string(names++);
        Sh("ln -s cold " + name, scratch.Path());
        return OpenHive(scratch / name, "Global.config", "Global");
    };
    const auto warm = [&] { return OpenHive(scratch / "warm", "Global.config", "Global"); };
    for (int step = 0; step < 150; ++step) {
        const int what = pick(5);
        std::string at = "K" + std::to_string(pick(4));
        for (int depth = pick(3); depth > 0; --depth) at += "\\s" + std::to_string(pick(2));
        const std::string name = std::string(1, static_cast<char>('a' + pick(4)));
        const std::u16string text = kTexts[pick(static_cast<int>(std::size(kTexts)))];
        const auto change = [&](RegKey& root) {
            auto& own = dynamic_cast<RegKeyImpl&>(root);
            const std::u16string where = W(at);
            switch (what) {
                case 0:
                    return Common::Registry::WriteValue(own, &where, W(name),
                                                        Common::TString(text));
                case 1:
                    return Common::Registry::WriteValue(own, nullptr, W(name),
                                                        Common::TString(text));
                case 2:
                    return Common::WriteKeyValue(root, W(name), Common::Tdword(step));
                case 3: {
                    const Error error = root.DeleteSubkey(W(at).c_str());
                    return error.Code() == 0xBE0081 ? Error() : error;
                }
                default: {
                    const Error error = root.DeleteValue(W(name).c_str());
                    return error.Code() == kValueNotFound ? Error() : error;
                }
            }
        };
        SCOPED_TRACE(std::to_string(step) + ": " + std::to_string(what) + " " + at + "/" + name);
        ASSERT_TRUE(change(*warm()).IsSuccess());
        ASSERT_TRUE(change(*cold()).IsSuccess());
        ASSERT_EQ(ReadFile(scratch / "warm/Global.config"),
                  ReadFile(scratch / "cold/Global.config"));
        ASSERT_EQ(Dump(*warm(), true), Dump(*cold(), true));
    }
}

// The document an instance leaves is taken by a later one only when the file holds its very
// bytes, all of them and nothing more; any other file is read as it is.
TEST(HiveWriteTest, ALeftDocumentIsTakenOnlyForTheWholeOfItsBytes) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> replace;  // the new file of the old one
        const char* dump;                                        // what a new instance reads
    };
    const Case kCases[] = {
        {"the same bytes", [](const std::string& old) { return old; }, "a=\"1\" b=\"2\""},
        // Cut inside the last value: a reader finds no whole document there.
        {"a head of them", [](const std::string& old) { return old.substr(0, old.size() - 30); },
         ""},
        {"them and a second root after them",
         [](const std::string& old) { return old + "<registry name=\"Global\"/>\r\n"; }, ""},
        {"them with one byte changed",
         [](const std::string& old) {
             std::string changed = old;
             changed[changed.rfind("\"2\"") + 1] = '3';
             return changed;
         },
         "a=\"1\" b=\"3\""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string dir = scratch.Path();
        WriteFile(scratch / "Global.config", Hive("Global", Value("a", "TString", "\"1\"")));
        {
            auto first = OpenHive(dir, "Global.config", "Global");
            PutString(*first, "b", "2");
        }
        const std::string left = ReadFile(scratch / "Global.config");
        // Put in place as another writer does: a new file renamed over the hive.
        WriteFile(scratch / "other.tmp", c.replace(left));
        ASSERT_EQ(::rename((scratch / "other.tmp").c_str(), (scratch / "Global.config").c_str()),
                  0);
        auto later = OpenHive(dir, "Global.config", "Global");
        EXPECT_EQ(Dump(*later), c.dump);
    }
}

// ---- separate processes ----------------------------------------------------------------------

// Adds count values named prefix + number to the hive, each through an instance of its own, as
// separate runs of the product do; the exit status of a child process (0: all were added).
int AddValuesOneByOne(const std::string& directory, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
        auto root = OpenHive(directory, "Global.config", "Global");
        std::unique_ptr<RegValue> value;
        const std::string name = prefix + std::to_string(i);
        if (!root->CreateValue(W(name).c_str(), value).IsSuccess()) return 1;
        if (!Store(*value, "TString", "\"" + name + "\"")) return 2;
    }
    return 0;
}

// Reads the hive whole, as a reader does: under the shared lock through the accessor, or with
// no lock at all by its path; "" when it cannot be opened.
std::string Snapshot(const std::string& directory, bool locked) {
    if (!locked) return ReadFile(directory + "/Global.config");
    std::unique_ptr<ri_file> file;
    if (!Accessor(directory, "Global.config")->OpenForRead(file).IsSuccess()) return "";
    std::string content;
    char buffer[8192];
    for (uint64_t count = 1; count != 0 && !file->Bad();) {
        file->Read(buffer, sizeof buffer, count);
        content.append(buffer, count);
    }
    return content;
}

// The value names of a hive document.
std::set<std::string> ValueNames(const std::string& document) {
    std::set<std::string> names;
    for (size_t at = 0; (at = document.find("<value name=\"", at)) != std::string::npos;) {
        at += 13;
        names.insert(document.substr(at, document.find('"', at) - at));
    }
    return names;
}

pid_t Fork(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

int ExitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Two threads add values one by one, each through an instance of its own, as the path helpers
// do: the instances of one process hand documents on, and none loses a value.
TEST(HiveWriteTest, TwoThreadsWritingThroughNewInstancesLoseNoValue) {
    constexpr int kPerWriter = 150;
    ScratchDir scratch;
    const std::string dir = scratch.Path();
    int statuses[2] = {-1, -1};
    std::thread first([&] { statuses[0] = AddValuesOneByOne(dir, "first-", kPerWriter); });
    std::thread second([&] { statuses[1] = AddValuesOneByOne(dir, "second-", kPerWriter); });
    first.join();
    second.join();
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
    EXPECT_EQ(ValueNames(ReadFile(scratch / "Global.config")).size(), 2u * kPerWriter);
    auto root = OpenHive(dir, "Global.config", "Global");
    size_t listed = 0;
    for (auto values = root->GetValueIterator(); values && values->IsValid(); values->Next())
        ++listed;
    EXPECT_EQ(listed, 2u * kPerWriter);
}

TEST(HiveProcessTest, TwoWritersLoseNoValueAndAPollingReaderAlwaysSeesAWholeDocument) {
    constexpr int kPerWriter = 200;
    ScratchDir scratch;
    const std::string dir = scratch.Path();
    ASSERT_EQ(AddValuesOneByOne(dir, "initial", 1), 0);
    Sh("mkdir snapshots", dir);
    const std::string stop = scratch / "stop";
    const std::string ready = scratch / "ready";

    const pid_t reader = Fork([&] {
        std::string last;
        int saved = 0;
        for (bool locked = true;; locked = !locked) {
            const bool stopping = Status(stop).st_ino != 0;
            const std::string seen = Snapshot(dir, locked);
            if (seen != last) {
                last = seen;
                std::ofstream(dir + "/snapshots/" + std::to_string(saved++) + ".xml",
                              std::ios::binary)
                    << seen;
            }
            if (saved == 1) std::ofstream(ready) << "";
            if (stopping && !locked) return 0;
        }
    });
    while (Status(ready).st_ino == 0) ::usleep(1000);
    const pid_t first = Fork([&] { return AddValuesOneByOne(dir, "first-", kPerWriter); });
    const pid_t second = Fork([&] { return AddValuesOneByOne(dir, "second-", kPerWriter); });
    EXPECT_EQ(ExitStatus(first), 0);
    EXPECT_EQ(ExitStatus(second), 0);
    std::ofstream(stop) << "";
    EXPECT_EQ(ExitStatus(reader), 0);

    // All 401 values are there, as the product and as xmllint count them.
    EXPECT_EQ(ValueNames(ReadFile(scratch / "Global.config")).size(), 2u * kPerWriter + 1);
    EXPECT_EQ(FilesTest::ShLine("xmllint --xpath 'count(/registry/value)' Global.config", dir),
              std::to_string(2 * kPerWriter + 1));

    // Every document the reader saw is whole, and none lost a value an earlier one had.
    const std::string list = FilesTest::ShLine("ls snapshots | sort -n", dir);
    std::vector<std::string> names;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    ASSERT_GE(names.size(), 2u);
    RecordProperty("snapshots", static_cast<int>(names.size()));
    EXPECT_EQ(Common::RunAndWait("cd " + Common::QuoteShellArgument(dir + "/snapshots") +
                                 " && xmllint --noout *.xml"),
              0);
    std::set<std::string> previous;
    for (const std::string& name : names) {
        const std::set<std::string> now = ValueNames(ReadFile(dir + "/snapshots/" + name));
        for (const std::string& value : previous)
            EXPECT_EQ(now.count(value), 1u) << name << ": " << value;
        previous = now;
    }
    EXPECT_EQ(previous.size(), 2u * kPerWriter + 1);
}

TEST(HiveProcessTest, AWriterKilledAtAnyMomentLeavesAWholeHiveWithTheOldOrTheNewValue) {
    constexpr int kKills = 36;
    ScratchDir scratch;
    const std::string dir = scratch.Path();
    {
        auto root = OpenHive(dir, "Global.config", "Global");
        std::unique_ptr<RegValue> value;
        ASSERT_TRUE(root->CreateValue(u"round", value).IsSuccess());
        ASSERT_TRUE(value->SetValue(Common::TString(u"0"), false).IsSuccess());
    }
    std::mt19937 random(24);
    for (int round = 1; round <= kKills; ++round) {
        SCOPED_TRACE(round);
        // The writer sets the round's value over and over, with a growing value beside it so
        // that every write has something to change.
        const pid_t writer = Fork([&] {
            for (int n = 0;; ++n) {
                auto root = OpenHive(dir, "Global.config", "Global");
                std::unique_ptr<RegValue> value;
                if (!root->CreateValue(u"round", value).IsSuccess()) return 1;
                if (!value->SetValue(Common::TString(W(std::to_string(round))), false).IsSuccess())
                    return 2;
                if (!root->CreateValue(u"filler", value).IsSuccess()) return 3;
                if (!value->SetValue(Common::TString(W(std::string(n % 4000, 'x'))), false)
                         .IsSuccess())
                    return 4;
            }
        });
        ::usleep(std::uniform_int_distribution<useconds_t>(1000, 60000)(random));
        ::kill(writer, SIGKILL);
        ASSERT_EQ(ExitStatus(writer), 128 + SIGKILL);

        EXPECT_EQ(Common::RunAndWait("xmllint --noout " +
                                     Common::QuoteShellArgument(scratch / "Global.config")),
                  0);
        auto root = OpenHive(dir, "Global.config", "Global");
        const std::string stored = GetStored(*root, "round");
        EXPECT_TRUE(stored == "TString:\"" + std::to_string(round - 1) + "\"" ||
                    stored == "TString:\"" + std::to_string(round) + "\"")
            << stored;
        EXPECT_EQ(Names(root->GetKeyIterator()), "");
        // The next round starts from what is stored now.
        std::unique_ptr<RegValue> value;
        ASSERT_TRUE(root->CreateValue(u"round", value).IsSuccess());
        ASSERT_TRUE(value->SetValue(Common::TString(W(std::to_string(round))), false).IsSuccess());
    }
}

// HKEY_USERS of a new instance whose mounts lie below base: each key there is a hive file of
// base/Users.
std::unique_ptr<RegKey> UsersBelow(const std::string& base) {
    auto mounts = Common::Registry::CreateStandardTree(W(base));
    auto fileSystemRoot = OpenDirectory("/");
    std::unique_ptr<RegKey> key;
    EXPECT_TRUE(Common::Registry::DoCreateRegistry(key, Common::HKEY_USERS, fileSystemRoot.get(),
                                                   std::move(mounts))
                    .IsSuccess());
    return key;
}

// The first entry below key that no whole call can have left: a value without a type or
// without data, whatever its type (a value written before its data has neither), or a key
// without entries (every key the writers make holds a value); "" when there is none.
std::string FirstIncomplete(RegKey& key, const std::string& path) {
    for (auto values = key.GetValueIterator(); values && values->IsValid(); values->Next()) {
        auto value = values->Get();
        const std::string stored = Stored(*value);
        const size_t colon = stored.find(':');
        if (colon == 0 || colon + 1 >= stored.size())
            return path + "\\" + U8(value->GetName()) + " is empty (" + stored + ")";
    }
    bool any = key.GetValueIterator() && key.GetValueIterator()->IsValid();
    for (auto keys = key.GetKeyIterator(); keys && keys->IsValid(); keys->Next()) {
        any = true;
        auto subkey = keys->Get();
        const std::string found = FirstIncomplete(*subkey, path + "\\" + U8(subkey->GetName()));
        if (!found.empty()) return found;
    }
    return any ? "" : path + " has no entries";
}

TEST(HiveProcessTest, AWriterKilledWhileItAddsValuesAndKeysLeavesEachWholeOrAbsent) {
    constexpr int kKills = 30;
    ScratchDir scratch;
    const std::string base = scratch.Path();
    // What one call adds: a value to an existing key, keys with a value in a hive, a new hive
    // with a value; through the helper that creates and sets a value, or the one that also
    // makes the keys of its path.
    using Write = std::function<Error(RegKey & users, const std::string& tag)>;
    const Write kWrites[] = {
        [](RegKey& users, const std::string& tag) {
            std::unique_ptr<RegKey> global;
            Error error = users.OpenSubkey(u"Global", global);
            if (!error.IsSuccess()) return error;
            return Common::WriteKeyValue(*global, W("value" + tag), Common::TString(W(tag)));
        },
        [](RegKey& users, const std::string& tag) {
            const std::u16string path = W("Global\\Key" + tag + "\\Below");
            return Common::Registry::WriteValue(dynamic_cast<RegKeyImpl&>(users), &path, u"v",
                                                Common::TString(W(tag)));
        },
        [](RegKey& users, const std::string& tag) {
            const std::u16string path = W("Hive" + tag);
            return Common::Registry::WriteValue(dynamic_cast<RegKeyImpl&>(users), &path, u"v",
                                                Common::TString(W(tag)));
        },
    };
    {
        auto users = UsersBelow(base);
        const std::u16string global = u"Global";
        ASSERT_TRUE(Common::Registry::WriteValue(dynamic_cast<RegKeyImpl&>(*users), &global,
                                                 u"first", Common::TString(u"1"))
                        .IsSuccess());
    }
    std::mt19937 random(73);
    for (int round = 1; round <= kKills; ++round) {
        SCOPED_TRACE(round);
        const pid_t writer = Fork([&] {
            for (int n = 0;; ++n) {
                auto users = UsersBelow(base);
                const std::string tag = std::to_string(round) + "-" + std::to_string(n);
                if (!kWrites[n % 3](*users, tag).IsSuccess()) return 1;
            }
        });
        ::usleep(std::uniform_int_distribution<useconds_t>(500, 40000)(random));
        ::kill(writer, SIGKILL);
        ASSERT_EQ(ExitStatus(writer), 128 + SIGKILL);

        EXPECT_EQ(FirstIncomplete(*UsersBelow(base), "HKEY_USERS"), "");
        EXPECT_EQ(Common::RunAndWait("xmllint --noout " +
                                     Common::QuoteShellArgument(base + "/Users/Global.config")),
                  0);
    }
}

// ---- sandboxed: a full file system, links planted as root ------------------------------------

constexpr char kHiveDir[] = "/etc/Veltrano";
constexpr char kHive[] = "/etc/Veltrano/Global.config";

// The hive every case starts from: a value and a subkey.
std::string StartingHive() {
    return Hive("Global", Value("kept", "TString", "\"old\"") + "<key name=\"Sub\"/>");
}

// One operation that writes the hive of HKEY_LOCAL_MACHINE\Software\Veltrano\Global, through a
// handle of an instance or through a helper.
struct HiveWrite {
    const char* name;
    bool touchesEntries;  // it needs the hive's own entries (a directory in its place has none)
    std::function<Error()> write;
};

std::unique_ptr<RegKey> GlobalKey() {
    std::unique_ptr<RegKey> key;
    EXPECT_TRUE(
        Common::OpenRegistryKey(Common::HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\Global", key)
            .IsSuccess());
    return key;
}

const std::vector<HiveWrite>& HiveWrites() {
    static const std::vector<HiveWrite> writes = {
        {"SetValue", true,
         [] {
             auto key = GlobalKey();
             std::unique_ptr<RegValue> value;
             Error error = key->OpenValue(u"kept", value);
             return error.IsSuccess() ? value->SetValue(Common::TString(u"new"), false) : error;
         }},
        {"CreateValue", false,
         [] {
             std::unique_ptr<RegValue> value;
             return GlobalKey()->CreateValue(u"made", value);
         }},
        {"CreateSubkey", false,
         [] {
             std::unique_ptr<RegKey> sub;
             return GlobalKey()->CreateSubkey(u"Made\\Below", sub, false);
         }},
        {"DeleteValue", true, [] { return GlobalKey()->DeleteValue(u"kept"); }},
        {"DeleteSubkey", true, [] { return GlobalKey()->DeleteSubkey(u"Sub"); }},
        {"WriteRegistryValue", false,
         [] {
             return Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE,
                                               u"Software\\Veltrano\\Global", u"kept",
                                               Common::TString(u"new"));
         }},
        {"WriteKeyValueMakingAValue", false,
         [] { return Common::WriteKeyValue(*GlobalKey(), u"made", Common::TString(u"new")); }},
        {"WriteRegistryValueMakingKeys", false,
         [] {
             return Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE,
                                               u"Software\\Veltrano\\Global\\Made\\Below", u"made",
                                               Common::TString(u"new"));
         }},
        // Its hive is another file (so a directory in the place of Global's changes nothing).
        {"WriteRegistryValueMakingAHive", true,
         [] {
             return Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE,
                                               u"Software\\Veltrano\\Fresh", u"made",
                                               Common::TString(u"new"));
         }},
        {"CreateRegistryKey", false,
         [] {
             std::unique_ptr<RegKey> key;
             return Common::CreateRegistryKey(Common::HKEY_LOCAL_MACHINE,
                                              u"Software\\Veltrano\\Global\\Made", key);
         }},
        {"DeleteRegistryKey", true,
         [] {
             return Common::DeleteRegistryKey(Common::HKEY_LOCAL_MACHINE,
                                              u"Software\\Veltrano\\Global\\Sub");
         }},
        {"StoreLanguage", false, [] { return Common::StoreLanguage("de"); }},
    };
    return writes;
}

class HiveSandboxTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("AGENT_IN_SANDBOX")) GTEST_SKIP() << "runs in the sandbox only";
        Sh(std::string("rm -rf ") + kHiveDir + " && mkdir -p " + kHiveDir);
    }
    void TearDown() override {
        if (mounted_) Sh(std::string("umount ") + kHiveDir);
    }
    // /etc/Veltrano on a tmpfs of 64 KiB and 16 inodes.
    void MountSmallFileSystem() {
        Sh(std::string("mount -t tmpfs -o size=64k,nr_inodes=16 registry-test ") + kHiveDir);
        mounted_ = true;
    }

    bool mounted_ = false;
};

// Replaces the hive in directory as another writer does, under the hive's exclusive lock: its
// bytes with from put for to, of the same length, written beside it and renamed over it. What
// failed, or "".
std::string ReplaceSameSize(const std::string& directory, const std::string& from,
                            const std::string& to) {
    auto accessor = Accessor(directory, "Global.config");
    std::unique_ptr<rio_file> held;
    if (!accessor->OpenForWrite(held).IsSuccess()) return "lock";
    std::string text = ReadFile(directory + "/Global.config");
    const size_t at = text.find(from);
    if (at == std::string::npos || from.size() != to.size()) return "no " + from + " in " + text;
    text.replace(at, from.size(), to);
    std::unique_ptr<ro_file> copy;
    if (!accessor->CreateTempCopy(copy).IsSuccess()) return "copy";
    Write(*copy, text.data(), text.size());
    copy->Flush();
    if (copy->Bad()) return "write";
    if (!accessor->CommitTempCopy().IsSuccess()) return "rename";
    return "";
}

// A four-digit number.
std::string Digits(int number) {
    std::string text = std::to_string(number);
    return std::string(text.size() < 4 ? 4 - text.size() : 0, '0') + text;
}

// A long-lived instance writes, then another writer replaces the hive twice with content of
// the same size (it renames the value it owns) before the instance writes again: on a file
// system with one-second timestamps the file's inode, size and times are then those the
// instance last wrote, and only its bytes tell that it changed. Each round's check is that
// neither the other writer's addition is lost nor its deletion comes back, in the file and for
// a new instance of the process.
TEST_F(HiveSandboxTest, SameSizeReplacementsWithinATimestampTickLoseNoUpdate) {
    constexpr int kRounds = 100;
    // An ext4 image with 128-byte inodes: their times have whole seconds only.
    Sh("truncate -s 32M /tmp/registry-ext4.img && "
       "mke2fs -q -F -t ext4 -I 128 /tmp/registry-ext4.img && "
       "mount -o loop /tmp/registry-ext4.img " +
       std::string(kHiveDir));
    mounted_ = true;
    Sh("touch probe && test \"$(stat -c %y probe | sed 's/.*\\.//;s/ .*//')\" = 000000000 && rm "
       "probe",
       kHiveDir);
    using Other = std::function<std::string(const std::function<std::string()>&)>;
    const struct {
        const char* name;
        Other run;  // runs the other writer's replacements to their end; what failed, or ""
    } kOthers[] = {
        {"InAThread",
         [](const std::function<std::string()>& body) {
             std::string failed;
             std::thread([&] { failed = body(); }).join();
             return failed;
         }},
        {"InAProcess",
         [](const std::function<std::string()>& body) {
             const int status = ExitStatus(Fork([&] { return body().empty() ? 0 : 1; }));
             return status == 0 ? std::string() : "status " + std::to_string(status);
         }},
    };
    // A small hive, and one of 1,000 keys that later instances take over from earlier ones.
    for (const int keys : {0, 1000})
        for (const auto& other : kOthers) {
            SCOPED_TRACE(std::string(other.name) + " " + std::to_string(keys));
            Sh("rm -rf ./* ./.[!.]*", kHiveDir);
            std::string filler;
            for (int i = 0; i < keys; ++i)
                filler += "<key name=\"Key" + Digits(i) + "\">" + Value("v", "TString", "\"x\"") +
                          "</key>";
            WriteFile(kHive, Hive("Global", Value("mine", "TString", "\"0000\"") +
                                                Value("w0000", "TString", "\"theirs\"") + filler));
            auto mine = OpenHive(kHiveDir, "Global.config", "Global");
            int lost = 0;
            for (int round = 1; round <= kRounds; ++round) {
                SCOPED_TRACE(round);
                ASSERT_EQ(other.run([&] {
                    for (int step = 2 * round - 1; step <= 2 * round; ++step) {
                        const std::string failed =
                            ReplaceSameSize(kHiveDir, "w" + Digits(step - 1), "w" + Digits(step));
                        if (!failed.empty()) return failed;
                    }
                    return std::string();
                }),
                          "");
                // A new instance of this process reads what the other writer left, not the
                // document an earlier instance left of the bytes before, of the same size.
                EXPECT_EQ(Names(OpenHive(kHiveDir, "Global.config", "Global")->GetValueIterator()),
                          "mine,w" + Digits(2 * round));
                ASSERT_TRUE(Common::WriteKeyValue(*mine, u"mine", Common::TString(W(Digits(round))))
                                .IsSuccess());
                // Leaves the document of these bytes to the next round's reader.
                EXPECT_EQ(Names(OpenHive(kHiveDir, "Global.config", "Global")->GetValueIterator()),
                          "mine,w" + Digits(2 * round));
                const std::set<std::string> names = ValueNames(ReadFile(kHive));
                std::set<std::string> expected = {"mine", "w" + Digits(2 * round)};
                if (keys > 0) expected.insert("v");  // the value of every key
                if (names != expected) {
                    ++lost;
                    // The next round starts from what the other writer last wrote.
                    std::string stray;
                    for (const std::string& name : names)
                        if (name != "mine" && name != "v") stray = name;
                    ASSERT_FALSE(stray.empty()) << "its value is gone";
                    ASSERT_EQ(ReplaceSameSize(kHiveDir, stray, "w" + Digits(2 * round)), "");
                }
            }
            EXPECT_EQ(lost, 0) << "rounds of " << kRounds << " that lost the other writer's update";
            auto last = OpenHive(kHiveDir, "Global.config", "Global");
            const std::string values =
                "mine=\"" + Digits(kRounds) + "\" w" + Digits(2 * kRounds) + "=\"theirs\"";
            EXPECT_EQ(Dump(*last).substr(0, values.size()), values);
            size_t listed = 0;
            for (auto it = last->GetKeyIterator(); it && it->IsValid(); it->Next()) ++listed;
            EXPECT_EQ(listed, static_cast<size_t>(keys));
        }
}

TEST_F(HiveSandboxTest, EveryWriteThatFailsReportsItAndLeavesTheHiveAsItWas) {
    MountSmallFileSystem();
    const struct {
        const char* name;
        const char* setUp;  // run in the hive's directory after the hive is written
        bool directory;     // the hive's place holds a directory
    } kConditions[] = {
        {"NoSpaceLeft", "dd if=/dev/zero of=filler bs=4k 2>/dev/null || true", false},
        {"NoInodeLeft", "for i in $(seq 32); do touch f$i 2>/dev/null || break; done", false},
        {"ADirectoryInTheHivesPlace", "rm Global.config && mkdir Global.config", true},
    };
    for (const auto& condition : kConditions) {
        for (const HiveWrite& write : HiveWrites()) {
            if (condition.directory && write.touchesEntries) continue;
            SCOPED_TRACE(std::string(condition.name) + " " + write.name);
            Sh("rm -rf ./* ./.[!.]*", kHiveDir);
            WriteFile(kHive, StartingHive());
            Sh(condition.setUp, kHiveDir);
            const auto hive = [] {
                return Sh(
                    "if [ -d Global.config ]; then ls -A Global.config; "
                    "else md5sum Global.config; fi",
                    kHiveDir);
            };
            const std::string before = hive();
            const std::string listing = Listing(kHiveDir);
            TestSupport::AssertionRecorder asserts;
            const Error error = write.write();
            EXPECT_FALSE(error.IsSuccess());
            EXPECT_EQ(asserts.Texts().size(), 0u);
            EXPECT_EQ(hive(), before);
            EXPECT_EQ(Listing(kHiveDir), listing) << "no copy left behind";
        }
    }
    // With room again the same writes succeed.
    Sh("rm -rf ./* ./.[!.]*", kHiveDir);
    WriteFile(kHive, StartingHive());
    for (const HiveWrite& write : HiveWrites()) {
        SCOPED_TRACE(write.name);
        if (write.touchesEntries) WriteFile(kHive, StartingHive());
        EXPECT_TRUE(write.write().IsSuccess());
    }
}

TEST_F(HiveSandboxTest, AFailedCallLeavesNothingItMadeForALaterWriteOfItsInstance) {
    MountSmallFileSystem();
    WriteFile(kHive, StartingHive());
    auto key = GlobalKey();
    Sh("dd if=/dev/zero of=filler bs=4k 2>/dev/null || true", kHiveDir);
    std::unique_ptr<RegKey> sub;
    std::unique_ptr<RegValue> value;
    EXPECT_FALSE(Common::WriteKeyValue(*key, u"made", Common::TString(u"lost")).IsSuccess());
    EXPECT_FALSE(key->CreateSubkey(u"Made\\Below", sub, false).IsSuccess());
    EXPECT_FALSE(key->CreateValue(u"madeEmpty", value).IsSuccess());
    EXPECT_FALSE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE,
                                            u"Software\\Veltrano\\Fresh\\Below", u"made",
                                            Common::TString(u"lost"))
                     .IsSuccess());
    EXPECT_EQ(Dump(*key), "kept=\"old\" Sub{}");
    EXPECT_EQ(Listing(kHiveDir), "Global.config\nfiller");

    // With room again, the next change of the instance carries none of them along.
    Sh("rm filler", kHiveDir);
    EXPECT_TRUE(Common::WriteKeyValue(*key, u"later", Common::TString(u"x")).IsSuccess());
    key.reset();
    EXPECT_EQ(DumpHive(kHiveDir, "Global.config", "Global"), "kept=\"old\" later=\"x\" Sub{}");
    EXPECT_EQ(Listing(kHiveDir), "Global.config");
}

TEST_F(HiveSandboxTest, ALinkPlantedAtTheTemporaryCopyIsNeverWrittenThrough) {
    Sh("printf 'root:x:0:0::/root:/bin/bash\\n' > /etc/victim && chmod 0644 /etc/victim && "
       "chown 0:0 /etc/victim");
    const std::string victim = ReadFile("/etc/victim");
    const struct {
        const char* name;
        const char* plant;  // run in the hive's directory
    } kPlants[] = {
        {"LinkToAFile", "ln -s /etc/victim Global.config.tmp"},
        {"DanglingLink", "ln -s /etc/victim-new Global.config.tmp"},
        {"LinkToADirectory", "ln -s /etc Global.config.tmp"},
        {"StaleCopyOfAKilledWriter", "printf 'partial <registry' > Global.config.tmp"},
    };
    for (const auto& plant : kPlants) {
        SCOPED_TRACE(plant.name);
        Sh("rm -rf ./* ./.[!.]*", kHiveDir);
        WriteFile(kHive, StartingHive());
        Sh("chown 65534:65534 Global.config && chmod 0640 Global.config", kHiveDir);
        Sh(plant.plant, kHiveDir);
        {
            std::unique_ptr<RegKey> sub;
            EXPECT_EQ(Names(GlobalKey()->GetKeyIterator()), "Sub") << "the copy is no key";
        }
        ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE,
                                               u"Software\\Veltrano\\Global", u"kept",
                                               Common::TString(u"new"))
                        .IsSuccess());
        EXPECT_EQ(DumpHive(kHiveDir, "Global.config", "Global"), "kept=\"new\" Sub{}");
        EXPECT_EQ(ShLine("stat -c '%u %g %a %F' Global.config", kHiveDir),
                  "65534 65534 640 regular file");
        EXPECT_EQ(Listing(kHiveDir), "Global.config");
        EXPECT_EQ(ReadFile("/etc/victim"), victim);
        EXPECT_EQ(ShLine("stat -c '%u %g %a' /etc/victim"), "0 0 644");
        EXPECT_EQ(ReadFile("/etc/victim-new"), "<missing>");
        EXPECT_EQ(ShLine("stat -c '%u %g %a' /etc"), "0 0 755");
    }
}

}  // namespace
}  // namespace RegistryTest
