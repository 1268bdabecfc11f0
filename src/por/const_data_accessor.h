#pragma once

// A position in a unit tree reached by element names (FindElement at each step). A broken path
// remembers the first name that was missing and reports it when the unit is asked for.

#include <memory>

#include "por/name.h"
#include "por/view.h"

namespace Por {

class ConstDataAccessor {
  public:
    // Over a unit the caller keeps alive; no root.
    explicit ConstDataAccessor(const View::Unit& unit) noexcept : element_(&unit) {}
    // Over the root of a tree the accessor and its children keep alive.
    explicit ConstDataAccessor(std::shared_ptr<const View::Unit> root) noexcept
        : root_(std::move(root)), element_(root_.get()) {}

    // One step down: the element of the name inside this one. A broken path keeps the first
    // missing name.
    ConstDataAccessor Child(const Name& name) const;
    // Returns when the element exists; otherwise throws Por::ModuleError 0xFA0020 "POR: Element
    // '<first missing name>' cannot be found.".
    void EnsureUnitIsValid() const;
    // The element; throws as EnsureUnitIsValid does.
    const View::Unit& GetUnit() const;
    // The element, or null on a broken path.
    const View::Unit* Find() const noexcept { return element_; }

  private:
    ConstDataAccessor(std::shared_ptr<const View::Unit> root, const View::Unit* element,
                      Name missing)
        : root_(std::move(root)), element_(element), missing_(std::move(missing)) {}

    std::shared_ptr<const View::Unit> root_;
    const View::Unit* element_;
    Name missing_;
};

}  // namespace Por
