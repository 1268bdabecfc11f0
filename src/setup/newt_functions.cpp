#include "setup/newt_functions.h"

namespace Newt {

constinit const Common::LazyFunction<void(int*, int*)> GetScreenSize{"newtGetScreenSize"};

}  // namespace Newt
