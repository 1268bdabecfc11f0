#pragma once

// dkms's boot-time autoinstaller, which on some distributions breaks the product's kernel
// modules: the install switches it off and the uninstall of the vendor's last product puts it
// back on, but only when it was this product that switched it off. That is kept in the
// registry with the vendor's other settings, written before the switch: a kill between the two
// leaves a record of a switch perhaps not made (switching back on then changes nothing), never a
// switch without its record. A later install that finds the service already off keeps the
// record of the one that switched it.

// The registry value of the record: a Tdword 1 under the vendor's global key.
inline constexpr char16_t kDkmsAutoinstallerRecord[] = u"DkmsAutoinstallerSwitchedOff";

// With LV_BROKEN_AUTOINSTALL: logs "Disabling dkms_autoinstall" and runs "/sbin/chkconfig
// dkms_autoinstaller off"; when chkconfig says the service is on, the record is written first,
// and a record that cannot be written leaves the service on (a report warning says so).
void SwitchOffDkmsAutoinstaller();

// When the record is there: runs "/sbin/chkconfig dkms_autoinstaller on" and, once that
// succeeded, drops the record (a record that cannot be dropped is logged: switching on again
// later changes nothing). Returns false when chkconfig failed: the service stays off and the
// record stays, so the next uninstall tries again; the caller says so in its report. True
// otherwise, also when there is no record (nothing done).
bool RestoreDkmsAutoinstaller();
