/*
 * Decides equality by recursion. AreEqual checks identity, then traits in both directions, then
 * the values, where double dispatch selects one ValueComparator overload for the two value types.
 * Arrays and composites are walked in pairs, and their members, like trait values, go back through
 * AreEqual. The processors and walkers carry the verdict in a member that is read after the walk.
 */
#include "por/equality.h"

#include <cstring>

#include "por/binary_value_operation.h"
#include "por/error_compare.h"
#include "por/walks.h"

namespace Por::Util {
namespace {

bool AreArraysEqual(const View::ArrayValue& left, const View::ArrayValue& right);
bool AreCompositesEqual(const View::CompositeValue& left, const View::CompositeValue& right);

// The cells of value equality; different kinds are never equal and are not read.
struct ValueComparator {
    bool* result;

    // Chosen only when no overload below fits both sides. The scalar overload deduces a single T
    // from both arguments, so scalars of two different types land here and are unequal even if
    // their numbers match.
    template <typename L, typename R>
    void operator()(const L&, const R&) const {
        *result = false;
    }
    void operator()(const Value::Nil&, const Value::Nil&) const { *result = true; }
    template <typename T>
    void operator()(const View::ScalarValue<T>& l, const View::ScalarValue<T>& r) const {
        *result = l.Get() == r.Get();  // for doubles: IEEE equality, NaN equals nothing
    }
    void operator()(const Value::Blob& l, const Value::Blob& r) const {
        // memcmp must not get a null pointer even for zero bytes, so two empty blobs are settled
        // by their sizes.
        const View::Blob& a = l.Get();
        const View::Blob& b = r.Get();
        *result =
            a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
    }
    void operator()(const Value::Guid& l, const Value::Guid& r) const {
        *result = std::memcmp(&l.Get(), &r.Get(), sizeof(Common::Guid)) == 0;
    }
    void operator()(const Value::String& l, const Value::String& r) const {
        *result = l.Get() == r.Get();
    }
    // Equal means a tie in the three-way order, so two records of code 0 are equal whatever
    // parameters they carry.
    void operator()(const Value::Error& l, const Value::Error& r) const {
        *result = CompareErrorValues(l, r) == 0;
    }
    void operator()(const Value::Array& l, const Value::Array& r) const {
        *result = AreArraysEqual(l, r);
    }
    void operator()(const Value::Composite& l, const Value::Composite& r) const {
        *result = AreCompositesEqual(l, r);
    }
};

class TargetTraitsProcessor final : public ItemProcessor<const View::Trait> {
  public:
    explicit TargetTraitsProcessor(const View::Unit& value) : value_(value) {}
    // found_ is overwritten on each call, so the true returned on a match has to end the walk, or
    // a later namesake could undo it.
    bool Process(const View::Trait& target) override {
        found_ = AreEqual(value_, target.GetValue());
        return found_;
    }
    bool Found() const { return found_; }

  private:
    const View::Unit& value_;
    bool found_ = false;
};

class SourceTraitsIncludeProcessor final : public ItemProcessor<const View::Trait> {
  public:
    explicit SourceTraitsIncludeProcessor(const View::Traits& target) : target_(target) {}
    bool Process(const View::Trait& source) override {
        // A fresh finder for each source trait starts at false, which is the answer when target
        // has no trait of that name.
        TargetTraitsProcessor finder(source.GetValue());
        target_.ForEach(source.GetName(), finder);
        included_ = finder.Found();
        return !included_;
    }
    bool Included() const { return included_; }

  private:
    const View::Traits& target_;
    // Stays true when source has no traits at all: the empty set is included in every other.
    bool included_ = true;
};

// Every trait of source has an equal-valued namesake in target.
bool AreTraitsIncluded(const View::Unit& source, const View::Unit& target) {
    SourceTraitsIncludeProcessor processor(target.GetTraits());
    source.GetTraits().ForEach(processor);
    return processor.Included();
}

// One direction is not enough: {x} is included in {x, y}, and only the reverse check notices y.
bool AreTraitsEqual(const View::Unit& a, const View::Unit& b) {
    return AreTraitsIncluded(a, b) && AreTraitsIncluded(b, a);
}

class ArrayEqualityChecker final : public ArrayElementsWalker {
  public:
    bool OnPair(const View::Unit& l, const View::Unit& r) override {
        equal_ = AreEqual(l, r);
        return !equal_;
    }
    bool OnLeftOnly(const View::Unit&) override { return Unequal(); }
    bool OnRightOnly(const View::Unit&) override { return Unequal(); }
    bool Equal() const { return equal_; }

  private:
    // An element without a partner settles the result; returning true asks for the end of the
    // walk, as OnPair does for an unequal pair.
    bool Unequal() {
        equal_ = false;
        return true;
    }
    bool equal_ = true;
};

class CompositeEqualityChecker final : public CompositePropertyWalker {
  public:
    bool OnPair(const View::Property& l, const View::Property& r) override {
        // Only the values are compared here; which properties form a pair is up to
        // WalkCompositeProperties.
        equal_ = AreEqual(l.GetValue(), r.GetValue());
        return !equal_;
    }
    bool OnLeftOnly(const View::Property&) override { return Unequal(); }
    bool OnRightOnly(const View::Property&) override { return Unequal(); }
    bool Equal() const { return equal_; }

  private:
    bool Unequal() {
        equal_ = false;
        return true;
    }
    // Two composites without properties trigger no callback and therefore count as equal.
    bool equal_ = true;
};

bool AreArraysEqual(const View::ArrayValue& left, const View::ArrayValue& right) {
    ArrayEqualityChecker checker;
    WalkArrayElements(left, right, checker);
    return checker.Equal();
}

bool AreCompositesEqual(const View::CompositeValue& left, const View::CompositeValue& right) {
    CompositeEqualityChecker checker;
    WalkCompositeProperties(left, right, checker);
    return checker.Equal();
}

}  // namespace

bool AreEqual(const View::Unit& left, const View::Unit& right) {
    if (&left == &right) return true;  // also for a NaN value
    // Must follow the identity check, since the trait comparison and the value comparison both
    // recurse into whole subtrees.
    if (!AreTraitsEqual(left, right)) return false;
    return AreValuesEqual(left, right);
}

// Ignores the traits of these two units only. Elements and properties inside them are compared
// with AreEqual, so a differing trait one level down still makes the values unequal.
bool AreValuesEqual(const View::Unit& left, const View::Unit& right) {
    bool result = false;
    ValueComparator comparator{&result};
    BinaryValueOperation::Apply(comparator, left, right);
    return result;
}

}  // namespace Por::Util
