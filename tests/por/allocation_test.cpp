// Paths that must allocate nothing, watched by a counting operator new.

#include <gtest/gtest.h>

#include "por/equality.h"
#include "por/ordering.h"
#include "por/traits_holder.h"
#include "por/unit_match.h"
#include "por/value_access.h"
#include "por/walks.h"
#include "support/allocation_counter.h"
#include "test_model.h"

namespace {

using namespace PorTest;
using TestSupport::AllocationsDuring;

// A composite of 100 properties, each an array of 1,000 units of several kinds with traits:
// about 10^5 units.
UnitPtr BigTree() {
    // Nothing here depends on outside state, so two calls give trees with equal content that share
    // no units. A comparison of the two has to go through the content, as no identity shortcut
    // applies at the root.
    std::vector<std::unique_ptr<Property>> properties;
    for (int p = 0; p < 100; ++p) {
        std::vector<UnitPtr> elements;
        for (int e = 0; e < 1000; ++e) {
            // Each array gets 250 units of each of the four shapes; for example e = 6 gives 6 % 4
            // = 2, a composite of a double and a blob.
            switch (e % 4) {
                case 0:
                    elements.push_back(DWord(static_cast<unsigned>(e)));
                    break;
                case 1:
                    elements.push_back(With(Str(u"a string of some length"), Tr("x", Nil())));
                    break;
                case 2:
                    elements.push_back(Comp(P("a", Double(0.5)), P("b", Blob({1, 2, 3}))));
                    break;
                default:
                    elements.push_back(With(Arr(Bool(true)), Tr("y", SQWord(-1)), Tr("x", Nil())));
                    break;
            }
        }
        // Two names serve 100 properties, so "even" and "odd" occur 50 times each and the walks
        // have to cope with many namesakes.
        properties.push_back(
            P(p % 2 ? Por::Name("odd") : Por::Name("even"), ArrOf(std::move(elements))));
    }
    // Two traits named "t" with different values make the root a case of namesakes among traits as
    // well.
    return With(CompOf(std::move(properties)), Tr("t", Word(1)), Tr("t", Word(2)));
}

// A walker whose callbacks do no work, so whatever is counted during a walk comes from the walk
// itself. Base is the walker interface and Item the type its callbacks receive.
template <typename Base, typename Item>
class Silent final : public Base {
  public:
    bool OnPair(const Item&, const Item&) override { return false; }
    bool OnLeftOnly(const Item&) override { return false; }
    bool OnRightOnly(const Item&) override { return false; }
};

TEST(PorAllocationTest, EqualityAndWalksAllocateNothing) {
    const UnitPtr left = BigTree();
    const UnitPtr right = BigTree();
    // The property walk takes a Composite and not a Unit, so this visitor picks up the concrete
    // value. That is done before counting starts, and the pointer is used while left and right are
    // still alive.
    struct Reader : Por::View::NullVisitor {
        const Por::Value::Composite* composite = nullptr;
        void Visit(const Por::Value::Composite& v) override { composite = &v; }
    } l, r;
    left->Accept(l);
    right->Accept(r);
    // The arrays have 3 and 2 elements and differ in the second, so the input holds an equal pair,
    // an unequal pair and an element with no partner.
    const UnitPtr a1 = Arr(DWord(1), Str(u"x"), Nil());
    const UnitPtr a2 = Arr(DWord(1), Str(u"y"));
    struct ArrayReader : Por::View::NullVisitor {
        const Por::Value::Array* array = nullptr;
        void Visit(const Por::Value::Array& v) override { array = &v; }
    } x1, x2;
    a1->Accept(x1);
    a2->Accept(x2);

    bool equal = false;
    EXPECT_EQ(AllocationsDuring([&] { equal = Por::Util::AreEqual(*left, *right); }), 0u);
    // A comparison that gave up early would also count 0; the true result shows that it got
    // through both trees.
    EXPECT_TRUE(equal);
    EXPECT_EQ(AllocationsDuring([&] {
                  // The walkers are created inside the counted region, so their construction must
                  // not allocate either.
                  Silent<Por::Util::UnitTraitsWalker, Por::View::Trait> traits;
                  Por::Util::WalkTraits(*left, *right, traits);
                  Silent<Por::Util::CompositePropertyWalker, Por::View::Property> properties;
                  Por::Util::WalkCompositeProperties(*l.composite, *r.composite, properties);
                  Silent<Por::Util::ArrayElementsWalker, Por::View::Unit> elements;
                  Por::Util::WalkArrayElements(*x1.array, *x2.array, elements);
              }),
              0u);
}

TEST(PorAllocationTest, OrderAndLookupAllocateNothing) {
    const UnitPtr left = BigTree();
    const UnitPtr right = BigTree();
    // These two differ just in the text of "b", "x" against "y", so the order cannot be settled by
    // the traits or by "a".
    const UnitPtr smaller = With(Comp(P("a", DWord(1)), P("b", Str(u"x"))), Tr("t", Word(1)));
    const UnitPtr larger = With(Comp(P("a", DWord(1)), P("b", Str(u"y"))), Tr("t", Word(1)));
    const UnitPtr map =
        Arr(Comp(P("first", Str(u"a key longer than short strings")), P("second", DWord(3))));
    // The start values 9, false and null differ from the expected results, so a result that was
    // never stored fails the checks below.
    int32_t order = 9;
    bool less = false;
    const Por::View::Unit* found = nullptr;
    EXPECT_EQ(AllocationsDuring([&] {
                  order = Por::Util::Compare(*left, *right);
                  less = Por::Util::Less(*smaller, *larger);
                  found = Por::FindElement(map.get(), "a key longer than short strings");
              }),
              0u);
    EXPECT_EQ(order, 0);
    EXPECT_TRUE(less);
    EXPECT_NE(found, nullptr);

    // Only an unmatched name that owns its text is copied.
    const UnitPtr owned =
        Comp(P(Por::Name(std::string("an owned name longer than short strings")), Nil()));
    const UnitPtr other = Comp(P("b", Nil()));
    // Both names are unmatched, yet the expected count is 1: the name built from a std::string is
    // copied, while the literal "b" adds nothing. Building the units happens before counting
    // starts.
    EXPECT_EQ(AllocationsDuring([&] { order = Por::Util::Compare(*owned, *other); }), 1u);
    EXPECT_EQ(order, -1);
}

TEST(PorAllocationTest, MatchWithoutLikeAllocatesNothing) {
    const UnitPtr source =
        With(Comp(P("port", DWord(443)), P("name", Str(u"a name of some length")),
                  P("tags", Arr(Str(u"x"), Str(u"y")))),
             Tr("Is", Str(u"Type")));
    // The plain value 0 under "port" differs from the source's 443 and a match is still expected,
    // so the traits carry the condition. 443 lies between 1 and 1000; in the "Or" list it is not
    // 80, but it is greater than 100.
    const UnitPtr pattern = With(
        Comp(
            P("port", With(DWord(0), Tr("Between", Comp(P("From", DWord(1)), P("To", DWord(1000)))),
                           Tr("Or", Arr(DWord(80), With(DWord(0), Tr("Greater", DWord(100))))))),
            P("name", With(Str(u""), Tr("DirectRelative", Str(u"a name")))),
            P("tags", With(Arr(), Tr("HasIntersection", Arr(Str(u"y"))),
                           Tr("IncludedInArray", Str(u"x"))))),
        Tr("Is", Str(u"Type")), Tr("Not", With(Comp(), Tr("Is", Str(u"Other")))));
    bool matched = false;
    EXPECT_EQ(AllocationsDuring([&] { matched = Por::MatchUnit(*source, *pattern); }), 0u);
    // A pattern rejected at its first property would count 0 as well, so the match itself has to
    // succeed.
    EXPECT_TRUE(matched);
}

TEST(PorAllocationTest, EmptyTraitsHolderAllocatesNothing) {
    // The holder's construction, a removal that finds nothing and the destruction all fall inside
    // the counted region.
    EXPECT_EQ(AllocationsDuring([] {
                  Por::TraitsHolder holder;
                  EXPECT_EQ(holder.Remove("a"), 0u);
              }),
              0u);
}

}  // namespace
