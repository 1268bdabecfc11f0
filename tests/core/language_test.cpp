#include "core/language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_in_child.h"

namespace {

using Languages = std::vector<std::string>;
using TestSupport::RunInChild;

// Child options that set LANG (nullopt: unset it).
TestSupport::ChildOptions LangOptions(std::optional<std::string> lang, bool runExitHandlers = false) {
    TestSupport::ChildOptions options;
    options.env = {{"LANG", std::move(lang)}};
    options.runExitHandlers = runExitHandlers;
    return options;
}

TEST(LanguageTest, NormalizeLanguage) {
    const struct {
        const char* name;
        const char* code;
    } cases[] = {
        {nullptr, ""},          {"", ""},
        {"C", ""},              {"zh_HK.UTF-8", "zh_TW"},
        {"zh_MO", "zh_TW"},     {"zh_Hant_TW", "zh_TW"},
        {"zh_TW.Big5", "zh_TW"}, {"zh_CN.UTF-8", "zh"},
        {"en_UK", "en_GB"},     {"en_GB.UTF-8", "en_GB"},
        {"en_US.UTF-8", "en"},  {"es_MX.UTF-8", "es_MX"},
        {"es_ES.UTF-8", "es"},  {"pt_BR", "pt_BR"},
        {"pt_PT", "pt"},        {"de_DE.UTF-8", "de"},
        {"POSIX", "PO"},        {"\"de_DE\"", "\"d"},
    };
    for (const auto& c : cases) EXPECT_EQ(Common::NormalizeLanguage(c.name), c.code) << c.name;
}

// The initial list depends on the environment and is made once per process.
TEST(LanguageTest, InitialListFromLang) {
    const struct {
        std::optional<std::string> lang;
        Languages expected;
    } cases[] = {
        {std::nullopt, {"en"}},
        {"", {"en"}},
        {"C", {"en"}},
        {"zh_HK.UTF-8", {"zh_TW", "zh"}},
        {"es_ES.UTF-8", {"es", "es_ES"}},
        {"pt_BR.UTF-8", {"pt_BR", "pt"}},
        {"es_MX.UTF-8", {"es_MX"}},
        {"de_DE.UTF-8", {"de"}},
        {"zh_CN.UTF-8", {"zh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang.value_or("(unset)"));
        auto result = RunInChild(
            [&c] {
                EXPECT_EQ(Common::CurrentLanguages(), c.expected);
                return 0;
            },
            LangOptions(c.lang));
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

// Run inside the sandbox by CTest (see CMakeLists.txt), where /etc may be written.
TEST(LanguageTest, InitialListFromEtcI18n) {
    if (!std::getenv("AGENT_IN_SANDBOX")) GTEST_SKIP() << "needs the sandbox";
    const struct {
        const char* file;
        Languages expected;
    } cases[] = {
        {"LANG=pt_BR.UTF-8\n", {"pt_BR", "pt"}},
        {"LANG=zh_HK.UTF-8\nSYSFONT=latarcyrheb-sun16\n", {"zh_TW", "zh"}},
        // A quoted value is read without its quotes, in either quoting style.
        {"LANG=\"de_DE.UTF-8\"\n", {"de"}},
        {"LANG='pt_BR.UTF-8'\n", {"pt_BR", "pt"}},
        {"LANG=\"es_MX.UTF-8\"\nSUPPORTED=\"es_MX.UTF-8:es_MX:es\"\n", {"es_MX"}},
        // No closing quote within the bytes read: the rest is the name.
        {"LANG=\"zh_Hant_TW.UTF-8.with.a.very.long.tail", {"zh_TW", "zh"}},
        // Quotes around one byte or none leave no code: English, LANG is not asked.
        {"LANG=\"C\"\n", {"en"}},
        {"LANG=\"\"\n", {"en"}},
        // One byte after the skipped five is not enough: LANG decides.
        {"LANG=x", {"es", "es_ES"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::ofstream("/etc/i18n") << c.file;
        auto result = RunInChild(
            [&c] {
                EXPECT_EQ(Common::CurrentLanguages(), c.expected);
                return 0;
            },
            LangOptions("es_ES.UTF-8"));
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
    std::remove("/etc/i18n");
}

std::vector<std::string> g_calls;
void ListenerA() { g_calls.push_back("A"); }
void ListenerB() { g_calls.push_back("B"); }
void ListenerC() { g_calls.push_back("C"); }
void Registering() {
    g_calls.push_back("R");
    Common::AddLanguageListener(ListenerC);
}
void Throwing() { throw std::runtime_error("listener failed"); }

TEST(LanguageTest, SetLanguageCallsListenersOnlyOnAChange) {
    auto result = RunInChild(
        [] {
            Common::AddLanguageListener(ListenerA);
            Common::AddLanguageListener(ListenerB);
            EXPECT_EQ(g_calls, (Languages{"A", "B"}));  // each called once at once
            g_calls.clear();

            EXPECT_TRUE(Common::SetLanguage("zh_Hant"));
            EXPECT_EQ(Common::CurrentLanguages(), Languages{"zh_TW"});
            EXPECT_EQ(g_calls, (Languages{"A", "B"}));
            g_calls.clear();

            EXPECT_TRUE(Common::SetLanguage("zh_TW.UTF-8"));  // same list: nobody is told
            EXPECT_TRUE(g_calls.empty());

            EXPECT_FALSE(Common::SetLanguage("x"));
            EXPECT_FALSE(Common::SetLanguage(nullptr));
            EXPECT_TRUE(g_calls.empty());
            EXPECT_EQ(Common::CurrentLanguages(), Languages{"zh_TW"});

            // The fall-backs of the initial list are not added by a change.
            EXPECT_TRUE(Common::SetLanguage("es_ES"));
            EXPECT_EQ(Common::CurrentLanguages(), Languages{"es"});
            return 0;
        },
        LangOptions("es_ES.UTF-8"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(LanguageTest, ListenerRegistration) {
    auto result = RunInChild([] {
        Common::AddLanguageListener(ListenerA);
        Common::AddLanguageListener(ListenerA);  // already there: not called again
        EXPECT_EQ(g_calls, Languages{"A"});
        Common::RemoveLanguageListener(ListenerB);  // never added: nothing changes

        // A listener that registers another during its first call gets it placed before itself.
        Common::AddLanguageListener(Registering);
        EXPECT_EQ(g_calls, (Languages{"A", "R", "C"}));
        g_calls.clear();
        Common::SetLanguage("de");
        EXPECT_EQ(g_calls, (Languages{"A", "C", "R"}));

        // An exception from the first call passes through; the nesting count is restored, so a
        // later registration goes to the end again.
        EXPECT_THROW(Common::AddLanguageListener(Throwing), std::runtime_error);
        Common::RemoveLanguageListener(Throwing);
        Common::AddLanguageListener(ListenerB);
        g_calls.clear();
        Common::SetLanguage("fr");
        EXPECT_EQ(g_calls, (Languages{"A", "C", "R", "B"}));

        Common::RemoveLanguageListener(ListenerA);
        Common::RemoveLanguageListener(Registering);
        g_calls.clear();
        Common::SetLanguage("it");
        EXPECT_EQ(g_calls, (Languages{"C", "B"}));
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
