#pragma once

// Equality of units. Kinds never promote: values of two kinds are never equal. Traits are
// compared as multisets matched by name and equal value, recursively.

#include "por/view.h"

namespace Por::Util {

// True when the units are the same object, or their traits match both ways and their values
// are equal.
bool AreEqual(const View::Unit& left, const View::Unit& right);

// True when the values are equal, whatever the traits.
bool AreValuesEqual(const View::Unit& left, const View::Unit& right);

}  // namespace Por::Util
