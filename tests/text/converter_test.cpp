/*
 * Checks the converters between bytes and UTF-16 units: the UTF-8 one, those over an ICU
 * converter, the 64-symbol encoding, and the factory that picks one by type number. Table cases go
 * through both forms of each call, raw buffers with a size and ICU strings, and the two must
 * agree. The converters differ on purpose in what callers see: whether a string is appended to or
 * replaced, and whether a full buffer gives a part or nothing. These differences are pinned here,
 * so a change to one converter should not be copied to another unchecked.
 */
#include "text/converter.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/date_time.h"
#include "core/text_conversion.h"
#include "support/assert_reports.h"
#include "support/run_in_child.h"

namespace Processor {
namespace {

using TestSupport::RunInChild;

using TestSupport::AssertReports;

// Takes the length from the string, so embedded NULs and unpaired surrogates are compared too.
std::u16string Units(const icu::UnicodeString& s) {
    return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

// For a name ICU can't open, ucnv_open returns null: the check fails, and the wrapper is still
// made, over no converter.
std::unique_ptr<ConverterICU> OpenIcu(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << name;
    return std::make_unique<ConverterICU>(converter);
}

// ---- UTF-8 -----------------------------------------------------------------------------------

TEST(Utf8ConverterTest, DecodeTable) {
    struct Case {
        const char* name;
        std::string bytes;
        std::u16string units;
    };
    // Decoding is lenient. Overlong forms give the value of their payload bits: E0 81 81 is 0, 1
    // and 1, so 1 * 64 + 1 = 0x41, "A". A surrogate form gives the lone surrogate, and a value
    // above U+10FFFF gives a single U+FFFD. Stray bytes, and the bytes of a sequence cut off by
    // the end of the input, each become the unit of the same value.
    const Case cases[] = {
        {"three bytes", "\xE4\xB8\x80", u"\u4E00"},
        {"four bytes give a pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"last code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
        {"overlong NUL", std::string("\xC0\x80", 2), std::u16string(1, u'\0')},
        {"overlong three bytes", "\xE0\x81\x81", u"A"},
        {"stray continuation", "\x80", u"\u0080"},
        {"bytes that lead nothing", "\xF5\xFF", u"\u00F5\u00FF"},
        {"surrogate form", "\xED\xA0\x80", u"\xD800"},
        {"cut short", "a\xE4\xB8", u"a\u00E4\u00B8"},
        {"cut four", "\xF0\x9F\x98", u"\u00F0\u009F\u0098"},
        {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"a\u00E9\u20AC\xD83D\xDE00z"},
    };
    // The same object decodes all the cases, so the bytes of a cut sequence must not be held back
    // and show up in the next result.
    ConverterUTF8 utf8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char16_t buffer[16];
        const int32_t n =
            utf8.ToUnicode(buffer, 16, c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(std::u16string(buffer, static_cast<size_t>(n)), c.units);
        String out(u"<");
        // The string form appends and returns the length of the whole string, hence the 1 for the
        // "<" already there.
        EXPECT_EQ(utf8.ToUnicode(out, c.bytes.data(), static_cast<int32_t>(c.bytes.size())),
                  static_cast<int32_t>(c.units.size()) + 1);
        EXPECT_EQ(Units(out), u"<" + c.units);
    }
}

// A lead byte without its continuation bytes stands alone as U+FFFD, and the byte that broke
// the sequence is decoded in its own right, as the core's UTF-8 conversion does.
TEST(Utf8ConverterTest, DecodeResynchronisesAfterABrokenSequence) {
    struct Case {
        const char* name;
        std::string bytes;
        std::u16string units;
    };
    // Broken and cut sequences differ. In the last case the first E9 is followed by "s" and
    // becomes U+FFFD, while the final E9 meets the end of the input and stays U+00E9. In the
    // third, E2 becomes U+FFFD and 82, now a stray continuation, gives U+0082. Some literals are
    // split because a hex escape would otherwise swallow the letters after it: "\x82A" is one
    // escape.
    const Case cases[] = {
        {"Latin-1 accent before a blank", "caf\xE9 bar", u"caf\uFFFD bar"},
        {"two-byte lead before ASCII", "\xC3\x29", u"\uFFFD)"},
        {"three-byte lead broken at its last byte", "\xE2\x82" "A", u"\uFFFD\u0082A"},
        {"four-byte lead broken at once", "\xF0" "abc", u"\uFFFDabc"},
        {"lead before a lead", "\xE9\xC3\xA9", u"\uFFFD\u00E9"},
        {"Latin-1 word", "na\xEFve r\xE9sum\xE9", u"na\uFFFDve r\uFFFDsum\u00E9"},
    };
    ConverterUTF8 utf8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto count = static_cast<int32_t>(c.bytes.size());
        char16_t buffer[32];
        const int32_t n = utf8.ToUnicode(buffer, 32, c.bytes.data(), count);
        EXPECT_EQ(std::u16string(buffer, static_cast<size_t>(n)), c.units);
        String out;
        utf8.ToUnicode(out, c.bytes.data(), count);
        EXPECT_EQ(Units(out), c.units);
    }
    // Where a broken lead is followed by ASCII, the core's conversion gives the same units.
    for (const char* bytes : {"caf\xE9 bar", "\xC3)", "\xF0" "abc", "na\xEFve"}) {
        SCOPED_TRACE(bytes);
        std::u16string core;
        // The core conversion returns false for malformed input but still fills the output, and
        // those units are what is compared.
        EXPECT_FALSE(Common::Utf8ToUtf16(core, bytes));
        String out;
        utf8.ToUnicode(out, bytes, static_cast<int32_t>(std::strlen(bytes)));
        EXPECT_EQ(Units(out), core);
    }
}

TEST(Utf8ConverterTest, DecodeStopsWhenTheBufferIsFull) {
    ConverterUTF8 utf8;
    // The "#" in the last place shows whether a call limited to 3 units writes past its limit.
    char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_EQ(utf8.ToUnicode(buffer, 3, "abcdef", 6), 3);
    EXPECT_EQ(std::u16string(buffer, 4), u"abc#");
    // A pair that does not fit is not split.
    EXPECT_EQ(utf8.ToUnicode(buffer, 2, "a\xF0\x9F\x98\x80", 5), 1);
    // With room for one unit a pair yields nothing, so a 0 can mean a full buffer as well as empty
    // input.
    EXPECT_EQ(utf8.ToUnicode(buffer, 1, "\xF0\x9F\x98\x80", 4), 0);
    EXPECT_EQ(utf8.ToUnicode(buffer, 4, "", 0), 0);
    EXPECT_EQ(utf8.ToUnicode(buffer, 0, "a", 1), 0);
}

TEST(Utf8ConverterTest, EncodeTable) {
    struct Case {
        std::u16string units;
        std::string bytes;
    };
    // The rows cover both ends of the two-byte and three-byte ranges. A surrogate without its
    // partner is encoded as three bytes of its own, and DC00 before D800 is not a pair, so it
    // gives six bytes. This mirrors the decoder, which turns ED A0 80 back into D800.
    const Case cases[] = {
        {u"\u4E00", "\xE4\xB8\x80"},
        {u"A\u007F", "A\x7F"},
        {u"\u0080\u07FF", "\xC2\x80\xDF\xBF"},
        {u"\u0800\uFFFF", "\xE0\xA0\x80\xEF\xBF\xBF"},
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
        {u"\xD800", "\xED\xA0\x80"},
        {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
        {std::u16string(1, u'\0'), std::string(1, '\0')},
    };
    ConverterUTF8 utf8;
    for (const Case& c : cases) {
        char buffer[64];
        const auto count = static_cast<int32_t>(c.units.size());
        const int32_t n = utf8.FromUnicode(buffer, 64, c.units.data(), count);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), c.bytes);
        const icu::UnicodeString text(c.units.data(), count);
        EXPECT_EQ(utf8.FromUnicode(buffer, 64, text), n);
    }
    // Four bytes are allowed for each unit, 5 * 4 = 20. A unit never needs more than three in
    // UTF-8, but FromUnicode asserts that the buffer has at least this ratio.
    EXPECT_EQ(utf8.GetMaxBytes(5), 20);
    EXPECT_EQ(utf8.GetMaxBytes(icu::UnicodeString(u"abc")), 12);
    // This converter has no error modes to choose from, so the call is refused.
    EXPECT_FALSE(utf8.SetErrorMode(0));
}

TEST(Utf8ConverterTest, EncodeReportsAShortBufferAndNeverOverruns) {
    ConverterUTF8 utf8;
    AssertReports reports;
    // Allocated to the exact size, so the sanitizer build sees any overrun.
    auto buffer = std::make_unique<char[]>(7);
    const char16_t three[] = {u'\u4E00', u'\u4E01', u'\u4E02'};
    // Three characters need 9 bytes. Two fit in 6, and the third is left out whole rather than cut
    // at the seventh byte.
    EXPECT_EQ(utf8.FromUnicode(buffer.get(), 7, three, 3), 6);
    EXPECT_EQ(std::string(buffer.get(), 6), "\xE4\xB8\x80\xE4\xB8\x81");
    const char16_t two[] = {u'\u4E00', u'a'};
    // The 3 + 1 bytes fit, yet this call is reported too: the assertion looks at the ratio, 7 / 2
    // = 3, which is below 4. A report therefore does not mean that output was lost, and encoding
    // goes on after it.
    EXPECT_EQ(utf8.FromUnicode(buffer.get(), 7, two, 2), 4);
    ASSERT_EQ(reports.Reports().size(), 2u);
    EXPECT_EQ(reports.Reports()[0].rfind(
                  "Assertion failed: buffer_in_size==0 || buf_out_size/buffer_in_size >=4,", 0),
              0u);
    const char16_t pair[] = {0xD83D, 0xDE00};
    // A pair takes four bytes, so with room for three nothing is written. This call comes after
    // the count of reports is checked because its ratio is too small as well.
    EXPECT_EQ(utf8.FromUnicode(buffer.get(), 3, pair, 2), 0);

    // Nothing to encode is no shortage.
    AssertReports none;
    EXPECT_EQ(utf8.FromUnicode(buffer.get(), 0, three, 0), 0);
    EXPECT_TRUE(none.Reports().empty());
    EXPECT_EQ(utf8.FromUnicode(buffer.get(), 7, icu::UnicodeString()), 0);
    icu::UnicodeString bogus;
    // A bogus string is ICU's mark for an invalid one; it must encode like an empty string.
    bogus.setToBogus();
    EXPECT_EQ(utf8.FromUnicode(buffer.get(), 7, bogus), 0);
}

TEST(Utf8ConverterTest, EveryScalarValueMatchesIcu) {
    icu::UnicodeString all;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalar values. Appended one after another, a high and a low one would
        // also join into a pair.
        if (c < 0xD800 || c > 0xDFFF) all.append(c);
    }
    UErrorCode status = U_ZERO_ERROR;
    const int32_t expectedLength = all.extract(nullptr, 0, nullptr, status);
    ASSERT_GT(expectedLength, 0);
    std::string expected(static_cast<size_t>(expectedLength), '\0');
    // Measuring with no room leaves an overflow status, and ICU functions do nothing when they are
    // handed a failed status, so it is reset before the next call.
    status = U_ZERO_ERROR;
    UConverter* icuUtf8 = ucnv_open("UTF-8", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    status = U_ZERO_ERROR;
    all.extract(expected.data(), expectedLength, icuUtf8, status);
    ucnv_close(icuUtf8);

    ConverterUTF8 utf8;
    std::string bytes(static_cast<size_t>(utf8.GetMaxBytes(all)), '\0');
    const int32_t n = utf8.FromUnicode(bytes.data(), static_cast<int32_t>(bytes.size()), all);
    bytes.resize(static_cast<size_t>(n));
    // A plain comparison, because EXPECT_EQ would print both strings on a mismatch, and each is
    // over four million bytes long.
    EXPECT_TRUE(bytes == expected);

    String back;
    utf8.ToUnicode(back, bytes.data(), n);
    EXPECT_TRUE(back == all);
}

// ---- ICU converters --------------------------------------------------------------------------

TEST(IcuConverterTest, ConversionTable) {
    const std::unique_ptr<ConverterICU> cp1252 = OpenIcu("windows-1252");
    struct Case {
        std::string bytes;
        std::u16string units;
    };
    // 80 and 9F are the telling rows: in windows-1252 they map to U+20AC and U+0178, so merely
    // widening the byte would fail. E9 and FF have the same value on both sides.
    const Case cases[] = {
        {"abc", u"abc"},
        {"\x80", u"\u20AC"},
        {"\xE9\xFF", u"\u00E9\u00FF"},
        {"\x9F", u"\u0178"},
    };
    for (const Case& c : cases) {
        char16_t units[8];
        const int32_t n =
            cp1252->ToUnicode(units, 8, c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(std::u16string(units, static_cast<size_t>(n)), c.units);
        String out(u"replaced");
        // Unlike ConverterUTF8, this string form replaces the old text, so the result counts only
        // the converted units.
        EXPECT_EQ(cp1252->ToUnicode(out, c.bytes.data(), static_cast<int32_t>(c.bytes.size())),
                  static_cast<int32_t>(c.units.size()));
        EXPECT_EQ(Units(out), c.units);

        char bytes[8];
        const int32_t m =
            cp1252->FromUnicode(bytes, 8, c.units.data(), static_cast<int32_t>(c.units.size()));
        EXPECT_EQ(std::string(bytes, static_cast<size_t>(m)), c.bytes);
        const icu::UnicodeString text(c.units.data(), static_cast<int32_t>(c.units.size()));
        EXPECT_EQ(cp1252->FromUnicode(bytes, 8, text), m);
    }
    EXPECT_EQ(cp1252->GetMaxBytes(10), 10);
    // The bound comes from the converter underneath: one byte per unit for windows-1252, three for
    // ICU's UTF-8, so 2 * 3 = 6. ConverterUTF8 would say 8 for the same text.
    EXPECT_EQ(OpenIcu("UTF-8")->GetMaxBytes(icu::UnicodeString(u"ab")), 6);
}

TEST(IcuConverterTest, FullBuffersFailAndLeaveTheConverterUsable) {
    const std::unique_ptr<ConverterICU> cp1252 = OpenIcu("windows-1252");
    char16_t units[2];
    // Too small a buffer fails the whole call with 0, where ConverterUTF8 returns the part that
    // fits. ICU keeps overflowing output inside the converter, so the next call checks that no "c"
    // turns up before "xy".
    EXPECT_EQ(cp1252->ToUnicode(units, 2, "abc", 3), 0);
    EXPECT_EQ(cp1252->ToUnicode(units, 2, "xy", 2), 2);
    EXPECT_EQ(std::u16string(units, 2), u"xy");

    char bytes[2];
    EXPECT_EQ(cp1252->FromUnicode(bytes, 2, u"abc", 3), 0);
    EXPECT_EQ(cp1252->FromUnicode(bytes, 2, u"de", 2), 2);
    EXPECT_EQ(std::string(bytes, 2), "de");
    // From a string: the whole length is told, what fits is written.
    EXPECT_EQ(cp1252->FromUnicode(bytes, 2, icu::UnicodeString(u"fghij")), 5);
    EXPECT_EQ(std::string(bytes, 2), "fg");
    icu::UnicodeString bogus;
    bogus.setToBogus();
    EXPECT_EQ(cp1252->FromUnicode(bytes, 2, bogus), 0);
}

TEST(IcuConverterTest, ErrorModes) {
    const std::unique_ptr<ConverterICU> cp1252 = OpenIcu("windows-1252");
    const char16_t text[] = {u'a', u'\u4E00', u'b'};
    char bytes[8];

    EXPECT_TRUE(cp1252->SetErrorMode(0));
    // Mode 0 puts the substitution character 1A in place of a character the code page lacks. The
    // expected literal is split so that the "b" is not read as part of the hex escape.
    int32_t n = cp1252->FromUnicode(bytes, 8, text, 3);
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(n)),
              "a\x1A"
              "b");
    EXPECT_TRUE(cp1252->SetErrorMode(1));
    // Mode 1 leaves the character out and goes on with the rest.
    n = cp1252->FromUnicode(bytes, 8, text, 3);
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(n)), "ab");
    EXPECT_TRUE(cp1252->SetErrorMode(2));
    // Mode 2 fails the call as a whole: the "a" before the bad character is not counted either.
    EXPECT_EQ(cp1252->FromUnicode(bytes, 8, text, 3), 0);
    // The failure leaves nothing behind for the next text.
    n = cp1252->FromUnicode(bytes, 8, u"cd", 2);
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(n)), "cd");
    // Numbers outside 0 to 2 are refused.
    EXPECT_FALSE(cp1252->SetErrorMode(3));
    EXPECT_FALSE(cp1252->SetErrorMode(-1));
}

TEST(IcuConverterTest, WithoutAConverterEverythingIsEmpty) {
    ConverterICU none(nullptr);
    char16_t units[4];
    char bytes[4];
    EXPECT_EQ(none.GetMaxBytes(4), 0);
    EXPECT_EQ(none.GetMaxBytes(icu::UnicodeString(u"ab")), 0);
    EXPECT_EQ(none.ToUnicode(units, 4, "ab", 2), 0);
    String out(u"old");
    // Even without a converter the old text is cleared, so a caller never takes "old" for a
    // result.
    EXPECT_EQ(none.ToUnicode(out, "ab", 2), 0);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(none.FromUnicode(bytes, 4, u"ab", 2), 0);
    EXPECT_EQ(none.FromUnicode(bytes, 4, icu::UnicodeString(u"ab")), 0);
    EXPECT_FALSE(none.SetErrorMode(0));
}

TEST(ConverterFactoryTest, Types) {
    // Setting ICU's default converter name affects the whole process, hence the child. The name is
    // set first because type 0 is expected to follow it.
    auto result = RunInChild([] {
        // The default code page is that of the environment's locale.
        ucnv_setDefaultName("UTF-8");
        const std::unique_ptr<Converter> fallback = CreateConverter(0);
        EXPECT_NE(fallback, nullptr);
        if (fallback == nullptr) return 1;
        String out;
        fallback->ToUnicode(out, "\xC3\xA9", 2);
        EXPECT_EQ(Units(out), u"\u00E9");
        // The temporary converter lives until the end of the statement, so the cast pointer may be
        // compared with null here but must not be kept.
        EXPECT_NE(dynamic_cast<ConverterUTF8*>(CreateConverter(1).get()), nullptr);
        EXPECT_NE(dynamic_cast<ConverterEncode*>(CreateConverter(4).get()), nullptr);
        EXPECT_EQ(CreateConverter(5), nullptr);
        EXPECT_EQ(CreateConverter(-1), nullptr);

        // The shared converters outlive every converter made over them.
        {
            const std::unique_ptr<Converter> oem = CreateConverter(2);
            EXPECT_NE(dynamic_cast<ConverterStd*>(oem.get()), nullptr);
            char16_t units[4];
            EXPECT_EQ(oem->ToUnicode(units, 4, "\x82", 1), 1);  // CP850
            EXPECT_EQ(units[0], u'\u00E9');
        }
        UErrorCode status = U_ZERO_ERROR;
        // The converter made above is gone by now, so reading the name shows that its destructor
        // left the shared ICU converter open.
        EXPECT_STREQ(ucnv_getName(Common::GetLocaleFormats(), &status), "ibm-850_P100-1995");
        {
            const std::unique_ptr<Converter> shared = CreateConverter(3);
            char bytes[4];
            // U+00E9 takes two bytes in UTF-8, C3 A9; a single-byte code page would give 1.
            EXPECT_EQ(shared->FromUnicode(bytes, 4, u"\u00E9", 1), 2);
        }
        status = U_ZERO_ERROR;
        EXPECT_STREQ(ucnv_getName(Common::GetLocaleFormatsAlt(), &status), "UTF-8");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// ---- 64-symbol encoding ----------------------------------------------------------------------

TEST(EncodeConverterTest, RoundTripsAnyText) {
    const std::unique_ptr<Converter> encode = CreateConverter(4);
    // The fixed seed repeats the same texts on each run. Units are drawn from the full 16-bit
    // range, unpaired surrogates included, because this encoding works on units and not on
    // characters.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> unit(0, 0xFFFF);
    const size_t lengths[] = {0, 1, 2, 100, 2039, 2040, 5000};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        std::u16string text;
        for (size_t i = 0; i < length; ++i) text += static_cast<char16_t>(unit(random));
        const auto count = static_cast<int32_t>(length);
        std::string bytes(static_cast<size_t>(encode->GetMaxBytes(count)), '\0');
        // Three characters of header and three for each unit: 100 units take 303 bytes and an
        // empty text takes 3. Three symbols out of 64 carry 18 bits, enough for a 16-bit unit,
        // where two would carry only 12.
        EXPECT_EQ(bytes.size(), 3 * length + 3);
        const int32_t n = encode->FromUnicode(bytes.data(), static_cast<int32_t>(bytes.size()),
                                              text.data(), count);
        ASSERT_EQ(n, 3 * count + 3);
        for (char b : bytes) {
            EXPECT_TRUE((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
                        (b >= 'a' && b <= 'z') || b == '-' || b == '_')
                << static_cast<int>(b);
        }
        std::u16string back(length + 1, u'#');
        // The buffer has room for one unit more than the text, so the count shows that decoding
        // ends with the bytes and not with the buffer.
        EXPECT_EQ(encode->ToUnicode(back.data(), count + 1, bytes.data(), n), count);
        back.resize(length);
        EXPECT_TRUE(back == text);
        String appended(u">");
        // As with ConverterUTF8, the string form appends and returns the new total length, here
        // with the ">".
        EXPECT_EQ(encode->ToUnicode(appended, bytes.data(), n), count + 1);
        EXPECT_TRUE(Units(appended) == u">" + text);
    }
}

TEST(EncodeConverterTest, HeaderAndLimits) {
    const std::unique_ptr<Converter> encode = CreateConverter(4);
    char bytes[16];
    // The same unit at different positions gives different characters.
    const int32_t n = encode->FromUnicode(bytes, 16, u"aaa", 3);
    ASSERT_EQ(n, 12);
    // The header fills bytes 0 to 2, so these are the groups of the first and second "a".
    EXPECT_NE(std::string(bytes + 3, 3), std::string(bytes + 6, 3));
    // Only whole groups that fit are written.
    EXPECT_EQ(encode->FromUnicode(bytes, 11, u"aaa", 3), 9);
    // Two bytes can't hold the header, so nothing is written. With 11 bytes above, the header and
    // two groups fit: 3 + 2 * 3 = 9.
    EXPECT_EQ(encode->FromUnicode(bytes, 2, u"aaa", 3), 0);
    EXPECT_EQ(encode->FromUnicode(bytes, 16, icu::UnicodeString(u"ab")), 9);

    // The calls above overwrote the buffer, so the full 12 bytes are made again before decoding.
    encode->FromUnicode(bytes, 16, u"aaa", 3);
    char16_t units[4];
    // The output buffer limits the units; a trailing partial group is ignored.
    EXPECT_EQ(encode->ToUnicode(units, 2, bytes, 12), 2);
    // Of 11 bytes 8 remain after the header, which is two whole groups and two bytes left over.
    EXPECT_EQ(encode->ToUnicode(units, 4, bytes, 11), 2);
    EXPECT_EQ(encode->ToUnicode(units, 4, bytes, 3), 0);
    EXPECT_EQ(encode->ToUnicode(units, 4, bytes, 2), 0);
    // A wrong header decodes nothing.
    bytes[1] = bytes[1] == 'Q' ? '8' : 'Q';
    // The swap above picks a character that surely differs from the one in place, so the header is
    // wrong whatever it was.
    EXPECT_EQ(encode->ToUnicode(units, 4, bytes, 12), 0);
    String out(u"kept");
    // The 4 is the length of "kept", not a count of decoded units. A caller of the string form
    // must compare it with the earlier length to notice that nothing was decoded.
    EXPECT_EQ(encode->ToUnicode(out, bytes, 12), 4);
    EXPECT_EQ(Units(out), u"kept");
    // Another header value is another encoding.
    ConverterEncode other(0x1234);
    // Encoding again also restores the header that was changed above, so only the other header
    // value can make the next decode fail.
    encode->FromUnicode(bytes, 16, u"aaa", 3);
    EXPECT_EQ(other.ToUnicode(units, 4, bytes, 12), 0);
    EXPECT_FALSE(encode->SetErrorMode(0));
    EXPECT_EQ(encode->GetMaxBytes(icu::UnicodeString(u"abcd")), 15);
}

}  // namespace
}  // namespace Processor
