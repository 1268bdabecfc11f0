/*
 * Orders two units by recursion. CompareUnits first asks CompareValues, which dispatches on both
 * kinds to a cell of PerformValueCompare; only a tie there leads on to CompareTraits. Arrays,
 * composites and traits are compared by walkers that receive matched and unmatched items in turn,
 * call CompareUnits on nested units and end the walk by returning true. One DoubleOrder is passed
 * down unchanged to every depth, and it is the sole difference between Less and LessTotal.
 */
#include "por/ordering.h"

#include <cmath>
#include <cstring>

#include "por/binary_value_operation.h"
#include "por/error_compare.h"
#include "por/walks.h"

namespace Por::Util {
namespace {

// How two doubles order: as the pattern operators expect (a NaN gives 1 both ways), or
// totally (a NaN after every other double, two NaNs tie).
enum class DoubleOrder { kPattern, kTotal };

int32_t CompareUnits(const View::Unit& left, const View::Unit& right, DoubleOrder order);

bool LessUnits(const View::Unit& left, const View::Unit& right, DoubleOrder order) {
    if (&left == &right) return false;
    return CompareUnits(left, right, order) == -1;
}

template <typename T>
int32_t Order(const T& l, const T& r) {
    if (l < r) return -1;
    return l != r ? 1 : 0;
}

// memcmp, strcmp and string compare may return any magnitude, while LessUnits tests for exactly
// -1, so their results pass through here.
int32_t Sign(int c) {
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int32_t CompareBytes(const View::Blob& l, const View::Blob& r) {
    const size_t n = l.size() < r.size() ? l.size() : r.size();
    // An empty blob may have a null data pointer, which memcmp must not be given even for zero
    // bytes. With a common prefix the shorter blob comes first: {1, 2} against {1, 2, 0} ties over
    // n = 2 and then gives -1 by size.
    if (n != 0) {
        const int c = std::memcmp(l.data(), r.data(), n);
        if (c != 0) return Sign(c);
    }
    return Order(l.size(), r.size());
}

// The integer fields are compared as numbers and just Data4 by memcmp; a memcmp of the whole would
// order the integers by their low byte first on a little-endian machine.
int32_t CompareGuids(const Common::Guid& l, const Common::Guid& r) {
    if (l.Data1 != r.Data1) return Order(l.Data1, r.Data1);
    if (l.Data2 != r.Data2) return Order(l.Data2, r.Data2);
    if (l.Data3 != r.Data3) return Order(l.Data3, r.Data3);
    return Sign(std::memcmp(l.Data4, r.Data4, sizeof l.Data4));
}

int32_t CompareDoubles(double l, double r, DoubleOrder order) {
    // kPattern leaves a NaN unordered with both 1.0 and 2.0 although 1.0 is less than 2.0, which a
    // sorted container cannot work with. Here NaN against 1.0 gives 1, 1.0 against NaN gives -1,
    // and two NaNs give 0.
    if (order == DoubleOrder::kTotal) {
        const bool nanL = std::isnan(l);
        const bool nanR = std::isnan(r);
        if (nanL || nanR) return nanL == nanR ? 0 : (nanL ? 1 : -1);
    }
    if (l < r) return -1;
    return l == r ? 0 : 1;
}

class ArrayComparisonWalker final : public ArrayElementsWalker {
  public:
    explicit ArrayComparisonWalker(DoubleOrder order) : order_(order) {}
    bool OnPair(const View::Unit& l, const View::Unit& r) override {
        result_ = CompareUnits(l, r, order_);
        return result_ != 0;
    }
    bool OnLeftOnly(const View::Unit&) override {
        result_ = 1;
        return true;
    }
    bool OnRightOnly(const View::Unit&) override {
        result_ = -1;
        return true;
    }
    int32_t Result() const { return result_; }

  private:
    DoubleOrder order_;
    int32_t result_ = 0;
};

int32_t CompareArrays(const View::ArrayValue& left, const View::ArrayValue& right,
                      DoubleOrder order) {
    const uint64_t nL = left.GetSize();
    const uint64_t nR = right.GetSize();
    // Size decides before content, so [9] orders before [1, 1].
    if (nL != nR) return nL < nR ? -1 : 1;
    ArrayComparisonWalker walker(order);
    WalkArrayElements(left, right, walker);
    return walker.Result();
}

// Unmatched names decide before any property value; the first unequal pair decides otherwise.
class CompositeComparisonWalker final : public CompositePropertyWalker {
  public:
    explicit CompositeComparisonWalker(DoubleOrder order) : order_(order) {}
    // A difference is remembered but does not end the walk, because an unmatched name found later
    // overrides it. For left {a: 1, c: 0} and right {a: 5, b: 0} the pair gives -1, yet "c"
    // against "b" makes the final result 1.
    bool OnPair(const View::Property& l, const View::Property& r) override {
        if (!leftName_.IsEmpty() || !rightName_.IsEmpty()) return false;
        const int32_t c = CompareUnits(l.GetValue(), r.GetValue(), order_);
        if (result_ == 0) result_ = c;
        return false;
    }
    bool OnLeftOnly(const View::Property& p) override {
        if (!leftName_.IsEmpty()) return false;
        leftName_ = p.GetName();
        return !rightName_.IsEmpty();
    }
    bool OnRightOnly(const View::Property& p) override {
        if (!rightName_.IsEmpty()) return false;
        rightName_ = p.GetName();
        return !leftName_.IsEmpty();
    }
    // An empty name means that side had no unmatched property. It sorts before any other text, so
    // the side with an extra property orders after.
    int32_t Result() const {
        if (leftName_.IsEmpty() && rightName_.IsEmpty()) return result_;
        return Sign(CompareNames(leftName_, rightName_));
    }

  private:
    DoubleOrder order_;
    int32_t result_ = 0;
    Name leftName_;
    Name rightName_;
};

int32_t CompareComposites(const View::CompositeValue& left, const View::CompositeValue& right,
                          DoubleOrder order) {
    CompositeComparisonWalker walker(order);
    WalkCompositeProperties(left, right, walker);
    return walker.Result();
}

// The cells of the value order.
struct PerformValueCompare {
    int32_t* result;
    DoubleOrder order;

    // Meant for two different kinds. A kind lacking its own same-kind overload would also land
    // here and give 1 even against an equal value.
    template <typename L, typename R>
    void operator()(const L&, const R&) const {
        *result = kValueTypeIndex<L> < kValueTypeIndex<R> ? -1 : 1;
    }
    void operator()(const Value::Nil&, const Value::Nil&) const { *result = 0; }
    template <typename T>
    void operator()(const View::ScalarValue<T>& l, const View::ScalarValue<T>& r) const {
        *result = Order(l.Get(), r.Get());
    }
    void operator()(const Value::Double& l, const Value::Double& r) const {
        *result = CompareDoubles(l.Get(), r.Get(), order);
    }
    void operator()(const Value::Blob& l, const Value::Blob& r) const {
        *result = CompareBytes(l.Get(), r.Get());
    }
    void operator()(const Value::Guid& l, const Value::Guid& r) const {
        *result = CompareGuids(l.Get(), r.Get());
    }
    void operator()(const Value::String& l, const Value::String& r) const {
        *result = Sign(l.Get().compare(r.Get()));  // code-unit order, shorter first
    }
    void operator()(const Value::Error& l, const Value::Error& r) const {
        *result = CompareErrorValues(l, r);
    }
    void operator()(const Value::Array& l, const Value::Array& r) const {
        *result = CompareArrays(l, r, order);
    }
    void operator()(const Value::Composite& l, const Value::Composite& r) const {
        *result = CompareComposites(l, r, order);
    }
};

int32_t CompareValues(const View::Unit& left, const View::Unit& right, DoubleOrder order) {
    int32_t result = 0;
    PerformValueCompare operation{&result, order};
    BinaryValueOperation::Apply(operation, left, right);
    return result;
}

// Keeps, per side, the smallest unmatched trait of the first unmatched name; compares pairs
// only while no unmatched trait is known.
class TraitsComparisonWalker final : public UnitTraitsWalker {
  public:
    explicit TraitsComparisonWalker(DoubleOrder order) : order_(order) {}
    // Unlike in composites, an unequal pair met before any unmatched trait settles the order at
    // once. Once a candidate exists, pairs no longer count.
    bool OnPair(const View::Trait& l, const View::Trait& r) override {
        if (leftCandidate_ != nullptr || rightCandidate_ != nullptr) return false;
        result_ = CompareUnits(l.GetValue(), r.GetValue(), order_);
        return result_ != 0;
    }
    bool OnLeftOnly(const View::Trait& t) override {
        if (leftComplete_) return rightComplete_;
        Offer(t, leftCandidate_, leftComplete_);
        return leftComplete_ && rightComplete_;
    }
    bool OnRightOnly(const View::Trait& t) override {
        if (!rightComplete_) Offer(t, rightCandidate_, rightComplete_);
        return leftComplete_ && rightComplete_;
    }
    // A side with an unmatched trait orders after a side with none. With candidates on both sides
    // their names decide, then their values.
    int32_t Result() const {
        if (leftCandidate_ == nullptr) return rightCandidate_ != nullptr ? -1 : result_;
        if (rightCandidate_ == nullptr) return 1;
        const int c = CompareNames(leftCandidate_->GetName(), rightCandidate_->GetName());
        if (c != 0) return Sign(c);
        return CompareUnits(leftCandidate_->GetValue(), rightCandidate_->GetValue(), order_);
    }

  private:
    // Relies on the walk delivering unmatched traits of one name together. Values 7 and then 3
    // under "a" leave 3 as the candidate; the first trait under "b" sets complete, after which the
    // side's candidate is fixed.
    void Offer(const View::Trait& t, const View::Trait*& candidate, bool& complete) const {
        if (candidate == nullptr) {
            candidate = &t;
        } else if (CompareNames(t.GetName(), candidate->GetName()) != 0) {
            complete = true;
        } else if (LessUnits(t.GetValue(), candidate->GetValue(), order_)) {
            candidate = &t;
        }
    }

    DoubleOrder order_;
    int32_t result_ = 0;
    bool leftComplete_ = false;
    bool rightComplete_ = false;
    const View::Trait* leftCandidate_ = nullptr;
    const View::Trait* rightCandidate_ = nullptr;
};

int32_t CompareTraits(const View::Unit& left, const View::Unit& right, DoubleOrder order) {
    TraitsComparisonWalker walker(order);
    WalkTraits(left, right, walker);
    return walker.Result();
}

int32_t CompareUnits(const View::Unit& left, const View::Unit& right, DoubleOrder order) {
    // Besides saving work, this makes a unit holding a NaN tie with itself under kPattern, where
    // comparing the values would give 1.
    if (&left == &right) return 0;
    const int32_t r = CompareValues(left, right, order);
    if (r != 0) return r;
    return CompareTraits(left, right, order);
}

}  // namespace

int32_t Compare(const View::Unit& left, const View::Unit& right) {
    return CompareUnits(left, right, DoubleOrder::kPattern);
}

bool Less(const View::Unit& left, const View::Unit& right) {
    return LessUnits(left, right, DoubleOrder::kPattern);
}

bool Detail::LessTotal(const View::Unit& left, const View::Unit& right) {
    return LessUnits(left, right, DoubleOrder::kTotal);
}

}  // namespace Por::Util
