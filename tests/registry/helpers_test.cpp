// The registry path helpers and the recursive key creation. The recursive creation runs on a
// hive-file root key in a scratch directory (and on a machine root over a scratch base for the
// fixed levels' refusal); the helpers open the real roots and so run in the sandbox.
#include "registry/helpers.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "files/posix_test_support.h"
#include "registry/root_key.h"
#include "registry/tools.h"
#include "registry_test_support.h"

namespace RegistryTest {
namespace {

using Common::Error;
using Common::HKEY_CURRENT_USER;
using Common::HKEY_LOCAL_MACHINE;
using Common::HKEY_USERS;
using Common::RegistryValueVariant;
using Common::Tdword;
using Common::TString;
using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::ShLine;

// Follows key paths from their text down to the hive files: paths are split and created, values
// written, read, listed and deleted, and the outcome is compared with the returned error and the
// file on disk. The first tests pass an opened root key to the recursive creation; the fixture
// tests mostly pass a root's number and a path, and each such call finds the key by itself. Those
// tests share fixed directories, so SetUp empties them and each test first writes the keys it
// needs. Several out parameters are filled beforehand, so a failed call that changed them would
// show.
constexpr uint32_t kCreateSubkeyFailed = 0xBE0010;
constexpr uint32_t kNotSupported = 0xBE0060;
constexpr uint32_t kInvalidInitializer = 0xBE0061;
constexpr uint32_t kCreateDirectoryFailed = 0xBE0066;
constexpr uint32_t kInvalidSubkeyPath = 0xBE0080;
constexpr uint32_t kSubkeyNotFound = 0xBE0081;
constexpr uint32_t kValueNotFound = 0xBE0082;
constexpr uint32_t kKeyNestedTooDeeply = 0xBE0069;
constexpr uint32_t kTypeMismatch = 0xBE0083;

// The codes of the error's chain, first record first, as "0xBE0010<0xBE0080".
std::string Chain(const Error& error) {
    std::string out;
    for (const Common::ErrorRecord* record = error.Record(); record; record = record->next) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%X", record->code);
        out += (out.empty() ? "" : "<") + std::string(code);
    }
    return out.empty() ? "ok" : out;
}

// Gives the name recorded in the outermost record; a success or a record without a location
// function yields an empty text, since a std::string cannot be built from a null pointer.
std::string Function(const Error& error) {
    return error.Record() && error.Record()->location.function ? error.Record()->location.function
                                                               : "";
}

TEST(CreateRegistryKeyRecursiveTest, PathsWithEitherSeparator) {
    struct Case {
        std::string path;
        std::string chain;  // "ok" or the codes of the error chain
        std::string tree;   // the hive after the call
        std::string last;   // the name of the key made
    };
    // Separators at the end are ignored and a run between names counts as one, so "P//Q" makes the
    // same two levels as "P/Q" would. One at the start leaves an empty first name, and the path is
    // refused whole: after "/S/T" neither S nor T exists.
    const std::vector<Case> cases = {
        {"A/B/C", "ok", "A{B{C{}}}", "C"},      {"A/B/C\\", "ok", "A{B{C{}}}", "C"},
        {"A/B/C//\\/", "ok", "A{B{C{}}}", "C"}, {"X\\Y/Z", "ok", "X{Y{Z{}}}", "Z"},
        {"P//Q", "ok", "P{Q{}}", "Q"},          {"P\\\\Q", "ok", "P{Q{}}", "Q"},
        {"Single", "ok", "Single{}", "Single"}, {"", "0xBE0010<0xBE0080", "", ""},
        {"/", "0xBE0010<0xBE0080", "", ""},     {"\\/\\", "0xBE0010<0xBE0080", "", ""},
        {"/S/T", "0xBE0010<0xBE0080", "", ""},  {"\\S", "0xBE0010<0xBE0080", "", ""},
    };
    for (const Case& c : cases) {
        // A hive per case keeps the expected trees apart; the recorder starts before the hive is
        // opened, so assertions raised at any later step are counted.
        ScratchDir scratch;
        TestSupport::AssertionRecorder recorder;
        {
            auto root = OpenHive(scratch.Path(), "R.config", "R");
            std::unique_ptr<RegKey> key;
            const Error error = Common::CreateRegistryKeyRecursive(key, *root, W(c.path));
            EXPECT_EQ(Chain(error), c.chain) << c.path;
            if (error.IsSuccess()) {
                ASSERT_TRUE(key) << c.path;
                EXPECT_EQ(U8(key->GetName()), c.last) << c.path;
            } else {
                EXPECT_FALSE(key) << c.path;
                EXPECT_EQ(Function(error), "CreateRegistryKeyRecursive");
                EXPECT_EQ(U8(error.Text()),
                          "An error has occurred while creating the registry subkey.");
                ASSERT_TRUE(error.WideParam("path")) << c.path;
                EXPECT_EQ(U8(error.WideParam("path")), c.path);
                // Two records are expected on refusal: the outer one names the path as the caller
                // spelled it, the inner one comes from the function that rejected it.
                const Error cause = Error::FromRecord(error.Record()->next);
                EXPECT_EQ(Function(cause), "CreateKeyRecursive");
                EXPECT_EQ(U8(cause.Text()), "The specified registry subkey path is invalid.");
            }
        }
        EXPECT_EQ(DumpHive(scratch.Path(), "R.config", "R"), c.tree) << c.path;
        EXPECT_EQ(recorder.Texts().size(), 0u) << c.path << ": no empty name reaches the tree";
    }
}

TEST(CreateRegistryKeyRecursiveTest, AnExistingPathIsOpenedWithItsStoredSpelling) {
    ScratchDir scratch;
    WriteFile(scratch / "R.config", Hive("R", "<key name=\"Alpha\"><key name=\"Beta\"/></key>"));
    auto root = OpenHive(scratch.Path(), "R.config", "R");
    std::unique_ptr<RegKey> key;
    // The lookup ignores case but the key keeps its stored name, so GetName gives "Beta" for BETA.
    ASSERT_TRUE(Common::CreateKeyRecursive(key, *root, u"alpha/BETA").IsSuccess());
    EXPECT_EQ(U8(key->GetName()), "Beta");
    ASSERT_TRUE(Common::CreateKeyRecursive(key, *root, u"ALPHA\\beta\\Gamma").IsSuccess());
    EXPECT_EQ(U8(key->GetName()), "Gamma");
    key.reset();
    root.reset();
    EXPECT_EQ(DumpHive(scratch.Path(), "R.config", "R"), "Alpha{Beta{Gamma{}}}");
}

TEST(CreateRegistryKeyRecursiveTest, TheTreesRefusalIsTheCause) {
    ScratchDir scratch;
    // The mounts point below the scratch directory although the file system root opened next is
    // the real one, so the machine root writes its hives there.
    auto mounts = Common::Registry::CreateStandardTree(W(scratch / "base"));
    // Lent as a plain pointer; being declared before the machine key, the directory outlives it
    // even if an assertion ends the test early.
    auto fileSystemRoot = OpenDirectory("/");
    std::unique_ptr<RegKey> machine;
    ASSERT_TRUE(Common::Registry::DoCreateRegistry(machine, HKEY_LOCAL_MACHINE,
                                                   fileSystemRoot.get(), std::move(mounts))
                    .IsSuccess());
    std::unique_ptr<RegKey> key;
    // Other is no mount, and the fixed level above it takes no new keys. The outer code equals
    // that of a malformed path; the second one tells the reason.
    const Error error = Common::CreateRegistryKeyRecursive(key, *machine, u"Software/Other/X");
    EXPECT_EQ(Chain(error), "0xBE0010<0xBE0060");
    EXPECT_FALSE(key);
    ASSERT_TRUE(Common::CreateRegistryKeyRecursive(key, *machine, u"Software/Veltrano/Made/Here")
                    .IsSuccess());
    key.reset();
    machine.reset();
    // The third name of the path became a hive file of its own and the fourth a key inside it.
    EXPECT_EQ(DumpHive(scratch / "base", "Made.config", "Made"), "Here{}");
}

// ---- the path helpers on the real roots, in the sandbox -----------------------------------------

class RegistryHelpersTest : public testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp at once and the test body does not run, so it has to stay
        // ahead of the removal below, which deletes the real configuration directories.
        if (!std::getenv("AGENT_IN_SANDBOX")) GTEST_SKIP() << "runs in the sandbox only";
        ::umask(022);
        Sh("rm -rf /etc/Veltrano /root/.Veltrano");
    }
};

TEST_F(RegistryHelpersTest, WritesCreateTheWholePathAndReadsFindIt) {
    // The first two names lead to the mount, A becomes the hive file A.config, and B and C are
    // keys in it.
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\A\\B\\C", u"n",
                                           Tdword(5))
                    .IsSuccess());
    EXPECT_EQ(DumpHive("/etc/Veltrano", "A.config", "A"), "B{C{n=\"5\"}}");
    // Same value in other letter case: the old spellings stay, and the text replaces the number
    // instead of adding a second value.
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, u"software\\veltrano\\a\\b\\c", u"N",
                                           TString(u"text"), true)
                    .IsSuccess());
    EXPECT_EQ(DumpHive("/etc/Veltrano", "A.config", "A"), "B{C{n=\"text\"}}");

    RegistryValueVariant data = Tdword(1);
    ASSERT_TRUE(
        Common::ReadRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrano\\A\\B\\C", u"n", data)
            .IsSuccess());
    EXPECT_TRUE(data == RegistryValueVariant(TString(u"text")));

    // Misses leave the caller's variant.
    struct Miss {
        std::u16string path;
        std::u16string name;
        uint32_t code;
    };
    // Missing key, missing hive, missing value and a name outside the mount: a missing value has
    // its own code, the others share one.
    const std::vector<Miss> misses = {
        {u"Software\\Veltrano\\A\\B\\Nope", u"n", kSubkeyNotFound},
        {u"Software\\Veltrano\\Nope", u"n", kSubkeyNotFound},
        {u"Software\\Veltrano\\A\\B\\C", u"none", kValueNotFound},
        {u"Software\\Other", u"n", kSubkeyNotFound},
    };
    for (const Miss& miss : misses) {
        data = Tdword(9);
        EXPECT_EQ(Common::ReadRegistryValue(HKEY_LOCAL_MACHINE, miss.path, miss.name, data).Code(),
                  miss.code)
            << U8(miss.path);
        EXPECT_TRUE(data == RegistryValueVariant(Tdword(9)));
    }
    // A value cannot sit directly in a mount directory or at a fixed level.
    EXPECT_EQ(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, u"Software\\Veltrano", u"v", Tdword(1))
                  .Code(),
              kNotSupported);
    EXPECT_EQ(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, u"Software\\Other\\K", u"v", Tdword(1))
                  .Code(),
              kNotSupported);
    // Neither the reads of a missing hive nor the refused writes may leave a file, so the hive
    // written above stays alone.
    EXPECT_EQ(ShLine("ls -A /etc/Veltrano"), "A.config");
}

TEST_F(RegistryHelpersTest, AKeyPathDeeperThanAHiveCanHoldIsRefusedAndLosesNothing) {
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\Deep",
                                           u"kept", TString(u"yes"))
                    .IsSuccess());
    // The hive's own key is the first level below the mount; a value in the deepest key must
    // still be read back.
    const struct {
        uint32_t levels;
        bool written;
    } kCases[] = {{1023, true}, {1024, false}, {1500, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.levels);
        std::u16string path = u"Software\\Veltrano\\Deep";
        // Counting starts at 2 because Deep itself is level 1: for 1023 levels the loop adds 1022
        // names. That is the deepest path accepted; one more is refused.
        for (uint32_t level = 2; level <= c.levels; ++level) path += u"\\K";
        const std::string before = ReadFile("/etc/Veltrano/Deep.config");
        const Error error = Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, path, u"v", Tdword(7));
        RegistryValueVariant data;
        if (c.written) {
            ASSERT_TRUE(error.IsSuccess());
            ASSERT_TRUE(Common::ReadRegistryValue(HKEY_LOCAL_MACHINE, path, u"v", data).IsSuccess());
            EXPECT_TRUE(data == RegistryValueVariant(Tdword(7)));
            // Removes the whole chain below Deep, so the next case starts from a hive that holds
            // the kept value alone.
            ASSERT_TRUE(Common::DeleteRegistryKey(HKEY_LOCAL_MACHINE,
                                                  u"Software\\Veltrano\\Deep\\K")
                            .IsSuccess());
        } else {
            EXPECT_EQ(error.Code(), kKeyNestedTooDeeply);
            EXPECT_EQ(ReadFile("/etc/Veltrano/Deep.config"), before) << "nothing written";
        }
        // Checked after accepted and refused paths alike: a hive nested too deep to be read back
        // would take this value with it.
        ASSERT_TRUE(Common::ReadRegistryValue(HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\Deep",
                                              u"kept", data)
                        .IsSuccess());
        EXPECT_TRUE(data == RegistryValueVariant(TString(u"yes")));
    }
}

TEST_F(RegistryHelpersTest, KeysOpenedByHelpersKeepTheirInstance) {
    std::unique_ptr<RegKey> key;
    // The root key used inside the helper is not handed out, so the returned key has to work
    // without the caller holding one.
    ASSERT_TRUE(Common::CreateRegistryKey(HKEY_CURRENT_USER, u"Software\\App", key).IsSuccess());
    std::unique_ptr<Common::RegValue> value;
    ASSERT_TRUE(key->CreateValue(u"v", value).IsSuccess());
    ASSERT_TRUE(value->SetValue(Tdword(3), false).IsSuccess());
    // Here the first name of the path is already the hive, and App is a key in it.
    EXPECT_EQ(DumpHive("/root/.Veltrano", ".hkcu_Software.config", "Software"), "App{v=\"3\"}")
        << "the hive is written when the call returns";
    value.reset();
    key.reset();
    EXPECT_EQ(DumpHive("/root/.Veltrano", ".hkcu_Software.config", "Software"), "App{v=\"3\"}");

    std::unique_ptr<RegKey> opened;
    ASSERT_TRUE(Common::OpenRegistryKey(HKEY_CURRENT_USER, u"software\\app", opened).IsSuccess());
    EXPECT_EQ(U8(opened->GetName()), "App");
    const Error missing = Common::OpenRegistryKey(HKEY_CURRENT_USER, u"Software\\Nope", opened);
    EXPECT_EQ(missing.Code(), kSubkeyNotFound);
    EXPECT_EQ(U8(opened->GetName()), "App") << "the out key is replaced only on success";
}

TEST_F(RegistryHelpersTest, DeletingAKey) {
    ASSERT_TRUE(
        Common::WriteRegistryValue(HKEY_USERS, u"S-1\\Sub\\Deep", u"v", Tdword(1)).IsSuccess());
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_USERS, u"S-2", u"v", Tdword(2)).IsSuccess());

    struct Case {
        uint32_t root;
        std::u16string path;
        uint32_t code;
        std::string users;  // the Users directory afterwards
    };
    // The cases build on each other and run in this order. A missing key counts as deleted; a path
    // of two names removes a key and leaves the hive file, while a path of one name removes the
    // file: S-1.config survives the loss of Sub, S-2.config does not survive its own deletion.
    const std::vector<Case> cases = {
        {HKEY_USERS, u"S-1\\Sub\\Missing", 0, "S-1.config\nS-2.config"},
        {HKEY_USERS, u"Missing\\Below", 0, "S-1.config\nS-2.config"},
        {HKEY_USERS, u"Missing", 0, "S-1.config\nS-2.config"},
        {HKEY_USERS, u"s-1\\SUB", 0, "S-1.config\nS-2.config"},
        {HKEY_USERS, u"S-2", 0, "S-1.config"},
        {HKEY_LOCAL_MACHINE, u"Software", kNotSupported, "S-1.config"},
        {0x80000009u, u"S-1", kInvalidInitializer, "S-1.config"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::DeleteRegistryKey(c.root, c.path).Code(), c.code) << U8(c.path);
        EXPECT_EQ(ShLine("ls -A /etc/Veltrano/Users | sort"), c.users) << U8(c.path);
    }
    EXPECT_EQ(DumpHive("/etc/Veltrano/Users", "S-1.config", "S-1"), "");

    // A root whose directory cannot be made gives its error.
    Sh("rm -rf /etc/Veltrano/Users && touch /etc/Veltrano/Users");
    EXPECT_EQ(Common::DeleteRegistryKey(HKEY_USERS, u"S-1").Code(), kCreateDirectoryFailed);
}

TEST_F(RegistryHelpersTest, TypedReadsAndTheirMismatches) {
    const std::u16string key = u"Software\\Veltrano\\Typed";
    ASSERT_TRUE(
        Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, key, u"text", TString(u"abc")).IsSuccess());
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, key, u"digits", TString(u"123"))
                    .IsSuccess());
    ASSERT_TRUE(
        Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, key, u"number", Tdword(42)).IsSuccess());
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, key, u"wide", Common::Tqword(42))
                    .IsSuccess());

    std::u16string text = u"kept";
    uint32_t number = 7;
    EXPECT_TRUE(Common::RegistryReadValue(HKEY_LOCAL_MACHINE, key, u"text", text).IsSuccess());
    EXPECT_EQ(text, u"abc");
    EXPECT_TRUE(Common::RegistryReadValue(HKEY_LOCAL_MACHINE, key, u"NUMBER", number).IsSuccess());
    EXPECT_EQ(number, 42u);

    text = u"kept";
    number = 7;
    const Error textOfNumber = Common::RegistryReadValue(HKEY_LOCAL_MACHINE, key, u"number", text);
    EXPECT_EQ(textOfNumber.Code(), kTypeMismatch);
    EXPECT_EQ(Function(textOfNumber), "RegistryReadValue");
    EXPECT_EQ(U8(textOfNumber.Text()), "The specified registry value type is mismatched.");
    // Types must match exactly: the text "123" is not parsed, and the 64-bit 42 is not narrowed
    // although it would fit.
    EXPECT_EQ(Common::RegistryReadValue(HKEY_LOCAL_MACHINE, key, u"digits", number).Code(),
              kTypeMismatch);
    EXPECT_EQ(Common::RegistryReadValue(HKEY_LOCAL_MACHINE, key, u"wide", number).Code(),
              kTypeMismatch);
    EXPECT_EQ(Common::RegistryReadValue(HKEY_LOCAL_MACHINE, key, u"none", number).Code(),
              kValueNotFound);
    EXPECT_EQ(Common::RegistryReadValue(HKEY_LOCAL_MACHINE, key + u"\\No", u"text", text).Code(),
              kSubkeyNotFound);
    // Neither variable was reset between the five failed calls above, so this one check covers
    // them all.
    EXPECT_EQ(text, u"kept");
    EXPECT_EQ(number, 7u);
}

TEST_F(RegistryHelpersTest, ObtainVariableFitsTheTextAndItsTerminatorOrTouchesNothing) {
    const std::u16string key = u"Software\\Veltrano\\Buffer";
    struct Case {
        std::u16string stored;
        bool fits;  // in 8 bytes
    };
    // A text fits when its UTF-8 bytes plus the terminator are at most 8: "1234567" needs 7 + 1
    // and just fits, three two-byte letters need 6 + 1, four need 8 + 1 and fail.
    const std::vector<Case> cases = {
        {u"", true},
        {u"1234567", true},
        {u"12345678", false},
        {u"\u00e9\u00e9\u00e9", true},         // 6 bytes
        {u"\u00e9\u00e9\u00e9\u00e9", false},  // 8 bytes
        {u"\u4e2d\u4e2d", true},               // 6 bytes
        {u"\U0001F600\u00e9", true},           // 6 bytes
        {u"\U0001F600\U0001F600", false},      // 8 bytes
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, key, u"v", TString(c.stored))
                        .IsSuccess());
        // One byte more than the capacity passed below; the ninth byte is a guard that must keep
        // its mark whatever happens.
        char buffer[9];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(Common::RegistryObtainVariable(HKEY_LOCAL_MACHINE, key, u"v", buffer, 8), c.fits)
            << U8(c.stored);
        if (c.fits) {
            EXPECT_STREQ(buffer, U8(c.stored).c_str());
        } else {
            // A text that does not fit is not cut short: the buffer stays as it was, without even
            // a terminator.
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(9, '#')) << U8(c.stored);
        }
        EXPECT_EQ(buffer[8], '#') << "nothing past the capacity";
    }
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, key, u"n", Tdword(1)).IsSuccess());
    // Seven marks and a terminator, so the buffer can be compared as a string after the refusals:
    // a number, a missing value, a missing key, and a capacity of zero, which has no room even for
    // the terminator.
    char buffer[8] = "#######";
    EXPECT_FALSE(Common::RegistryObtainVariable(HKEY_LOCAL_MACHINE, key, u"n", buffer, 8));
    EXPECT_FALSE(Common::RegistryObtainVariable(HKEY_LOCAL_MACHINE, key, u"missing", buffer, 8));
    EXPECT_FALSE(Common::RegistryObtainVariable(HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\No", u"v",
                                                buffer, 8));
    EXPECT_FALSE(Common::RegistryObtainVariable(HKEY_LOCAL_MACHINE, key, u"v", buffer, 0));
    EXPECT_STREQ(buffer, "#######");
}

TEST_F(RegistryHelpersTest, IteratorsOfAKeyPath) {
    const std::u16string key = u"Software\\Veltrano\\Listed";
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, key, u"one", Tdword(1)).IsSuccess());
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, key, u"two", Tdword(2)).IsSuccess());
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, key + u"\\Sub1", u"x", Tdword(1))
                    .IsSuccess());
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, key + u"\\Sub2", u"x", Tdword(1))
                    .IsSuccess());

    std::unique_ptr<RegKey::KeyIterator> keys;
    ASSERT_TRUE(Common::OpenRegistrySubkeyIterator(HKEY_LOCAL_MACHINE, key, keys).IsSuccess());
    // Names takes the iterator over, which leaves the pointer empty; it is opened again further
    // down so that the failing call has something to leave alone.
    EXPECT_EQ(Names(std::move(keys)), "Sub1,Sub2");
    std::unique_ptr<RegKey::ValueIterator> values;
    ASSERT_TRUE(
        Common::OpenRegistryValueIterator(HKEY_LOCAL_MACHINE, key, values, true).IsSuccess());
    ASSERT_TRUE(values);
    // The iterator's values read back their data.
    std::string data;
    // Each value is a temporary of one round. The get throws if a value came back as another type,
    // so the data types are checked too.
    for (; values->IsValid(); values->Next()) {
        RegistryValueVariant read;
        auto value = values->Get();
        ASSERT_TRUE(value->GetValue(read, false).IsSuccess());
        data += U8(value->GetName()) + "=" + std::to_string(std::get<Tdword>(read)) + ";";
    }
    EXPECT_EQ(data, "one=1;two=2;");

    ASSERT_TRUE(Common::OpenRegistrySubkeyIterator(HKEY_LOCAL_MACHINE, key, keys).IsSuccess());
    EXPECT_EQ(Common::OpenRegistrySubkeyIterator(HKEY_LOCAL_MACHINE, key + u"\\Nope", keys).Code(),
              kSubkeyNotFound);
    EXPECT_TRUE(keys) << "left as it was on failure";
    EXPECT_EQ(
        Common::OpenRegistryValueIterator(HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\Nope", values)
            .Code(),
        kSubkeyNotFound);
}

TEST_F(RegistryHelpersTest, EmptyPaths) {
    TestSupport::AssertionRecorder recorder;
    std::unique_ptr<RegKey> key;
    // At a fixed level an empty name is looked up and refused like any other.
    EXPECT_EQ(Common::OpenRegistryKey(HKEY_LOCAL_MACHINE, u"", key).Code(), kSubkeyNotFound);
    EXPECT_EQ(Common::CreateRegistryKey(HKEY_LOCAL_MACHINE, u"", key).Code(), kNotSupported);
    // Nothing is found under the empty name, and deleting what is missing succeeds, as with other
    // absent keys.
    EXPECT_EQ(Common::DeleteRegistryKey(HKEY_LOCAL_MACHINE, u"").Code(), 0u);
    // Below a mount it names the hive of the empty name.
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_USERS, u"", u"v", Tdword(1)).IsSuccess());
    // The file name is the empty hive name followed by the extension, a dot file that a plain ls
    // would not show.
    EXPECT_EQ(ShLine("ls -A /etc/Veltrano/Users"), ".config");
    uint32_t number = 0;
    EXPECT_TRUE(Common::RegistryReadValue(HKEY_USERS, u"", u"v", number).IsSuccess());
    EXPECT_EQ(number, 1u);
    // The recursive creation refuses it.
    std::unique_ptr<RegKey> users;
    ASSERT_TRUE(Common::OpenRootKey(users, HKEY_USERS).IsSuccess());
    // Both entry points refuse alike; the outer one adds its own record in front of the cause.
    EXPECT_EQ(Chain(Common::CreateRegistryKeyRecursive(key, *users, u"")), "0xBE0010<0xBE0080");
    EXPECT_EQ(Chain(Common::CreateKeyRecursive(key, *users, u"")), "0xBE0080");
}

}  // namespace
}  // namespace RegistryTest
