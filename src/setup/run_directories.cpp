#include "setup/run_directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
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

// The generated part of a run directory's name: the six characters put in place of "XXXXXX".
constexpr size_t kGeneratedLength = 6;

// How the maker of a prefix's directories fills the generated part.
enum class Generated {
    Random,  // mkdtemp: letters of either case and digits
    Pid,     // Common::MakeTempDirectory: a digit of the process id first, then digits or
             // lowercase letters
};

// The names the runs give their directories, up to the generated part, with their maker's form.
struct RunPrefix {
    const char* prefix;
    Generated generated;
};
constexpr RunPrefix kRunPrefixes[] = {
    {"RPMS.", Generated::Pid},         {"def_config.", Generated::Pid},
    {"fsguard.lst.", Generated::Pid},  {"blinkio26_modules.lst.", Generated::Pid},
    {"rpmkey.", Generated::Random},    {"agentsetup.", Generated::Random},
};

bool FitsGenerated(const char* part, Generated generated) {
    if (std::strlen(part) != kGeneratedLength) return false;
    for (size_t i = 0; i < kGeneratedLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(part[i]);
        const bool fits = generated == Generated::Random ? std::isalnum(c) != 0
                          : i == 0                      ? std::isdigit(c) != 0
                                   : std::isdigit(c) != 0 || (c >= 'a' && c <= 'z');
        if (!fits) return false;
    }
    return true;
}

// True when name is exactly a run directory's name of the prefix (one of kRunPrefixes, else
// never): the prefix, then a generated part as that prefix's maker makes it.
bool IsRunName(const char* name, const char* prefix) {
    for (const RunPrefix& known : kRunPrefixes) {
        if (std::strcmp(known.prefix, prefix) != 0) continue;
        const size_t prefixLength = std::strlen(prefix);
        return std::strncmp(name, prefix, prefixLength) == 0 &&
               FitsGenerated(name + prefixLength, known.generated);
    }
    return false;
}

// True when the template's name is one of kRunPrefixes and "XXXXXX".
bool IsRunTemplate(const char* templ) {
    const char* slash = std::strrchr(templ, '/');
    const std::string name = slash == nullptr ? templ : slash + 1;
    for (const RunPrefix& known : kRunPrefixes)
        if (name == std::string(known.prefix) + std::string(kGeneratedLength, 'X')) return true;
    return false;
}

// True when the directory open at fd is one a run makes: this user's, a directory, mode 0700.
// What an admin or another user made under a look-alike name differs in one of them.
bool HasRunForm(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 07777) == 0700;
}

// True when the last part of path has the name form of a run directory.
bool HasRunName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash == nullptr ? path : slash + 1;
    for (const RunPrefix& known : kRunPrefixes)
        if (IsRunName(name, known.prefix)) return true;
    return false;
}

}  // namespace

char* MakeLockedRunDirectory(char* templ, DirectoryMaker make) {
    Initialize();
    // Any other form would be neither swept after a crash nor seen as a live run.
    if (!IsRunTemplate(templ)) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string pattern = templ;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::strcpy(templ, pattern.c_str());
        if (make(templ) == nullptr) return nullptr;
        // Only a name of a known prefix, as its maker makes it, is ever swept or seen as live.
        if (!HasRunName(templ)) {
            ::rmdir(templ);
            errno = EINVAL;
            return nullptr;
        }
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
        // The mode is part of the form the sweep knows, whatever the umask made of it.
        if (::fchmod(fd, 0700) != 0) {
            const int error = errno;
            ::close(fd);
            ::rmdir(templ);
            errno = error;
            return nullptr;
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

namespace {

// RemoveDeadRunDirectory for a path whose name is known to be a run's; LOGGED is said before the
// removal.
RunDirectoryState RemoveIfDead(const std::string& path, bool logged) {
    if (IsOwn(path)) return RunDirectoryState::kOwn;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return RunDirectoryState::kNone;
    // Another user's directory, or one of another mode, is none of ours; a locked one is a live
    // run's.
    if (!HasRunForm(fd)) {
        ::close(fd);
        return RunDirectoryState::kNone;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return RunDirectoryState::kLive;
    }
    if (logged)
        SetupLog::Info("Removing '%s', left by a run that ended without cleaning up.",
                       path.c_str());
    RemoveDirectoryAt(fd, path.c_str());
    ::close(fd);
    return RunDirectoryState::kRemoved;
}

}  // namespace

RunDirectoryState RemoveDeadRunDirectory(const std::string& path) {
    Initialize();
    if (!HasRunName(path.c_str())) return RunDirectoryState::kNone;
    return RemoveIfDead(path, false);
}

void SweepDeadRunDirectories(const std::string& parent, const char* prefix) {
    Initialize();
    DIR* listing = ::opendir(parent.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        // Only the exact form a run makes: an admin's "RPMS.admin-mirror" is not a run's.
        if (!IsRunName(entry->d_name, prefix)) continue;
        const std::string path = parent + (parent.ends_with("/") ? "" : "/") + entry->d_name;
        RemoveIfDead(path, true);
    }
    ::closedir(listing);
}

bool IsLiveRunDirectory(const std::string& path) {
    Initialize();
    if (IsOwn(path) || !HasRunName(path.c_str())) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Only a run's own lock counts: anyone may lock a product directory anyone can open.
    const bool locked =
        HasRunForm(fd) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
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
