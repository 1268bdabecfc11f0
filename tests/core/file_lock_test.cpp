#include "core/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/agreeing_read.h"

namespace {

using Common::GetDescriptor;
using Common::LinuxExClose;
using Common::LinuxExRangeLock;

// Tries locks on a file from another process: each argument "sh:START:LEN" or "ex:START:LEN"
// is a lockf attempt (released again at once), "fsh"/"fex" a whole-file flock attempt through
// a descriptor of its own; prints "ok" or "busy" for each, separated by blanks.
constexpr const char kExternalLocker[] = R"(
import errno, fcntl, sys
f = open(sys.argv[1], 'r+b')
out = []
for op in sys.argv[2:]:
    kind = op.split(':')[0]
    try:
        if kind in ('sh', 'ex'):
            _, start, length = op.split(':')
            mode = fcntl.LOCK_SH if kind == 'sh' else fcntl.LOCK_EX
            fcntl.lockf(f, mode | fcntl.LOCK_NB, int(length), int(start))
            fcntl.lockf(f, fcntl.LOCK_UN, int(length), int(start))
        else:
            g = open(sys.argv[1], 'rb')
            mode = fcntl.LOCK_SH if kind == 'fsh' else fcntl.LOCK_EX
            try:
                fcntl.flock(g, mode | fcntl.LOCK_NB)
            finally:
                g.close()
        out.append('ok')
    except OSError as e:
        out.append('busy' if e.errno in (errno.EACCES, errno.EAGAIN, errno.EWOULDBLOCK)
                   else 'error%d' % e.errno)
print(' '.join(out))
)";

// Runs a command line and returns what it printed on stdout, without the final newline.
std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// The text as one shell word.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What another process gets for the lock attempts (see kExternalLocker).
std::string External(const std::string& path, const std::string& ops) {
    return RunCommand("/usr/bin/python3 -c " + Quote(kExternalLocker) + " " + Quote(path) + " " +
                      ops);
}

// The locks this process holds on path as one run of lslocks shows them: "MODE START END"
// each, in its order.
std::vector<std::string> ListedLocks(const std::string& path) {
    const std::string out =
        RunCommand("lslocks -p " + std::to_string(getpid()) + " -n -r -b -o MODE,START,END,PATH");
    std::vector<std::string> locks;
    std::istringstream lines(out);
    std::string mode, start, end, file;
    while (lines >> mode >> start >> end >> file)
        if (file == path) locks.push_back(mode + " " + start + " " + end);
    return locks;
}

// What ListedLocks shows the same in two runs in a row (a busy machine holds many locks).
std::set<std::string> SystemLocks(const std::string& path) {
    const std::vector<std::string> locks =
        TestSupport::AgreeingRead([&] { return ListedLocks(path); });
    return std::set<std::string>(locks.begin(), locks.end());
}

// A lock request: F_SETLK (or F_SETLKW when wait) of type over [start, start + len).
int Lock(int fd, short type, int64_t start, int64_t len, bool wait = false) {
    struct flock record = {};
    record.l_type = type;
    record.l_whence = SEEK_SET;
    record.l_start = start;
    record.l_len = len;
    return LinuxExRangeLock(fd, wait ? F_SETLKW : F_SETLK, &record);
}

int Unlock(int fd, int64_t start, int64_t len) {
    return Lock(fd, F_UNLCK, start, len);
}

// The result of a call and the errno it left.
struct Outcome {
    int result;
    int error;
    bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{" << o.result << ", " << strerror(o.error) << "}";
}
template <typename Call>
Outcome Try(Call call) {
    errno = 0;
    const int result = call();
    return {result, result == 0 ? 0 : errno};
}
constexpr Outcome kOk{0, 0};
Outcome Failed(int error) {
    return {-1, error};
}

bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Waits until the descriptor's file has `count` lock requests queued in this process.
void AwaitWaiters(int fd, size_t count) {
    while (Common::detail::WaitingLockRequests(fd) != count) std::this_thread::yield();
}

class FileLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(FILE_LOCK_SCRATCH_DIR);
        std::string pattern = std::string(FILE_LOCK_SCRATCH_DIR) + "/XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = NewFile("data");
    }
    void TearDown() override {
        for (int fd : open_) LinuxExClose(fd);
        std::filesystem::remove_all(dir_);
    }

    // A 256-byte file in the test's directory.
    std::string NewFile(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            const std::string bytes(256, 'x');
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return path;
    }

    // A managed descriptor, closed at the end of the test unless Close()d.
    int Open(int flags = O_RDWR, const std::string& path = {}) {
        const int fd = GetDescriptor((path.empty() ? path_ : path).c_str(), flags, 0644);
        EXPECT_GE(fd, 0) << strerror(errno);
        if (fd >= 0) open_.insert(fd);
        return fd;
    }
    int Close(int fd) {
        open_.erase(fd);
        return LinuxExClose(fd);
    }

    std::string dir_;
    std::string path_;
    std::multiset<int> open_;
};

TEST_F(FileLockTest, ExclusiveRangeBlocksOtherDescriptorsUntilUnlocked) {
    const int a = Open(), b = Open();
    ASSERT_NE(a, b);
    EXPECT_EQ(Try([&] { return Lock(a, F_WRLCK, 0, 100); }), kOk);
    EXPECT_EQ(Try([&] { return Lock(b, F_RDLCK, 50, 10); }), Failed(EAGAIN));

    std::atomic<bool> done{false};
    Outcome waited{};
    std::thread waiter([&] {
        waited = Try([&] { return Lock(b, F_RDLCK, 50, 10, true); });
        done = true;
    });
    AwaitWaiters(b, 1);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(Try([&] { return Unlock(a, 0, 100); }), kOk);
    waiter.join();
    EXPECT_EQ(waited, kOk);
    EXPECT_EQ(SystemLocks(path_), std::set<std::string>{"READ 50 59"});
    EXPECT_EQ(Try([&] { return Lock(a, F_WRLCK, 55, 1); }), Failed(EAGAIN));
}

// Shared requests released by one unlock all get their ranges, not only the oldest.
TEST_F(FileLockTest, EveryCompatibleWaiterIsReleased) {
    const int a = Open(), b = Open(), c = Open();
    ASSERT_EQ(Lock(a, F_WRLCK, 0, 100), 0);
    Outcome first{}, second{};
    std::thread t1([&] { first = Try([&] { return Lock(b, F_RDLCK, 0, 10, true); }); });
    AwaitWaiters(a, 1);
    std::thread t2([&] { second = Try([&] { return Lock(c, F_RDLCK, 5, 10, true); }); });
    AwaitWaiters(a, 2);
    EXPECT_EQ(Unlock(a, 0, 100), 0);
    t1.join();
    t2.join();
    EXPECT_EQ(first, kOk);
    EXPECT_EQ(second, kOk);
}

TEST_F(FileLockTest, NestedSharedLocksNeedAnUnlockEach) {
    const int a = Open(), b = Open();
    ASSERT_EQ(Lock(a, F_RDLCK, 0, 10), 0);
    ASSERT_EQ(Lock(a, F_RDLCK, 0, 10), 0);
    EXPECT_EQ(SystemLocks(path_), std::set<std::string>{"READ 0 9"});
    EXPECT_EQ(Try([&] { return Lock(b, F_WRLCK, 0, 10); }), Failed(EAGAIN));

    ASSERT_EQ(Unlock(a, 0, 10), 0);
    EXPECT_EQ(Try([&] { return Lock(b, F_WRLCK, 0, 10); }), Failed(EAGAIN));
    EXPECT_EQ(External(path_, "ex:0:10"), "busy");

    ASSERT_EQ(Unlock(a, 0, 10), 0);
    EXPECT_EQ(External(path_, "ex:0:10"), "ok");
    EXPECT_EQ(Try([&] { return Lock(b, F_WRLCK, 0, 10); }), kOk);
}

TEST_F(FileLockTest, OwnSharedLockIsNotUpgradedInPlace) {
    const int a = Open();
    ASSERT_EQ(Lock(a, F_RDLCK, 0, 10), 0);
    EXPECT_EQ(Try([&] { return Lock(a, F_WRLCK, 0, 10); }), Failed(EAGAIN));
    EXPECT_EQ(Try([&] { return Lock(a, F_WRLCK, 5, 1); }), Failed(EAGAIN));
    EXPECT_EQ(Try([&] { return Lock(a, F_WRLCK, 10, 5); }), kOk);  // beside it
}

TEST_F(FileLockTest, UnlockNamesExactlyALockedRange) {
    const int a = Open(), b = Open();
    ASSERT_EQ(Lock(a, F_WRLCK, 0, 10), 0);
    EXPECT_EQ(Try([&] { return Unlock(a, 0, 5); }), Failed(EINVAL));
    EXPECT_EQ(Try([&] { return Unlock(a, 0, 20); }), Failed(EINVAL));
    EXPECT_EQ(Try([&] { return Unlock(b, 0, 10); }), Failed(EINVAL));
    EXPECT_EQ(External(path_, "sh:0:10"), "busy");
    EXPECT_EQ(Try([&] { return Unlock(a, 0, 10); }), kOk);
    EXPECT_EQ(Try([&] { return Unlock(a, 0, 10); }), Failed(EINVAL));
    EXPECT_EQ(External(path_, "ex:0:10"), "ok");
}

// When a descriptor unlocks, the system keeps what other descriptors of the process cover.
TEST_F(FileLockTest, SystemReleasesOnlyWhatNoOtherRegionCovers) {
    {
        const int a = Open(), b = Open();
        ASSERT_EQ(Lock(a, F_RDLCK, 0, 100), 0);
        ASSERT_EQ(Lock(b, F_RDLCK, 0, 100), 0);
        ASSERT_EQ(Unlock(a, 0, 100), 0);
        EXPECT_EQ(External(path_, "ex:0:100 ex:99:1 sh:0:100"), "busy busy ok");
        ASSERT_EQ(Unlock(b, 0, 100), 0);
        EXPECT_EQ(External(path_, "ex:0:100"), "ok");
    }
    {
        const int a = Open(), b = Open();
        ASSERT_EQ(Lock(a, F_RDLCK, 0, 100), 0);
        ASSERT_EQ(Lock(b, F_RDLCK, 20, 10), 0);
        ASSERT_EQ(Unlock(a, 0, 100), 0);
        EXPECT_EQ(External(path_, "ex:0:20 ex:20:10 ex:25:1 ex:30:70"), "ok busy busy ok");
        EXPECT_EQ(SystemLocks(path_), std::set<std::string>{"READ 20 29"});
    }
}

TEST_F(FileLockTest, ConflictBehindAnEarlierRegion) {
    const int a = Open(), b = Open(), c = Open();
    ASSERT_EQ(Lock(a, F_RDLCK, 0, 100), 0);
    ASSERT_EQ(Lock(b, F_RDLCK, 10, 10), 0);
    EXPECT_EQ(Try([&] { return Lock(c, F_WRLCK, 50, 10); }), Failed(EAGAIN));
    EXPECT_EQ(Try([&] { return Lock(c, F_RDLCK, 50, 10); }), kOk);
}

// While this process holds ranges, another process is refused exactly those ranges, and
// lslocks lists them.
// True once /proc/locks shows a request of this process waiting for a POSIX lock, within a
// bound of ten seconds.
bool AwaitBlockedSystemRequest() {
    const std::string pid = std::to_string(getpid());
    for (int i = 0; i < 1000; ++i) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            std::istringstream fields(line);
            std::string number, arrow, kind, advisory, mode, owner;
            fields >> number >> arrow >> kind >> advisory >> mode >> owner;
            if (arrow == "->" && kind == "POSIX" && owner == pid) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// While a thread waits in the system for a range another process holds, the manager holds
// none of its own locks: another thread's lock of a free range of the same file is granted
// before that process lets go.
TEST_F(FileLockTest, WaitingForAnotherProcessHoldsUpNoOtherThread) {
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        for (int fd : {input[0], input[1], output[0], output[1]}) close(fd);
        execl("/usr/bin/python3", "python3", "-c",
              "import fcntl, sys\n"
              "f = open(sys.argv[1], 'r+b')\n"
              "fcntl.lockf(f, fcntl.LOCK_EX, 10, 0)\n"
              "print('held', flush=True)\n"
              "sys.stdin.read()\n",
              path_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    char held[5] = {};
    ASSERT_EQ(read(output[0], held, 4), 4);
    ASSERT_STREQ(held, "held");

    const int waiter = Open();
    const int other = Open();
    int waited = -1;
    std::thread waiting([&] { waited = Lock(waiter, F_WRLCK, 0, 10, true); });
    const bool blocked = AwaitBlockedSystemRequest();
    std::atomic<bool> granted{false};
    int freeResult = -1;
    std::thread freeRange([&] {
        freeResult = Lock(other, F_WRLCK, 100, 10, true);
        granted = true;
    });
    for (int i = 0; i < 1000 && !granted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool grantedWhileHeld = granted;
    close(input[1]);  // the holder ends and lets go
    freeRange.join();
    waiting.join();
    close(output[0]);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(grantedWhileHeld);
    EXPECT_EQ(freeResult, 0);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(Unlock(other, 100, 10), 0);
    EXPECT_EQ(Unlock(waiter, 0, 10), 0);
}

TEST_F(FileLockTest, OtherProcessSeesTheRanges) {
    const int a = Open(), b = Open(O_RDONLY);
    ASSERT_EQ(Lock(a, F_WRLCK, 0, 100), 0);
    ASSERT_EQ(Lock(b, F_RDLCK, 150, 50), 0);
    EXPECT_EQ(External(path_, "ex:0:100 sh:0:1 sh:99:1 ex:100:50 sh:150:50 ex:199:1 ex:200:56"),
              "busy busy busy ok ok busy ok");
    EXPECT_EQ(SystemLocks(path_), (std::set<std::string>{"WRITE 0 99", "READ 150 199"}));
}

TEST_F(FileLockTest, LengthZeroLocksToTheLargestOffset) {
    const int a = Open();
    ASSERT_EQ(Lock(a, F_WRLCK, 10, 0), 0);
    // The system was given start 10 and length INT64_MAX - 10.
    EXPECT_EQ(SystemLocks(path_),
              std::set<std::string>{"WRITE 10 " + std::to_string(INT64_MAX - 1)});
    EXPECT_EQ(External(path_, "ex:0:10 sh:10:1 sh:1000000:1"), "ok busy busy");
    EXPECT_EQ(Try([&] { return Unlock(a, 10, INT64_MAX - 10); }), kOk);  // the same region
    ASSERT_EQ(Lock(a, F_RDLCK, 0, 0), 0);
    EXPECT_EQ(SystemLocks(path_), std::set<std::string>{"READ 0 0"});  // the whole file
    EXPECT_EQ(Try([&] { return Unlock(a, 0, 0); }), kOk);
    EXPECT_TRUE(SystemLocks(path_).empty());
}

TEST_F(FileLockTest, BadRequestsAreRefused) {
    const int a = Open();
    struct flock record = {};
    const struct {
        const char* name;
        int command;
        short whence;
        int64_t start;
        int64_t len;
        int error;
    } cases[] = {
        {"whence SEEK_CUR", F_SETLK, SEEK_CUR, 0, 10, EOPNOTSUPP},
        {"whence SEEK_END", F_SETLKW, SEEK_END, 0, 10, EOPNOTSUPP},
        {"command F_GETLK", F_GETLK, SEEK_SET, 0, 10, EOPNOTSUPP},
        {"negative start", F_SETLK, SEEK_SET, -1, 10, EINVAL},
        {"negative length", F_SETLK, SEEK_SET, 10, -5, EINVAL},
        {"length 0 at the largest offset", F_SETLK, SEEK_SET, INT64_MAX, 0, EINVAL},
        {"past the largest offset", F_SETLK, SEEK_SET, 10, INT64_MAX, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record.l_type = F_WRLCK;
        record.l_whence = c.whence;
        record.l_start = c.start;
        record.l_len = c.len;
        EXPECT_EQ(Try([&] { return LinuxExRangeLock(a, c.command, &record); }), Failed(c.error));
    }
    EXPECT_EQ(Try([&] { return LinuxExRangeLock(a, F_SETLK, nullptr); }), Failed(EFAULT));
    EXPECT_TRUE(SystemLocks(path_).empty());

    const int plain = open(path_.c_str(), O_RDWR);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(Try([&] { return Lock(plain, F_WRLCK, 0, 10); }), Failed(EBADF));
    EXPECT_EQ(Try([&] { return LinuxExClose(plain); }), Failed(EBADF));
    EXPECT_TRUE(IsOpen(plain));  // a descriptor the manager did not open stays open
    close(plain);
}

// A descriptor closed while another one holds locks stays open and is handed out again,
// rewound, to an open of the same kind; closing the last descriptor closes it.
TEST_F(FileLockTest, KeptDescriptors) {
    const int holder = Open(O_RDWR);
    ASSERT_EQ(Lock(holder, F_WRLCK, 0, 10), 0);

    const int reader = Open(O_RDONLY);
    char buffer[5];
    ASSERT_EQ(read(reader, buffer, sizeof buffer), 5);
    ASSERT_EQ(Close(reader), 0);
    EXPECT_TRUE(IsOpen(reader));
    // Closing a descriptor of the file would have dropped the holder's system lock.
    EXPECT_EQ(External(path_, "sh:0:10"), "busy");

    const int writer = Open(O_WRONLY);
    EXPECT_NE(writer, reader);  // another access mode opens anew
    ASSERT_EQ(Close(writer), 0);

    const int again = Open(O_RDONLY);
    EXPECT_EQ(again, reader);
    EXPECT_EQ(lseek(again, 0, SEEK_CUR), 0);
    ASSERT_EQ(Close(again), 0);

    const int both = Open(O_RDWR);
    ASSERT_EQ(Close(both), 0);
    EXPECT_TRUE(IsOpen(both));
    const int appending = Open(O_RDWR | O_APPEND);
    EXPECT_NE(appending, both);  // the append flag differs
    EXPECT_EQ(Open(O_RDWR), both);
    ASSERT_EQ(Close(appending), 0);
    ASSERT_EQ(Close(both), 0);

    const int truncating = Open(O_RDWR | O_TRUNC);
    EXPECT_NE(truncating, both);  // a truncating open never gets a kept descriptor
    struct stat status;
    ASSERT_EQ(fstat(truncating, &status), 0);
    EXPECT_EQ(status.st_size, 0);
    ASSERT_EQ(Close(truncating), 0);

    // O_NOFOLLOW opens anew: through a link it fails as open makes it, never with the kept
    // descriptor of the file behind the link.
    const int kept = Open(O_RDONLY);
    ASSERT_EQ(Close(kept), 0);
    ASSERT_TRUE(IsOpen(kept));
    const std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_EQ(GetDescriptor(link.c_str(), O_RDONLY | O_NOFOLLOW, 0), -1);
    EXPECT_EQ(errno, ELOOP);
    const int direct = Open(O_RDONLY | O_NOFOLLOW);
    EXPECT_NE(direct, kept);
    ASSERT_EQ(Close(direct), 0);
    // A plain open follows the link to a kept one.
    const int viaLink = Open(O_RDONLY, link);
    EXPECT_TRUE(viaLink == kept || viaLink == direct) << viaLink;
    ASSERT_EQ(Close(viaLink), 0);

    ASSERT_EQ(Close(holder), 0);
    EXPECT_FALSE(IsOpen(holder));
    for (int fd : {reader, writer, both, appending, truncating, direct})
        EXPECT_FALSE(IsOpen(fd)) << fd;
}

// Descriptor numbers closed behind the manager's back and handed out again by the kernel do
// not carry the old records over.
TEST_F(FileLockTest, StaleDescriptorNumbers) {
    const std::string other = NewFile("other");
    {
        const int a = Open();
        ASSERT_EQ(Lock(a, F_WRLCK, 0, 10), 0);
        open_.erase(a);
        close(a);
        const int b = Open(O_RDWR, other);
        if (b != a) GTEST_SKIP() << "the kernel gave another number";
        const int c = Open();
        EXPECT_EQ(Try([&] { return Lock(c, F_WRLCK, 0, 10); }), kOk);
        EXPECT_EQ(Try([&] { return Lock(b, F_WRLCK, 0, 10); }), kOk);  // another file
        ASSERT_EQ(Close(c), 0);
        ASSERT_EQ(Close(b), 0);
    }
    {
        const int holder = Open();
        ASSERT_EQ(Lock(holder, F_WRLCK, 0, 10), 0);
        const int kept = Open(O_RDONLY);
        ASSERT_EQ(Close(kept), 0);
        close(kept);
        const int reused = Open(O_RDONLY, other);
        if (reused != kept) GTEST_SKIP() << "the kernel gave another number";
        const int fresh = Open(O_RDONLY);
        EXPECT_NE(fresh, kept);
        struct stat mine, theirs;
        ASSERT_EQ(fstat(fresh, &mine), 0);
        ASSERT_EQ(stat(path_.c_str(), &theirs), 0);
        EXPECT_EQ(mine.st_ino, theirs.st_ino);
        ASSERT_EQ(Close(holder), 0);
        EXPECT_TRUE(IsOpen(reused));
    }
}

TEST_F(FileLockTest, NetworkMountPaths) {
    char* resolved = realpath("/var/run", nullptr);
    const std::string base = resolved ? resolved : "/var/run";
    free(resolved);
    const std::string prefix = base + "/.mnt_net_";
    EXPECT_EQ(Common::GetNetworkMountPrefix(), prefix);
    const struct {
        std::string path;
        bool inside;
    } cases[] = {
        {prefix + "share/file", true},     {prefix + "share/dir/file", true},
        {prefix + "share", false},         {prefix, false},
        {base + "/.mnt_netx/file", false}, {"/tmp/.mnt_net_share/file", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Common::IsNetworkMountPath(c.path), c.inside) << c.path;
}

int64_t ReportCifs(int) {
    return Common::kCifsFileSystemType;
}

// A CIFS file outside the network-mount prefix locks only as a whole, through flock.
TEST_F(FileLockTest, CifsFileLocksWholeFileOnly) {
    const auto previous = Common::detail::SetFileSystemTypeQuery(&ReportCifs);
    const std::string path = NewFile("cifs");
    const int a = Open(O_RDWR, path);
    Common::detail::SetFileSystemTypeQuery(previous);

    EXPECT_EQ(Try([&] { return Lock(a, F_WRLCK, 100, 10); }), Failed(EOPNOTSUPP));
    EXPECT_EQ(Try([&] { return Lock(a, F_RDLCK, 0, 10); }), Failed(EOPNOTSUPP));
    ASSERT_EQ(Lock(a, F_RDLCK, 0, 0), 0);
    EXPECT_EQ(External(path, "fex fsh ex:0:10"), "busy ok ok");  // no record lock
    ASSERT_EQ(Unlock(a, 0, 0), 0);
    EXPECT_EQ(External(path, "fex"), "ok");
    ASSERT_EQ(Lock(a, F_WRLCK, 0, 0), 0);
    EXPECT_EQ(External(path, "fsh"), "busy");
    ASSERT_EQ(Close(a), 0);
    EXPECT_EQ(External(path, "fex"), "ok");
}

// A CIFS file inside a network mount keeps record locks per descriptor, so one descriptor's
// unlock releases its whole region at the system level. Writes below /var/run.
TEST_F(FileLockTest, SandboxCifsNetworkMountUnlocksWholeRegions) {
    if (!getenv("AGENT_IN_SANDBOX")) GTEST_SKIP() << "runs in the sandbox only";
    const std::string mount = Common::GetNetworkMountPrefix() + "share";
    std::filesystem::create_directories(mount);
    const std::string path = mount + "/file";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(std::string(256, 'x').c_str(), f);
        std::fclose(f);
    }
    const auto previous = Common::detail::SetFileSystemTypeQuery(&ReportCifs);
    const int a = Open(O_RDWR, path), b = Open(O_RDWR, path);
    Common::detail::SetFileSystemTypeQuery(previous);

    ASSERT_EQ(Lock(a, F_RDLCK, 0, 100), 0);
    ASSERT_EQ(Lock(b, F_RDLCK, 20, 10), 0);
    EXPECT_EQ(Try([&] { return Lock(b, F_WRLCK, 50, 10); }), Failed(EAGAIN));
    ASSERT_EQ(Unlock(a, 0, 100), 0);
    EXPECT_EQ(External(path, "ex:0:20 ex:20:10 ex:30:70"), "ok ok ok");
}

// LX_SUPP_LOG: a helper program runs one scenario; its standard error holds the lines.
std::string HelperDiagnostics(const std::string& dir, const char* setting) {
    std::string env = setting ? std::string("LX_SUPP_LOG=") + setting : "-u LX_SUPP_LOG";
    return RunCommand("env " + env + " " + FILE_LOCK_LOG_HELPER + " " + Quote(dir) + " 2>&1");
}

size_t CountLines(const std::string& text, const std::string& part) {
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(part) != std::string::npos) ++count;
    return count;
}

TEST_F(FileLockTest, DiagnosticsFollowLxSuppLog) {
    const std::string full = HelperDiagnostics(dir_, "full");
    const std::string data = dir_ + "/data", cifs = dir_ + "/cifs";
    SCOPED_TRACE(full);
    // Every line: time, [pid:tid], step.
    std::istringstream lines(full);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long time;
        int pid, tid;
        char step[64];
        EXPECT_EQ(std::sscanf(line.c_str(), "%llu:[%d:%d] %63[A-Za-z]:", &time, &pid, &tid, step),
                  4)
            << line;
    }
    for (const std::string step :
         {"LinuxExRangeLock", "DoLockOp", "GetFileObject", "LockRegion", "UnlockRegion",
          "DoUnlockRegion", "SysLockOp", "LinuxExClose", "ReleaseDescriptor", "CloseFds"})
        EXPECT_GE(CountLines(full, "] " + step + ":called with fd = "), 1u) << step;
    EXPECT_EQ(CountLines(full, "LockRegion:Line = 477, Error = " + std::to_string(EAGAIN) +
                                   ", name = " + data),
              1u);
    EXPECT_EQ(CountLines(full, "UnlockRegion:Line = 541, Error = " + std::to_string(EINVAL)), 1u);
    EXPECT_EQ(CountLines(full, "ReleaseDescriptor:Line = 978, Error = " + std::to_string(EBADF) +
                                   ", name = (invalid fd)"),
              1u);
    // The other process's lock, and the partial lock of the CIFS file.
    EXPECT_EQ(CountLines(full, "LockRegion:Line = 514, Error = "), 2u);
    EXPECT_EQ(CountLines(full,
                         "DumpFlockStruct:calling fcntl for : LockType F_WRLCK, whence "
                         "SEEK_SET, start 10, len " +
                             std::to_string(INT64_MAX - 10)),
              1u);
    EXPECT_EQ(CountLines(full,
                         "DumpFlockStructPid:Lock err, busy lock : LockType F_WRLCK, "
                         "whence SEEK_SET, start 150, len 10, pid "),
              1u);
    EXPECT_EQ(CountLines(full, "SysLockOp:Lock LOCK_SHARED not supp name='" + cifs + "', fd="), 1u);

    // Level 1: the failures only.
    const std::string failures = HelperDiagnostics(dir_, "1");
    EXPECT_EQ(CountLines(failures, ":Line = "), 5u) << failures;
    EXPECT_EQ(CountLines(failures, ""), 5u) << failures;

    EXPECT_EQ(HelperDiagnostics(dir_, ""), "");
    EXPECT_EQ(HelperDiagnostics(dir_, nullptr), "");
}

}  // namespace
