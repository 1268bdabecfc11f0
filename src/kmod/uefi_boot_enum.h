#pragma once

// The listing of every boot entry the firmware holds, through the variable directory of the
// kernel interface the store uses: the sysfs directories or the efivarfs files whose names
// are those of Boot#### variables.

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "kmod/uefi_boot_entries.h"

namespace Uefi {

// Lists the sysfs variable directories.
class BootEntriesEnumeratorLinux final : public BootEntriesEnumeratorImpl {
  public:
    // kErrorNotImplemented without EFI variables or a readable directory (the list emptied
    // only in the latter case), kErrorAccess when it cannot be listed; otherwise one entry per
    // listed Boot#### variable whose entry exists, in listing order.
    Common::Error Obtain() override;
};

// Lists the efivarfs files.
class BootEntriesEnumeratorLinuxEvfs final : public BootEntriesEnumeratorImpl {
  public:
    // As BootEntriesEnumeratorLinux::Obtain; also kErrorNotImplemented without efivarfs.
    Common::Error Obtain() override;
};

// A new enumerator of the interface the store uses, filled: the error of its Obtain (the
// enumerator is set even when that failed).
Common::Error CreateBootEntriesEnumerator(std::shared_ptr<BootEntriesEnumerator>& enumerator);

// True when a listed variable name is a boot entry's: it contains "Boot" and its characters 5
// to 8 read as a hexadecimal number (blanks around allowed), which goes to number. False for
// null.
bool ParseBootVariableName(const char16_t* name, uint16_t& number);

}  // namespace Uefi
