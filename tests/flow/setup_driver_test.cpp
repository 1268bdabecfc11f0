// How an exception ends a run: the exit status, what standard error shows and the report's
// result line. Writes /var/log/VeltranoRemoteInstall: runs only in the sandbox.
#include "flow/setup_driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/error.h"
#include "core/error_location.h"
#include "files/posix_error.h"
#include "packages/registry_cleanup.h"
#include "setup/file_report.h"
#include "setup/installer_error.h"
#include "support/run_in_child.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::ChildOptions;
using TestSupport::RunInChild;

const std::string kReport = std::string(kReportFallbackDir) + kReportFileName;

std::string LastLine(const std::string& path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
}

[[noreturn]] void ThrowFatal(const char* text) {
    FatalError error;
    error.Format("%s", text);
    throw error;
}

// Every failure, of the installer's families or not, ends with its status and a failed result;
// nothing escapes to abort the process (which would leave the result "Unknown").
TEST(SetupDriverTest, EveryExceptionEndsAsAFailedRun) {
    ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "writes /var/log: run it in the sandbox";
    const struct {
        const char* name;
        std::function<void()> raise;
        int status;
        std::string err;
        std::string result;
    } kCases[] = {
        {"fatal error", [] { ThrowFatal("Cannot load the library libpopt.so: gone"); }, 1,
         "Cannot load the library libpopt.so: gone\n",
         "[Result] Failed [Code] 1 [Description] Cannot load the library libpopt.so: gone"},
        {"exit error", [] { throw ExitError(3); }, 3, "",
         "[Result] Failed [Code] 3 [Description] Exit Error"},
        {"standard exception", [] { throw std::runtime_error("the map is gone"); }, 1,
         "the map is gone\n", "[Result] Failed [Code] 1 [Description] the map is gone"},
        {"memory exhausted", [] { throw std::bad_alloc(); }, 1, "std::bad_alloc\n",
         "[Result] Failed [Code] 1 [Description] std::bad_alloc"},
        {"anything else", [] { throw 7; }, 1, "Unknown error\n",
         "[Result] Failed [Code] 1 [Description] Unknown error"},
        // The chain with its codes and source lines goes to the log alone.
        {"error chain",
         [] {
             Common::Error error(0x28c0006, "Cannot resolve upgrade tool location.",
                                 ERROR_LOCATION());
             error.SetCause(Common::Error(0x28c0002, "At exit details", ERROR_LOCATION()));
             throw error;
         },
         1, "Cannot resolve upgrade tool location.\n",
         "[Result] Failed [Code] 42729478 [Description] Cannot resolve upgrade tool location."},
        // A file the chain failed on is named with the system's reason: the message alone
        // would not say which file, or why.
        {"file error in the chain",
         [] {
             Common::Error error = FormatCleanupError(
                 "Cannot delete registry entry via Common::Registry API", ERROR_LOCATION());
             error.SetCause(MakePosixFileError(
                 FileErrorValue(FileErrorCode::RenameFailed),
                 FileErrorRaisedText(FileErrorCode::RenameFailed), "/etc/Veltrano/registry/HKLM",
                 nullptr, EROFS, ERROR_LOCATION()));
             throw error;
         },
         1,
         "Registry cleanup internal error: Cannot delete registry entry via Common::Registry "
         "API (/etc/Veltrano/registry/HKLM: Read-only file system)\n",
         "[Result] Failed [Code] 6422529 [Description] Registry cleanup internal error: Cannot "
         "delete registry entry via Common::Registry API (/etc/Veltrano/registry/HKLM: "
         "Read-only file system)"},
        // However many lines its text has, the result is one line.
        {"text of lines", [] { ThrowFatal("The first line.\nThe second line."); }, 1,
         "The first line.\nThe second line.\n",
         "[Result] Failed [Code] 1 [Description] The first line. The second line."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(kReportFallbackDir);
        fs::create_directories(kReportFallbackDir);
        ChildOptions options;
        options.runExitHandlers = true;
        const auto result = RunInChild(
            [&c] {
                try {
                    c.raise();
                } catch (...) {
                    return EndRunByException();
                }
                return 0;
            },
            options);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(LastLine(kReport), c.result);
    }
}

}  // namespace
