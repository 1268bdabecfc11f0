#pragma once

// The three-way order of units: values first (different kinds by kind index, one kind by its
// natural order), traits only when the values tie.

#include <cstdint>

#include "por/view.h"

namespace Por::Util {

// -1 when left orders before right, 0 when they tie, 1 when left orders after. The same object
// on both sides gives 0 without being read. A NaN double against any double gives 1 both ways.
int32_t Compare(const View::Unit& left, const View::Unit& right);

// True when Compare gives exactly -1; false for the same object on both sides.
bool Less(const View::Unit& left, const View::Unit& right);

namespace Detail {
// Less with a total order of doubles at every depth: a NaN orders after every other double and
// ties with another NaN. For sorted containers, which need a strict weak order.
bool LessTotal(const View::Unit& left, const View::Unit& right);
}  // namespace Detail

}  // namespace Por::Util
