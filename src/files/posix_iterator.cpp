/*
 * Reports the attributes of file-system entries, either while walking an open directory stream or
 * for one path given directly. The shared getters call StatFile of the concrete iterator, which
 * makes status_ usable or stores an error, then test Bad() and return a fallback value if it
 * holds. The walking iterator reads nothing in its constructor, so Next must run before the first
 * entry can be asked about; the single-path iterator stats its path on construction.
 */
#include "files/posix_iterator.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "files/file_name_codepage.h"
#include "files/posix_error.h"
#include "files/the_identifier.h"

namespace {

constexpr size_t kLinkBufferSize = 4096;

int64_t Milliseconds(const timespec& time) {
    // Fractions of a millisecond are cut off: 5 s and 123456789 ns give 5123.
    return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

uint32_t KindOfMode(mode_t mode) {
    if (S_ISDIR(mode)) return kEntryDirectory;
    if (S_ISFIFO(mode)) return kEntryFifo;
    if (S_ISCHR(mode)) return kEntryCharDevice;
    if (S_ISLNK(mode)) return kEntrySymLink;
    if (S_ISSOCK(mode)) return kEntrySocket;
    if (S_ISBLK(mode)) return kEntryBlockDevice;
    // A mode that matches none of the tests counts as a regular file.
    return kEntryRegular;
}

}  // namespace

// ---- posix_dir::stat_iterator ----------------------------------------------------------------

file_identifier* posix_dir::stat_iterator::GetIdentifier() {
    const char* bytes = GetSystemName();
    if (!bytes) return nullptr;
    try {
        // The + 1 counts the terminating zero: a name of five bytes is passed with length 6.
        return new the_identifier(GetName(), bytes, std::char_traits<char>::length(bytes) + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const char16_t* posix_dir::stat_iterator::GetName() {
    // An empty name_ means the name has not been converted yet. Without a system name it stays
    // empty, and the caller gets an empty string, not null.
    if (name_.empty()) {
        if (const char* bytes = GetSystemName()) name_ = PathFromSystemBytes(bytes);
    }
    return name_.c_str();
}

uint64_t posix_dir::stat_iterator::GetSize() {
    StatFile();
    // For a symbolic link this is the length of the target path, since lstat64 describes the link
    // itself.
    return Bad() ? 0 : static_cast<uint64_t>(status_.st_size);
}

uint64_t posix_dir::stat_iterator::GetAllocatedSize() {
    AcquireAllocatedSize();
    return Bad() ? 0 : allocatedSize_;
}

uint32_t posix_dir::stat_iterator::GetType() {
    StatFile();
    return Bad() ? 0 : KindOfMode(status_.st_mode);
}

int64_t posix_dir::stat_iterator::GetModifyTime() {
    StatFile();
    return Bad() ? 0 : Milliseconds(status_.st_mtim);
}

int64_t posix_dir::stat_iterator::GetChangeTime() {
    StatFile();
    return Bad() ? 0 : Milliseconds(status_.st_ctim);
}

int64_t posix_dir::stat_iterator::GetAccessTime() {
    StatFile();
    return Bad() ? 0 : Milliseconds(status_.st_atim);
}

uint32_t posix_dir::stat_iterator::GetUnixMode() {
    StatFile();
    return Bad() ? 0xFFFFFFFF : static_cast<uint32_t>(status_.st_mode);
}

bool posix_dir::stat_iterator::IsHidden() {
    // The name alone decides, so no stat is made here. An entry in error counts as hidden.
    if (Bad()) return true;
    const char16_t* name = GetName();
    return name[0] == 0 || name[0] == u'.';
}

int32_t posix_dir::stat_iterator::GetUnixOwner() {
    StatFile();
    return Bad() ? -1 : static_cast<int32_t>(status_.st_uid);
}

int32_t posix_dir::stat_iterator::GetUnixGroup() {
    StatFile();
    return Bad() ? -1 : static_cast<int32_t>(status_.st_gid);
}

uint32_t posix_dir::stat_iterator::GetLinkCount() {
    StatFile();
    return Bad() ? 1 : static_cast<uint32_t>(status_.st_nlink);
}

uint32_t posix_dir::stat_iterator::GetDeviceMajor() {
    StatFile();
    // st_rdev is the device that a device node stands for, not the device holding the file, so it
    // has meaning for character and block devices.
    return Bad() ? 0 : static_cast<uint32_t>(major(status_.st_rdev));
}

uint32_t posix_dir::stat_iterator::GetDeviceMinor() {
    StatFile();
    return Bad() ? 0 : static_cast<uint32_t>(minor(status_.st_rdev));
}

uint64_t posix_dir::stat_iterator::GetFileId() {
    StatFile();
    return Bad() ? 0 : static_cast<uint64_t>(status_.st_ino);
}

const char16_t* posix_dir::stat_iterator::GetLinkTarget() {
    StatFile();
    if (Bad() || !S_ISLNK(status_.st_mode)) return nullptr;
    // linkState_ is 0 until the target has been looked up; DoStat sets it back to 0 for a link.
    if (linkState_ != 0) return linkTarget_.c_str();
    char buffer[kLinkBufferSize];
    // readlink adds no terminator, so one byte is kept back for the zero written below; a target
    // longer than 4095 bytes is cut there. linkPath_ is the path given to DoStat, because a bare
    // entry name would be resolved against the working directory.
    const ssize_t length = ::readlink(linkPath_.c_str(), buffer, kLinkBufferSize - 1);
    // A link that cannot be read stores no error, so the other getters keep working.
    if (length < 1) {
        linkState_ = -1;
        linkTarget_.clear();
        return nullptr;
    }
    buffer[length] = 0;
    linkTarget_ = PathFromSystemBytes(buffer);
    linkState_ = 1;
    return linkTarget_.c_str();
}

void posix_dir::stat_iterator::AcquireAllocatedSize() {
    if (Bad() || allocatedSizeKnown_) return;
    if (!GetSystemName()) {
        SetError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
        return;
    }
    StatFile();
    if (Bad()) return;
    // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 gives
    // 4096. A sparse file can show less here than in GetSize.
    allocatedSize_ = static_cast<uint64_t>(status_.st_blocks) * 512;
    allocatedSizeKnown_ = true;
}

void posix_dir::stat_iterator::DoStat(const char* path) {
    // lstat64 does not follow a symbolic link, so the attributes and the type are those of the
    // link.
    if (::lstat64(path, &status_) != 0) {
        SetError(MakePosixFileError(FileErrorCode::ReadFailed, path, nullptr, ERROR_LOCATION()));
        statLoaded_ = false;
        return;
    }
    SetError(Common::Error());
    statLoaded_ = true;
    if (S_ISLNK(status_.st_mode)) {
        // The path is copied because iterator::StatFile passes the buffer of a temporary string.
        linkPath_ = path;
        linkState_ = 0;
    }
}

// Has to run before the next entry is read; otherwise GetName would return the previous entry's
// name and GetAllocatedSize its size. status_ keeps its old bytes, and statLoaded_ marks them as
// stale.
void posix_dir::stat_iterator::ForgetEntry() {
    name_.clear();
    linkTarget_.clear();
    linkPath_.clear();
    statLoaded_ = false;
    linkState_ = 0;
    allocatedSizeKnown_ = false;
}

// ---- posix_dir::iterator ---------------------------------------------------------------------

posix_dir::iterator::iterator(const std::string& path, DIR* stream)
    : prefix_(path == "/" ? path : path + "/"), stream_(stream) {}

posix_dir::iterator::~iterator() {
    if (stream_) ::closedir(stream_);
}

void posix_dir::iterator::Next() {
    if (Bad()) return;
    ForgetEntry();
    for (;;) {
        // readdir64 returns null both at the end and on failure, and leaves errno alone at the
        // end. A leftover ENOENT would otherwise be mapped and turn EndOfFile into NotFound.
        errno = 0;
        entry_ = ::readdir64(stream_);
        if (!entry_) {
            // The end of the directory is stored as an error too, so Bad() is what ends a caller's
            // loop.
            SetError(MakePosixFileError(FileErrorCode::EndOfFile, prefix_.c_str(), nullptr,
                                        ERROR_LOCATION()));
            return;
        }
        const char* name = entry_->d_name;
        // Matches exactly "." and ".."; names such as ".a" or "..b" are delivered.
        const bool dot = name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
        if (!dot) return;
    }
}

uint32_t posix_dir::iterator::GetType() {
    // d_type answers without an lstat64. A file system that does not fill it in gives DT_UNKNOWN,
    // which reaches the default case and then the stat below.
    if (!statLoaded_ && !Bad() && entry_) {
        switch (entry_->d_type) {
            case DT_FIFO:
                return kEntryFifo;
            case DT_CHR:
                return kEntryCharDevice;
            case DT_DIR:
                return kEntryDirectory;
            case DT_BLK:
                return kEntryBlockDevice;
            case DT_REG:
                return kEntryRegular;
            case DT_LNK:
                return kEntrySymLink;
            case DT_SOCK:
                return kEntrySocket;
            default:
                break;
        }
    }
    return stat_iterator::GetType();
}

const char* posix_dir::iterator::GetSystemName() {
    // The name lies in the stream's own entry, which the next readdir64 may overwrite.
    return entry_ ? entry_->d_name : nullptr;
}

void posix_dir::iterator::StatFile() {
    if (Bad()) return;
    if (!entry_) {
        SetError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
        return;
    }
    DoStat((prefix_ + entry_->d_name).c_str());
}

// ---- posix_dir::self_iterator ----------------------------------------------------------------

posix_dir::self_iterator::self_iterator(const std::string& path) : fullPath_(path) {
    // Takes what follows the last slash: "/usr/lib" gives "lib", and a path without a slash is
    // used whole.
    const size_t slash = path.rfind('/');
    leafName_ = slash == std::string::npos ? path : path.substr(slash + 1);
    // The root path "/" has nothing after its slash, so it is named by the slash itself.
    if (leafName_.empty()) leafName_ = "/";
    DoStat(fullPath_.c_str());
}

void posix_dir::self_iterator::Next() {
    if (Bad()) return;
    // The one entry is in place from construction on, so there is nothing to move to; after this
    // error the getters return their fallback values.
    SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
}

const char* posix_dir::self_iterator::GetSystemName() {
    return leafName_.c_str();
}

void posix_dir::self_iterator::StatFile() {
    if (Bad()) return;
    // The constructor has already made the stat, so nothing is read again here and later changes
    // to the file do not show.
    if (!statLoaded_) SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
}
