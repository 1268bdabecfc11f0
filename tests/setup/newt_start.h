#pragma once

// Newt in the screen drivers, started as the setup program starts it: libnewt loaded at run
// time, newt initialised, the screen cleared and NewtActive set, so every dialog draws.

#include <signal.h>
#include <unistd.h>

#include "core/library_loader.h"
#include "setup/newt_functions.h"
#include "setup/terminal_text.h"

namespace ScreenTest {

inline constexpr const auto& NewtInit = Newt::Init;
inline constexpr const auto& NewtFinished = Newt::Finished;
inline constexpr const auto& NewtCls = Newt::Cls;

// How long a driver lives on after the hang-up of its terminal.
inline constexpr unsigned kSecondsAfterHangUp = 5;

// The pane going away must end the dialogs (newt's error exit), not the process at once, so that
// the driver can still write its result; but it must end soon after: newt opening a window on a
// terminal that is gone reads its end of file again and again without end.
inline void EndSoonAfterHangUp() {
    struct sigaction action {};
    action.sa_handler = [](int) { alarm(kSecondsAfterHangUp); };
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
}

// False when libnewt cannot be loaded (newt then is not started).
inline bool StartNewt() {
    if (!Common::try_load("libnewt.so.0.52")) return false;
    NewtInit();
    NewtCls();
    NewtActive = 1;
    return true;
}

}  // namespace ScreenTest
