#pragma once

// The functions of newt that the setup program calls, each a lazily bound entry into the
// library the driver loaded at run time (system copy or extracted one); a missing symbol ends
// the process at its first call. Named after newt's own functions without their prefix.

#include "core/library_loader.h"

namespace Newt {

// newtGetScreenSize(columns, rows).
extern const Common::LazyFunction<void(int*, int*)> GetScreenSize;

}  // namespace Newt
