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
#include "support/process_state.h"
#include "support/scratch_dir.h"

namespace Common {
namespace {

using TestSupport::GoneSoon;
using TestSupport::ReadPidFile;
using TestSupport::ScratchDir;

// The end of the program by a signal: each child's group gets the signal; a group that ends at
// it ends at once, one whose member ignores it is killed after the grace; every child is reaped.
TEST(ChildGroupsTest, SignalReachesTheGroupAndTheWaitIsBounded) {
    // The grace is long beside the time a shell takes to die of SIGTERM even on a loaded machine,
    // so which of the two ended a case shows in the time it took.
    constexpr std::chrono::seconds kGrace(5);
    struct Case {
        const char* program;  // a bare name is started by the fork path, a path by the spawn
        const char* trap;
        bool waitsTheGrace;
    };
    for (const Case& c : {Case{"/bin/bash", "", false}, Case{"/bin/bash", "trap '' TERM; ", true},
                          Case{"bash", "", false}}) {
        SCOPED_TRACE(std::string(c.program) + " " + c.trap);
        ScratchDir scratch;
        const std::string pidFile = scratch.Path() + "/descendant";
        const pid_t child = StartProcessArgv(
            {c.program, "-c", std::string(c.trap) + "sleep 30 & echo $! >" + pidFile + "; wait"},
            false, nullptr, nullptr, nullptr);
        ASSERT_GT(child, 0);
        const pid_t descendant = ReadPidFile(pidFile);
        ASSERT_GT(descendant, 0);
        // Its own group, not the test's.
        EXPECT_EQ(getpgid(child), child);
        EXPECT_EQ(getpgid(descendant), child);
        const auto start = std::chrono::steady_clock::now();
        EndChildGroups(SIGTERM, kGrace, std::chrono::seconds(5));
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.waitsTheGrace) {
            EXPECT_GE(took, kGrace);
            EXPECT_LT(took, kGrace + std::chrono::seconds(25));
        } else {
            EXPECT_LT(took, kGrace);
        }
        int status = 0;
        errno = 0;
        EXPECT_EQ(waitpid(child, &status, WNOHANG), -1) << "the child was not reaped";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_TRUE(GoneSoon(descendant));
    }
}

}  // namespace
}  // namespace Common
