/*
 * Checks the splitting of command lines into words in POSIX and Windows mode, the errors it
 * raises, and wildcard matching. For POSIX mode bash is the reference: the same line goes through
 * TokenizeCommandLine and through a real shell, and the words must agree. Windows mode has no such
 * reference and is checked against a written table. Errors are caught by Raised and compared by
 * code, text and the function that recorded them.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "core/text_conversion.h"

namespace Common {
namespace {

std::vector<std::u16string> Tokens(std::u16string_view text, int32_t mode) {
    std::vector<std::u16string> tokens;
    // The whole line is parsed in this call, so a faulty line raises its error here and not while
    // the tokens are walked.
    const auto enumerator = TokenizeCommandLine(text, mode);
    for (; enumerator->HasMore(); enumerator->Next()) tokens.push_back(enumerator->GetToken());
    return tokens;
}

std::vector<std::string> Utf8Tokens(const std::string& line, int32_t mode) {
    std::vector<std::string> result;
    for (const std::u16string& token : Tokens(ConvertFromUtf8(line), mode))
        result.push_back(ConvertToUtf8(token));
    return result;
}

// How bash itself splits LINE into words: each word printed with a NUL after it.
std::vector<std::string> BashWords(const std::string& line) {
    std::string output;
    // printf repeats its format for each word. Without a word it would still print one NUL and
    // look like a single empty word, which is why blank lines are checked without bash.
    if (RunAndReadOutput(output, "printf '%s\\0' " + line) != 0) return {"<bash failed>"};
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < output.size()) {
        // Each word ends with a NUL, so one is found while output is left. The words may contain
        // blanks or newlines.
        const size_t end = output.find('\0', pos);
        words.push_back(output.substr(pos, end - pos));
        pos = end + 1;
    }
    return words;
}

TEST(TokenizeCommandLineTest, PosixModeSplitsAsBashDoes) {
    // Lines without expansions or operators, so that quoting alone decides the words.
    const std::string lines[] = {
        R"(a "b c" 'd e' f\ g)",
        R"("a\"b")",
        R"('a\b')",
        R"("")",
        R"(a "")",
        R"(x '' y)",
        R"("a""b")",
        R"('a''b')",
        R"("a"'b'c)",
        R"("a b"c'd e')",
        R"(a\\b)",
        R"(a\'b)",
        R"(a\"b)",
        R"("a\\b")",
        R"("a\b")",
        R"("it's")",
        R"('say "hi"')",
        "  lead   trail  ",
        "a\tb\t\tc",
        R"(--opt=value --name="x y")",
        R"(-w'pa ss')",
        R"(\ )",
        R"(a\ \ b)",
        R"("a\$b")",
        R"("\`x\`")",
        R"('$HOME')",
        R"("'")",
        R"(\")",
        R"(a\\)",
        R"(/usr/bin/tool --path='/opt/my dir/file' -v)",
        "gr\xc3\xbc\xc3\x9f\x65 \"\xe6\x97\xa5\xe6\x9c\xac \xe8\xaa\x9e\"",
        R"('a\'b)",
    };
    for (const std::string& line : lines) {
        EXPECT_EQ(Utf8Tokens(line, kCommandLinePosix), BashWords(line)) << line;
    }
    // Fixed words beside the comparison, so that the two sides cannot agree on a wrong answer
    // here.
    EXPECT_EQ(Utf8Tokens(R"(a "b c" 'd e' f\ g)", kCommandLinePosix),
              (std::vector<std::string>{"a", "b c", "d e", "f g"}));
    EXPECT_TRUE(Tokens(u"", kCommandLinePosix).empty());
    EXPECT_TRUE(Tokens(u" \t  ", kCommandLinePosix).empty());
    // A NUL ends the text.
    EXPECT_EQ(Tokens(std::u16string_view(u"a\0b", 3), kCommandLinePosix),
              std::vector<std::u16string>{u"a"});
}

TEST(TokenizeCommandLineTest, WindowsMode) {
    // Backslashes are special only before a double quote: pairs shrink to one, and an odd one left
    // over makes the quote literal. So a\\"b c" gives a\b c, while a\b\\c stays as it is. A
    // doubled quote inside quotes gives one quote, and single quotes are ordinary characters that
    // do not hold words together.
    struct Case {
        const char* line;
        std::vector<std::string> tokens;
    } cases[] = {
        {R"(a\\"b c")", {R"(a\b c)"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"("a\"b")", {R"(a"b)"}},
        {R"(\\\\"x")", {R"(\\x)"}},
        {R"(C:\Program Files\x)", {R"(C:\Program)", R"(Files\x)"}},
        {R"("C:\Program Files\x\\")", {R"(C:\Program Files\x\)"}},
        {R"(a\b\\c)", {R"(a\b\\c)"}},
        {R"('a b')", {"'a", "b'"}},
        {R"("")", {""}},
        {R"("a""b")", {R"(a"b)"}},
        {R"("it's")", {"it's"}},
        {"  a\tb  ", {"a", "b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8Tokens(c.line, kCommandLineWindows), c.tokens) << c.line;
    EXPECT_EQ(Utf8Tokens(R"(a\"b)", 7), (std::vector<std::string>{R"(a"b)"}));
}

// The error a call raised, or success when it raised none.
template <class F>
Error Raised(F&& call) {
    try {
        call();
    } catch (const Error& error) {
        // Returned by value, so the error can be looked at after the handler has ended.
        return error;
    }
    return Error();
}

TEST(TokenizeCommandLineTest, Errors) {
    struct Case {
        const char16_t* line;
        int32_t mode;
        // The function noted in the error's location tells where the text ran out: after a
        // backslash outside quotes, or inside an open quote.
        const char* function;
    } cases[] = {
        {u"abc\\", kCommandLinePosix, "Get"},
        {u"'abc", kCommandLinePosix, "ReadUntilQuote"},
        {u"\"abc", kCommandLinePosix, "ReadUntilQuote"},
        {u"\"abc\\", kCommandLinePosix, "ReadUntilQuote"},
        {u"a \"b", kCommandLineWindows, "ReadUntilQuote"},
        {u"\\\\\\\\\"", kCommandLineWindows, "ReadUntilQuote"},
    };
    for (const Case& c : cases) {
        // Parsing alone has to raise the error; no token is asked for.
        const Error error = Raised([&] { TokenizeCommandLine(c.line, c.mode); });
        EXPECT_EQ(error.Code(), kCommandLineParseErrorCode);
        EXPECT_EQ(error.Text(), u"Failed to parse command line.");
        // Asserted first because the next line reads through the pointer.
        ASSERT_NE(error.Record(), nullptr);
        EXPECT_STREQ(error.Record()->location.function, c.function);
    }
    // In Windows mode a backslash at the end is an ordinary character, so the line that fails in
    // POSIX mode parses here.
    EXPECT_TRUE(Raised([] { TokenizeCommandLine(u"abc\\", kCommandLineWindows); }).IsSuccess());

    const auto enumerator = TokenizeCommandLine(u"only", kCommandLinePosix);
    EXPECT_EQ(enumerator->GetToken(), u"only");
    enumerator->Next();
    EXPECT_FALSE(enumerator->HasMore());
    // After the last token both GetToken and Next raise the error for missing data, each under its
    // own function name; HasMore has to be asked first.
    const Error afterLast = Raised([&] { enumerator->GetToken(); });
    EXPECT_EQ(afterLast.Code(), kNoDataErrorCode);
    EXPECT_EQ(afterLast.Text(), u"Failed to get data. No data is available.");
    EXPECT_STREQ(afterLast.Record()->location.function, "GetToken");

    const auto empty = TokenizeCommandLine(u"   ", kCommandLinePosix);
    const Error next = Raised([&] { empty->Next(); });
    EXPECT_EQ(next.Code(), kNoDataErrorCode);
    EXPECT_STREQ(next.Record()->location.function, "Next");
}

TEST(WildcardMatchTest, Table) {
    // % takes any run of characters, an empty one included, and _ exactly one. An empty pattern
    // matches everything. Rows such as "aaab" with "%aab" need the matcher to go back and let %
    // take more: the first try at "aa" fails on the third a. A backslash does not escape a
    // wildcard.
    struct Case {
        const char16_t* text;
        const char16_t* pattern;
        bool matches;
    } cases[] = {
        {u"abcb", u"a%b", true},
        {u"aba", u"%a", true},
        {u"abc", u"a_", false},
        {u"anything", u"", true},
        {u"", u"", true},
        {u"", u"%", true},
        {u"", u"%%", true},
        {u"", u"_", false},
        {u"", u"a", false},
        {u"abc", u"abc", true},
        {u"abc", u"ABC", false},
        {u"abc", u"ab", false},
        {u"ab", u"abc", false},
        {u"abc", u"a%", true},
        {u"abc", u"%c", true},
        {u"abc", u"%b%", true},
        {u"abc", u"%d%", false},
        {u"abc", u"a%d", false},
        {u"abc", u"a_c", true},
        {u"ab", u"a_c", false},
        {u"aXbXc", u"a%b%c", true},
        {u"abc", u"%%%", true},
        {u"a", u"a%%", true},
        {u"mississippi", u"m%iss%ppi", true},
        {u"mississippi", u"m%iss%ppix", false},
        {u"ab", u"%_%_%", true},
        {u"a", u"%_%_%", false},
        {u"abab", u"%ab", true},
        {u"aaab", u"%aab", true},
        {u"a%b", u"a\\%b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatch(c.text, c.pattern, u'%', u'_'), c.matches)
            << ConvertToUtf8(c.text) << " ~ " << ConvertToUtf8(c.pattern);
    }
    // The two wildcard characters are arguments, so the same matcher also serves file name
    // patterns.
    EXPECT_TRUE(WildcardMatch(u"file.txt", u"*.txt", u'*', u'?'));
    EXPECT_FALSE(WildcardMatch(u"file.txt", u"?.txt", u'*', u'?'));
}

}  // namespace
}  // namespace Common
