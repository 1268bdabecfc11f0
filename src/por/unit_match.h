#pragma once

// Matching a source unit against a pattern unit. The pattern's kind must be the source's; its
// traits name operators of the process-wide pattern table ("AnyValue", "Between", "Like", ...)
// whose trait values are the operands, and all of them must hold; a pattern without traits must
// have the source's value; a composite pattern also matches property by property.

#include <map>

#include "por/name.h"
#include "por/view.h"

namespace Por {

// True when source matches pattern. Throws Por::ModuleError for a trait that names no operator
// (0xFA000E) and for operands of the wrong form (see the operators).
bool MatchUnit(const View::Unit& source, const View::Unit& pattern);

namespace Detail {

// One operator: (source, operand) -> holds.
using PatternHandler = bool (*)(const View::Unit& source, const View::Unit& operand);

struct NameTextLess {
    bool operator()(const Name& a, const Name& b) const noexcept { return CompareNames(a, b) < 0; }
};
using PatternTable = std::map<Name, PatternHandler, NameTextLess>;

// Fills an empty table with the 20 operators; keys borrow their literals.
void BuildPatternTable(PatternTable& table);

// The process-wide table, built before main.
const PatternTable& GetPatternTable();

}  // namespace Detail
}  // namespace Por
