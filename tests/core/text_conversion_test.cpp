/*
 * Checks the conversions between UTF-8, UTF-16 and OEM bytes against fixture files and
 * hand-written tables. The fixtures are read as raw bytes and, where they hold UTF-16LE, assembled
 * into units first, so the expected values do not depend on the code under test. The tables cover
 * the edges: malformed sequences, lone surrogates, and input ended by a length, a NUL or a null
 * pointer. Output strings are often pre-filled or reused, which shows that a conversion replaces
 * its target instead of appending to it.
 */
#include "core/text_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/default_locale.h"

namespace Common {
namespace {

// Binary mode keeps the bytes unchanged. A file that cannot be opened records a failure but does
// not stop the test, and the result is then an empty string.
std::string ReadFile(const std::string& name) {
    std::ifstream file(std::string(TEXT_FIXTURE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// UTF-16LE bytes as units.
std::u16string FromUtf16Le(const std::string& bytes) {
    // The low byte comes first, so 3D D8 becomes 0xD83D. Going through unsigned char matters where
    // char is signed: a low byte of 0xE9 would otherwise be sign-extended and overwrite the high
    // half. An odd last byte is dropped by the division.
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return units;
}

TEST(TextConversionTest, EveryScalarValueMatchesIconvBothWays) {
    const std::string utf8 = ReadFile("all_scalars.utf8");
    const std::u16string utf16 = FromUtf16Le(ReadFile("all_scalars.utf16le"));
    // Stops here on a missing or truncated fixture; two empty files would satisfy every comparison
    // below.
    ASSERT_GT(utf16.size(), 1000000u);

    std::u16string converted;
    // The strings are compared inside EXPECT_TRUE, so a mismatch prints the short message and not
    // a million units.
    EXPECT_TRUE(Utf8ToUtf16(converted, utf8.data(), utf8.size()));
    EXPECT_TRUE(converted == utf16) << "UTF-8 to UTF-16 differs from iconv";

    std::string back;
    EXPECT_TRUE(Utf16ToUtf8(back, utf16.data(), utf16.size()));
    EXPECT_TRUE(back == utf8) << "UTF-16 to UTF-8 differs from the original";
    EXPECT_EQ(ConvertToUtf8(utf16), utf8);
    EXPECT_TRUE(ConvertFromUtf8(utf8) == utf16);
}

TEST(TextConversionTest, Utf16ToUtf8Cases) {
    struct Case {
        std::u16string text;
        // Counts UTF-16 units, not characters. A length of 3 for a, b, 0xD83D, 0xDE00 cuts the
        // pair in half, and the remaining 0xD83D is encoded by itself as ED A0 BD.
        size_t length;
        std::string expected;
    } cases[] = {
        {u"A\u00E9", kUpToNul, "\x41\xC3\xA9"},
        {u"\U0001F600", kUpToNul, "\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t{0xD800}), kUpToNul, "\xED\xA0\x80"},  // lone surrogate
        {std::u16string(1, char16_t{0xDC00}) + u"a", kUpToNul,
         "\xED\xB0\x80"
         "a"},
        {u"abcdef", 3, "abc"},  // length ends it
        {std::u16string{u'a', u'b', 0xD83D, 0xDE00}, 3, "ab\xED\xA0\xBD"},
        {std::u16string(u"ab\0cd", 5), 5, "ab"},  // NUL ends it
        {u"\u007F\u0080\u07FF\u0800\uFFFF", kUpToNul,
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {u"", kUpToNul, ""},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_TRUE(Utf16ToUtf8(out, c.text.c_str(), c.length));
        EXPECT_EQ(out, c.expected);
    }
    // A null pointer counts as empty text: the call succeeds and still clears the old content.
    std::string out = "stale";
    EXPECT_TRUE(Utf16ToUtf8(out, nullptr, kUpToNul));
    EXPECT_EQ(out, "");
}

TEST(TextConversionTest, Utf8ToUtf16MalformedInput) {
    const char16_t R = 0xFFFD;
    struct Case {
        std::string bytes;
        std::u16string expected;
        // The expected return value. False does not mean that the output is unusable: it still
        // holds everything that could be converted, with U+FFFD for the bytes that could not. E2
        // 82 41 gives two U+FFFD, one for each byte of the broken sequence, and then A.
        bool wellFormed;
    } cases[] = {
        {"\x41\xC3\xA9", u"A\u00E9", true},
        {"\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"\xED\xA0\x80", std::u16string(1, char16_t{0xD800}), true},    // surrogates pass
        {std::string("\xC0\x80", 2), std::u16string(1, u'\0'), false},  // overlong, stored
        {"\xC1\xBF", u"\u007F", false},
        {"\xE0\x9F\xBF", u"\u07FF", false},      // overlong three bytes
        {"\xF0\x8F\xBF\xBF", u"\uFFFF", false},  // overlong four bytes, one unit
        {"\xF4\x90\x80\x80"
         "A",
         std::u16string{R} + u"A", false},  // above U+10FFFF: skipped
        {"\xF7\xBF\xBF\xBF", std::u16string{R}, false},
        {"\xFF\x41", std::u16string{R} + u"A", false},
        {"\xF8\x88\x80\x80\x80", std::u16string(5, R), false},
        {"\xE2\x82", std::u16string(2, R), false},  // cut by the end
        {"\xE2\x82"
         "A",
         std::u16string(2, R) + u"A", false},  // broken by a non-continuation
        {"\x80", std::u16string{R}, false},    // stray continuation
        {"\xC3", std::u16string{R}, false},
        {"\xF0\x9F\x98", std::u16string(3, R), false},
        {"a\xC3\xA9z", u"a\u00E9z", true},
        {"", u"", true},
    };
    for (const Case& c : cases) {
        std::u16string out = u"stale";
        EXPECT_EQ(Utf8ToUtf16(out, c.bytes.data(), c.bytes.size()), c.wellFormed) << c.bytes;
        EXPECT_TRUE(out == c.expected) << c.bytes;
    }
}

TEST(TextConversionTest, Utf8ToUtf16StopsAtLengthOrNul) {
    std::u16string out;
    EXPECT_TRUE(Utf8ToUtf16(out, "abcdef", 2));
    EXPECT_TRUE(out == u"ab");
    // The length of 5 reaches past the NUL, so the NUL is what ends the text.
    EXPECT_TRUE(Utf8ToUtf16(out, "ab\0cd", 5));
    EXPECT_TRUE(out == u"ab");
    EXPECT_TRUE(Utf8ToUtf16(out, "abc", kUpToNul));
    EXPECT_TRUE(out == u"abc");
    // A sequence needs all its bytes within the length.
    EXPECT_FALSE(Utf8ToUtf16(out, "\xC3\xA9", 1));
    EXPECT_TRUE(out == std::u16string(1, char16_t{0xFFFD}));
    // Null is accepted even with a length other than zero, and the U+FFFD from the call before is
    // cleared.
    EXPECT_TRUE(Utf8ToUtf16(out, nullptr, 4));
    EXPECT_TRUE(out.empty());
}

// The same stray byte 0x80 makes ConvertFromUtf8 throw, while MakeUString carries on with U+FFFD.
TEST(TextConversionTest, ThrowingWrappers) {
    try {
        ConvertFromUtf8("ok \x80");
        ADD_FAILURE() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.Code(), kFromUtf8FailedCode);
        EXPECT_TRUE(error.Text() == u"Failed to convert text from UTF-8 to UTF-16.");
        // The recorded location names the wrapper itself, so renaming that function breaks this
        // check.
        EXPECT_STREQ(error.Record()->location.function, "ConvertFromUtf8");
    }
    EXPECT_TRUE(MakeUString("\x80") == std::u16string(1, char16_t{0xFFFD}));
    EXPECT_TRUE(MakeUString(nullptr).empty());
    EXPECT_EQ(ConvertToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
    EXPECT_EQ(Utf16PtrToUtf8(u"\u00E9t\u00E9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(Utf16PtrToUtf8(nullptr), "");
}

// WidenAscii and NarrowStringBuffer return arrays that the caller frees with delete[]. Null gives
// null, but an empty string gives a real array holding just the terminator.
TEST(TextConversionTest, WidenAndNarrowByteForByte) {
    char16_t* wide = WidenAscii("A\xE9");
    ASSERT_NE(wide, nullptr);
    EXPECT_TRUE(std::u16string(wide) == u"A\u00E9");
    delete[] wide;
    wide = WidenAscii("");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide[0], 0);
    delete[] wide;
    EXPECT_EQ(WidenAscii(nullptr), nullptr);

    // Narrowing keeps the low byte of each unit and loses the rest: U+0141 becomes 0x41, the
    // letter A.
    char* narrow = NarrowStringBuffer(u"\u0141b\u00E9");
    ASSERT_NE(narrow, nullptr);
    EXPECT_STREQ(narrow,
                 "\x41"
                 "b\xE9");
    delete[] narrow;
    EXPECT_EQ(NarrowStringBuffer(nullptr), nullptr);

    // The string forms keep embedded NULs and bytes above 0x7F.
    const std::string bytes("a\0\xE9\xFF", 4);
    EXPECT_TRUE(WidenBytes(bytes) == std::u16string(u"a\0\u00E9\u00FF", 4));
    // The round trip is lossless in this direction only, because widened bytes never exceed 0xFF.
    EXPECT_EQ(NarrowBytes(WidenBytes(bytes)), bytes);
    EXPECT_EQ(NarrowBytes(u"\u0141b"), "\x41"
                                        "b");
}

TEST(TextConversionTest, OemBytesMatchIconvCp850) {
    // The built-in English catalogue names "windows-850".
    ASSERT_NE(GetOemConverter(), nullptr);
    // Holds the bytes 0x20 to 0xFF in order, 0xE0 of them, so byte b is found at index b - 0x20.
    const std::string bytes = ReadFile("oem_bytes.cp850");
    std::u16string expected = FromUtf16Le(ReadFile("oem_bytes.utf16le"));
    ASSERT_EQ(bytes.size(), 0xE0u);
    ASSERT_EQ(expected.size(), 0xE0u);
    // The one byte where the two tables differ: ICU's IBM table swaps the PC control codes
    // (0x7F is U+001A there), glibc's keeps DEL.
    ASSERT_EQ(expected[0x7F - 0x20], u'\u007F');
    expected[0x7F - 0x20] = u'\u001A';
    std::u16string out;
    EXPECT_TRUE(OemBytesToUtf16(out, bytes.data(), bytes.size()));
    EXPECT_TRUE(out == expected);
    // Byte by byte, for a readable failure.
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Each single byte has to give exactly one unit; the size is asserted before out[0] is
        // read.
        EXPECT_TRUE(OemBytesToUtf16(out, &bytes[i], 1));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(static_cast<unsigned>(out[0]), static_cast<unsigned>(expected[i])) << i + 0x20;
    }
}

TEST(TextConversionTest, OemBytesStopAtNulAndEmptyInput) {
    std::u16string out = u"stale";
    EXPECT_TRUE(OemBytesToUtf16(out, "", 0));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(OemBytesToUtf16(out, "ab\0\x81", 4));
    EXPECT_TRUE(out == u"ab");
    EXPECT_TRUE(OemBytesToUtf16(out, "\x81\x9B", kUpToNul));
    EXPECT_TRUE(out == u"\u00FC\u00F8");
}

// Full mapping can lengthen the text: the sharp s becomes SS, so 6 units grow to 7.
TEST(TextConversionTest, ToUpperUsesFullCaseMapping) {
    struct Case {
        std::u16string text;
        std::u16string expected;
    } cases[] = {
        {u"stra\u00DFe", u"STRASSE"}, {u"\uFB03n", u"FFIN"},           // one unit becomes three
        {u"caf\u00E9", u"CAF\u00C9"}, {u"\U00010428", u"\U00010400"},  // outside the basic plane
        {u"ABC123", u"ABC123"},       {u"", u""},
        // The same under every locale: Turkish would give a dotted capital I.
        {u"Restorvia", u"RESTORVIA"}, {u"ijk", u"IJK"},
    };
    for (const char* locale : {"en_US", "tr_TR", "az_AZ", "lt_LT"}) {
        // Stays in scope for one round of the loop, so the whole table runs under each locale.
        TestSupport::DefaultLocale in(locale);
        for (const Case& c : cases) {
            // ToUpperW works in place, so it gets a copy and the table stays intact for the next
            // locale.
            std::u16string text = c.text;
            EXPECT_TRUE(ToUpperW(text));
            EXPECT_TRUE(text == c.expected) << locale << ": " << ConvertToUtf8(c.text);
        }
    }
}

}  // namespace
}  // namespace Common
