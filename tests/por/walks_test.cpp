/*
 * Runs the three pairwise walks of Por::Util over small hand-built values and compares the exact
 * sequence of callbacks with a list of strings. A Recorder derived from the walk's own callback
 * base turns a callback into one line of text, and its bool result tells the walk whether to stop.
 * Array and composite cases are built as units too, so a visitor first takes the concrete value
 * out of them before the walk is called. The comparison is by order as well as by content, so a
 * walk that reports the right items in another order fails.
 */
#include "por/walks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_model.h"

namespace {

using namespace PorTest;

// Describes a unit briefly: the number of a dword, else its kind index.
std::string Describe(const Por::View::Unit& unit) {
    // The text starts as "?" and only a visit to a DWord replaces it, so a "?" in a report means
    // that the unit was of another kind.
    struct Reader : Por::View::NullVisitor {
        std::string text = "?";
        void Visit(const Por::Value::DWord& v) override { text = std::to_string(v.Get()); }
    } reader;
    unit.Accept(reader);
    return reader.text;
}
// Serves traits and properties alike, since both have GetName and GetValue. The inner call picks
// the unit overload above: name x with dword 1 gives "x:1".
template <typename Named>
std::string Describe(const Named& item) {
    return std::string(item.GetName().Text()) + ":" + Describe(item.GetValue());
}

// Records every report as text; stops at the report numbered stopAt (from 1), if any.
template <typename Base, typename Item>
class Recorder final : public Base {
  public:
    explicit Recorder(int stopAt = 0) : stopAt_(stopAt) {}
    bool OnPair(const Item& l, const Item& r) override {
        return Note("pair " + Describe(l) + " " + Describe(r));
    }
    bool OnLeftOnly(const Item& i) override { return Note("left " + Describe(i)); }
    bool OnRightOnly(const Item& i) override { return Note("right " + Describe(i)); }
    std::vector<std::string> reports;

  private:
    bool Note(std::string text) {
        reports.push_back(std::move(text));
        // The size is read after the push, so it is at least 1 and a stopAt_ of 0 never matches:
        // the walk then runs to its end. With stopAt_ 1 the first report returns true, and a walk
        // that went on regardless would add a second entry and fail the comparison.
        return static_cast<int>(reports.size()) == stopAt_;
    }
    int stopAt_;
};
using TraitRecorder = Recorder<Por::Util::UnitTraitsWalker, Por::View::Trait>;
using ElementRecorder = Recorder<Por::Util::ArrayElementsWalker, Por::View::Unit>;
using PropertyRecorder = Recorder<Por::Util::CompositePropertyWalker, Por::View::Property>;

using Reports = std::vector<std::string>;

// The array value of a unit.
const Por::Value::Array& ArrayOf(const Unit& unit) {
    // The unit must hold an array, because the pointer is set only in Visit and is dereferenced
    // below without a check. The tests keep to this by passing units made with Arr, which stay
    // owned by the case during the walk.
    struct Reader : Por::View::NullVisitor {
        const Por::Value::Array* array = nullptr;
        void Visit(const Por::Value::Array& v) override { array = &v; }
    } reader;
    unit.Accept(reader);
    return *reader.array;
}
// Works like ArrayOf, with the same precondition: only units made with Comp may come here.
const Por::Value::Composite& CompositeOf(const Unit& unit) {
    struct Reader : Por::View::NullVisitor {
        const Por::Value::Composite* composite = nullptr;
        void Visit(const Por::Value::Composite& v) override { composite = &v; }
    } reader;
    unit.Accept(reader);
    return *reader.composite;
}

// Traits match on name and value together, so x:1 against x:2 is no pair but one left-only and one
// right-only report. Pairs and left-only traits come in a first pass, right-only ones in a second,
// and reports within a pass are sorted by name, then value, whatever order the traits were added
// in.
TEST(PorWalksTest, Traits) {
    struct Case {
        const char* what;
        UnitPtr left;
        UnitPtr right;
        int stopAt;
        Reports expected;
    };
    Case cases[] = {
        {"no traits", Nil(), Nil(), 0, {}},
        {"{x:1, x:2} against {x:1}",
         With(Nil(), Tr("x", DWord(1)), Tr("x", DWord(2))),
         With(Nil(), Tr("x", DWord(1))),
         0,
         {"pair x:1 x:1", "left x:2"}},
        {"{x:1} against {x:2}",
         With(Nil(), Tr("x", DWord(1))),
         With(Nil(), Tr("x", DWord(2))),
         0,
         {"left x:1", "right x:2"}},
        {"pairs in name and value order",
         With(Nil(), Tr("y", DWord(1)), Tr("x", DWord(2)), Tr("x", DWord(1))),
         With(Nil(), Tr("x", DWord(2)), Tr("y", DWord(1)), Tr("x", DWord(1))),
         0,
         {"pair x:1 x:1", "pair x:2 x:2", "pair y:1 y:1"}},
        {"stop on the first pair",
         With(Nil(), Tr("a", DWord(1)), Tr("b", DWord(1))),
         With(Nil(), Tr("a", DWord(1)), Tr("c", DWord(1))),
         1,
         {"pair a:1 a:1"}},
        {"stop in the first pass skips the second",
         With(Nil(), Tr("a", DWord(1))),
         With(Nil(), Tr("c", DWord(1))),
         1,
         {"left a:1"}},
        {"stop in the second pass",
         Nil(),
         With(Nil(), Tr("a", DWord(1)), Tr("b", DWord(2))),
         1,
         {"right a:1"}},
    };
    for (Case& c : cases) {
        TraitRecorder recorder(c.stopAt);
        Por::Util::WalkTraits(*c.left, *c.right, recorder);
        EXPECT_EQ(recorder.reports, c.expected) << c.what;
    }
}

// Elements match by position, never by value. With 3 against 5, indexes 0 to 2 pair and indexes 3
// and 4 are reported as right only. The left values count from 0 and the right ones from 10, so
// swapped sides would show in the text.
TEST(PorWalksTest, ArrayElements) {
    struct Case {
        const char* what;
        UnitPtr left;
        UnitPtr right;
        int stopAt;
        Reports expected;
    };
    Case cases[] = {
        {"3 against 5",
         Arr(DWord(0), DWord(1), DWord(2)),
         Arr(DWord(10), DWord(11), DWord(12), DWord(13), DWord(14)),
         0,
         {"pair 0 10", "pair 1 11", "pair 2 12", "right 13", "right 14"}},
        {"5 against 3",
         Arr(DWord(0), DWord(1), DWord(2), DWord(3), DWord(4)),
         Arr(DWord(10), DWord(11), DWord(12)),
         0,
         {"pair 0 10", "pair 1 11", "pair 2 12", "left 3", "left 4"}},
        {"equal counts",
         Arr(DWord(0), DWord(1)),
         Arr(DWord(10), DWord(11)),
         0,
         {"pair 0 10", "pair 1 11"}},
        {"two empty arrays", Arr(), Arr(), 0, {}},
        {"stop on the first pair",
         Arr(DWord(0), DWord(1)),
         Arr(DWord(10), DWord(11), DWord(12)),
         1,
         {"pair 0 10"}},
        {"stop on the first excess element", Arr(), Arr(DWord(10), DWord(11)), 1, {"right 10"}},
    };
    for (Case& c : cases) {
        ElementRecorder recorder(c.stopAt);
        Por::Util::WalkArrayElements(ArrayOf(*c.left), ArrayOf(*c.right), recorder);
        EXPECT_EQ(recorder.reports, c.expected) << c.what;
    }
}

// Properties match by name alone, so b:2 and b:3 pair although their values differ. A left
// property takes the first right namesake and does not use it up: a:1 and a:2 both pair with a:3.
// A further right namesake, such as a:4, is not reported at all, because its name does exist on
// the left.
TEST(PorWalksTest, CompositeProperties) {
    struct Case {
        const char* what;
        UnitPtr left;
        UnitPtr right;
        int stopAt;
        Reports expected;
    };
    // The stop case lists b before a on the left and expects the b pair first, so the reports
    // follow the order given to Comp; sorted by name, "left a:1" would have come first.
    Case cases[] = {
        {"{a, b} against {b, c}",
         Comp(P("a", DWord(1)), P("b", DWord(2))),
         Comp(P("b", DWord(3)), P("c", DWord(4))),
         0,
         {"left a:1", "pair b:2 b:3", "right c:4"}},
        {"two left a against one right a",
         Comp(P("a", DWord(1)), P("a", DWord(2))),
         Comp(P("a", DWord(3))),
         0,
         {"pair a:1 a:3", "pair a:2 a:3"}},
        {"only the first right namesake pairs",
         Comp(P("a", DWord(1))),
         Comp(P("a", DWord(3)), P("a", DWord(4))),
         0,
         {"pair a:1 a:3"}},
        {"stop on the first pair",
         Comp(P("b", DWord(2)), P("a", DWord(1))),
         Comp(P("b", DWord(3)), P("c", DWord(4))),
         1,
         {"pair b:2 b:3"}},
        {"empty composites", Comp(), Comp(), 0, {}},
    };
    for (Case& c : cases) {
        PropertyRecorder recorder(c.stopAt);
        Por::Util::WalkCompositeProperties(CompositeOf(*c.left), CompositeOf(*c.right), recorder);
        EXPECT_EQ(recorder.reports, c.expected) << c.what;
    }
}

}  // namespace
