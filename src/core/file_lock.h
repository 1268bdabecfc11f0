#pragma once

// The byte-range lock manager: the local files of the file layer are opened, locked and closed
// through it instead of open, fcntl and close, so that byte-range locks behave like those of a
// Windows file handle. A lock belongs to the descriptor that took it; overlapping locks conflict
// between descriptors of this process as well as between processes; shared locks on one range
// stack and each needs its own unlock; an unlock names exactly a range that was locked; closing
// a descriptor releases its locks without touching those other descriptors of the process hold
// on the same file (the descriptor is kept open meanwhile). On CIFS mounts, flock or
// per-descriptor record locks are used instead.
//
// Diagnostics go to standard error as LX_SUPP_LOG says (read once): unset or empty nothing, a
// value starting with 'F' or 'f' every step, anything else the failures only.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {

// Opens path like open(2) and registers the descriptor with the manager. A descriptor this
// process keeps open for the same file, access mode and append flag is handed out again
// (rewound to offset 0) instead, unless the flags ask for O_CREAT, O_EXCL, O_TRUNC or
// O_NOFOLLOW (a link must fail with ELOOP as open makes it). Returns
// the descriptor, or -1 with errno set.
int GetDescriptor(const char* path, int flags, mode_t mode) noexcept;

// Opens name in the directory of the descriptor like openat(2), always as a new descriptor,
// and registers it with the manager; path is the entry's full path, which only tells whether
// it lies on a network mount. Returns the descriptor, or -1 with errno set.
int OpenDescriptorAt(int directory, const char* name, const char* path, int flags,
                     mode_t mode) noexcept;

// Takes (F_RDLCK shared, F_WRLCK exclusive) or releases (any other type) the range of the lock
// record for the descriptor; command F_SETLK fails at once when the range is taken, F_SETLKW
// waits. The whence must be SEEK_SET; length 0 means up to the largest offset. Returns 0, or -1
// with errno set (EAGAIN for a conflict without waiting, EINVAL for a bad range or an unlock of
// a range that is not locked, EBADF for a descriptor GetDescriptor did not return).
int LinuxExRangeLock(int fd, int command, struct flock* lock) noexcept;

// Releases every lock the descriptor holds and closes it, or keeps it open while other
// descriptors of the process hold locks on the same file. Returns 0, or -1 with errno set
// (EBADF, the descriptor left open, for one GetDescriptor did not return).
int LinuxExClose(int fd) noexcept;

// The real path of "/var/run" (or "/var/run" itself) followed by "/.mnt_net_"; made once.
const std::string& GetNetworkMountPrefix();

// True when the absolute path lies inside a mount directory named with the network-mount
// prefix (it begins with the prefix and has a "/" after it).
bool IsNetworkMountPath(const std::string& path);

// The CIFS file-system type of statfs.
inline constexpr int64_t kCifsFileSystemType = 0xFF534D42;

namespace detail {

// Where the manager learns the file-system type of a newly opened file (statfs f_type, 0 when
// unknown); tests replace it to simulate file systems that cannot be mounted here.
using FileSystemTypeQuery = int64_t (*)(int fd);
// Installs the query (null: the fstatfs one); returns the previous one.
FileSystemTypeQuery SetFileSystemTypeQuery(FileSystemTypeQuery query) noexcept;

// The number of lock requests waiting inside this process for ranges of the descriptor's file
// (0 for an unregistered descriptor); for tests that must see a waiter queued.
size_t WaitingLockRequests(int fd) noexcept;

}  // namespace detail
}  // namespace Common
