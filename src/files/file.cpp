/*
 * Gives the file classes their fallbacks: rewinding and sizing built on the derived class's seeks,
 * and IOCTL and lock refusals that keep an error already pending.
 */
#include "files/file.h"

void file_object::IOCTL(IoctlRequest& /*request*/) {
    if (!Bad()) SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
}

void raccess_file::Rewind() {
    Seek(0);
}

int64_t raccess_file::Size() {
    const int64_t position = SeekCur(0);
    // At position 10 of a 100-byte file this moves to 100, then Seek returns to 10.
    const int64_t size = SeekEnd(0);
    Seek(position);
    return size;
}

void raccess_file::Unlock(int64_t /*start*/, int64_t /*length*/) {
    if (!Bad()) SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
}

void ri_file::LockShared(int64_t /*start*/, int64_t /*length*/, bool /*wait*/) {
    if (!Bad()) SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
}

void ro_file::LockExclusive(int64_t /*start*/, int64_t /*length*/, bool /*wait*/) {
    if (!Bad()) SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
}
