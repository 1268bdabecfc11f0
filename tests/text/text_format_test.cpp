/*
 * Fills patterns such as {0,number,hex} from typed arguments and checks each kind of placeholder
 * in turn. RunTable gives every case a new formatter and a new recorder, so neither kept state nor
 * an earlier report reaches the next case. A case states both the text and the number of
 * assertions, because a misuse is reported while formatting goes on. Tests that change settings of
 * the whole process, the plural rule and the default time zone, run in a child process.
 */
#include "text/text_format.h"

#include <gtest/gtest.h>
#include <unicode/datefmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/assertion_recorder.h"
#include "core/catalogue.h"
#include "core/date_time.h"
#include "core/guid.h"
#include "support/run_in_child.h"
#include "text/value_formats.h"
#include "text_format_support.h"

namespace {

using TestSupport::AssertionRecorder;
using TextFormat::Argument;
using TextFormatTest::Dbl;
using TextFormatTest::I64;
using TextFormatTest::Str;
using TextFormatTest::U64;
using TextFormatTest::Utf8;

// Switches literal text on and off. Between two marks, braces, commas and bars lose their meaning,
// and the marks themselves are not written.
constexpr char16_t kMark = 0xF800;
// The smallest value that does not fit in int64_t, used to test where unsigned arguments begin to
// be treated differently.
constexpr uint64_t k2to63 = uint64_t{1} << 63;

// The pattern filled with the arguments by a new formatter.
std::string Fill(const std::u16string& pattern, const std::vector<Argument>& arguments) {
    // A formatter carries state from one call to the next, as the concord fallback shows, so each
    // pattern gets its own.
    auto format = TextFormat::CreateMessageFormat();
    return Utf8(format->Format(pattern, arguments.data(), static_cast<int32_t>(arguments.size())));
}

// The pattern and the expected text are only pointers. A test that builds one at run time has to
// keep the string in a local variable until RunTable returns.
struct Case {
    const char16_t* pattern;
    std::vector<Argument> arguments;
    const char* expected;
    size_t assertions;
};

void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.pattern));
        AssertionRecorder recorder;
        EXPECT_EQ(Fill(c.pattern, c.arguments), c.expected);
        EXPECT_EQ(recorder.Texts().size(), c.assertions);
    }
}

TEST(TextFormatTest, FormatWithWideArgument) {
    EXPECT_EQ(Utf8(FormatWithWideArgument(u"Unknown root value: {0}", u"XYZ")),
              "Unknown root value: XYZ");
    // Each {0} is replaced, but a {0} that comes in with the argument is not filled again, and {1}
    // stays as it is.
    EXPECT_EQ(Utf8(FormatWithWideArgument(u"{0} and {0}, not {1}", u"a{0}b")),
              "a{0}b and a{0}b, not {1}");
}

TEST(TextFormatTest, PlaceholdersAndArgumentNumbers) {
    // A placeholder whose number is missing, malformed or out of range is written back and
    // reported, though {1,number,hex} shrinks to {1}. 18446744073709551616 is 2 to the 64th, and
    // it is refused instead of wrapping to 0. Spaces around a part are ignored, but kind names are
    // case-sensitive, and an unknown or empty kind gives an empty text. Parts after the option
    // have no effect.
    RunTable({
        {u"{0}{1}", {Str(u"a")}, "a{1}", 1},
        {u"x{}y", {Str(u"a")}, "x{}y", 1},
        {u"{ 1 }", {Str(u"a"), Str(u"b")}, "b", 0},
        {u"{0x1}", {Str(u"a"), Str(u"b")}, "b", 0},
        {u"{1h}", {Str(u"a"), Str(u"b")}, "b", 0},
        {u"{-1}", {Str(u"a")}, "{-1}", 1},
        {u"{1 2}", {Str(u"a"), Str(u"b")}, "{1 2}", 1},
        {u"{18446744073709551616}", {Str(u"a")}, "{18446744073709551616}", 1},
        {u"{1,number,hex}", {Str(u"a")}, "{1}", 1},
        {u"no placeholder, } stays", {}, "no placeholder, } stays", 0},
        // The end of the pattern inside a placeholder leaves only the segment being read.
        {u"abc {0,num", {Str(u"a")}, "num", 0},
        {u"{0,number,hex,a,b,c}", {I64(255)}, "FF", 0},
        {u"{0, Number ,hex}", {I64(255)}, "", 1},
        {u"{0,,hex}", {I64(255)}, "", 1},
        {u"{0, number , hex }", {I64(255)}, "FF", 0},
        {u"{0,number, hex}", {I64(255)}, "FF", 0},
    });
}

TEST(TextFormatTest, LiteralMarksAndNesting) {
    const std::u16string marked = std::u16string(u"a") + kMark + u"{0},|" + kMark + u"b{0}";
    // Without the marks the bar would start a second item, and the brace after b would close the
    // choice too early.
    const std::u16string choice =
        std::u16string(u"{0,choice,0<") + kMark + u"{a,b}|c" + kMark + u"}";
    // In the case with "|1#", the inner {0} is filled before the items are split: "0<a{0}|b"
    // becomes "0<a|1#|b", and since 0 is less than 1 the first item, now just "a", is taken.
    RunTable({
        {marked.c_str(), {Str(u"x")}, "a{0},|bx", 0},
        {choice.c_str(), {I64(1)}, "{a,b}|c", 0},
        {u"{1,choice,0#none|1#only {0}}", {Str(u"x"), I64(1)}, "only x", 0},
        {u"{1,choice,0#none|1#only {0}}", {Str(u"x"), I64(0)}, "none", 0},
        // An argument's text that holds a bar splits the item it lands in.
        {u"{1,choice,0<a{0}|b}", {Str(u"|1#"), I64(1)}, "a", 0},
        {u"{0,choice,0<{0,choice,0<{0,choice,0<deep}}}", {I64(1)}, "deep", 0},
    });
}

TEST(TextFormatTest, DeepNestingStaysBounded) {
    std::u16string pattern;
    // One hundred thousand levels, none of them closed, would exhaust the stack if each level cost
    // a nested call without a limit.
    for (int i = 0; i < 100000; ++i) pattern += u"{0,choice,0<";
    AssertionRecorder recorder;
    auto format = TextFormat::CreateMessageFormat();
    const Argument argument = I64(1);
    const std::u16string result = format->Format(pattern, &argument, 1);
    // Only the size is pinned down: the result must not grow beyond the pattern. The exact text
    // and the number of reports are left open.
    EXPECT_LE(result.size(), pattern.size());
}

TEST(TextFormatTest, SimpleKindByAlternative) {
    const Common::Guid guid{0xA1B2C3D4, 0x1122, 0x3344, {1, 2, 3, 4, 5, 6, 7, 8}};
    // An unsigned value from 2 to the 63rd on is written without grouping and reported, while one
    // less is grouped as usual. The error kind accepts nothing but an error: a GUID or a text
    // gives an empty result and one report.
    RunTable({
        {u"{0}", {U64(k2to63)}, "9223372036854775808", 1},
        {u"{0}", {U64(k2to63 - 1)}, "9,223,372,036,854,775,807", 0},
        {u"{0}", {I64(-5)}, "-5", 0},
        {u"{0}", {Dbl(1234.5)}, "1,234.5", 0},
        {u"{0}", {Str(u"text")}, "text", 0},
        {u"{0}", {Argument(guid)}, "A1B2C3D4-1122-3344-0102-030405060708", 0},
        {u"{0,error}", {Argument(guid)}, "", 1},
        {u"{0,error,full}", {Str(u"x")}, "", 1},
    });
}

TEST(TextFormatTest, ErrorArgumentsInTheSimpleAndErrorKinds) {
    const Common::Error error =
        TextFormatTest::MakeCodeError(0x40001, u"Read failed", "Read", "reader.cpp", 7);
    // The parts come in a fixed order: message, code, the parameters in the order in which the
    // record kind lists them, then function, file and line. The numeric parameter is shown in
    // decimal and in hex.
    const std::string expected = std::string("Read failed\n    Error: 0x40001") +
                                 "\n    code = 13 (0xD),\n    $module = \"" + Common::kModuleTag +
                                 "\"\n    Read : reader.cpp(7)";
    // All the error options used here give the same full text. An empty error has no message, but
    // it still writes its code and tag as 0x0.
    RunTable({
        {u"{0}", {Argument(error)}, expected.c_str(), 0},
        {u"{0,error}", {Argument(error)}, expected.c_str(), 0},
        {u"{0,error,code,x}", {Argument(error)}, expected.c_str(), 0},
        {u"<{0}>", {Argument(Common::Error())}, "<\n    Error: 0x0\n    Tag: 0x0>", 0},
    });
}

TEST(TextFormatTest, ErrorArgumentsShareTheirRecords) {
    const Common::Error error(0x40004, u"full", ERROR_LOCATION());
    const int64_t before = error.Record()->refs;
    {
        // The temporary argument is gone by the end of this statement, so only the three copies in
        // the vector count.
        std::vector<Argument> arguments(3, Argument(error));
        EXPECT_EQ(error.Record()->refs, before + 3);
        Fill(u"{0}{1}{2}", arguments);
    }
    // The inner scope has destroyed the vector, so a count above the starting value would mean
    // that formatting had kept a reference to the record.
    EXPECT_EQ(error.Record()->refs, before);
}

TEST(TextFormatTest, NumberKind) {
    // Hex writes a sign and the magnitude, so -255 is -FF and not a two's complement number. The
    // simple option writes bare digits, with nine decimals for a double. The integer option takes
    // a number pattern, and one with an unclosed quote is reported and replaced by plain digits.
    // Without an option the number is grouped: 1234 becomes 1,234. Hex of a double, a text and a
    // date each give an empty result and one report.
    RunTable({
        {u"{0,number,hex}", {I64(-255)}, "-FF", 0},
        {u"{0,number,hex}", {U64(0xFFFFFFFFFFFFFFFFull)}, "FFFFFFFFFFFFFFFF", 0},
        {u"{0,number,hex}", {Dbl(2.5)}, "", 1},
        {u"{0,number,simple}", {U64(255)}, "255", 0},
        {u"{0,number,simple}", {I64(-1234567)}, "-1234567", 0},
        {u"{0,number,simple}", {Dbl(2.5)}, "2.500000000", 0},
        {u"{0,number,integer,#0.00}", {I64(1234567)}, "1234567.00", 0},
        {u"{0,number,integer,#0.00}", {Dbl(2.5)}, "2.50", 0},
        {u"{0,number,integer,000}", {U64(7)}, "007", 0},
        {u"{0,number,integer,#}", {U64(0xFFFFFFFFFFFFFFFFull)}, "18446744073709551615", 0},
        {u"{0,number,integer,#'}", {I64(5)}, "5", 1},
        {u"{0,number,integer}", {I64(1234)}, "1234", 0},
        {u"{0,number}", {I64(1234)}, "1,234", 0},
        {u"{0,number,full}", {Dbl(0.5)}, "0.5", 0},
        {u"{0,number,Hex}", {I64(255)}, "255", 0},
        {u"{0,number}", {U64(k2to63)}, "9223372036854775808", 1},
        {u"{0,number,hex}", {Str(u"12")}, "", 1},
        {u"{0,number}", {Argument(Common::DateTime::Epoch())}, "", 1},
    });
}

TEST(TextFormatTest, ChoiceKind) {
    // The first item that holds and has a text wins. A text argument counts by its length: "abcde"
    // is 5, so "3<long" holds. Limits are whole numbers within int64_t, so 1.5, x and
    // 9223372036854775808 are reported, while an unsigned argument of that size still counts as
    // greater than 0. The sign "<#" means less or equal, like the single character for it. NaN
    // ends up at the "#" item.
    RunTable({
        {u"{0,choice,0#none|0<some}", {U64(0)}, "none", 0},
        {u"{0,choice,0#none|0<some}", {U64(7)}, "some", 0},
        {u"{0,choice,0#none|0<some}", {U64(k2to63)}, "some", 0},
        {u"{0,choice,0#none|0<some}", {U64(0xFFFFFFFFFFFFFFFFull)}, "some", 0},
        {u"{0,choice,3<long|3#three|3>short}", {Str(u"abcde")}, "long", 0},
        {u"{0,choice,3<long|3#three|3>short}", {Str(u"abc")}, "three", 0},
        {u"{0,choice,3<long|3#three|3>short}", {Str(u"ab")}, "short", 0},
        {u"{0,choice,-1#minus}", {I64(-1)}, "minus", 0},
        {u"{0,choice,-9223372036854775807#min}", {I64(-9223372036854775807)}, "min", 0},
        {u"{0,choice,9223372036854775808#big}", {U64(k2to63)}, "", 1},
        {u"{0,choice,x#text}", {I64(1)}, "", 1},
        {u"{0,choice,0#|0<some}", {I64(0)}, "", 0},
        {u"{0,choice,0#|0#second}", {I64(0)}, "second", 0},
        {u"{0,choice,1.5<a|b}", {I64(2)}, "", 2},
        {u"{0,choice,1<a}", {Dbl(1.5)}, "a", 0},
        {u"{0,choice,1>a|1#b}", {Dbl(std::nan(""))}, "b", 0},
        {u"{0,choice,0x10#hex}", {I64(16)}, "hex", 0},
        {u"{0,choice,0<#ge}", {I64(0)}, "ge", 0},
        {u"{0,choice,1\u2264le}", {I64(1)}, "le", 0},
        {u"{0,choice,0<<b>}", {I64(1)}, "<b>", 0},
        {u"{0,choice,0!#x}", {I64(0)}, "", 1},
        {u"{0,choice,0#a|0#b}", {Argument(Common::Error())}, "", 1},
        {u"{0,choice,0#a}", {Argument(Common::DateTime::Epoch())}, "", 1},
    });
}

TEST(TextFormatTest, ConcordKindTwoForms) {
    // The limits are plural categories, not amounts: 1 is category 0, and the other values here
    // are category 1. The whole value is compared, since 2 to the 32nd plus 1 would be singular if
    // it were cut to 32 bits.
    RunTable({
        {u"{0,concord,0#file|1#files}", {I64(1)}, "file", 0},
        {u"{0,concord,0#file|1#files}", {I64(0)}, "files", 0},
        {u"{0,concord,0#file|1#files}", {U64(2)}, "files", 0},
        {u"{0,concord,0#file|1#files}", {Dbl(1.0)}, "file", 0},
        {u"{0,concord,0#file|1#files}", {Dbl(1.5)}, "files", 0},
        {u"{0,concord,0#file|1#files}", {U64((uint64_t{1} << 32) + 1)}, "files", 0},
        // No item for the category: the last item whose limit differed.
        {u"{0,concord,5#a|7#b}", {I64(1)}, "b", 0},
    });
}

TEST(TextFormatTest, ConcordKeepsItsFallbackFromCallToCall) {
    AssertionRecorder recorder;
    // Deliberately one formatter for both calls, unlike Fill, because the test is about what
    // remains in it.
    auto format = TextFormat::CreateMessageFormat();
    const Argument one = I64(1);
    EXPECT_EQ(Utf8(format->Format(u"{0,concord,5#left}", &one, 1)), "left");
    const Argument error{Common::Error()};
    // An argument that no item is applied to leaves the earlier fallback.
    EXPECT_EQ(Utf8(format->Format(u"{0,concord,0#a|1#b}", &error, 1)), "left");
    EXPECT_GE(recorder.Texts().size(), 1u);
    // The same call on a new formatter has no fallback to use and gives an empty text.
    EXPECT_EQ(Utf8(TextFormat::CreateMessageFormat()->Format(u"{0,concord,0#a|1#b}", &error, 1)),
              "");
}

TEST(TextFormatTest, ConcordKindThreeForms) {
    const auto result = TestSupport::RunInChild([] {
        // The rule is replaced for the whole process, so doing this outside a child would break
        // the two-form tests.
        TextFormatTest::UseThreeFormPluralRule();
        EXPECT_EQ(Common::GetPluralRuleSwitch(), 0);
        struct Row {
            Argument argument;
            const char* expected;
        };
        // Numbers ending in 1 take "one" and those ending in 2 to 4 take "few", except 11 and 12
        // (and 111), which take "many" like the rest; the sign is ignored. Here integers are cut
        // to 32 bits: 2 to the 32nd plus 1 is 4294967297, which ends in 7, yet it counts as 1 and
        // gives "one". The doubles 1.5, 1e10 and NaN all take "few".
        const Row rows[] = {
            {I64(1), "one"},
            {I64(21), "one"},
            {I64(-21), "one"},
            {I64(2), "few"},
            {I64(22), "few"},
            {U64(104), "few"},
            {I64(5), "many"},
            {I64(11), "many"},
            {I64(12), "many"},
            {I64(111), "many"},
            {I64(0), "many"},
            {Dbl(1.5), "few"},
            {Dbl(21.0), "one"},
            {Dbl(-2.0), "few"},
            {Dbl(1e10), "few"},
            {Dbl(std::nan("")), "few"},
            {U64((uint64_t{1} << 32) + 1), "one"},
            {I64(-(int64_t{1} << 32) - 2), "few"},
        };
        for (const Row& row : rows) {
            auto format = TextFormat::CreateMessageFormat();
            EXPECT_EQ(Utf8(format->Format(u"{0,concord,0#one|1#few|2#many}", &row.argument, 1)),
                      row.expected);
        }
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(TextFormatTest, EllipsisKind) {
    // The width includes the three dots: 10 leaves room for 7 characters, "Hello w", which is cut
    // back to the end of the first word and its space. A negative width also pads with spaces, so
    // "ab cd ..." grows from 9 to 12. A width of 4 leaves the text whole. In the case outside the
    // BMP, 8 leaves 5 units, two and a half pairs, so two letters remain. 2147483648 is one more
    // than int32_t holds and is reported.
    RunTable({
        {u"{0,ellipsis,10}", {Str(u"Hello world again")}, "Hello ...", 0},
        {u"{0,ellipsis, 10 }", {Str(u"Hello world again")}, "Hello ...", 0},
        {u"{0,ellipsis,4}", {Str(u"Hello world again")}, "Hello world again", 0},
        {u"{0,ellipsis,30}", {Str(u"Hello world again")}, "Hello world again", 0},
        {u"{0,ellipsis,17}", {Str(u"Hello world again")}, "Hello world again", 0},
        {u"{0,ellipsis,-10}", {Str(u"Hi")}, "Hi        ", 0},
        {u"{0,ellipsis,-10}", {Str(u"Hello world again")}, "Hello ... ", 0},
        {u"{0,ellipsis,-12}", {Str(u"ab cd efgh ijklmnop")}, "ab cd ...   ", 0},
        // A first word longer than the room is cut inside the word.
        {u"{0,ellipsis,8}", {Str(u"abcdefghijkl")}, "abcde...", 0},
        // One word of letters outside the BMP: the cut keeps the pair it would split.
        {u"{0,ellipsis,8}",
         {Str(u"\U0001D400\U0001D400\U0001D400\U0001D400\U0001D400\U0001D400")},
         "\U0001D400\U0001D400...",
         0},
        {u"{0,ellipsis,x}", {Str(u"Hello world again")}, "Hello world again", 1},
        {u"{0,ellipsis,-}", {Str(u"Hello")}, "Hello", 1},
        {u"{0,ellipsis,2147483648}", {Str(u"Hello")}, "Hello", 1},
        {u"{0,ellipsis,10}", {I64(12345678901234)}, "", 1},
    });
}

TEST(TextFormatTest, PathEllipsisKind) {
    // Folders are dropped from the middle, and the last name is kept even when the result is wider
    // than asked: "/.../file.txt" has 13 characters for a width of 10. The full path has 24, so 24
    // leaves it alone, and 23 drops just "user". Both kinds of slash work, and a drive such as C:
    // is kept. A negative width is reported, since this kind does not pad.
    RunTable({
        {u"{0,path_ellipsis,23}", {Str(u"/home/user/docs/file.txt")}, "/home/.../docs/file.txt", 0},
        {u"{0,path_ellipsis,20}", {Str(u"/home/user/docs/file.txt")}, "/.../docs/file.txt", 0},
        {u"{0,path_ellipsis,10}", {Str(u"/home/user/docs/file.txt")}, "/.../file.txt", 0},
        {u"{0,path_ellipsis,24}",
         {Str(u"/home/user/docs/file.txt")},
         "/home/user/docs/file.txt",
         0},
        {u"{0,path_ellipsis,0}", {Str(u"a/b")}, "a/b", 0},
        {u"{0,path_ellipsis,5}", {Str(u"/a/b/c")}, "/.../c", 0},
        {u"{0,path_ellipsis,16}", {Str(u"C:\\dir\\sub\\x.txt")}, "C:\\dir\\sub\\x.txt", 0},
        {u"{0,path_ellipsis,14}", {Str(u"C:\\dir\\sub\\x.txt")}, "C:\\...\\x.txt", 0},
        {u"{0,path_ellipsis,-5}", {Str(u"/a/b/c")}, "/a/b/c", 1},
        {u"{0,path_ellipsis,5}", {U64(5)}, "", 1},
    });
}

TEST(TextFormatTest, SizeKind) {
    // Spaces around the unit are ignored, but its case matters: "kb" is reported and the unit is
    // chosen automatically. A text argument is not read as a size, even when it holds only digits.
    RunTable({
        {u"{0,size}", {U64(512)}, "512 bytes", 0},
        {u"{0,size}", {I64(1536)}, "1.5 KB", 0},
        {u"{0,size}", {Dbl(1000)}, "0.977 KB", 0},
        {u"{0,size,KB}", {U64(1048576)}, "1,024 KB", 0},
        {u"{0,size, bytes }", {U64(2048)}, "2,048 bytes", 0},
        {u"{0,size,TB}", {U64(1099511627776ull)}, "1 TB", 0},
        {u"{0,size,kb}", {U64(1048576)}, "1 MB", 1},
        {u"{0,size}", {Str(u"1024")}, "", 1},
    });
}

TEST(TextFormatTest, TimeSpanKind) {
    // The value is in milliseconds and the parts have no leading zeros: 3723004 is 3723 seconds,
    // or 1:2:3. Integers are cut to 32 bits, so -1 becomes 4294967295, which is 4294967 seconds or
    // 1193:2:47. A double that is far too large or NaN counts as 0. Options are ignored.
    RunTable({
        {u"{0,time_span}", {U64(3723004)}, "1:2:3", 0},
        {u"{0,time_span,anything}", {I64(59999)}, "0:0:59", 0},
        {u"{0,time_span}", {Dbl(1500.9)}, "0:0:1", 0},
        {u"{0,time_span}", {Dbl(1999.6)}, "0:0:1", 0},  // cut, not rounded
        {u"{0,time_span}", {U64((uint64_t{1} << 32) + 1000)}, "0:0:1", 0},
        {u"{0,time_span}", {I64(-1)}, "1193:2:47", 0},
        {u"{0,time_span}", {Dbl(1e300)}, "0:0:0", 0},
        {u"{0,time_span}", {Dbl(std::nan(""))}, "0:0:0", 0},
        {u"{0,time_span}", {Str(u"1000")}, "", 1},
    });
}

// The text of an ICU date format of the given styles for the value's seconds.
std::string IcuText(icu::DateFormat::EStyle date, icu::DateFormat::EStyle time, int64_t seconds) {
    // Expected texts come from ICU itself, so the tests do not depend on the wording of its locale
    // data. The create functions hand over ownership, which the pointer takes.
    std::unique_ptr<icu::DateFormat> format(
        date == icu::DateFormat::kNone   ? icu::DateFormat::createTimeInstance(time)
        : time == icu::DateFormat::kNone ? icu::DateFormat::createDateInstance(date)
                                         : icu::DateFormat::createDateTimeInstance(date, time));
    icu::UnicodeString text;
    // UDate counts milliseconds, hence the factor of 1000.
    format->format(static_cast<UDate>(seconds) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

TEST(TextFormatTest, DateAndTimeKinds) {
    TestSupport::ChildOptions utc;
    // Set together with ICU's default zone below, because the C library and ICU each keep a
    // default of their own.
    utc.env = {{"TZ", "UTC"}};
    const auto result = TestSupport::RunInChild(
        [] {
            // adoptDefault takes ownership of the new zone, so it is not deleted here.
            icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
            const int64_t seconds = 1700000000;
            const Argument when{Common::DateTime(Common::kUtcTime, seconds, 0)};
            using F = icu::DateFormat;
            const std::string fullDate = IcuText(F::kFull, F::kNone, seconds);
            const std::string longTime = IcuText(F::kNone, F::kLong, seconds);
            // The short style of date_time pairs a short date with a medium time, and the full
            // style also uses a medium time.
            const std::string shortBoth = IcuText(F::kShort, F::kMedium, seconds);
            const std::string fullBoth = IcuText(F::kFull, F::kMedium, seconds);
            // A missing or unknown style is reported and treated as full. A number is no date,
            // which is a report of its own, so {0,date} with 5 makes two. A plain {0} uses the
            // short style for date and time.
            RunTable({
                {u"{0,date,full}", {when}, fullDate.c_str(), 0},
                {u"{0,time,long}", {when}, longTime.c_str(), 0},
                {u"{0,date_time,short}", {when}, shortBoth.c_str(), 0},
                {u"{0}", {when}, shortBoth.c_str(), 0},
                {u"{0,date_time,medium}", {when}, fullBoth.c_str(), 1},
                {u"{0,date}", {when}, fullDate.c_str(), 1},
                {u"{0,date,short}", {I64(5)}, "", 1},
                {u"{0,date}", {I64(5)}, "", 2},
            });
            // One formatter follows the styles its placeholders ask for.
            auto format = TextFormat::CreateMessageFormat();
            // Asks for full, short and full again, so a formatter that kept its first date format
            // would fail in the middle, and one that failed to switch back would fail at the end.
            EXPECT_EQ(Utf8(format->Format(u"{0,date,full}|{0,date,short}|{0,date,full}", &when, 1)),
                      fullDate + "|" + IcuText(F::kShort, F::kNone, seconds) + "|" + fullDate);
            return 0;
        },
        utc);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
