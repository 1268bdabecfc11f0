// Root keys and mounts. On a scratch directory (an instance built over the standard mount table
// with that base): the fixed levels, what a mount directory lists for odd file names, which
// directories a lookup creates, refusals at the fixed levels and for names that would leave the
// mount directory. In the sandbox (the real /etc/Veltrano and home directories): the
// directories OpenRootKey makes, the hive a helper writes against a golden file and xmllint,
// where a user without a password entry keeps HKEY_CURRENT_USER, and a value written by one
// process read by another.
#include "registry/root_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "files/posix_test_support.h"
#include "registry/helpers.h"
#include "registry_test_support.h"
#include "support/run_in_child.h"

namespace RegistryTest {
namespace {

using Common::Error;
using Common::HKEY_CLASSES_ROOT;
using Common::HKEY_CURRENT_USER;
using Common::HKEY_LOCAL_MACHINE;
using Common::HKEY_USERS;
using Common::RegistryValueVariant;
using Common::TString;
using Common::Registry::MountTree;
using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::ShLine;

constexpr uint32_t kNotSupported = 0xBE0060;
constexpr uint32_t kInvalidInitializer = 0xBE0061;
constexpr uint32_t kCreateDirectoryFailed = 0xBE0066;
constexpr uint32_t kSubkeyNotFound = 0xBE0081;

std::string Value(const std::string& name, const std::string& type, const std::string& text) {
    return "<value name=\"" + name + "\" type=\"" + type + "\">" + text + "</value>";
}

// The names a key lists, as stored, without opening the entries (opening an entry that is not a
// hive would replace it).
std::string ListedNames(RegKey& key) {
    std::string names;
    auto it = Common::Registry::NodeIterator::Make(NodeOf(key));
    if (!it) return "<null>";
    for (; it->IsValid(); it->Next()) {
        if (!names.empty()) names += ",";
        names += "[" + U8(it->GetName()) + "]";
    }
    return names;
}

// The mount table as text: inner entries with their children in braces, leaves with their
// directory, prefix and suffix.
std::string Describe(const MountTree& tree) {
    if (tree.IsLeaf())
        return U8(tree.Name) + "=" + U8(tree.record->directory) + "|" + U8(tree.record->prefix) +
               "|" + U8(tree.record->suffix);
    std::string out = U8(tree.Name) + "{";
    for (size_t i = 0; i < tree.children.size(); ++i)
        out += (i ? "," : "") + Describe(*tree.children[i]);
    return out + "}";
}

std::unique_ptr<RegKey> Open(RegKey& key, const std::string& path) {
    std::unique_ptr<RegKey> subkey;
    const Error error = key.OpenSubkey(W(path).c_str(), subkey);
    EXPECT_TRUE(error.IsSuccess()) << path << ": " << std::hex << error.Code();
    return subkey;
}

uint32_t OpenCode(RegKey& key, const std::string& path) {
    std::unique_ptr<RegKey> subkey;
    return key.OpenSubkey(W(path).c_str(), subkey).Code();
}

uint32_t CreateCode(RegKey& key, const std::string& path) {
    std::unique_ptr<RegKey> subkey;
    return key.CreateSubkey(W(path).c_str(), subkey, false).Code();
}

// The mode bits of an entry, or -1 when it is missing.
int Mode(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

bool Exists(const std::string& path) {
    return Mode(path) != -1;
}

TEST(MountTableTest, StandardTreeAndTheUserMount) {
    auto tree = Common::Registry::CreateStandardTree(u"/base");
    ASSERT_TRUE(tree);
    Common::Registry::AddMount(*tree, u"HKEY_CURRENT_USER",
                               {u"/home/u/.Veltrano", u".hkcu_", u".config"});
    EXPECT_EQ(Describe(*tree),
              "root{HKEY_LOCAL_MACHINE{Software{Veltrano=/base||.config,"
              "Policies{Veltrano=/base/Policies||.config}}},"
              "HKEY_CLASSES_ROOT=/base/ClassesRoot||.config,HKEY_USERS=/base/Users||.config,"
              "HKEY_CURRENT_USER=/home/u/.Veltrano|.hkcu_|.config}");

    // Broken preconditions are reported and add nothing.
    TestSupport::AssertionRecorder recorder;
    Common::Registry::AddMount(*tree, u"HKEY_USERS\\Below", {u"/x", u"", u""});
    Common::Registry::AddMount(*tree, u"HKEY_LOCAL_MACHINE\\\\Empty", {u"/x", u"", u""});
    EXPECT_EQ(recorder.Count("!tree.IsLeaf()"), 1u);
    EXPECT_EQ(recorder.Count("!name.empty()"), 1u);
    EXPECT_EQ(Describe(*tree).find("/x"), std::string::npos);
}

// An instance over the standard mounts in a scratch base, with the per-user hives in their
// own directory, as OpenRootKey builds it for the real paths.
class ScratchRegistryTest : public testing::Test {
  protected:
    void SetUp() override { ::umask(022); }

    std::string Base() const { return scratch_ / "etc/Veltrano"; }
    std::string PerUser() const { return scratch_ / "home/.Veltrano"; }

    Error OpenRoot(uint32_t root, std::unique_ptr<RegKey>& key, const std::string& perUser = "") {
        auto mounts = Common::Registry::CreateStandardTree(W(Base()));
        Common::Registry::AddMount(
            *mounts, u"HKEY_CURRENT_USER",
            {W(perUser.empty() ? PerUser() : perUser), u".hkcu_", u".config"});
        auto fileSystemRoot = OpenDirectory("/");
        return Common::Registry::DoCreateRegistry(key, root, fileSystemRoot.get(),
                                                  std::move(mounts));
    }
    std::unique_ptr<RegKey> Root(uint32_t root, const std::string& perUser = "") {
        std::unique_ptr<RegKey> key;
        const Error error = OpenRoot(root, key, perUser);
        EXPECT_TRUE(error.IsSuccess()) << std::hex << error.Code();
        return key;
    }

    ScratchDir scratch_;
};

TEST_F(ScratchRegistryTest, RootKeysByHandleAndTheirDirectories) {
    auto machine = Root(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(U8(machine->GetName()), "HKEY_LOCAL_MACHINE");
    EXPECT_FALSE(Exists(scratch_ / "etc")) << "the machine root is no mount";
    EXPECT_EQ(ListedNames(*machine), "[Software]");
    EXPECT_EQ(ListedNames(*Open(*machine, "SOFTWARE")), "[Veltrano],[Policies]");
    EXPECT_FALSE(Exists(Base())) << "listing the fixed level opens no mount";

    EXPECT_EQ(U8(Root(HKEY_CLASSES_ROOT)->GetName()), "HKEY_CLASSES_ROOT");
    EXPECT_EQ(U8(Root(HKEY_USERS)->GetName()), "HKEY_USERS");
    EXPECT_EQ(U8(Root(HKEY_CURRENT_USER)->GetName()), "HKEY_CURRENT_USER");
    // Missing parents too; mode 0755 under the umask 022.
    EXPECT_EQ(ShLine("find . -type d | sort", scratch_.Path()),
              ".\n./etc\n./etc/Veltrano\n./etc/Veltrano/ClassesRoot\n./etc/Veltrano/Users\n"
              "./home\n./home/.Veltrano");
    EXPECT_EQ(Mode(Base() + "/Users"), 0755);
    EXPECT_EQ(Mode(PerUser()), 0755);

    std::unique_ptr<RegKey> kept = Root(HKEY_USERS);
    for (uint32_t bad : {0u, 0x7FFFFFFFu, 0x80000004u, 0xFFFFFFFFu}) {
        const Error error = OpenRoot(bad, kept);
        EXPECT_EQ(error.Code(), kInvalidInitializer) << bad;
        EXPECT_EQ(U8(error.Text()), "The registry directory initializer is invalid.");
        EXPECT_EQ(U8(kept->GetName()), "HKEY_USERS") << "the out key is left as it was";
    }
    EXPECT_EQ(Common::Registry::DoCreateRegistry(kept, HKEY_USERS, nullptr,
                                                 Common::Registry::CreateStandardTree(u"/x"))
                  .Code(),
              kInvalidInitializer);
}

TEST_F(ScratchRegistryTest, AReadBelowTheMachineMountMakesItsDirectoryAndFindsNothing) {
    auto machine = Root(HKEY_LOCAL_MACHINE);
    const Error error = [&] {
        std::unique_ptr<RegKey> key;
        return machine->OpenSubkey(u"Software\\Veltrano\\Global", key);
    }();
    EXPECT_EQ(error.Code(), kSubkeyNotFound);
    EXPECT_EQ(Mode(Base()), 0755);
    EXPECT_FALSE(Exists(Base() + "/Policies"));
    EXPECT_EQ(ShLine("ls -A", Base()), "");
}

TEST_F(ScratchRegistryTest, EveryEntryOfAMountDirectoryIsASubkey) {
    ASSERT_EQ(std::system(("mkdir -p " + Base() + "/Policies " + Base() + "/Users").c_str()), 0);
    WriteFile(Base() + "/Global.config", Hive("Global", Value("language", "TString", "\"de\"")));
    WriteFile(Base() + "/Other.CONFIG",
              Hive("Other.CONFIG", Value("case", "TString", "\"upper\"")));
    WriteFile(Base() + "/.config", Hive("", Value("empty", "TString", "\"name\"")));
    // A writer's copies beside their hives are no keys.
    WriteFile(Base() + "/Global.config.tmp", "left over");
    WriteFile(Base() + "/Global.config.damaged", "kept");
    WriteFile(Base() + "/notes.txt", "not a hive");
    WriteFile(Base() + "/.hkcu_Software.config", Hive("Software", ""));

    auto machine = Root(HKEY_LOCAL_MACHINE);
    auto mount = Open(*machine, "Software\\Veltrano");
    // The directory's own order, each name mapped as the mount's prefix and suffix say.
    std::string expected;
    for (const std::string& line : [&] {
             std::vector<std::string> lines;
             std::string all = Sh("ls -U -A", Base());
             for (size_t at = 0; at < all.size();) {
                 const size_t end = all.find('\n', at);
                 lines.push_back(all.substr(at, end - at));
                 at = end + 1;
             }
             return lines;
         }()) {
        std::string name = line;
        if (name.ends_with(".tmp") || name.ends_with(".damaged")) continue;
        if (name.size() >= 7 && name.ends_with(".config")) name.resize(name.size() - 7);
        expected += (expected.empty() ? "[" : ",[") + name + "]";
    }
    EXPECT_EQ(ListedNames(*mount), expected);
    const std::set<std::string> names = [&] {
        std::set<std::string> set;
        std::string listed = ListedNames(*mount);
        for (size_t at = 0; at < listed.size();) {
            const size_t end = listed.find(']', at);
            set.insert(listed.substr(at + 1, end - at - 1));
            at = end + 2;
        }
        return set;
    }();
    EXPECT_EQ(names, (std::set<std::string>{"Policies", "Users", "Global", "Other.CONFIG", "",
                                            "notes.txt", ".hkcu_Software"}));

    // Names match without regard to case; the suffix only in its exact case.
    EXPECT_EQ(GetStored(*Open(*mount, "global"), "language"), "TString:\"de\"");
    EXPECT_EQ(U8(Open(*mount, "GLOBAL")->GetName()), "Global");
    EXPECT_EQ(GetStored(*Open(*mount, "other.config"), "case"), "TString:\"upper\"");
    EXPECT_EQ(OpenCode(*mount, "Other"), kSubkeyNotFound);
    std::unique_ptr<RegKey> unnamed;
    {
        TestSupport::AssertionRecorder recorder;  // the empty name is a reported precondition
        ASSERT_TRUE(mount->OpenSubkey(u"", unnamed).IsSuccess());
    }
    EXPECT_EQ(GetStored(*unnamed, "empty"), "TString:\"name\"");
    // A subdirectory is an unreadable hive: a key without entries.
    EXPECT_EQ(ListedNames(*Open(*mount, "Users")), "");
    mount.reset();
    machine.reset();
    unnamed.reset();
    EXPECT_EQ(ReadFile(Base() + "/notes.txt"), "not a hive") << "never opened, never written";
    EXPECT_TRUE(Exists(Base() + "/Users"));

    // The per-user mount in the same directory: its own files by key name, all others whole.
    auto user = Root(HKEY_CURRENT_USER, Base());
    EXPECT_NE(ListedNames(*user).find("[Software]"), std::string::npos);
    EXPECT_NE(ListedNames(*user).find("[Global.config]"), std::string::npos);
    EXPECT_NE(ListedNames(*user).find("[.config]"), std::string::npos);
}

TEST_F(ScratchRegistryTest, KeysBelowAMountAreHiveFilesAndTheFixedLevelsRefuseChanges) {
    {
        auto machine = Root(HKEY_LOCAL_MACHINE);
        std::unique_ptr<RegKey> global;
        ASSERT_TRUE(
            machine->CreateSubkey(u"SOFTWARE\\Veltrano\\Global\\Sub", global, false).IsSuccess());
        std::unique_ptr<Common::RegValue> value;
        ASSERT_TRUE(global->CreateValue(u"v", value).IsSuccess());
        ASSERT_TRUE(value->SetValue(TString(u"x"), false).IsSuccess());
        EXPECT_EQ(DumpHive(Base(), "Global.config", "Global"), "Sub{v=\"x\"}")
            << "on disk when the call returns";

        // Fixed levels and mount directories hold no values, take no other keys, lose none.
        auto mount = Open(*machine, "Software\\Veltrano");
        EXPECT_EQ(mount->CreateValue(u"v", value).Code(), kNotSupported);
        EXPECT_EQ(machine->CreateValue(u"v", value).Code(), kNotSupported);
        EXPECT_EQ(CreateCode(*machine, "Software\\Other"), kNotSupported);
        EXPECT_EQ(CreateCode(*machine, "Other"), kNotSupported);
        // A key name that would take its hive file out of the mount directory.
        EXPECT_EQ(CreateCode(*mount, "../escaped"), kNotSupported);
        EXPECT_EQ(CreateCode(*mount, "a/b"), kNotSupported);
    }
    EXPECT_EQ(DumpHive(Base(), "Global.config", "Global"), "Sub{v=\"x\"}");
    EXPECT_EQ(ShLine("find . -type f | sort", scratch_.Path()), "./etc/Veltrano/Global.config");

    // Deleting a hive key removes its file at once; a subdirectory cannot be removed so; the
    // fixed levels are never deleted.
    auto machine = Root(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(machine->DeleteSubkey(u"Software").Code(), kNotSupported);
    EXPECT_EQ(machine->DeleteSubkey(u"Software\\Veltrano").Code(), kNotSupported);
    EXPECT_TRUE(Exists(Base() + "/Global.config"));
    ASSERT_TRUE(machine->DeleteSubkey(u"Software\\Veltrano\\GLOBAL").IsSuccess());
    EXPECT_FALSE(Exists(Base() + "/Global.config"));
    ASSERT_EQ(std::system(("mkdir " + Base() + "/Dir").c_str()), 0);
    const Error error = machine->DeleteSubkey(u"Software\\Veltrano\\Dir");
    EXPECT_FALSE(error.IsSuccess());
    EXPECT_TRUE(Exists(Base() + "/Dir"));
}

TEST_F(ScratchRegistryTest, ARefusedDeleteLeavesEveryHandleBelowWorking) {
    auto machine = Root(HKEY_LOCAL_MACHINE);
    std::unique_ptr<RegKey> global;
    ASSERT_TRUE(machine->CreateSubkey(u"Software\\Veltrano\\Global", global, false).IsSuccess());
    std::unique_ptr<Common::RegValue> value;
    ASSERT_TRUE(global->CreateValue(u"v", value).IsSuccess());
    const char* kRefused[] = {"Software", "SOFTWARE\\Veltrano", "Software\\Policies",
                              "Software\\Policies\\Veltrano"};
    for (const char* path : kRefused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(machine->DeleteSubkey(W(path).c_str()).Code(), kNotSupported);
        // The handles below stay live, and what they change reaches the file.
        const std::string text = std::string("after ") + path;
        ASSERT_TRUE(value->SetValue(TString(W(text)), false).IsSuccess());
        std::unique_ptr<RegKey> sub;
        ASSERT_TRUE(global->CreateSubkey(u"Sub", sub, false).IsSuccess());
        EXPECT_EQ(DumpHive(Base(), "Global.config", "Global"), "v=\"" + text + "\" Sub{}");
    }
    value.reset();
    global.reset();
    machine.reset();
    EXPECT_EQ(DumpHive(Base(), "Global.config", "Global"),
              "v=\"after Software\\Policies\\Veltrano\" Sub{}");
}

TEST_F(ScratchRegistryTest, AMountDirectoryThatCannotBeMade) {
    // The base's parent is a regular file.
    WriteFile(scratch_ / "etc", "a file");
    std::unique_ptr<RegKey> key;
    const Error users = OpenRoot(HKEY_USERS, key);
    EXPECT_EQ(users.Code(), kCreateDirectoryFailed);
    EXPECT_EQ(U8(users.Text()), "Failed to create the directory.");
    EXPECT_FALSE(key);

    auto machine = Root(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(CreateCode(*machine, "Software\\Veltrano\\Global"), kCreateDirectoryFailed);
    EXPECT_EQ(OpenCode(*machine, "Software\\Veltrano"), kCreateDirectoryFailed);
    EXPECT_EQ(OpenCode(*machine, "Software\\Veltrano\\Global"), kSubkeyNotFound);
    EXPECT_EQ(OpenCode(*machine, "Software\\Policies"), 0u);
}

// A new instance finds the mount directory that an earlier one of the process walked to and
// listed without walking again only while it is still that directory: one that was removed,
// replaced by a file or by another directory, or given another mode meanwhile is walked to (and
// made) as the first instance did.
TEST_F(ScratchRegistryTest, AMountDirectoryChangedSinceAnEarlierInstanceIsWalkedToAgain) {
    struct Case {
        const char* name;
        const char* change;  // a shell command run in the scratch directory
        uint32_t code;       // of the second instance's CreateSubkey
        int mode;            // of the base afterwards (-1: no directory there)
        const char* hive;    // what the base's Global.config holds afterwards
    };
    const Case kCases[] = {
        {"removed", "rm -r etc/Veltrano", 0, 0755, "second=\"2\""},
        {"removed with its parent", "rm -r etc", 0, 0755, "second=\"2\""},
        {"replaced by a file", "rm -r etc/Veltrano && echo x > etc/Veltrano",
         kCreateDirectoryFailed, -1, ""},
        {"replaced by an empty directory", "rm -r etc/Veltrano && mkdir etc/Veltrano", 0, 0755,
         "second=\"2\""},
        {"given another mode", "chmod 0700 etc/Veltrano", 0, 0700, "first=\"1\" second=\"2\""},
    };
    const auto put = [&](const char* name, const char16_t* data) {
        auto machine = Root(HKEY_LOCAL_MACHINE);
        std::unique_ptr<RegKey> global;
        const Error error = machine->CreateSubkey(u"Software\\Veltrano\\Global", global, false);
        if (!error.IsSuccess()) return error.Code();
        return Common::WriteKeyValue(*global, W(name), TString(data)).Code();
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Sh("rm -rf etc", scratch_.Path());
        ASSERT_EQ(put("first", u"1"), 0u);
        Sh(c.change, scratch_.Path());
        EXPECT_EQ(put("second", u"2"), c.code);
        struct stat base {};
        const bool directory = ::stat(Base().c_str(), &base) == 0 && S_ISDIR(base.st_mode);
        EXPECT_EQ(directory ? static_cast<int>(base.st_mode & 07777) : -1, c.mode);
        if (c.mode > 0) {
            EXPECT_EQ(DumpHive(Base(), "Global.config", "Global"), c.hive);
        }
    }
}

// ---- the real paths, in the sandbox ------------------------------------------------------------

class SandboxRegistryTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("AGENT_IN_SANDBOX")) GTEST_SKIP() << "runs in the sandbox only";
        ::umask(022);
        Sh("rm -rf /etc/Veltrano /root/.Veltrano");
    }
};

TEST_F(SandboxRegistryTest, OpenRootKeyMakesTheDirectoriesOfItsMounts) {
    ASSERT_EQ(getuid(), 0u);
    std::unique_ptr<RegKey> key;
    ASSERT_TRUE(Common::OpenRootKey(key, HKEY_LOCAL_MACHINE).IsSuccess());
    EXPECT_FALSE(Exists("/etc/Veltrano"));
    // The real user decides, not HOME.
    TestSupport::ChildOptions options;
    options.env = {{"HOME", "/nowhere"}};
    const auto result = TestSupport::RunInChild(
        [] {
            for (uint32_t root : {HKEY_CLASSES_ROOT, HKEY_USERS, HKEY_CURRENT_USER}) {
                std::unique_ptr<RegKey> opened;
                EXPECT_TRUE(Common::OpenRootKey(opened, root).IsSuccess()) << root;
            }
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(ShLine("find /etc/Veltrano /root/.Veltrano | sort"),
              "/etc/Veltrano\n/etc/Veltrano/ClassesRoot\n/etc/Veltrano/Users\n/root/.Veltrano");
    EXPECT_FALSE(Exists("/nowhere"));
    EXPECT_EQ(Common::OpenRootKey(key, 0x80000004u).Code(), kInvalidInitializer);
}

TEST_F(SandboxRegistryTest, TheLanguageValueMakesTheGoldenGlobalHive) {
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrano\\Global",
                                           u"language", TString(u"de"))
                    .IsSuccess());
    const std::string golden =
        ReadFile(std::string(std::getenv("AGENT_TEST_DATA")) + "/registry/Global.config");
    EXPECT_EQ(ReadFile("/etc/Veltrano/Global.config"), golden);
    EXPECT_EQ(ShLine("xmllint --noout /etc/Veltrano/Global.config 2>&1; echo $?"), "0");
    EXPECT_EQ(ShLine("find /etc/Veltrano | sort"), "/etc/Veltrano\n/etc/Veltrano/Global.config");
    EXPECT_EQ(Mode("/etc/Veltrano"), 0755);
}

TEST_F(SandboxRegistryTest, AUserWithoutAPasswordEntryKeepsItsHivesByHomeOrInTheBase) {
    constexpr uid_t kStranger = 3999999123u;
    Common::UserInfo info;
    ASSERT_FALSE(Common::GetUserInfo(kStranger, info));
    Sh("mkdir -p -m 0777 /etc/Veltrano /tmp/strangers-home");

    // Only the real user id counts: an effective root changes nothing.
    struct Case {
        std::optional<std::string> home;
        bool dropEffective;
        std::string hive;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, "/etc/Veltrano/.hkcu_Software.config"},
        {std::nullopt, false, "/etc/Veltrano/.hkcu_Software.config"},
        {"/tmp/strangers-home", true, "/tmp/strangers-home/.Veltrano/.hkcu_Software.config"},
        {"", true, "/etc/Veltrano/.hkcu_Software.config"},
    };
    for (const Case& c : cases) {
        Sh("rm -rf /etc/Veltrano/.hkcu_Software.config /tmp/strangers-home/.Veltrano");
        TestSupport::ChildOptions options;
        options.env = {{"HOME", c.home}};
        const auto result = TestSupport::RunInChild(
            [&] {
                if (c.dropEffective ? setresuid(kStranger, kStranger, kStranger) != 0
                                    : setresuid(kStranger, 0, 0) != 0)
                    return 2;
                EXPECT_TRUE(Common::WriteRegistryValue(HKEY_CURRENT_USER, u"Software\\Test", u"v",
                                                       TString(u"mine"))
                                .IsSuccess());
                return 0;
            },
            options);
        EXPECT_EQ(result.exitCode, 0) << c.hive;
        EXPECT_EQ(
            DumpHive(c.hive.substr(0, c.hive.rfind('/')), ".hkcu_Software.config", "Software"),
            "Test{v=\"mine\"}")
            << c.hive;
    }

    // With the per-user hives in the base, the machine mount lists them under their file names.
    std::unique_ptr<Common::RegKey::KeyIterator> keys;
    ASSERT_TRUE(Common::OpenRegistrySubkeyIterator(HKEY_LOCAL_MACHINE, u"Software\\Veltrano", keys)
                    .IsSuccess());
    std::string names;
    for (; keys && keys->IsValid(); keys->Next()) names += U8(keys->Get()->GetName()) + ";";
    EXPECT_EQ(names, ".hkcu_Software;");
}

TEST_F(SandboxRegistryTest, AnotherProcessReadsWhatAHelperWrote) {
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\Global",
                                           u"EnableFipsComplianceMode", TString(u"1"))
                    .IsSuccess());
    // A process of another program reads the file, and a forked one reads through the registry.
    EXPECT_EQ(ShLine("xmllint --xpath 'string(//value[@name=\"EnableFipsComplianceMode\"])' "
                     "/etc/Veltrano/Global.config"),
              "\"1\"");
    auto result = TestSupport::RunInChild([] {
        std::u16string text;
        EXPECT_TRUE(Common::RegistryReadValue(HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\Global",
                                              u"EnableFipsComplianceMode", text)
                        .IsSuccess());
        EXPECT_EQ(U8(text), "1");
        // And the other way round.
        EXPECT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\Global",
                                               u"language", TString(u"fr"))
                        .IsSuccess());
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    std::u16string language;
    ASSERT_TRUE(Common::RegistryReadValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrano\\Global",
                                          u"language", language)
                    .IsSuccess());
    EXPECT_EQ(U8(language), "fr");
}

}  // namespace
}  // namespace RegistryTest
