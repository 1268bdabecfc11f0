/*
 * Checks how UTF-16 texts become text in the locale's character set, how the results are cached by
 * address, and how they are shortened to a number of columns while newt is active. Locale,
 * language, converter and NewtActive belong to the whole process, so each test but the last does
 * its work in a child started with InLocale. There ApplyLocale comes first, because SetLanguage
 * needs the catalogue reader that it installs. The last test reads what a separate probe program
 * wrote from inside tmux.
 */
#include "setup/terminal_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/language.h"
#include "core/text_conversion.h"
#include "files/resource.h"
#include "log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

// This program carries the product's German and Russian catalogues in its ".zip" section; the
// locales come from localedef in a private LOCPATH.
#ifndef TEST_LOCPATH
#error TEST_LOCPATH must name the directory of the test locales
#endif
#ifndef NEWT_WIDTH_PROBE
#error NEWT_WIDTH_PROBE must name the newt width probe
#endif
#ifndef RU_CATALOGUE
#error RU_CATALOGUE must name the compiled Russian catalogue
#endif

namespace {

using SetupTest::LogCapture;
using TestSupport::ChildOptions;
using TestSupport::ExpectCleanChild;

// A child in the locale (LC_ALL), set from the environment as the driver does.
ChildOptions InLocale(const char* locale) {
    ChildOptions options;
    // LC_ALL wins over the other locale variables, and LOCPATH makes glibc look for the locale in
    // the test directory. "POSIX" is built in and needs no file there.
    options.env = {{"LOCPATH", TEST_LOCPATH}, {"LC_ALL", locale}, {"LANG", std::nullopt}};
    return options;
}

// Sets LC_CTYPE from the environment, as the driver does; opening the archive also installs
// its catalogue reader.
void ApplyLocale() {
    // Null means that the locale was not found; the child would then go on in the "C" locale and
    // test something else. A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_NE(std::setlocale(LC_CTYPE, ""), nullptr);
    ASSERT_NE(GetResourceArchive(), nullptr);
}

std::string Utf8(const char16_t* text) {
    return Common::Utf16PtrToUtf8(text);
}

// The text follows the current language, which CreateTextConverter may switch to English, so it is
// fetched anew for each use instead of being kept.
const char16_t* Alphabet() {
    return Common::GetMessageText(Common::Msg::TerminalAlphabet);
}

// The converter's log lines (they are the only lines of these children).
std::vector<std::string> WithoutEmpty(std::vector<std::string> lines) {
    std::erase(lines, std::string());
    return lines;
}

TEST(TerminalTextTest, ConverterFallsBackToEnglishThenToUtf8) {
    struct Case {
        const char* locale;
        const char* language;
        bool result;
        const char* finalLanguage;
        std::vector<std::string> log;
    };
    // ASCII has no "ä", so German in the POSIX locale goes to English, and the result is still
    // true because the English alphabet converts. ISO-8859-1 has "ä" but no Cyrillic letters, so
    // there German stays and Russian falls back.
    const std::vector<Case> cases = {
        {"POSIX",
         "de",
         true,
         "en",
         {"Default text converter error. Switching to English.",
          "English texts are forced. Converter created OK."}},
        {"ru_RU.KOI8-R", "ru", true, "ru", {"Default text converter created OK."}},
        {"en_US.ISO-8859-1",
         "ru",
         true,
         "en",
         {"Default text converter error. Switching to English.",
          "English texts are forced. Converter created OK."}},
        {"en_US.ISO-8859-1", "de", true, "de", {"Default text converter created OK."}},
        {"en_US.UTF-8", "ru", true, "ru", {"Default text converter created OK."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.language);
        ExpectCleanChild(
            [&] {
                ApplyLocale();
                LogCapture log;
                // The language must be set before the converter is made, since the converter is
                // tested against that language's alphabet.
                ASSERT_TRUE(Common::SetLanguage(c.language));
                // If the catalogue were not in use, the text would lack these letters and the
                // fallback would not be put to the test. The std::string makes this a comparison
                // of contents, not of pointers.
                ASSERT_NE(Utf8(Alphabet()).find(c.language == std::string("de") ? "ä" : "я"),
                          std::string::npos)
                    << "the archive's catalogue is in use";
                EXPECT_EQ(CreateTextConverter(), c.result);
                EXPECT_EQ(Common::CurrentLanguages().front(), c.finalLanguage);
                EXPECT_EQ(WithoutEmpty(log.Messages()), c.log);
                EXPECT_TRUE(CreateTextConverter()) << "made once";
                // The list is still that of the first call; making the converter again would have
                // added lines.
                EXPECT_EQ(WithoutEmpty(log.Messages()), c.log);
            },
            InLocale(c.locale));
    }
}

TEST(TerminalTextTest, RussianInKoi8rIsWhatIconvMakes) {
    ExpectCleanChild(
        [] {
            ApplyLocale();
            ASSERT_TRUE(Common::SetLanguage("ru"));
            const std::string utf8 = Utf8(Alphabet());
            // The result of iconv is the independent reference. The alphabet stands between single
            // quotes in the command, so it must not contain one itself.
            const std::string expected =
                TestSupport::ShellOutput("printf '%s' '" + utf8 + "' | iconv -f UTF-8 -t KOI8-R");
            EXPECT_EQ(UStringToLocal(Alphabet(), 0), expected);
            // KOI8-R has one byte for each character, so the length equals the number of UTF-16
            // units.
            EXPECT_EQ(GetCachedTextLength(Alphabet()),
                      static_cast<int32_t>(std::char_traits<char16_t>::length(Alphabet())));
        },
        InLocale("ru_RU.KOI8-R"));
}

// Every language's catalogue read as the Russian one, so even "English" has Cyrillic letters.
unsigned char* ReadRussianCatalogue(const char*, uint32_t* length) {
    std::ifstream in(RU_CATALOGUE, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    const std::string block = out.str();
    // The block ends with this function, so the caller gets a copy made with new[].
    auto* copy = new unsigned char[block.size()];
    std::memcpy(copy, block.data(), block.size());
    *length = static_cast<uint32_t>(block.size());
    return copy;
}

TEST(TerminalTextTest, AnEnglishAlphabetTheCodePageCannotShowGivesUtf8) {
    ExpectCleanChild(
        [] {
            ApplyLocale();
            // This has to come after ApplyLocale, which installs the archive's own reader, and
            // before SetLanguage, which reads through the one set here.
            Common::SetCatalogueMemberReader(ReadRussianCatalogue);
            LogCapture log;
            ASSERT_TRUE(Common::SetLanguage("de"));
            // German and English both have Cyrillic letters now, which ASCII cannot show. False
            // reports this, but a converter is in place all the same, and the text below comes out
            // as UTF-8.
            EXPECT_FALSE(CreateTextConverter());
            EXPECT_EQ(
                WithoutEmpty(log.Messages()),
                (std::vector<std::string>{"Default text converter error. Switching to English.",
                                          "Use UTF8 text converter."}));
            EXPECT_EQ(UStringToLocal(Alphabet(), 0), Utf8(Alphabet()));
        },
        InLocale("POSIX"));
}

TEST(TerminalTextTest, TextsAreCachedByAddress) {
    ExpectCleanChild(
        [] {
            ApplyLocale();
            // Two arrays with equal contents have different addresses, which are the cache's keys.
            // Being static, neither address can be taken over by another text during the test.
            static const char16_t first[] = u"Caf\u00e9 au lait";
            static const char16_t second[] = u"Caf\u00e9 au lait";
            ASSERT_NE(static_cast<const void*>(first), static_cast<const void*>(second));
            const char* a = UStringToLocal(first, 0);
            EXPECT_EQ(a, std::string("Caf\xe9 au lait"));
            // Both sides are char pointers, so this compares addresses: the second call returns
            // the very same converted text.
            EXPECT_EQ(UStringToLocal(first, 0), a);
            EXPECT_EQ(UStringToLocal(first, 40), a) << "newt is not active: no shortening";
            const char* b = UStringToLocal(second, 0);
            EXPECT_NE(b, a);
            EXPECT_STREQ(b, a);
            EXPECT_EQ(GetCachedTextLength(second), 12);
            static const char16_t third[] = u"third";
            EXPECT_EQ(GetCachedTextLength(third), 5) << "converts on first use";
            EXPECT_EQ(UStringToLocal(third, 0), std::string("third"));
            // Empty and null texts both give an empty text, never a null pointer.
            EXPECT_EQ(UStringToLocal(u"", 0), std::string());
            EXPECT_EQ(UStringToLocal(nullptr, 0), std::string());
            EXPECT_EQ(GetCachedTextLength(u""), 0);
        },
        InLocale("en_US.ISO-8859-1"));
}

TEST(TerminalTextTest, NoBreakSpaceBecomesAPlainSpaceOnlyInCachedTexts) {
    ExpectCleanChild(
        [] {
            ApplyLocale();
            static const char16_t text[] = u"10\u00a0MB";
            // In ISO-8859-1 the no-break space is the byte A0. UStringToLocal turns it into a
            // plain blank, while ConvertToLocal below leaves it as it is.
            EXPECT_EQ(UStringToLocal(text, 0), std::string("10 MB"));
            // ConvertToLocal gives the caller an array to release with delete[], unlike the cached
            // texts, which are used here without being released.
            std::unique_ptr<char[]> plain(ConvertToLocal(Processor::String(text)));
            EXPECT_EQ(std::string(plain.get()), "10\xa0MB");
            std::unique_ptr<char[]> empty(ConvertToLocal(Processor::String()));
            EXPECT_EQ(std::string(empty.get()), "");
        },
        InLocale("en_US.ISO-8859-1"));
}

TEST(TerminalTextTest, AFailedConversionGivesAnEmptyTextAndIsLoggedEachTime) {
    ExpectCleanChild(
        [] {
            ApplyLocale();
            // Made before the capture starts, so that the lines about creating the converter do
            // not mix with those counted below.
            ASSERT_TRUE(CreateTextConverter());
            LogCapture log;
            static const char16_t text[] = u"\u65e5\u672c";
            EXPECT_EQ(UStringToLocal(text, 0), std::string());
            // A failure is not kept in the cache: this call and the length query each try again,
            // which makes three log lines for three calls.
            EXPECT_EQ(UStringToLocal(text, 0), std::string());
            EXPECT_EQ(GetCachedTextLength(text), 0);
            EXPECT_EQ(log.Messages(), (std::vector<std::string>{"String  conversion failed",
                                                                "String  conversion failed",
                                                                "String  conversion failed"}));
        },
        InLocale("en_US.ISO-8859-1"));
}

TEST(TerminalTextTest, FittingCharactersAndShorteningInUtf8) {
    struct Case {
        const char16_t* text;  // also given to CountFittingCharacters, as UTF-8
        int32_t columns;
        int32_t fitting;
        const char* shortened;  // UStringToLocal with newt active and the columns as width
    };
    // The count is the index of the first character beyond the columns, or of the last one if all
    // fit: "abcdefghij" in 8 columns gives 8, "abcdefgh" gives 7. A text that is too long keeps
    // three characters fewer than the count, then the dots: 8 - 3 = 5 leaves "abcde...". Wide
    // characters take two columns, and a combining accent counts as one, so four columns hold only
    // two accented letters.
    const Case cases[] = {
        {u"abcdefghij", 8, 8, "abcde..."},
        {u"abcdefgh", 8, 7, "abcdefgh"},  // an exact fit is left as it is
        {u"abcdefgh", 20, 7, "abcdefgh"},
        {u"\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8", 9, 4, "\u65e5..."},
        {u"\u65e5\u672c\u8a9e", 5, 2, "\u65e5\u672c"},  // no room for dots
        {u"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", 4, 4, "e..."},
        {u"abcdef", 2, 2, "ab"},
        {u"abcdef", 1, 1, "a"},
        {u"abcdef", 0, 0, "abcdef"},  // width 0 only converts
        {u"abcdef", -5, -1, ""},
        {u"", 5, -1, ""},
        {u"a\U0001F600bcdef", 5, 4, "a..."},
        {u"a\U0001F600bcdefgh", 6, 5, "a..."},  // the pair is not split by the dots
    };
    ExpectCleanChild(
        [&] {
            ApplyLocale();
            // Set by hand, as newt itself is not started here; without it the widths would have no
            // effect.
            NewtActive = 1;
            for (const Case& c : cases) {
                const std::string utf8 = Utf8(c.text);
                SCOPED_TRACE(utf8 + " in " + std::to_string(c.columns));
                EXPECT_EQ(CountFittingCharacters(utf8.c_str(), c.columns), c.fitting);
                EXPECT_EQ(UStringToLocal(c.text, c.columns), std::string(c.shortened));
            }
            // An invalid byte ends the walk: only "ab" is counted.
            EXPECT_EQ(CountFittingCharacters("ab\xff"
                                             "cdef",
                                             3),
                      1);
            // "b" is already beyond the one column, so the walk stops at index 1 before it reaches
            // the incomplete sequence.
            EXPECT_EQ(CountFittingCharacters("ab\xe6\x97", 1), 1);
            EXPECT_EQ(CountFittingCharacters(nullptr, 3), -1);
            // Shortened texts are made anew each time; the cached text stays as it was.
            const char* once = UStringToLocal(cases[0].text, 8);
            // The two texts are equal and only their addresses differ, so a shortened text cannot
            // be recognized by its pointer as a cached one can.
            EXPECT_NE(UStringToLocal(cases[0].text, 8), once);
            EXPECT_EQ(UStringToLocal(cases[0].text, 0), std::string("abcdefghij"));
            // Without the text interface no width shortens.
            NewtActive = 0;
            EXPECT_EQ(UStringToLocal(cases[0].text, 8), std::string("abcdefghij"));
            EXPECT_EQ(UStringToLocal(cases[0].text, -2), std::string("abcdefghij"));
        },
        InLocale("en_US.UTF-8"));
}

// Widths -1 and -2 take newt's screen width: the probe runs newt in an 80-column tmux window.
TEST(TerminalTextTest, ScreenWidthsComeFromNewtInATerminal) {
    TestSupport::ScratchDir dir("setup-newt");
    const std::string out = dir.Path() + "/widths";
    // A server of its own whose socket goes with the scratch directory.
    const std::string server = "-S " + dir.Path() + "/tmux";
    // The empty configuration keeps the user's own tmux settings out, and the window starts
    // detached because the test has no terminal to offer.
    TestSupport::ShellOutput("tmux " + server + " -f /dev/null new-session -d -x 80 -y 24 " +
                             "'LC_ALL=C " NEWT_WIDTH_PROBE " " + out + "'");
    // Waits up to 200 times 50 ms, that is ten seconds. If the probe never writes its file, the
    // lines read below stay empty and the expectations fail.
    for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) usleep(50000);
    usleep(100000);  // the probe closes its file right after creating it
    // Must run while the scratch directory with the socket still exists. The server may have ended
    // with its only window already, so its complaint is hidden.
    std::system(("tmux " + server + " kill-server 2>/dev/null").c_str());
    std::ifstream in(out);
    std::string columns, screen, less;
    std::getline(in, columns);
    std::getline(in, screen);
    std::getline(in, less);
    // A hundred digits, more than the 80 columns of the window, so both widths have to shorten the
    // text.
    const std::string digits =
        "0123456789012345678901234567890123456789012345678901234567890123456789"
        "012345678901234567890123456789";
    EXPECT_EQ(columns, "80");
    // Width -1 is the whole screen: 77 digits and three dots make 80 columns.
    EXPECT_EQ(screen, digits.substr(0, 77) + "...");
    // Width -2 leaves six columns free: 71 digits and three dots make 74.
    EXPECT_EQ(less, digits.substr(0, 71) + "...");
}

}  // namespace
