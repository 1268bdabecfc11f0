/*
 * Keeps traits in one owning vector whose TraitLess order the searches rely on. Add looks for its
 * slot with the full order, while Remove and the ForEach that takes a name use NameLess to find
 * the whole run of traits sharing that name. The vector appears with the first Add, so the other
 * methods treat a null pointer as an empty collection.
 */
#include "por/traits_holder.h"

#include <algorithm>
#include <cstring>

#include "core/catalogue.h"
#include "por/module_error.h"
#include "por/ordering.h"

namespace Por {
namespace {

using TraitPtr = std::unique_ptr<View::Trait>;

// The holder's order: name text, then value. Values are ordered totally (NaN after every
// double), which a binary search needs; Less gives a NaN 1 against every double both ways.
bool TraitLess(const TraitPtr& a, const TraitPtr& b) {
    const int c = CompareNames(a->GetName(), b->GetName());
    if (c != 0) return c < 0;
    return Util::Detail::LessTotal(a->GetValue(), b->GetValue());
}

// Both argument orders are needed because equal_range compares element with name and name with
// element. Ignoring the value works because TraitLess sorts by name first.
struct NameLess {
    bool operator()(const TraitPtr& t, const Name& name) const {
        return CompareNames(t->GetName(), name) < 0;
    }
    bool operator()(const Name& name, const TraitPtr& t) const {
        return CompareNames(name, t->GetName()) < 0;
    }
};

}  // namespace

TraitsHolder::~TraitsHolder() = default;

void TraitsHolder::ForEach(ItemProcessor<const View::Trait>& processor) const {
    if (!traits_) return;
    for (const TraitPtr& t : *traits_)
        if (processor.Process(*t)) return;
}

void TraitsHolder::ForEach(const Name& name, ItemProcessor<const View::Trait>& processor) const {
    if (!traits_) return;
    const auto range = std::equal_range(traits_->begin(), traits_->end(), name, NameLess{});
    for (auto it = range.first; it != range.second; ++it)
        if (processor.Process(**it)) return;
}

void TraitsHolder::Add(std::unique_ptr<View::Trait> trait) {
    if (!traits_) traits_ = std::make_unique<TraitVector>();
    // This must precede the search, since TraitLess dereferences the new pointer.
    if (!trait) {
        throw ModuleError(MakeTraceLevelError(
            kNullUnitErrorCode, Common::GetMessageText(Common::Msg::PorNullUnitsForbidden),
            POR_SITE("traits_holder", "Add", 109)));
    }
    const auto range = std::equal_range(traits_->begin(), traits_->end(), trait, TraitLess);
    if (range.first != range.second) return;  // an equivalent trait is held: the new one goes
    traits_->insert(range.first, std::move(trait));
}

uint32_t TraitsHolder::Remove(const Name& name) {
    if (!traits_) return 0;
    const auto range = std::equal_range(traits_->begin(), traits_->end(), name, NameLess{});
    // Counted before the erase, which invalidates both iterators.
    const auto removed = static_cast<uint32_t>(range.second - range.first);
    traits_->erase(range.first, range.second);
    return removed;
}

}  // namespace Por
