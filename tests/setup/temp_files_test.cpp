/*
 * Checks the setup helpers for temporary files, line reading, directory making, environment
 * look-ups and descriptor swaps. Cases that change the state of a whole process, such as the
 * temporary root, the address space limit or stdout, run in a child, so the next test starts
 * unchanged. The directory table instead changes the working directory and umask of the test
 * process itself and puts both back at its end. Text from ReadTextFileLines belongs to the caller,
 * who holds it with FreeDeleter.
 */
#include "setup/temp_files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/command.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "support/memory_limit.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::ChildOptions;
using TestSupport::ExpectCleanChild;
using TestSupport::ScratchDir;

// ReadTextFileLines hands out memory that is released with free, so the default delete of
// unique_ptr would not match it.
struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};

// The stream is passed on without a rewind, still positioned after what was written, so the text
// only comes back because ReadTextFileLines goes to the start itself. A null result becomes
// "<null>" to keep it apart from an empty text.
std::string ReadLines(const std::string& content, LineFilter filter = nullptr) {
    FILE* stream = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), stream);
    std::unique_ptr<char, FreeDeleter> text(ReadTextFileLines(stream, filter));
    std::fclose(stream);
    return text ? std::string(text.get()) : "<null>";
}

TEST(TempFilesTest, TempFileIsUnlinkedPrivateAndInTheTemporaryRoot) {
    ScratchDir dir("setup-temp");
    ExpectCleanChild([&] {
        SetTempRoot(dir.Path().c_str());
        // With an empty umask the 0600 checked below can only come from the creation itself.
        umask(0);
        FILE* stream = CreateTempFile();
        ASSERT_NE(stream, nullptr);
        struct stat info {};
        ASSERT_EQ(fstat(fileno(stream), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_nlink, 0u);
        EXPECT_TRUE(fs::is_empty(dir.Path()));
        // For an unlinked file the kernel still shows the old path, followed by " (deleted)", so
        // only the beginning is compared.
        const std::string link =
            fs::read_symlink("/proc/self/fd/" + std::to_string(fileno(stream)));
        EXPECT_EQ(link.rfind(dir.Path() + "/agentsetup.", 0), 0u) << link;
        std::fputs("  captured\n", stream);
        std::unique_ptr<char, FreeDeleter> text(ReadTextFileLines(stream, nullptr));
        EXPECT_STREQ(text.get(), "captured\n\n");
        std::fclose(stream);
    });
}

TEST(TempFilesTest, AMissingRootThrowsWithThePathAndTheSystemText) {
    ExpectCleanChild([] {
        SetTempRoot("/nonexistent/setup-root");
        try {
            CreateTempFile();
            ADD_FAILURE() << "nothing thrown";
        } catch (const FatalError& error) {
            EXPECT_EQ(
                std::string(error.Description()),
                "Failed to create temporary file '/nonexistent/setup-root/agentsetup.XXXXXX': " +
                    std::string(std::strerror(ENOENT)));
        }
        // Null takes back the root set above, and the default directory applies again.
        SetTempRoot(nullptr);
        EXPECT_EQ(GetTempRoot(), "/var/tmp");
        EXPECT_EQ(MakeTempPath("RPMS.XXXXXX"), "/var/tmp/RPMS.XXXXXX");
    });
}

// True drops the line. The filter sees the line before its leading blanks go: " \t# indented"
// starts with a blank here, so the table keeps it, as "# indented".
bool SkipComments(const char* line) {
    return line[0] == '#';
}

TEST(TempFilesTest, ReadTextFileLinesTable) {
    struct Case {
        std::string content;
        LineFilter filter;
        std::string expected;
    };
    // Shows that a long line is not cut into pieces, since each piece would bring a line end of
    // its own.
    const std::string longLine(10000, 'L');
    const Case cases[] = {
        {"  x\ny\n", nullptr, "x\n\ny\n\n"},
        {"a\n\tb", nullptr, "a\n\nb\n"},  // the last line has no line end
        {"# one\nkept\n#two\n \t# indented\n", SkipComments, "kept\n\n# indented\n\n"},
        {"", nullptr, ""},
        {"\n", nullptr, "\n\n"},
        {longLine + "\n" + longLine, nullptr, longLine + "\n\n" + longLine + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        EXPECT_EQ(ReadLines(c.content, c.filter), c.expected);
    }
    std::unique_ptr<char, FreeDeleter> none(ReadTextFileLines(nullptr, nullptr));
    EXPECT_STREQ(none.get(), "");
}

// A stream without end (a tool that keeps writing) gives its first bytes up to the bound of
// command output, never all of it.
TEST(TempFilesTest, ReadTextFileLinesKeepsNoMoreThanTheBound) {
    ExpectCleanChild([] {
        TestSupport::LimitAddressSpace(size_t{1} << 30);
        // With exec, yes takes the place of the shell, so pclose waits for yes itself, which ends
        // once the reading side of its pipe is closed.
        FILE* endless = popen("exec yes", "r");
        ASSERT_NE(endless, nullptr);
        std::unique_ptr<char, FreeDeleter> text(ReadTextFileLines(endless, nullptr));
        pclose(endless);
        ASSERT_NE(text, nullptr);
        const std::string kept(text.get());
        EXPECT_EQ(kept.size(), Common::kMaxCommandOutput);
        EXPECT_EQ(kept.substr(0, 6), "y\n\ny\n\n");
    });
}

TEST(TempFilesTest, MakeDirectoriesTable) {
    ScratchDir dir("setup-mkdir");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.Path());
    const mode_t mask = umask(022);
    dir.Write("plain", "x", 0644);
    struct Case {
        const char* path;
        int32_t result;
        const char* exists;  // a directory that must exist afterwards, or null
    };
    // The rows run in order and share the scratch directory: the second "a/b/c" needs the first. A
    // plain file in the middle of a path gives 1, as does the empty path.
    const Case cases[] = {
        {"a/b/c", 0, "a/b/c"},     {"a/b/c", 0, "a/b/c"},  // everything there already
        {"a/b/d/", 0, "a/b/d"},    {".", 0, nullptr},
        {"/", 0, nullptr},         {"plain/x", 1, nullptr},
        {"plain/x/y", 1, nullptr}, {"plain", 0, nullptr},  // an existing name counts as made
        {"", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(MakeDirectories(c.path, 0750), c.result);
        if (c.exists) {
            EXPECT_TRUE(fs::is_directory(c.exists));
        }
    }
    struct stat info {};
    // "a" was only made on the way to "a/b/c", yet it has the requested mode too. The umask takes
    // nothing from 0750, which has no write bit for group or others.
    ASSERT_EQ(stat((dir.Path() + "/a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u & ~022u);
    umask(mask);
    const std::string absolute = dir.Path() + "/abs/one/two";
    EXPECT_EQ(MakeDirectories(absolute.c_str(), 0755), 0);
    EXPECT_TRUE(fs::is_directory(absolute));
    fs::current_path(previous);
}

TEST(TempFilesTest, SudoUidAndDisplayFromTheEnvironment) {
    const passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    // getpwnam may reuse its static storage, so root must not be read after this call.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        std::optional<std::string> sudoUid;
        uint32_t uid;
    };
    // Every value that names no existing user gives 0, the same answer as for root.
    const Case cases[] = {
        {std::nullopt, 0}, {std::to_string(nobody->pw_uid), nobody->pw_uid},
        {"0", 0},          {"4000000", 0},  // no such user
        {"abc", 0},        {"", 0},
    };
    for (const Case& c : cases) {
        ChildOptions options;
        options.env = {{"SUDO_UID", c.sudoUid}};
        ExpectCleanChild([&] { EXPECT_EQ(GetSudoUid(), c.uid); }, options);
    }
    for (const std::optional<std::string>& display :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(":0")}) {
        ChildOptions options;
        options.env = {{"DISPLAY", display}};
        ExpectCleanChild([&] { EXPECT_EQ(HasDisplay(), display.has_value()); }, options);
    }
}

TEST(TempFilesTest, SwapDescriptorsRedirectsStdoutAndBack) {
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        FILE* capture = std::tmpfile();
        // Text still buffered for stdout would otherwise be written into the capture file after
        // the swap.
        std::fflush(stdout);
        SwapDescriptors(STDOUT_FILENO, fileno(capture));
        std::printf("into the file\n");
        // Without this flush the line would still be in the buffer at the swap back and would
        // reach the real stdout.
        std::fflush(stdout);
        SwapDescriptors(STDOUT_FILENO, fileno(capture));
        std::printf("to stdout\n");
        std::unique_ptr<char, FreeDeleter> text(ReadTextFileLines(capture, nullptr));
        EXPECT_STREQ(text.get(), "into the file\n\n");
        std::fclose(capture);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "to stdout\n");
}

}  // namespace
