#pragma once

// Whether the machine exposes UEFI variables and whether UEFI Secure Boot is on. Neither
// function throws or reports an error: every failure below them is the answer false.

namespace Uefi {

// True when the "BootOrder" variable can be loaded (a missing one counts: the order is then
// empty); false on any other failure, e.g. a machine without EFI variables. Read anew at every
// call.
bool IsUefiPresent();

// True only when EFI variables are there and "SecureBoot" holds exactly the one byte 1. Worked
// out on the first call and kept for the life of the process.
bool IsSecureBootEnabled();

}  // namespace Uefi
