#pragma once

// A readable, indented dump of a unit tree for diagnostics: one line per node with its name,
// kind and value, traits in square brackets, members and elements indented below their owner.

#include <ostream>
#include <string>

#include "por/view.h"

namespace Por::Util {

// Writes the tree under the name "Root". Every line starts with indent, each level adds two
// blanks; with newline false nothing ends a line. Everything inside a trait is written without
// line ends. The stream's own formatting state is left as it was.
void PrintUnit(const View::Unit& unit, const std::string& indent, std::ostream& stream,
               bool newline);

}  // namespace Por::Util
