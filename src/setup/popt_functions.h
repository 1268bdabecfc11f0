#pragma once

// The functions and the help table of popt that the setup program uses, each a lazily bound
// entry into the library the driver loaded at run time. Named after popt's own functions
// without their prefix.

#include <popt.h>

#include "core/library_loader.h"

namespace Popt {

extern const Common::LazyFunction<poptContext(const char*, int, const char**,
                                              const struct poptOption*, unsigned int)>
    GetContext;
extern const Common::LazyFunction<int(poptContext)> GetNextOpt;
extern const Common::LazyFunction<const char*(poptContext)> GetArg;
extern const Common::LazyFunction<const char*(poptContext, unsigned int)> BadOption;
extern const Common::LazyFunction<const char*(int)> StrError;
extern const Common::LazyFunction<void(poptContext, FILE*, int)> PrintUsage;
extern const Common::LazyFunction<poptContext(poptContext)> FreeContext;

// popt's own table of --help and --usage (looked up on first use).
struct poptOption* HelpOptions();

}  // namespace Popt
