/*
 * Checks size texts in both directions: a byte count written with a unit and fraction digits, and
 * a text read back into bytes. The formatting tables go through SizeText, which makes a new
 * formatter for each call, so one case cannot depend on another. Later tests reach the same rules
 * through the message formatter's size kind and through Variant and TryParseNumber. The expected
 * texts are English, with a comma between thousands and a point before the fraction.
 */
#include "text/size_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "text/variant.h"
#include "text_test_support.h"

namespace {

using Processor::String;
using Processor::Variant;
using TextTest::FormatPattern;
using TextTest::Utf8;

// The string starts with old contents, so a Format that appended instead of replacing would fail
// the comparison. The returned length is checked here, which covers each case that calls this.
std::string SizeText(int32_t unit, int32_t digits, double bytes) {
    String out(u"old text");
    const int32_t length = Processor::CreateSizeFormat()->Format(out, unit, digits, bytes);
    EXPECT_EQ(length, out.length());
    return Utf8(out);
}

// Doubles, because kTB is 2 to the 40th and does not fit in a 32-bit int. Small multiples of
// powers of two are exact in a double, so the tests can compare with EXPECT_EQ.
const double kKB = 1024;
const double kMB = kKB * 1024;
const double kTB = kMB * 1024 * 1024;

TEST(ProcessorSizeFormatTest, AutomaticUnitAndDigits) {
    struct Case {
        double bytes;
        const char* text;
    };
    // A unit is used up to and including 999 of it: 999 * 1024 = 1022976 is still written in KB,
    // and one byte more is divided by 1048576, giving 0.9756 and so 0.976 MB. Larger values get
    // fewer digits, as 123.456 becomes 123.5.
    const Case cases[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1000, "0.977 KB"},  // past the bytes bound: a fraction of the next unit
        {1536, "1.5 KB"},    // trailing zeros are not written
        {10 * kKB, "10 KB"},
        {123.456 * kKB, "123.5 KB"},
        {1022976, "999 KB"},
        {1022977, "0.976 MB"},
        {999 * kMB * 1024, "999 GB"},
        {999 * kMB * 1024 + 1, "0.976 TB"},
        {5 * kTB * 1024, "5,120 TB"},  // terabytes have no upper bound, grouping as the locale does
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(SizeText(Processor::DSU_AUTO, Processor::kAutoFractionDigits, c.bytes), c.text);
    }
}

TEST(ProcessorSizeFormatTest, GivenUnitsAndDigits) {
    struct Case {
        int32_t unit;
        int32_t digits;
        double bytes;
        const char* text;
    };
    // A given unit is kept whatever the size, and -1 leaves the number of digits automatic. With 0
    // digits both 1536 (1.5) and 2560 (2.5) become 2, because a tie goes to the even neighbour.
    const Case cases[] = {
        {Processor::DSU_BYTES, -1, 2048, "2,048 bytes"},
        {Processor::DSU_KB, -1, 10 * kMB, "10,240 KB"},
        {Processor::DSU_MB, -1, 512 * kKB, "0.5 MB"},
        {Processor::DSU_TB, -1, kMB, "0 TB"},  // 9.5e-7 rounded to three digits
        {Processor::DSU_KB, 0, 1536, "2 KB"},
        {Processor::DSU_KB, 0, 2560, "2 KB"},  // half to even
        {Processor::DSU_KB, 1, 1536, "1.5 KB"},
        {Processor::DSU_KB, 3, 1000, "0.977 KB"},
        {Processor::DSU_AUTO, 0, 1000, "1 KB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SizeText(c.unit, c.digits, c.bytes), c.text);
    }
}

TEST(ProcessorSizeFormatTest, OutOfRangeArgumentsAreReportedAndAutomatic) {
    TestSupport::AssertionRecorder recorder;
    EXPECT_EQ(SizeText(7, -1, 1536), "1.5 KB");
    EXPECT_EQ(SizeText(-2, -1, 1536), "1.5 KB");
    // The first two calls pass -1 digits without adding to the second count below, so -1 is an
    // accepted value, unlike 4 and -3.
    EXPECT_EQ(recorder.Count("tmpDsu < DSU__SIZE"), 2u);
    EXPECT_EQ(SizeText(Processor::DSU_KB, 4, 1536), "1.5 KB");
    EXPECT_EQ(SizeText(Processor::DSU_KB, -3, 1536), "1.5 KB");
    EXPECT_EQ(recorder.Count("tmpIndex < DISK_SIZE_FORMAT_COUNT"), 2u);
}

TEST(ProcessorSizeFormatTest, UnitAndDigitChoice) {
    const auto format = Processor::CreateSizeFormat();
    // The unit passed in is where the search starts, and it only moves up: 1000 leaves bytes for
    // KB, but stays in MB although KB would hold it.
    EXPECT_EQ(format->ChooseUnit(Processor::DSU_BYTES, 1000), Processor::DSU_KB);
    EXPECT_EQ(format->ChooseUnit(Processor::DSU_MB, 1000), Processor::DSU_MB);
    EXPECT_EQ(format->ChooseUnit(Processor::DSU_BYTES, 5 * kTB * 1024), Processor::DSU_TB);
    // NaN compares false with any bound, so no unit accepts it and the last one is returned.
    EXPECT_EQ(format->ChooseUnit(Processor::DSU_KB, NAN), Processor::DSU_TB);

    // Digits follow the value as seen in its unit: 1000 with an automatic unit is 0.977 KB and
    // gets 3, while 1000 in bytes gets 0. The second argument is a cap: the value 5 would take 3
    // digits, and a cap of 1 leaves 1.
    EXPECT_EQ(format->ChooseFractionDigits(Processor::DSU_AUTO, 1000, 1000), 3);
    EXPECT_EQ(format->ChooseFractionDigits(Processor::DSU_BYTES, 1000, 1000), 0);
    EXPECT_EQ(format->ChooseFractionDigits(Processor::DSU_BYTES, 1000, 100), 1);
    EXPECT_EQ(format->ChooseFractionDigits(Processor::DSU_BYTES, 1000, 10), 2);
    EXPECT_EQ(format->ChooseFractionDigits(Processor::DSU_BYTES, 1000, NAN), 3);
    EXPECT_EQ(format->ChooseFractionDigits(Processor::DSU_BYTES, 1, 5), 1);
    // The maximum is compared unsigned: a negative one limits nothing.
    EXPECT_EQ(format->ChooseFractionDigits(Processor::DSU_BYTES, -1, 5), 3);
}

TEST(ProcessorSizeFormatTest, Parse) {
    struct Case {
        const char16_t* text;
        int32_t defaultUnit;
        double bytes;
        int32_t end;
    };
    // The default unit counts only when the text names none, so "3 Bytes" stays 3 under a default
    // of MB. The end is the number of UTF-16 units read: "2   TB free" stops at 6, right after the
    // unit.
    const Case cases[] = {
        {u"10 mb", Processor::DSU_BYTES, 10 * kMB, 5},
        {u"10", Processor::DSU_BYTES, 10, 2},
        {u"10", Processor::DSU_KB, 10 * kKB, 2},
        {u"10", Processor::DSU_AUTO, 0, 2},
        {u"0 KB", Processor::DSU_BYTES, 0, 1},  // a zero ends the reading
        {u"1.5kb", Processor::DSU_BYTES, 1536, 5},
        {u"2   TB free", Processor::DSU_BYTES, 2 * kTB, 6},
        {u"3 Bytes", Processor::DSU_MB, 3, 7},
        {u"1,024 KB", Processor::DSU_BYTES, kMB, 8},
        {u"7 PB", Processor::DSU_BYTES, 7, 2},  // no known unit: bytes, read up to the unit
        {u"abc", Processor::DSU_BYTES, 0, 0},
        {u"", Processor::DSU_BYTES, 0, 0},
    };
    const auto format = Processor::CreateSizeFormat();
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(String(c.text)));
        // Starting from -1 shows that Parse sets the end even when it reads nothing and 0 is
        // expected.
        int32_t end = -1;
        EXPECT_EQ(format->Parse(String(c.text), &end, c.defaultUnit), c.bytes);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(format->Parse(String(c.text), nullptr, c.defaultUnit), c.bytes);
    }
}

TEST(ProcessorSizeFormatTest, FormattedTextsParseBack) {
    const auto format = Processor::CreateSizeFormat();
    // These sizes are written without loss: 1536 becomes 1.5 KB, and 1.5 * 1024 is 1536 again. A
    // size like 1000 would not fit here, as 0.977 KB reads back as 1000.448.
    for (const double bytes : {0.0, 512.0, 1536.0, 10 * kMB, 3 * kTB}) {
        String text;
        format->Format(text, Processor::DSU_AUTO, Processor::kAutoFractionDigits, bytes);
        int32_t end = 0;
        EXPECT_EQ(format->Parse(text, &end, Processor::DSU_BYTES), bytes) << Utf8(text);
        if (bytes != 0) {
            EXPECT_EQ(end, text.length()) << Utf8(text);
        }
    }
}

TEST(ProcessorSizeFormatTest, FormatToBufferCopiesOnlyWhatFits) {
    const auto format = Processor::CreateSizeFormat();
    // "1.5 KB" is 6 units.
    for (const int32_t capacity : {4, 6, 7, 10}) {
        SCOPED_TRACE(capacity);
        // The filler marks reveal a write past the given capacity as well as a partial copy.
        std::u16string buffer(10, u'#');
        EXPECT_EQ(format->FormatToBuffer(buffer.data(), capacity, Processor::DSU_AUTO, -1, 1536),
                  6);
        // A text that does not fit is not cut but left out, an exact fit has no terminator, and
        // one unit of room more adds it. The explicit length 10 keeps the literal from ending at
        // its embedded zero.
        const std::u16string expected = capacity < 6    ? u"##########"
                                        : capacity == 6 ? u"1.5 KB####"
                                                        : std::u16string(u"1.5 KB\0###", 10);
        EXPECT_EQ(buffer, expected);
    }
    // With no buffer the call still returns the length, so a caller can measure first and allocate
    // afterwards.
    EXPECT_EQ(format->FormatToBuffer(nullptr, 0, Processor::DSU_AUTO, -1, 1536), 6);
}

TEST(ProcessorSizeFormatTest, SizeKindOfTheMessageFormatter) {
    // The first five lines pass a double, int32_t, uint32_t, uint64_t and int64_t in turn, so each
    // of these alternatives is converted to a byte count.
    EXPECT_EQ(FormatPattern(u"{0,size}", Variant(1536.0)), "1.5 KB");
    EXPECT_EQ(FormatPattern(u"{0,size,KB}", Variant(int32_t{10485760})), "10,240 KB");
    EXPECT_EQ(FormatPattern(u"{0,size,bytes}", Variant(uint32_t{2048})), "2,048 bytes");
    EXPECT_EQ(FormatPattern(u"{0,size,GB}", Variant(uint64_t{1} << 30)), "1 GB");
    EXPECT_EQ(FormatPattern(u"{0,size,TB}", Variant(int64_t{1} << 40)), "1 TB");
    // Unit names are compared exactly: other spellings choose the unit automatically.
    EXPECT_EQ(FormatPattern(u"{0,size,kb}", Variant(int32_t{10485760})), "10 MB");
    EXPECT_EQ(FormatPattern(u"{0,size, KB}", Variant(int32_t{10485760})), "10 MB");
    // A text argument is read as a size first.
    EXPECT_EQ(FormatPattern(u"free: {0,size,MB}", Variant(String(u"1.5 GB"))), "free: 1,536 MB");
}

TEST(ProcessorSizeFormatTest, SizeKindThrowsForValuesWithoutANumber) {
    const Variant binary = Variant::Binary("ab", 2);
    try {
        FormatPattern(u"{0,size}", binary);
        ADD_FAILURE() << "no exception";
    } catch (const Variant::Error& error) {
        // Caught by hand rather than with EXPECT_THROW, because the error code matters as well as
        // the type.
        EXPECT_EQ(error.Code(), 0xF0001u);
    }
}

TEST(ProcessorSizeFormatTest, VariantTextsReadSizes) {
    // Spaces around the size are accepted and the unit may be in lower case. TryParseNumber must
    // use up the whole text, so "2 TB left" is refused, whereas Parse would stop after the unit
    // and return the size.
    EXPECT_EQ(Variant(String(u"10 MB")).ToDouble(), 10 * kMB);
    EXPECT_EQ(Variant(String(u" 1.5 kb ")).ToDouble(), 1536);
    double value = 0;
    EXPECT_TRUE(Processor::TryParseNumber(String(u"2 TB"), value));
    EXPECT_EQ(value, 2 * kTB);
    EXPECT_FALSE(Processor::TryParseNumber(String(u"2 TB left"), value));
}

}  // namespace
