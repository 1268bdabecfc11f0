#include "files/lock_file.h"

#include <utility>

#include "files/dir.h"
#include "files/file_error.h"
#include "files/posix_dir.h"

namespace FileUtils {
namespace {

template <typename T>
using Owned = std::unique_ptr<T>;

// The error an object holds, taken out of it; a null result without an error counts as
// running out of memory.
Common::Error ErrorOf(file_object& object) {
    Common::Error error = object.TakeError();
    return error.IsSuccess() ? MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()) : error;
}

// The directory holding the lock file, with name moved on to the file's name; throws the
// error of the failed step.
Owned<rio_dir> OpenLockFileDir(const std::u16string& path, const char16_t*& name) {
    Owned<posix_dir> current(OpenCurrentDir());
    if (!current) throw MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION());
    name = path.c_str();
    Owned<rio_dir> dir(current->OpenParentDir(name));
    if (!dir) throw ErrorOf(*current);
    return dir;
}

}  // namespace

FileLockHandle::FileLockHandle(std::u16string path) : path_(std::move(path)) {
    const char16_t* name = nullptr;
    Owned<rio_dir> dir = OpenLockFileDir(path_, name);
    {
        Owned<i_dir::iterator> self(dir->GetSelfIterator());
        if (!self) throw ErrorOf(*dir);
        if (self->Bad()) throw self->TakeError();
    }
    // Opened without the file layer's own lock: the lock file is only ever locked explicitly.
    Owned<o_file> file(dir->OpenO(name, true));
    if (!file) {
        const Common::Error error = ErrorOf(*dir);
        if (!error.HasCode(FileErrorValue(FileErrorCode::NotFound))) throw error;
        file.reset(dir->Create(name, true, nullptr));
        if (!file) throw ErrorOf(*dir);
    }
}

FileLockHandle::~FileLockHandle() = default;

FileReadLock::FileReadLock(const FileLockHandle& handle) {
    const char16_t* name = nullptr;
    Owned<rio_dir> dir = OpenLockFileDir(handle.Path(), name);
    Owned<i_file> file(dir->OpenI(name, true));
    if (!file) throw ErrorOf(*dir);
    auto* lockable = dynamic_cast<ri_file*>(file.get());
    if (!lockable) throw MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION());
    file.release();
    file_.reset(lockable);
    file_->LockShared(0, 1, true);
    if (file_->Bad()) throw file_->TakeError();
}

FileReadLock::~FileReadLock() = default;

FileWriteLock::FileWriteLock(const FileLockHandle& handle) {
    const char16_t* name = nullptr;
    Owned<rio_dir> dir = OpenLockFileDir(handle.Path(), name);
    file_.reset(dir->OpenIO(name, true));
    if (!file_) throw ErrorOf(*dir);
    file_->LockExclusive(0, 1, true);
    if (file_->Bad()) throw file_->TakeError();
}

FileWriteLock::~FileWriteLock() = default;

}  // namespace FileUtils
