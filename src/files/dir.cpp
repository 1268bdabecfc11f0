/*
 * Supplies the fallback behaviour of the directory and iterator classes, so a concrete directory
 * overrides just what its medium can do. An unsupported operation stores NotSupported over any
 * pending error, while an iterator property without a known value gives a neutral constant and
 * stores nothing. ResolveSymLinks and rio_dir's OpenSelf go further and call the OpenDir of the
 * derived class.
 */
#include "files/dir.h"

// Stores "The operation is not supported." in the object, whatever was pending, located in the
// calling operation (its name is what the error shows).
#define STORE_NOT_SUPPORTED() SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()))

// Null comes without a stored error here, so the caller has to test the pointer; Bad() would not
// show it.
i_dir* i_dir::OpenSelf() {
    return nullptr;
}

i_dir* i_dir::OpenSpecialDir(uint32_t /*id*/) {
    STORE_NOT_SUPPORTED();
    return nullptr;
}

const char16_t* i_dir::GetFullPath() {
    return nullptr;
}

uint32_t i_dir::GetCapabilityFlags() {
    return 137;
}

void i_dir::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
    // Zeroed first, so a caller that skips Bad() still reads defined values.
    total = 0;
    free = 0;
    available = 0;
    STORE_NOT_SUPPORTED();
}

void i_dir::GetVolumeLabel(char16_t* buffer, uint32_t length) {
    // The terminator takes one unit, so a zero length or a null buffer is left untouched.
    if (length != 0 && buffer) buffer[0] = 0;
    STORE_NOT_SUPPORTED();
}

bool i_dir::IsSeparator(char16_t unit) {
    return unit == u'/' || unit == u'\\';
}

char16_t i_dir::GetSeparator() {
    return u'\\';
}

bool i_dir::IsCaseSensitive() {
    return false;
}

void i_dir::IOCTL(IoctlRequest& /*request*/) {
    STORE_NOT_SUPPORTED();
}

void i_dir::EnableNotification(ChangeListener* /*listener*/) {
    STORE_NOT_SUPPORTED();
}

void i_dir::ResumeNotification() {}

std::pair<i_dir*, file_identifier*> i_dir::ResolveSymLinks(const file_identifier* id) {
    i_dir* self = OpenDir(u".");
    // An error pending from before the call counts too, so self can be a live directory here,
    // which the caller still has to delete.
    if (Bad() || !id) return {self, nullptr};
    file_identifier* copy = id->Clone();
    if (!copy) {
        // No one else owns the reopened directory yet, so it is deleted before both results become
        // null.
        delete self;
        SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
        return {nullptr, nullptr};
    }
    return {self, copy};
}

uint64_t i_dir::iterator::GetAllocatedSize() {
    return GetSize();
}
int64_t i_dir::iterator::GetModifyTime() {
    return 0;
}
int64_t i_dir::iterator::GetChangeTime() {
    return 0;
}
int64_t i_dir::iterator::GetAccessTime() {
    return 0;
}
uint32_t i_dir::iterator::GetUnixMode() {
    return 0xFFFFFFFF;
}
bool i_dir::iterator::IsHidden() {
    return false;
}
int32_t i_dir::iterator::GetUnixOwner() {
    // Uid 0 is a real user (root), so unknown has to be -1.
    return -1;
}
int32_t i_dir::iterator::GetUnixGroup() {
    return -1;
}
uint32_t i_dir::iterator::GetLinkCount() {
    return 1;
}
uint32_t i_dir::iterator::GetDeviceMajor() {
    return 0;
}
uint32_t i_dir::iterator::GetDeviceMinor() {
    return 0;
}
uint64_t i_dir::iterator::GetFileId() {
    return 0;
}
const char16_t* i_dir::iterator::GetLinkTarget() {
    return nullptr;
}

si_dir* si_dir::OpenSpecialDir(uint32_t /*id*/) {
    STORE_NOT_SUPPORTED();
    return nullptr;
}

ri_dir* ri_dir::OpenSpecialDir(uint32_t /*id*/) {
    STORE_NOT_SUPPORTED();
    return nullptr;
}

void o_dir::CreateHardLink(const char16_t* /*name*/, const char16_t* /*target*/) {
    STORE_NOT_SUPPORTED();
}

void o_dir::CreateSymLink(const char16_t* /*name*/, const char16_t* /*target*/) {
    STORE_NOT_SUPPORTED();
}

void o_dir::SetAccessRights(const char16_t* /*name*/, const AccessRights* /*rights*/) {
    STORE_NOT_SUPPORTED();
}

void o_dir::SetDOSAttributes(const char16_t* /*name*/, uint32_t /*attributes*/) {
    STORE_NOT_SUPPORTED();
}

void o_dir::SetUnixPermissions(const char16_t* /*name*/, int32_t /*mode*/) {
    STORE_NOT_SUPPORTED();
}

void o_dir::SetUnixOwner(const char16_t* /*name*/, int32_t /*uid*/, int32_t /*gid*/) {
    STORE_NOT_SUPPORTED();
}

void o_dir::CreateDeviceNode(const char16_t* /*name*/, uint32_t /*kind*/, int32_t /*mode*/,
                             uint32_t /*major*/, uint32_t /*minor*/) {
    STORE_NOT_SUPPORTED();
}

void o_dir::IOCTL(IoctlRequest& /*request*/) {
    STORE_NOT_SUPPORTED();
}

i_dir* rio_dir::OpenSelf() {
    return OpenDir(u".");
}

rio_dir* rio_dir::OpenSpecialDir(uint32_t /*id*/) {
    STORE_NOT_SUPPORTED();
    return nullptr;
}

// Both i_dir and o_dir override IOCTL of the one shared file_object, so rio_dir must supply a
// final override to compile.
void rio_dir::IOCTL(IoctlRequest& /*request*/) {
    STORE_NOT_SUPPORTED();
}
