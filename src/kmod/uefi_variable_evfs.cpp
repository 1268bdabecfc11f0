/*
 * Reads and writes EFI variables as files of the mounted efivarfs file system. The mount directory
 * is taken from the mount table once and kept in a function-local static; Obtain and Save each
 * open a fresh directory object on it through OpenEfivarfsDirectory and address the variable by
 * its file name there. Obtain passes the file content to DecodeEfivarfsFile, which parts the
 * attributes from the data, and then sets loaded_. Save refuses to run until that flag is set and
 * joins the two parts again in one buffer.
 */
#include "kmod/uefi_variable_evfs.h"

#include <mntent.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "core/assertion.h"
#include "core/messages.h"
#include "files/posix_dir.h"
#include "kmod/kernel_interfaces.h"
#include "kmod/uefi_bytes.h"

namespace Uefi {
namespace {

constexpr uint64_t kAttributesSize = 4;

// Gives the stages of opening the mount directory one common error; the caller passes its own
// location, which tells failures with the same code apart.
Common::Error NotImplemented(Common::ErrorLocation location) {
    return Common::Error(kErrorNotImplemented, Common::Msg::UefiNotImplemented, location);
}

}  // namespace

namespace Linux {

bool IsEfivarfsPresent() {
    return !GetEfivarfsMountPoint().empty();
}

}  // namespace Linux

std::u16string FindEfivarfsMountPoint(const char* table) {
    FILE* stream = setmntent(table, "r");
    if (!stream) return {};
    std::u16string found;
    mntent entry{};
    // getmntent_r keeps the strings of the entry in this buffer, so mnt_type and mnt_dir hold only
    // until the next call.
    char buffer[4096];
    while (getmntent_r(stream, &entry, buffer, sizeof buffer)) {
        if (std::strcmp(entry.mnt_type, "efivarfs") != 0) continue;
        // The step through unsigned char keeps bytes from 0x80 on from being sign-extended: 0xC3
        // becomes the unit 0x00C3, not 0xFFC3.
        for (const char* p = entry.mnt_dir; *p; ++p)
            found.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
        break;
    }
    endmntent(stream);
    return found;
}

std::u16string GetEfivarfsMountPoint() {
    // Concurrent first callers wait for this initialisation. An empty result is kept too, so an
    // efivarfs mounted later goes unnoticed by the process.
    static const std::u16string mountPoint = [] {
        return FindEfivarfsMountPoint(KernelInterfaces::GetPaths().mounts.c_str());
    }();
    return mountPoint;
}

Common::Error OpenEfivarfsDirectory(std::unique_ptr<rio_dir>& directory) {
    SAFE_ASSERT(Uefi::Linux::IsEfivarfsPresent());
    const std::u16string mountPoint = GetEfivarfsMountPoint();
    if (mountPoint.empty()) return NotImplemented(ERROR_LOCATION());
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    if (!current) return NotImplemented(ERROR_LOCATION());
    std::unique_ptr<rio_dir> opened(current->OpenDir(mountPoint.c_str()));
    if (!opened) return NotImplemented(ERROR_LOCATION());
    // The mount table gives only a path; the entry of the directory itself shows that it is one.
    // The caller's pointer is replaced after this test, so a failure leaves it as it was.
    std::unique_ptr<i_dir::iterator> self(opened->GetSelfIterator());
    if (!self || self->Bad() || self->GetType() != kEntryDirectory)
        return NotImplemented(ERROR_LOCATION());
    directory = std::move(opened);
    return Common::Error();
}

Common::Error DecodeEfivarfsFile(const uint8_t* bytes, uint64_t size, uint32_t& attributes,
                                 std::vector<uint8_t>& data) {
    // A file of exactly 4 bytes passes and gives empty data; of 12 bytes the last 8 are data. On
    // an error both outputs stay untouched.
    if (size < kAttributesSize || size - kAttributesSize > BUFFER_LEN)
        return Common::Error(kErrorSize, ERROR_LOCATION());
    attributes = static_cast<uint32_t>(LoadLittleEndian(bytes, kAttributesSize));
    data.assign(bytes + kAttributesSize, bytes + size);
    return Common::Error();
}

LinuxVariableEvfs::LinuxVariableEvfs(const Common::Guid& guid, const std::u16string& name,
                                     uint64_t attributes)
    : Variable(guid, name, attributes) {}

LinuxVariableEvfs::~LinuxVariableEvfs() = default;

Common::Error LinuxVariableEvfs::Obtain() {
    if (loaded_) return Common::Error();
    std::unique_ptr<rio_dir> directory;
    Common::Error error = OpenEfivarfsDirectory(directory);
    if (!error.IsSuccess()) return error;
    const std::u16string fileName = MakeVariableFileName(name_, guid_);
    std::unique_ptr<i_dir::iterator> entry(directory->GetIterator(fileName.c_str()));
    // The cause comes from the iterator when there is one, otherwise from the directory that
    // failed to make it.
    if (!entry || entry->Bad())
        return WithCause(MakeVariableError(kErrorNotFound, Common::Msg::UefiBootEntryNotFound,
                                           fileName, ERROR_LOCATION()),
                         entry ? entry->TakeError() : directory->TakeError());
    const uint64_t fileSize = entry->GetSize();
    std::unique_ptr<i_file> file(directory->OpenI(fileName.c_str(), true));
    if (!file)
        return WithCause(Common::Error(kErrorAccess, ERROR_LOCATION()), directory->TakeError());
    // Tested before the size becomes the length of the buffer, so an oversized file fails without
    // an allocation.
    if (fileSize < kAttributesSize || fileSize - kAttributesSize > BUFFER_LEN)
        return Common::Error(kErrorSize, ERROR_LOCATION());
    std::vector<uint8_t> content(fileSize);
    uint64_t count = 0;
    file->Read(content.data(), fileSize, count);
    // A failing system call means the variable went away; other read errors leave the count
    // to decide.
    const Common::Error readError = file->TakeError();
    if (readError.HasCode(Common::kPosixErrorCode))
        return WithCause(Common::Error(kErrorNotFound, ERROR_LOCATION()), readError);
    // The size came from the directory entry, before the file was opened. A smaller count means a
    // partial value, which is not kept.
    if (count != fileSize) return Common::Error(kErrorSize, ERROR_LOCATION());
    uint32_t attributes = 0;
    error = DecodeEfivarfsFile(content.data(), count, attributes, data_);
    if (!error.IsSuccess()) return error;
    // Replaces the attributes given to the constructor, so Save writes back the word found in the
    // file. loaded_ is set last: after a failure the next Obtain tries again.
    attributes_ = attributes;
    loaded_ = true;
    return error;
}

Common::Error LinuxVariableEvfs::Save() {
    if (!loaded_)
        return Common::Error(kErrorInvalidState, Common::Msg::UefiVariableStateInvalid,
                             ERROR_LOCATION());
    // The firmware takes at most BUFFER_LEN bytes: refuse more rather than write them cut short.
    if (data_.size() > BUFFER_LEN) return Common::Error(kErrorSize, ERROR_LOCATION());
    std::unique_ptr<rio_dir> directory;
    Common::Error error = OpenEfivarfsDirectory(directory);
    if (!error.IsSuccess()) return error;
    const std::u16string fileName = MakeVariableFileName(name_, guid_);
    if (data_.empty()) {
        directory->Remove(fileName.c_str());
        if (!directory->Bad()) return Common::Error();
        const Common::Error removeError = directory->TakeError();
        const uint32_t code = removeError.HasCode(FileErrorValue(FileErrorCode::NotFound))
                                  ? kErrorAccess
                                  : kErrorSize;
        return WithCause(Common::Error(code, ERROR_LOCATION()), removeError);
    }
    const AccessRights rights{0, 0644};
    std::unique_ptr<o_file> file(directory->Create(fileName.c_str(), true, &rights));
    if (!file)
        return WithCause(Common::Error(kErrorWrite, ERROR_LOCATION()), directory->TakeError());
    // The kernel takes a variable only as one write of the attribute word and the data.
    std::vector<uint8_t> content;
    content.reserve(kAttributesSize + data_.size());
    // The attribute word goes first, lowest byte first: 7 with the data AA BB gives 07 00 00 00 AA
    // BB.
    AppendLittleEndian(content, attributes_, kAttributesSize);
    content.insert(content.end(), data_.begin(), data_.end());
    uint64_t written = 0;
    file->Write(content.data(), content.size(), written);
    if (file->Bad()) return WithCause(Common::Error(kErrorWrite, ERROR_LOCATION()), file->TakeError());
    // The rest is not sent in a second Write, because the kernel would take its first 4 bytes for
    // an attribute word.
    if (written != content.size()) return Common::Error(kErrorSize, ERROR_LOCATION());
    return Common::Error();
}

}  // namespace Uefi
