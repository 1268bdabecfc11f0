/*
 * Finds the port of a local service by following a setting to a unit file, reading that file whole
 * and scanning its lines, and also supplies the host name and a small number formatter. A missing
 * setting, an unreadable file, an unacceptable size, a short read or a text without a port line
 * all end in the same default port, so callers get no error to handle.
 */
#include "setup/vad_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/catalogue.h"
#include "core/log.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "files/file_name_codepage.h"
#include "files/posix_dir.h"
#include "files/posix_file.h"
#include "registry/settings.h"

namespace {

constexpr uint32_t kDefaultPort = 43234;
constexpr uint64_t kMaxUnitFileSize = 16384;
constexpr int kTraceLevel = 3;

// The port of the first "port:" line of the text, or the default.
uint32_t PortOfText(const char* text) {
    const char* line = text;
    while (line != nullptr && *line != '\0') {
        // Matches only at the very start of a line, so an indented "port:" is passed over. For
        // "port:8080 x" atoi stops at the blank and gives 8080.
        if (std::strncmp(line, "port:", 5) == 0) return static_cast<uint32_t>(std::atoi(line + 5));
        line = std::strchr(line, '\n');
        // strchr gives null on a last line without a newline, which ends the loop.
        if (line != nullptr) ++line;
    }
    return kDefaultPort;
}

}  // namespace

std::u16string GetVadUnitFilePath() {
    std::u16string value;
    Common::Error error;
    if (Settings::Get(kVadUnitFileSetting, value, error) != 0) return {};
    return value;
}

uint32_t VadHelpers::GetHttpServerPortNumber() {
    const std::u16string path = GetVadUnitFilePath();
    if (path.empty()) return kDefaultPort;
    std::unique_ptr<posix_dir> directory(OpenCurrentDir());
    if (!directory) return kDefaultPort;
    std::unique_ptr<posix_file> file(
        directory->Open(PathToSystemBytes(path.c_str()).c_str(), O_RDONLY, false, 0));
    if (!file || !file->LastError().IsSuccess()) return kDefaultPort;
    const int64_t length = file->Size();
    // A negative length counts as 0; cast directly, it would become a huge unsigned size.
    const uint64_t size = length > 0 ? static_cast<uint64_t>(length) : 0;
    if (size == 0 || size > kMaxUnitFileSize) {
        const std::string text = FormatWithTwoNumbers(
            "vad.unit is too big - {0}, it is suspicious. Using default value: {1}",
            static_cast<int64_t>(size), kDefaultPort);
        Common::LogMessage(kTraceLevel, 0, 0, Common::ConvertFromUtf8(text).c_str());
        return kDefaultPort;
    }
    // The extra zeroed byte terminates the text, which the string functions in PortOfText rely on.
    std::unique_ptr<char[]> buffer(new char[size + 1]());
    uint64_t read = 0;
    file->Read(buffer.get(), size, read);
    // A partial file is not searched, since its port line could be missing or cut in the middle.
    if (read < size) return kDefaultPort;
    return PortOfText(buffer.get());
}

std::string FormatWithTwoNumbers(const std::string& pattern, int64_t first, uint64_t second) {
    return Common::SubstitutePlaceholders(
        pattern, {std::to_string(static_cast<long long>(first)),
                  std::to_string(static_cast<unsigned long long>(second))});
}

std::u16string GetHostName() {
    // Passing one byte less than the zeroed array keeps a terminator even if a long name is
    // truncated.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return PathFromSystemBytes(name);
}
