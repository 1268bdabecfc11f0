/*
 * Finds boot entries by listing a variable directory of the kernel and turning each matching name
 * into an entry object. CreateBootEntriesEnumerator picks efivarfs when it is present and sysfs
 * otherwise, then fills the chosen enumerator through its Obtain. Both Obtain methods check their
 * interface first and share ListBootEntries, differing in the path and in the kind of directory
 * entry they accept.
 */
#include "kmod/uefi_boot_enum.h"

#include <string>

#include "core/messages.h"
#include "core/placeholders.h"
#include "files/posix_dir.h"
#include "kmod/uefi_secure_boot.h"
#include "kmod/uefi_variable_evfs.h"

namespace Uefi {
namespace {

constexpr char16_t kVarsPath[] = u"/sys/firmware/efi/vars";

Common::Error NotImplemented(Common::ErrorLocation location) {
    return Common::Error(kErrorNotImplemented, Common::Msg::UefiNotImplemented, location);
}

// Refills entries from the directory at path: one entry per listed name of the given kind that
// names a boot entry which exists.
Common::Error ListBootEntries(const std::u16string& path, uint32_t kind, BootEntryList& entries) {
    // Emptied before the directory is opened, so a failed listing leaves no stale entries behind.
    entries.clear();
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    std::unique_ptr<rio_dir> directory(current ? current->OpenDir(path.c_str()) : nullptr);
    if (!directory || directory->Bad()) return NotImplemented(ERROR_LOCATION());
    std::unique_ptr<i_dir::iterator> it(directory->GetIterator());
    if (!it) return Common::Error(kErrorAccess, ERROR_LOCATION());
    for (; !it->Bad(); it->Next()) {
        uint16_t number = 0;
        if (it->GetType() != kind || !ParseBootVariableName(it->GetName(), number)) continue;
        std::shared_ptr<BootEntry> entry;
        if (!CreateBootEntry(number, entry).IsSuccess() || !entry) continue;
        // The listed name supplies only the number. The entry looks up its variable by itself, and
        // one that finds none is dropped here.
        if (entry->Exists()) entries.push_back(std::move(entry));
    }
    return Common::Error();
}

}  // namespace

bool ParseBootVariableName(const char16_t* name, uint16_t& number) {
    if (!name) return false;
    const std::u16string text(name);
    if (text.find(u"Boot") == std::u16string::npos) return false;
    // The digits sit at a fixed place: "Boot000A-" followed by a GUID gives "000A", so 10, while
    // "BootOrder" gives "Orde", which is no hexadecimal number.
    const std::u16string digits = text.size() > 4 ? text.substr(4, 4) : std::u16string();
    uint64_t value = 0;
    if (!Common::ParseNumberW(value, digits.c_str(), 16) || value > 0xFFFF) return false;
    number = static_cast<uint16_t>(value);
    return true;
}

Common::Error BootEntriesEnumeratorLinux::Obtain() {
    if (!IsUefiPresent()) return NotImplemented(ERROR_LOCATION());
    return ListBootEntries(kVarsPath, kEntryDirectory, entries_);
}

Common::Error BootEntriesEnumeratorLinuxEvfs::Obtain() {
    if (!IsUefiPresent() || !Linux::IsEfivarfsPresent()) return NotImplemented(ERROR_LOCATION());
    return ListBootEntries(GetEfivarfsMountPoint(), kEntryRegular, entries_);
}

Common::Error CreateBootEntriesEnumerator(std::shared_ptr<BootEntriesEnumerator>& enumerator) {
    if (Linux::IsEfivarfsPresent())
        enumerator = std::make_shared<BootEntriesEnumeratorLinuxEvfs>();
    else
        enumerator = std::make_shared<BootEntriesEnumeratorLinux>();
    return enumerator->Obtain();
}

}  // namespace Uefi
