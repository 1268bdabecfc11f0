/*
 * Checks the matching of a source unit against a pattern, where the pattern is itself a unit and
 * its traits act as operators. The first test pins the operator table that maps trait names to
 * handlers. The second runs source and pattern pairs through MatchUnit and compares the yes or no
 * answer. The third feeds it malformed patterns and operands, which must raise a module error
 * instead of answering no. Small helpers build the patterns, so each table row reads as one rule.
 */
#include "por/unit_match.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "por/module_error.h"
#include "support/thrown.h"
#include "test_model.h"

namespace {

using namespace PorTest;

// A pattern of the kind of proto with one operator trait.
UnitPtr Op(UnitPtr proto, Por::Name op, UnitPtr operand) {
    // The prototype supplies the kind the source must have. For a scalar its value no longer
    // counts once a trait is present: DWord(7) with "AnyValue" accepts a source of 8.
    return With(std::move(proto), Tr(std::move(op), std::move(operand)));
}
UnitPtr Range(UnitPtr from, UnitPtr to) {
    // "From" and "To" are the names Between looks up. Both ends are included, so 1 to 5 accepts 1
    // and 5 and refuses 0 and 6.
    return Comp(P("From", std::move(from)), P("To", std::move(to)));
}
UnitPtr Entry(const char16_t* key, UnitPtr value) {
    // One element of a map-like array: "first" holds the key and "second" the value. Between can
    // read its bounds from an array of these as well as from a composite.
    return Comp(P("first", Str(key)), P("second", std::move(value)));
}
UnitPtr Searchable(UnitPtr array) {
    // This marks a source array. On a pattern the same trait is an error, since "Searchable" is
    // not in the operator table.
    return With(std::move(array), Tr("Searchable", Nil()));
}

// The names are in byte order, where a prefix comes first: "Greater" before "GreaterEqual", and
// "In" before "IncludedInArray". A new operator needs its place in this list and a new count
// below.
TEST(PorUnitMatchTest, TableHoldsTheOperatorsInNameOrder) {
    const char* const expected[] = {
        "AnyValue", "Between",      "DirectRelative",  "EqualValue", "ForeignKey",
        "Greater",  "GreaterEqual", "HasIntersection", "In",         "IncludedInArray",
        "Is",       "Less",         "LessEqual",       "Like",       "Not",
        "Or",       "PrimaryKey",   "Source",          "ValueIn",    "ValueIncludedInArray"};
    const Por::Detail::PatternTable& table = Por::Detail::GetPatternTable();
    // An assertion that ends the test, because the loop indexes the expected names by table
    // position and a longer table would run past their end.
    ASSERT_EQ(table.size(), 20u);
    size_t i = 0;
    for (const auto& [name, handler] : table) {
        EXPECT_STREQ(name.Text(), expected[i]);
        // The table's names refer to text they do not own, so that text has to live as long as the
        // table.
        EXPECT_FALSE(name.OwnsText());
        // The hash covers the terminating null too, so "In" is hashed as three characters.
        EXPECT_EQ(
            name.Hash(),
            Por::TraitNameHash(expected[i], static_cast<int32_t>(std::strlen(expected[i]) + 1)));
        EXPECT_NE(handler, nullptr);
        ++i;
    }
}

// A nil pattern without traits matches any source. Another scalar pattern without traits needs
// equal kind and value, and ignores the source's traits. With traits, each operator must accept,
// and kinds must agree: a signed 5 is not "Greater" than an unsigned 3. A composite pattern then
// matches each of its properties against the first source property of that name, so {a:2, a:1}
// fails against {a:1}. Extra source properties do no harm.
TEST(PorUnitMatchTest, Cases) {
    struct Case {
        const char* what;
        // Source, Is, PrimaryKey and ForeignKey test the source's trait of the same name, not its
        // value. Source with an "AnyValue" operand asks only that the trait is there.
        UnitPtr source;
        // In and IncludedInArray compare traits along with the value, while ValueIn and
        // ValueIncludedInArray ignore them: a 5 carrying trait "x" fails In [5] but passes ValueIn
        // [5].
        UnitPtr pattern;
        bool matches;
    };
    // In Like, "%" takes any run, even an empty one, and "_" exactly one character: "a%c_" accepts
    // "ac1" but not "abc", which has nothing left after the c. On a searchable array one matching
    // string is enough and other kinds are passed over. DirectRelative is a case-sensitive prefix
    // test. An empty or non-array Or accepts the source. In the last row 1 is not greater than 9,
    // so matching ends before the unregistered trait is looked up.
    Case cases[] = {
        {"nil pattern matches a composite", Comp(P("a", DWord(1))), Nil(), true},
        {"nil pattern matches a dword", DWord(5), Nil(), true},
        {"AnyValue on nil", Nil(), Op(Nil(), "AnyValue", Nil()), true},
        {"AnyValue needs the kind", DWord(1), Op(Nil(), "AnyValue", Nil()), false},
        {"Greater dword", DWord(5), Op(DWord(0), "Greater", DWord(3)), true},
        {"Greater not met", DWord(3), Op(DWord(0), "Greater", DWord(3)), false},
        {"Greater with an sdword source", SDWord(5), Op(DWord(0), "Greater", DWord(3)), false},
        {"Greater with an sdword operand", DWord(5), Op(DWord(0), "Greater", SDWord(3)), false},
        {"GreaterEqual", DWord(3), Op(DWord(0), "GreaterEqual", DWord(3)), true},
        {"GreaterEqual kinds differ", DWord(3), Op(DWord(0), "GreaterEqual", QWord(3)), false},
        {"Less", DWord(2), Op(DWord(0), "Less", DWord(3)), true},
        {"Less not met", DWord(3), Op(DWord(0), "Less", DWord(3)), false},
        {"LessEqual", DWord(3), Op(DWord(0), "LessEqual", DWord(3)), true},
        {"LessEqual not met", DWord(4), Op(DWord(0), "LessEqual", DWord(3)), false},
        {"traitless pattern by value", DWord(7), DWord(7), true},
        {"traitless pattern other value", DWord(8), DWord(7), false},
        {"traitless pattern other kind", QWord(7), DWord(7), false},
        {"traitless pattern ignores source traits", With(DWord(7), Tr("x", Nil())), DWord(7), true},
        {"value ignored once traits", DWord(8), Op(DWord(7), "AnyValue", Nil()), true},
        {"EqualValue", DWord(5), Op(DWord(0), "EqualValue", DWord(5)), true},
        {"EqualValue ignores traits", With(DWord(5), Tr("x", Nil())),
         Op(DWord(0), "EqualValue", DWord(5)), true},
        {"Between 0", DWord(0), Op(DWord(0), "Between", Range(DWord(1), DWord(5))), false},
        {"Between 1", DWord(1), Op(DWord(0), "Between", Range(DWord(1), DWord(5))), true},
        {"Between 3", DWord(3), Op(DWord(0), "Between", Range(DWord(1), DWord(5))), true},
        {"Between 5", DWord(5), Op(DWord(0), "Between", Range(DWord(1), DWord(5))), true},
        {"Between 6", DWord(6), Op(DWord(0), "Between", Range(DWord(1), DWord(5))), false},
        {"Between over a map-like operand", DWord(3),
         Op(DWord(0), "Between", Arr(Entry(u"From", DWord(1)), Entry(u"To", DWord(5)))), true},
        {"Between source of another kind", QWord(3),
         Op(QWord(0), "Between", Range(DWord(1), DWord(5))), false},
        {"Like a%c_ abcd", Str(u"abcd"), Op(Str(u""), "Like", Str(u"a%c_")), true},
        {"Like a%c_ ac1", Str(u"ac1"), Op(Str(u""), "Like", Str(u"a%c_")), true},
        {"Like a%c_ abc", Str(u"abc"), Op(Str(u""), "Like", Str(u"a%c_")), false},
        {"Like empty operand", Str(u"anything"), Op(Str(u""), "Like", Str(u"")), true},
        {"Like searchable array", Searchable(Arr(Str(u"zz"), DWord(1), Str(u"abcd"))),
         Op(Arr(), "Like", Str(u"a%c_")), true},
        {"Like searchable array without a match", Searchable(Arr(Str(u"zz"), DWord(1))),
         Op(Arr(), "Like", Str(u"a%c_")), false},
        {"Like array not searchable", Arr(Str(u"abcd")), Op(Arr(), "Like", Str(u"a%c_")), false},
        {"DirectRelative ab", Str(u"ab"), Op(Str(u""), "DirectRelative", Str(u"ab")), true},
        {"DirectRelative abc", Str(u"abc"), Op(Str(u""), "DirectRelative", Str(u"ab")), true},
        {"DirectRelative a", Str(u"a"), Op(Str(u""), "DirectRelative", Str(u"ab")), false},
        {"DirectRelative Ab", Str(u"Ab"), Op(Str(u""), "DirectRelative", Str(u"ab")), false},
        {"DirectRelative empty operand", Str(u"x"), Op(Str(u""), "DirectRelative", Str(u"")), true},
        {"DirectRelative non-string source", DWord(1), Op(DWord(0), "DirectRelative", Str(u"")),
         false},
        {"Or with []", DWord(5), Op(DWord(0), "Or", Arr()), true},
        {"Or with a non-array", DWord(5), Op(DWord(0), "Or", Nil()), true},
        {"Or first", DWord(4), Op(DWord(0), "Or", Arr(DWord(4), Op(DWord(0), "Greater", DWord(4)))),
         true},
        {"Or second", DWord(5),
         Op(DWord(0), "Or", Arr(DWord(4), Op(DWord(0), "Greater", DWord(4)))), true},
        {"Or neither", DWord(3),
         Op(DWord(0), "Or", Arr(DWord(4), Op(DWord(0), "Greater", DWord(4)))), false},
        {"Not", DWord(5), Op(DWord(0), "Not", DWord(5)), false},
        {"Not met", DWord(6), Op(DWord(0), "Not", DWord(5)), true},
        {"Source with AnyValue", With(DWord(1), Tr("Source", Str(u"x"))),
         Op(DWord(0), "Source", Op(Nil(), "AnyValue", Nil())), true},
        {"Source with AnyValue, none", DWord(1),
         Op(DWord(0), "Source", Op(Nil(), "AnyValue", Nil())), false},
        {"Source by value", With(DWord(1), Tr("Source", Str(u"x"))),
         Op(DWord(0), "Source", Str(u"x")), true},
        {"Source other value", With(DWord(1), Tr("Source", Str(u"x"))),
         Op(DWord(0), "Source", Str(u"y")), false},
        {"Is", With(Comp(), Tr("Is", Str(u"Type"))), Op(Comp(), "Is", Str(u"Type")), true},
        {"Is other", With(Comp(), Tr("Is", Str(u"Type"))), Op(Comp(), "Is", Str(u"Other")), false},
        {"PrimaryKey", With(DWord(1), Tr("PrimaryKey", DWord(1))),
         Op(DWord(0), "PrimaryKey", DWord(1)), true},
        {"PrimaryKey missing", DWord(1), Op(DWord(0), "PrimaryKey", DWord(1)), false},
        {"ForeignKey", With(DWord(1), Tr("ForeignKey", DWord(2))),
         Op(DWord(0), "ForeignKey", DWord(2)), true},
        {"ForeignKey other", With(DWord(1), Tr("ForeignKey", DWord(2))),
         Op(DWord(0), "ForeignKey", DWord(1)), false},
        {"composite {a:1} on {a:1, b:2}", Comp(P("a", DWord(1)), P("b", DWord(2))),
         Comp(P("a", DWord(1))), true},
        {"composite {a:1} on {b:2}", Comp(P("b", DWord(2))), Comp(P("a", DWord(1))), false},
        {"composite {a:1} on {a:2}", Comp(P("a", DWord(2))), Comp(P("a", DWord(1))), false},
        {"only the first source a is tried", Comp(P("a", DWord(2)), P("a", DWord(1))),
         Comp(P("a", DWord(1))), false},
        {"the first source a matches", Comp(P("a", DWord(1)), P("a", DWord(2))),
         Comp(P("a", DWord(1))), true},
        {"empty composite pattern", Comp(P("z", Nil())), Comp(), true},
        {"composite pattern after its traits", With(Comp(P("a", DWord(1))), Tr("Is", Str(u"T"))),
         Op(Comp(P("a", Op(DWord(0), "Greater", DWord(0)))), "Is", Str(u"T")), true},
        {"composite of another kind", DWord(1), Comp(), false},
        {"In", DWord(5), Op(DWord(0), "In", Arr(DWord(1), DWord(5))), true},
        {"In missing", DWord(6), Op(DWord(0), "In", Arr(DWord(1), DWord(5))), false},
        {"In compares traits", With(DWord(5), Tr("x", Nil())), Op(DWord(0), "In", Arr(DWord(5))),
         false},
        {"In with a non-array operand", DWord(5), Op(DWord(0), "In", DWord(5)), false},
        {"ValueIn ignores traits", With(DWord(5), Tr("x", Nil())),
         Op(DWord(0), "ValueIn", Arr(DWord(5))), true},
        {"ValueIn missing", DWord(4), Op(DWord(0), "ValueIn", Arr(DWord(5))), false},
        {"IncludedInArray", Arr(DWord(1), DWord(5)), Op(Arr(), "IncludedInArray", DWord(5)), true},
        {"IncludedInArray compares traits", Arr(DWord(5)),
         Op(Arr(), "IncludedInArray", With(DWord(5), Tr("x", Nil()))), false},
        {"ValueIncludedInArray", Arr(DWord(5)),
         Op(Arr(), "ValueIncludedInArray", With(DWord(5), Tr("x", Nil()))), true},
        {"ValueIncludedInArray missing", Arr(DWord(4)), Op(Arr(), "ValueIncludedInArray", DWord(5)),
         false},
        {"HasIntersection", Arr(DWord(1), DWord(2)),
         Op(Arr(), "HasIntersection", Arr(DWord(3), DWord(2))), true},
        {"HasIntersection none", Arr(DWord(1), DWord(2)),
         Op(Arr(), "HasIntersection", Arr(DWord(3))), false},
        {"an operator that fails stops before an unknown trait", DWord(1),
         With(DWord(0), Tr("Greater", DWord(9)), Tr("Searchable", Nil())), false},
    };
    // The label is streamed into the failure message, and a failed row does not stop the ones
    // after it.
    for (Case& c : cases) EXPECT_EQ(Por::MatchUnit(*c.source, *c.pattern), c.matches) << c.what;
}

// These patterns cannot be evaluated, so each must throw. The function and position stored in the
// error are compared too, so moving a throw in the matcher means updating its row here.
TEST(PorUnitMatchTest, Errors) {
    struct Case {
        const char* what;
        UnitPtr source;
        UnitPtr pattern;
        uint32_t code;
        std::u16string message;
        const char* function;
        uint32_t line;
    };
    // In the first row 10 is greater than 9, so matching goes on to "Searchable" and throws,
    // unlike the row in Cases with a source of 1. Between refuses bounds of two kinds even when
    // the source has the kind of "From". The last row shows that Not does not take an error inside
    // its operand for a failed match and turn it into true.
    Case cases[] = {
        {"trait outside the table", DWord(10),
         With(DWord(0), Tr("Greater", DWord(9)), Tr("Searchable", Nil())), 0xFA000E,
         u"POR: Name 'Searchable' of the trait is not registered for pattern.", "GetPatternByName",
         312},
        {"Between without To", DWord(1), Op(DWord(0), "Between", Comp(P("From", DWord(1)))),
         0xFA0020, u"POR: Element 'To' cannot be found.", "EnsureUnitIsValid", 125},
        {"Between without From", DWord(1), Op(DWord(0), "Between", Comp(P("To", DWord(1)))),
         0xFA0020, u"POR: Element 'From' cannot be found.", "EnsureUnitIsValid", 125},
        {"Between of two kinds", DWord(1), Op(DWord(0), "Between", Range(DWord(1), QWord(5))),
         0xFA000E, u"POR: Failed to check range inclusion.", "ValidateBetweenPattern", 60},
        {"Like operand not a string", Str(u"a"), Op(Str(u""), "Like", DWord(1)), 0xFA000E,
         u"POR: Object internal structure mismatch.", "ValidateLikePattern", 144},
        {"DirectRelative operand not a string", Str(u"a"), Op(Str(u""), "DirectRelative", Nil()),
         0xFA000E, u"POR: Object internal structure mismatch.", "DirectRelativePattern", 201},
        {"HasIntersection source not an array", DWord(1), Op(DWord(0), "HasIntersection", Arr()),
         0xFA000E, u"POR: Object internal structure mismatch.", "HasIntersectionPattern", 264},
        {"HasIntersection operand not an array", Arr(), Op(Arr(), "HasIntersection", DWord(1)),
         0xFA000E, u"POR: Object internal structure mismatch.", "HasIntersectionPattern", 267},
        {"errors come through Not", DWord(1), Op(DWord(0), "Not", Op(DWord(0), "Unknown", Nil())),
         0xFA000E, u"POR: Name 'Unknown' of the trait is not registered for pattern.",
         "GetPatternByName", 312},
    };
    for (Case& c : cases) {
        bool moduleError = false;
        const Common::Error error = TestSupport::Thrown([&] {
            try {
                Por::MatchUnit(*c.source, *c.pattern);
            } catch (const Por::ModuleError&) {
                // Records that the type was ModuleError, then rethrows so that Thrown can hand the
                // error back.
                moduleError = true;
                throw;
            }
        });
        EXPECT_TRUE(moduleError) << c.what;
        EXPECT_EQ(error.Code(), c.code) << c.what;
        EXPECT_EQ(error.Text(), c.message) << c.what;
        // Ends the test before Record() is read if no real error came back.
        ASSERT_FALSE(error.IsSuccess()) << c.what;
        EXPECT_STREQ(error.Record()->location.function, c.function) << c.what;
        EXPECT_EQ(error.Record()->location.line, c.line) << c.what;
        // "$module" is the only field, so these errors carry no "TraceLevel".
        EXPECT_STREQ(error.FieldNames(), "$module") << c.what;
    }
}

}  // namespace
