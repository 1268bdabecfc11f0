#pragma once

// Newt in the screen drivers, started as the setup program starts it: libnewt loaded at run
// time, newt initialised, the screen cleared and NewtActive set, so every dialog draws.

#include "core/library_loader.h"
#include "setup/newt_functions.h"
#include "setup/terminal_text.h"

namespace ScreenTest {

inline constexpr const auto& NewtInit = Newt::Init;
inline constexpr const auto& NewtFinished = Newt::Finished;
inline constexpr const auto& NewtCls = Newt::Cls;

// False when libnewt cannot be loaded (newt then is not started).
inline bool StartNewt() {
    if (!Common::try_load("libnewt.so.0.52")) return false;
    NewtInit();
    NewtCls();
    NewtActive = 1;
    return true;
}

}  // namespace ScreenTest
