// Cases that write fixed system paths are registered only as runs inside the sandbox. Started
// straight on the machine (a test program run by hand), such a case would change the machine
// itself, down to removing its CA certificates: a program asked to run one outside the sandbox
// runs none of its cases and fails instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#ifndef AGENT_SANDBOX_CASES
#error AGENT_SANDBOX_CASES must give the filter of the cases that run only in the sandbox
#endif

namespace {

// A gtest filter pattern: '*' any text, '?' any one character.
bool Matches(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern.front() == '*')
        return Matches(pattern.substr(1), name) ||
               (!name.empty() && Matches(pattern, name.substr(1)));
    return !name.empty() && (pattern.front() == '?' || pattern.front() == name.front()) &&
           Matches(pattern.substr(1), name.substr(1));
}

// Patterns joined by ':'.
bool MatchesFilter(std::string_view filter, std::string_view name) {
    for (size_t start = 0;;) {
        const size_t end = filter.find(':', start);
        if (Matches(filter.substr(start, end - start), name)) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

class SandboxGuard : public testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv("AGENT_IN_SANDBOX") != nullptr) return;
        const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const testing::TestSuite& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const testing::TestInfo& test = *suite.GetTestInfo(j);
                const std::string name =
                    std::string(test.test_suite_name()) + "." + test.name();
                if (test.should_run() && MatchesFilter(AGENT_SANDBOX_CASES, name))
                    GTEST_FAIL() << name
                                 << " writes fixed system paths and runs only in the sandbox: "
                                    "run it through ctest, or as tests/support/sandbox env "
                                    "AGENT_IN_SANDBOX=1 <program>";
            }
        }
    }
};

[[maybe_unused]] testing::Environment* const g_guard =
    testing::AddGlobalTestEnvironment(new SandboxGuard);

}  // namespace
