#include "registry/file_accessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "core/file_lock.h"
#include "core/program_path.h"
#include "files/file_error.h"
#include "files/file_name_codepage.h"
#include "files/posix_dir.h"
#include "files/posix_error.h"
#include "files/posix_file.h"

namespace Common::Registry {
namespace {

// New hive files hold secrets (the proxy password among them): only their owner reads them.
constexpr mode_t kNewHiveMode = 0600;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The error of an entry that is there but is not a regular file: nothing is opened on it.
Error NotRegularFileError(const std::string& path, const struct stat& status) {
    return MakePosixFileError(FileErrorValue(FileErrorCode::OpenFailed),
                              FileErrorRaisedText(FileErrorCode::OpenFailed), path.c_str(), nullptr,
                              S_ISDIR(status.st_mode) ? EISDIR : EINVAL, ERROR_LOCATION());
}

// The outcome of a lock request on the file: a file without locks goes on without one.
Error LockOutcome(file_object& file) {
    Error error = file.TakeError();
    if (error.Code() == FileErrorCode::NotSupported) return {};
    return error;
}

// Takes a lock on the first byte, waiting for it.
Error LockFirstByte(rio_file& file, bool exclusive) {
    if (exclusive)
        file.LockExclusive(0, 1, true);
    else
        file.LockShared(0, 1, true);
    return LockOutcome(file);
}

class CommonFileAccessor final : public FileAccessor {
  public:
    CommonFileAccessor(std::unique_ptr<rio_dir> directory, std::u16string name)
        : dir_(std::move(directory)), name_(std::move(name)), tempName_(name_ + u".tmp") {
        local_ = dynamic_cast<posix_dir*>(dir_.get());
    }

    Error OpenForRead(std::unique_ptr<ri_file>& file) override {
        Error error;
        if (local_) {
            std::unique_ptr<rio_file> opened;
            error = OpenLocal(false, opened);
            if (error.IsSuccess()) file = std::move(opened);
        } else {
            error = OpenOtherForRead(file);
        }
        dir_->SetError(Error());
        return error;
    }

    Error OpenForWrite(std::unique_ptr<rio_file>& file) override {
        Error error = local_ ? OpenLocal(true, file) : OpenOtherForWrite(file);
        dir_->SetError(Error());
        return error;
    }

    Error CreateTempCopy(std::unique_ptr<ro_file>& file) override {
        Error error = local_ ? CreateLocalTempCopy(file) : CreateOtherTempCopy(file);
        dir_->SetError(Error());
        return error;
    }

    Error CommitTempCopy() override {
        dir_->Rename(tempName_.c_str(), name_.c_str());
        return dir_->TakeError();
    }

    Error DiscardTempCopy() override {
        dir_->Remove(tempName_.c_str());
        return dir_->TakeError();
    }

    Error KeepDamagedCopy() override {
        const std::u16string copyName = name_ + u".damaged";
        if (!local_) {
            dir_->Remove(copyName.c_str());
            dir_->SetError(Error());
            dir_->CreateHardLink(copyName.c_str(), name_.c_str());
            return dir_->TakeError();
        }
        const std::string path = HivePath();
        const std::string copy = PathOf(copyName);
        if (path.empty() || copy.empty())
            return MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION());
        // A second name of the same file: the replacement gets a new one, so the copy keeps
        // the content, owner and mode the file had. Nothing is followed at either name.
        if (::unlink(copy.c_str()) != 0 && errno != ENOENT)
            return MakePosixFileError(FileErrorCode::DeleteFailed, copy.c_str(), nullptr,
                                      ERROR_LOCATION());
        if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), 0) != 0)
            return MakePosixFileError(FileErrorCode::CreateFailed, copy.c_str(), path.c_str(),
                                      ERROR_LOCATION());
        return {};
    }

    void DiscardEmptyFile() override {
        if (!local_) {
            std::unique_ptr<i_dir::iterator> entry(dir_->GetIterator(name_.c_str()));
            if (entry && !entry->Bad() && entry->GetType() == kEntryRegular &&
                entry->GetSize() == 0)
                dir_->Remove(name_.c_str());
            dir_->SetError(Error());
            return;
        }
        if (!hiveStatus_) return;
        const std::string path = HivePath();
        struct stat now;
        if (::lstat(path.c_str(), &now) == 0 && SameFile(now, *hiveStatus_) && now.st_size == 0)
            ::unlink(path.c_str());
    }

    std::string Identity() const override { return local_ ? HivePath() : std::string(); }

  private:
    // The system path of a name in the directory (empty when it cannot be converted).
    std::string PathOf(const std::u16string& name) const {
        const std::string bytes = PathToSystemBytes(name.c_str());
        if (bytes.empty() && !name.empty()) return {};
        std::string path = local_->GetSystemPath();
        NormalizePath(path, bytes.c_str());
        return path;
    }

    // The hive's system path (empty when the name cannot be converted).
    std::string HivePath() const { return PathOf(name_); }

    // The owner and permission bits the copy takes: the hive's as the last OpenForWrite found
    // it, or as it is now.
    std::optional<struct stat> HiveStatus() const {
        if (hiveStatus_) return hiveStatus_;
        struct stat status;
        if (::stat(HivePath().c_str(), &status) == 0 && S_ISREG(status.st_mode)) return status;
        return std::nullopt;
    }

    Error CreateLocalTempCopy(std::unique_ptr<ro_file>& file) {
        const std::string path = PathOf(tempName_);
        if (path.empty()) return MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION());
        Error error = RemoveStaleCopy(path);
        if (!error.IsSuccess()) return error;
        const int descriptor = GetDescriptor(
            path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewHiveMode);
        if (descriptor < 0)
            return MakePosixFileError(FileErrorCode::CreateFailed, path.c_str(), nullptr,
                                      ERROR_LOCATION());
        std::unique_ptr<posix_file> created(new (std::nothrow) posix_file(descriptor, true));
        if (!created) {
            LinuxExClose(descriptor);
            ::unlink(path.c_str());
            return MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION());
        }
        error = SetUpTempCopy(descriptor, path, *created);
        if (!error.IsSuccess()) {
            created.reset();
            ::unlink(path.c_str());
            return error;
        }
        file = std::move(created);
        return {};
    }

    // Removes a copy that a writer left when it died: one that is not locked. A copy that a
    // live holder locks is refused (0x40014) and left as it is; anything else at the name, a
    // link above all, is only unlinked.
    static Error RemoveStaleCopy(const std::string& path) {
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0)
            return errno == ENOENT ? Error()
                                   : MakePosixFileError(FileErrorCode::DeleteFailed, path.c_str(),
                                                        nullptr, ERROR_LOCATION());
        if (S_ISREG(status.st_mode)) {
            const int descriptor =
                GetDescriptor(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
            if (descriptor >= 0) {
                posix_file held(descriptor, true);
                held.LockExclusive(0, 0, false);
                Error lockError = held.TakeError();
                if (!lockError.IsSuccess()) {
                    Error error(FileErrorValue(FileErrorCode::AccessDenied),
                                FileErrorRaisedText(FileErrorCode::AccessDenied), ERROR_LOCATION());
                    error.SetCause(lockError);
                    return error;
                }
            }
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return MakePosixFileError(FileErrorCode::DeleteFailed, path.c_str(), nullptr,
                                      ERROR_LOCATION());
        return {};
    }

    // Gives the new copy the hive's owner and permission bits, on its descriptor, and its
    // lock.
    Error SetUpTempCopy(int descriptor, const std::string& path, posix_file& created) {
        // The copy replaces the hive: it keeps the hive's permission bits and owner, so an
        // installation keeps what it has.
        if (const std::optional<struct stat> hive = HiveStatus()) {
            struct stat own;
            if (::fstat(descriptor, &own) != 0)
                return MakePosixFileError(FileErrorCode::CreateFailed, path.c_str(), nullptr,
                                          ERROR_LOCATION());
            if ((own.st_uid != hive->st_uid || own.st_gid != hive->st_gid) &&
                ::fchown(descriptor, hive->st_uid, hive->st_gid) != 0)
                return MakePosixFileError(FileErrorCode::AccessDenied, path.c_str(), nullptr,
                                          ERROR_LOCATION());
            if (::fchmod(descriptor, hive->st_mode & 07777) != 0)
                return MakePosixFileError(FileErrorCode::AccessDenied, path.c_str(), nullptr,
                                          ERROR_LOCATION());
        }
        created.LockExclusive(0, 0, false);
        Error lockError = created.TakeError();
        if (lockError.IsSuccess()) return {};
        Error error(FileErrorValue(FileErrorCode::AccessDenied),
                    FileErrorRaisedText(FileErrorCode::AccessDenied), ERROR_LOCATION());
        error.SetCause(lockError);
        return error;
    }

    // Any other directory: through its interface, with owner and mode set by name.
    Error CreateOtherTempCopy(std::unique_ptr<ro_file>& file) {
        const AccessRights rights{0, kNewHiveMode};
        std::unique_ptr<ro_file> created(dir_->Create(tempName_.c_str(), false, &rights));
        Error error = dir_->TakeError();
        if (!created)
            return error.IsSuccess() ? MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION())
                                     : error;
        if (hiveStatus_) {
            dir_->SetUnixOwner(tempName_.c_str(), static_cast<int32_t>(hiveStatus_->st_uid),
                               static_cast<int32_t>(hiveStatus_->st_gid));
            error = dir_->TakeError();
            if (error.IsSuccess()) {
                dir_->SetUnixPermissions(tempName_.c_str(),
                                         static_cast<int32_t>(hiveStatus_->st_mode & 07777));
                error = dir_->TakeError();
            }
            if (!error.IsSuccess() && error.Code() != FileErrorCode::NotSupported) {
                created.reset();
                dir_->Remove(tempName_.c_str());
                return error;
            }
        }
        file = std::move(created);
        return {};
    }

    // The local file: opened through the lock manager, so that the descriptor that got the lock
    // can be compared with the path. A writer that renamed a new copy into place while this one
    // waited leaves it holding the old, unlinked file: then the path is opened again.
    Error OpenLocal(bool write, std::unique_ptr<rio_file>& file) {
        const std::string path = HivePath();
        if (path.empty()) return MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION());
        for (;;) {
            struct stat before;
            int descriptor = -1;
            if (::stat(path.c_str(), &before) == 0) {
                if (!S_ISREG(before.st_mode)) return NotRegularFileError(path, before);
                descriptor = GetDescriptor(path.c_str(), write ? O_RDWR : O_RDONLY, 0);
                if (descriptor < 0)
                    return MakePosixFileError(FileErrorCode::OpenFailed, path.c_str(), nullptr,
                                              ERROR_LOCATION());
            } else if (errno == ENOENT && write) {
                // No O_TRUNC: a writer that made the file meanwhile keeps what it wrote.
                descriptor = GetDescriptor(path.c_str(), O_RDWR | O_CREAT, kNewHiveMode);
                if (descriptor < 0) {
                    Error error = MakePosixFileError(FileErrorCode::OpenFailed, path.c_str(),
                                                     nullptr, ERROR_LOCATION());
                    if (error.Code() != FileErrorCode::OpenFailed) return error;
                    return MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION())
                        .SetCause(error);
                }
            } else {
                return MakePosixFileError(FileErrorCode::OpenFailed, path.c_str(), nullptr,
                                          ERROR_LOCATION());
            }
            if (::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == -1) {
                Error error = MakePosixFileError(FileErrorCode::OpenFailed, path.c_str(), nullptr,
                                                 ERROR_LOCATION());
                LinuxExClose(descriptor);
                return error;
            }
            std::unique_ptr<posix_file> opened(new (std::nothrow) posix_file(descriptor, true));
            if (!opened) {
                LinuxExClose(descriptor);
                return MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION());
            }
            Error error = LockFirstByte(*opened, write);
            if (!error.IsSuccess()) return error;

            struct stat held;
            struct stat now;
            if (::fstat(descriptor, &held) != 0)
                return MakePosixFileError(FileErrorCode::OpenFailed, path.c_str(), nullptr,
                                          ERROR_LOCATION());
            if (::stat(path.c_str(), &now) == 0 && SameFile(held, now)) {
                if (!S_ISREG(held.st_mode)) return NotRegularFileError(path, held);
                if (write) hiveStatus_ = held;
                file = std::move(opened);
                return {};
            }
        }
    }

    // Any other directory: opened through its interface, without a check of the path.
    Error OpenOtherForRead(std::unique_ptr<ri_file>& file) {
        std::unique_ptr<i_file> opened(dir_->OpenI(name_.c_str(), true));
        Error error = dir_->TakeError();
        if (!opened) return OrOpenFailed(error);
        auto* lockable = dynamic_cast<ri_file*>(opened.get());
        if (!lockable) return MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION());
        lockable->LockShared(0, 1, true);
        error = LockOutcome(*lockable);
        if (!error.IsSuccess()) return error;
        opened.release();
        file.reset(lockable);
        return {};
    }

    Error OpenOtherForWrite(std::unique_ptr<rio_file>& file) {
        std::unique_ptr<rio_file> opened(dir_->OpenIO(name_.c_str(), true));
        if (!opened && dir_->LastError().Code() == FileErrorCode::NotFound) {
            const AccessRights rights{0, kNewHiveMode};
            opened.reset(dir_->Create(name_.c_str(), true, &rights));
        }
        Error error = dir_->TakeError();
        if (!opened) return OrOpenFailed(error);
        error = LockFirstByte(*opened, true);
        if (!error.IsSuccess()) return error;
        file = std::move(opened);
        return {};
    }

    // The directory's error of a failed open, or 0x40007 when it stored none.
    static Error OrOpenFailed(const Error& error) {
        return error.IsSuccess() ? MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION())
                                 : error;
    }

    std::unique_ptr<rio_dir> dir_;
    posix_dir* local_ = nullptr;
    std::u16string name_;
    std::u16string tempName_;
    // The hive as the last OpenForWrite found it, locked.
    std::optional<struct stat> hiveStatus_;
};

}  // namespace

std::unique_ptr<FileAccessor> CreateCommonFileAccessor(std::unique_ptr<rio_dir> directory,
                                                       const std::u16string& name) {
    if (!directory) return nullptr;
    return std::make_unique<CommonFileAccessor>(std::move(directory), name);
}

}  // namespace Common::Registry
