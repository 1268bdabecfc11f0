#include "files/lock_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/file_error.h"
#include "posix_test_support.h"
#include "support/agreeing_read.h"
#include "support/run_in_child.h"

namespace {

using FilesTest::Cause;
using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::ShLine;
using FilesTest::W;

// The lines of /proc/locks about the file, as "<type> <access>" with "-> " in front of a
// request that is waiting ("POSIX WRITE", "-> POSIX READ"). The file is named by its device and
// inode, as the kernel lists it: an inode number alone also matches other processes' locks on
// other file systems.
std::vector<std::string> ReadLocksOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    char file[64];
    std::snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const std::string inode = file;
    std::vector<std::string> locks;
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(inode) == std::string::npos) continue;
        std::istringstream words(line);
        std::string number, first, type, mode, access;
        words >> number >> first;
        const bool waiting = first == "->";
        if (waiting)
            words >> type >> mode >> access;
        else {
            type = first;
            words >> mode >> access;
        }
        locks.push_back((waiting ? "-> " : "") + type + " " + access);
    }
    return locks;
}

// ReadLocksOf, the same in two reads in a row (a busy machine holds many locks).
std::vector<std::string> LocksOf(const std::string& path) {
    return TestSupport::AgreeingRead([&] { return ReadLocksOf(path); }, 1000);
}

size_t Count(const std::vector<std::string>& locks, const std::string& what) {
    return static_cast<size_t>(std::count(locks.begin(), locks.end(), what));
}

// A child process that takes a lock on the file and holds it until it is told to let go (or is
// killed). Made before any thread of the test starts.
class LockHolder {
  public:
    LockHolder(const std::string& path, bool exclusive) {
        int up[2], down[2];
        EXPECT_EQ(::pipe(up), 0);
        EXPECT_EQ(::pipe(down), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            char byte = 'L';
            try {
                FileUtils::FileLockHandle handle(W(path));
                std::unique_ptr<FileUtils::FileReadLock> reader;
                std::unique_ptr<FileUtils::FileWriteLock> writer;
                if (exclusive)
                    writer = std::make_unique<FileUtils::FileWriteLock>(handle);
                else
                    reader = std::make_unique<FileUtils::FileReadLock>(handle);
                if (::write(up[1], &byte, 1) != 1) ::_exit(1);
                if (::read(down[0], &byte, 1) < 0) ::_exit(1);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        release_ = down[1];
        char byte = 0;
        locked_ = ::read(up[0], &byte, 1) == 1;
        ::close(up[0]);
    }
    ~LockHolder() { Release(); }

    bool Locked() const { return locked_; }
    // Tells the child to let go and waits for it; its exit status.
    int Release() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        return Wait();
    }
    // Ends the child with SIGKILL, lock and all.
    void Kill() {
        ::kill(pid_, SIGKILL);
        Release();
    }

  private:
    int Wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

TEST(FileLockHandleTest, CreatesTheLockFileOnceAndEmpty) {
    ScratchDir scratch;
    const std::string path = scratch / ".seclock";
    const auto result = TestSupport::RunInChild([&] {
        ::umask(022);
        FileUtils::FileLockHandle handle(W(path));
        EXPECT_EQ(handle.Path(), W(path));
        EXPECT_EQ(ShLine("stat -c '%a %s %F' .seclock", scratch.Path()), "644 0 regular empty file");
        // An existing lock file is used as it is: not emptied, not made again.
        Sh("printf 'x' > .seclock && touch -d @1000000000 .seclock", scratch.Path());
        const std::string before = ShLine("stat -c '%i %s %Y' .seclock", scratch.Path());
        FileUtils::FileLockHandle again(W(path));
        EXPECT_EQ(ShLine("stat -c '%i %s %Y' .seclock", scratch.Path()), before);
        // Neither the handle nor a lock removes it.
        { FileUtils::FileWriteLock lock(again); }
        EXPECT_EQ(ShLine("ls -A", scratch.Path()), ".seclock");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(FileLockHandleTest, FailuresAreTheFileLayersErrors) {
    ScratchDir scratch;
    try {
        FileUtils::FileLockHandle handle(W(scratch / "none/.seclock"));
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_TRUE(error.HasCode(FileErrorValue(FileErrorCode::NotFound))) << error.Code();
    }
    // A lock file the process may not read: the open's own error.
    Sh("chmod 755 . && : > .seclock && chmod 600 .seclock", scratch.Path());
    const auto result = TestSupport::RunInChild([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
        const FileUtils::FileLockHandle* handle = nullptr;
        try {
            handle = new FileUtils::FileLockHandle(W(scratch / ".seclock"));
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.Code(), FileErrorCode::AccessDenied);
        }
        delete handle;
        return 0;
    });
    if (result.exitCode == 77) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(FileLockTest, AReaderWaitsWhileAnotherProcessWrites) {
    ScratchDir scratch;
    const std::string path = scratch / ".seclock";
    FileUtils::FileLockHandle handle(W(path));
    LockHolder writer(path, true);
    ASSERT_TRUE(writer.Locked());
    EXPECT_EQ(LocksOf(path), std::vector<std::string>{"POSIX WRITE"});

    std::atomic<bool> granted{false};
    std::thread reader([&] {
        FileUtils::FileReadLock lock(handle);
        granted = true;
    });
    // The kernel lists the reader's request as waiting behind the writer's lock.
    bool waiting = false;
    for (int i = 0; i < 10000 && !waiting; ++i) {
        waiting = Count(LocksOf(path), "-> POSIX READ") == 1;
        if (!waiting) ::usleep(1000);
    }
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(granted);
    EXPECT_EQ(writer.Release(), 0);
    reader.join();
    EXPECT_TRUE(granted);
    EXPECT_TRUE(LocksOf(path).empty()) << "the reader's lock ended with its object";
}

TEST(FileLockTest, ReadersShareTheLock) {
    ScratchDir scratch;
    const std::string path = scratch / ".seclock";
    FileUtils::FileLockHandle handle(W(path));
    LockHolder other(path, false);
    ASSERT_TRUE(other.Locked());
    {
        // Two more readers in this process, beside the other process's.
        FileUtils::FileReadLock first(handle);
        FileUtils::FileReadLock second(handle);
        const auto locks = LocksOf(path);
        EXPECT_EQ(Count(locks, "POSIX READ"), 2u);
        EXPECT_EQ(Count(locks, "-> POSIX READ"), 0u);
    }
    EXPECT_EQ(LocksOf(path), std::vector<std::string>{"POSIX READ"});
    EXPECT_EQ(other.Release(), 0);
}

TEST(FileLockTest, AWriterWaitsForReadersAndADeadHoldersLockIsGone) {
    ScratchDir scratch;
    const std::string path = scratch / ".seclock";
    FileUtils::FileLockHandle handle(W(path));
    LockHolder reader(path, false);
    ASSERT_TRUE(reader.Locked());
    std::atomic<bool> granted{false};
    std::thread writer([&] {
        FileUtils::FileWriteLock lock(handle);
        granted = true;
    });
    bool waiting = false;
    for (int i = 0; i < 10000 && !waiting; ++i) {
        waiting = Count(LocksOf(path), "-> POSIX WRITE") == 1;
        if (!waiting) ::usleep(1000);
    }
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(granted);
    // A holder that dies loses its lock through the operating system.
    reader.Kill();
    writer.join();
    EXPECT_TRUE(granted);
}

}  // namespace
