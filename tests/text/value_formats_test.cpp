/*
 * Compares the texts of numbers, errors, GUIDs, sizes and time spans with fixed expected strings,
 * and reads numbers and sizes back. The size format rests on steps that are also tested apart:
 * choose a unit, divide by its divisor, then pick the digits from the quotient. Several tests keep
 * one formatter for many calls, and an assertion recorder shows which inputs are reported.
 */
#include "text/value_formats.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/assertion_recorder.h"
#include "core/error.h"
#include "core/guid.h"
#include "text/size_units.h"
#include "text_format_support.h"

namespace {

using TestSupport::AssertionRecorder;
using TextFormatTest::Utf8;

TEST(NumberTextTest, DecimalHexAndFixedForms) {
    struct Row {
        std::u16string got;
        const char* expected;
    };
    // Negative numbers are a sign and the digits of the magnitude, in hexadecimal too: -255 is
    // -FF. The smallest int64_t is the edge case, as its magnitude 2^63 does not fit the signed
    // type. Fixed texts have nine decimals; -0.0000000004 rounds to zero there but keeps its sign.
    const Row rows[] = {
        {TextFormat::DecimalText(uint64_t{0}), "0"},
        {TextFormat::DecimalText(uint64_t{1000000}), "1000000"},
        {TextFormat::DecimalText(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {TextFormat::DecimalText(int64_t{-5}), "-5"},
        {TextFormat::DecimalText(int64_t{0}), "0"},
        {TextFormat::DecimalText(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {TextFormat::DecimalText(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {TextFormat::HexText(uint64_t{0}), "0"},
        {TextFormat::HexText(uint64_t{255}), "FF"},
        {TextFormat::HexText(std::numeric_limits<uint64_t>::max()), "FFFFFFFFFFFFFFFF"},
        {TextFormat::HexText(uint32_t{0x40001}), "40001"},
        {TextFormat::HexText(int64_t{-255}), "-FF"},
        {TextFormat::HexText(std::numeric_limits<int64_t>::min()), "-8000000000000000"},
        {TextFormat::FixedText(2.5), "2.500000000"},
        {TextFormat::FixedText(-0.0000000004), "-0.000000000"},
        {TextFormat::FixedText(1234567.125), "1234567.125000000"},
    };
    for (const Row& row : rows) EXPECT_EQ(Utf8(row.got), row.expected);
}

TEST(NumberTextTest, FixedTextOfHugeValuesIsWhole) {
    // The text has over 300 characters, so 400 leaves room, and a formatter with a short buffer
    // would show a cut text.
    char expected[400];
    std::snprintf(expected, sizeof(expected), "%.9f", -1e300);
    EXPECT_EQ(Utf8(TextFormat::FixedText(-1e300)), expected);
    EXPECT_EQ(TextFormat::FixedText(-1e300).size(), std::string(expected).size());
}

TEST(NumberFormatTest, LocaleTextsAndTheUnsignedLimit) {
    AssertionRecorder recorder;
    auto format = TextFormat::CreateNumberFormat();
    EXPECT_EQ(Utf8(format->Format(1234567.5)), "1,234,567.5");
    EXPECT_EQ(Utf8(format->Format(int64_t{-5})), "-5");
    EXPECT_EQ(Utf8(format->Format(std::numeric_limits<int64_t>::min())),
              "-9,223,372,036,854,775,808");
    EXPECT_EQ(Utf8(format->Format(uint64_t{1} << 62)), "4,611,686,018,427,387,904");
    EXPECT_TRUE(recorder.Texts().empty());
    // From 2^63 on the value has no signed form: the plain digits and one report.
    EXPECT_EQ(Utf8(format->Format(uint64_t{1} << 63)), "9223372036854775808");
    EXPECT_EQ(recorder.Count("false"), 1u);
    format->SetMaximumFractionDigits(2);
    EXPECT_EQ(Utf8(format->Format(1.23756)), "1.24");
    format->SetMaximumFractionDigits(0);
    EXPECT_EQ(Utf8(format->Format(2.5)), "2");  // ICU rounds half to even
}

TEST(NumberFormatTest, ParseReportsTheUnitsRead) {
    auto format = TextFormat::CreateNumberFormat();
    struct Row {
        const char16_t* text;
        int32_t read;
        double value;
    };
    // The number is read as far as it goes: 1,234.5 kb gives the 7 units of 1,234.5. Without a
    // number the result is 0 and value stays as the caller set it, here -1. 9007199254740993 is
    // 2^53 + 1, which a double cannot hold, so 2^53 comes out.
    const Row rows[] = {
        {u"1,234.5 kb", 7, 1234.5},
        {u"42", 2, 42},
        {u"-3x", 2, -3},
        {u"abc", 0, -1},
        {u"", 0, -1},
        {u"9007199254740993", 16, 9007199254740992.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Utf8(row.text));
        double value = -1;
        EXPECT_EQ(format->Parse(row.text, value), row.read);
        EXPECT_EQ(value, row.value);
    }
}

TEST(ErrorFormatTest, RecordWithParametersAndLocation) {
    const Common::Error error =
        TextFormatTest::MakeCodeError(0x40001, u"Read failed", "Read", "reader.cpp", 7);
    // The order is message, error code, parameters, place. Numeric parameters are shown in decimal
    // and hexadecimal, texts in quotes. The 13 is not the error code but a parameter the helper
    // adds.
    const std::string expected = std::string("Read failed\n    Error: 0x40001") +
                                 "\n    code = 13 (0xD)," + "\n    $module = \"" +
                                 Common::kModuleTag + "\"" + "\n    Read : reader.cpp(7)";
    EXPECT_EQ(Utf8(TextFormat::CreateErrorFormat()->Format(error)), expected);
}

TEST(ErrorFormatTest, SuccessAndMissingLocation) {
    auto format = TextFormat::CreateErrorFormat();
    EXPECT_EQ(Utf8(format->Format(Common::Error())), "\n    Error: 0x0\n    Tag: 0x0");
    // Without a function name the site id stands for the location.
    const Common::Error noFunction =
        TextFormatTest::MakeCodeError(0x10, nullptr, nullptr, "x.cpp", 3, 0xABCDEF0123ull);
    EXPECT_EQ(Utf8(format->Format(noFunction)),
              std::string("\n    Error: 0x10\n    code = 13 (0xD),\n    $module = \"") +
                  Common::kModuleTag + "\"\n    Tag: 0xABCDEF0123");
}

TEST(ErrorFormatTest, CausesFollowDownTheChain) {
    Common::Error top(0x40007, u"Open failed", ERROR_LOCATION());
    Common::AddPosixError(top, ENOENT);
    const Common::ErrorRecord* posix = top.Record()->next;
    ASSERT_NE(posix, nullptr);
    const std::string text = Utf8(TextFormat::CreateErrorFormat()->Format(top));
    // The cause formatted alone is the yardstick: the whole text must end with exactly that, after
    // one line break.
    const std::string expectedPosix = Utf8(
        TextFormat::CreateErrorFormat()->Format(Common::Error::FromRecord(top.Record()->next)));
    const std::string head = Utf8(top.Text()) + "\n    Error: 0x40007";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("\n    code = 2 (0x2),"), std::string::npos);
    // Needed before the subtraction below, which would wrap round to a huge position if the text
    // were too short.
    ASSERT_GE(text.size(), expectedPosix.size() + 1);
    EXPECT_EQ(text.substr(text.size() - expectedPosix.size() - 1), "\n" + expectedPosix);
    EXPECT_EQ(expectedPosix.rfind(Utf8(Common::Error::FromRecord(top.Record()->next).Text()), 0),
              0u);
}

TEST(ErrorFormatTest, CauseOfCodeZeroEndsTheText) {
    Common::Error top = TextFormatTest::MakeCodeError(0x5, u"top", "F", "f.cpp", 1);
    Common::ErrorRecord* zero =
        Common::AllocateErrorRecord(sizeof(Common::ErrorRecord), 0, &TextFormatTest::kCodeKind, {});
    top.SetCause(Common::Error::FromRecord(zero));
    // The cause must really hang on the chain; otherwise the text would end at the top error for
    // the wrong reason.
    ASSERT_NE(top.Record()->next, nullptr);
    const std::string text = Utf8(TextFormat::CreateErrorFormat()->Format(top));
    EXPECT_EQ(text.substr(text.size() - std::string("\n    F : f.cpp(1)").size()),
              "\n    F : f.cpp(1)");
}

TEST(GuidFormatTest, TheThirtySixCharacterForm) {
    // The digits run up and then down, so bytes written in the wrong order would show.
    const Common::Guid guid{
        0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
    EXPECT_EQ(Utf8(TextFormat::CreateGuidFormat()->Format(guid)),
              "01234567-89AB-CDEF-FEDC-BA9876543210");
}

TEST(SizeFormatTest, AutomaticUnitsAndDigits) {
    auto format = TextFormat::CreateSizeFormat();
    const double kTB = 1099511627776.0;
    struct Row {
        double value;
        const char* text;
    };
    // A unit is kept up to 999 of it: 1022976 is 999 * 1024 and stays in KB, one byte more is
    // shown as 0.976 MB. Above TB there is no unit, so the number grows to 5,120.
    const Row rows[] = {
        {0, "0 bytes"},        {512, "512 bytes"},  {999, "999 bytes"},
        {1000, "0.977 KB"},    {1536, "1.5 KB"},    {1022976, "999 KB"},
        {1022977, "0.976 MB"}, {10485760, "10 MB"}, {5 * 1024 * kTB, "5,120 TB"},
        {1.5 * kTB, "1.5 TB"},
    };
    for (const Row& row : rows) EXPECT_EQ(Utf8(format->Format(row.value)), row.text) << row.value;
    EXPECT_EQ(Utf8(format->FormatInUnit(TextFormat::SU_KB, 1048576)), "1,024 KB");
    EXPECT_EQ(Utf8(format->FormatInUnit(TextFormat::SU_BYTES, 1048576)), "1,048,576 bytes");
    EXPECT_EQ(Utf8(format->Format(1, 1100)), "1.1 KB");
    EXPECT_EQ(Utf8(format->FormatInUnit(TextFormat::SU_MB, 0, 1572864)), "2 MB");
    // The digits are set on every call: an earlier call does not leak into the next.
    EXPECT_EQ(Utf8(format->Format(1000)), "0.977 KB");
}

TEST(SizeFormatTest, UnitChoiceAndDigitRules) {
    auto format = TextFormat::CreateSizeFormat();
    EXPECT_EQ(format->AutoUnit(999), TextFormat::SU_BYTES);
    EXPECT_EQ(format->AutoUnit(1000), TextFormat::SU_KB);
    EXPECT_EQ(format->AutoUnit(999.0 * 1073741824.0), TextFormat::SU_GB);
    EXPECT_EQ(format->AutoUnit(999.0 * 1073741824.0 + 1), TextFormat::SU_TB);
    // Every comparison with NaN is false, so no unit's limit accepts it and the last unit remains.
    EXPECT_EQ(format->AutoUnit(std::nan("")), TextFormat::SU_TB);
    // The argument is the number after division: 1000 bytes are 0.977 KB with three digits, though
    // 1000 itself gets none.
    EXPECT_EQ(format->FractionDigits(1000), 0);
    EXPECT_EQ(format->FractionDigits(999.9), 1);
    EXPECT_EQ(format->FractionDigits(100), 1);
    EXPECT_EQ(format->FractionDigits(10), 2);
    EXPECT_EQ(format->FractionDigits(9.99), 3);
    EXPECT_EQ(format->Divisor(TextFormat::SU_GB), 1073741824.0);
    EXPECT_EQ(Utf8(format->UnitName(TextFormat::SU_TB)), " TB");
    AssertionRecorder recorder;
    // A unit outside the range is reported but still gives a result: dividing by 1 leaves the
    // value as it is, and the name is empty.
    EXPECT_EQ(format->Divisor(5), 1.0);
    EXPECT_EQ(Utf8(format->UnitName(9)), "");
    EXPECT_EQ(recorder.Count("unit < SU_SIZE"), 2u);
}

TEST(SizeFormatTest, ParseNumbersWithUnits) {
    auto format = TextFormat::CreateSizeFormat();
    struct Row {
        const char16_t* text;
        double value;
        int32_t read;
    };
    // The units read include the spaces only when a unit follows them: "2   Tb" takes 1 + 3 + 2 =
    // 6, but "4 XB" and "5 k" just the digit, and their number counts as bytes. Case does not
    // matter, and a unit need not end a word, as in "3 KBX". Unlike the plain number's Parse, a
    // failure sets value to 0.
    const Row rows[] = {
        {u"1.5 kb", 1536, 6},   {u"10", 10, 2},
        {u"abc", 0, 0},         {u"10 mb", 10485760, 5},
        {u"10MB", 10485760, 4}, {u"2   Tb left", 2 * 1099511627776.0, 6},
        {u"7 bytes", 7, 7},     {u"3 KBX", 3072, 4},
        {u"4 XB", 4, 1},        {u"1,024 gb", 1024 * 1073741824.0, 8},
        {u"5 k", 5, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Utf8(row.text));
        double value = -1;
        EXPECT_EQ(format->Parse(row.text, value), row.read);
        EXPECT_EQ(value, row.value);
    }
    double value = -1;
    // Only the number is read; the unit comes from the argument, so the MB is ignored and 2 * 1024
    // bytes result.
    EXPECT_EQ(format->ParseInUnit(u"2 MB", value, TextFormat::SU_KB), 1);
    EXPECT_EQ(value, 2048);
    EXPECT_EQ(format->ParseInUnit(u"x", value, TextFormat::SU_KB), 0);
    EXPECT_EQ(value, 0);
}

TEST(TimeSpanFormatTest, HoursMinutesSecondsWithoutPadding) {
    // The milliseconds are a plain count and no decimal fraction: 1:2:3.4 ends in 3 s and 4 ms,
    // not 400 ms.
    auto format = TextFormat::CreateTimeSpanFormat();
    EXPECT_EQ(Utf8(format->Format(3723004, false)), "1:2:3");
    EXPECT_EQ(Utf8(format->Format(3723004, true)), "1:2:3.4");
    EXPECT_EQ(Utf8(format->Format(59999, false)), "0:0:59");
    EXPECT_EQ(Utf8(format->Format(0, true)), "0:0:0.0");
    EXPECT_EQ(Utf8(format->Format(360000000, false)), "100:0:0");
    EXPECT_EQ(Utf8(format->Format(0xFFFFFFFFu, true)), "1193:2:47.295");
}

}  // namespace
