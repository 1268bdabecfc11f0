/*
 * Rebuilds one file system entry from the chunks of a backup. PosixRestoreFile runs a processor
 * whose DoRestore pulls chunks until the source ends. ProcessChunk makes the entry through
 * RestoreTarget once a chunk tells its kind and writes content and extended attributes at once,
 * but it stores attributes, times, owner and mode, which DoRestore applies after the last chunk.
 * An error is either returned or kept in the target. The kept error ends the loop and makes the
 * target's destructor remove what was made, unless that is a directory.
 */
#include "files/restore_stream.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/file_lock.h"
#include "core/process.h"
#include "core/program_path.h"
#include "files/file_error.h"
#include "files/file_name_codepage.h"
#include "files/posix_dir.h"
#include "files/posix_error.h"
#include "files/posix_file.h"

namespace {

// The largest Unix record a backup writes: a link record with 0xFFFF units of text.
constexpr uint32_t kMaxUnixRecordSize = kUnixRecordLinkBaseSize + 2 * 0xFFFF;

// The largest signed 64-bit offset, so in practice a content chunk is copied until it ends by
// itself.
constexpr uint64_t kPlainStreamLimit = 0x7FFFFFFFFFFFFFFF;

// The created file is written: a write past the file-size limit must end short instead of
// killing the process, as for every file the file layer opens for writing.
std::atomic<bool> g_sigxfszIgnored{false};

// Puts the value together byte by byte, lowest first, so neither the alignment of the buffer nor
// the byte order of the machine matters: 01 02 00 00 gives 0x201 (513). The casts come before the
// shifts because a byte promoted to int and shifted by 24 could reach the sign bit.
uint32_t U32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Needs eight readable bytes; the low half comes first.
uint64_t U64(const uint8_t* at) {
    return static_cast<uint64_t>(U32(at)) | static_cast<uint64_t>(U32(at + 4)) << 32;
}

// Without a callback nothing can cancel, so the restore runs to its end.
bool Canceled(BackupCallback* callback) {
    return callback && callback->IsCanceled();
}

// The division rounds towards zero, but tv_nsec must lie in 0 to 999999999, so times before 1970
// borrow a second: -1500 ms first gives -1 s and -500 ms, then -2 s and 500 ms, that is tv_nsec
// 500000000.
timespec MillisecondsToTimespec(int64_t ms) {
    int64_t seconds = ms / 1000;
    int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 1000000);
    return ts;
}

// The setters below drop this one error: a file system that cannot hold an owner, a mode or a time
// does not make the restore of the content fail.
bool Tolerated(const Common::Error& error) {
    return error.Code() == FileErrorCode::NotSupported;
}

// Reads and drops size bytes of the chunk, checking for cancellation before each piece.
Common::Error SkipBytes(i_file& chunk, uint64_t size, BackupCallback* callback,
                        std::vector<uint8_t>& piece) {
    // The piece must not be empty: n would be 0 and the loop would not end. RestoreWindowsStream
    // lends its copy buffer, so skipping a long stream takes no further memory.
    while (size > 0) {
        if (Canceled(callback)) return MakeFileError(FileErrorCode::Canceled, ERROR_LOCATION());
        const uint64_t n = std::min<uint64_t>(size, piece.size());
        Read(chunk, piece.data(), n);
        if (chunk.Bad()) return chunk.LastError();
        size -= n;
    }
    return {};
}

}  // namespace

// ---- the target ------------------------------------------------------------------------------

RestoreTarget::RestoreTarget(posix_dir& dir, const char16_t* name) : dir_(dir) {
    // A null name leaves path_ and leaf_ empty, which MayMake later turns into CreateFailed; the
    // constructor itself reports nothing.
    if (!name) return;
    name_ = name;
    const std::string bytes = PathToSystemBytes(name);
    // No bytes from a name that has text means that it could not be converted. It ends like a null
    // name and must not be mistaken for the directory itself.
    if (bytes.empty() && name[0] != 0) return;
    const std::string& base = dir.GetSystemPath();
    // Below the root the separator is already there; adding another would give "//name".
    path_ = base == "/" ? "/" + bytes : base + "/" + bytes;
    // The entry lies beneath the directory: every component is a plain name, and each one
    // before the last is a directory reached without following a link (OpenParent).
    std::vector<std::string> components;
    // An absolute name is refused from the start, and an empty one ends below with no components.
    // Splitting "a/./b//c" gives the parents a and b and the leaf c; "a/b/" gives the parent a and
    // the leaf b.
    bool beneath = !bytes.empty() && bytes[0] != '/';
    for (size_t at = 0; beneath && at <= bytes.size();) {
        size_t end = bytes.find('/', at);
        if (end == std::string::npos) end = bytes.size();
        std::string component = bytes.substr(at, end - at);
        at = end + 1;
        // "." stays where it is; ".." may climb out.
        if (component.empty() || component == ".") continue;
        // The loop stops at this component. Even "a/../b", which would end inside the directory,
        // is refused, because no attempt is made to resolve the climb.
        if (component == "..") beneath = false;
        components.push_back(std::move(component));
    }
    // Only noted here; the error is raised by MayMake when something is to be created. The name
    // "." also lands here, having no component left.
    if (!beneath || components.empty()) {
        leavesTarget_ = true;
        return;
    }
    leaf_ = components.back();
    components.pop_back();
    parents_ = std::move(components);
}

// The order matters: the file is closed first, then an entry left by a failed restore is removed
// through parentFd_, which therefore has to be closed last. Directories stay, since MayCreateDir
// also accepts one that was there before. fileFd_ is not closed here because file_ was made from
// it.
RestoreTarget::~RestoreTarget() {
    file_.reset();
    if (dirFd_ >= 0) Common::SafeClose(dirFd_);
    if (createdKind_ != kNothingCreated && createdKind_ != kEntryDirectory && Bad() &&
        identityKnown_ && parentFd_ >= 0) {
        // Only the entry this restore made: something put in its place meanwhile stays.
        struct stat64 status {};
        if (::fstatat64(parentFd_, leaf_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            status.st_dev == device_ && status.st_ino == inode_)
            ::unlinkat(parentFd_, leaf_.c_str(), 0);
    }
    if (parentFd_ >= 0) Common::SafeClose(parentFd_);
}

rio_file* RestoreTarget::File() const noexcept {
    return file_.get();
}

// Walks from the base directory to the parent of the entry, one component at a time, and keeps the
// last descriptor for the *at calls of the other methods. Missing parents are not made: openat
// then fails and so does the restore. After a success further calls return at once.
bool RestoreTarget::OpenParent() {
    if (parentFd_ >= 0) return true;
    const std::string& base = dir_.GetSystemPath();
    // Opened without O_NOFOLLOW: the caller chose this directory, and its path may well run
    // through links. The rule against links starts with the components of the entry's name.
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_ = MakePosixFileError(FileErrorCode::CreateFailed, base.c_str(), nullptr,
                                    ERROR_LOCATION());
        return false;
    }
    for (const std::string& component : parents_) {
        const int next =
            ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // A link among the directories would lead out of the target.
            error_ = MakePosixFileError(FileErrorCode::CreateFailed, path_.c_str(), nullptr,
                                        ERROR_LOCATION());
            // Closed after the error is made, since closing may change errno.
            Common::SafeClose(fd);
            return false;
        }
        // The walk holds one descriptor at a time; the child stays valid when its parent is
        // closed.
        Common::SafeClose(fd);
        fd = next;
    }
    parentFd_ = fd;
    return true;
}

// The gate that each creating method passes first. True with done set means that the entry already
// exists with this kind, so the caller has nothing to make; true without done means that parentFd_
// is open and the caller must create. After false the target is Bad, by an earlier error or by one
// set here.
bool RestoreTarget::MayMake(int32_t kind, bool& done) {
    done = false;
    if (Bad()) return false;
    if (createdKind_ == kind) {
        done = true;
        return true;
    }
    // One target makes one entry. Chunks that ask for two kinds, for example directory attributes
    // followed by a Unix record of a regular file, contradict each other.
    if (createdKind_ != kNothingCreated) {
        error_ = MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION());
        return false;
    }
    if (leavesTarget_) {
        // ".", "..", an absolute name or one that climbs out: nothing is made for it.
        error_ = MakePosixFileError(FileErrorValue(FileErrorCode::CreateFailed),
                                    FileErrorRaisedText(FileErrorCode::CreateFailed), path_.c_str(),
                                    nullptr, EXDEV, ERROR_LOCATION());
        return false;
    }
    if (path_.empty() || leaf_.empty()) {
        error_ = MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION());
        return false;
    }
    return OpenParent();
}

// Keeps device and inode number so that the destructor can tell the restore's own entry from
// another one under the same name. Pass -1 for entries that have no descriptor. If the query
// fails, identityKnown_ stays false and the destructor removes nothing.
void RestoreTarget::Remember(int fd) {
    struct stat64 status {};
    const int result = fd >= 0
                           ? ::fstat64(fd, &status)
                           : ::fstatat64(parentFd_, leaf_.c_str(), &status, AT_SYMLINK_NOFOLLOW);
    if (result != 0) return;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    identityKnown_ = true;
}

bool RestoreTarget::MayCreateFile() {
    bool done = false;
    if (!MayMake(kEntryRegular, done)) return false;
    if (done) return true;
    if (!g_sigxfszIgnored.load(std::memory_order_relaxed)) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Relaxed order is enough: the flag guards no other data, and two threads that meet here
        // merely set the same signal disposition twice.
        g_sigxfszIgnored.store(true, std::memory_order_relaxed);
    }
    // A new file only: an entry of the name, a planted link above all, is never opened.
    // Made in the directory's descriptor, so no link on the way is followed.
    const int fd =
        Common::OpenDescriptorAt(parentFd_, leaf_.c_str(), path_.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = MakePosixFileError(FileErrorCode::CreateFailed, path_.c_str(), nullptr,
                                    ERROR_LOCATION());
        return false;
    }
    // Identity and kind are recorded before the lock and the posix_file are tried, so that a
    // failure of either still lets the destructor remove the new, empty file.
    Remember(fd);
    createdKind_ = kEntryRegular;
    const Common::Error lockError = DoLockFileHandle(true, fd, true, false, 0, 0);
    if (!lockError.IsSuccess()) {
        error_ = Common::Error(FileErrorValue(FileErrorCode::AccessDenied),
                               FileErrorRaisedText(FileErrorCode::AccessDenied), ERROR_LOCATION());
        error_.SetCause(lockError);
        // No posix_file has taken the descriptor yet, so it has to be closed here.
        Common::LinuxExClose(fd);
        return false;
    }
    file_.reset(new (std::nothrow) posix_file(fd, false));
    if (!file_) {
        Common::LinuxExClose(fd);
        error_ = MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION());
        return false;
    }
    // Kept beside file_ for the calls that need a bare descriptor: fchown, fchmod and fsetxattr.
    fileFd_ = fd;
    return true;
}

bool RestoreTarget::MayCreateDir() {
    bool done = false;
    if (!MayMake(kEntryDirectory, done)) return false;
    if (done) return true;
    bool existed = false;
    // The mode given here is cut by the umask; a mode from the backup is set exactly later by
    // SetUnixPermissions.
    if (::mkdirat(parentFd_, leaf_.c_str(), 0755) != 0) {
        if (errno != EEXIST) {
            error_ = MakePosixFileError(FileErrorCode::CreateFailed, path_.c_str(), nullptr,
                                        ERROR_LOCATION());
            return false;
        }
        // A directory that is already there is accepted and takes the restored metadata. Whether
        // the name really is a directory is decided by the openat below, not by this EEXIST.
        existed = true;
    }
    // Changes go to this descriptor: a link put at the name is never followed.
    const int fd =
        ::openat(parentFd_, leaf_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // With a regular file at the name, mkdirat says EEXIST and openat then says ENOTDIR.
        // EEXIST is reported, because the occupied name is the real cause.
        const int errnum = existed && (errno == ELOOP || errno == ENOTDIR) ? EEXIST : errno;
        error_ = MakePosixFileError(FileErrorValue(FileErrorCode::CreateFailed),
                                    FileErrorRaisedText(FileErrorCode::CreateFailed), path_.c_str(),
                                    nullptr, errnum, ERROR_LOCATION());
        return false;
    }
    dirFd_ = fd;
    Remember(fd);
    createdKind_ = kEntryDirectory;
    return true;
}

bool RestoreTarget::CreateDeviceNode(uint32_t kind, uint32_t mode, uint32_t major, uint32_t minor) {
    static constexpr mode_t kTypeBits[] = {0, S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK};
    // Also keeps the index into kTypeBits within the table, whose entry 0 is never used.
    if (kind < kEntryCharDevice || kind > kEntrySocket) {
        // An earlier error is the cause of the failure and is not overwritten.
        if (!Bad()) error_ = MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION());
        return false;
    }
    bool done = false;
    if (!MayMake(static_cast<int32_t>(kind), done)) return false;
    if (done) return true;
    // The mask drops the file type bits that a stored mode may carry: 020660 becomes 0660. The
    // type comes from kind alone.
    const mode_t permissions = mode == kUnixUnknown ? 0644 : static_cast<mode_t>(mode & 07777);
    if (::mknodat(parentFd_, leaf_.c_str(), permissions | kTypeBits[kind], makedev(major, minor)) !=
        0) {
        error_ = MakePosixFileError(FileErrorCode::CreateFailed, path_.c_str(), nullptr,
                                    ERROR_LOCATION());
        return false;
    }
    createdKind_ = static_cast<int32_t>(kind);
    // There is no descriptor for a node: opening a device or a FIFO could block or act on the
    // device, so its identity is read by name.
    Remember(-1);
    return true;
}

// The text is stored as it is, even if absolute or dangling, and is not checked against the target
// directory. An empty text is refused by symlinkat itself.
bool RestoreTarget::CreateSymLink(const char16_t* target) {
    bool done = false;
    if (!MayMake(kEntrySymLink, done)) return false;
    if (done) return true;
    const std::string text = PathToSystemBytes(target);
    // Empty bytes from a text that is not empty mean a failed conversion, which would otherwise
    // show up as a misleading error of symlinkat.
    if (text.empty() && target && target[0] != 0) {
        error_ = MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION());
        return false;
    }
    if (::symlinkat(text.c_str(), parentFd_, leaf_.c_str()) != 0) {
        error_ = MakePosixFileError(FileErrorCode::CreateFailed, path_.c_str(), text.c_str(),
                                    ERROR_LOCATION());
        return false;
    }
    createdKind_ = kEntrySymLink;
    Remember(-1);
    return true;
}

void RestoreTarget::SetDOSAttributes(uint32_t attributes) {
    if (Bad()) return;
    // Goes through the directory object by name, so the error arises there and is fetched from it
    // on the next line.
    dir_.SetDOSAttributes(name_.c_str(), attributes);
    const Common::Error error = dir_.TakeError();
    if (!error.IsSuccess() && !Tolerated(error)) error_ = error;
}

// Sets access and modification time to the same value. An open file is changed through its own
// IOCTL, a directory through its descriptor, and a node or link by name without following it.
void RestoreTarget::SetTimes(int64_t milliseconds) {
    if (Bad() || createdKind_ == kNothingCreated) return;
    if (file_) {
        FileTimesRequest request{};
        request.code = IoctlCode("SFTM");
        request.modifyTime = milliseconds;
        request.secondTime = 0;
        request.accessTime = milliseconds;
        file_->IOCTL(request);
        if (file_->Bad()) error_ = file_->TakeError();
        return;
    }
    const timespec times[2] = {MillisecondsToTimespec(milliseconds),
                               MillisecondsToTimespec(milliseconds)};
    const int result = dirFd_ >= 0
                           ? ::futimens(dirFd_, times)
                           : ::utimensat(parentFd_, leaf_.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (result == 0) return;
    const Common::Error error =
        MakePosixFileError(FileErrorCode::WriteFailed, path_.c_str(), nullptr, ERROR_LOCATION());
    if (!Tolerated(error)) error_ = error;
}

void RestoreTarget::SetUnixOwner(uint32_t uid, uint32_t gid) {
    if (Bad() || createdKind_ == kNothingCreated) return;
    // Stays negative for nodes and links, which are then changed by name below.
    const int fd = fileFd_ >= 0 ? fileFd_ : dirFd_;
    // An id of 0xFFFFFFFF becomes (uid_t)-1, which the chown calls take as "leave unchanged"; the
    // same holds for the group.
    const auto user = static_cast<uid_t>(uid);
    const auto group = static_cast<gid_t>(gid);
    const int result = fd >= 0
                           ? ::fchown(fd, user, group)
                           : ::fchownat(parentFd_, leaf_.c_str(), user, group, AT_SYMLINK_NOFOLLOW);
    if (result == 0) return;
    const Common::Error error =
        MakePosixFileError(FileErrorCode::AccessDenied, path_.c_str(), nullptr, ERROR_LOCATION());
    if (!Tolerated(error)) error_ = error;
}

void RestoreTarget::SetUnixPermissions(uint32_t mode) {
    // An unknown mode would otherwise become every bit, set-user-id included.
    if (Bad() || createdKind_ == kNothingCreated || createdKind_ == kEntrySymLink ||
        mode == kUnixUnknown)
        return;
    // Twelve bits are kept: read, write and execute for the three classes, plus set-user-id,
    // set-group-id and sticky.
    const auto bits = static_cast<mode_t>(mode & 07777);
    const int fd = fileFd_ >= 0 ? fileFd_ : dirFd_;
    const int result = fd >= 0 ? ::fchmod(fd, bits)
                               : ::fchmodat(parentFd_, leaf_.c_str(), bits, AT_SYMLINK_NOFOLLOW);
    if (result == 0) return;
    const Common::Error error =
        MakePosixFileError(FileErrorCode::AccessDenied, path_.c_str(), nullptr, ERROR_LOCATION());
    if (!Tolerated(error)) error_ = error;
}

// Needs the regular file to be open, which the caller checks. The error is returned and not kept
// in the target, because the caller decides by the attribute's name whether it matters.
Common::Error RestoreTarget::SetXattr(const std::string& path, const char* name, const void* value,
                                      uint64_t size) {
    // The answer for a value over the limit. The kernel is not asked in that case, so value may
    // then be null.
    int errnum = E2BIG;
    if (size <= XATTR_SIZE_MAX) {
        if (::fsetxattr(fileFd_, name, value, size, 0) == 0) return {};
        errnum = errno;
    }
    return MakeEntryPosixError(FileErrorValue(FileErrorCode::WriteFailed),
                               Common::Msg::FileWriteFailed, path.c_str(), name, errnum,
                               ERROR_LOCATION());
}

// Best effort: the error of either IOCTL is wiped, so that it neither fails the restore nor stays
// behind on the file or directory object.
void RestoreTarget::ApplyGmfnValue(uint32_t value) {
    if (createdKind_ == kNothingCreated) return;
    if (file_) {
        FileValueRequest request{};
        request.code = IoctlCode("SMUF");
        request.value = value;
        file_->IOCTL(request);
        file_->SetError(Common::Error());
        return;
    }
    EntryValueRequest request{};
    request.code = IoctlCode("SMFN");
    request.name = name_.c_str();
    request.value = value;
    dir_.IOCTL(request);
    dir_.SetError(Common::Error());
}

// Joins the two without adding a separator; without a directory path the name alone has to do.
std::u16string RestoreTarget::DisplayPath() {
    const char16_t* dirPath = dir_.GetFullPath();
    return dirPath ? dirPath + name_ : name_;
}

// ---- the processors --------------------------------------------------------------------------

namespace RestoreHelpers {

CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(posix_dir& dir, const char16_t* name)
    : target_(dir, name) {}

// Refuses each stream, which tells RestoreWindowsStream to handle it by itself. An override that
// returns NotSupported must not have read from the chunk, since the reading goes on from the same
// place.
Common::Error CommonRestoreChunkProcessor::ProcessWinntStream(i_file& /*chunk*/,
                                                              const uint8_t* /*header*/,
                                                              BackupCallback* /*callback*/) {
    return MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION());
}

// tail holds what follows the fixed part of the record, or is null with size 0. Nothing is
// returned: a failure stays in target_, where DoRestore finds it before it takes the next chunk.
void CommonRestoreChunkProcessor::CreateFromUnixRecord(const uint8_t* tail, size_t tailSize) {
    switch (unixKind_) {
        case kEntryRegular:
        case 6:
            target_.MayCreateFile();
            return;
        case kEntryCharDevice:
        case kEntryBlockDevice:
            // Checked before the major number at offset 0 and the minor number at offset 4 are
            // read.
            if (tailSize < kUnixRecordDeviceSize - kUnixRecordBaseSize) {
                target_.SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
                return;
            }
            target_.CreateDeviceNode(unixKind_, unixMode_, U32(tail), U32(tail + 4));
            return;
        case kEntryFifo:
        case kEntrySocket:
            target_.CreateDeviceNode(unixKind_, unixMode_, 0, 0);
            return;
        case kEntrySymLink: {
            if (tailSize == 0) {
                target_.SetError(MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION()));
                return;
            }
            // The text after its length, up to its zero unit or the end of the record.
            std::u16string text;
            // Starts at 2 to pass over the stored length, which is not used. The tail 03 00 61 00
            // 62 00 00 00 gives "ab". The condition at + 1 < tailSize ignores an odd last byte,
            // and a tail of one byte gives an empty text.
            for (size_t at = 2; at + 1 < tailSize; at += 2) {
                const auto unit = static_cast<char16_t>(tail[at] | tail[at + 1] << 8);
                if (unit == 0) break;
                text.push_back(unit);
            }
            target_.CreateSymLink(text.c_str());
            return;
        }
        case kEntryDirectory:
            target_.MayCreateDir();
            return;
        default:
            Common::AssertionFailed("!\"What type is it? You shall create this item.\"", __FILE__,
                                    __LINE__);
            // An unknown kind is taken as a regular file, unless an earlier chunk has already made
            // the entry.
            if (target_.CreatedKind() == RestoreTarget::kNothingCreated) target_.MayCreateFile();
            return;
    }
}

// A returned error means a chunk that could not be read or used; errors of creating or writing the
// entry go into target_ and the return is success. DoRestore checks both, so callers must not take
// a success here as proof that the entry is fine.
Common::Error CommonRestoreChunkProcessor::ProcessChunk(uint8_t kind, i_file& chunk,
                                                        RestoreRequest& request) {
    switch (kind) {
        case kChunkAttributes: {
            uint8_t bytes[4];
            Read(chunk, bytes, sizeof bytes);
            if (chunk.Bad()) return chunk.LastError();
            attributes_ = U32(bytes);
            // The directory has to be made now: a content chunk that came first would create a
            // regular file under the name. A later Unix record of kind directory finds it done.
            if (attributes_ & kDosAttributeDirectory) target_.MayCreateDir();
            return {};
        }
        case kChunkWindowsStream:
        case kChunkContent: {
            if (target_.CreatedKind() == RestoreTarget::kNothingCreated && !target_.MayCreateFile())
                return {};
            rio_file* file = target_.File();
            // The entry is a directory, node or link and has no content to write; the chunk is
            // left unread.
            if (!file) return {};
            Common::Error error =
                kind == kChunkContent
                    ? RestorePlainStream(chunk, *file, kPlainStreamLimit, request.callback)
                    : RestoreWindowsStream(*this, chunk, *file, request.callback);
            if (error.IsSuccess()) {
                // Brings out errors of delayed writes while they can still mark the target as
                // failed.
                file->Flush();
                if (file->Bad()) error = file->LastError();
            }
            if (!error.IsSuccess()) target_.SetError(error);
            return {};
        }
        case kChunkReserved:
            if (target_.CreatedKind() == RestoreTarget::kNothingCreated)
                return MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION());
            return {};
        case kChunkTimes: {
            // The chunk is left unread and the stored times keep their values, so it gives
            // DoRestore no times to set.
            if (request.flags & kRestoreIgnoreTimes) return {};
            uint8_t bytes[16];
            Read(chunk, bytes, sizeof bytes);
            if (chunk.Bad()) return chunk.LastError();
            timeA_ = U64(bytes);
            timeB_ = U64(bytes + 8);
            return {};
        }
        case kChunkUnix: {
            uint8_t bytes[kUnixRecordBaseSize];
            Read(chunk, bytes, sizeof bytes);
            if (chunk.Bad()) return chunk.LastError();
            unixSize_ = U32(bytes);
            unixKind_ = U32(bytes + 4);
            unixUid_ = U32(bytes + 8);
            unixGid_ = U32(bytes + 12);
            unixMode_ = U32(bytes + 16);
            // No tail follows. That is enough for files, directories, FIFOs and sockets, while a
            // device or link ends as Corrupted.
            if (unixSize_ <= kUnixRecordBaseSize) {
                CreateFromUnixRecord(nullptr, 0);
                return {};
            }
            // No backup writes a longer record; its size would only make a huge buffer.
            if (unixSize_ > kMaxUnixRecordSize)
                return MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION());
            // The size limit above keeps this below about 128 KiB, whatever size the record
            // claims.
            std::vector<uint8_t> tail(unixSize_ - kUnixRecordBaseSize);
            Read(chunk, tail.data(), tail.size());
            if (chunk.Bad()) return chunk.LastError();
            CreateFromUnixRecord(tail.data(), tail.size());
            return {};
        }
        case kChunkGmfnValue: {
            uint8_t bytes[4];
            Read(chunk, bytes, sizeof bytes);
            if (chunk.Bad()) return chunk.LastError();
            // Kept until the end of DoRestore, which takes 0 as "no value".
            gmfnValue_ = U32(bytes);
            return {};
        }
        default:
            // 7 is the file system's own; 8 (inode flags) is not restored.
            return {};
    }
}

// Asks what to do about a failure in setting the metadata, with the target's error as the cause.
// Without a callback the answer is 2: carry on without it.
int32_t CommonRestoreChunkProcessor::Ask4SecurityWriting(BackupCallback* callback) {
    if (!callback) return 2;
    Common::Error question(kSecurityWriteErrorCode, Common::Msg::FileSecurityWriteFailed,
                           ERROR_LOCATION());
    question.SetCause(target_.Error());
    const std::u16string path = target_.DisplayPath();
    return callback->AskOnError(question, path.c_str());
}

// Runs in two phases: first the chunks, which create and fill the entry, then the metadata. Times
// have to wait because writing content would change them again, and a restrictive owner or mode
// should not apply while the entry is being filled.
Common::Error CommonRestoreChunkProcessor::DoRestore(RestoreRequest& request) {
    BackupCallback* callback = request.callback;
    if (!request.source) {
        target_.SetError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
        return target_.Error();
    }
    for (;;) {
        // Catches the errors that ProcessChunk left in the target although it returned success.
        if (target_.Bad()) return target_.Error();
        if (Canceled(callback)) {
            target_.SetError(MakeFileError(FileErrorCode::Canceled, ERROR_LOCATION()));
            return target_.Error();
        }
        uint8_t kind = 0;
        std::unique_ptr<i_file> chunk = request.source->NextChunk(kind);
        if (!chunk) {
            // A source that broke down is no end of the sequence.
            const Common::Error error = request.source->LastError();
            if (!error.IsSuccess()) {
                target_.SetError(error);
                return error;
            }
            break;
        }
        const Common::Error error = ProcessChunk(kind, *chunk, request);
        if (!error.IsSuccess()) {
            // Stored as well as returned: the destructor removes the entry only if the target is
            // Bad.
            target_.SetError(error);
            return error;
        }
    }

    // No chunk told a kind, as with an empty sequence: the result is an empty regular file.
    if (target_.CreatedKind() == RestoreTarget::kNothingCreated && !target_.MayCreateFile())
        return target_.Error();
    if (attributes_ != kUnixUnknown) target_.SetDOSAttributes(attributes_);
    // Zero stands for "not given". timeA_ wins, and timeB_ is used only when timeA_ is 0.
    if (timeA_ != 0 || timeB_ != 0)
        target_.SetTimes(static_cast<int64_t>(timeA_ != 0 ? timeA_ : timeB_));
    if (unixSize_ >= kUnixRecordBaseSize) {
        // Owner before mode: changing the owner can clear the set-user-id and set-group-id bits,
        // which the mode then puts back. If the owner fails, the target is Bad and the mode is not
        // tried.
        target_.SetUnixOwner(unixUid_, unixGid_);
        target_.SetUnixPermissions(unixMode_);
        // An error of the attributes or times above also arrives here, since the two setters do
        // nothing on a Bad target.
        if (target_.Bad()) {
            const int32_t answer = Ask4SecurityWriting(callback);
            // The error stays in the target, so the destructor removes the entry, unless it is a
            // directory.
            if (answer == 0) return target_.Error();
            if (answer == 2) {
                // Clearing the error is what keeps the restored entry from being removed by the
                // destructor. The value for ApplyGmfnValue is skipped on this path.
                target_.SetError(Common::Error());
                return {};
            }
            SAFE_ASSERT(answer != 1);
        }
    }
    if (gmfnValue_ != 0) target_.ApplyGmfnValue(gmfnValue_);
    return target_.Error();
}

}  // namespace RestoreHelpers

PosixRestoreChunkProcessor::PosixRestoreChunkProcessor(posix_dir& dir, const char16_t* dirPath,
                                                       const char16_t* name)
    : CommonRestoreChunkProcessor(dir, name),
      dirPath_(dirPath ? dirPath : u""),
      name_(name ? name : u"") {}

Common::Error PosixRestoreChunkProcessor::ProcessChunk(uint8_t kind, i_file& chunk,
                                                       RestoreRequest& request) {
    // Without a directory path the first chunk already fails; a null path was turned into an empty
    // one by the constructor.
    if (dirPath_.empty()) return MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION());
    Common::Error error = CommonRestoreChunkProcessor::ProcessChunk(kind, chunk, request);
    if (!error.IsSuccess()) return error;
    RestoreTarget& target = Target();
    // The common part has handled the other kinds. Attributes are set through the descriptor of a
    // regular file, so the chunk has to come after the one that creates the file; otherwise it is
    // passed over.
    if (kind != kChunkXattrs || target.CreatedKind() != kEntryRegular || !target.File() ||
        target.Bad())
        return {};

    const std::string& path = target.Path();
    for (;;) {
        uint8_t header[kXattrRecordHeaderSize];
        uint64_t count = 0;
        // Reads with a count, because the records have no end mark: 0 bytes at a record boundary
        // is the regular end, while a partial header means a chunk cut short.
        chunk.Read(header, sizeof header, count);
        if (chunk.Bad()) return chunk.LastError();
        if (count == 0) return {};
        if (count != sizeof header)
            return MakeFileError(FileErrorCode::EndOfFile, ERROR_LOCATION());
        // The header holds the length of the name in two bytes, then that of the value in eight,
        // lowest byte first.
        const uint32_t m = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8;
        const uint64_t v = U64(header + 2);

        std::string nameBytes(m, '\0');
        Read(chunk, nameBytes.data(), m);
        if (chunk.Bad()) return chunk.LastError();
        // A name stored with its ending zero has to lose it for the comparisons below:
        // "security.selinux" stored in 17 bytes is cut to 16. The limit m covers names without a
        // zero.
        nameBytes.resize(::strnlen(nameBytes.c_str(), m));

        if (v > XATTR_SIZE_MAX) {
            // The file system takes no such value; refuse it without reading it into memory.
            error = target.SetXattr(path, nameBytes.c_str(), nullptr, v);
        } else {
            // At most XATTR_SIZE_MAX bytes here, so a length from the backup cannot ask for a huge
            // buffer.
            std::vector<uint8_t> value(v);
            Read(chunk, value.data(), v);
            if (chunk.Bad()) return chunk.LastError();
            error = target.SetXattr(path, nameBytes.c_str(), value.data(), v);
        }
        if (error.IsSuccess()) continue;
        // These two attributes belong to the system the backup was made on; one that does not
        // support them can do without. Any other failure ends the restore.
        if (error.Code() == FileErrorCode::NotSupported &&
            (nameBytes == "security.selinux" || nameBytes == "trusted.pfcache"))
            continue;
        return error;
    }
}

// ---- content ---------------------------------------------------------------------------------

Common::Error RestorePlainStream(i_file& chunk, o_file& file, uint64_t limit,
                                 BackupCallback* callback) {
    std::vector<uint8_t> piece(kBackupPieceSize);
    uint64_t copied = 0;
    // The limit also cuts the last read: with 100 bytes left, no more than 100 are asked for.
    // Reaching it is a success, even if the chunk holds more.
    while (copied < limit) {
        if (Canceled(callback)) return MakeFileError(FileErrorCode::Canceled, ERROR_LOCATION());
        uint64_t count = 0;
        chunk.Read(piece.data(), std::min<uint64_t>(piece.size(), limit - copied), count);
        if (chunk.Bad()) return chunk.LastError();
        if (count == 0) return {};
        // Asked again because the read may have taken long; nothing more is written after a
        // cancel.
        if (Canceled(callback)) return MakeFileError(FileErrorCode::Canceled, ERROR_LOCATION());
        Write(file, piece.data(), count);
        if (file.Bad()) return file.LastError();
        if (callback) callback->ReportProgress(count);
        copied += count;
    }
    return {};
}

Common::Error RestoreWindowsStream(RestoreHelpers::RestoreChunkProcessor& processor, i_file& chunk,
                                   rio_file& file, BackupCallback* callback) {
    constexpr uint32_t kStreamData = 1;
    constexpr uint32_t kStreamSparseBlock = 9;
    constexpr size_t kHeaderSize = 20;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

    // 0 for a file just created. From here on position follows the file's write place, while end
    // follows the layout that the blocks describe; the two differ where there are holes.
    int64_t position = file.SeekCur(0);
    if (file.Bad()) return file.LastError();
    int64_t end = 0;  // where the last block ended
    std::vector<uint8_t> piece(kBackupPieceSize);
    for (;;) {
        uint8_t header[kHeaderSize];
        uint64_t count = 0;
        chunk.Read(header, sizeof header, count);
        if (chunk.Bad()) return chunk.LastError();
        if (count == 0) break;
        if (count != sizeof header)
            return MakeFileError(FileErrorCode::EndOfFile, ERROR_LOCATION());

        // The processor sees each header first. Success means that it has consumed the stream, and
        // NotSupported leaves it to the code below; anything else ends the restore.
        const Common::Error offered = processor.ProcessWinntStream(chunk, header, callback);
        if (offered.IsSuccess()) continue;
        if (offered.Code() != FileErrorCode::NotSupported) return offered;

        // The header is a WIN32_STREAM_ID: the id at 0, the size at 8 and the size of the name at
        // 16. The attributes at 4 are not used.
        const uint32_t id = U32(header);
        const uint64_t size = U64(header + 8);
        const uint32_t nameSize = U32(header + 16);
        uint64_t offset = 0;
        uint64_t length = size;
        if (id == kStreamSparseBlock && nameSize == 0) {
            // The size of a sparse block counts the eight bytes of its offset: size 1032 means
            // 1024 bytes of data, and a size below 8 cannot even hold the offset.
            if (size < 8) return MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION());
            uint8_t bytes[8];
            Read(chunk, bytes, sizeof bytes);
            if (chunk.Bad()) return chunk.LastError();
            offset = U64(bytes);
            length = size - 8;
        } else if (id != kStreamData || nameSize != 0) {
            // The name comes before the data and is not counted in size, so both have to be
            // skipped to reach the next header.
            Common::Error error = SkipBytes(chunk, nameSize, callback, piece);
            if (error.IsSuccess()) error = SkipBytes(chunk, size, callback, piece);
            if (!error.IsSuccess()) return error;
            continue;
        }

        // Blocks come in order and never overlap.
        if (offset > static_cast<uint64_t>(kMax) || length > static_cast<uint64_t>(kMax) ||
            static_cast<int64_t>(offset) < end ||
            static_cast<int64_t>(length) > kMax - static_cast<int64_t>(offset))
            return MakeFileError(FileErrorCode::Corrupted, ERROR_LOCATION());
        // Cannot overflow after the checks above. A block at offset 4096 with 1024 bytes sets end
        // to 5120, and a following one at 5000 is refused.
        end = static_cast<int64_t>(offset + length);
        // An empty block has still moved end, which is how a backup can tell the size of a file
        // that ends in a hole.
        if (length == 0) continue;

        // Seeking over the gap instead of writing zeros leaves a hole, which reads as zeros.
        if (static_cast<int64_t>(offset) > position) {
            file.Seek(static_cast<int64_t>(offset));
            if (file.Bad()) return file.LastError();
            position = static_cast<int64_t>(offset);
        }
        for (uint64_t left = length; left > 0;) {
            if (Canceled(callback)) return MakeFileError(FileErrorCode::Canceled, ERROR_LOCATION());
            const uint64_t n = std::min<uint64_t>(left, piece.size());
            Read(chunk, piece.data(), n);
            if (chunk.Bad()) return chunk.LastError();
            if (Canceled(callback)) return MakeFileError(FileErrorCode::Canceled, ERROR_LOCATION());
            Write(file, piece.data(), n);
            if (file.Bad()) return file.LastError();
            if (callback) callback->ReportProgress(n);
            position += static_cast<int64_t>(n);
            left -= n;
        }
    }
    // A hole at the end still belongs to the file.
    if (end > position) {
        // Seeking alone does not make a file longer, so one zero is written as its last byte: with
        // data up to 4096 and end at 1048576, the byte goes to 1048575.
        file.Seek(end - 1);
        if (file.Bad()) return file.LastError();
        const uint8_t zero = 0;
        Write(file, &zero, 1);
        if (file.Bad()) return file.LastError();
    }
    return {};
}

// ---- the request -----------------------------------------------------------------------------

Common::Error PosixRestoreFile(posix_dir& dir, const char16_t* dirPath, const char16_t* name,
                               RestoreRequest& request) {
    Common::Error error;
    {
        // Its end closes the entry and removes it again after a failure.
        PosixRestoreChunkProcessor processor(dir, dirPath, name);
        error = processor.DoRestore(request);
    }
    // Success passes through, and an error that is already RecoverFailed is not wrapped a second
    // time. Any other error becomes the cause of a RecoverFailed, so callers meet a single code
    // and still find the reason.
    if (error.Code() == 0 || error.Code() == FileErrorCode::RecoverFailed) return error;
    Common::Error wrapped = MakeFileError(FileErrorCode::RecoverFailed, ERROR_LOCATION());
    wrapped.SetCause(error);
    return wrapped;
}
