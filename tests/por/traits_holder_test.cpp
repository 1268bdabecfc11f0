/*
 * Checks a sorted container of named traits through its public calls alone. Traits go in with Add,
 * and Listing walks them with ForEach and turns each into a short string, so one vector comparison
 * proves content, order and uniqueness together. CountedTrait adds a destruction count where
 * ownership matters. The later tests cover lookup and removal by name, the error raised for a null
 * trait, and NaN values, which compare false even with themselves and so could upset a sorted
 * container.
 */
#include "por/traits_holder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "por/module_error.h"
#include "por/ordering.h"
#include "support/thrown.h"
#include "test_model.h"

namespace {

using namespace PorTest;

// A trait that counts its destructions.
class CountedTrait final : public Por::View::Trait {
  public:
    // The counter is held by reference, so it must outlive the trait and any holder that owns the
    // trait.
    CountedTrait(Por::Name name, UnitPtr value, int& destroyed)
        : name_(std::move(name)), value_(std::move(value)), destroyed_(destroyed) {}
    ~CountedTrait() override { ++destroyed_; }
    const Por::Name& GetName() const override { return name_; }
    const Por::View::Unit& GetValue() const override { return *value_; }

  private:
    Por::Name name_;
    UnitPtr value_;
    int& destroyed_;
};

// "name=kind:value" of each held trait in order.
std::vector<std::string> Listing(const Por::TraitsHolder& holder) {
    // Process returns false to go on to the next item and true to stop, so this walk covers the
    // whole holder.
    struct Lister final : Por::ItemProcessor<const Por::View::Trait> {
        std::vector<std::string> out;
        bool Process(const Por::View::Trait& t) override {
            // A new reader for each trait starts with empty text, so a value of a kind without an
            // overload here is listed as "name=" with nothing after it.
            struct Reader : Por::View::NullVisitor {
                std::string text;
                void Visit(const Por::Value::DWord& v) override {
                    text = "d" + std::to_string(v.Get());
                }
                void Visit(const Por::Value::Double& v) override {
                    // NaN gets a fixed text because the library's own spelling of it can vary; 1.0
                    // becomes "1.000000".
                    text = std::isnan(v.Get()) ? "nan" : std::to_string(v.Get());
                }
                // Elements are not shown, so two different arrays under one name both read
                // "a=array".
                void Visit(const Por::Value::Array&) override { text = "array"; }
            } reader;
            t.GetValue().Accept(reader);
            out.push_back(std::string(t.GetName().Text()) + "=" + reader.text);
            return false;
        }
    } lister;
    holder.ForEach(lister);
    return lister.out;
}

TEST(PorTraitsHolderTest, KeepsTraitsSortedAndUnique) {
    // Declared outside the block because it is read after the holder has been destroyed.
    int destroyed = 0;
    {
        Por::TraitsHolder holder;
        holder.Add(std::make_unique<CountedTrait>("a", DWord(1), destroyed));
        holder.Add(std::make_unique<CountedTrait>("a", DWord(1), destroyed));
        EXPECT_EQ(destroyed, 1);  // the duplicate went at once
        EXPECT_EQ(Listing(holder), (std::vector<std::string>{"a=d1"}));
        // The values arrive as 1, 2, 0 and are listed as 0, 1, 2, so order comes from name, then
        // value. "B" precedes "a", so names are not compared without regard to case.
        holder.Add(Tr("a", DWord(2)));
        holder.Add(Tr("B", DWord(7)));
        holder.Add(Tr("a", DWord(0)));
        EXPECT_EQ(Listing(holder), (std::vector<std::string>{"B=d7", "a=d0", "a=d1", "a=d2"}));
    }
    // One for the rejected duplicate and one for the trait the holder still owned; the traits made
    // by Tr are not counted.
    EXPECT_EQ(destroyed, 2);
}

TEST(PorTraitsHolderTest, ForEachByNameAndRemove) {
    Por::TraitsHolder holder;
    // Three different values under one name are three separate traits, which is why Remove("m")
    // later returns 3.
    for (unsigned v : {3u, 1u, 2u}) holder.Add(Tr("m", DWord(v)));
    holder.Add(Tr("z", DWord(1)));
    holder.Add(Tr("c", DWord(1)));

    struct Counter final : Por::ItemProcessor<const Por::View::Trait> {
        int seen = 0;
        bool Process(const Por::View::Trait&) override { return ++seen == 2; }
    } counter;
    holder.ForEach("m", counter);
    EXPECT_EQ(counter.seen, 2);  // stopped at the second
    Counter none;
    // "n" would sort between the held "m" and "z", so this tries a missing name in the middle, not
    // at an end.
    holder.ForEach("n", none);
    EXPECT_EQ(none.seen, 0);

    EXPECT_EQ(holder.Remove("m"), 3u);
    EXPECT_EQ(Listing(holder), (std::vector<std::string>{"c=d1", "z=d1"}));
    EXPECT_EQ(holder.Remove("m"), 0u);

    Por::TraitsHolder empty;
    EXPECT_EQ(empty.Remove("m"), 0u);
    Counter nothing;
    empty.ForEach(nothing);
    empty.ForEach("m", nothing);
    EXPECT_EQ(nothing.seen, 0);
}

TEST(PorTraitsHolderTest, NullTraitIsRefused) {
    Por::TraitsHolder holder;
    holder.Add(Tr("a", DWord(1)));
    bool moduleError = false;
    const Common::Error error = TestSupport::Thrown([&] {
        try {
            // The inner catch notes the exact type and rethrows, so that Thrown still receives the
            // error.
            holder.Add(nullptr);
        } catch (const Por::ModuleError&) {
            moduleError = true;
            throw;
        }
    });
    EXPECT_TRUE(moduleError);
    EXPECT_EQ(error.Code(), 0xFA000Bu);
    EXPECT_EQ(error.Text(), u"POR: Null units are forbidden.");
    EXPECT_EQ(error.NumberParam("TraceLevel"), 1u);
    // A parameter that was not set reads as 0, so the 1 above is a stored value.
    EXPECT_EQ(error.NumberParam("Other"), 0u);
    EXPECT_STREQ(error.FieldNames(), "TraceLevel,$module");
    EXPECT_STREQ(error.StringParam("$module"), Common::kModuleTag);
    EXPECT_STREQ(error.Record()->location.function, "Add");
    EXPECT_EQ(error.Record()->location.line, 109u);
    // The failed Add left the earlier content as it was.
    EXPECT_EQ(Listing(holder), (std::vector<std::string>{"a=d1"}));
}

TEST(PorTraitsHolderTest, NanValuedTraitsAreHeldOnceInEveryOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<int> order = {0, 1, 2, 3, 4};
    // Builds a new trait on each call, since the holder takes ownership. Indexes 1 and 3 give the
    // same NaN trait, so five adds leave four traits.
    auto make = [&](int i) -> std::unique_ptr<Por::View::Trait> {
        switch (i) {
            case 0:
                return Tr("a", Double(1.0));
            case 1:
                return Tr("a", Double(nan));
            case 2:
                return Tr("a", Double(2.0));
            case 3:
                return Tr("a", Double(nan));
            default:
                return Tr("a", Arr(Double(nan)));
        }
    };
    const std::vector<std::string> expected = {"a=1.000000", "a=2.000000", "a=nan", "a=array"};
    // next_permutation covers all 120 orders only because the vector starts in ascending order.
    do {
        Por::TraitsHolder holder;
        for (int i : order) holder.Add(make(i));
        EXPECT_EQ(Listing(holder), expected);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(PorTraitsHolderTest, ArrayTraitsWithNanAreHeldOnce) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Por::TraitsHolder holder;
    holder.Add(Tr("a", Arr(Double(nan), Double(1.0))));
    // The NaN stands at another position here, so this array differs from its neighbours; the
    // third equals the first and is dropped, leaving two.
    holder.Add(Tr("a", Arr(Double(1.0), Double(nan))));
    holder.Add(Tr("a", Arr(Double(nan), Double(1.0))));
    EXPECT_EQ(Listing(holder), (std::vector<std::string>{"a=array", "a=array"}));
}

}  // namespace
