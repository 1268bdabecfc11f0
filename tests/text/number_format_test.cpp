/*
 * Checks number formats from two factories: CreateNumberFormat(0) and CreateDecimalFormat write
 * through ICU, while kinds 1, 2 and 7 write plain hexadecimal or decimal digits. A format turns a
 * Variant into a String or fills a raw buffer, and parses text back to a double plus the count of
 * units read. The ICU cases call icu::Locale::setDefault, which changes the whole process, so they
 * run inside RunInChild and set the locale before making a format. The radix cases need no locale
 * and run in the test process itself.
 */
#include "text/number_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>

#include <cmath>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/assertion.h"
#include "support/assert_reports.h"
#include "support/run_in_child.h"

namespace Processor {
namespace {

using TestSupport::RunInChild;

using TestSupport::AssertReports;

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    return text.toUTF8String(out);
}

// ---- Radix format ----------------------------------------------------------------------------

TEST(RadixFormatTest, FormatTable) {
    struct Case {
        int32_t kind;
        Variant value;
        int32_t minDigits;
        const char16_t* expected;
    };
    // Kind 1 shows the bits at the width of the stored type: -1 as int32_t gives eight digits, -2
    // as int64_t sixteen. Kind 2 leaves the sign out of the minimum, so -5 with minDigits 3
    // becomes -005, four units. The values at the ends of the ranges catch a negation that
    // overflows, or a 64-bit unsigned value read as signed, which would turn 18446744073709551611
    // into -5.
    const Case cases[] = {
        {1, Variant(int32_t{255}), 4, u"00FF"},
        {1, Variant(int32_t{255}), 0, u"FF"},
        {2, Variant(uint64_t{0}), 0, u"0"},
        {2, Variant(int32_t{0}), 3, u"000"},
        {1, Variant(int32_t{-1}), 0, u"FFFFFFFF"},
        {2, Variant(int32_t{-1}), 0, u"-1"},
        {2, Variant(int32_t{-2147483647 - 1}), 0, u"-2147483648"},
        {2, Variant(uint32_t{4000000000u}), 0, u"4000000000"},
        {2, Variant(int64_t{-1}), 0, u"-1"},
        {2, Variant(int64_t{-5}), 3, u"-005"},
        {2, Variant(std::numeric_limits<int64_t>::min()), 0, u"-9223372036854775808"},
        {2, Variant(uint64_t{18446744073709551611u}), 0, u"18446744073709551611"},
        {1, Variant(int64_t{-2}), 0, u"FFFFFFFFFFFFFFFE"},
        {1, Variant(uint64_t{0xABCDEF0123456789}), 20, u"0000ABCDEF0123456789"},
        {7, Variant(uint64_t{1234567890123}), 0, u"1234567890123"},
        // The minimum is limited by the 33 units of the output.
        {2, Variant(int32_t{7}), 40, u"000000000000000000000000000000007"},
    };
    for (const Case& c : cases) {
        const std::unique_ptr<NumberFormat> format = CreateNumberFormat(c.kind);
        String out(u"old text");
        const int32_t length = format->Format(out, c.value, c.minDigits);
        EXPECT_EQ(out, icu::UnicodeString(c.expected)) << Utf8(out);
        EXPECT_EQ(length, out.length());
    }
}

// With too little room the radix format drops leading digits, keeps the last ones and returns the
// units written, not the length it would need. The ICU format treats a short buffer differently,
// as BufferParseAndFractionDigits shows.
TEST(RadixFormatTest, FormatToBufferKeepsTheLowDigits) {
    const std::unique_ptr<NumberFormat> decimal = CreateNumberFormat(2);
    char16_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(decimal->FormatToBuffer(buffer, 3, Variant(int32_t{123456}), 0), 3);
    EXPECT_EQ(std::u16string(buffer, 4), u"456#");  // no NUL written
    EXPECT_EQ(decimal->FormatToBuffer(buffer, 6, Variant(int32_t{12}), 4), 4);
    EXPECT_EQ(std::u16string(buffer, 4), u"0012");
    // Padding comes before the cut: 5 with four digits is 0005, and its last two units are 05.
    EXPECT_EQ(decimal->FormatToBuffer(buffer, 2, Variant(int32_t{5}), 4), 2);
    EXPECT_EQ(std::u16string(buffer, 2), u"05");
    EXPECT_EQ(decimal->FormatToBuffer(buffer, 0, Variant(int32_t{5}), 0), 0);
    // A sign keeps its place in front of the low digits.
    EXPECT_EQ(decimal->FormatToBuffer(buffer, 4, Variant(int64_t{-123456}), 0), 4);
    EXPECT_EQ(std::u16string(buffer, 4), u"-456");
}

TEST(RadixFormatTest, OtherTypesAreReported) {
    const std::unique_ptr<NumberFormat> hex = CreateNumberFormat(1);
    const Variant others[] = {Variant(1.5), Variant::Date(1000), Variant(true), Variant()};
    for (const Variant& v : others) {
        AssertReports reports;
        String out(u"old");
        // An unsupported type returns 0 and empties the string, whereas the buffer version below
        // leaves the first unit as it was.
        EXPECT_EQ(hex->Format(out, v, 2), 0);
        EXPECT_TRUE(out.isEmpty());
        char16_t buffer[4] = {u'#'};
        EXPECT_EQ(hex->FormatToBuffer(buffer, 4, v, 2), 0);
        EXPECT_EQ(buffer[0], u'#');
        EXPECT_EQ(reports.Count("false"), 2u);
    }
    hex->SetMaximumFractionDigits(3);  // ignored
    String out;
    hex->Format(out, Variant(int32_t{10}), 0);
    EXPECT_EQ(out, icu::UnicodeString(u"A"));
}

TEST(RadixFormatTest, ParseTable) {
    struct Case {
        int32_t kind;
        const char16_t* text;
        double value;
        int32_t read;
    };
    // The read field counts the UTF-16 units consumed, sign and prefix included. One sign is
    // accepted, so +-1 stops after the plus with value 0. An x after a leading 0 switches to base
    // 16 and keeps the digits so far: 05x10 becomes (5 * 16 + 1) * 16 + 0 = 1296, while 12x3 stops
    // at the x. The characters / and : sit just before 0 and just after 9 in code order, which
    // tests the edges of the digit range. The 20-digit value is 2 to the power 64, one more than
    // 64 bits hold.
    const Case cases[] = {
        {2, u"123abc", 123, 3},
        {2, u"-42", -42, 3},
        {2, u"+-1", 0, 1},
        {2, u"+7", 7, 2},
        {2, u"0x1F", 31, 4},
        {2, u"-0x1f", -31, 5},
        {2, u"0X", 0, 2},
        {2, u"0xx1", 0, 2},
        {2, u"12x3", 12, 2},
        {2, u"05x10", 1296, 5},
        {2, u"1,000", 1, 1},
        {2, u".5", 0, 0},
        {2, u"/5", 0, 0},
        {2, u",5", 0, 0},
        {2, u" 5", 0, 0},
        {2, u"", 0, 0},
        {2, u"1:2", 1, 1},
        {2, u"9A", 9, 1},
        {2, u"18446744073709551616", 0, 20},  // wraps
        {2, u"\u00E95", 0, 0},
        {1, u"ff", 255, 2},
        {1, u"FFg", 255, 2},
        {1, u"g", 0, 0},
        {1, u"0x10", 16, 4},
        {1, u"-FFFFFFFF", -4294967295.0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(icu::UnicodeString(c.text)));
        const std::unique_ptr<NumberFormat> format = CreateNumberFormat(c.kind);
        // Starts at -1, so a Parse that does not set the count fails even where 0 units are
        // expected.
        int32_t read = -1;
        EXPECT_EQ(format->Parse(icu::UnicodeString(c.text), &read), c.value);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(format->Parse(icu::UnicodeString(c.text), nullptr), c.value);
    }
}

// ---- ICU format ------------------------------------------------------------------------------

// ICU's own text of an ICU value in the default locale.
std::string Direct(const icu::Formattable& value) {
    // Without a locale argument createInstance takes the default one at this moment, so the
    // expected text follows the latest setDefault call.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(status));
    icu::UnicodeString out;
    format->format(value, out, status);
    return Utf8(out);
}

// Leaves the default locale changed, so call it only in a child process. The locale is set first
// because the format under test and the one in Direct must both be created under it.
void CheckLocaleFormat(const char* locale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale), status);
    const std::unique_ptr<NumberFormat> format = CreateNumberFormat(0);
    struct Case {
        Variant value;
        icu::Formattable icu;
    };
    // ICU's Formattable has no unsigned 32-bit form, so 4294967295 is compared as int64_t; read as
    // int32_t it would come out as -1.
    const Case cases[] = {
        {Variant(int32_t{1234}), icu::Formattable(int32_t{1234})},
        {Variant(int32_t{-1234567}), icu::Formattable(int32_t{-1234567})},
        {Variant(uint32_t{4294967295u}), icu::Formattable(int64_t{4294967295})},
        {Variant(1234.5678), icu::Formattable(1234.5678)},
        {Variant(-0.25), icu::Formattable(-0.25)},
        {Variant(1e20), icu::Formattable(1e20)},
        {Variant::Date(86400000.0), icu::Formattable(86400000.0, icu::Formattable::kIsDate)},
    };
    for (const Case& c : cases) {
        String out(u"old");
        // The minimum of 9 digits has no effect on these types: the result must equal that of
        // Direct, which sets no minimum.
        const int32_t length = format->Format(out, c.value, 9);
        EXPECT_EQ(Utf8(out), Direct(c.icu));
        EXPECT_EQ(length, out.length());
    }
    // 64-bit values get plain digits, whatever the locale.
    String out;
    format->Format(out, Variant(int64_t{1234}), 0);
    EXPECT_EQ(out, icu::UnicodeString(u"1234"));
    format->Format(out, Variant(int64_t{-1}), 0);
    EXPECT_EQ(out, icu::UnicodeString(u"-1"));
    format->Format(out, Variant(uint64_t{18446744073709551615u}), 0);
    EXPECT_EQ(out, icu::UnicodeString(u"18446744073709551615"));
    // On the 64-bit path the minimum does count, so 42 becomes 00042.
    format->Format(out, Variant(uint64_t{42}), 5);
    EXPECT_EQ(out, icu::UnicodeString(u"00042"));
}

TEST(IcuNumberFormatTest, LocaleFormatEqualsIcu) {
    auto result = RunInChild([] {
        CheckLocaleFormat("en_US");
        CheckLocaleFormat("de_DE");
        CheckLocaleFormat("fr_FR");
        CheckLocaleFormat("hi_IN");
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        String out;
        // Direct uses ICU as well, so these fixed texts check the result without it: a comma every
        // three digits and, by default, at most three fraction digits, which rounds .5678 to .568.
        CreateNumberFormat(0)->Format(out, Variant(int32_t{1234}), 0);
        EXPECT_EQ(out, icu::UnicodeString(u"1,234"));
        CreateNumberFormat(0)->Format(out, Variant(1234.5678), 0);
        EXPECT_EQ(out, icu::UnicodeString(u"1,234.568"));
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(IcuNumberFormatTest, BufferParseAndFractionDigits) {
    auto result = RunInChild([] {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        const std::unique_ptr<NumberFormat> format = CreateNumberFormat(0);

        char16_t buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        // The nine units leave room in the buffer, so a NUL follows them; the next line depends on
        // it to find the end of the text.
        EXPECT_EQ(format->FormatToBuffer(buffer, 16, Variant(int32_t{1234567}), 0), 9);
        EXPECT_EQ(std::u16string(buffer), u"1,234,567");
        // Too small: nothing is copied, the length is told.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(format->FormatToBuffer(buffer, 4, Variant(int32_t{1234567}), 0), 9);
        EXPECT_EQ(buffer[0], u'#');
        // Exactly fitting: copied without NUL.
        EXPECT_EQ(format->FormatToBuffer(buffer, 9, Variant(int32_t{1234567}), 0), 9);
        EXPECT_EQ(std::u16string(buffer, 10), u"1,234,567#");
        // 64-bit values go through the radix digits, cut to the buffer.
        EXPECT_EQ(format->FormatToBuffer(buffer, 3, Variant(int64_t{123456}), 0), 3);
        EXPECT_EQ(std::u16string(buffer, 3), u"456");

        int32_t read = -1;
        // Parsing stops at the first unit that does not belong to the number, so read is 7 for
        // 1,234.5 and the xyz is left.
        EXPECT_EQ(format->Parse(icu::UnicodeString(u"1,234.5xyz"), &read), 1234.5);
        EXPECT_EQ(read, 7);
        EXPECT_EQ(format->Parse(icu::UnicodeString(u"-17"), &read), -17);
        EXPECT_EQ(read, 3);
        EXPECT_EQ(format->Parse(icu::UnicodeString(u"12345678901234"), &read), 12345678901234.0);
        EXPECT_EQ(format->Parse(icu::UnicodeString(u"abc"), &read), 0);
        EXPECT_EQ(read, 0);

        format->SetMaximumFractionDigits(1);
        String out;
        format->Format(out, Variant(1234.5678), 0);
        EXPECT_EQ(out, icu::UnicodeString(u"1,234.6"));
        format->SetMaximumFractionDigits(0);
        format->Format(out, Variant(2.5), 0);
        EXPECT_EQ(out, icu::UnicodeString(u"2"));  // half-even

        // Other types are reported and format ICU's empty value.
        AssertReports reports;
        format->Format(out, Variant(true), 0);
        EXPECT_EQ(Utf8(out), Direct(icu::Formattable()));
        format->Format(out, Variant(), 0);
        EXPECT_EQ(Utf8(out), Direct(icu::Formattable()));
        EXPECT_EQ(reports.Count("false"), 2u);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(IcuNumberFormatTest, DecimalFormatFromPattern) {
    auto result = RunInChild([] {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        struct Case {
            const char16_t* pattern;
            double value;
            const char16_t* expected;
        };
        // The patterns cover forced fraction digits, rounding to at most three, leading zeros, the
        // percent sign, which multiplies by 100, and an exponent: 12345 is 1.2345E4, rounded to
        // one fraction digit as 1.2E4.
        const Case cases[] = {
            {u"#,##0.00", 1234.5, u"1,234.50"},
            {u"0.###", 3.14159, u"3.142"},
            {u"000", 7, u"007"},
            {u"#%", 0.25, u"25%"},
            {u"0.0E0", 12345, u"1.2E4"},
        };
        for (const Case& c : cases) {
            String out;
            CreateDecimalFormat(icu::UnicodeString(c.pattern))->Format(out, Variant(c.value), 0);
            EXPECT_EQ(out, icu::UnicodeString(c.expected)) << Utf8(out);
        }
        // A pattern ICU rejects gives a format that writes nothing.
        const std::unique_ptr<NumberFormat> broken =
            CreateDecimalFormat(icu::UnicodeString(u"#,##0.0#0;;;'"));
        String out(u"old");
        // The returned length must match the string left behind, whatever it holds, and the string
        // must remain usable rather than bogus.
        EXPECT_EQ(broken->Format(out, Variant(1.5), 0), out.length());
        EXPECT_FALSE(out.isBogus());
        int32_t read = -1;
        broken->Parse(icu::UnicodeString(u"12"), &read);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(IcuNumberFormatTest, ThreadsShareOneFormat) {
    auto result = RunInChild([] {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        const std::unique_ptr<NumberFormat> locale = CreateNumberFormat(0);
        const std::unique_ptr<NumberFormat> hex = CreateNumberFormat(1);
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                for (int k = 0; k < 2000; ++k) {
                    // Each thread has its own range of numbers, so text or state leaking from
                    // another thread shows up as a wrong value.
                    const int32_t n = i * 100000 + k;
                    String text;
                    locale->Format(text, Variant(n), 0);
                    int32_t read = 0;
                    // Grouping commas count as read units: 701999 is written 701,999, and all 7
                    // must be consumed.
                    if (locale->Parse(text, &read) != n || read != text.length()) ++wrong;
                    hex->Format(text, Variant(n), 8);
                    if (hex->Parse(text, &read) != n || read != 8) ++wrong;
                }
            });
        }
        // The threads use the locals above by reference, so they must end before wrong is read and
        // the locals go away.
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
}  // namespace Processor
