/*
 * Implements a directory of the local file system as a stored path rather than an open descriptor,
 * so system calls act on whatever that path leads to at the moment of the call. Names go through
 * MakePath, iterators and identifiers through GetPath, and the resulting byte path goes to a
 * system call, to NewDir or, for files, to Open. A failure is stored in the directory object, and
 * calls that return a pointer then give null. MakePath clears the previous error, so calls that
 * begin with it report only their own failure. OpenCurrentDir supplies a starting object.
 */
#include "files/posix_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/command.h"
#include "core/file_lock.h"
#include "core/program_path.h"
#include "files/backup_stream.h"
#include "files/file_name_codepage.h"
#include "files/posix_error.h"
#include "files/posix_file.h"
#include "files/posix_iterator.h"
#include "files/restore_stream.h"
#include "files/the_identifier.h"

namespace {

// Set by the first open for writing: a write past the file-size limit then fails with EFBIG
// (a short write) instead of killing the process.
std::atomic<bool> g_sigxfszIgnored{false};

constexpr int kCreateFlags = O_RDWR | O_CREAT | O_TRUNC;
// O_RDWR is 2, O_CREAT 0x40 and O_TRUNC 0x200, which add up to 0x242. The build stops on a
// platform where these flags have other values.
static_assert(kCreateFlags == 0x242);

// Both defaults apply when the caller passes null rights. The kernel still takes the umask away
// from them: 0644 under a umask of 077 gives 0600.
constexpr mode_t kDefaultFileMode = 0644;
constexpr mode_t kDefaultDirMode = 0755;

timeval MillisecondsToTimeval(int64_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder is in milliseconds and the field in microseconds: 1500 ms becomes 1 s and
    // 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

// The byte name of an identifier of the local file system, or null.
const char* IdentifierBytes(const file_identifier* id) {
    // The cast gives null for a null identifier and for one of another directory kind, so callers
    // need only test the returned name.
    auto* posix = dynamic_cast<const the_identifier*>(id);
    return posix ? posix->GetSystemName() : nullptr;
}

bool Writes(int flags) {
    // The access mode is a small number, not a set of independent bits: O_RDONLY is 0 and O_RDWR
    // is not O_RDONLY with O_WRONLY added. It therefore has to be masked out and compared as a
    // whole.
    const int access = flags & O_ACCMODE;
    return access == O_WRONLY || access == O_RDWR;
}

}  // namespace

posix_dir::posix_dir(std::string path) : path_(std::move(path)) {}

posix_dir::~posix_dir() {
    if (watch_) EnableNotification(nullptr);
}

// ---- paths -----------------------------------------------------------------------------------

std::string posix_dir::MakePath(const char16_t* name) {
    SetError(Common::Error());
    if (!name) return {};
    const std::string bytes = PathToSystemBytes(name);
    // No bytes from a name that is not empty means that it could not be converted. The empty
    // result tells the caller to store an error of its own kind, such as OpenFailed or
    // DeleteFailed. An empty name is not refused here.
    if (bytes.empty() && name[0] != 0) return {};
    std::string result = path_;
    Common::NormalizePath(result, bytes.c_str());
    return result;
}

std::string posix_dir::JoinEntry(const char* name) const {
    // The root already ends in its separator: "/" and "etc" give "/etc", while "/var" and "log"
    // give "/var/log". The name is appended as it is, without the normalization MakePath does.
    return path_ == "/" ? path_ + name : path_ + "/" + name;
}

bool posix_dir::GetPath(i_dir::iterator* it, std::string& path) {
    auto* posix = dynamic_cast<stat_iterator*>(it);
    // A null iterator, one of another class and one that is Bad all end up without a name here, so
    // none of them can yield a path.
    const char* name = posix && !posix->Bad() ? posix->GetSystemName() : nullptr;
    if (!name) {
        SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
        return false;
    }
    path = JoinEntry(name);
    return true;
}

bool posix_dir::GetPath(const file_identifier* id, std::string& path) {
    const char* name = IdentifierBytes(id);
    if (!name) {
        SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
        return false;
    }
    path = JoinEntry(name);
    return true;
}

posix_dir* posix_dir::NewDir(std::string path) {
    try {
        return new posix_dir(std::move(path));
    } catch (const std::bad_alloc&) {
        // The new object does not exist, so the error is stored in this directory, where the
        // caller looks after a null result.
        SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
        return nullptr;
    }
}

// ---- opening files ---------------------------------------------------------------------------

posix_file* posix_dir::Open(const char* path, int flags, bool noLock, mode_t mode) {
    // A file whose lock cannot be taken must be left as it is: truncate only once it is held.
    const bool truncateLater = !noLock && (flags & O_TRUNC) != 0;
    // The file is opened with its content intact, then locked, and only then emptied by Truncate
    // further down. With O_TRUNC left in, a failed lock would already have wiped a file that
    // another holder is using.
    if (truncateLater) flags &= ~O_TRUNC;
    const bool writing = Writes(flags);
    if (writing && !g_sigxfszIgnored.load(std::memory_order_relaxed)) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Threads that race past the test merely ignore the signal twice, with the same effect, so
        // relaxed ordering is enough. The setting holds for the whole process, not just for this
        // file.
        g_sigxfszIgnored.store(true, std::memory_order_relaxed);
    }

    const int descriptor = Common::GetDescriptor(path, flags, mode);
    if (descriptor == -1) {
        SetError(MakePosixFileError(FileErrorCode::OpenFailed, path, nullptr, ERROR_LOCATION()));
        return nullptr;
    }
    // Without this flag, a program started later through exec would inherit the descriptor and
    // keep the file open.
    if (::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == -1) {
        SetError(MakePosixFileError(FileErrorCode::OpenFailed, path, nullptr, ERROR_LOCATION()));
        // The error is made before the descriptor is closed, because close may overwrite errno.
        Common::LinuxExClose(descriptor);
        return nullptr;
    }
    if (!noLock) {
        const Common::Error lockError = DoLockFileHandle(true, descriptor, writing, false, 0, 0);
        if (!lockError.IsSuccess()) {
            // A refused lock is reported as AccessDenied with the lock's own error as cause.
            // Create leaves this kind unchanged, since it rewraps only OpenFailed.
            Common::Error error(FileErrorValue(FileErrorCode::AccessDenied),
                                FileErrorRaisedText(FileErrorCode::AccessDenied), ERROR_LOCATION());
            error.SetCause(lockError);
            SetError(error);
            Common::LinuxExClose(descriptor);
            return nullptr;
        }
    }
    auto* file = new (std::nothrow) posix_file(descriptor, noLock);
    if (!file) {
        // The constructor has not run when the allocation fails, so the descriptor still belongs
        // to this function. Once the object exists, the descriptor is the object's, and the
        // failure path below deletes the object instead of closing.
        Common::LinuxExClose(descriptor);
        SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
        return nullptr;
    }
    if (truncateLater) {
        file->Truncate(0);
        if (file->Bad()) {
            Common::Error error =
                MakePosixFileError(FileErrorCode::OpenFailed, path, nullptr, ERROR_LOCATION());
            error.SetCause(file->TakeError());
            SetError(error);
            delete file;
            return nullptr;
        }
    }
    // The overloads taking an iterator or identifier do not pass through MakePath, so an error
    // left from an earlier call is cleared here.
    SetError(Common::Error());
    return file;
}

i_file* posix_dir::OpenI(const char16_t* name, bool noLock) {
    const std::string path = MakePath(name);
    if (path.empty()) {
        SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
        return nullptr;
    }
    // The mode is 0 because it matters only when a file is created, and O_CREAT is not among the
    // flags.
    return Open(path.c_str(), O_RDONLY, noLock, 0);
}

i_file* posix_dir::OpenI(i_dir::iterator* it, bool noLock) {
    std::string path;
    if (!GetPath(it, path)) return nullptr;
    return Open(path.c_str(), O_RDONLY, noLock, 0);
}

i_file* posix_dir::OpenI(const file_identifier* id, bool noLock) {
    std::string path;
    if (!GetPath(id, path)) return nullptr;
    return Open(path.c_str(), O_RDONLY, noLock, 0);
}

ro_file* posix_dir::OpenO(const char16_t* name, bool noLock) {
    const std::string path = MakePath(name);
    if (path.empty()) {
        SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
        return nullptr;
    }
    // Neither O_CREAT nor O_TRUNC is given, so the file must exist and keeps its content until the
    // caller writes over it. Create is the way to make a new or emptied file.
    return Open(path.c_str(), O_WRONLY, noLock, 0);
}

ro_file* posix_dir::OpenO(i_dir::iterator* it, bool noLock) {
    std::string path;
    if (!GetPath(it, path)) return nullptr;
    return Open(path.c_str(), O_WRONLY, noLock, 0);
}

ro_file* posix_dir::OpenO(const file_identifier* id, bool noLock) {
    std::string path;
    if (!GetPath(id, path)) return nullptr;
    return Open(path.c_str(), O_WRONLY, noLock, 0);
}

rio_file* posix_dir::OpenIO(const char16_t* name, bool noLock) {
    const std::string path = MakePath(name);
    if (path.empty()) {
        SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
        return nullptr;
    }
    return Open(path.c_str(), O_RDWR, noLock, 0);
}

rio_file* posix_dir::OpenIO(i_dir::iterator* it, bool noLock) {
    std::string path;
    if (!GetPath(it, path)) return nullptr;
    return Open(path.c_str(), O_RDWR, noLock, 0);
}

rio_file* posix_dir::OpenIO(const file_identifier* id, bool noLock) {
    std::string path;
    if (!GetPath(id, path)) return nullptr;
    return Open(path.c_str(), O_RDWR, noLock, 0);
}

rio_file* posix_dir::Create(const char16_t* name, bool noLock, const AccessRights* rights) {
    const std::string path = MakePath(name);
    posix_file* file = nullptr;
    if (path.empty())
        SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
    else
        file = Open(path.c_str(), kCreateFlags, noLock, rights ? rights->mode : kDefaultFileMode);
    // The general open failure becomes CreateFailed with the first error as its cause, while a
    // more precise code passes through unchanged. After a successful Open the stored error is the
    // success value, so the test fails. TakeError has to run before SetError replaces the record
    // it takes.
    if (LastError().Code() == FileErrorCode::OpenFailed) {
        Common::Error error = MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION());
        error.SetCause(TakeError());
        SetError(error);
    }
    return file;
}

// ---- directories -----------------------------------------------------------------------------

rio_dir* posix_dir::OpenDir(const char16_t* name) {
    std::string path = MakePath(name);
    if (path.empty()) {
        SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
        return nullptr;
    }
    // NewDir only makes an object and does not look at the disk, so a non-null result does not
    // show that the directory exists. GetSelfIterator is a way to find out.
    return NewDir(std::move(path));
}

rio_dir* posix_dir::OpenDir(i_dir::iterator* it) {
    std::string path;
    if (!GetPath(it, path)) return nullptr;
    return NewDir(std::move(path));
}

rio_dir* posix_dir::OpenDir(const file_identifier* id) {
    std::string path;
    if (!GetPath(id, path)) return nullptr;
    return NewDir(std::move(path));
}

rio_dir* posix_dir::OpenParentDir(const char16_t*& path) {
    // A null path is handed on so that OpenDir stores the error for it.
    if (!path) return OpenDir(path);
    const char16_t* last = nullptr;
    for (const char16_t* p = path; *p; ++p)
        if (*p == u'/') last = p;
    if (!last) return OpenDir(u".");
    // The last "/" stays with the parent: "a/b/c.txt" splits into "a/b/" and "c.txt", and "/x"
    // into "/" and "x". Without it, the parent of "/x" would be an empty name. A path ending in
    // "/" leaves an empty last component.
    const std::u16string parent(path, static_cast<size_t>(last - path) + 1);
    rio_dir* dir = OpenDir(parent.c_str());
    // The caller's pointer moves only on success, so after a failure it still shows the whole
    // path. The new pointer lies inside the caller's string and lives no longer than that string.
    if (dir) path = last + 1;
    return dir;
}

rio_dir* posix_dir::OpenSpecialDir(uint32_t id) {
    switch (id) {
        case kSpecialDirCommonAppData:
            return NewDir("/var/lib");
        case kSpecialDirHome:
        case kSpecialDirHomeToo: {
            const char* home = std::getenv("HOME");
            // An unset or relative HOME is refused, since a relative value would depend on the
            // working directory.
            if (!home || home[0] != '/') {
                SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
                return nullptr;
            }
            // A trailing "/" would make ".." of the home directory the home directory itself.
            std::string path;
            Common::NormalizePath(path, home);
            return NewDir(std::move(path));
        }
        case kSpecialDirTemp:
            return NewDir("/tmp");
        case kSpecialDirLog:
            return NewDir("/var/log");
        default:
            SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
            return nullptr;
    }
}

// ---- iterators -------------------------------------------------------------------------------

posix_dir::iterator* posix_dir::CreateIterator(const char* path, DIR* stream) {
    auto* it = new (std::nothrow) iterator(path, stream);
    // The iterator is moved onto the first entry before it is handed out, so callers read an entry
    // first and call Next afterwards.
    if (it) it->Next();
    return it;
}

posix_dir::self_iterator* posix_dir::CreateSelfIterator(const char* path) {
    return new (std::nothrow) self_iterator(path);
}

i_dir::iterator* posix_dir::GetIterator() {
    DIR* stream = ::opendir(path_.c_str());
    if (!stream) {
        SetError(MakePosixFileError(FileErrorCode::OpenFailed, path_.c_str(), nullptr,
                                    ERROR_LOCATION()));
        return nullptr;
    }
    iterator* it = CreateIterator(path_.c_str(), stream);
    // CreateIterator returns null without closing the stream, so it must be closed here or its
    // descriptor would leak.
    if (!it) {
        ::closedir(stream);
        SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
        return nullptr;
    }
    SetError(Common::Error());
    return it;
}

i_dir::iterator* posix_dir::AdoptSelfIterator(self_iterator* it) {
    // The iterator's result replaces this directory's error: success clears an old one, and a
    // failure is copied before the iterator is deleted. This function takes ownership of the
    // iterator and passes it to the caller only when it is good.
    SetError(it->LastError());
    if (!it->Bad()) return it;
    delete it;
    return nullptr;
}

i_dir::iterator* posix_dir::GetIterator(const char16_t* name) {
    const std::string path = MakePath(name);
    if (path.empty()) {
        SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
        return nullptr;
    }
    // A self iterator stands for the one entry at this path; it is not a listing of what lies
    // below it.
    self_iterator* it = CreateSelfIterator(path.c_str());
    if (!it) {
        SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
        return nullptr;
    }
    return AdoptSelfIterator(it);
}

i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
    const char* name = IdentifierBytes(id);
    if (!name) {
        SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
        return nullptr;
    }
    self_iterator* it = CreateSelfIterator(JoinEntry(name).c_str());
    if (!it) {
        SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
        return nullptr;
    }
    return AdoptSelfIterator(it);
}

i_dir::iterator* posix_dir::GetSelfIterator() {
    self_iterator* it = CreateSelfIterator(path_.c_str());
    if (!it) {
        SetError(MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION()));
        return nullptr;
    }
    return AdoptSelfIterator(it);
}

// ---- queries ---------------------------------------------------------------------------------

const char16_t* posix_dir::GetFullPath() {
    // The text is built on the first call and kept, so the returned pointer stays usable while
    // this object lives. It ends in "/", with the root staying a single "/", so callers can append
    // a name directly.
    if (fullPath_.empty())
        fullPath_ = PathFromSystemBytes((path_ == "/" ? path_ : path_ + "/").c_str());
    return fullPath_.c_str();
}

uint8_t posix_dir::CompareDir(i_dir* other) {
    if (!other) return 2;
    if (other == this) return 0;
    auto* posix = dynamic_cast<posix_dir*>(other);
    if (!posix) return 2;
    const std::string& mine = path_;
    const std::string& theirs = posix->path_;
    if (mine == theirs) return 0;
    const size_t length = mine.size();
    // The character after the common prefix must be a separator, otherwise names that merely start
    // alike would match. From "/var", "/var/log" gives 1 but "/variable" gives 2. The root matches
    // through its own final "/". Only the path text is compared, so links are not resolved, and a
    // directory above this one also gives 2.
    if (theirs.size() > length && theirs.compare(0, length, mine) == 0 &&
        (length == 0 || mine.back() == '/' || theirs[length] == '/'))
        return 1;
    return 2;
}

int32_t posix_dir::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
    const char* first = IdentifierBytes(a);
    const char* second = IdentifierBytes(b);
    // An identifier without a name sorts before one with a name, and two without names are equal.
    // Otherwise only the sign of the strcmp result has a meaning.
    if (!first) return second ? -1 : 0;
    if (!second) return 1;
    return std::strcmp(first, second);
}

uint32_t posix_dir::GetCapabilityFlags() {
    return 131;
}

void posix_dir::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
    // The results are zeroed first, so a failed call leaves zeros rather than old values.
    total = 0;
    free = 0;
    available = 0;
    struct statfs64 status {};
    if (::statfs64(path_.c_str(), &status) != 0) {
        SetError(MakePosixFileError(FileErrorCode::ReadFailed, path_.c_str(), nullptr,
                                    ERROR_LOCATION()));
        return;
    }
    const auto blockSize = static_cast<uint64_t>(status.f_bsize);
    if (blockSize == 0) {
        // The system call itself succeeded here, so errno says nothing about this case and the
        // error is built from the path alone.
        SetError(MakePathError(FileErrorValue(FileErrorCode::ReadFailed),
                               FileErrorRaisedText(FileErrorCode::ReadFailed), path_.c_str(),
                               ERROR_LOCATION()));
        return;
    }
    total = blockSize * status.f_blocks;
    free = blockSize * status.f_bfree;
    // The available count leaves out blocks reserved for privileged users, so it can be smaller
    // than the free count. With blocks of 4096 bytes, 1000 blocks come to 4096000 bytes.
    available = blockSize * status.f_bavail;
    SetError(Common::Error());
}

bool posix_dir::IsSeparator(char16_t unit) {
    return unit == u'/';
}

char16_t posix_dir::GetSeparator() {
    return u'/';
}

bool posix_dir::IsCaseSensitive() {
    return true;
}

void posix_dir::IOCTL(IoctlRequest& request) {
    // The code alone decides which structure the request is cast to, with no check at run time. A
    // caller must therefore pair each code with its own request type.
    switch (request.code) {
        case IoctlCode("STME"): {
            auto& times = static_cast<EntryTimesRequest&>(request);
            const std::string path = MakePath(times.name);
            if (path.empty()) {
                SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
                return;
            }
            struct stat64 status {};
            // The status is read with lstat64 so that a link is seen as a link and not as its
            // target.
            if (::lstat64(path.c_str(), &status) != 0) {
                SetError(MakePosixFileError(FileErrorCode::ReadFailed, path.c_str(), nullptr,
                                            ERROR_LOCATION()));
                return;
            }
            // utimes would follow the link and change its target.
            if (S_ISLNK(status.st_mode)) {
                SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
                return;
            }
            const timeval values[2] = {MillisecondsToTimeval(times.accessTime),
                                       MillisecondsToTimeval(times.modifyTime)};
            if (::utimes(path.c_str(), values) != 0)
                SetError(MakeFileError(FileErrorCode::WriteFailed, ERROR_LOCATION()));
            return;
        }
        case IoctlCode("GFST"): {
            auto& name = static_cast<FileSystemNameRequest&>(request);
            struct statfs64 status {};
            if (::statfs64((path_ == "/" ? path_ : path_ + "/").c_str(), &status) != 0) {
                SetError(MakePosixFileError(FileErrorCode::NotSupported, path_.c_str(), nullptr,
                                            ERROR_LOCATION()));
                return;
            }
            const char* system = Common::GetFileSystemName(static_cast<uint32_t>(status.f_type));
            size_t i = 0;
            // Each byte is upper-cased and widened, so "ext4" would become "EXT4". The inner cast
            // matters because toupper is undefined for negative char values.
            for (; system[i]; ++i)
                name.name[i] = static_cast<char16_t>(static_cast<unsigned char>(
                    std::toupper(static_cast<unsigned char>(system[i]))));
            name.name[i] = 0;
            return;
        }
        case IoctlCode("GSYP"): {
            auto& device = static_cast<SystemPathRequest&>(request);
            // The text ends in "/" on every pass, which the search for the parent below depends
            // on.
            std::string text = path_ == "/" ? path_ : path_ + "/";
            for (;;) {
                struct stat64 status {};
                if (::stat64(text.c_str(), &status) == 0) {
                    device.major = static_cast<uint32_t>(major(status.st_dev));
                    device.minor = static_cast<uint32_t>(minor(status.st_dev));
                    // The path reported is this directory's own, even when the device numbers come
                    // from an ancestor that exists.
                    device.path = GetFullPath();
                    SetError(Common::Error());
                    return;
                }
                // Climb to the parent (with its "/") while the path is missing.
                const bool missing = errno == ENOENT || errno == ENOTDIR;
                // Starting at size - 3 skips the final "/" and at least one character of the last
                // name: for "/a/b/" the search starts at index 2, finds "/" there and leaves
                // "/a/", and the next pass leaves "/". The size test keeps the subtraction from
                // wrapping for "/", where the climb ends.
                const size_t cut =
                    text.size() > 2 ? text.rfind('/', text.size() - 3) : std::string::npos;
                if (!missing || cut == std::string::npos) {
                    SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
                    return;
                }
                text.resize(cut + 1);
            }
        }
        case IoctlCode("BKUP"): {
            auto& backup = static_cast<BackupRequest&>(request);
            // The helper returns its result instead of storing it, so success and failure alike
            // replace this object's error.
            SetError(GetXAttrNameList(*this, backup.name, backup.sink, backup.callback,
                                      backup.flags));
            return;
        }
        case IoctlCode("RSTR"): {
            auto& restore = static_cast<RestoreRequest&>(request);
            SetError(PosixRestoreFile(*this, GetFullPath(), restore.name, restore));
            return;
        }
        default:
            rio_dir::IOCTL(request);
    }
}

// ---- changing entries ------------------------------------------------------------------------

void posix_dir::Remove(const char16_t* name) {
    const std::string path = MakePath(name);
    if (path.empty()) {
        SetError(MakeFileError(FileErrorCode::DeleteFailed, ERROR_LOCATION()));
        return;
    }
    // A symbolic link is removed itself and its target stays. A directory is refused by the system
    // and needs RemoveDir.
    if (::unlink(path.c_str()) != 0)
        SetError(MakePosixFileError(FileErrorCode::DeleteFailed, path.c_str(), nullptr,
                                    ERROR_LOCATION()));
}

void posix_dir::Rename(const char16_t* from, const char16_t* to) {
    const std::string fromPath = MakePath(from);
    const std::string toPath = MakePath(to);
    if (fromPath.empty() || toPath.empty()) {
        SetError(MakeFileError(FileErrorCode::RenameFailed, ERROR_LOCATION()));
        return;
    }
    // An existing file under the new name is replaced in one step. The system refuses a move to
    // another file system, and nothing here falls back to copying.
    if (::rename(fromPath.c_str(), toPath.c_str()) != 0)
        SetError(MakePosixFileError(FileErrorCode::RenameFailed, fromPath.c_str(), toPath.c_str(),
                                    ERROR_LOCATION()));
}

void posix_dir::CreateHardLink(const char16_t* name, const char16_t* target) {
    const std::string namePath = MakePath(name);
    const std::string targetPath = MakePath(target);
    if (namePath.empty() || targetPath.empty()) {
        SetError(MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION()));
        return;
    }
    // The system call takes the existing file first and the new name second, the reverse of this
    // method's parameters.
    if (::link(targetPath.c_str(), namePath.c_str()) == 0) return;
    // This errno gets a message of its own that names both paths; other failures go through the
    // general mapping.
    if (errno == EOPNOTSUPP)
        SetError(MakePathPairError(FileErrorValue(FileErrorCode::NotSupported),
                                   Common::Msg::FileHardLinksNotSupported, namePath.c_str(),
                                   targetPath.c_str(), ERROR_LOCATION()));
    else
        SetError(MakePosixFileError(FileErrorCode::CreateFailed, namePath.c_str(),
                                    targetPath.c_str(), ERROR_LOCATION()));
}

void posix_dir::CreateSymLink(const char16_t* name, const char16_t* target) {
    const std::string namePath = MakePath(name);
    // The link's text is stored as given, relative or absolute.
    const std::string targetBytes = PathToSystemBytes(target);
    // A target whose conversion gave nothing is refused here, while a target that was empty from
    // the start goes on to the system call. Unlike the link's name, the target is not joined to
    // this directory.
    if (namePath.empty() || (targetBytes.empty() && target && target[0] != 0)) {
        SetError(MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION()));
        return;
    }
    if (::symlink(targetBytes.c_str(), namePath.c_str()) == 0) return;
    if (errno == EOPNOTSUPP)
        SetError(MakePathPairError(FileErrorValue(FileErrorCode::NotSupported),
                                   Common::Msg::FileSymLinksNotSupported, namePath.c_str(),
                                   targetBytes.c_str(), ERROR_LOCATION()));
    else
        SetError(MakePosixFileError(FileErrorCode::CreateFailed, namePath.c_str(),
                                    targetBytes.c_str(), ERROR_LOCATION()));
}

void posix_dir::CreateDir(const char16_t* name, const AccessRights* rights) {
    const std::string path = MakePath(name);
    if (path.empty()) {
        SetError(MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION()));
        return;
    }
    // Only the last component is made: a missing parent or an entry already under this name is an
    // error.
    if (::mkdir(path.c_str(), rights ? rights->mode : kDefaultDirMode) != 0)
        SetError(MakePosixFileError(FileErrorCode::CreateFailed, path.c_str(), nullptr,
                                    ERROR_LOCATION()));
}

void posix_dir::RemoveDir(const char16_t* name) {
    const std::string path = MakePath(name);
    if (path.empty()) {
        SetError(MakeFileError(FileErrorCode::DeleteFailed, ERROR_LOCATION()));
        return;
    }
    // The system removes only an empty directory, so its contents have to be gone first.
    if (::rmdir(path.c_str()) != 0)
        SetError(MakePosixFileError(FileErrorCode::DeleteFailed, path.c_str(), nullptr,
                                    ERROR_LOCATION()));
}

void posix_dir::SetAccessRights(const char16_t* name, const AccessRights* rights) {
    if (!rights) {
        // Null rights break the contract of this call. Nothing is changed and no error is stored
        // in the object.
        Common::AssertionFailed("Access", __FILE__, __LINE__);
        return;
    }
    SetUnixPermissions(name, static_cast<int32_t>(rights->mode));
}

void posix_dir::SetUnixPermissions(const char16_t* name, int32_t mode) {
    const std::string path = MakePath(name);
    if (path.empty()) {
        SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
        return;
    }
    struct stat64 status {};
    if (::lstat64(path.c_str(), &status) != 0) {
        SetError(
            MakePosixFileError(FileErrorCode::ReadFailed, path.c_str(), nullptr, ERROR_LOCATION()));
        return;
    }
    // chmod would follow the link and change its target.
    if (S_ISLNK(status.st_mode)) {
        SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
        return;
    }
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
        SetError(MakePosixFileError(FileErrorCode::AccessDenied, path.c_str(), nullptr,
                                    ERROR_LOCATION()));
}

void posix_dir::SetUnixOwner(const char16_t* name, int32_t uid, int32_t gid) {
    const std::string path = MakePath(name);
    if (path.empty()) {
        SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
        return;
    }
    // lchown changes a link itself, so no test for links is needed as for the permissions. By the
    // system's convention, an id of -1 leaves that owner or group unchanged.
    if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        SetError(MakePosixFileError(FileErrorCode::AccessDenied, path.c_str(), nullptr,
                                    ERROR_LOCATION()));
}

void posix_dir::CreateDeviceNode(const char16_t* name, uint32_t kind, int32_t mode, uint32_t major,
                                 uint32_t minor) {
    // The file type bits that mknod expects, indexed by kind: regular file, character device,
    // block device, FIFO and socket.
    static constexpr uint32_t kTypeBits[] = {0x8000, 0x2000, 0x6000, 0x1000, 0xC000};
    const std::string path = MakePath(name);
    // The range test has to come before the table is indexed, which has entries for 0 to 4 only.
    if (path.empty() || kind > 4) {
        SetError(MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION()));
        return;
    }
    // The mask removes type bits that came with the mode, so kind alone decides the type. Kind 1
    // with mode 0644 (0x1A4) gives 0x21A4, a character device.
    const auto nodeMode =
        static_cast<mode_t>((static_cast<uint32_t>(mode) & 0xFFFF0FFF) | kTypeBits[kind]);
    if (::mknod(path.c_str(), nodeMode, makedev(major, minor)) != 0)
        SetError(MakePosixFileError(FileErrorCode::CreateFailed, path.c_str(), nullptr,
                                    ERROR_LOCATION()));
}

// ---- the door --------------------------------------------------------------------------------

posix_dir* OpenCurrentDir() {
    // Captured once: a later change of the working directory is not seen.
    static const std::string captured = [] {
        char buffer[4096] = {};
        // When the working directory cannot be read, for instance because it was removed or its
        // path does not fit the buffer, the root stands in for the rest of the process.
        return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
    }();
    try {
        // Each call gives a separate object that the caller owns, with its own error state. With
        // no directory object to hold an error yet, running out of memory shows only as null.
        return new posix_dir(captured);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
