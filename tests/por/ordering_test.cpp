/*
 * Checks the order of units through Compare, which gives -1, 0 or 1, and Less, which has to agree
 * with a result of -1. A table covers kinds, values, composites and traits one rule at a time. The
 * other tests cover NaN, an object compared with itself, how often a unit is read, and consistency
 * over generated units. The accepts counter in a unit tells whether a comparison looked at it.
 */
#include "por/ordering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "test_model.h"
#include "unit_generator.h"

namespace {

using namespace PorTest;
using Por::Util::Compare;
using Por::Util::Less;

// One comparison with its exact result. The row owns both units; the text is streamed into a
// failure to tell which row it was.
struct Case {
    const char* what;
    UnitPtr left;
    UnitPtr right;
    int32_t expected;
};

// The errors share their text and site, so two of them differ by code.
Common::Error Failure(uint32_t code) {
    return Common::Error(code, u"failed", ERROR_LOCATION());
}

// The kind is compared before the value and agrees with the kind index: DWord is 6 and QWord is 8,
// so DWord(1) comes before QWord(0). Traits come last and matter when the values tie: -0.0 and
// +0.0 tie, and then the extra trait x makes the left side greater. Traits equal on both sides
// cancel out: in {x:3, y:1} against {x:2, y:1} the y drops out and 3 against 2 gives 1.
TEST(PorOrderingTest, Cases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Arrays are ordered by count first, so [9] comes before [1, 1]. Blobs and strings go element
    // by element, and length decides when one is a prefix of the other. In composites a name
    // without a partner decides before the values do: {a:1, b:2} comes after {a:5} because of b.
    // Properties are paired by name, not by position: {a:1, b:9} against {b:0, a:2} compares a
    // first, 1 to 2, and gives -1.
    Case cases[] = {
        {"byte 5 before dword 1", Byte(5), DWord(1), -1},
        {"byte 200 before sbyte -1", Byte(200), SByte(-1), -1},
        {"qword 0 before sqword -7", QWord(0), SQWord(-7), -1},
        {"dword 1 before qword 0", DWord(1), QWord(0), -1},
        {"every integer before every double", SQWord(100), Double(-1e300), -1},
        {"double before string", Double(1.0), Str(u"1"), -1},
        {"anything before a composite", Arr(), Comp(), -1},
        {"composite after an error", Comp(), Err({}), 1},
        {"NaN against NaN", Double(nan), Double(nan), 1},
        {"NaN against 1.0", Double(nan), Double(1.0), 1},
        {"1.0 against NaN", Double(1.0), Double(nan), 1},
        {"-0.0 ties with +0.0", Double(-0.0), Double(0.0), 0},
        {"-0.0 and +0.0 then traits decide", With(Double(-0.0), Tr("x", Nil())), Double(0.0), 1},
        {"nil ties with nil", Nil(), Nil(), 0},
        {"two nils, traits decide", Nil(), With(Nil(), Tr("x", Nil())), -1},
        {"false before true", Bool(false), Bool(true), -1},
        {"signed order", SWord(-2), SWord(1), -1},
        {"unsigned order", Word(65535), Word(1), 1},
        {"sqword extremes", SQWord(std::numeric_limits<long long>::min()),
         SQWord(std::numeric_limits<long long>::max()), -1},
        {"blob {1,2} before {1,2,0}", Blob({1, 2}), Blob({1, 2, 0}), -1},
        {"blob {2} after {1,2,3}", Blob({2}), Blob({1, 2, 3}), 1},
        {"blob bytes unsigned", Blob({0xFF}), Blob({0x01}), 1},
        {"two empty blobs", Blob({}), Blob({}), 0},
        {"guid first field decides", GuidUnit({2, 0, 0, {0}}), GuidUnit({1, 9, 9, {9}}), 1},
        {"guid second field decides", GuidUnit({1, 1, 9, {9}}), GuidUnit({1, 2, 0, {0}}), -1},
        {"guid third field decides", GuidUnit({1, 1, 2, {0}}), GuidUnit({1, 1, 1, {9}}), 1},
        {"guid bytes decide last", GuidUnit({1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0xFF}}),
         GuidUnit({1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 1}}), 1},
        {"string ab before abc", Str(u"ab"), Str(u"abc"), -1},
        {"string B before a", Str(u"B"), Str(u"a"), -1},
        {"string e-acute after z", Str(u"\u00e9"), Str(u"z"), 1},
        {"empty string first", Str(u""), Str(u"\u0001"), -1},
        {"surrogate unit before U+E000", Str(u"\U00010000"), Str(u"\ue000"), -1},
        {"errors by code", Err(Failure(5)), Err(Failure(6)), -1},
        {"error against success", Err(Failure(5)), Err({}), 1},
        {"array [9] before [1, 1]", Arr(DWord(9)), Arr(DWord(1), DWord(1)), -1},
        {"array [1, 2] before [1, 3]", Arr(DWord(1), DWord(2)), Arr(DWord(1), DWord(3)), -1},
        {"two empty arrays", Arr(), Arr(), 0},
        {"array elements with traits", Arr(With(DWord(1), Tr("x", Nil()))), Arr(DWord(1)), 1},
        {"{a:1, b:2} after {a:5}", Comp(P("a", DWord(1)), P("b", DWord(2))), Comp(P("a", DWord(5))),
         1},
        {"{a:1} before {a:5}", Comp(P("a", DWord(1))), Comp(P("a", DWord(5))), -1},
        {"{a:1, c:0} after {a:1, b:0}", Comp(P("a", DWord(1)), P("c", DWord(0))),
         Comp(P("a", DWord(1)), P("b", DWord(0))), 1},
        {"{} before {a:1}", Comp(), Comp(P("a", DWord(1))), -1},
        {"first unequal pair decides", Comp(P("a", DWord(1)), P("b", DWord(9))),
         Comp(P("b", DWord(0)), P("a", DWord(2))), -1},
        {"unmatched empty name counts as none", Comp(P("a", DWord(1)), P("", DWord(0))),
         Comp(P("a", DWord(5))), -1},
        {"unmatched owned name", Comp(P(Por::Name(std::string("zz")), DWord(0))),
         Comp(P("b", DWord(0))), 1},
        {"{x:1} after no traits", With(Nil(), Tr("x", DWord(1))), Nil(), 1},
        {"no traits before {x:1}", Nil(), With(Nil(), Tr("x", DWord(1))), -1},
        {"{x:1} before {x:2}", With(Nil(), Tr("x", DWord(1))), With(Nil(), Tr("x", DWord(2))), -1},
        {"{x:1} before {y:1}", With(Nil(), Tr("x", DWord(1))), With(Nil(), Tr("y", DWord(1))), -1},
        {"{x:1, x:2} against {x:1}", With(Nil(), Tr("x", DWord(1)), Tr("x", DWord(2))),
         With(Nil(), Tr("x", DWord(1))), 1},
        {"{x:1} against {x:1, x:2}", With(Nil(), Tr("x", DWord(1))),
         With(Nil(), Tr("x", DWord(1)), Tr("x", DWord(2))), -1},
        {"{x:3, y:1} against {x:2, y:1}", With(Nil(), Tr("x", DWord(3)), Tr("y", DWord(1))),
         With(Nil(), Tr("x", DWord(2)), Tr("y", DWord(1))), 1},
        {"same traits tie", With(Nil(), Tr("x", DWord(3))), With(Nil(), Tr("x", DWord(3))), 0},
        // Of the unmatched traits, only the first name counts, at its smallest value.
        {"{a:5, b:1} against {a:7}", With(Nil(), Tr("a", DWord(5)), Tr("b", DWord(1))),
         With(Nil(), Tr("a", DWord(7))), -1},
        {"{a:7} against {a:5, b:1}", With(Nil(), Tr("a", DWord(7))),
         With(Nil(), Tr("a", DWord(5)), Tr("b", DWord(1))), 1},
        {"{a:5, a:9} against {a:7}", With(Nil(), Tr("a", DWord(5)), Tr("a", DWord(9))),
         With(Nil(), Tr("a", DWord(7))), -1},
        {"{a:1, c:1} against {b:1, c:1}", With(Nil(), Tr("a", DWord(1)), Tr("c", DWord(1))),
         With(Nil(), Tr("b", DWord(1)), Tr("c", DWord(1))), -1},
    };
    for (Case& c : cases) {
        EXPECT_EQ(Compare(*c.left, *c.right), c.expected) << c.what;
        // Ties and the NaN rows, whose expected result is 1, must both make Less false.
        EXPECT_EQ(Less(*c.left, *c.right), c.expected == -1) << c.what;
    }
}

// Compare gives 1 in both directions for NaN, so Less is false both ways. Seen through Less, NaN
// would tie with 1.0 and 2.0 alike although these two differ. Sorting algorithms need ties to be
// transitive, so units passed to them must not hold NaN.
TEST(PorOrderingTest, NanIsNeverLess) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const UnitPtr a = Double(nan);
    const UnitPtr b = Double(nan);
    const UnitPtr one = Double(1.0);
    EXPECT_FALSE(Less(*a, *b));
    EXPECT_FALSE(Less(*b, *a));
    EXPECT_FALSE(Less(*a, *one));
    EXPECT_FALSE(Less(*one, *a));
    EXPECT_EQ(Compare(*one, *a), 1);
}

TEST(PorOrderingTest, SameObjectIsNotRead) {
    const UnitPtr nan = Double(std::numeric_limits<double>::quiet_NaN());
    // Two separate NaN units give 1, but one object against itself gives 0: identity is settled
    // before the value is read, as the counter of 0 confirms.
    EXPECT_EQ(Compare(*nan, *nan), 0);
    EXPECT_FALSE(Less(*nan, *nan));
    EXPECT_EQ(nan->accepts, 0);
}

TEST(PorOrderingTest, DifferentCountsReadNoElement) {
    const UnitPtr left = Arr(DWord(1));
    const UnitPtr right = Arr(DWord(1), DWord(2));
    EXPECT_EQ(Compare(*left, *right), -1);
    // The sizes 1 and 2 settle the result, and one read of the array unit is enough to learn its
    // kind and size. Elements have counters of their own, apart from this one.
    EXPECT_EQ(left->accepts, 1);
}

TEST(PorOrderingTest, GeneratedUnitsAreOrderedConsistently) {
    // The fixed seed gives the same number sequence in each run, so the index in a failure message
    // can be traced again.
    std::mt19937 random(2024);
    std::vector<UnitPtr> units;
    for (int i = 0; i < 1000; ++i) units.push_back(RandomUnit(random, 4, false));
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty vector.
    for (size_t i = 0; i + 1 < units.size(); ++i) {
        const int32_t c = Compare(*units[i], *units[i + 1]);
        // Swapping the operands must flip the sign. Two distinct NaN units could not pass, since
        // both directions give 1.
        EXPECT_EQ(c, -Compare(*units[i + 1], *units[i])) << i;
        EXPECT_EQ(Less(*units[i], *units[i + 1]), c == -1) << i;
    }
    // Borrowed pointers are sorted while units stays the owner, so units must not lose elements as
    // long as sorted is in use.
    std::vector<const Por::View::Unit*> sorted;
    for (const UnitPtr& u : units) sorted.push_back(u.get());
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const Por::View::Unit* a, const Por::View::Unit* b) { return Less(*a, *b); });
    // Neighbours may tie, as equal units can be generated, but none may compare as greater than
    // its successor. An order with a cycle could surface here.
    for (size_t i = 0; i + 1 < sorted.size(); ++i)
        EXPECT_LE(Compare(*sorted[i], *sorted[i + 1]), 0) << i;
}

}  // namespace
