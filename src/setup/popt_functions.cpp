/*
 * Ties each popt entry point to the symbol name it is looked up by, so callers go through these
 * objects instead of linking to popt's own symbols.
 */
#include "setup/popt_functions.h"

namespace Popt {

constinit const Common::LazyFunction<poptContext(const char*, int, const char**,
                                                 const struct poptOption*, unsigned int)>
    GetContext{"poptGetContext"};
constinit const Common::LazyFunction<int(poptContext)> GetNextOpt{"poptGetNextOpt"};
constinit const Common::LazyFunction<const char*(poptContext)> GetArg{"poptGetArg"};
constinit const Common::LazyFunction<const char*(poptContext, unsigned int)> BadOption{
    "poptBadOption"};
constinit const Common::LazyFunction<const char*(int)> StrError{"poptStrerror"};
constinit const Common::LazyFunction<void(poptContext, FILE*, int)> PrintUsage{"poptPrintUsage"};
constinit const Common::LazyFunction<poptContext(poptContext)> FreeContext{"poptFreeContext"};

struct poptOption* HelpOptions() {
    // The symbol names a data table, not a function, so its address is the result; the static
    // keeps that address after the first lookup.
    static struct poptOption* table =
        static_cast<struct poptOption*>(Common::resolve_symbol("poptHelpOptions"));
    return table;
}

}  // namespace Popt
