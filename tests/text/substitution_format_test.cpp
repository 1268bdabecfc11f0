/*
 * Fills numbered placeholders through two formatters, InstSupp::StringFormat and Fdisk::Markup,
 * which agree in the shared cases and differ in how they write byte sizes. Arguments are added one
 * at a time, and each addition rewrites the text as it stands, so the order of the calls decides
 * the argument number. RunBoth runs the shared cases, while the bytesize tests give each formatter
 * its own expected text. Arguments are texts, from which the choice and bytesize kinds read a
 * number.
 */
#include "text/substitution_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "text_format_support.h"

namespace {

using TestSupport::AssertionRecorder;
using TextFormatTest::Utf8;

// The template filled with the arguments in order by each twin.
template <typename Formatter>
std::string FillWith(const char16_t* pattern, const std::vector<std::u16string>& arguments) {
    // The template needs only a constructor taking the pattern, AddArgument and Text.
    Formatter format(pattern);
    for (const std::u16string& argument : arguments) format.AddArgument(argument);
    return Utf8(format.Text());
}

// The assertion count is for one formatter. RunBoth doubles it, because a single recorder watches
// both.
struct Case {
    const char16_t* pattern;
    std::vector<std::u16string> arguments;
    const char* expected;
    size_t assertions;
};

// Cases where both twins agree.
void RunBoth(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.pattern));
        AssertionRecorder recorder;
        EXPECT_EQ(FillWith<InstSupp::StringFormat>(c.pattern, c.arguments), c.expected);
        EXPECT_EQ(FillWith<Fdisk::Markup>(c.pattern, c.arguments), c.expected);
        EXPECT_EQ(recorder.Texts().size(), 2 * c.assertions);
    }
}

TEST(SubstitutionFormatTest, PlaceholdersFilledInArgumentOrder) {
    // In the nested choice, "x" first turns the item into "1#only x", and then "1" picks it. The
    // argument number is cut to 32 bits, so 4294967296, which is 2 to the 32nd, means argument 0.
    // A comma after the option ends the placeholder, which leaves "more}" as plain text, but a
    // comma inside inner braces does not. Kind names allow spaces around them and are
    // case-sensitive: "Simple" gives an empty text and one report.
    RunBoth({
        {u"Cannot find boot entry '{0}'.", {u"Boot0003"}, "Cannot find boot entry 'Boot0003'.", 0},
        {u"{0}-{0}", {u"x"}, "x-x", 0},
        {u"{0}", {u"{0} and {1}"}, "{0} and {1}", 0},
        // Each argument scans the whole text again: what an earlier one brought in is filled
        // by a later one, as the nested choice below needs.
        {u"{0}{1}", {u"{1}", u"y"}, "yy", 0},
        {u"{1} and {0}", {u"A", u"B"}, "B and A", 0},
        {u"{1} and {0}", {u"A"}, "{1} and A", 0},
        {u"{1,choice,0#none|1#only {0}}", {u"x", u"1"}, "only x", 0},
        {u"{1,choice,0#none|1#only {0}}", {u"x", u"0"}, "none", 0},
        {u"{ 0 }|{0x1}|{1h}", {u"a", u"b"}, "a|b|b", 0},
        {u"{4294967296}", {u"a"}, "a", 0},
        {u"{x}{0}", {u"a"}, "{x}a", 0},
        {u"{0, simple }", {u"a"}, "a", 0},
        {u"{0,}", {u"a"}, "a", 0},
        {u"{0,Simple}", {u"a"}, "", 1},
        {u"{0,simple,opt,more}", {u"a"}, "amore}", 0},
        {u"{0,simple,{a,b}}", {u"a"}, "a", 0},
        {u"no placeholders", {u"a"}, "no placeholders", 0},
        // An unterminated placeholder ends the scan there.
        {u"{0} {0,simple", {u"a"}, "a {0,simple", 0},
        {u"{0} {0", {u"a"}, "a {0", 0},
        {u"x{0,simple,{}", {u"a"}, "x{0,simple,{}", 0},
    });
}

TEST(SubstitutionFormatTest, ChoiceComparesUnsignedNumbers) {
    // The sign stands between limit and argument: "0<some" holds for 7 because 0 is less than 7,
    // and "5>less" holds for 3. A matching item with an empty text is passed over, so
    // "0#|0#second" gives "second".
    RunBoth({
        {u"{0,choice,0#none|0<some}", {u"0"}, "none", 0},
        {u"{0,choice,0#none|0<some}", {u"7"}, "some", 0},
        // An empty argument reads as the largest value.
        {u"{0,choice,0#none|0<some}", {u""}, "some", 0},
        {u"{0,choice,18446744073709551615#max}", {u""}, "max", 0},
        // A text that stops being a number counts by its leading digits.
        {u"{0,choice,12#twelve|12<more}", {u"12 apples"}, "twelve", 0},
        {u"{0,choice,5>less|5#five}", {u"3"}, "less", 0},
        {u"{0,choice,0#|0<x}", {u"0"}, "", 0},
        {u"{0,choice,0#|0#second}", {u"0"}, "second", 0},
        {u"{0,choice,1\u2264le}", {u"1"}, "le", 0},
    });
}

TEST(SubstitutionFormatTest, BytesizeInEachFamily) {
    struct Row {
        const char16_t* pattern;
        const char16_t* argument;
        const char* stringFormat;
        const char* markup;
    };
    // StringFormat drops trailing zeros, while Markup writes the requested digits, or six when the
    // option is missing or too large. Both cut instead of rounding: 1234567 / 1048576 is 1.177 and
    // is written 1.1. Plain bytes have no fraction in either.
    const Row rows[] = {
        {u"{0,bytesize,2}", u"1536", "1.5 KB", "1.50 KB"},
        {u"{0,bytesize,2}", u"512", "512 Bytes", "512 Bytes"},
        {u"{0,bytesize,2}", u"1048576", "1 MB", "1.00 MB"},
        {u"{0,bytesize}", u"1536", "1.5 KB", "1.500000 KB"},
        {u"{0,bytesize,1}", u"1073741824", "1 GB", "1.0 GB"},
        {u"{0,bytesize,3}", u"1099511627776", "1 TB", "1.000 TB"},
        {u"{0,bytesize,1}", u"1234567", "1.1 MB", "1.1 MB"},
        {u"{0,bytesize,99}", u"1536", "1.5 KB", "1.500000 KB"},
        {u"{0,bytesize,18446744073709551615}", u"1536", "1.5 KB", "1.500000 KB"},
        {u"{0,bytesize}", u"", "0 Bytes", "0 Bytes"},
        {u"{0,bytesize}", u"1023 and more", "1023 Bytes", "1023 Bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Utf8(row.pattern) + " " + Utf8(row.argument));
        EXPECT_EQ(FillWith<InstSupp::StringFormat>(row.pattern, {row.argument}), row.stringFormat);
        EXPECT_EQ(FillWith<Fdisk::Markup>(row.pattern, {row.argument}), row.markup);
    }
}

TEST(SubstitutionFormatTest, BytesizeBeyondTerabytesHasNoUnit) {
    AssertionRecorder recorder;
    // 1024^5 bytes: one division too many for the unit table.
    EXPECT_EQ(FillWith<InstSupp::StringFormat>(u"{0,bytesize}", {u"1125899906842624"}), "1 ");
    // As a double the largest 64-bit value becomes 2 to the 64th, which is 16 after six divisions
    // by 1024. The space before the missing unit is still written.
    EXPECT_EQ(FillWith<Fdisk::Markup>(u"{0,bytesize,1}", {u"18446744073709551615"}), "16.0 ");
    EXPECT_EQ(recorder.Count("measureID < 5"), 2u);
}

TEST(SubstitutionFormatTest, Currency) {
    // Works on the characters of the argument and cuts instead of rounding: 12.3456 with 2 digits
    // is 12.34, not 12.35. A count of 0, no count, or more digits than the text has leaves it
    // whole.
    RunBoth({
        {u"{0,currency,2}", {u"12.3456"}, "12.34", 0},
        {u"{0,currency}", {u"12.3456"}, "12.3456", 0},
        {u"{0,currency,0}", {u"12.3456"}, "12.3456", 0},
        {u"{0,currency,9}", {u"12.3456"}, "12.3456", 0},
        {u"{0,currency,2}", {u"12"}, "12", 0},
        {u"{0,currency,18446744073709551615}", {u"1.5"}, "1.5", 0},
    });
}

}  // namespace
