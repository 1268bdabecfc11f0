#include "files/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <new>
#include <utility>

#include "core/catalogue.h"
#include "core/file_lock.h"
#include "core/guid.h"
#include "files/dir.h"
#include "files/file_error.h"
#include "files/file_name_codepage.h"
#include "files/file_utils_error.h"
#include "files/posix_dir.h"
#include "files/posix_file.h"

namespace FileUtils {
namespace {

template <typename T>
using Owned = std::unique_ptr<T>;

// The current directory object; throws 0x40006 when none can be made.
Owned<posix_dir> CurrentDir() {
    Owned<posix_dir> current(OpenCurrentDir());
    if (!current) throw MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION());
    return current;
}

// The error an object holds, taken out of it; a null result without an error counts as
// running out of memory.
Common::Error ErrorOf(file_object& object) {
    Common::Error error = object.TakeError();
    return error.IsSuccess() ? MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()) : error;
}

// The mark in the names of the new files: no one else names a file like this, so what bears it
// beside a target was made by a write of that target.
constexpr char kNewFileMark[] = ".whole-file-new.";
constexpr size_t kRandomLength = 12;

// Random letters and digits for the name of a new file.
std::u16string RandomSuffix() {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bytes[kRandomLength] = {};
    if (!Common::GetRandomBytes(bytes, sizeof bytes))
        throw MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION());
    std::u16string suffix;
    for (uint8_t byte : bytes) suffix.push_back(static_cast<char16_t>(kDigits[byte % 62]));
    return suffix;
}

// Removes a file that was made only to be renamed, unless it got its final name.
class NewFileGuard {
  public:
    explicit NewFileGuard(rio_dir& dir) : dir_(dir) {}
    ~NewFileGuard() {
        if (name_.empty()) return;
        dir_.Remove(name_.c_str());
        dir_.TakeError();
    }
    NewFileGuard(const NewFileGuard&) = delete;
    NewFileGuard& operator=(const NewFileGuard&) = delete;

    void Arm(std::u16string name) { name_ = std::move(name); }
    void Disarm() { name_.clear(); }

  private:
    rio_dir& dir_;
    std::u16string name_;
};

// A second descriptor of a new file that holds a flock on it from just after it is made until
// it has taken the target's place: the mark of a live writer that every writer's clean-up
// respects. A flock, unlike the record lock taken at first, stops no reader of the target.
class LiveMark {
  public:
    LiveMark() = default;
    ~LiveMark() { Reset(); }
    LiveMark(const LiveMark&) = delete;
    LiveMark& operator=(const LiveMark&) = delete;

    // Opens and marks the file at path; false when that failed.
    bool Take(const std::string& path) {
        Reset();
        fd_ = Common::GetDescriptor(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        Reset();
        return false;
    }
    void Reset() {
        if (fd_ >= 0) Common::LinuxExClose(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Creates a new file beside name, exclusively (no existing file or link is reused) with the
// mode, held locked and marked live; its name goes to tempName. Throws the file layer's error.
Owned<posix_file> CreateNewFileBeside(posix_dir& dir, const char16_t* name, uint32_t mode,
                                      std::u16string& tempName, LiveMark& mark) {
    const std::string& dirBytes = dir.GetSystemPath();
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName = u"." + std::u16string(name) +
                   std::u16string(kNewFileMark, kNewFileMark + sizeof kNewFileMark - 1) +
                   RandomSuffix();
        const std::string bytes = PathToSystemBytes(tempName.c_str());
        if (bytes.empty()) throw MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION());
        const std::string path = dirBytes == "/" ? dirBytes + bytes : dirBytes + "/" + bytes;
        Owned<posix_file> file(dir.Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, true,
                                        static_cast<mode_t>(mode & 07777)));
        if (!file) {
            if (!dir.LastError().HasCode(FileErrorValue(FileErrorCode::AlreadyExists)))
                throw ErrorOf(dir);
            dir.TakeError();
            continue;
        }
        // Held while the file is written, so that the next writer knows it from one left by a
        // writer that died; then the mark holds it through the rename. Refused, or granted on a
        // file no longer named, only when another writer's clean-up took it first: it removes
        // the file, and another name is tried.
        file->LockExclusive(0, 0, false);
        struct stat named {};
        if (!file->Bad() && ::lstat(path.c_str(), &named) == 0 && mark.Take(path)) return file;
    }
    throw MakeFileError(FileErrorCode::AlreadyExists, ERROR_LOCATION());
}

// True when entry is a name CreateNewFileBeside gives for target: "." target, the mark and
// the random letters and digits.
bool IsNewFileName(const std::string& entry, const std::string& target) {
    const std::string prefix = "." + target + kNewFileMark;
    if (entry.size() != prefix.size() + kRandomLength ||
        entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < entry.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
    return true;
}

// Removes the new files that writers of the target left beside it when they died before their
// rename (their content may be a partial secret): those of this user that no live writer holds
// locked, which a live writer does from the moment its file is made until it is renamed.
// Whatever cannot be removed stays for a later writer.
void RemoveLeftNewFiles(posix_dir& dir, const char16_t* name, const std::u16string& own) {
    const std::string target = PathToSystemBytes(name);
    const std::string ownBytes = PathToSystemBytes(own.c_str());
    const std::string& dirBytes = dir.GetSystemPath();
    DIR* stream = ::opendir(dirBytes.c_str());
    if (!stream) return;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string entryName = entry->d_name;
        if (entryName == ownBytes || !IsNewFileName(entryName, target)) continue;
        const std::string path =
            dirBytes == "/" ? dirBytes + entryName : dirBytes + "/" + entryName;
        const int descriptor =
            Common::GetDescriptor(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (descriptor < 0) continue;
        posix_file held(descriptor, true);
        held.LockExclusive(0, 0, false);
        // A live writer holds its file's record lock, or its mark once that is gone.
        if (held.Bad() || ::flock(descriptor, LOCK_EX | LOCK_NB) != 0) continue;
        struct stat opened {};
        struct stat named {};
        // Unlinked only while locked, and only the file that was opened.
        if (!held.Bad() && ::fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode) &&
            opened.st_uid == ::geteuid() && ::lstat(path.c_str(), &named) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlink(path.c_str());
    }
    ::closedir(stream);
}

}  // namespace

std::unique_ptr<ri_file> OpenFileI(const std::u16string& path, std::u16string& fullPath,
                                   uint8_t noLock) {
    fullPath = path;
    try {
        Owned<posix_dir> current = CurrentDir();
        const char16_t* name = path.c_str();
        Owned<rio_dir> dir(current->OpenParentDir(name));
        if (!dir) throw ErrorOf(*current);
        fullPath = std::u16string(dir->GetFullPath()) + name;
        {
            Owned<i_dir::iterator> self(dir->GetSelfIterator());
            if (!self) throw ErrorOf(*dir);
            if (self->Bad()) throw self->TakeError();
        }
        Owned<i_file> file(dir->OpenI(name, noLock != 0));
        if (!file || dir->Bad()) throw ErrorOf(*dir);
        if (file->Bad()) throw file->TakeError();
        auto* seekable = dynamic_cast<ri_file*>(file.get());
        if (!seekable) throw MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION());
        file.release();
        return Owned<ri_file>(seekable);
    } catch (const Common::Error& error) {
        throw MakeFileUtilsError(kCannotOpenFileCode, Common::Msg::FileUtilsCannotOpenFile,
                                 fullPath.c_str(), error, ERROR_LOCATION());
    }
}

SharedBuffer ReadBinaryFile(const std::u16string& path, SharedBuffer::Wipe wipe) {
    std::u16string fullPath;
    Owned<ri_file> file = OpenFileI(path, fullPath, 0);
    const int64_t size = file->Size();
    if (file->Bad() || size < 0)
        throw MakeFileUtilsError(kCannotEvaluateFileSizeCode,
                                 Common::Msg::FileUtilsCannotEvaluateFileSize, fullPath.c_str(),
                                 file->TakeError(), ERROR_LOCATION());
    if (size == 0) return SharedBuffer();
    if (size > kMaxInMemoryFileSize)
        throw MakeFileUtilsError(kFileTooLargeCode, Common::Msg::FileUtilsFileTooLarge,
                                 fullPath.c_str(), Common::Error(), ERROR_LOCATION());
    SharedBuffer buffer;
    try {
        buffer = SharedBuffer::Allocate(static_cast<uint64_t>(size), wipe);
    } catch (const std::bad_alloc&) {
        throw MakeFileUtilsError(
            kCannotReadFileCode, Common::Msg::FileUtilsCannotReadFile, fullPath.c_str(),
            MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()), ERROR_LOCATION());
    }
    uint64_t count = 0;
    file->Read(buffer.Data(), buffer.Size(), count);
    if (file->Bad())
        throw MakeFileUtilsError(kCannotReadFileCode, Common::Msg::FileUtilsCannotReadFile,
                                 fullPath.c_str(), file->TakeError(), ERROR_LOCATION());
    if (count != buffer.Size())
        throw MakeFileUtilsError(kCannotReadFileCode, Common::Msg::FileUtilsCannotReadFile,
                                 fullPath.c_str(), Common::Error(), ERROR_LOCATION());
    return buffer;
}

void WriteBinaryFile(const std::u16string& path, const void* data, uint64_t size, uint32_t mode) {
    const char16_t* given = path.c_str();
    const char16_t* name = given;
    Owned<rio_dir> dir;
    Owned<posix_file> file;
    LiveMark mark;
    std::u16string tempName;
    try {
        Owned<posix_dir> current = CurrentDir();
        dir.reset(current->OpenParentDir(name));
        if (!dir) throw ErrorOf(*current);
        auto* posix = dynamic_cast<posix_dir*>(dir.get());
        if (!posix) throw MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION());
        // The target is never opened, let alone locked: anyone who can read it can hold a lock
        // on it, and a reader's lock must not stop the write. The rename leaves readers the old
        // file or the new one whole, and concurrent writers each put a whole file in place.
        file = CreateNewFileBeside(*posix, name, mode, tempName, mark);
        RemoveLeftNewFiles(*posix, name, tempName);
    } catch (const Common::Error& error) {
        throw MakeFileUtilsError(kCannotCreateFileCode, Common::Msg::FileUtilsCannotCreateFile,
                                 given, error, ERROR_LOCATION());
    }

    NewFileGuard guard(*dir);
    guard.Arm(tempName);
    if (size != 0) {
        uint64_t written = 0;
        file->Write(data, size, written);
        if (file->Bad())
            throw MakeFileUtilsError(kCannotWriteFileCode, Common::Msg::FileUtilsCannotWriteFile,
                                     given, file->TakeError(), ERROR_LOCATION());
        if (written != size)
            throw MakeFileUtilsError(kCannotWriteFileCode, Common::Msg::FileUtilsCannotWriteFile,
                                     given, Common::Error(), ERROR_LOCATION());
    }
    // On the disk before it takes the target's place: a crash leaves the old or the new file.
    file->Flush();
    if (file->Bad())
        throw MakeFileUtilsError(kCannotWriteFileCode, Common::Msg::FileUtilsCannotWriteFile, given,
                                 file->TakeError(), ERROR_LOCATION());
    // Closed, and so unlocked, before it becomes the target, which readers lock: from here to
    // the rename only the mark keeps other writers' clean-up from it.
    file.reset();
    dir->Rename(tempName.c_str(), name);
    if (dir->Bad())
        throw MakeFileUtilsError(kCannotWriteFileCode, Common::Msg::FileUtilsCannotWriteFile, given,
                                 dir->TakeError(), ERROR_LOCATION());
    guard.Disarm();
}

void WriteBinaryBuffer(const std::u16string& path, const SharedBuffer& buffer, uint32_t mode) {
    WriteBinaryFile(path, buffer.Data(), buffer.Size(), mode);
}

}  // namespace FileUtils
