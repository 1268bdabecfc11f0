/*
 * Checks the message catalogue from two sides: looking up and validating texts at run time, and
 * building catalogue blocks with the msgc compiler. The tests that change the language or install
 * a reader do so inside RunInChild, so the test process keeps its own catalogue state. Such a
 * child fills g_member and g_memberLanguage first, then installs ReadTestMember, then makes the
 * lookup or language change that calls it. The compiler tests run msgc through a pipe, match its
 * messages and read the written block back with ReadAll and GetU32.
 */
#include "core/catalogue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/language.h"
#include "support/run_in_child.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::RunInChild;

// Child options that set LANG (nullopt: unset it).
TestSupport::ChildOptions LangOptions(std::optional<std::string> lang, bool runExitHandlers = false) {
    TestSupport::ChildOptions options;
    options.env = {{"LANG", std::move(lang)}};
    options.runExitHandlers = runExitHandlers;
    return options;
}

// A path that cannot be opened gives an empty vector and no error of its own.
std::vector<unsigned char> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The directory name is also the language name that the tests put into g_memberLanguage.
const fs::path kTestMember = fs::path(TEST_CATALOGUE_DIR) / "xx" / Common::kCatalogueMemberName;

// Writes v low byte first, so 4758 (0x1296) becomes 96 12 00 00. The block is not grown: at + 3
// must already lie inside it.
void PutU32(std::vector<unsigned char>& block, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
// The inverse of PutU32: it starts at the highest byte, and each shift makes room for the next
// lower one.
uint32_t GetU32(const std::vector<unsigned char>& block, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | block[at + i];
    return v;
}
// The byte position of the message's entry, counted from the start of the block, which is where
// the damage cases write.
size_t Entry(Common::MessageId id) { return id.entryOffset; }

// The member the test reader hands out for each language directory; an empty one is missing.
std::vector<unsigned char> g_member;
// Compared as a whole with each current language. The tests set it together with g_member, inside
// the child and before the reader is installed.
std::string g_memberLanguage;

// Stands in for the resource archive: the member of the first current language that has one.
unsigned char* ReadTestMember(const char* name, uint32_t* length) {
    // Any other member name counts as missing.
    if (std::strcmp(name, Common::kCatalogueMemberName) != 0) return nullptr;
    // The order of CurrentLanguages decides. The language-change test sets "xx_YY.UTF-8" and still
    // expects this member, so the bare "xx" has to be among the names.
    for (const std::string& language : Common::CurrentLanguages()) {
        if (language != g_memberLanguage || g_member.empty()) continue;
        // The caller gets a copy made with new[] and not g_member's own storage; nothing here
        // releases it.
        auto* block = new unsigned char[g_member.size()];
        std::memcpy(block, g_member.data(), g_member.size());
        *length = static_cast<uint32_t>(g_member.size());
        return block;
    }
    // With no member found, *length is left as it was, so a caller may read it only after a
    // non-null result.
    return nullptr;
}

// Copies the text into a string so that EXPECT_EQ compares characters; two char16_t pointers would
// be compared by address.
std::u16string Text(Common::MessageId id) { return Common::GetMessageText(id); }

// Runs in the test process itself, where this file installs no reader, so the built-in catalogue
// answers.
TEST(CatalogueTest, BuiltInTexts) {
    EXPECT_STREQ(Common::GetNarrowMessageText(Common::Msg::CodePageOem), "windows-850");
    EXPECT_STREQ(Common::GetNarrowMessageText(Common::Msg::CodePageAnsi), "windows-1252");
    EXPECT_STREQ(Common::GetNarrowMessageText(Common::Msg::PluralRuleSwitch), "1");
    EXPECT_EQ(Text(Common::Msg::FileExists), u"The file or folder already exists.");
    // The table starts after two 32-bit words, the size and the count, and has four bytes per
    // index: 8 + 4 * 482 = 1936.
    EXPECT_EQ(Common::Msg::CodePageOem.entryOffset, 8u + 4 * 482);
    // Indexes no message uses read as empty texts.
    EXPECT_EQ(Text(Common::MessageId::FromIndex(0)), u"");
    EXPECT_EQ(Text(Common::MessageId::FromIndex(Common::kMessageCount - 1)), u"");
    Common::CatalogueBlock block = Common::CurrentCatalogueBlock();
    // The built-in block has to pass the same check as a member that is loaded.
    EXPECT_TRUE(Common::IsValidCatalogue(block.start, block.size));
    // A lookup hands out a pointer into the block, not a copy; error records rely on this when
    // they refer to a text.
    EXPECT_TRUE(Common::IsInCurrentCatalogue(Common::GetMessageText(Common::Msg::ErrorLabel)));
}

TEST(CatalogueTest, CompiledTestLanguageIsValid) {
    std::vector<unsigned char> member = ReadAll(kTestMember);
    // Header and entry table alone take this many bytes, so a usable member is longer. A missing
    // file, read as an empty vector, stops here too.
    ASSERT_GT(member.size(), 8 + 4 * Common::kMessageCount);
    EXPECT_TRUE(Common::IsValidCatalogue(member.data(), member.size()));
}

// Each case takes the good member and breaks one rule. Where the length changes, the size word is
// set to match, so that the block is refused for the named reason and not for a wrong size. Both
// the validator and the loading path see each damaged block.
TEST(CatalogueTest, DamagedMembersAreRejected) {
    const std::vector<unsigned char> good = ReadAll(kTestMember);
    const size_t oem = Entry(Common::Msg::CodePageOem);
    const size_t exists = Entry(Common::Msg::FileExists);
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing: the block comes
        // by value, so a case damages its own copy, followed by the entry positions of CodePageOem
        // and FileExists.
        std::vector<unsigned char> (*make)(std::vector<unsigned char>, size_t, size_t);
    };
    const Case cases[] = {
        {"empty", [](std::vector<unsigned char>, size_t, size_t) {
             // In the child this is the missing member: ReadTestMember skips an empty g_member and
             // returns null.
             return std::vector<unsigned char>{};
         }},
        {"seven bytes", [](std::vector<unsigned char> b, size_t, size_t) {
             // One byte less than the two header words need. The size word still fits and agrees
             // with the length.
             b.resize(7);
             PutU32(b, 0, 7);
             return b;
         }},
        {"size word differs from length", [](std::vector<unsigned char> b, size_t, size_t) {
             PutU32(b, 0, static_cast<uint32_t>(b.size() + 4));
             return b;
         }},
        {"count is not 4758", [](std::vector<unsigned char> b, size_t, size_t) {
             PutU32(b, 4, 4755);
             return b;
         }},
        {"entry table cut short", [](std::vector<unsigned char> b, size_t, size_t) {
             // Leaves 408 bytes, room for 100 entries, while the count word still promises the
             // full table.
             b.resize(8 + 4 * 100);
             PutU32(b, 0, static_cast<uint32_t>(b.size()));
             return b;
         }},
        {"offset past the end", [](std::vector<unsigned char> b, size_t, size_t at) {
             // Offsets count from the entry itself and not from the block, so this one lands `at`
             // bytes past the end.
             PutU32(b, at, static_cast<uint32_t>(b.size()));
             return b;
         }},
        {"offset wrapping around", [](std::vector<unsigned char> b, size_t, size_t at) {
             // Read as a signed number this is -16. Added in 32 bits it would wrap to a place just
             // before the entry, so a check of the sum alone could take it for valid.
             PutU32(b, at, 0xFFFFFFF0u);
             return b;
         }},
        {"odd offset of a UTF-16 text", [](std::vector<unsigned char> b, size_t, size_t at) {
             // Entries sit at multiples of four, so one more byte puts the two-byte characters at
             // an odd position.
             PutU32(b, at, GetU32(b, at) + 1);
             return b;
         }},
        {"unterminated last text", [](std::vector<unsigned char> b, size_t, size_t at) {
             // Point the message at a text at the very end whose NUL was overwritten.
             size_t end = b.size();
             b.resize(end + 4, 'x');
             PutU32(b, 0, static_cast<uint32_t>(b.size()));
             // The distance from the entry to the old end, so the text starts exactly at the four
             // added bytes: two characters 0x7878 and no terminator.
             PutU32(b, at, static_cast<uint32_t>(end - at));
             for (size_t i = end; i < b.size(); ++i) b[i] = 'x';
             return b;
         }},
        {"unterminated narrow text", [](std::vector<unsigned char> b, size_t oemAt, size_t) {
             size_t end = b.size();
             b.resize(end + 3, 'x');
             PutU32(b, 0, static_cast<uint32_t>(b.size()));
             // Points at the second of the three added bytes, leaving two x and no NUL before the
             // block ends.
             PutU32(b, oemAt, static_cast<uint32_t>(end + 1 - oemAt));
             return b;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bad = c.make(good, oem, exists);
        EXPECT_FALSE(Common::IsValidCatalogue(bad.data(), bad.size()));

        // Loaded on a language change, it falls back to the built-in catalogue.
        auto result = RunInChild([&bad] {
            g_member = bad;
            g_memberLanguage = "xx";
            Common::SetCatalogueMemberReader(ReadTestMember);
            // This first lookup settles the initial catalogue, so the load under test is the one
            // that SetLanguage causes.
            Common::GetMessageText(Common::Msg::FileExists);
            EXPECT_TRUE(Common::SetLanguage("xx"));
            // The cases damage either this entry or that of CodePageOem, so both texts are read: a
            // member adopted in part would show in one of them.
            EXPECT_EQ(Text(Common::Msg::FileExists), u"The file or folder already exists.");
            EXPECT_STREQ(Common::GetNarrowMessageText(Common::Msg::CodePageOem), "windows-850");
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

// A language change must not take away the catalogue before it: pointers and error records made
// earlier go on reading its texts.
TEST(CatalogueTest, LanguageChangeSwitchesTextsAndKeepsOldPointers) {
    auto result = RunInChild(
        [] {
            g_member = ReadAll(kTestMember);
            g_memberLanguage = "xx";
            Common::SetCatalogueMemberReader(ReadTestMember);

            const char16_t* before = Common::GetMessageText(Common::Msg::FileExists);
            EXPECT_EQ(std::u16string(before), u"The file or folder already exists.");
            // Built from the bare pointer into the old catalogue and read again after the switch.
            Common::Error referenced(0x40001, before, ERROR_LOCATION());

            EXPECT_TRUE(Common::SetLanguage("xx_YY.UTF-8"));
            EXPECT_EQ(Text(Common::Msg::FileExists), u"Datei oder Ordner gibt es schon.");
            EXPECT_STREQ(Common::GetNarrowMessageText(Common::Msg::CodePageOem), "ibm-852");
            // Untranslated messages keep the English text.
            EXPECT_STREQ(Common::GetNarrowMessageText(Common::Msg::CodePageAnsi), "windows-1252");
            // What was handed out before still reads the old text.
            EXPECT_EQ(std::u16string(before), u"The file or folder already exists.");
            EXPECT_EQ(referenced.Text(), u"The file or folder already exists.");
            // A text of the new catalogue is referenced by new records.
            Common::Error fresh(0x40001, Common::Msg::FileExists, ERROR_LOCATION());
            // The record has no extra bytes behind it, so the text is referred to in the catalogue
            // and not stored with the record.
            EXPECT_EQ(fresh.Record()->size, sizeof(Common::ErrorRecord));

            // The reader has no member for this language and returns null, which leads back to the
            // built-in texts.
            EXPECT_TRUE(Common::SetLanguage("en_US.UTF-8"));
            EXPECT_EQ(Text(Common::Msg::FileExists), u"The file or folder already exists.");
            // This record was made under the test language and keeps reading that catalogue after
            // it has been replaced.
            EXPECT_EQ(fresh.Text(), u"Datei oder Ordner gibt es schon.");
            return 0;
        },
        LangOptions("C", true));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(CatalogueTest, InitialLanguageFromTheEnvironmentIsLoadedOnFirstLookup) {
    auto result = RunInChild(
        [] {
            g_member = ReadAll(kTestMember);
            g_memberLanguage = "xx";
            Common::SetCatalogueMemberReader(ReadTestMember);
            // EBADF is a marker. The lookup loads a catalogue on the way and must leave errno as
            // it found it, so that a caller can fetch a text before looking at errno.
            errno = EBADF;
            const char16_t* text = Common::GetMessageText(Common::Msg::FileExists);
            EXPECT_EQ(errno, EBADF);
            EXPECT_EQ(std::u16string(text), u"Datei oder Ordner gibt es schon.");
            return 0;
        },
        LangOptions("xx_XX.UTF-8"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(CatalogueTest, WithoutAReaderEnglishIsBuiltIn) {
    auto result = RunInChild(
        [] {
            EXPECT_EQ(Text(Common::Msg::FileExists), u"The file or folder already exists.");
            // The change itself succeeds although there is nothing to load; the texts just stay
            // English.
            EXPECT_TRUE(Common::SetLanguage("xx"));
            EXPECT_EQ(Text(Common::Msg::FileExists), u"The file or folder already exists.");
            return 0;
        },
        LangOptions("xx_XX.UTF-8"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// The catalogue compiler refuses faulty message lists, so such a fault fails the build.
class CatalogueCompilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes that run side by side out of each
        // other's files.
        dir_ = fs::temp_directory_path() /
               ("msgc_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces an existing file, so loops can reuse one name. The temporary stream closes at the
    // end of its statement, so the text is written out before msgc is started on it.
    fs::path Write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p;
    }

    // Runs msgc; returns its exit status and fills `output` with what it printed.
    int Run(const std::string& args, std::string& output) {
        // The shell splits args, so paths in it must not contain blanks. The redirection brings
        // the messages on stderr into the same pipe.
        std::string command = std::string(MSGC_PATH) + " " + args + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return -1;
        char buffer[512];
        output.clear();
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        // Comes after the pipe was read to its end; closing it sooner could end msgc by SIGPIPE
        // and hide its real status.
        int status = ::pclose(pipe);
        // Death by a signal gives -1, which also differs from 0. The failure tests therefore look
        // for the message as well.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
};

TEST_F(CatalogueCompilerTest, FaultyListsFail) {
    struct Case {
        const char* name;
        const char* list;
        const char* message;
    };
    // Indexes run from 0 to 4757 here, so 4758 is the first one refused. The bytes c3 a9 are one
    // accented letter in UTF-8, which a narrow text may not hold.
    const Case cases[] = {
        {"duplicate index", "1 A \"a\"\n1 B \"b\"\n", "index 1 already used"},
        {"duplicate name", "1 A \"a\"\n2 A \"b\"\n", "name A already used"},
        {"index out of range", "4758 A \"a\"\n", "is not below 4758"},
        {"bad index", "x1 A \"a\"\n", "expected a message index"},
        {"unterminated text", "1 A \"a\n", "unterminated text"},
        {"narrow non-ASCII", "1 A narrow \"\xc3\xa9\"\n", "must be ASCII"},
        {"unknown flag", "1 A wide \"a\"\n", "unknown flag"},
        {"bad name", "1 9A \"a\"\n", "bad message name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path list = Write("list.txt", c.list);
        std::string out;
        // Only a header is asked for, so the list has to be checked even when no catalogue is
        // built.
        EXPECT_NE(Run("--list " + list.string() + " --header " + (dir_ / "h").string(), out), 0);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The message also has to name the faulty list file.
        EXPECT_NE(out.find("list.txt:"), std::string::npos) << out;
    }
}

// The lowest index the message list does not use (indexes are handed out as parts are built).
std::string UnusedIndex() {
    std::ifstream list(MESSAGE_LIST_PATH);
    std::vector<bool> used(5000, false);
    for (std::string line; std::getline(list, line);) {
        // Comment lines and blank lines give 0 here and are passed over by the test for index > 0.
        const long index = std::strtol(line.c_str(), nullptr, 10);
        if (index > 0 && index < 5000) used[static_cast<size_t>(index)] = true;
    }
    // Index 0 is never marked as used, so the search starts at 1. A list with 1, 2 and 4 gives
    // "3".
    size_t index = 1;
    while (index < used.size() && used[index]) ++index;
    return std::to_string(index);
}

TEST_F(CatalogueCompilerTest, FaultyTranslationsFail) {
    // Has to outlive the table below, which keeps a pointer to its characters.
    const std::string unknown = UnusedIndex() + " \"x\"\n";
    // The indexes 3482 and 482 must exist in the real message list, and 482 must be a narrow text,
    // or these cases would fail for another reason.
    const struct {
        const char* name;
        const char* translation;
        const char* message;
    } cases[] = {
        {"unknown index", unknown.c_str(), "is not in the message list"},
        {"translated twice", "3482 \"x\"\n3482 \"y\"\n", "already translated"},
        {"narrow non-ASCII", "482 \"\xc3\xa9\"\n", "must be ASCII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path tr = Write("tr.txt", c.translation);
        std::string out;
        EXPECT_NE(Run(std::string("--list ") + MESSAGE_LIST_PATH + " --msg " + tr.string() + "=" +
                          (dir_ / "out.msg").string(),
                      out),
                  0);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST_F(CatalogueCompilerTest, SharesTextsAndEncodesEscapes) {
    fs::path list = Write("list.txt",
                          "# comment\n\n10 A \"same\"\n11 B \"same\"\n12 C narrow \"same\"\n"
                          "13 D \"tab\\there \\\"q\\\" \\u00e9 \\\\\"\n");
    fs::path tr = Write("tr.txt", "13 \"\\u4e2d\\u6587\"\n");
    std::string out;
    ASSERT_EQ(Run("--list " + list.string() + " --msg " + tr.string() + "=" +
                      (dir_ / "out.msg").string(),
                  out),
              0)
        << out;
    std::vector<unsigned char> block = ReadAll(dir_ / "out.msg");
    // These two words are asserted because the reads below trust the block to hold the full entry
    // table.
    ASSERT_EQ(GetU32(block, 0), block.size());
    ASSERT_EQ(GetU32(block, 4), 4758u);
    // Entry position plus the offset stored there. For a text at 19040, entry 10 at 48 holds 18992
    // and entry 11 at 52 holds 18988, so a shared text shows in equal sums and not in equal
    // offsets.
    auto textAt = [&](uint32_t index) { return 8 + 4 * index + GetU32(block, 8 + 4 * index); };
    EXPECT_EQ(textAt(10), textAt(11));
    // The narrow text has one byte per character and cannot share storage with the UTF-16 text of
    // the same letters.
    EXPECT_NE(textAt(10), textAt(12));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[textAt(12)])), "same");
    auto* zh = reinterpret_cast<const char16_t*>(&block[textAt(13)]);
    EXPECT_EQ(std::u16string(zh), u"\u4e2d\u6587");
}

// --count makes catalogues of another size (the container's catalogues hold 54 messages); the
// index checks follow the count, and without it the setup program's 4758 stay.
TEST_F(CatalogueCompilerTest, CountSetsTheNumberOfMessages) {
    // The lowest and the highest index that a count of 54 allows.
    fs::path list = Write("list.txt", "0 First \"first\"\n53 Last \"last\"\n");
    fs::path tr = Write("tr.txt", "53 \"letzte\"\n");
    fs::path out = dir_ / "out.msg";
    std::string output;
    ASSERT_EQ(Run("--list " + list.string() + " --count 54 --msg " + tr.string() + "=" +
                      out.string(),
                  output),
              0)
        << output;
    std::vector<unsigned char> block = ReadAll(out);
    ASSERT_GE(block.size(), 8u + 4 * 54);
    EXPECT_EQ(GetU32(block, 0), block.size());
    EXPECT_EQ(GetU32(block, 4), 54u);
    auto textAt = [&](uint32_t index) { return 8 + 4 * index + GetU32(block, 8 + 4 * index); };
    // The first text follows the 54 entries directly.
    EXPECT_GE(textAt(0), 8u + 4 * 54);
    // Index 0 has no translation and keeps the text of the list, 53 has one, and 20 is not listed
    // and reads as empty.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(&block[textAt(0)])), u"first");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(&block[textAt(53)])), u"letzte");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(&block[textAt(20)])), u"");

    ASSERT_EQ(Run("--list " + list.string() + " --msg " + tr.string() + "=" + out.string(), output),
              0)
        << output;
    // The second run wrote over the same file, so this count comes from the run without --count.
    EXPECT_EQ(GetU32(ReadAll(out), 4), 4758u);

    // A count of 53 makes the listed index 53 the first one out of range. "5x" shows that the
    // whole word must be a number, while 0 is a number outside the allowed range.
    const struct {
        const char* name;
        std::string args;
        const char* message;
    } failures[] = {
        {"index at the count", "--count 53 --header " + (dir_ / "h").string(), "is not below 53"},
        {"translation at the count",
         "--count 54 --msg " + Write("tr54.txt", "54 \"x\"\n").string() + "=" + out.string(),
         "is not below 54"},
        {"zero", "--count 0", "--count must lie between"},
        {"not a number", "--count 5x", "--count takes a number"},
        {"too large", "--count 99999999", "--count takes a number"},
        {"missing value", "--count", "--count needs a value"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(Run("--list " + list.string() + " " + c.args, output), 0);
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

}  // namespace
