/*
 * Decides whether one unit satisfies another that serves as a pattern, by recursing through the
 * pattern's traits and properties. MatchUnit compares kinds, then runs the table's handler for
 * each trait name or compares plain values, and finally descends into composite properties. Not,
 * Or and the property matchers call MatchUnit again, so patterns can nest. The visitors and item
 * processors keep their outcome in a field that is read after the traversal; what Process returns
 * only says whether to stop iterating, not whether something matched.
 */
#include "por/unit_match.h"

#include <string>

#include "core/catalogue.h"
#include "core/command_line.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "por/const_data_accessor.h"
#include "por/equality.h"
#include "por/module_error.h"
#include "por/ordering.h"
#include "por/value_access.h"

namespace Por {
namespace {

using Util::AreEqual;
using Util::AreValuesEqual;
using Util::Compare;
using Util::GetValueTypeIndex;
using Util::IsSameKind;

// Being noreturn, it lets the operators use it as a guard and carry on below without an else
// branch.
[[noreturn]] void ThrowPatternError(Common::MessageId message, Common::ErrorLocation location) {
    throw ModuleError(Common::Error(kPatternErrorCode, Common::GetMessageText(message), location));
}

// ---- Array operations ----

class ArrayMeter final : public View::NullVisitor {
  public:
    using View::NullVisitor::Visit;
    void Visit(const View::ArrayValue& array) override { count_ = array.GetSize(); }
    uint64_t Count() const { return count_; }

  private:
    // Stays 0 when the unit is not an array, so callers cannot tell that case from an empty array.
    uint64_t count_ = 0;
};

uint64_t GetArraySize(const View::Unit& unit) {
    ArrayMeter meter;
    unit.Accept(meter);
    return meter.Count();
}

// Captures the address of the unit it is handed instead of copying it, so the result is usable
// only while the array keeps that unit alive.
class UnitResolver final : public ItemProcessor<const View::Unit> {
  public:
    bool Process(const View::Unit& unit) override {
        found_ = &unit;
        return true;
    }
    const View::Unit* Found() const { return found_; }

  private:
    const View::Unit* found_ = nullptr;
};

class ArrayReader final : public View::NullVisitor {
  public:
    explicit ArrayReader(uint64_t index) : index_(index) {}
    using View::NullVisitor::Visit;
    void Visit(const View::ArrayValue& array) override {
        // An index equal to or past the size is never passed on; the resolver then keeps its null.
        if (index_ < array.GetSize()) array.VisitAt(index_, resolver_);
    }
    const View::Unit* Found() const { return resolver_.Found(); }

  private:
    uint64_t index_;
    UnitResolver resolver_;
};

// Gives a borrowed pointer, or null when the unit is no array or the index is out of range.
const View::Unit* GetArrayElement(const View::Unit& unit, uint64_t index) {
    ArrayReader reader(index);
    unit.Accept(reader);
    return reader.Found();
}

using UnitPredicate = bool (*)(const View::Unit&, const View::Unit&);

// The comparison is a template argument, so one scan serves both full equality and value-only
// equality.
template <UnitPredicate Predicate>
class EqualUnitFinder final : public ItemProcessor<const View::Unit> {
  public:
    explicit EqualUnitFinder(const View::Unit& needle) : needle_(needle) {}
    bool Process(const View::Unit& element) override {
        // Each element overwrites the flag, so a hit survives only because returning true ends the
        // scan there. An empty array leaves it false.
        found_ = Predicate(needle_, element);
        return found_;
    }
    bool Found() const { return found_; }

  private:
    const View::Unit& needle_;
    bool found_ = false;
};

template <UnitPredicate Predicate>
class ArrayInclusionChecker final : public View::NullVisitor {
  public:
    explicit ArrayInclusionChecker(const View::Unit& needle) : finder_(needle) {}
    using View::NullVisitor::Visit;
    void Visit(const View::ArrayValue& array) override { array.ForEach(finder_); }
    bool Found() const { return finder_.Found(); }

  private:
    EqualUnitFinder<Predicate> finder_;
};

// True when unit is an array holding an element equal to needle (values and traits).
bool ArrayContains(const View::Unit& unit, const View::Unit& needle) {
    ArrayInclusionChecker<AreEqual> checker(needle);
    unit.Accept(checker);
    return checker.Found();
}

// True when unit is an array holding an element whose value equals needle's.
bool ArrayContainsValue(const View::Unit& unit, const View::Unit& needle) {
    ArrayInclusionChecker<AreValuesEqual> checker(needle);
    unit.Accept(checker);
    return checker.Found();
}

// ---- Operators ----

bool AnyValuePattern(const View::Unit&, const View::Unit&) {
    return true;
}

// Both bounds are inclusive. With From 3 and To 7, source 3 compares as 0 and -1 and holds, while
// 8 compares as 1 with To and fails. Bounds of different kinds are an error in the pattern and
// throw; a source of another kind than the bounds simply does not match. With From above To
// nothing can hold.
bool ValidateBetweenPattern(const View::Unit& source, const View::Unit& operand) {
    const ConstDataAccessor range(operand);
    const View::Unit& to = range.Child("To").GetUnit();
    const View::Unit& from = range.Child("From").GetUnit();
    if (!IsSameKind(from, to))
        ThrowPatternError(Common::Msg::PorRangeCheckFailed,
                          POR_SITE("unit_match", "ValidateBetweenPattern", 60));
    if (!IsSameKind(source, to)) return false;
    if (Compare(source, from) == -1) return false;
    return Compare(source, to) != 1;
}

bool EqualValuePattern(const View::Unit& source, const View::Unit& operand) {
    return AreValuesEqual(source, operand);
}
// In the four ordering operators the kind test comes first, so Compare sees only operands of one
// kind and a mismatch means no match instead of an error.
bool GreaterPattern(const View::Unit& source, const View::Unit& operand) {
    return IsSameKind(source, operand) && Compare(source, operand) == 1;
}
// Testing for anything but -1 is what admits equality; LessEqualPattern mirrors this with 1.
bool GreaterEqualPattern(const View::Unit& source, const View::Unit& operand) {
    return IsSameKind(source, operand) && Compare(source, operand) != -1;
}
bool LessPattern(const View::Unit& source, const View::Unit& operand) {
    return IsSameKind(source, operand) && Compare(source, operand) == -1;
}
bool LessEqualPattern(const View::Unit& source, const View::Unit& operand) {
    return IsSameKind(source, operand) && Compare(source, operand) != 1;
}
// The operand is the array and the source the element sought: source 2 with operand [1, 2, 3]
// holds. IncludedInArrayPattern swaps the roles and looks for the operand inside the source. The
// two variants with Value in their names ignore traits when comparing.
bool InPattern(const View::Unit& source, const View::Unit& operand) {
    return ArrayContains(operand, source);
}
bool ValueInPattern(const View::Unit& source, const View::Unit& operand) {
    return ArrayContainsValue(operand, source);
}
bool IncludedInArrayPattern(const View::Unit& source, const View::Unit& operand) {
    return ArrayContains(source, operand);
}
bool ValueIncludedInArrayPattern(const View::Unit& source, const View::Unit& operand) {
    return ArrayContainsValue(source, operand);
}

// Fed with the source's elements, it searches the operand array for each one until a value is
// found in both. For [1, 2] against [2, 3], 1 is not found, 2 is, and the scan stops. The cost can
// reach the product of the two sizes.
class ArrayElementsMatcher final : public ItemProcessor<const View::Unit> {
  public:
    explicit ArrayElementsMatcher(const View::Unit& operand) : operand_(operand) {}
    bool Process(const View::Unit& element) override {
        result_ = ArrayContainsValue(operand_, element);
        return result_;
    }
    bool Result() const { return result_; }

  private:
    bool result_ = false;
    const View::Unit& operand_;
};

// Here a source that is not an array throws too, whereas the ordering operators just return false
// for an unsuitable source. If either array is empty there is no common value and the result is
// false.
bool HasIntersectionPattern(const View::Unit& source, const View::Unit& operand) {
    if (GetValueTypeIndex(source) != kArrayKind)
        ThrowPatternError(Common::Msg::PorStructureMismatch,
                          POR_SITE("unit_match", "HasIntersectionPattern", 264));
    if (GetValueTypeIndex(operand) != kArrayKind)
        ThrowPatternError(Common::Msg::PorStructureMismatch,
                          POR_SITE("unit_match", "HasIntersectionPattern", 267));
    ArrayElementsMatcher matcher(operand);
    Util::ForEachArrayElement(source, matcher);
    return matcher.Result();
}

// The operand is compared with the value of the source's trait, not with the source's own value;
// the two key operators below work the same way.
bool IsPattern(const View::Unit& source, const View::Unit& operand) {
    return Util::HasTraitWithValue(source, "Is", operand);
}
bool PrimaryKeyPattern(const View::Unit& source, const View::Unit& operand) {
    return Util::HasTraitWithValue(source, "PrimaryKey", operand);
}
bool ForeignKeyPattern(const View::Unit& source, const View::Unit& operand) {
    return Util::HasTraitWithValue(source, "ForeignKey", operand);
}
bool SourcePattern(const View::Unit& source, const View::Unit& operand) {
    // An operand carrying an AnyValue trait asks only whether the source has a Source trait at
    // all. This must be tested first, or the operand would be compared as an ordinary value.
    if (Util::HasTrait(operand, "AnyValue")) return Util::HasTrait(source, "Source");
    return Util::HasTraitWithValue(source, "Source", operand);
}

// A case-sensitive prefix test on UTF-16 code units: operand "ab" holds for "abc" but not for
// "Abc" or "a". A non-string operand throws whatever the source is, while a non-string source only
// fails to match.
bool DirectRelativePattern(const View::Unit& source, const View::Unit& operand) {
    if (GetValueTypeIndex(operand) != kStringKind)
        ThrowPatternError(Common::Msg::PorStructureMismatch,
                          POR_SITE("unit_match", "DirectRelativePattern", 201));
    if (GetValueTypeIndex(source) != kStringKind) return false;
    const std::u16string& prefix = Util::GetString(ConstDataAccessor(operand).GetUnit());
    const std::u16string& text = Util::GetString(ConstDataAccessor(source).GetUnit());
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool Like(const std::u16string& text, const std::u16string& pattern) {
    return Common::WildcardMatch(text, pattern, u'%', u'_');
}

class ArrayElementsLikeMatcher final : public ItemProcessor<const View::Unit> {
  public:
    explicit ArrayElementsLikeMatcher(std::u16string pattern) : pattern_(std::move(pattern)) {}
    bool Process(const View::Unit& element) override {
        // Elements of other kinds are skipped, so a mixed array can still match through a later
        // string. The result is still false here because a hit would have ended the scan.
        if (GetValueTypeIndex(element) != kStringKind) return false;
        result_ = Like(Util::GetString(element), pattern_);
        return result_;
    }
    bool Result() const { return result_; }

  private:
    bool result_ = false;
    std::u16string pattern_;
};

// The operand is checked before the source, so a malformed pattern throws even for a source that
// could not match. For an array one matching string element is enough; sources that are neither
// arrays nor strings fail.
bool ValidateLikePattern(const View::Unit& source, const View::Unit& operand) {
    if (GetValueTypeIndex(operand) != kStringKind)
        ThrowPatternError(Common::Msg::PorStructureMismatch,
                          POR_SITE("unit_match", "ValidateLikePattern", 144));
    if (Util::IsSearchableArray(source)) {
        ArrayElementsLikeMatcher matcher(Util::GetString(ConstDataAccessor(operand).GetUnit()));
        Util::ForEachArrayElement(source, matcher);
        return matcher.Result();
    }
    if (GetValueTypeIndex(source) == kStringKind)
        return Like(Util::GetString(source), Util::GetString(operand));
    return false;
}

// The operand is a complete pattern with its own traits. A kind mismatch inside makes MatchUnit
// false and therefore Not true, and an operand that is nil without traits matches everything, so
// its negation never holds. Errors thrown inside are passed on, not negated.
bool NotPattern(const View::Unit& source, const View::Unit& operand) {
    return !MatchUnit(source, operand);
}

// The operand's elements are sub-patterns; no elements (or no array) holds.
bool OrPattern(const View::Unit& source, const View::Unit& operand) {
    const uint64_t n = GetArraySize(operand);
    if (n == 0) return true;
    for (uint64_t i = 0; i < n; ++i) {
        const View::Unit* element = GetArrayElement(operand, i);
        // Alternatives are tried in array order and the first match ends the loop, so later ones
        // are not evaluated and cannot throw. With plain alternatives 1 and 2, source 2 fails at
        // index 0 and holds at index 1.
        if (element != nullptr && MatchUnit(source, *element)) return true;
    }
    return false;
}

// The table is filled before main and only read afterwards.
const Detail::PatternTable g_patternTable = [] {
    Detail::PatternTable table;
    Detail::BuildPatternTable(table);
    return table;
}();

// ---- Matching ----

// Runs the operator of each pattern trait; stops at the first that fails.
class PatternTraitProcessor final : public ItemProcessor<const View::Trait> {
  public:
    explicit PatternTraitProcessor(const View::Unit& source) : source_(source) {}
    bool Process(const View::Trait& trait) override { return GetPatternByName(trait); }
    bool Result() const { return result_; }

  private:
    // The return value means stop, the opposite of the match result, which goes to result_.
    bool GetPatternByName(const View::Trait& trait) {
        result_ = false;
        // lower_bound yields the first key not less than the name, which may be a different one,
        // hence the comparison that follows. A trait called "Betwee" would land on "Between",
        // differ from it and throw.
        const auto it = g_patternTable.lower_bound(trait.GetName());
        if (it == g_patternTable.end() || CompareNames(it->first, trait.GetName()) != 0) {
            const std::u16string text =
                Common::FormatMessage1(Common::GetMessageText(Common::Msg::PorTraitNotRegistered),
                                       Common::MakeUString(trait.GetName().Text()));
            throw ModuleError(Common::Error(kPatternErrorCode, text.c_str(),
                                            POR_SITE("unit_match", "GetPatternByName", 312)));
        }
        result_ = it->second(source_, trait.GetValue());
        return !result_;
    }

    const View::Unit& source_;
    // Starts true so that a composite pattern without traits passes this stage and is judged by
    // its properties alone.
    bool result_ = true;
};

class SourcePropertyMatcher final : public ItemProcessor<const View::Property> {
  public:
    explicit SourcePropertyMatcher(const View::Unit& pattern) : pattern_(pattern) {}
    bool Process(const View::Property& source) override {
        // The property's value in the pattern is itself a full pattern, so it may carry operators
        // or nested properties.
        result_ = MatchUnit(source.GetValue(), pattern_);
        return true;  // only the first source property of the name is tried
    }
    bool Result() const { return result_; }

  private:
    const View::Unit& pattern_;
    // Starts false so that a property missing from the source fails the pattern.
    bool result_ = false;
};

class PatternPropertyMatcher final : public ItemProcessor<const View::Property> {
  public:
    explicit PatternPropertyMatcher(const View::CompositeValue& source) : source_(source) {}
    bool Process(const View::Property& pattern) override {
        SourcePropertyMatcher matcher(pattern.GetValue());
        // A fresh matcher is used for each pattern property, so no earlier result leaks into this
        // one. The first property that is missing or does not match ends the iteration.
        result_ = source_.ForEach(pattern.GetName(), matcher) && matcher.Result();
        return !result_;
    }
    bool Result() const { return result_; }

  private:
    const View::CompositeValue& source_;
    bool result_ = true;
};

// Second half of a double dispatch: PatternVisitor has established that the pattern is composite,
// and this visitor obtains the source's composite value so the two can be compared.
class CompositeSourceVisitor final : public View::NullVisitor {
  public:
    explicit CompositeSourceVisitor(const View::CompositeValue& pattern) : pattern_(pattern) {}
    using View::NullVisitor::Visit;
    void Visit(const View::CompositeValue& source) override {
        PatternPropertyMatcher matcher(source);
        // Iterates over the pattern's properties, not the source's, so extra source properties are
        // ignored: pattern {A: 1} matches source {A: 1, B: 2}.
        pattern_.ForEach(matcher);
        result_ = matcher.Result();
    }
    bool Result() const { return result_; }

  private:
    const View::CompositeValue& pattern_;
    bool result_ = true;
};

class PatternVisitor final : public View::NullVisitor {
  public:
    explicit PatternVisitor(const View::Unit& source) : source_(source) {}
    using View::NullVisitor::Visit;
    void Visit(const View::CompositeValue& pattern) override {
        CompositeSourceVisitor visitor(pattern);
        source_.Accept(visitor);
        result_ = visitor.Result();
    }
    bool Result() const { return result_; }

  private:
    const View::Unit& source_;
    // Remains true for a pattern that is not composite, because its traits or value have already
    // decided the match.
    bool result_ = true;
};

}  // namespace

void Detail::BuildPatternTable(PatternTable& table) {
    static constexpr struct {
        const char* name;
        PatternHandler handler;
    } kOperators[] = {
        {"AnyValue", AnyValuePattern},
        {"Between", ValidateBetweenPattern},
        {"EqualValue", EqualValuePattern},
        {"Greater", GreaterPattern},
        {"GreaterEqual", GreaterEqualPattern},
        {"IncludedInArray", IncludedInArrayPattern},
        {"ValueIncludedInArray", ValueIncludedInArrayPattern},
        {"In", InPattern},
        {"ValueIn", ValueInPattern},
        {"Is", IsPattern},
        {"Less", LessPattern},
        {"LessEqual", LessEqualPattern},
        {"Like", ValidateLikePattern},
        {"Not", NotPattern},
        {"Or", OrPattern},
        {"Source", SourcePattern},
        {"PrimaryKey", PrimaryKeyPattern},
        {"ForeignKey", ForeignKeyPattern},
        {"DirectRelative", DirectRelativePattern},
        {"HasIntersection", HasIntersectionPattern},
    };
    // Borrowing the names is possible because string literals live as long as the program. The
    // order of the array does not matter, since the map sorts its keys, but a repeated name would
    // be dropped because emplace keeps the existing entry.
    for (const auto& op : kOperators) table.emplace(Name::Borrow(op.name), op.handler);
}

const Detail::PatternTable& Detail::GetPatternTable() {
    return g_patternTable;
}

// A pattern's own value is not compared when it has traits. For a pattern of value 0 with trait
// Greater 5, source 7 passes the kind test, Compare(7, 5) gives 1 and the match holds; the 0
// serves only to fix the kind.
bool MatchUnit(const View::Unit& source, const View::Unit& pattern) {
    const bool patternHasTraits = Util::HasAnyTrait(pattern);
    // A nil pattern without traits is a wildcard. It has to be handled before the kind test, which
    // could otherwise reject sources of other kinds.
    if (GetValueTypeIndex(pattern) == kNilKind && !patternHasTraits) return true;
    if (!IsSameKind(source, pattern)) return false;
    bool matched = false;
    // Composites come this way even without traits, since AreValuesEqual would compare them as
    // wholes instead of property by property.
    if (patternHasTraits || Util::IsComposite(pattern)) {
        PatternTraitProcessor processor(source);
        pattern.GetTraits().ForEach(processor);
        matched = processor.Result();
    } else {
        matched = AreValuesEqual(source, pattern);
    }
    // Properties are visited only once the traits hold, so a failed operator also spares the
    // recursion below.
    if (!matched) return false;
    PatternVisitor visitor(source);
    pattern.Accept(visitor);
    return visitor.Result();
}

}  // namespace Por
