// The user-interface language kept in the registry. Every case writes the real
// HKEY_LOCAL_MACHINE and so runs in the sandbox (see CMakeLists.txt); each process step runs in
// a child of its own, so that it starts from the system locale as a new run of the program does.
#include "registry/stored_language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/language.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "registry/value_variant.h"
#include "support/run_in_child.h"

namespace {

namespace fs = std::filesystem;
using Common::HKEY_LOCAL_MACHINE;
using Common::RegistryValueVariant;
using Languages = std::vector<std::string>;

// LANG of every child: its initial list is "es", "es_ES".
const Languages kInitial = {"es", "es_ES"};
const char kHive[] = "/etc/Veltrano/Global.config";

// Runs body in a new process whose system locale is es_ES.UTF-8; its failures are reported here.
// The registry is only ever reached in such processes: its first use reads the catalogue, which
// makes the language state, and a state made here would be inherited by every later child.
void InNewProcess(const std::function<void()>& body) {
    TestSupport::ChildOptions options;
    options.env = {{"LANG", "es_ES.UTF-8"}};
    auto result = TestSupport::RunInChild(
        [&] {
            body();
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// The stored TString, or nullopt when there is none (or it is of another type).
std::optional<std::u16string> Stored() {
    std::u16string text;
    if (!Common::RegistryReadValue(HKEY_LOCAL_MACHINE, Common::kStoredLanguageKeyPath,
                                   Common::kStoredLanguageValueName, text)
             .IsSuccess())
        return std::nullopt;
    return text;
}

void Store(const RegistryValueVariant& value) {
    ASSERT_TRUE(Common::WriteRegistryValue(HKEY_LOCAL_MACHINE, Common::kStoredLanguageKeyPath,
                                           Common::kStoredLanguageValueName, value)
                    .IsSuccess());
}

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int g_calls = 0;
void CountingListener() {
    ++g_calls;
}

class StoredLanguageTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("AGENT_IN_SANDBOX")) GTEST_SKIP() << "needs the sandbox";
        fs::remove_all("/etc/Veltrano");
    }
};

TEST_F(StoredLanguageTest, StoredLanguageIsAppliedByTheNextProcess) {
    InNewProcess([] {
        EXPECT_TRUE(Common::SetAndStoreLanguage("pt_BR.UTF-8"));
        EXPECT_EQ(Common::CurrentLanguages(), Languages{"pt_BR"});
    });
    // On disk, in the hive of HKEY_LOCAL_MACHINE\SOFTWARE\Veltrano\Global, as the code.
    InNewProcess([] { EXPECT_EQ(Stored(), u"pt_BR"); });
    const std::string hive = ReadFile(kHive);
    EXPECT_NE(hive.find("language"), std::string::npos) << hive;
    EXPECT_NE(hive.find("pt_BR"), std::string::npos) << hive;

    InNewProcess([] {
        Common::AddLanguageListener(CountingListener);
        g_calls = 0;
        EXPECT_EQ(Common::CurrentLanguages(), kInitial);
        Common::ApplyStoredLanguage();
        EXPECT_EQ(Common::CurrentLanguages(), Languages{"pt_BR"});
        EXPECT_EQ(g_calls, 1);
    });
}

TEST_F(StoredLanguageTest, WhatApplyStoredLanguageTakes) {
    const struct {
        const char* name;
        std::optional<RegistryValueVariant> stored;  // nullopt: nothing stored
        Languages expected;
    } cases[] = {
        {"nothing stored", std::nullopt, kInitial},
        {"7 bytes", RegistryValueVariant(std::u16string(u"zh_Hant")), {"zh_TW"}},
        {"7 bytes of a locale name", RegistryValueVariant(std::u16string(u"de_DE.U")), {"de"}},
        {"8 bytes", RegistryValueVariant(std::u16string(u"de_DE.UT")), kInitial},
        {"7 units, 8 bytes", RegistryValueVariant(std::u16string(u"fr_FR.\u00e9")), kInitial},
        {"1 byte", RegistryValueVariant(std::u16string(u"x")), kInitial},
        {"empty", RegistryValueVariant(std::u16string()), kInitial},
        {"a dword", RegistryValueVariant(Common::Tdword{0x6564}), kInitial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("/etc/Veltrano");
        if (c.stored) InNewProcess([&c] { Store(*c.stored); });
        InNewProcess([&c] {
            Common::ApplyStoredLanguage();
            EXPECT_EQ(Common::CurrentLanguages(), c.expected);
        });
    }
}

TEST_F(StoredLanguageTest, WhatSetAndStoreLanguageWrites) {
    InNewProcess([] {
        // A name without a code changes and stores nothing.
        EXPECT_FALSE(Common::SetAndStoreLanguage("x"));
        EXPECT_FALSE(Common::SetAndStoreLanguage(nullptr));
        EXPECT_EQ(Common::CurrentLanguages(), kInitial);
        EXPECT_EQ(Stored(), std::nullopt);

        // The code is stored, not the name.
        EXPECT_TRUE(Common::SetAndStoreLanguage("zh_HK.UTF-8"));
        EXPECT_EQ(Stored(), u"zh_TW");

        // The same language again: no listener is told, but the value is written again.
        Store(RegistryValueVariant(std::u16string(u"fr")));
        Common::AddLanguageListener(CountingListener);
        g_calls = 0;
        EXPECT_TRUE(Common::SetAndStoreLanguage("zh_Hant"));
        EXPECT_EQ(g_calls, 0);
        EXPECT_EQ(Stored(), u"zh_TW");

        // StoreLanguage writes whatever code it is given.
        Common::StoreLanguage("it");
        EXPECT_EQ(Stored(), u"it");
        EXPECT_EQ(Common::CurrentLanguages(), Languages{"zh_TW"});
    });
}

TEST_F(StoredLanguageTest, AFailedStoreIsDropped) {
    // The registry's base directory is a file: nothing can be stored.
    std::ofstream("/etc/Veltrano") << "not a directory";
    InNewProcess([] {
        Common::StoreLanguage("de");
        EXPECT_TRUE(Common::SetAndStoreLanguage("fr_FR.UTF-8"));
        EXPECT_EQ(Common::CurrentLanguages(), Languages{"fr"});
        Common::ApplyStoredLanguage();  // nothing to read either
        EXPECT_EQ(Common::CurrentLanguages(), Languages{"fr"});
    });
    EXPECT_EQ(ReadFile("/etc/Veltrano"), "not a directory");
}

}  // namespace
