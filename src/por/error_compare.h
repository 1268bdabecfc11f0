#pragma once

// A three-way order of error values: codes first, then the cause chains level by level, then
// the named parameters of the first records.

#include <cstdint>

#include "core/error.h"
#include "por/view.h"

namespace Por::Util {

// -1 when left orders first, 0 when they tie, 1 when left orders after right. A record of code
// 0 at the head counts as success. Never fails; reads the two values only.
int32_t CompareErrors(const Common::Error& left, const Common::Error& right);

// CompareErrors of the two views' values.
int32_t CompareErrorValues(const Value::Error& left, const Value::Error& right);

}  // namespace Por::Util
