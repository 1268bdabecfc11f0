#include "setup/run_directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "setup/setup_log.h"

namespace {

// Few directories per run; fixed storage, so the signal handler reads what it finds.
constexpr int kMaxDirectories = 8;
struct Registered {
    char path[PATH_MAX];
    int fd;  // open and locked while the entry is used; -1 when free
};
Registered g_directories[kMaxDirectories] = {};
bool g_initialized = false;
pid_t g_owner = -1;

void Initialize() {
    if (g_initialized) return;
    for (Registered& entry : g_directories) entry.fd = -1;
    g_initialized = true;
}

// Removes what the directory holds, deepest first, through descriptors: a link is removed, never
// followed. Only system calls.
void RemoveContentsAt(int directoryFd, int depth) {
    if (depth > 32) return;
    alignas(8) char buffer[4096];
    for (;;) {
        const long count = ::syscall(SYS_getdents64, directoryFd, buffer, sizeof buffer);
        if (count <= 0) return;
        bool removed = false;
        for (long offset = 0; offset < count;) {
            struct Entry {
                uint64_t inode;
                int64_t next;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(buffer + offset);
            offset += entry->length;
            const char* name = entry->name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            if (::unlinkat(directoryFd, name, 0) == 0) {
                removed = true;
                continue;
            }
            if (errno != EISDIR && errno != EPERM) continue;
            const int child =
                ::openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            RemoveContentsAt(child, depth + 1);
            ::close(child);
            if (::unlinkat(directoryFd, name, AT_REMOVEDIR) == 0) removed = true;
        }
        // Entries went while the listing was read: read it again from its start.
        if (removed) ::lseek(directoryFd, 0, SEEK_SET);
    }
}

// Removes the directory that fd (open on it) names at path, with its contents. Only system
// calls.
void RemoveDirectoryAt(int fd, const char* path) {
    RemoveContentsAt(fd, 0);
    ::rmdir(path);
}

bool IsOwn(const std::string& path) {
    for (const Registered& entry : g_directories)
        if (entry.fd >= 0 && path == entry.path) return true;
    return false;
}

}  // namespace

char* MakeLockedRunDirectory(char* templ, DirectoryMaker make) {
    Initialize();
    const std::string pattern = templ;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::strcpy(templ, pattern.c_str());
        if (make(templ) == nullptr) return nullptr;
        // A sweep may have taken the new directory for a dead one before the lock was ours; it
        // is gone then (not there to open, or no links left once locked), and a new one is made.
        const int fd = ::open(templ, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0) return nullptr;
        struct stat info {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        for (Registered& entry : g_directories) {
            if (entry.fd >= 0) continue;
            if (std::strlen(templ) >= sizeof entry.path) break;
            std::strcpy(entry.path, templ);
            g_owner = ::getpid();
            entry.fd = fd;
            return templ;
        }
        // No room to remember it: it stays locked for the process all the same.
        return templ;
    }
    errno = EEXIST;
    return nullptr;
}

void ForgetRunDirectory(const std::string& path) {
    Initialize();
    for (Registered& entry : g_directories) {
        if (entry.fd < 0 || path != entry.path) continue;
        const int fd = entry.fd;
        entry.fd = -1;
        ::close(fd);
    }
}

void SweepDeadRunDirectories(const std::string& parent, const char* prefix) {
    Initialize();
    DIR* listing = ::opendir(parent.c_str());
    if (listing == nullptr) return;
    const size_t prefixLength = std::strlen(prefix);
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strncmp(entry->d_name, prefix, prefixLength) != 0) continue;
        const std::string path = parent + (parent.ends_with("/") ? "" : "/") + entry->d_name;
        if (IsOwn(path)) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        // Another user's directory of that name is none of ours; a locked one is a live run's.
        if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() ||
            ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        SetupLog::Info("Removing '%s', left by a run that ended without cleaning up.",
                       path.c_str());
        RemoveDirectoryAt(fd, path.c_str());
        ::close(fd);
    }
    ::closedir(listing);
}

bool IsLiveRunDirectory(const std::string& path) {
    Initialize();
    if (IsOwn(path)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

bool HoldsLiveRunDirectory(const std::string& path) {
    Initialize();
    // The run directories lie at most two levels below what a purge removes.
    constexpr int kDepth = 2;
    std::vector<std::pair<std::string, int>> pending = {{path, 0}};
    for (size_t i = 0; i < pending.size(); ++i) {
        const std::string directory = pending[i].first;
        const int depth = pending[i].second;
        if (IsOwn(directory)) continue;
        if (IsLiveRunDirectory(directory)) return true;
        if (depth == kDepth) continue;
        DIR* listing = ::opendir(directory.c_str());
        if (listing == nullptr) continue;
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;
            pending.emplace_back(directory + "/" + entry->d_name, depth + 1);
        }
        ::closedir(listing);
    }
    return false;
}

void RemoveRunDirectoriesNow() {
    if (!g_initialized || ::getpid() != g_owner) return;
    for (Registered& entry : g_directories)
        if (entry.fd >= 0) RemoveDirectoryAt(entry.fd, entry.path);
}
