// The sandbox guard: outside the sandbox a program asked to run a guarded case runs no case at
// all and fails; the other cases run; inside (AGENT_IN_SANDBOX set) every case runs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scratch_dir.h"

#ifndef GUARD_PROBE
#error GUARD_PROBE must name the guarded test program
#endif

namespace {

TEST(SandboxGuardTest, GuardedCasesRunOnlyInTheSandbox) {
    const struct {
        const char* environment;
        const char* filter;
        int status;
        const char* ran;
    } cases[] = {
        {"", "*", 1, ""},
        {"", "GuardedTest.Writes", 1, ""},
        {"", "OpenTest.*", 0, "open\n"},
        {"AGENT_IN_SANDBOX=1", "*", 0, "guarded\nopen\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.environment) + " " + c.filter);
        TestSupport::ScratchDir dir("sandbox-guard");
        const std::string record = dir.Path() + "/record";
        const std::string command = "env -u AGENT_IN_SANDBOX " + std::string(c.environment) +
                                    " GUARD_RECORD=" + record + " " GUARD_PROBE
                                    " --gtest_filter='" + c.filter + "' >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << command;
        std::stringstream ran;
        ran << std::ifstream(record).rdbuf();
        EXPECT_EQ(ran.str(), c.ran);
    }
}

}  // namespace
