/*
 * Runs the message formatter over tables of patterns, arguments and expected text, and checks how
 * many assertions it reports as well as what it writes. Table cases go through CheckTable and
 * Format, which use a new formatter and an empty output each time. Tests about appending, reuse
 * and caller-supplied buffers call the formatter themselves, because there the earlier content or
 * state is the point. The three-form plural rule runs in a child process, so the language it sets
 * can't reach other tests. The last test feeds the whole message list through one formatter.
 */
#include "text/message_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "core/catalogue.h"
#include "core/language.h"
#include "support/run_in_child.h"
#include "text/variant.h"
#include "text_test_support.h"

namespace {

using Processor::String;
using Processor::Variant;
using TextTest::Utf8;

// The pattern given as UTF-8 (U+F800 written as \uF800 in the sources).
String Pattern(const char* utf8) {
    // Decoding from UTF-8 lets the tables hold patterns as narrow literals, including the literal
    // mark U+F800.
    return String(icu::UnicodeString::fromUTF8(utf8));
}

std::string Format(const char* pattern, const std::vector<Variant>& arguments) {
    String out;
    // Format appends, so the output has to start empty for the result to be the formatted text
    // alone.
    Processor::CreateMessageFormat()->Format(out, Pattern(pattern), arguments.data(),
                                             static_cast<int32_t>(arguments.size()));
    return Utf8(out);
}

Variant Text(const char* utf8) {
    return Variant(icu::UnicodeString::fromUTF8(utf8));
}
// Fixes the type at 32 bits, which matters because digit grouping and hex width depend on the
// argument's type and not just on its value.
Variant Long(int32_t value) {
    return Variant(value);
}

struct PatternCase {
    const char* what;
    const char* pattern;
    std::vector<Variant> arguments;
    const char* expected;
    // The exact number of "Assertion failed" reports expected; 0 demands that the formatter stay
    // silent.
    size_t assertions;
};

void CheckTable(const std::vector<PatternCase>& cases) {
    for (const PatternCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new recorder for each row keeps the reports of one case out of the count of the next.
        TestSupport::AssertionRecorder recorder;
        EXPECT_EQ(Format(c.pattern, c.arguments), c.expected);
        EXPECT_EQ(recorder.Count("Assertion failed"), c.assertions);
    }
}

TEST(MessageFormatTest, PlaceholdersAndArguments) {
    // A placeholder whose argument is missing comes out as its number in braces, without kind and
    // style: {5,number,hex} with one argument gives "{5}". Numbers are read like atoi, so "{ +1z}"
    // skips the blank, takes +1, stops at z and picks the second argument. "{x}" and "{}" both
    // select argument 0, but the empty one is also reported. Text between two U+F800 marks is
    // copied as it stands and the marks are dropped, so "{0}" can appear in the output.
    CheckTable({
        {"text only", "Nothing to fill.", {}, "Nothing to fill.", 0},
        {"apostrophes mean nothing", "It''s '{0}'", {Text("x")}, "It''s 'x'", 0},
        {"two placeholders", "{1} and {0}", {Text("a"), Text("b")}, "b and a", 0},
        {"missing argument copied through", "{0}{1}", {Text("a")}, "a{1}", 0},
        {"negative number copied through", "[{-1}]", {Text("a")}, "[{-1}]", 0},
        {"kind and style of a missing argument dropped", "{5,number,hex}", {Long(1)}, "{5}", 0},
        {"no arguments at all", "{0} left", {}, "{0} left", 0},
        {"number without digits is 0", "{x}", {Text("a")}, "a", 0},
        {"number read like atoi", "{ +1z}", {Text("a"), Text("b")}, "b", 0},
        {"huge number is no argument", "{99999999999}", {Text("a")}, "{99999999999}", 0},
        {"empty number reported", "{}", {Text("a")}, "a", 1},
        {"closing brace outside is text", "a}b,c", {}, "a}b,c", 0},
        {"unterminated placeholder keeps its segment", "abc {0,num", {Long(1)}, "num", 0},
        {"unterminated in the number", "abc {0", {Long(1)}, "0", 0},
        {"literal marks at the top level are dropped",
         "\uF800{0}\uF800 {0}",
         {Text("v")},
         "{0} v",
         0},
        {"literal comma and braces", "a\uF800,{}\uF800b", {}, "a,{}b", 0},
    });
}

TEST(MessageFormatTest, SimplePlaceholderByType) {
    const uint8_t bytes[] = {1, 2};
    // Grouping follows the type: doubles and 32-bit integers get commas, so 1000 becomes "1,000",
    // while 64-bit ones don't, so 12345 stays "12345". Values with no text of their own show a
    // fixed word in angle brackets instead of failing.
    CheckTable({
        {"double", "{0}", {Variant(1234.5)}, "1,234.5", 0},
        {"long", "{0}", {Long(-1234)}, "-1,234", 0},
        {"ulong", "{0}", {Variant(uint32_t{1000})}, "1,000", 0},
        {"long64", "{0}", {Variant(int64_t{-1})}, "-1", 0},
        {"ulong64", "{0}", {Variant(uint64_t{12345})}, "12345", 0},
        {"string", "{0}", {Text("t\xc3\xa9xt")}, "t\xc3\xa9xt", 0},
        {"binary", "{0}", {Variant::Binary(bytes, 2)}, "<binary data>", 0},
        {"identifier", "{0}", {Variant::Identifier("name")}, "name", 0},
        {"bool", "{0}/{1}", {Variant(true), Variant(false)}, "true/false", 0},
        {"empty", "{0}", {Variant()}, "<void>", 0},
        {"raw word", "{0}", {Variant::Raw(7)}, "<unknown>", 0},
    });
}

// Signed values read as signed in every number path of the formatter; unsigned ones as unsigned,
// and "hex" shows the bit pattern.
TEST(MessageFormatTest, SixtyFourBitValuesKeepTheirSign) {
    // The most negative value has no positive counterpart in int64_t, so a formatter that simply
    // negated it to get the digits would overflow.
    const int64_t min = std::numeric_limits<int64_t>::min();
    // 18446744073709551611 is 2^64 - 5 and has the same bits as -5, so these two rows can both
    // pass only if the argument's type decides the sign. Hex ignores the sign: -2 becomes
    // FFFFFFFFFFFFFFFE.
    CheckTable({
        {"minus five", "{0}", {Variant(int64_t{-5})}, "-5", 0},
        {"most negative", "{0}", {Variant(min)}, "-9223372036854775808", 0},
        {"most positive", "{0}", {Variant(int64_t{9223372036854775807})}, "9223372036854775807", 0},
        {"unsigned max", "{0}", {Variant(uint64_t{18446744073709551615u})},
         "18446744073709551615", 0},
        {"unsigned with the bits of -5", "{0}", {Variant(uint64_t{18446744073709551611u})},
         "18446744073709551611", 0},
        {"number kind", "{0,number}", {Variant(int64_t{-1234})}, "-1234", 0},
        {"simple style", "{0,number,simple}", {Variant(int64_t{-42})}, "-42", 0},
        {"simple style of a 32-bit value", "{0,number,simple}", {Long(-7)}, "-7", 0},
        {"simple style unsigned 32-bit", "{0,number,simple}", {Variant(uint32_t{4294967295u})},
         "4294967295", 0},
        {"hex keeps the bit pattern", "{0,number,hex}", {Variant(int64_t{-2})},
         "FFFFFFFFFFFFFFFE", 0},
        {"within text", "a{0}b{1}c", {Variant(int64_t{-1}), Variant(uint64_t{1})}, "a-1b1c", 0},
    });
}

TEST(MessageFormatTest, KindsAndStyles) {
    // An unknown style falls back quietly to the default, so " hex" with its blank prints 255 in
    // decimal. An unknown or empty kind appends nothing and is reported. Kinds are trimmed before
    // the comparison and styles are not. Hex width follows the type: a 32-bit -1 gives eight
    // digits. With "integer", later segments are joined without their commas, so "0,0,0" becomes
    // the number pattern "000" and 7 prints as "007".
    CheckTable({
        {"hex", "0x{0,number,hex}", {Long(255)}, "0xFF", 0},
        {"hex of -1", "{0,number,hex}", {Long(-1)}, "FFFFFFFF", 0},
        {"style compared untrimmed", "{0,number, hex}", {Long(255)}, "255", 0},
        {"kind trimmed", "{0, number ,simple}", {Long(-1)}, "-1", 0},
        {"default style", "{0,number}", {Long(1234567)}, "1,234,567", 0},
        {"full is the default", "{0,number,full}", {Variant(0.5)}, "0.5", 0},
        {"integer style with a pattern",
         "{0,number,integer,000.00}",
         {Variant(3.14159)},
         "003.14",
         0},
        {"commas after the fourth run together", "{0,number,integer,0,0,0}", {Long(7)}, "007", 0},
        {"hex of a text appends nothing", "[{0,number,hex}]", {Text("x")}, "[]", 1},
        {"empty kind", "[{0,}]", {Long(1)}, "[]", 1},
        {"blank kind", "[{0, }]", {Long(1)}, "[]", 1},
        {"kind in another case", "[{0,Number}]", {Long(1)}, "[]", 1},
        {"unknown kind", "[{0,money,x}]", {Long(1)}, "[]", 1},
    });
}

TEST(MessageFormatTest, ChoiceForms) {
    // Items are separated by bars and tried from left to right. In each, the limit stands left of
    // the operator, so "0<disk" means 0 is less than the value. With 0 the first item matches,
    // with 3 the second, and with -3 neither, which leaves the two blanks around the placeholder.
    const char* source = "Source {0, choice, 0#partition|0<disk} with ID '{1}' is not found.";
    // A text argument is compared by its length: "proxy" counts as 5, so 0<5 holds and the nested
    // {1} is filled in. An empty text counts as 0 and drops the whole phrase.
    const char* connect = "Connect to '{0}'{1,choice,0< on {1}}";
    // Several operators in a row are alternatives, so "0<#" accepts 0 and anything above it.
    // Nested placeholders are filled in before the bars are looked at: "0#zero|1#{1}" with
    // "one|2#two" turns into three items, and the value 2 picks "two". An argument that is no
    // number is taken as 0 and reported once for each item tried, which is why the binary,
    // matching at the first item, counts 1 and the identifier, matching at the second, counts 2.
    CheckTable({
        {"choice equal",
         source,
         {Long(0), Text("7")},
         "Source partition with ID '7' is not found.",
         0},
        {"choice greater",
         source,
         {Long(3), Text("7")},
         "Source disk with ID '7' is not found.",
         0},
        {"choice nothing matches",
         source,
         {Long(-3), Text("7")},
         "Source  with ID '7' is not found.",
         0},
        {"text counts by its length, empty",
         connect,
         {Text("srv"), Text("")},
         "Connect to 'srv'",
         0},
        {"text counts by its length",
         connect,
         {Text("srv"), Text("proxy")},
         "Connect to 'srv' on proxy",
         0},
        {"less", "{0,choice,0>neg|0#zero|0<pos}", {Long(-5)}, "neg", 0},
        {"operators are alternatives, 0", "{0,choice,0<#nonneg|0>neg}", {Long(0)}, "nonneg", 0},
        {"operators are alternatives, 5", "{0,choice,0<#nonneg|0>neg}", {Long(5)}, "nonneg", 0},
        {"operators are alternatives, -1", "{0,choice,0<#nonneg|0>neg}", {Long(-1)}, "neg", 0},
        {"less-or-equal sign means equal", "{0,choice,2\u2264two|2<more}", {Long(2)}, "two", 0},
        {"a second < starts the text", "{0,choice,0<<b>}", {Long(1)}, "<b>", 0},
        {"# in the text", "{0,choice,1#a#b>c}", {Long(1)}, "a#b>c", 0},
        {"limit truncated toward zero", "{0,choice,1.9#one}", {Variant(1.0)}, "one", 0},
        {"a comma ends the style", "{0,choice,1,000#k}", {Long(1000)}, "", 0},
        {"unparsable limit is 0", "{0,choice,x#zero}", {Long(0)}, "zero", 0},
        {"ulong64 above the limit",
         "{0,choice,0<big}",
         {Variant(std::numeric_limits<uint64_t>::max())},
         "big",
         0},
        {"bool", "{0,choice,1#yes|0#no}", {Variant(false)}, "no", 0},
        {"literal text with pattern characters",
         "{0,choice,0<\uF800{a,b}|c\uF800}",
         {Long(1)},
         "{a,b}|c",
         0},
        {"bar in a nested argument splits the item",
         "{0,choice,0#zero|1#{1}}",
         {Long(2), Text("one|2#two")},
         "two",
         0},
        {"empty text on an empty output tries the next item",
         "{0,choice,0#|0#second}",
         {Long(0)},
         "second",
         0},
        {"a binary is no number",
         "[{0,choice,0#zero|1#one}]",
         {Variant::Binary("ab", 2)},
         "[zero]",
         1},
        {"an identifier is no number",
         "{0,choice,5#five|0#zero}",
         {Variant::Identifier("x")},
         "zero",
         2},
    });
}

TEST(MessageFormatTest, ConcordTwoForms) {
    // Here the limits are plural categories and not values. A count of 1 has category 0 and takes
    // the empty item; 0, 2, 5 and 1.5 have category 1 and take the "s".
    const char* files = "{0} file{0,concord,0#|1#s}";
    // Unlike choice, concord falls back to its last item when no limit matches: the value 1 has
    // category 0, neither 5 nor 6 fits, and "b" is written.
    CheckTable({
        {"one", files, {Long(1)}, "1 file", 0},
        {"zero", files, {Long(0)}, "0 files", 0},
        {"two", files, {Long(2)}, "2 files", 0},
        {"five", files, {Long(5)}, "5 files", 0},
        {"fraction", files, {Variant(1.5)}, "1.5 files", 0},
        {"no limit matches: the last item", "{0,concord,5#a|6#b}", {Long(1)}, "b", 0},
        {"nested placeholder in the text",
         "{0,concord,0#{1} item|1#{1} items}",
         {Long(3), Text("3")},
         "3 items",
         0},
    });
    EXPECT_EQ(Processor::PluralCategory(1), 0);
    // NaN compares unequal to 1 and so must land in the plural form too.
    for (double x : {0.0, 2.0, 5.0, 1.5, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(Processor::PluralCategory(x), 1) << x;
}

TEST(MessageFormatTest, ConcordThreeForms) {
    // A catalogue whose plural switch is 0 selects the three-form rule.
    auto result = TestSupport::RunInChild([] {
        // Installed before SetLanguage, so that the catalogue is already available when the
        // language is switched. The lambda captures nothing, which lets it serve as a plain
        // function pointer.
        Common::SetCatalogueMemberReader([](const char* name, uint32_t* length) -> unsigned char* {
            // Null tells the caller that there is no such member; the test catalogue is given out
            // under the one expected name.
            if (std::strcmp(name, Common::kCatalogueMemberName) != 0) return nullptr;
            std::ifstream in(THREE_FORMS_CATALOGUE, std::ios::binary);
            // The extra parentheses round the first argument stop the compiler from reading the
            // line as a function declaration.
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            // The vector is destroyed when the reader returns, so the bytes are copied into a heap
            // block that outlives the call.
            auto* block = new unsigned char[bytes.size()];
            std::memcpy(block, bytes.data(), bytes.size());
            *length = static_cast<uint32_t>(bytes.size());
            return block;
        });
        EXPECT_TRUE(Common::SetLanguage("xx"));
        // Confirms that the catalogue really took effect; otherwise the cases below would be
        // measured against the two-form rule.
        EXPECT_STREQ(Common::GetNarrowMessageText(Common::Msg::PluralRuleSwitch), "0");
        struct Case {
            double x;
            int32_t category;
        };
        // The sign is ignored, so -21 goes with 21. The last digit decides for 21, 22 and 104, but
        // 11, 12 and 111 go to category 2, so the last two digits have to be looked at first.
        // Fractions, NaN and the very large 1e12 get category 1, although 1e12 ends in zeros and 0
        // itself has category 2.
        const Case cases[] = {
            {1, 0},   {21, 0}, {-21, 0}, {2, 1},    {22, 1},
            {104, 1}, {5, 2},  {11, 2},  {12, 2},   {25, 2},
            {111, 2}, {0, 2},  {1.5, 1}, {1e12, 1}, {std::numeric_limits<double>::quiet_NaN(), 1}};
        for (const Case& c : cases) EXPECT_EQ(Processor::PluralCategory(c.x), c.category) << c.x;
        // 22 has category 1, which selects the item with limit 1.
        EXPECT_EQ(Format("{0} {0,concord,0#plik|1#pliki|2#plik\xc3\xb3w}", {Long(22)}), "22 pliki");
        EXPECT_EQ(Format("{0} {0,concord,0#plik|1#pliki|2#plik\xc3\xb3w}", {Long(25)}),
                  "25 plik\xc3\xb3w");
        EXPECT_EQ(Format("{0,concord,0#plik|1#pliki|2#plik\xc3\xb3w}", {Long(21)}), "plik");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(MessageFormatTest, Ellipsis) {
    // The maximum includes the three dots. With 10 there is room for 7 characters, "Hello w"; the
    // cut moves back to the word boundary after "Hello " and the result has 9 characters. With 16
    // the room is 13 and the cut falls after "Hello world ". A maximum of 3 leaves no room for
    // text, so the text stays whole, as it does without a maximum. Lengths count UTF-16 units: a
    // room of 5 would split the third letter outside the BMP, so two letters, 4 units, remain.
    CheckTable({
        {"last word boundary within the room",
         "{0,ellipsis,10}",
         {Text("Hello world again")},
         "Hello ...",
         0},
        {"maximum 3 leaves the text",
         "{0,ellipsis,3}",
         {Text("Hello world again")},
         "Hello world again",
         0},
        {"maximum of the text's length leaves it",
         "{0,ellipsis,17}",
         {Text("Hello world again")},
         "Hello world again",
         0},
        {"maximum one below cuts",
         "{0,ellipsis,16}",
         {Text("Hello world again")},
         "Hello world ...",
         0},
        {"no boundary: the first characters",
         "{0,ellipsis,8}",
         {Text("abcdefghijkl")},
         "abcde...",
         0},
        {"no boundary in letters outside the BMP: the pair the cut would split is kept whole",
         "{0,ellipsis,8}",
         {Text("\U0001D400\U0001D400\U0001D400\U0001D400\U0001D400\U0001D400")},
         "\U0001D400\U0001D400...",
         0},
        {"number argument as its text", "{0,ellipsis,5}", {Long(1234567)}, "1,...", 0},
        {"maximum read like atoi", "{0,ellipsis, 8px}", {Text("abcdefghijkl")}, "abcde...", 0},
        {"no maximum", "{0,ellipsis}", {Text("abcdefghijkl")}, "abcdefghijkl", 0},
    });
}

TEST(MessageFormatTest, PathEllipsis) {
    // The end of the path is kept and the head in front of the dots shrinks until the result fits.
    // "/home/.../docs/file.txt" has 23 units, so it passes at 23 but not at 22, where the head
    // becomes "/" and the result has 18 units. That shortest form is used even if it's longer than
    // the maximum. From three separators on the middle is replaced whatever the maximum, so
    // "/a/b/c" grows from 6 to 8 units. Beyond ten separators the rest belongs to the kept end.
    CheckTable({
        {"longest head that fits",
         "{0,path_ellipsis,30}",
         {Text("/home/user/docs/file.txt")},
         "/home/.../docs/file.txt",
         0},
        {"a candidate of exactly the maximum fits",
         "{0,path_ellipsis,23}",
         {Text("/home/user/docs/file.txt")},
         "/home/.../docs/file.txt",
         0},
        {"one less: the next head",
         "{0,path_ellipsis,22}",
         {Text("/home/user/docs/file.txt")},
         "/.../docs/file.txt",
         0},
        {"shorter head",
         "{0,path_ellipsis,20}",
         {Text("/home/user/docs/file.txt")},
         "/.../docs/file.txt",
         0},
        {"nothing fits: the shortest head",
         "{0,path_ellipsis,5}",
         {Text("/home/user/docs/file.txt")},
         "/.../docs/file.txt",
         0},
        {"two separators never change", "{0,path_ellipsis,3}", {Text("/usr/bin")}, "/usr/bin", 0},
        {"three separators always shortened",
         "{0,path_ellipsis,100}",
         {Text("/a/b/c")},
         "/a/.../c",
         0},
        {"backslashes are separators",
         "{0,path_ellipsis,100}",
         {Text("C:\\a\\b\\c")},
         "C:\\a\\...\\c",
         0},
        {"only ten separators recorded",
         "{0,path_ellipsis,1000}",
         {Text("/1/2/3/4/5/6/7/8/9/10/11/12")},
         "/1/2/3/4/5/6/7/.../9/10/11/12",
         0},
    });
}

TEST(MessageFormatTest, ConversionFailureOfTheEllipsisKindsPropagates) {
    // An error value can't be converted to text, which these two kinds need. Where choice reports
    // an unusable argument and carries on, the conversion exception here has to reach the caller.
    const Variant error(Common::Error(0x40001, u"x", ERROR_LOCATION()));
    for (const char* pattern : {"{0,ellipsis,5}", "{0,path_ellipsis,5}"}) {
        try {
            Format(pattern, {error});
            ADD_FAILURE() << pattern << " did not throw";
        } catch (const Variant::Error& e) {
            EXPECT_EQ(e.Code(), 0xF0001u);
        }
    }
}

TEST(MessageFormatTest, NestingIsBounded) {
    // Far deeper than any message: the scan neither overflows the stack nor loses the end.
    std::string deep = "{0,choice,0#";
    // The loops add as many closing braces as opening ones, so the brace appended after them is
    // the one that closes the choice.
    for (int i = 0; i < 5000; ++i) deep += "{0,";
    for (int i = 0; i < 5000; ++i) deep += "}";
    deep += "}";
    // Takes in whatever the formatter reports on the way; the number of reports isn't pinned.
    TestSupport::AssertionRecorder recorder;
    const std::string out = Format(deep.c_str(), {Long(0)});
    // The exact text is left open: reaching this line with some output is what counts.
    EXPECT_FALSE(out.empty());
}

TEST(MessageFormatTest, AppendsToItsOutput) {
    std::unique_ptr<Processor::MessageFormat> format = Processor::CreateMessageFormat();
    String out(u"> ");
    const Variant argument(u"x");
    // The return value is the length of the whole output and not of the added part: "> " holds 2
    // units and "x!" adds 2, which makes 4.
    EXPECT_EQ(format->Format(out, String(u"{0}!"), &argument, 1), 4);
    EXPECT_EQ(Utf8(out), "> x!");
    // The output may be the pattern itself.
    String same(u"{0}");
    // Appending changes the very string that is being read, so the formatter must not scan text it
    // has just added or hold on to storage that growth may replace.
    format->Format(same, same, &argument, 1);
    EXPECT_EQ(Utf8(same), "{0}x");
    // A negative count or null arguments mean none.
    String none;
    // With no arguments, both calls copy the placeholder through, hence "{0}{0}".
    format->Format(none, String(u"{0}"), &argument, -1);
    format->Format(none, String(u"{0}"), nullptr, 3);
    EXPECT_EQ(Utf8(none), "{0}{0}");
    // One formatter serves several calls.
    String again;
    // The text "x" counts as length 1: choice finds 0<1 and writes "a", and concord gets category
    // 0 and writes "b". The same result from the second call shows that nothing is left over from
    // the first.
    format->Format(again, String(u"{0,choice,0<a}{0,concord,0#b|1#c}"), &argument, 1);
    format->Format(again, String(u"{0,choice,0<a}{0,concord,0#b|1#c}"), &argument, 1);
    EXPECT_EQ(Utf8(again), "abab");
}

TEST(MessageFormatTest, BufferCapacityRules) {
    std::unique_ptr<Processor::MessageFormat> format = Processor::CreateMessageFormat();
    const Variant argument(u"abc");
    const char16_t pattern[] = u"[{0}]";  // 5 units formatted
    struct Case {
        int32_t capacity;
        bool copied;
        bool terminated;
    };
    // "[abc]" needs 5 units. With 4 nothing is copied, not even a part; with exactly 5 the text is
    // copied without a terminator; from 6 on a terminator follows. The return value is 5 in each
    // case, so a caller can compare it with the capacity to see whether the text fitted.
    for (const Case& c : {Case{4, false, false}, Case{5, true, false}, Case{6, true, true},
                          Case{0, false, false}}) {
        SCOPED_TRACE(c.capacity);
        char16_t buffer[8];
        // The filler makes untouched units visible, both when nothing is copied and behind the end
        // of the text.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(format->FormatToBuffer(buffer, c.capacity, pattern, -1, &argument, 1), 5);
        EXPECT_EQ(std::u16string(buffer, 5) == u"[abc]", c.copied);
        if (!c.copied) {
            EXPECT_EQ(buffer[0], u'#');
        }
        EXPECT_EQ(buffer[5] == 0, c.terminated);
        // Nothing may be written behind the terminator, even when the array still has space.
        EXPECT_EQ(buffer[6], u'#');
    }
    // A pattern length cuts the pattern; a null buffer only measures.
    char16_t buffer[8] = {};
    // Length 3 cuts the pattern down to "{0}", so "-tail" is never seen. A length of -1, as above,
    // means that the pattern runs to its terminator.
    EXPECT_EQ(format->FormatToBuffer(buffer, 8, u"{0}-tail", 3, &argument, 1), 3);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_EQ(format->FormatToBuffer(nullptr, 8, pattern, -1, &argument, 1), 5);
    // A null pattern formats to empty text. The terminator is still written, and it replaces the
    // "a" left by the earlier call.
    EXPECT_EQ(format->FormatToBuffer(buffer, 8, nullptr, -1, &argument, 1), 0);
    EXPECT_EQ(buffer[0], 0);
}

TEST(MessageFormatTest, InterfaceArgumentsShowTheirName) {
    // The three objects differ in what they give as a name: a text, a number and nothing. They
    // show as the name itself, as "<test object>" and as empty text.
    auto* named =
        new TextTest::TestObject(Variant(), new TextTest::TestProperty(Variant(u"disk0")));
    auto* numbered =
        new TextTest::TestObject(Variant(), new TextTest::TestProperty(Variant(int32_t{3})));
    auto* nameless = new TextTest::TestObject(Variant(), nullptr);
    // Declared before the inner block so that it outlives the variants that point to it.
    TextTest::TestOwner noHolder(0x777);
    {
        const std::vector<Variant> arguments = {
            Variant::Interface(named->Pointer(), &named->ownOwner),
            Variant::Interface(numbered->Pointer(), &numbered->ownOwner),
            Variant::Interface(nameless->Pointer(), &nameless->ownOwner),
            Variant::Interface(named->Pointer(), &noHolder),
            Variant::Interface(nullptr, &noHolder),
        };
        EXPECT_EQ(Format("{0}|{1}|{2}|{3}|{4}", arguments),
                  "disk0|<test object>||<unknown interface>|<unknown interface>");
        // The named-object interface is answered under another identifier and converted.
        EXPECT_EQ(named->genericOwner.conversions, 1);
        // One reference from creation and one for each of the two variants in the vector;
        // formatting must have given back whatever it took.
        EXPECT_EQ(named->RefCount(), 3);
    }
    for (TextTest::TestObject* object : {named, numbered, nameless}) {
        // The variants are gone at the end of the block, so just the creation reference is left,
        // and Release below drops it.
        EXPECT_EQ(object->RefCount(), 1);
        object->Release();
    }
}

TEST(MessageFormatTest, FormatMessageOfOneArgument) {
    EXPECT_EQ(Utf8(Processor::FormatMessage(String(u"<{0}>"), Variant(int32_t{1500}))), "<1,500>");
}

// Every message of the message list, filled with text arguments: formatting may report misuse
// or throw a conversion error, never crash or read outside its buffers.
TEST(MessageFormatTest, EveryMessageOfTheListFormats) {
    std::ifstream list(MESSAGE_LIST);
    ASSERT_TRUE(list) << MESSAGE_LIST;
    // Captures the index, the name and an optional "narrow " mark in front of the quoted text.
    // Lines of another shape are skipped.
    const std::regex line(R"(^(\d+) (\w+) (narrow )?".*$)");
    std::unique_ptr<Processor::MessageFormat> format = Processor::CreateMessageFormat();
    // The sets cover no arguments, a number-like text, a text full of pattern characters that must
    // not upset the scan, and a path long enough for the shortening kinds. Ten arguments serve the
    // placeholders {0} to {9}.
    const std::vector<std::vector<Variant>> argumentSets = {
        {},
        std::vector<Variant>(10, Variant(u"1")),
        std::vector<Variant>(10, Variant(u"a|b{0}\uF800,")),
        std::vector<Variant>(10, Variant(u"/usr/lib/x86_64-linux-gnu/file.so.1")),
    };
    TestSupport::AssertionRecorder recorder;
    int formatted = 0;
    std::string text;
    while (std::getline(list, text)) {
        std::smatch match;
        // Narrow messages are left out because GetMessageText, used below, returns 16-bit text.
        if (!std::regex_match(text, match, line) || match[3].matched) continue;
        const auto index = static_cast<uint32_t>(std::stoul(match[1]));
        const char16_t* pattern = Common::GetMessageText(Common::MessageId::FromIndex(index));
        ASSERT_NE(pattern, nullptr);
        for (const std::vector<Variant>& arguments : argumentSets) {
            // A new output for each set, since Format would otherwise append to the text of the
            // previous one.
            String out;
            try {
                format->Format(out, String(pattern), arguments.data(),
                               static_cast<int32_t>(arguments.size()));
            } catch (const Common::Error& error) {
                // Only a conversion the pattern's kind needs may fail.
                EXPECT_EQ(error.Code() >> 16, 0xFu) << match[2];
            }
        }
        ++formatted;
    }
    // Guards against an empty run: if the list's format changed and no line matched, the loop
    // would check nothing and still pass.
    EXPECT_GT(formatted, 50);
}

}  // namespace
