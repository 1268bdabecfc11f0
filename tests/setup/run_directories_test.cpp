// The runs' private directories: a live run's directory is never swept, a dead run's goes with
// all it holds, another user's directory or a link of the same name is left alone, and a sweep
// that takes a new directory before its maker locked it makes the maker start over.
#include "setup/run_directories.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/command.h"
#include "support/lock_holder.h"

namespace {

namespace fs = std::filesystem;

class RunDirectoriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "run-directories-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        parent_ = templ;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(parent_, ignored);
    }

    // A child that makes a locked directory, fills it and stays until told to end.
    struct Holder {
        pid_t pid = -1;
        int release = -1;
        std::string path;
    };
    Holder StartHolder() {
        int ready[2];
        int release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        Holder holder;
        holder.pid = ::fork();
        if (holder.pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            std::string templ = parent_ + "/RPMS.XXXXXX";
            if (MakeLockedRunDirectory(templ.data(), Common::MakeTempDirectory) == nullptr)
                ::_exit(1);
            fs::create_directories(templ + "/inner");
            std::ofstream(templ + "/inner/package.rpm") << "x";
            (void)!::write(ready[1], templ.c_str(), templ.size());
            ::close(ready[1]);
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char buffer[4096];
        const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
        ::close(ready[0]);
        holder.path.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        holder.release = release[1];
        return holder;
    }
    static void End(Holder& holder) {
        ::close(holder.release);
        int status = 0;
        ::waitpid(holder.pid, &status, 0);
    }

    std::string parent_;
};

TEST_F(RunDirectoriesTest, ALiveRunsDirectoryStaysAndADeadOnesGoesWithWhatItHolds) {
    Holder holder = StartHolder();
    ASSERT_FALSE(holder.path.empty());
    // A link inside points out of the directory: what it names stays.
    const std::string outside = parent_ + "/outside";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, holder.path + "/inner/link");

    SweepDeadRunDirectories(parent_, "RPMS.");
    EXPECT_TRUE(fs::exists(holder.path + "/inner/package.rpm"));
    EXPECT_TRUE(IsLiveRunDirectory(holder.path));
    EXPECT_TRUE(HoldsLiveRunDirectory(parent_));

    End(holder);
    EXPECT_FALSE(IsLiveRunDirectory(holder.path));
    EXPECT_FALSE(HoldsLiveRunDirectory(parent_));
    SweepDeadRunDirectories(parent_, "RPMS.");
    EXPECT_FALSE(fs::exists(holder.path));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(RunDirectoriesTest, OtherUsersDirectoriesLinksAndOtherNamesAreLeftAlone) {
    const std::string foreign = parent_ + "/RPMS.12345a";
    fs::create_directories(foreign);
    ASSERT_EQ(::chmod(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const std::string target = parent_ + "/target";
    fs::create_directories(target);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    std::ofstream(target + "/file") << "x";
    fs::create_directory_symlink(target, parent_ + "/RPMS.12345b");
    const std::string other = parent_ + "/other.12345c";
    fs::create_directories(other);
    ASSERT_EQ(::chmod(other.c_str(), 0700), 0);
    const std::string dead = parent_ + "/RPMS.12345d";
    fs::create_directories(dead + "/a/b");
    ASSERT_EQ(::chmod(dead.c_str(), 0700), 0);

    SweepDeadRunDirectories(parent_, "RPMS.");
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::is_symlink(parent_ + "/RPMS.12345b"));
    EXPECT_TRUE(fs::exists(target + "/file"));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(fs::exists(dead));
}

// An admin's directories whose names merely begin like a run's, or that have a run's name but
// not its mode, stay with what they hold; only the exact form a run makes goes.
TEST_F(RunDirectoriesTest, OnlyTheExactFormOfARunsDirectoryIsSwept) {
    struct Case {
        const char* prefix;
        const char* name;
        mode_t mode;
        bool swept;
    };
    const Case cases[] = {
        {"RPMS.", "RPMS.admin-mirror", 0755, false},
        {"RPMS.", "RPMS.admin-mirror", 0700, false},
        {"rpmkey.", "rpmkey.backup", 0755, false},
        {"def_config.", "def_config.orig", 0700, false},
        {"RPMS.", "RPMS.ABCDEF", 0755, false},
        // Letters the package copies' maker never gives: a digit first, no capitals.
        {"RPMS.", "RPMS.ABCDEF", 0700, false},
        {"RPMS.", "RPMS.a2345b", 0700, false},
        {"RPMS.", "RPMS.12345", 0700, false},
        {"RPMS.", "RPMS.12345ab", 0700, false},
        {"rpmkey.", "rpmkey.Zq-x9A", 0700, false},
        {"fsguard.lst.", "fsguard.lst.12345a", 0750, false},
        // A prefix that is not a run's: nothing of it is ever swept.
        {"backup.", "backup.12345a", 0700, false},
        {"RPMS.", "RPMS.12345a", 0700, true},
        {"RPMS.", "RPMS.0zz9ab", 0700, true},
        {"rpmkey.", "rpmkey.Zq3x9A", 0700, true},
        {"def_config.", "def_config.12345a", 0700, true},
        {"blinkio26_modules.lst.", "blinkio26_modules.lst.00042b", 0700, true},
        {"agentsetup.", "agentsetup.w7Kp0Q", 0700, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(std::string(item.name) + " mode " + std::to_string(item.mode));
        const std::string path = parent_ + "/" + item.name;
        fs::create_directories(path + "/inner");
        std::ofstream(path + "/inner/file") << "admin's";
        ASSERT_EQ(::chmod(path.c_str(), item.mode), 0);
        SweepDeadRunDirectories(parent_, item.prefix);
        EXPECT_EQ(fs::exists(path), !item.swept);
        if (!item.swept) {
            EXPECT_TRUE(fs::exists(path + "/inner/file"));
        }
        fs::remove_all(path);
    }
}

// The directories the runs make have exactly the form the sweep takes, even under a umask
// that takes an owner's bit; a template of another form is refused, since its directory would
// never be swept.
TEST_F(RunDirectoriesTest, MadeDirectoriesHaveTheSweptForm) {
    const mode_t saved = ::umask(0200);
    const std::pair<const char*, DirectoryMaker> made[] = {
        {"def_config.", Common::MakeTempDirectory},
        {"RPMS.", Common::MakeTempDirectory},
        {"rpmkey.", ::mkdtemp},
        {"agentsetup.", ::mkdtemp}};
    for (const auto& [prefix, maker] : made) {
        std::string templ = parent_ + "/" + prefix + "XXXXXX";
        ASSERT_NE(MakeLockedRunDirectory(templ.data(), maker), nullptr) << prefix;
        struct stat info {};
        ASSERT_EQ(::stat(templ.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ForgetRunDirectory(templ);
        SweepDeadRunDirectories(parent_, prefix);
        EXPECT_FALSE(fs::exists(templ)) << templ;
    }
    ::umask(saved);
    // Another template, or a maker whose names the sweep would not know: refused, nothing left.
    const std::pair<const char*, DirectoryMaker> refused[] = {
        {"/RPMS.XXXXX", ::mkdtemp},         {"/RPMSXXXXXX", ::mkdtemp},
        {"/RPMS.XXXXXXX", ::mkdtemp},       {"/backup.XXXXXX", ::mkdtemp},
        {"/RPMS.XXXXXX", ::mkdtemp}};
    for (const auto& [bad, maker] : refused) {
        std::string templ = parent_ + bad;
        errno = 0;
        // mkdtemp's random letters may, once in a while, fit the other form.
        if (MakeLockedRunDirectory(templ.data(), maker) != nullptr) {
            ForgetRunDirectory(templ);
            ::rmdir(templ.c_str());
            continue;
        }
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    EXPECT_EQ(fs::directory_iterator(parent_), fs::directory_iterator());
}

// Only a run's own lock on a directory of a run's form counts as a live run: a user's or an
// admin's lock on a product directory, or on a look-alike, never keeps a purge from removing.
TEST_F(RunDirectoriesTest, OnlyARunsOwnLockCountsAsALiveRun) {
    ASSERT_EQ(::chmod(parent_.c_str(), 0755), 0);
    struct Case {
        const char* name;
        mode_t mode;
        uid_t locker;
        TestSupport::LockKind kind;
        bool live;
    };
    const Case cases[] = {
        {"Veltrano", 0755, 65534, TestSupport::LockKind::FlockExclusive, false},
        {"Veltrano", 0755, 65534, TestSupport::LockKind::FlockShared, false},
        {"Veltrano", 0755, 0, TestSupport::LockKind::FlockExclusive, false},
        {"agentsetup.abcdef", 0755, 65534, TestSupport::LockKind::FlockExclusive, false},
        {"agentsetup.abcdef", 0755, 0, TestSupport::LockKind::FlockExclusive, false},
        {"agentsetup.old", 0700, 0, TestSupport::LockKind::FlockExclusive, false},
        {"agentsetup.abcdef", 0700, 0, TestSupport::LockKind::FlockExclusive, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(std::string(item.name) + " mode " + std::to_string(item.mode) + " uid " +
                     std::to_string(item.locker));
        const std::string product = parent_ + "/product";
        const std::string path = product + "/Temp/" + item.name;
        fs::create_directories(path);
        ASSERT_EQ(::chmod(product.c_str(), 0755), 0);
        ASSERT_EQ(::chmod((product + "/Temp").c_str(), 0755), 0);
        ASSERT_EQ(::chmod(path.c_str(), item.mode), 0);
        TestSupport::LockHolder holder(path, item.locker, item.kind);
        ASSERT_TRUE(holder.Held());
        EXPECT_EQ(IsLiveRunDirectory(path), item.live);
        EXPECT_EQ(HoldsLiveRunDirectory(product), item.live);
        holder.Release();
        EXPECT_FALSE(IsLiveRunDirectory(path));
        fs::remove_all(product);
    }
}

// The sweep of a second run starting now, in a process of its own.
void SweepInAnotherProcess(const std::string& parent) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        SweepDeadRunDirectories(parent, "agentsetup.");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The maker of the first directory lets another run's sweep come between making and locking it.
std::string g_sweepParent;
int g_made = 0;
char* MakeThenSweep(char* templ) {
    if (::mkdtemp(templ) == nullptr) return nullptr;
    if (g_made++ == 0) SweepInAnotherProcess(g_sweepParent);
    return templ;
}

TEST_F(RunDirectoriesTest, ADirectorySweptBeforeItsLockIsMadeAgain) {
    g_sweepParent = parent_;
    std::string templ = parent_ + "/agentsetup.XXXXXX";
    ASSERT_NE(MakeLockedRunDirectory(templ.data(), MakeThenSweep), nullptr);
    EXPECT_EQ(g_made, 2);
    EXPECT_TRUE(fs::is_directory(templ));
    // Now it is locked: another process's sweep keeps it.
    SweepInAnotherProcess(parent_);
    EXPECT_TRUE(fs::is_directory(templ));
    // The process's own directory counts as live for nobody but others, and a signal's removal
    // takes it with what it holds.
    EXPECT_FALSE(IsLiveRunDirectory(templ));
    std::ofstream(templ + "/libextracted.so") << "x";
    RemoveRunDirectoriesNow();
    EXPECT_FALSE(fs::exists(templ));
    ForgetRunDirectory(templ);
}

}  // namespace
