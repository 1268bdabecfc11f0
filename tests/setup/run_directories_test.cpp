// The runs' private directories: a live run's directory is never swept, a dead run's goes with
// all it holds, another user's directory or a link of the same name is left alone, and a sweep
// that takes a new directory before its maker locked it makes the maker start over.
#include "setup/run_directories.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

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
            if (MakeLockedRunDirectory(templ.data(), ::mkdtemp) == nullptr) ::_exit(1);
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
    const std::string foreign = parent_ + "/RPMS.foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const std::string target = parent_ + "/target";
    fs::create_directories(target);
    std::ofstream(target + "/file") << "x";
    fs::create_directory_symlink(target, parent_ + "/RPMS.link");
    const std::string other = parent_ + "/other.abcdef";
    fs::create_directories(other);
    const std::string dead = parent_ + "/RPMS.dead";
    fs::create_directories(dead + "/a/b");

    SweepDeadRunDirectories(parent_, "RPMS.");
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::is_symlink(parent_ + "/RPMS.link"));
    EXPECT_TRUE(fs::exists(target + "/file"));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(fs::exists(dead));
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
