/*
 * Checks the text dump of a unit tree against whole strings, so that spaces, line ends and order
 * all count. Dump runs PrintUnit into a string stream, and Chain builds linked errors with known
 * site numbers so that the printed LineTag can be predicted. The tests cover the layout of the
 * kinds, the one-line mode, the end of an error chain and a stream whose format was set
 * beforehand.
 */
#include "por/print_unit.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "test_model.h"

namespace {

using namespace PorTest;

// The indent goes before each line, the first included; the defaults give the multi-line form
// without a prefix.
std::string Dump(const Unit& unit, const std::string& indent = "", bool newline = true) {
    std::ostringstream out;
    Por::Util::PrintUnit(unit, indent, out, newline);
    return out.str();
}

// An error of one record per code, the first code at the head, with fixed sites.
Common::Error Chain(std::initializer_list<std::pair<uint32_t, const char16_t*>> records) {
    Common::Error chain;
    // Starts one past the last site and counts down in the loop. With four records it starts at
    // 0x1f44, the tail gets 0x1f43 and the head 0x1f40, so the tags rise by one per level in the
    // output.
    uint64_t site = 0x1f40 + records.size();
    // Runs from tail to head, because each new record takes the finished rest of the chain as its
    // cause.
    for (auto it = std::rbegin(records); it != std::rend(records); ++it) {
        Common::Error record(it->first, it->second,
                             Common::ErrorLocation{--site, "file.cpp", "Function", 1});
        // On the first pass chain is still a success, so the tail gets no cause.
        if (!chain.IsSuccess()) record.SetCause(chain);
        chain = record;
    }
    return chain;
}

// A unit's traits come before its properties, in brackets, and each level adds two spaces. The
// scalar names in parentheses depend on the C++ type: j for unsigned int, x for long long.
TEST(PorPrintUnitTest, WorkedExample) {
    const UnitPtr root = With(Comp(P("User", Str(u"bob")), P("Ports", Arr(DWord(80), DWord(443))),
                                   P("Count", SQWord(-2))),
                              Tr("Is", Str(u"Obscured")));
    EXPECT_EQ(Dump(*root),
              "Root (Composite)\n"
              "  [Is (Common::String) = Obscured]\n"
              "  User (Common::String) = bob\n"
              "  Ports (Array)\n"
              "    0 (j) = 80\n"
              "    1 (j) = 443\n"
              "  Count (x) = -2\n");
}

// A trait stays on one line even when newline is true, but its nested indentation remains: P is
// two levels down and has four spaces before it. With newline false the whole dump is treated this
// way and has no final line end.
TEST(PorPrintUnitTest, Golden) {
    struct Case {
        const char* what;
        UnitPtr unit;
        std::string indent;
        bool newline;
        std::string expected;
    };
    // Among the details fixed here: Byte and SByte print as numbers, not characters; a string ends
    // at its first U+0000; GUID fields are zero-padded, so 0xA prints as 000A; an error with a
    // null message has no Message part; and the causes of an error come before its traits.
    Case cases[] = {
        {"nil root", Nil(), "", true, "Root (NIL)\n"},
        {"composite-valued trait on one line", With(Nil(), Tr("T", Comp(P("P", SDWord(5))))), "",
         true, "Root (NIL)\n  [T (Composite)    P (i) = 5  ]\n"},
        {"array-valued trait on one line", With(Nil(), Tr("T", Arr(Byte(1)))), "", true,
         "Root (NIL)\n  [T (Array)    0 (h) = 1  ]\n"},
        {"newline false gives one line",
         With(Comp(P("a", Bool(true)), P("b", Arr(Word(1)))), Tr("t", Nil())), "", false,
         "Root (Composite)  [t (NIL)]  a (b) = 1  b (Array)    0 (t) = 1"},
        {"indent before every line", Comp(P("a", Arr(SWord(-3)))), "> ", true,
         "> Root (Composite)\n>   a (Array)\n>     0 (s) = -3\n"},
        {"doubles", Arr(Double(0.1), Double(1.0 / 3), Double(1e20), Double(-0.0)), "", true,
         "Root (Array)\n  0 (d) = 0.1\n  1 (d) = 0.3333333333333333\n  2 (d) = 1e+20\n"
         "  3 (d) = -0\n"},
        {"integers",
         Arr(Byte(200), SByte(-1), Bool(true), Bool(false), DWord(4294967295u),
             SDWord(-2147483647 - 1), QWord(18446744073709551615ull),
             SQWord(-9223372036854775807LL - 1)),
         "", true,
         "Root (Array)\n  0 (h) = 200\n  1 (a) = -1\n  2 (b) = 1\n  3 (b) = 0\n"
         "  4 (j) = 4294967295\n  5 (i) = -2147483648\n  6 (y) = 18446744073709551615\n"
         "  7 (x) = -9223372036854775808\n"},
        {"string cut at U+0000", Str(std::u16string(u"ab\0cd", 5)), "", true,
         "Root (Common::String) = ab\n"},
        {"string in UTF-8", Str(u"\u00e9\U0001F600"), "", true,
         "Root (Common::String) = \xc3\xa9\xf0\x9f\x98\x80\n"},
        {"empty blob", Blob({}), "", true, "Root (Blob) Size = 0\n"},
        {"blob", Blob({1, 2, 3}), "", true, "Root (Blob) Size = 3\n"},
        {"guid", GuidUnit({0x1234abcd, 0x00ef, 0xA, {1, 2, 3, 4, 5, 6, 7, 0xff}}), "", true,
         "Root (Common::Guid) = 1234ABCD-00EF-000A-0102-0304050607FF\n"},
        {"empty composite and array", Comp(P("c", Comp()), P("a", Arr())), "", true,
         "Root (Composite)\n  c (Composite)\n  a (Array)\n"},
        {"success error", Err({}), "", true, "Root (Common::Error) Code = 0 LineTag = 0\n"},
        {"error property with three causes",
         Comp(P("E", Err(Chain({{5, u"Failed."}, {7, nullptr}, {8, u"Deeper."}, {9, nullptr}})))),
         "", true,
         "Root (Composite)\n"
         "  E (Common::Error) Code = 5 LineTag = 1f40 Message = Failed.\n"
         "    (SubError) Code = 7 LineTag = 1f41\n"
         "      (SubError) Code = 8 LineTag = 1f42 Message = Deeper.\n"
         "        (SubError) Code = 9 LineTag = 1f43\n"},
        {"an error with traits", With(Err(Chain({{5, nullptr}, {6, nullptr}})), Tr("x", Nil())), "",
         true,
         "Root (Common::Error) Code = 5 LineTag = 1f40\n"
         "  (SubError) Code = 6 LineTag = 1f41\n"
         "  [x (NIL)]\n"},
    };
    for (Case& c : cases) EXPECT_EQ(Dump(*c.unit, c.indent, c.newline), c.expected) << c.what;
}

TEST(PorPrintUnitTest, CauseOfCodeZeroEndsTheChain) {
    Common::Error head(5, u"Failed.", Common::ErrorLocation{0x1f40, "f", "F", 1});
    // Allocated directly, with the kind of head's record, to get a real record whose code is 0.
    Common::ErrorRecord* zero = Common::AllocateErrorRecord(
        sizeof(Common::ErrorRecord), 0, head.Record()->kind, Common::ErrorLocation{1, "f", "F", 1});
    Common::Error zeroCause = Common::Error::FromRecord(zero);
    // The chain is now 5, 0, 9 once head is linked. Printing stops at the 0, so the 9 behind it
    // must not appear either.
    zeroCause.SetCause(Common::Error(9, u"hidden", ERROR_LOCATION()));
    head.SetCause(zeroCause);
    EXPECT_EQ(Dump(*Err(head)), "Root (Common::Error) Code = 5 LineTag = 1f40 Message = Failed.\n");
}

// The stream arrives in hex with precision 3. Still, 255 must print in decimal and 0.123456 in
// full, where precision 3 would give 0.123, and both settings must be back afterwards.
TEST(PorPrintUnitTest, StreamFormatIsUnchanged) {
    std::ostringstream out;
    out.setf(std::ios::hex, std::ios::basefield);
    out.precision(3);
    Por::Util::PrintUnit(*Arr(DWord(255), Double(0.123456), Err(Chain({{5, nullptr}}))), "", out,
                         true);
    EXPECT_EQ(out.str(),
              "Root (Array)\n  0 (j) = 255\n  1 (d) = 0.123456\n"
              "  2 (Common::Error) Code = 5 LineTag = 1f40\n");
    EXPECT_EQ(out.flags() & std::ios::basefield, std::ios::hex);
    EXPECT_EQ(out.precision(), 3);
}

}  // namespace
