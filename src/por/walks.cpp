/*
 * Compares two units' traits, two arrays or two composites side by side and reports pairs,
 * left-only and right-only items to a walker. Traits pair by name and equal value, array elements
 * by position, properties by name alone. Each walk goes over the left side first, then reports
 * what only the right side has. A walker callback that returns true ends the whole walk, so the
 * processors keep two answers apart: whether a partner was found, and whether the walker wants to
 * stop.
 */
#include "por/walks.h"

#include "por/equality.h"

namespace Por::Util {
namespace {

using TraitProcessor = ItemProcessor<const View::Trait>;
using UnitProcessor = ItemProcessor<const View::Unit>;
using PropertyProcessor = ItemProcessor<const View::Property>;

// ---- Traits ----

class RightTraitResolver final : public TraitProcessor {
  public:
    RightTraitResolver(const View::Trait& left, UnitTraitsWalker& walker)
        : left_(left), walker_(walker) {}
    bool Process(const View::Trait& right) override {
        // The same name with another value is no partner; the search goes on, since a later trait
        // of that name may be equal.
        if (!AreEqual(left_.GetValue(), right.GetValue())) return false;
        outcome_ = walker_.OnPair(left_, right) ? 1 : 0;
        // Ends the inner search at the first equal trait, whatever the walker answered, so a left
        // trait is paired at most once. The walker's answer travels in outcome_.
        return true;
    }
    int32_t Outcome() const { return outcome_; }

  private:
    const View::Trait& left_;
    UnitTraitsWalker& walker_;
    int32_t outcome_ = -1;  // no partner yet
};

class LeftTraitsProcessor final : public TraitProcessor {
  public:
    LeftTraitsProcessor(const View::Traits& right, UnitTraitsWalker& walker)
        : right_(right), walker_(walker) {}
    bool Process(const View::Trait& left) override {
        RightTraitResolver resolver(left, walker_);
        right_.ForEach(left.GetName(), resolver);
        // Outcome -1 means no partner, so the trait is reported as left-only; 0 means paired and
        // go on, 1 paired and stop. A trait "a" with value 1 on the left and 2 on the right is
        // thus reported once by each pass.
        stop_ = resolver.Outcome() == -1 ? walker_.OnLeftOnly(left) : resolver.Outcome() == 1;
        return stop_;
    }
    bool Stopped() const { return stop_; }

  private:
    const View::Traits& right_;
    UnitTraitsWalker& walker_;
    bool stop_ = false;
};

class LeftTraitResolver final : public TraitProcessor {
  public:
    explicit LeftTraitResolver(const View::Trait& right) : right_(right) {}
    bool Process(const View::Trait& left) override {
        found_ = AreEqual(right_.GetValue(), left.GetValue());
        return found_;
    }
    bool Found() const { return found_; }

  private:
    const View::Trait& right_;
    bool found_ = false;
};

class RightTraitsProcessor final : public TraitProcessor {
  public:
    RightTraitsProcessor(const View::Traits& left, UnitTraitsWalker& walker)
        : left_(left), walker_(walker) {}
    bool Process(const View::Trait& right) override {
        LeftTraitResolver resolver(right);
        left_.ForEach(right.GetName(), resolver);
        // The pair was already reported by the left pass. stop_ is still false here, because a
        // true value would have ended this walk earlier.
        if (resolver.Found()) return stop_;
        stop_ = walker_.OnRightOnly(right);
        return stop_;
    }

  private:
    const View::Traits& left_;
    UnitTraitsWalker& walker_;
    bool stop_ = false;
};

// ---- Arrays ----

class SecondArrayProcessor final : public UnitProcessor {
  public:
    SecondArrayProcessor(const View::Unit& left, ArrayElementsWalker& walker)
        : left_(left), walker_(walker) {}
    bool Process(const View::Unit& right) override {
        stop_ = walker_.OnPair(left_, right);
        return true;
    }
    bool Stopped() const { return stop_; }

  private:
    const View::Unit& left_;
    ArrayElementsWalker& walker_;
    bool stop_ = false;
};

class FirstArrayProcessor final : public UnitProcessor {
  public:
    FirstArrayProcessor(const View::ArrayValue& right, ArrayElementsWalker& walker)
        : right_(right), walker_(walker) {}
    bool Process(const View::Unit& left) override {
        SecondArrayProcessor second(left, walker_);
        right_.VisitAt(index_, second);
        // Keeps the right index in step with the loop in WalkArrayElements, which visits left
        // elements from 0 upwards and ends if a visit does not get here.
        ++index_;
        stop_ = second.Stopped();
        return stop_;
    }
    // Starts true, so a visit that never reached the processor ends the walk.
    bool Stopped() const { return stop_; }
    void Arm() { stop_ = true; }

  private:
    const View::ArrayValue& right_;
    ArrayElementsWalker& walker_;
    uint64_t index_ = 0;
    bool stop_ = true;
};

// VisitAt hands over a single element, so the result of Process has no further items to hold back;
// the walker's answer is kept in stop_ for the loop to test.
class OverflowProcessor : public UnitProcessor {
  public:
    explicit OverflowProcessor(ArrayElementsWalker& walker) : walker_(walker) {}
    bool Stopped() const { return stop_; }

  protected:
    ArrayElementsWalker& walker_;
    bool stop_ = false;
};

class LeftOverflowProcessor final : public OverflowProcessor {
  public:
    using OverflowProcessor::OverflowProcessor;
    bool Process(const View::Unit& element) override {
        stop_ = walker_.OnLeftOnly(element);
        return true;
    }
};

class RightOverflowProcessor final : public OverflowProcessor {
  public:
    using OverflowProcessor::OverflowProcessor;
    bool Process(const View::Unit& element) override {
        stop_ = walker_.OnRightOnly(element);
        return true;
    }
};

// ---- Composites ----

class PairProcessor final : public PropertyProcessor {
  public:
    PairProcessor(const View::Property& left, CompositePropertyWalker& walker)
        : left_(left), walker_(walker) {}
    bool Process(const View::Property& right) override {
        stop_ = walker_.OnPair(left_, right);
        // Always true, so that only the first right property of the name is paired and ForEach
        // reports that a partner exists.
        return true;
    }
    bool Stopped() const { return stop_; }

  private:
    const View::Property& left_;
    CompositePropertyWalker& walker_;
    bool stop_ = false;
};

class LeftPropertyProcessor final : public PropertyProcessor {
  public:
    LeftPropertyProcessor(const View::CompositeValue& right, CompositePropertyWalker& walker)
        : right_(right), walker_(walker) {}
    bool Process(const View::Property& left) override {
        PairProcessor pair(left, walker_);
        // The result of ForEach says that a partner was found, not that the walker wants to stop;
        // that comes from pair. With two left properties "a", both are paired with the first "a"
        // on the right.
        if (right_.ForEach(left.GetName(), pair))
            stop_ = pair.Stopped();
        else
            stop_ = walker_.OnLeftOnly(left);
        return stop_;
    }
    bool Stopped() const { return stop_; }

  private:
    const View::CompositeValue& right_;
    CompositePropertyWalker& walker_;
    bool stop_ = false;
};

// Turns the named ForEach into an existence test: stopping at the first item makes it return true.
class StubProcessor final : public PropertyProcessor {
  public:
    bool Process(const View::Property&) override { return true; }
};

class CompositeRightOverflowProcessor final : public PropertyProcessor {
  public:
    CompositeRightOverflowProcessor(const View::CompositeValue& left,
                                    CompositePropertyWalker& walker)
        : left_(left), walker_(walker) {}
    bool Process(const View::Property& right) override {
        StubProcessor stub;
        // Only the name counts, so a second right property "a" is not reported when the left side
        // has an "a".
        if (left_.ForEach(right.GetName(), stub)) return false;
        return walker_.OnRightOnly(right);
    }

  private:
    const View::CompositeValue& left_;
    CompositePropertyWalker& walker_;
};

}  // namespace

void WalkTraits(const View::Unit& left, const View::Unit& right, UnitTraitsWalker& walker) {
    LeftTraitsProcessor first(right.GetTraits(), walker);
    left.GetTraits().ForEach(first);
    // A stop requested during the left pass must also suppress the right-only reports.
    if (first.Stopped()) return;
    RightTraitsProcessor second(left.GetTraits(), walker);
    right.GetTraits().ForEach(second);
}

void WalkArrayElements(const View::ArrayValue& left, const View::ArrayValue& right,
                       ArrayElementsWalker& walker) {
    const uint64_t nL = left.GetSize();
    const uint64_t nR = right.GetSize();
    // With sizes 3 and 5, indices 0 to 2 are paired and right elements 3 and 4 are reported as
    // right-only.
    const uint64_t n = nL < nR ? nL : nR;
    FirstArrayProcessor first(right, walker);
    for (uint64_t i = 0; i < n; ++i) {
        // Needed before every visit: the false left by the preceding element would otherwise hide
        // a visit that never reached the processor.
        first.Arm();
        left.VisitAt(i, first);
        if (first.Stopped()) return;
    }
    if (nL > nR) {
        LeftOverflowProcessor excess(walker);
        for (uint64_t i = n; i < nL && !excess.Stopped(); ++i) left.VisitAt(i, excess);
    } else {
        // Equal sizes also come here, but then n equals nR and the loop does not run.
        RightOverflowProcessor excess(walker);
        for (uint64_t i = n; i < nR && !excess.Stopped(); ++i) right.VisitAt(i, excess);
    }
}

void WalkCompositeProperties(const View::CompositeValue& left, const View::CompositeValue& right,
                             CompositePropertyWalker& walker) {
    LeftPropertyProcessor first(right, walker);
    left.ForEach(first);
    if (first.Stopped()) return;
    CompositeRightOverflowProcessor second(left, walker);
    right.ForEach(second);
}

}  // namespace Por::Util
