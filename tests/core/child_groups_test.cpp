#include "core/child_groups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "core/command.h"
#include "support/scratch_dir.h"

namespace Common {
namespace {

using TestSupport::ScratchDir;

// Gone, or a zombie nobody of ours reaps, within two seconds.
bool GoneSoon(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (!stat || close == std::string::npos || text.compare(close + 2, 1, "Z") == 0)
            return true;
        usleep(10000);
    }
    return false;
}

pid_t ReadPid(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream file(path);
        pid_t pid = -1;
        if (file >> pid) return pid;
        usleep(10000);
    }
    return -1;
}

// The end of the program by a signal: each child's group gets the signal; a group that ends at
// it ends at once, one whose member ignores it is killed after the grace; every child is reaped.
TEST(ChildGroupsTest, SignalReachesTheGroupAndTheWaitIsBounded) {
    struct Case {
        const char* trap;
        std::chrono::milliseconds most;
    };
    for (const Case& c : {Case{"", std::chrono::milliseconds(1500)},
                          Case{"trap '' TERM; ", std::chrono::milliseconds(4000)}}) {
        SCOPED_TRACE(c.trap);
        ScratchDir scratch;
        const std::string pidFile = scratch.Path() + "/descendant";
        const pid_t child = StartProcessArgv(
            {"/bin/bash", "-c",
             std::string(c.trap) + "sleep 30 & echo $! >" + pidFile + "; wait"},
            false, nullptr, nullptr, nullptr);
        ASSERT_GT(child, 0);
        const pid_t descendant = ReadPid(pidFile);
        ASSERT_GT(descendant, 0);
        // Its own group, not the test's.
        EXPECT_EQ(getpgid(child), child);
        EXPECT_EQ(getpgid(descendant), child);
        const auto start = std::chrono::steady_clock::now();
        EndChildGroups(SIGTERM, std::chrono::milliseconds(1000), std::chrono::seconds(5));
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.most);
        int status = 0;
        errno = 0;
        EXPECT_EQ(waitpid(child, &status, WNOHANG), -1) << "the child was not reaped";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_TRUE(GoneSoon(descendant));
    }
}

// A child that was reaped leaves the table: its number is never signalled again.
TEST(ChildGroupsTest, ReapedChildLeavesTheTable) {
    EXPECT_EQ(RunAndWaitArgv({"/bin/true"}), 0);
    const auto start = std::chrono::steady_clock::now();
    EndChildGroups(SIGTERM, std::chrono::seconds(5), std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace Common
