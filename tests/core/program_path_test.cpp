/*
 * Checks path normalisation, the program's view of its own path, and environment lookup.
 * Normalisation runs in-process from a table of inputs. The path tests need a real executable, so
 * the fixture copies the helper into a fresh directory, starts it through the shell in several
 * ways and compares the two lines it prints. The environment test changes variables, so it does
 * its work through RunInChild.
 */
#include "core/program_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/run_in_child.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;

TEST(ProgramPathTest, NormalizePathTable) {
    const struct {
        const char* start;
        const char* path;
        const char* result;
    } kCases[] = {
        {"/", "/a/./b//../c", "/a/c"},
        {"/opt/x", "..", "/opt"},
        {"/x", "../..", "/"},
        {"/", "..", "/"},
        {"/", "usr", "/usr"},
        {"/usr", "lib", "/usr/lib"},
        {"/usr", "lib/", "/usr/lib"},
        {"/usr", "./lib/./x86_64/..", "/usr/lib"},
        {"/tmp", "./bin/agentsetup", "/tmp/bin/agentsetup"},
        {"/a/b", "/c", "/c"},
        {"", "/a//b/", "/a/b"},
        {"/a", "", "/a"},
        {"/a", "...", "/a/..."},
        // Relative results stay relative.
        {"", "x/y", "x/y"},
        {"a/b", "..", "a"},
        {"a", "..", ""},
        {"a", "b", "a/b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.start) + " + " + c.path);
        std::string result = c.start;
        // The string passed in is both the base and the result: "/usr" with "./lib/./x86_64/.."
        // drops each ".", appends lib and x86_64, then ".." removes x86_64, leaving "/usr/lib". An
        // absolute path replaces the base.
        Common::NormalizePath(result, c.path);
        EXPECT_EQ(result, c.result);
    }
}

class ProgramPathRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "program_path_test.XXXXXX";
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable
        // string, and dir_ takes it only after success.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Copies the helper program to dir_/<relative>.
    std::string Install(const std::string& relative) {
        const fs::path target = fs::path(dir_) / relative;
        fs::create_directories(target.parent_path());
        fs::copy_file(PROGRAM_PATH_HELPER, target);
        return target.string();
    }

    // The helper's two lines of output when the shell runs `command`.
    static std::string Run(const std::string& command) { return TestSupport::ShellOutput(command); }

    std::string dir_;
};

TEST_F(ProgramPathRunTest, FromRelativeAbsoluteAndSearchPathStarts) {
    const std::string program = Install("bin/agentsetup");
    const std::string expected = program + "\n" + program + "\n";
    EXPECT_EQ(Run("cd '" + dir_ + "' && ./bin/agentsetup"), expected);
    // From dir_/bin, ".." steps up to dir_ and "bin/./agentsetup" comes back down, so the printed
    // path must match the plain one.
    EXPECT_EQ(Run("cd '" + dir_ + "/bin' && ../bin/./agentsetup"), expected);
    EXPECT_EQ(Run("'" + dir_ + "/bin/../bin//agentsetup'"), expected);
    // Found through PATH: the start name has no "/", so /proc/self/exe gives the path.
    EXPECT_EQ(Run("cd / && PATH='" + dir_ + "/bin' agentsetup"), expected);
}

TEST_F(ProgramPathRunTest, HighBytesBecomePrivateUseUnits) {
    // A lone 0xE9 before "/" is not valid UTF-8. The narrow path keeps the raw byte, while the
    // wide one carries it as 0xF800 + 0xE9 = 0xF8E9.
    const std::string program = Install("caf\xe9/agentsetup");
    EXPECT_EQ(Run("cd '" + dir_ + "' && './caf\xe9/agentsetup'"),
              program + "\n" + dir_ + "/caf<F8E9>/agentsetup\n");
}

TEST(ProgramPathTest, EnvironmentValue) {
    const auto result = TestSupport::RunInChild([] {
        setenv("PP_TEST_UTF8", "caf\xc3\xa9 \xe2\x82\xac", 1);
        setenv("PP_TEST_BAD", "caf\xe9", 1);
        setenv("PP_TEST_EMPTY", "", 1);
        setenv("PP_T\xc3\x89ST", "named", 1);
        unsetenv("PP_TEST_UNSET");
        EXPECT_EQ(Common::GetEnvironmentValue(u"PP_TEST_UTF8"), u"caf\u00e9 \u20ac");
        // Unlike in a module path, invalid UTF-8 here gives an empty value, so a caller cannot
        // tell it from an empty or unset variable.
        EXPECT_EQ(Common::GetEnvironmentValue(u"PP_TEST_BAD"), u"");
        EXPECT_EQ(Common::GetEnvironmentValue(u"PP_TEST_EMPTY"), u"");
        EXPECT_EQ(Common::GetEnvironmentValue(u"PP_TEST_UNSET"), u"");
        EXPECT_EQ(Common::GetEnvironmentValue(u"PP_T\u00c9ST"), u"named");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
