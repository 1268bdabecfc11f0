/*
 * Checks two ways of comparing units: AreEqual, which includes traits, and AreValuesEqual, which
 * leaves out the traits of the two outermost units but still sees those of nested ones. A table
 * gives the expected answer of both for each pair. The other tests read the accepts counter of the
 * test units to pin down how much a comparison visits before it can answer.
 */
#include "por/equality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_model.h"

namespace {

using namespace PorTest;
using Por::Util::AreEqual;
using Por::Util::AreValuesEqual;

struct Case {
    const char* what;
    UnitPtr left;
    UnitPtr right;
    // The two answers differ just in the rows where the outermost traits differ; there the values
    // are equal and the units are not.
    bool equal;        // AreEqual
    bool valuesEqual;  // AreValuesEqual
};

// Text and location come from the same expressions at each call, so errors made here are told
// apart by their code.
Common::Error Failure(uint32_t code) {
    return Common::Error(code, u"failed", ERROR_LOCATION());
}

TEST(PorEqualityTest, Cases) {
    // NaN is unequal to itself under ==, so the NaN row expects false although both units are
    // built from the same value.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Numbers are not converted between kinds: SDWord(-1) and DWord(4294967295) have the same 32
    // bits and still differ. Strings compare over their full length, so "ab" with 2 units differs
    // from "ab" plus U+0000 with 3; those rows pass the length explicitly because a constructor
    // from a bare pointer would stop at the zero. Properties and traits match in any order, array
    // elements by position.
    Case cases[] = {
        {"nil against nil", Nil(), Nil(), true, true},
        {"byte 5 against word 5", Byte(5), Word(5), false, false},
        {"dword 7 against qword 7", DWord(7), QWord(7), false, false},
        {"sdword -1 against dword 4294967295", SDWord(-1), DWord(4294967295u), false, false},
        {"integer against double", SDWord(1), Double(1.0), false, false},
        {"string against blob", Str(u"a"), Blob({'a', 0}), false, false},
        {"two NaN units", Double(nan), Double(nan), false, false},
        {"-0.0 against +0.0", Double(-0.0), Double(0.0), true, true},
        {"booleans", Bool(true), Bool(false), false, false},
        {"sqword", SQWord(-5), SQWord(-5), true, true},
        {"two empty blobs", Blob({}), Blob({}), true, true},
        {"blob {1,2} against {1,2,0}", Blob({1, 2}), Blob({1, 2, 0}), false, false},
        {"blobs by content", Blob({1, 2}), Blob({1, 3}), false, false},
        {"guids", GuidUnit({1, 2, 3, {4}}), GuidUnit({1, 2, 3, {4}}), true, true},
        {"guids differ in the last byte", GuidUnit({1, 2, 3, {4}}),
         GuidUnit({1, 2, 3, {4, 0, 0, 0, 0, 0, 0, 1}}), false, false},
        {"string ab against ab U+0000", Str(u"ab"), Str(std::u16string(u"ab\0", 3)), false, false},
        {"strings with U+0000 inside", Str(std::u16string(u"a\0b", 3)),
         Str(std::u16string(u"a\0c", 3)), false, false},
        {"two successes", Err({}), Err({}), true, true},
        {"errors of one code", Err(Failure(5)), Err(Failure(5)), true, true},
        {"errors of two codes", Err(Failure(5)), Err(Failure(6)), false, false},
        {"arrays [1,2] [1,2]", Arr(DWord(1), DWord(2)), Arr(DWord(1), DWord(2)), true, true},
        {"arrays [1,2] [2,1]", Arr(DWord(1), DWord(2)), Arr(DWord(2), DWord(1)), false, false},
        {"arrays [1,2] [1,2,3]", Arr(DWord(1), DWord(2)), Arr(DWord(1), DWord(2), DWord(3)), false,
         false},
        {"arrays [1,2,3] [1,2]", Arr(DWord(1), DWord(2), DWord(3)), Arr(DWord(1), DWord(2)), false,
         false},
        {"empty arrays", Arr(), Arr(), true, true},
        {"array elements compared with traits", Arr(With(DWord(1), Tr("x", Nil()))), Arr(DWord(1)),
         false, false},
        {"composites in any order", Comp(P("a", DWord(1)), P("b", DWord(2))),
         Comp(P("b", DWord(2)), P("a", DWord(1))), true, true},
        {"composite {a} against {a, b}", Comp(P("a", DWord(1))),
         Comp(P("a", DWord(1)), P("b", DWord(2))), false, false},
        {"composite {a, b} against {a}", Comp(P("a", DWord(1)), P("b", DWord(2))),
         Comp(P("a", DWord(1))), false, false},
        {"composite values differ", Comp(P("a", DWord(1))), Comp(P("a", DWord(2))), false, false},
        {"empty composites", Comp(), Comp(), true, true},
        {"a trait on one side", With(DWord(1), Tr("x", DWord(1))), DWord(1), false, true},
        {"traits in another order", With(DWord(1), Tr("x", DWord(1)), Tr("y", DWord(2))),
         With(DWord(1), Tr("y", DWord(2)), Tr("x", DWord(1))), true, true},
        {"namesakes matched by value", With(Nil(), Tr("x", DWord(1)), Tr("x", DWord(2))),
         With(Nil(), Tr("x", DWord(2)), Tr("x", DWord(1))), true, true},
        {"{x:1} against {x:1, x:2}", With(Nil(), Tr("x", DWord(1))),
         With(Nil(), Tr("x", DWord(1)), Tr("x", DWord(2))), false, true},
        {"{x:1, x:2} against {x:1}", With(Nil(), Tr("x", DWord(1)), Tr("x", DWord(2))),
         With(Nil(), Tr("x", DWord(1))), false, true},
        {"trait values compared with their own traits",
         With(Nil(), Tr("x", With(DWord(1), Tr("y", Nil())))), With(Nil(), Tr("x", DWord(1))),
         false, true},
        {"trait values of other kinds", With(Nil(), Tr("x", DWord(1))),
         With(Nil(), Tr("x", QWord(1))), false, true},
        {"a unit without a value against nil", NoValue(), Nil(), false, false},
    };
    for (Case& c : cases) {
        EXPECT_EQ(AreEqual(*c.left, *c.right), c.equal) << c.what;
        // The swapped call catches a comparison that looks for partners from one side only: {x:1}
        // finds its match in {x:1, x:2}, but the extra x:2 shows up only from the other side.
        EXPECT_EQ(AreEqual(*c.right, *c.left), c.equal) << c.what << " (swapped)";
        EXPECT_EQ(AreValuesEqual(*c.left, *c.right), c.valuesEqual) << c.what;
    }
}

TEST(PorEqualityTest, SameObjectIsEqualWithoutBeingRead) {
    const UnitPtr nan = Double(std::numeric_limits<double>::quiet_NaN());
    // A NaN differs from itself by value, so true can come only from recognising that both
    // arguments are one object. The zero count below confirms that the unit was not visited.
    EXPECT_TRUE(AreEqual(*nan, *nan));
    EXPECT_EQ(nan->accepts, 0);
    EXPECT_FALSE(AreValuesEqual(*nan, *nan));  // only the whole-unit test has the identity step
}

TEST(PorEqualityTest, DifferentKindsAreNotReadBeyondTheirKind) {
    const UnitPtr left = Arr(DWord(1));
    const UnitPtr right = Comp(P("a", DWord(1)));
    EXPECT_FALSE(AreEqual(*left, *right));
    // One Accept on each side is what it takes to learn the kinds. A higher count would mean that
    // a unit was visited again after array and composite had already been told apart.
    EXPECT_EQ(left->accepts, 1);
    EXPECT_EQ(right->accepts, 1);
}

TEST(PorEqualityTest, DifferentTraitsSkipTheValues) {
    const UnitPtr left = With(DWord(1), Tr("x", Nil()));
    const UnitPtr right = DWord(1);
    // The values are both DWord(1), so the trait alone makes the units differ. The zero counts
    // show that traits are compared first and that a mismatch ends the work before either value is
    // visited; swapping the two steps would break this test.
    EXPECT_FALSE(AreEqual(*left, *right));
    EXPECT_EQ(left->accepts, 0);
    EXPECT_EQ(right->accepts, 0);
}

}  // namespace
