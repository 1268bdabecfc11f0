/*
 * Pins down the text helpers for messages: placeholder substitution, numbers written in decimal
 * and hexadecimal, number parsing and trimming. The larger tests are tables whose rows give an
 * input and its exact result, and a loop runs each row, often through both the narrow and the
 * UTF-16 function, which must agree. The UTF-16 formatters write into a buffer they get no size
 * for, so Field and Pad also compare the units around and after the text.
 */
#include "core/placeholders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/text_conversion.h"

namespace Common {
namespace {

// Lets one UTF-8 expectation serve both forms of a function and makes UTF-16 results readable in
// failure messages.
std::string Narrow(const std::u16string& text) {
    return ConvertToUtf8(text);
}

// A placeholder is an opening brace, decimal digits and a closing brace with nothing between them.
// A malformed one is copied and the search goes on, while a well-formed one whose index has no
// argument ends the substitution. In "{{0}}" the first brace is followed by no digit and stays,
// "{0}" becomes "a", and the last brace is plain text, giving "{a}". 4294967296 is 2^32, whose low
// 32 bits are 0, so it selects argument 0.
TEST(PlaceholdersTest, SubstitutionCases) {
    struct Case {
        std::string pattern;
        std::vector<std::string> arguments;
        std::string expected;
    } cases[] = {
        {"Copy {0} to {1}", {"a", "b"}, "Copy a to b"},
        {"Copy {0} to {1}", {"a"}, "Copy a to {1}"},
        {"{0}{1}", {"a", "b"}, "ab"},
        {"{1}{0}", {"a"}, "{1}{0}"},  // stops at the first index out of range
        {"{1} {0}", {"a"}, "{1} {0}"},
        {"{0} {1} {0}", {"x"}, "x {1} {0}"},  // the rest stays, later matches included
        {"{0}", {"{0}"}, "{0}"},              // inserted text is not scanned again
        {"{0}{1}", {"{1}", "b"}, "{1}b"},
        {"{007}", {"0", "1", "2", "3", "4", "5", "6", "seven"}, "seven"},
        {"{x} {0}", {"a"}, "{x} a"},
        {"{ 0}", {"a"}, "{ 0}"},  // blank after the brace
        {"{0", {"a"}, "{0"},      // no closing brace
        {"{0 }", {"a"}, "{0 }"},
        {"text {12", {"a"}, "text {12"},  // a trailing run ends the substitution
        {"{12 {0}", {"a"}, "{12 a"},      // the search goes on at the non-brace
        {"{{0}}", {"a"}, "{a}"},
        {"{}", {"a"}, "{}"},
        {"{", {"a"}, "{"},
        {"", {"a"}, ""},
        {"no placeholders", {}, "no placeholders"},
        {"{0}", {}, "{0}"},
        {"{4294967296}", {"a"}, "a"},  // only the low 32 bits count
        {"{99999999999999999999999}", {"a"}, "{99999999999999999999999}"},  // saturates
        {"{0}{0}{0}", {"ab"}, "ababab"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SubstitutePlaceholders(c.pattern, c.arguments), c.expected) << c.pattern;
        // The UTF-16 form behaves the same.
        std::vector<std::u16string> wide;
        // The conversion takes a C string, so a row's text must not hold a NUL.
        for (const std::string& a : c.arguments) wide.push_back(MakeUString(a.c_str()));
        EXPECT_EQ(Narrow(SubstitutePlaceholdersW(MakeUString(c.pattern.c_str()), wide)), c.expected)
            << c.pattern;
    }
}

TEST(PlaceholdersTest, Wrappers) {
    EXPECT_EQ(FormatWithArgument("[{0}]", "x"), "[x]");
    // A null argument counts as empty text, as it does for FormatMessage2 below.
    EXPECT_EQ(FormatWithArgument("[{0}]", nullptr), "[]");
    EXPECT_EQ(FormatText1("{0}!", "hi"), "hi!");
    EXPECT_TRUE(FormatMessage1Utf8(u"File {0}", "caf\xC3\xA9") == u"File caf\u00E9");
    // The three-byte argument is cut at its NUL, so "b" never appears.
    EXPECT_TRUE(FormatMessage1Utf8(u"{0}", std::string("a\0b", 3)) == u"a");
    EXPECT_TRUE(FormatMessage1Utf8(u"{0}", "\x80") == u"\uFFFD");
    EXPECT_TRUE(FormatMessage2(u"{1} {0}", "a", "b") == u"b a");
    // E2 82 is the start of a three-byte UTF-8 sequence whose last byte is missing. Each of the
    // two bytes gives its own replacement character.
    EXPECT_TRUE(FormatMessage2(u"[{0}][{1}]", nullptr, "\xE2\x82") == u"[][\uFFFD\uFFFD]");
    EXPECT_TRUE(FormatMessage1(u"<{0}>", u"x") == u"<x>");
    EXPECT_TRUE(FormatMessage1U64(u"{0} bytes", 0) == u"0 bytes");
    // Sizes of 4 GiB and more keep every digit.
    EXPECT_TRUE(FormatMessage1U64(u"{0} bytes", 4294967296ull) == u"4294967296 bytes");
    EXPECT_TRUE(FormatMessage1U64(u"{0}", UINT64_MAX) == u"18446744073709551615");
    EXPECT_EQ(SubstituteNumber("Return code: {0}", 50987009), "Return code: 50987009");
    // The value is unsigned, so the largest one must not come out as -1, and each occurrence of
    // the placeholder is replaced.
    EXPECT_EQ(SubstituteNumber("{0}/{0}", UINT32_MAX), "4294967295/4294967295");
    EXPECT_EQ(SubstituteNumber("none", 0), "none");
}

// Writes into a buffer of known contents and returns every unit up to `units`.
template <typename Format, typename Value>
std::u16string Field(Format format, Value value, unsigned flags, size_t units = 24) {
    // The formatter is not told the size, so the buffer must hold the longest result with its NUL:
    // a 20-digit decimal takes 21 units, well below 32. A unit still holding '#' afterwards was
    // left alone.
    std::u16string buffer(32, u'#');
    format(buffer.data(), value, flags);
    return buffer.substr(0, units);
}

// Extends the expected text with the filler of Field, so that equality also proves nothing was
// written past the result. A text longer than `units` would be cut.
std::u16string Pad(const std::u16string& text, size_t units = 24) {
    std::u16string result = text;
    result.resize(units, u'#');
    return result;
}

// The flags combine as bits: 4 writes a NUL after the text, 1 right-aligns in a field of blanks,
// and 2 blanks the field but leaves the digits at its start. The field is 5 units for 16 bits and
// 20 for 64 bits, the longest decimal of each. With 1 and 2 together the right alignment wins.
// With 6 the NUL comes directly after the digits, inside the blanked field.
TEST(PlaceholdersTest, DecimalFormatting) {
    using namespace std::string_literals;
    struct Case {
        uint64_t value;
        unsigned flags;
        bool wide;  // FormatDecimal64W instead of FormatDecimal16W
        // Rows with a NUL need the s suffix; without it the string would end before the NUL and
        // the terminator would go unchecked.
        std::u16string expected;
    } cases[] = {
        {42, 4, false, u"42\0"s},
        {42, 5, false, u"   42\0"s},
        {42, 0, false, u"42"},
        {0, 4, false, u"0\0"s},
        {0, 1, false, u"    0"},
        {65535, 4, false, u"65535\0"s},
        {10000, 4, false, u"10000\0"s},
        {7, 2, false, u"7    "},  // field blanked, digits left-aligned
        {7, 3, false, u"    7"},
        {1002, 0, false, u"1002"},  // inner zeros are written
        {UINT64_MAX, 4, true, u"18446744073709551615\0"s},
        {0, 4, true, u"0\0"s},
        {123, 1, true, u"                 123"},
        {123, 6, true, u"123                 "s.substr(0, 3) + u"\0"s + u"                "},
        {10000000000000000000ull, 4, true, u"10000000000000000000\0"s},
    };
    for (const Case& c : cases) {
        const std::u16string got =
            c.wide ? Field(FormatDecimal64W, c.value, c.flags)
                   : Field(FormatDecimal16W, static_cast<uint16_t>(c.value), c.flags);
        EXPECT_TRUE(got == Pad(c.expected))
            << c.value << " flags " << c.flags << ": " << Narrow(got);
    }
}

// Digits are uppercase and fill the width, so 0x0A gives "0A". Bit 4 adds a NUL, 0x20 the "0x"
// prefix, 0x40 a leading "0" and a final "h", and 0x10 makes the x or h uppercase. Thus 0x54 is
// 0x40, 0x10 and 4, and turns 0x2F into "02FH" and a NUL.
TEST(PlaceholdersTest, HexFormatting) {
    using namespace std::string_literals;
    struct Case {
        int width;
        uint64_t value;
        unsigned flags;
        std::u16string expected;
    } cases[] = {
        {8, 0x2F, 0x24, u"0x2F\0"s},
        {8, 0x2F, 0x54, u"02FH\0"s},
        {8, 0x2F, 0x44, u"02Fh\0"s},
        {8, 0x2F, 0x34, u"0X2F\0"s},
        {8, 0x2F, 0x64, u"0x2Fh\0"s},  // both: one "0", then x, digits, h
        {8, 0x2F, 0x74, u"0X2FH\0"s},
        {8, 0x0A, 0, u"0A"},
        {8, 0xFF, 0x10, u"FF"},
        {16, 0xBEEF, 4, u"BEEF\0"s},
        {16, 0x00A0, 0x24, u"0x00A0\0"s},
        {32, 0x1234, 4, u"00001234\0"s},
        {32, 0xDEADBEEF, 0x40, u"0DEADBEEFh"},
        {64, 0x0123456789ABCDEFull, 4, u"0123456789ABCDEF\0"s},
        {64, 0, 0x24, u"0x0000000000000000\0"s},
    };
    for (const Case& c : cases) {
        std::u16string got;
        switch (c.width) {
            case 8:
                got = Field(FormatHex8W, static_cast<uint8_t>(c.value), c.flags);
                break;
            case 16:
                got = Field(FormatHex16W, static_cast<uint16_t>(c.value), c.flags);
                break;
            case 32:
                got = Field(FormatHex32W, static_cast<uint32_t>(c.value), c.flags);
                break;
            default:
                got = Field(FormatHex64W, c.value, c.flags);
                break;
        }
        EXPECT_TRUE(got == Pad(c.expected))
            << c.width << " " << c.value << " flags " << c.flags << ": " << Narrow(got);
    }
    char narrow[8];
    std::memset(narrow, '#', sizeof narrow);
    FormatHexByte(narrow, 0x2F, 0x54);
    // The text and its NUL take five bytes; the sixth must still be the filler. The explicit
    // lengths keep the NUL in the comparison.
    EXPECT_EQ(std::string(narrow, 6), std::string("02FH\0#", 6));
    std::memset(narrow, '#', sizeof narrow);
    FormatHexByte(narrow, 0xC3, 0);
    // Without bit 4 no NUL follows the two digits.
    EXPECT_EQ(std::string(narrow, 3), "C3#");
}

// Base 10 also takes two hexadecimal forms, a final h or an x after zeros, so "1Fh" and "0x1F"
// both give 16 + 15 = 31. Blanks may stand at either end but not inside. A sign, a digit too large
// for the base or a value of 2^64 and above is a failure. In base 36, "zz" is 35 * 36 + 35 = 1295.
TEST(PlaceholdersTest, ParseNumber) {
    struct Case {
        const char* text;
        unsigned base;
        bool ok;
        uint64_t value;  // checked on success
    } cases[] = {
        {"12", 10, true, 12},
        {"  1Fh  ", 10, true, 31},
        {"1FH", 10, true, 31},
        {"0x1F", 10, true, 31},
        {"0X1f", 10, true, 31},
        {"00x1F", 10, true, 31},
        {"  42  ", 10, true, 42},
        {"18446744073709551615", 10, true, UINT64_MAX},
        {"FFFFFFFFFFFFFFFFh", 10, true, UINT64_MAX},
        {"0", 10, true, 0},
        {"h", 10, false, 0},  // the first character is never the suffix
        {"0x1Fh", 10, false, 0},
        {"1 2", 10, false, 0},
        {"", 10, false, 0},
        {"   ", 10, false, 0},
        {"-5", 10, false, 0},
        {"+5", 10, false, 0},
        {"18446744073709551616", 10, false, 0},  // 2^64
        {"10000000000000000h", 10, false, 0},    // 2^64 in hexadecimal
        {"1F", 10, false, 0},                    // a hexadecimal digit without the form
        {"0x", 10, false, 0},                    // the "x" needs a digit after it
        {"x1F", 10, false, 0},                   // ... and one before it
        {"1x5", 10, false, 0},                   // ... and a value of 0 so far
        {"0x0x5", 10, false, 0},
        {"12h3", 10, false, 0},
        {"1h h", 10, false, 0},
        {"12.5", 10, false, 0},
        {"\t12", 10, false, 0},  // only the space is a blank
        {"12\xC3\xA9", 10, false, 0},
        {"ff", 16, true, 255},
        {"  ff  ", 16, true, 255},
        {"0x10", 16, false, 0},  // no forms in base 16
        {"10h", 16, false, 0},
        {"101", 2, true, 5},
        {"102", 2, false, 0},
        {"zz", 36, true, 35 * 36 + 35},
        {"777", 8, true, 511},
        {"8", 8, false, 0},
    };
    for (const Case& c : cases) {
        // A start value that no row expects, so that a success which stored nothing would be
        // noticed.
        uint64_t value = 12345;
        EXPECT_EQ(ParseNumber(value, c.text, c.base), c.ok) << c.text << " base " << c.base;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
        uint64_t wideValue = 12345;
        EXPECT_EQ(ParseNumberW(wideValue, MakeUString(c.text).c_str(), c.base), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(wideValue, c.value) << c.text;
        }
    }
    uint64_t value = 1;
    EXPECT_FALSE(ParseNumber(value, nullptr, 10));
    EXPECT_FALSE(ParseNumberW(value, nullptr, 10));
    // A failure leaves what was read so far.
    EXPECT_FALSE(ParseNumber(value, "123 4", 10));
    // The blank ends the number, so the 4 after it is an error, but 123 is already stored. Callers
    // must test the result before they use the value.
    EXPECT_EQ(value, 123u);
    EXPECT_FALSE(ParseNumberW(value, u"12\u0661", 10));  // a non-ASCII digit
    EXPECT_EQ(value, 12u);
}

// These parsers return no status: text without a number gives 0 and overflow gives UINT64_MAX, so
// neither can be told from a real value. The 32-bit forms keep the low half of the 64-bit result:
// "4294967296" gives 0 and "-1" gives 4294967295.
TEST(PlaceholdersTest, StrtoullParsersReportNothing) {
    struct Case {
        const char* text;
        uint64_t value64;
    } cases[] = {
        {"42", 42},
        {"  42abc", 42},
        {"\t\n7", 7},
        {"abc", 0},
        {"", 0},
        {"-1", UINT64_MAX},  // strtoull honours the sign
        {"+9", 9},
        {"4294967296", 4294967296ull},
        {"99999999999999999999999", UINT64_MAX},
    };
    for (const Case& c : cases) {
        // Starting at 1 shows that 0 is really stored for text without digits.
        uint32_t v32 = 1;
        ParseDecimalU32(c.text, v32);
        EXPECT_EQ(v32, static_cast<uint32_t>(c.value64)) << c.text;
        uint64_t v64 = 1;
        ParseDecimalU64Limited(c.text, std::strlen(c.text), v64);
        EXPECT_EQ(v64, c.value64) << c.text;
        ParseDecimalU64W(MakeUString(c.text), v64);
        EXPECT_EQ(v64, c.value64) << c.text;
        ParseDecimalU32W(MakeUString(c.text), v32);
        EXPECT_EQ(v32, static_cast<uint32_t>(c.value64)) << c.text;
        ParseDecimalU32Limited(c.text, std::strlen(c.text), v32);
        EXPECT_EQ(v32, static_cast<uint32_t>(c.value64)) << c.text;
    }
    uint64_t v64 = 1;
    ParseDecimalU64Limited("12345", 3, v64);  // only the given length
    EXPECT_EQ(v64, 123u);
    const std::string longText = std::string(62, '0') + "12";  // the 64th character is cut
    ParseDecimalU64Limited(longText.c_str(), longText.size(), v64);
    // Of the 64 characters, 63 are read: 62 zeros and the "1".
    EXPECT_EQ(v64, 1u);
    ParseDecimalU64W(u"\u0131\u0132", v64);  // narrowed to the low bytes "12"
    EXPECT_EQ(v64, 12u);
    uint32_t v32 = 1;
    ParseDecimalU32(nullptr, v32);
    EXPECT_EQ(v32, 0u);
}

// White space here means the space, tab, line feed, vertical tab, form feed and carriage return.
// Blanks between other characters stay.
TEST(PlaceholdersTest, Trimming) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {" \tabc\r\n", "abc"},      {"   ", ""}, {"", ""}, {"a b", "a b"}, {"\v\fx\f\v", "x"},
        {"\xA0x\xA0", "\xA0x\xA0"},  // bytes of 0x80 and above are never white space
        {"\x85y", "\x85y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrimSpaces(c.text), c.expected) << c.text;
    }
    EXPECT_TRUE(TrimSpacesW(u" \t abc \r\n") == u"abc");
    // The no-break space and the ideographic space stay, although Unicode counts both as spaces.
    EXPECT_TRUE(TrimSpacesW(u"\u00A0abc\u3000") == u"\u00A0abc\u3000");
    EXPECT_TRUE(TrimSpacesW(u"   ").empty());
}

}  // namespace
}  // namespace Common
