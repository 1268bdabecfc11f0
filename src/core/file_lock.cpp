#include "core/file_lock.h"

#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/process.h"
#include "core/program_path.h"
#include "core/thread.h"

namespace Common {
namespace {

// ---------------------------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------------------------

// 0 nothing, 1 failures, 2 every step; from LX_SUPP_LOG, read once.
int DebugLevel() {
    static const int level = [] {
        const std::u16string value = GetEnvironmentValue(u"LX_SUPP_LOG");
        if (value.empty()) return 0;
        return value[0] == u'F' || value[0] == u'f' ? 2 : 1;
    }();
    return level;
}

// The file a descriptor refers to, or "(invalid fd)".
std::string DescriptorName(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return "(invalid fd)";
    return std::string(target, static_cast<size_t>(n));
}

// Writes one diagnostics line: the time, the process and thread, the step, then the text.
__attribute__((format(printf, 2, 3))) void LogLine(const char* step, const char* format, ...) {
    const int savedErrno = errno;
    char text[8192];
    int used = std::snprintf(
        text, sizeof text, "%llu:[%d:%d] %s:", static_cast<unsigned long long>(std::time(nullptr)),
        static_cast<int>(getpid()), static_cast<int>(gettid()), step);
    if (used < 0) used = 0;
    if (static_cast<size_t>(used) < sizeof text) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text + used, sizeof text - static_cast<size_t>(used), format, args);
        va_end(args);
    }
    std::fputs(text, stderr);
    errno = savedErrno;
}

// The failure line of a step, with its number and errno (levels 1 and 2).
void LogFailure(const char* step, int line, int fd) {
    if (DebugLevel() < 1) return;
    const int error = errno;
    LogLine(step, "Line = %d, Error = %d, name = %s\n", line, error, DescriptorName(fd).c_str());
}

// The entry line of a step (level 2).
void LogCall(const char* step, int fd) {
    if (DebugLevel() < 2) return;
    LogLine(step, "called with fd = %d, name = %s\n", fd, DescriptorName(fd).c_str());
}

const char* FlockTypeName(int type) {
    switch (type) {
        case F_RDLCK:
            return "F_RDLCK";
        case F_WRLCK:
            return "F_WRLCK";
        case F_UNLCK:
            return "F_UNLCK";
        default:
            return "Unknown";
    }
}

const char* WhenceName(int whence) {
    switch (whence) {
        case SEEK_SET:
            return "SEEK_SET";
        case SEEK_CUR:
            return "SEEK_CUR";
        case SEEK_END:
            return "SEEK_END";
        default:
            return "Unknown";
    }
}

void DumpFlockStruct(const char* message, const struct flock& record) {
    if (DebugLevel() < 2) return;
    LogLine("DumpFlockStruct", "%s: LockType %s, whence %s, start %llu, len %llu\n", message,
            FlockTypeName(record.l_type), WhenceName(record.l_whence),
            static_cast<unsigned long long>(record.l_start),
            static_cast<unsigned long long>(record.l_len));
}

void DumpFlockStructPid(const char* message, const struct flock& record) {
    if (DebugLevel() < 2) return;
    LogLine("DumpFlockStructPid", "%s: LockType %s, whence %s, start %llu, len %llu, pid %llu\n",
            message, FlockTypeName(record.l_type), WhenceName(record.l_whence),
            static_cast<unsigned long long>(record.l_start),
            static_cast<unsigned long long>(record.l_len),
            static_cast<unsigned long long>(record.l_pid));
}

// ---------------------------------------------------------------------------------------------
// Regions and file objects
// ---------------------------------------------------------------------------------------------

enum RegionLockType : int32_t { LOCK_NONE = 0, LOCK_SHARED = 1, LOCK_EXCLUSIVE = 2 };

const char* LockTypeName(int32_t type) {
    switch (type) {
        case LOCK_NONE:
            return "LOCK_NONE";
        case LOCK_SHARED:
            return "LOCK_SHARED";
        case LOCK_EXCLUSIVE:
            return "LOCK_EXCLUSIVE";
        default:
            return "Unknown";
    }
}

// The half-open byte range [Start, Start + Len) of one owner (-1: none, for searches).
struct FileRegion {
    int64_t Start;
    int64_t Len;
    int32_t OwnerFd;

    FileRegion(int64_t start, int64_t len, int32_t ownerFd = -1)
        : Start(start), Len(len), OwnerFd(ownerFd) {
        SAFE_ASSERT(start >= 0);
        SAFE_ASSERT(len >= 0);
        SAFE_ASSERT(ownerFd >= -1);
    }
    int64_t End() const { return Start + Len; }
    // True when each region starts before the other ends.
    bool Overlaps(const FileRegion& other) const {
        return Start < other.End() && other.Start < End();
    }
    bool operator<(const FileRegion& other) const {
        return std::tie(Start, Len, OwnerFd) < std::tie(other.Start, other.Len, other.OwnerFd);
    }
};

struct RegionState {
    int32_t Type = LOCK_NONE;
    uint32_t LockCount = 0;  // how many times the owner locked exactly this region
};

// A thread of this process waiting for a region; it lives in the waiter's frame.
struct WaitingRequest {
    FileRegion region;
    int32_t type;
    pthread_cond_t* condition;
    bool* granted;
};

// The lock state of one open file (one file identity) in this process.
class FileObject {
  public:
    virtual ~FileObject() {
        SAFE_ASSERT(RefCount == 0);
        for (std::deque<int>& queue : kept)
            for (int fd : queue) SafeClose(fd);
    }

    // Takes or releases a range at the operating-system level: 0, or -1 with errno.
    virtual int SysLockOp(int fd, int64_t start, int64_t len, int32_t type, bool wait) = 0;
    // Releases a region at the operating-system level, called while the region is still in
    // Regions.
    virtual void SysUnlockRegion(int fd, int64_t start, int64_t len) = 0;

    Mutex lock;
    // Descriptors kept open instead of closed, by the access mode of their open.
    std::deque<int> kept[3];
    std::map<FileRegion, RegionState> Regions;
    std::deque<WaitingRequest> waiting;
    int64_t RefCount = 0;  // registered descriptors; guarded by the global mutex
};

// Holds a file object's lock for a scope; may give it up early and take it again.
class ObjectLock {
  public:
    explicit ObjectLock(FileObject* object) : mutex_(object->lock) { Acquire(); }
    ~ObjectLock() {
        if (held_) mutex_.Unlock();
    }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;
    void Acquire() {
        mutex_.Lock();
        held_ = true;
    }
    void Release() {
        held_ = false;
        mutex_.Unlock();
    }

  private:
    Mutex& mutex_;
    bool held_ = false;
};

// Record locks through fcntl; on failure the lock in the way is described (level 2).
int FcntlLockOp(int fd, int64_t start, int64_t len, int32_t type, bool wait) {
    LogCall("SysLockOp", fd);
    struct flock record = {};
    record.l_type = static_cast<short>(type == LOCK_NONE     ? F_UNLCK
                                       : type == LOCK_SHARED ? F_RDLCK
                                                             : F_WRLCK);
    record.l_whence = SEEK_SET;
    record.l_start = start;
    record.l_len = start == 0 && len == INT64_MAX ? 0 : len;
    DumpFlockStruct("calling fcntl for ", record);
    if (fcntl(fd, wait ? F_SETLKW : F_SETLK, &record) == 0) return 0;
    const int error = errno;
    if (DebugLevel() >= 2 && fcntl(fd, F_GETLK, &record) == 0)
        DumpFlockStructPid("Lock err, busy lock ", record);
    errno = error;
    return -1;
}

// A local file: process-wide POSIX record locks, released only where no other region of the
// process still covers the range.
class PosixFileObject : public FileObject {
  public:
    int SysLockOp(int fd, int64_t start, int64_t len, int32_t type, bool wait) override {
        return FcntlLockOp(fd, start, len, type, wait);
    }

    // DoUnlockRegion: the parts of the region that no other (shared) region covers.
    void SysUnlockRegion(int fd, int64_t start, int64_t len) override {
        LogCall("DoUnlockRegion", fd);
        const FileRegion released(start, len, fd);
        int64_t fromStart = start;
        int64_t fromEnd = start + len;
        std::vector<std::pair<int64_t, int64_t>> ranges;
        for (auto i = Regions.begin(); i != Regions.end() && i->first.Start < released.End(); ++i) {
            if (!i->first.Overlaps(FileRegion(start, len))) continue;
            if (!(i->first < released) && !(released < i->first)) continue;  // the region itself
            SAFE_ASSERT(i->second.Type == LOCK_SHARED);
            SAFE_ASSERT(i->second.LockCount >= 1);
            if (fromStart >= fromEnd) break;
            const int64_t otherStart = i->first.Start;
            const int64_t otherEnd = i->first.End();
            if (otherStart >= fromEnd || otherEnd <= fromStart) continue;
            if (otherStart > fromStart && otherEnd < fromEnd) {  // strictly inside
                ranges.emplace_back(fromStart, otherStart);
                fromStart = otherEnd;
            } else if (otherStart > fromStart) {  // covers the end
                fromEnd = otherStart;
            } else if (otherEnd >= fromEnd) {  // covers everything left
                fromStart = fromEnd;
            } else {  // covers the start
                fromStart = otherEnd;
            }
        }
        if (fromStart < fromEnd) ranges.emplace_back(fromStart, fromEnd);
        for (const auto& [from, to] : ranges) {
            const int res = SysLockOp(fd, from, to - from, LOCK_NONE, false);
            SAFE_ASSERT(res == 0);
        }
    }
};

// A file inside a network mount of CIFS: record locks belong to the descriptor there, so a
// region is released as it stands.
class WindowsFileObject : public FileObject {
  public:
    int SysLockOp(int fd, int64_t start, int64_t len, int32_t type, bool wait) override {
        return FcntlLockOp(fd, start, len, type, wait);
    }
    void SysUnlockRegion(int fd, int64_t start, int64_t len) override {
        const int res = SysLockOp(fd, start, len, LOCK_NONE, false);
        SAFE_ASSERT(res == 0);
    }
};

// Any other CIFS file: only whole-file locks, through flock.
class WindowsFileObjectNoRanges : public WindowsFileObject {
  public:
    int SysLockOp(int fd, int64_t start, int64_t len, int32_t type, bool wait) override {
        LogCall("SysLockOp", fd);
        if (start == 0 && len == INT64_MAX) {
            const int operation = type == LOCK_NONE     ? LOCK_UN
                                  : type == LOCK_SHARED ? LOCK_SH
                                                        : LOCK_EX;
            return flock(fd, operation | (wait ? 0 : LOCK_NB));
        }
        if (DebugLevel() >= 2)
            LogLine("SysLockOp",
                    "Lock %s not supp name='%s', fd=%d, start=%llu, len=%llu, wait=%d\n",
                    LockTypeName(type), DescriptorName(fd).c_str(), fd,
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(len),
                    wait ? 1 : 0);
        errno = EOPNOTSUPP;
        return -1;
    }
};

// ---------------------------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------------------------

// A file's identity: the file-system id of statfs (compared bytewise), device and inode.
struct FileIdentity {
    unsigned char fsid[sizeof(fsid_t)] = {};
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator<(const FileIdentity& other) const {
        const int c = std::memcmp(fsid, other.fsid, sizeof fsid);
        if (c != 0) return c < 0;
        return std::tie(device, inode) < std::tie(other.device, other.inode);
    }
};

struct IdentityEntry {
    FileObject* object;
    int64_t fileSystemType;
};
using IdentityMap = std::map<FileIdentity, IdentityEntry>;

struct DescriptorEntry {
    int flags;
    IdentityMap::iterator identity;
};

// Guards the maps below and every RefCount; taken before a file object's lock.
std::mutex globalMutex;

// Created on first use and kept until exit.
IdentityMap& Identities() {
    static IdentityMap* map = new IdentityMap();
    return *map;
}
std::map<int, DescriptorEntry>& Descriptors() {
    static auto* map = new std::map<int, DescriptorEntry>();
    return *map;
}
// Where each kept descriptor is queued, so that a number the kernel hands out again is found.
std::map<int, FileObject*>& KeptDescriptors() {
    static auto* map = new std::map<int, FileObject*>();
    return *map;
}

int64_t StatfsFileSystemType(int fd) {
    struct statfs info;
    return fstatfs(fd, &info) == 0 ? static_cast<int64_t>(info.f_type) : 0;
}

std::atomic<detail::FileSystemTypeQuery> fileSystemTypeQuery{&StatfsFileSystemType};

FileIdentity MakeIdentity(const struct stat& status, const struct statfs* info) {
    FileIdentity identity;
    if (info) std::memcpy(identity.fsid, &info->f_fsid, sizeof identity.fsid);
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    return identity;
}

// The kept queue of an open's access mode.
int AccessIndex(int flags) {
    if ((flags & O_ACCMODE) == O_RDWR) return 2;
    return (flags & O_ACCMODE) == O_WRONLY ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Steps (the object's lock held where they say so)
// ---------------------------------------------------------------------------------------------

// True when a request of type for reg meets a region it cannot share with (object lock held).
bool Conflicts(FileObject* object, const FileRegion& reg, int32_t type) {
    SAFE_ASSERT(reg.Start >= 0);
    SAFE_ASSERT(reg.Len > 0);
    SAFE_ASSERT(reg.OwnerFd >= 0);
    SAFE_ASSERT(type != LOCK_NONE);
    for (auto it = object->Regions.begin();
         it != object->Regions.end() && it->first.Start < reg.End(); ++it) {
        if (!it->first.Overlaps(reg)) continue;
        SAFE_ASSERT(it->first.Start >= 0);
        SAFE_ASSERT(it->first.Len > 0);
        SAFE_ASSERT(it->first.OwnerFd > -1);
        SAFE_ASSERT(it->second.Type != LOCK_NONE);
        if (type == LOCK_EXCLUSIVE || it->second.Type != LOCK_SHARED) return true;
    }
    return false;
}

// Records one more lock of exactly reg (object lock held).
void AddRegion(FileObject* object, const FileRegion& reg, int32_t type) {
    RegionState& st = object->Regions.try_emplace(reg).first->second;
    if (st.Type == LOCK_NONE) {
        SAFE_ASSERT(st.LockCount == 0);
        st.Type = type;
    } else {
        SAFE_ASSERT(st.Type == LOCK_SHARED && type == LOCK_SHARED);
    }
    ++st.LockCount;
}

// Grants, oldest first, every waiting request that no longer conflicts (object lock held).
void GrantWaitingRequests(FileObject* object) {
    for (auto w = object->waiting.begin(); w != object->waiting.end();) {
        if (Conflicts(object, w->region, w->type)) {
            ++w;
            continue;
        }
        AddRegion(object, w->region, w->type);
        *w->granted = true;
        pthread_cond_signal(w->condition);
        w = object->waiting.erase(w);
    }
}

// Drops the last lock of exactly reg and hands freed ranges to waiters (object lock held).
void RemoveRegion(FileObject* object, const FileRegion& reg) {
    auto it = object->Regions.find(reg);
    SAFE_ASSERT(it != object->Regions.end());
    if (it == object->Regions.end()) return;
    SAFE_ASSERT(it->second.Type != LOCK_NONE);
    SAFE_ASSERT(it->second.LockCount == 1);
    object->Regions.erase(it);
    GrantWaitingRequests(object);
}

int LockRegion(FileObject* object, int fd, int64_t start, int64_t len, int32_t type, bool wait) {
    LogCall("LockRegion", fd);
    const FileRegion reg(start, len, fd);
    ObjectLock guard(object);
    if (!Conflicts(object, reg, type)) {
        AddRegion(object, reg, type);
    } else if (!wait) {
        errno = EAGAIN;
        LogFailure("LockRegion", 477, fd);
        return -1;
    } else {
        pthread_cond_t condition;
        const int rc = pthread_cond_init(&condition, nullptr);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        bool granted = false;
        SAFE_ASSERT(reg.Len > 0);
        SAFE_ASSERT(type != LOCK_NONE);
        try {
            object->waiting.push_back(WaitingRequest{reg, type, &condition, &granted});
        } catch (...) {
            pthread_cond_destroy(&condition);
            throw;
        }
        // The granting thread has added the region by the time it sets granted.
        while (!granted) pthread_cond_wait(&condition, object->lock.Native());
        pthread_cond_destroy(&condition);
    }

    const RegionState& curr = object->Regions.find(reg)->second;
    SAFE_ASSERT(curr.Type != LOCK_NONE);
    if (curr.LockCount > 1) return 0;  // a repeated shared lock: the system has it already

    if (!wait) {
        if (object->SysLockOp(fd, start, len, type, false) == 0) return 0;
        const int error = errno;
        RemoveRegion(object, reg);
        errno = error;
        LogFailure("LockRegion", 514, fd);
        return -1;
    }
    // A blocking system lock may wait for other processes: never with the lock held.
    guard.Release();
    if (object->SysLockOp(fd, start, len, type, true) == 0) return 0;
    const int error = errno;
    guard.Acquire();
    RemoveRegion(object, reg);
    errno = error;
    LogFailure("LockRegion", 527, fd);
    return -1;
}

int UnlockRegion(FileObject* object, int fd, int64_t start, int64_t len) {
    LogCall("UnlockRegion", fd);
    ObjectLock guard(object);
    const FileRegion reg(start, len, fd);
    auto it = object->Regions.find(reg);
    if (it == object->Regions.end()) {
        errno = EINVAL;
        LogFailure("UnlockRegion", 541, fd);
        return -1;
    }
    SAFE_ASSERT(it->second.LockCount > 0);
    SAFE_ASSERT(it->second.Type != LOCK_NONE);
    if (it->second.LockCount > 1) {
        --it->second.LockCount;
        return 0;
    }
    object->SysUnlockRegion(fd, start, len);
    RemoveRegion(object, reg);
    return 0;
}

// The file object of a registered descriptor, or null (global mutex held).
FileObject* GetFileObject(int fd) {
    LogCall("GetFileObject", fd);
    auto& descriptors = Descriptors();
    auto it = descriptors.find(fd);
    return it == descriptors.end() ? nullptr : it->second.identity->second.object;
}

int DoLockOp(int fd, int64_t start, int64_t len, int32_t type, bool wait) {
    LogCall("DoLockOp", fd);
    std::unique_lock<std::mutex> global(globalMutex);
    FileObject* object = GetFileObject(fd);
    if (!object) {
        errno = EBADF;
        LogFailure("DoLockOp", 1002, fd);
        return -1;
    }
    if (type == LOCK_NONE) return UnlockRegion(object, fd, start, len);
    if (!wait) return LockRegion(object, fd, start, len, type, false);
    // A waiting thread never holds the global mutex.
    global.unlock();
    return LockRegion(object, fd, start, len, type, true);
}

// Closes every kept descriptor of the object (object lock and global mutex held).
void CloseFds(FileObject* object) {
    for (std::deque<int>& queue : object->kept) {
        for (int fd : queue) {
            LogCall("CloseFds", fd);
            KeptDescriptors().erase(fd);
            const int res = SafeClose(fd);
            SAFE_ASSERT(res == 0);
        }
        queue.clear();
    }
}

// Deletes an object no descriptor refers to any more, with its identity entry (global mutex
// held).
void DeleteFileObject(IdentityMap::iterator identity) {
    FileObject* object = identity->second.object;
    for (const std::deque<int>& queue : object->kept)
        for (int fd : queue) KeptDescriptors().erase(fd);
    delete object;
    Identities().erase(identity);
}

// Forgets what the manager still records for a descriptor number that open has just returned:
// the descriptor it stood for was closed behind the manager's back (global mutex held).
void DropStaleEntries(int fd) {
    auto& keptDescriptors = KeptDescriptors();
    if (auto kept = keptDescriptors.find(fd); kept != keptDescriptors.end()) {
        FileObject* object = kept->second;
        ObjectLock guard(object);
        for (std::deque<int>& queue : object->kept)
            for (auto it = queue.begin(); it != queue.end();)
                it = *it == fd ? queue.erase(it) : it + 1;
        keptDescriptors.erase(kept);
    }

    auto& descriptors = Descriptors();
    auto stale = descriptors.find(fd);
    if (stale == descriptors.end()) return;
    const IdentityMap::iterator identity = stale->second.identity;
    FileObject* object = identity->second.object;
    bool unused;
    {
        ObjectLock guard(object);
        // The system dropped these locks with the old descriptor; only the records remain.
        for (auto it = object->Regions.begin(); it != object->Regions.end();)
            it = it->first.OwnerFd == fd ? object->Regions.erase(it) : std::next(it);
        GrantWaitingRequests(object);
        --object->RefCount;
        unused = object->RefCount == 0;
        if (unused) CloseFds(object);
    }
    descriptors.erase(stale);
    if (unused) DeleteFileObject(identity);
}

// Registers fd for the identity entry (global mutex held).
void RegisterDescriptor(int fd, int flags, IdentityMap::iterator identity) {
    auto& entry = Descriptors()[fd];
    SAFE_ASSERT(identity->second.object);
    entry.flags = flags;
    entry.identity = identity;
    ++identity->second.object->RefCount;
}

// A kept descriptor of the object that fits an open with flags, taken out of its queue and
// rewound, or -1 (global mutex held). Descriptors that no longer refer to the file are dropped.
int TakeKeptDescriptor(FileObject* object, int flags, const FileIdentity& identity) {
    ObjectLock guard(object);
    std::deque<int>& queue = object->kept[AccessIndex(flags)];
    for (auto it = queue.begin(); it != queue.end();) {
        const int fd = *it;
        SAFE_ASSERT(fd >= 0);
        const int current = fcntl(fd, F_GETFL);
        struct stat status;
        if (current < 0 || fstat(fd, &status) != 0 || status.st_dev != identity.device ||
            status.st_ino != identity.inode) {
            it = queue.erase(it);
            KeptDescriptors().erase(fd);
            continue;
        }
        // An append-mode descriptor must not serve a plain open, nor the other way round.
        if ((current & O_APPEND) != (flags & O_APPEND)) {
            ++it;
            continue;
        }
        queue.erase(it);
        KeptDescriptors().erase(fd);
        const off_t res = lseek(fd, 0, SEEK_SET);
        SAFE_ASSERT(res == 0);
        return fd;
    }
    return -1;
}

FileObject* NewFileObject(int64_t fileSystemType, const char* path) {
    if (fileSystemType != kCifsFileSystemType) return new PosixFileObject();
    if (IsNetworkMountPath(path)) return new WindowsFileObject();
    return new WindowsFileObjectNoRanges();
}

}  // namespace

namespace {

// Registers a descriptor just opened for path with the manager; the descriptor, or -1 with
// errno set (the descriptor closed).
int RegisterOpened(int opened, const char* path, int flags) noexcept {
    try {
        struct stat status;
        if (fstat(opened, &status) != 0) {
            const int error = errno;
            SAFE_ASSERT(false);
            LogFailure("GetDescriptor", 923, opened);
            SafeClose(opened);
            errno = error;
            return -1;
        }
        struct statfs info;
        const FileIdentity identity =
            MakeIdentity(status, fstatfs(opened, &info) == 0 ? &info : nullptr);
        const int64_t fileSystemType = fileSystemTypeQuery.load()(opened);

        std::lock_guard<std::mutex> global(globalMutex);
        DropStaleEntries(opened);
        auto it = Identities().find(identity);
        if (it == Identities().end()) {
            std::unique_ptr<FileObject> object(NewFileObject(fileSystemType, path));
            it = Identities().emplace(identity, IdentityEntry{object.get(), fileSystemType}).first;
            object.release();
        }
        RegisterDescriptor(opened, flags, it);
        return opened;
    } catch (const std::bad_alloc&) {
        if (opened >= 0) SafeClose(opened);
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace

int GetDescriptor(const char* path, int flags, mode_t mode) noexcept {
    int opened = -1;
    try {
        // O_TRUNC must truncate, so it never gets a kept descriptor either; nor O_NOFOLLOW,
        // which stat (following a link to the kept file) cannot honour.
        if ((flags & (O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW)) == 0) {
            struct stat status;
            if (stat(path, &status) != 0) return -1;
            struct statfs info;
            const FileIdentity identity =
                MakeIdentity(status, statfs(path, &info) == 0 ? &info : nullptr);
            std::lock_guard<std::mutex> global(globalMutex);
            auto it = Identities().find(identity);
            if (it != Identities().end()) {
                const int fd = TakeKeptDescriptor(it->second.object, flags, identity);
                if (fd >= 0) {
                    RegisterDescriptor(fd, flags, it);
                    return fd;
                }
            }
        }

        opened = open(path, flags, mode);
        if (opened < 0) return -1;
        return RegisterOpened(opened, path, flags);
    } catch (const std::bad_alloc&) {
        if (opened >= 0) SafeClose(opened);
        errno = ENOMEM;
        return -1;
    }
}

int OpenDescriptorAt(int directory, const char* name, const char* path, int flags,
                     mode_t mode) noexcept {
    const int opened = openat(directory, name, flags, mode);
    if (opened < 0) return -1;
    return RegisterOpened(opened, path, flags);
}

int LinuxExRangeLock(int fd, int command, struct flock* lock) noexcept {
    LogCall("LinuxExRangeLock", fd);
    if (!lock) {
        errno = EFAULT;
        LogFailure("LinuxExRangeLock", 1106, fd);
        return -1;
    }
    if (lock->l_whence != SEEK_SET || (command != F_SETLK && command != F_SETLKW)) {
        errno = EOPNOTSUPP;
        LogFailure("LinuxExRangeLock", 1114, fd);
        return -1;
    }
    const int64_t start = lock->l_start;
    int64_t len = lock->l_len;
    // A negative length, or one running past the largest offset, names no region.
    if (start < 0 || len < 0 || (len > 0 && len > INT64_MAX - start)) {
        errno = EINVAL;
        LogFailure("LinuxExRangeLock", 1122, fd);
        return -1;
    }
    if (len == 0) {
        if (start == INT64_MAX) {
            errno = EINVAL;
            LogFailure("LinuxExRangeLock", 1130, fd);
            return -1;
        }
        len = INT64_MAX - start;
    }
    const int32_t type = lock->l_type == F_RDLCK   ? LOCK_SHARED
                         : lock->l_type == F_WRLCK ? LOCK_EXCLUSIVE
                                                   : LOCK_NONE;
    try {
        return DoLockOp(fd, start, len, type, command == F_SETLKW);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        LogFailure("LinuxExRangeLock", 1147, fd);
        return -1;
    }
}

int LinuxExClose(int fd) noexcept {
    LogCall("LinuxExClose", fd);
    try {
        std::lock_guard<std::mutex> global(globalMutex);
        auto& descriptors = Descriptors();
        auto entry = descriptors.find(fd);
        if (entry == descriptors.end()) {
            errno = EBADF;
            LogFailure("ReleaseDescriptor", 978, fd);
            return -1;
        }
        const IdentityMap::iterator identity = entry->second.identity;
        FileObject* object = identity->second.object;
        bool unused;
        {
            ObjectLock guard(object);
            SAFE_ASSERT(object->RefCount > 0);
            std::vector<std::pair<FileRegion, uint32_t>> owned;
            for (const auto& [region, state] : object->Regions)
                if (region.OwnerFd == fd) owned.emplace_back(region, state.LockCount);
            for (const auto& [region, count] : owned) {
                for (uint32_t n = 0; n < count; ++n) {
                    const int res = UnlockRegion(object, fd, region.Start, region.Len);
                    SAFE_ASSERT(res == 0);
                }
            }
            if (!object->Regions.empty()) {
                // Closing would drop the other descriptors' system locks on the file.
                SAFE_ASSERT(object->RefCount > 1);
                object->kept[AccessIndex(entry->second.flags)].push_back(fd);
                KeptDescriptors()[fd] = object;
            } else {
                CloseFds(object);
                LogCall("ReleaseDescriptor", fd);
                const int res = SafeClose(fd);
                SAFE_ASSERT(res == 0);
            }
            --object->RefCount;
            unused = object->RefCount == 0;
        }
        descriptors.erase(entry);
        if (unused) DeleteFileObject(identity);
        return 0;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        LogFailure("LinuxExClose", 1093, fd);
        return -1;
    }
}

const std::string& GetNetworkMountPrefix() {
    static const std::string prefix = [] {
        std::string base = "/var/run";
        if (char* resolved = realpath("/var/run", nullptr)) {
            base = resolved;
            free(resolved);
        }
        return base + "/.mnt_net_";
    }();
    return prefix;
}

bool IsNetworkMountPath(const std::string& path) {
    SAFE_ASSERT(!path.empty() && path[0] == '/');
    const std::string& prefix = GetNetworkMountPrefix();
    return path.compare(0, prefix.size(), prefix) == 0 &&
           path.find('/', prefix.size()) != std::string::npos;
}

namespace detail {

FileSystemTypeQuery SetFileSystemTypeQuery(FileSystemTypeQuery query) noexcept {
    return fileSystemTypeQuery.exchange(query ? query : &StatfsFileSystemType);
}

size_t WaitingLockRequests(int fd) noexcept {
    std::lock_guard<std::mutex> global(globalMutex);
    auto& descriptors = Descriptors();
    auto entry = descriptors.find(fd);
    if (entry == descriptors.end()) return 0;
    FileObject* object = entry->second.identity->second.object;
    ObjectLock guard(object);
    return object->waiting.size();
}

}  // namespace detail
}  // namespace Common
