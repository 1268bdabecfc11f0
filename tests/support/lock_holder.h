#pragma once

// A lock held on a file or directory by another process, as another user if asked: what a
// local user can do to anything they can open for reading.

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace TestSupport {

enum class LockKind { FlockShared, FlockExclusive, FcntlRead };

inline const char* LockKindName(LockKind kind) {
    switch (kind) {
        case LockKind::FlockShared: return "flock shared";
        case LockKind::FlockExclusive: return "flock exclusive";
        case LockKind::FcntlRead: return "fcntl read";
    }
    return "?";
}

// Holds the lock from construction until destruction in a child process that runs as uid
// (group uid too; 0 keeps this process's user) and opens path for reading only. Held() is false
// when the child could not open or lock it.
class LockHolder {
  public:
    LockHolder(const std::string& path, uid_t uid, LockKind kind) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0) return;
        if (::pipe(release) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
                             ::setuid(uid) != 0))
                ::_exit(1);
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            struct flock record {};
            record.l_type = F_RDLCK;
            record.l_whence = SEEK_SET;
            bool held = fd >= 0;
            if (held && kind == LockKind::FcntlRead) held = ::fcntl(fd, F_SETLK, &record) == 0;
            if (held && kind == LockKind::FlockShared) held = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
            if (held && kind == LockKind::FlockExclusive)
                held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            const char result = held ? 'y' : 'n';
            (void)!::write(ready[1], &result, 1);
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char result = 'n';
        if (pid_ > 0 && ::read(ready[0], &result, 1) == 1 && result == 'y') held_ = true;
        ::close(ready[0]);
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool Held() const { return held_; }

    // Ends the hold (and the child) now.
    void Release() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        held_ = false;
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace TestSupport
