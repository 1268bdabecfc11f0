#pragma once

// The trait collection of the library: traits kept sorted by name (strcmp), traits of one name
// by value, so that lookups by name are binary searches and a trait of a given name and value
// is held once.

#include <cstdint>
#include <memory>
#include <vector>

#include "por/view.h"

namespace Por {

class TraitsHolder final : public Construction::Traits {
  public:
    // Empty, without storage.
    TraitsHolder() noexcept = default;
    ~TraitsHolder() override;

    void ForEach(ItemProcessor<const View::Trait>& processor) const override;
    void ForEach(const Name& name, ItemProcessor<const View::Trait>& processor) const override;
    // Takes the trait over and inserts it in order, or destroys it when a trait of the same name
    // and an equivalent value is held. Throws Por::ModuleError 0xFA000B "POR: Null units are
    // forbidden." for null.
    void Add(std::unique_ptr<View::Trait> trait) override;
    // Removes and destroys every trait of the name; the number removed (0 without storage).
    uint32_t Remove(const Name& name) override;

  private:
    using TraitVector = std::vector<std::unique_ptr<View::Trait>>;
    std::unique_ptr<TraitVector> traits_;  // created by the first Add
};

}  // namespace Por
