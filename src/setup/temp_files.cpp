/*
 * Keeps captured output in a file without a name, reads it back as one heap text and offers small
 * helpers for descriptors, directories and the environment. A second SwapDescriptors call with the
 * same pair undoes the first.
 */
#include "setup/temp_files.h"

#include <libgen.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/placeholders.h"
#include "core/process.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/terminal_text.h"

[[noreturn]] void ThrowTempFileError(const std::string& path, int error) {
    const std::string message = Common::SubstitutePlaceholders(
        MessageToLocal(Common::Msg::TempFileCreateFailed),
        {path, std::strerror(error)});
    FatalError failure;
    // The "%s" keeps percent signs in the path from being read as format directives.
    failure.Format("%s", message.c_str());
    throw failure;
}

FILE* CreateTempFile() {
    const std::string pattern = MakeTempPath("agentsetup.XXXXXX");
    // mkstemp writes the chosen name into its argument, so pattern stays intact for the error
    // text.
    std::string path = pattern;
    const int fd = mkstemp(path.data());
    if (fd < 0) ThrowTempFileError(pattern, errno);
    FILE* stream = fdopen(fd, "w+");
    if (stream == nullptr) {
        // Saved first, since unlink and SafeClose may change errno.
        const int error = errno;
        unlink(path.c_str());
        Common::SafeClose(fd);
        ThrowTempFileError(path, error);
    }
    // The data lives on until the stream is closed.
    unlink(path.c_str());
    return stream;
}

char* ReadTextFileLines(FILE* stream, LineFilter filter) {
    std::string text;
    if (stream != nullptr) {
        rewind(stream);
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t length;
        // The stream holds a tool's output: past the bound of command output nothing more is
        // kept.
        while (text.size() < Common::kMaxCommandOutput &&
               (length = getline(&line, &capacity, stream)) >= 0) {
            // The filter sees the line with its leading blanks still in place.
            if (filter != nullptr && filter(line)) continue;
            const char* start = line;
            while (isblank(static_cast<unsigned char>(*start))) ++start;
            text.append(start, static_cast<size_t>(line + length - start));
            // getline keeps the line's own line feed, so "  a\n" becomes "a\n\n".
            text.push_back('\n');
        }
        free(line);
        // The last line appended may have crossed the bound.
        if (text.size() > Common::kMaxCommandOutput) text.resize(Common::kMaxCommandOutput);
    }
    return strdup(text.c_str());
}

void SwapDescriptors(int a, int b) {
    const int saved = dup(a);
    dup2(b, a);
    dup2(saved, b);
    Common::SafeClose(saved);
}

int32_t MakeDirectories(const char* path, mode_t mode) {
    if (path == nullptr) return 1;
    if (std::strcmp(path, ".") == 0 || std::strcmp(path, "/") == 0) return 0;
    // dirname may modify its argument, hence the copy.
    std::string copy = path;
    // Parents come first: "a/b" recurses to "a", then to ".", which ends it.
    if (MakeDirectories(dirname(copy.data()), mode) != 0) return 1;
    if (mkdir(path, mode) == 0) return 0;
    return errno == EEXIST ? 0 : 1;
}

uint32_t GetSudoUid() {
    const char* value = getenv("SUDO_UID");
    if (value == nullptr) return 0;
    // Text that is no number becomes 0, the same result as an unset variable.
    const uid_t uid = static_cast<uid_t>(atoi(value));
    return getpwuid(uid) != nullptr ? uid : 0;
}

bool HasDisplay() {
    return getenv("DISPLAY") != nullptr;
}
