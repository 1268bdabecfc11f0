#pragma once

// The efivarfs interface of EFI variables: in the directory where a file system of type
// "efivarfs" is mounted, every variable is a file named by MakeVariableFileName holding the
// 4-byte little-endian attribute word and then the data.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/guid.h"
#include "files/dir.h"
#include "kmod/uefi_variable.h"

namespace Uefi {

namespace Linux {

// True when the efivarfs mount directory is known (worked out once per process).
bool IsEfivarfsPresent();

}  // namespace Linux

// The mount directory of the first efivarfs entry of the mount table (KernelInterfaces' mounts
// path, worked out once per process); empty when there is none or the table cannot be read.
std::u16string GetEfivarfsMountPoint();

// The mount directory of the first entry of type "efivarfs" in the mount table at `table`,
// widened byte by byte; empty when there is none or the table cannot be read.
std::u16string FindEfivarfsMountPoint(const char* table);

// A directory object on the efivarfs mount directory; kErrorNotImplemented when it is not a
// directory. Calling it without efivarfs is an assertion failure.
Common::Error OpenEfivarfsDirectory(std::unique_ptr<rio_dir>& directory);

// Splits the content of a variable file: the attribute word and the data. kErrorSize for fewer
// than 4 bytes or more than BUFFER_LEN bytes of data.
Common::Error DecodeEfivarfsFile(const uint8_t* bytes, uint64_t size, uint32_t& attributes,
                                 std::vector<uint8_t>& data);

// A variable of the efivarfs interface.
class LinuxVariableEvfs final : public Variable {
  public:
    LinuxVariableEvfs(const Common::Guid& guid, const std::u16string& name, uint64_t attributes);
    ~LinuxVariableEvfs() override;

    // Loads the file (once), taking its attributes: kErrorNotFound (named) when it is missing,
    // kErrorAccess when it cannot be opened, kErrorSize for a file of the wrong size or a
    // short read.
    Common::Error Obtain() override;
    // kErrorInvalidState, kErrorSize for more than BUFFER_LEN bytes (nothing written); empty
    // data removes the file (kErrorAccess when it is missing, kErrorSize when the removal
    // fails), other data is written in one write of attributes and data (kErrorWrite, or
    // kErrorSize for a short write).
    Common::Error Save() override;
};

}  // namespace Uefi
