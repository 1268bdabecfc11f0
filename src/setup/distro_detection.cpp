/*
 * Turns the lines of the table into records and answers questions about the running system from
 * the record that matches. HasLinuxFlag and GetLinuxSystemId both go through DetectLinuxSystem,
 * which parses the table when needed, tries the records in order and keeps a pointer to the match
 * for later calls. The record list, the parsed mark and that pointer are state of the whole
 * process. The kernel and glibc probes below use none of it; they read uname, the C library or the
 * output of ldd and rpm.
 */
#include "setup/distro_detection.h"

#include <gnu/libc-version.h>
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/catalogue.h"
#include "core/command.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/packages_bundle.h"
#include "setup/setup_log.h"
#include "setup/uname_record.h"

namespace {

constexpr size_t kLineSize = 4096;   // a line of the table: 4095 bytes and the NUL
constexpr size_t kChunkSize = 128;   // a piece of a release file: 127 bytes and the NUL
constexpr size_t kLddLineSize = 1024;
constexpr size_t kRpmLineSize = 4096;

struct FlagName {
    const char* name;
    uint32_t value;
};

constexpr FlagName kFlagNames[] = {
    {"LV_MANUAL", LV_MANUAL},
    {"LV_BROKEN_AUTOINSTALL", LV_BROKEN_AUTOINSTALL},
    {"LV_VIRTUOZZO", LV_VIRTUOZZO},
    {"LV_FORCE_CPIO", LV_FORCE_CPIO},
    {"LV_CONFIG_FROM_BOOT", LV_CONFIG_FROM_BOOT},
    {"LV_TUNE_CJK_TERMINAL", LV_TUNE_CJK_TERMINAL},
    {"LV_DKMS_NO_CLEAN_KERNEL", LV_DKMS_NO_CLEAN_KERNEL},
    {"LV_KERNEL_SRC_IN_SOURCE", LV_KERNEL_SRC_IN_SOURCE},
    {"LV_DEEP_RPMDB_CHECK", LV_DEEP_RPMDB_CHECK},
    {"LV_USE_YUM_INSTALL", LV_USE_YUM_INSTALL},
    {"LV_USE_CIFS_MOUNT", LV_USE_CIFS_MOUNT},
    {"LV_UTF8_CHECK", LV_UTF8_CHECK},
    {"LV_DKMS_EXPLICIT_MODULES_DIR_KERNEL", LV_DKMS_EXPLICIT_MODULES_DIR_KERNEL},
    {"LV_VIRTUOZZO_LINUX", LV_VIRTUOZZO_LINUX},
    {"LV_USE_APT_INSTALL", LV_USE_APT_INSTALL},
    {"LV_NO_VANTEL", LV_NO_VANTEL},
    {"LV_BROKEN_GLIBC_RESOLVE", LV_BROKEN_GLIBC_RESOLVE},
    {"LV_INSTALL_JAVA8_FOR_QMS_VIA_YUM", LV_INSTALL_JAVA8_FOR_QMS_VIA_YUM},
    {"LV_INSTALL_JAVA8_FOR_QMS_VIA_APT", LV_INSTALL_JAVA8_FOR_QMS_VIA_APT},
    {"LV_TRY_TO_BUILD_FSGUARD", LV_TRY_TO_BUILD_FSGUARD},
    {"LV_NO_DKMS_CLOUD_LINUX", LV_NO_DKMS_CLOUD_LINUX},
    {"LV_CERT_EXTENDED_KEY", LV_CERT_EXTENDED_KEY},
    {"LV_DEBIAN11_LINUX", LV_DEBIAN11_LINUX},
    {"LV_PROXMOX_VIRTUAL_ENVIRONMENT", LV_PROXMOX_VIRTUAL_ENVIRONMENT},
};

// A deque, so the detected record's address stays valid while records are added.
std::deque<DistroRecord>& Records() {
    // Built on the first call, so the list can be used whatever the order in which static objects
    // are initialised.
    static std::deque<DistroRecord> records;
    return records;
}

// Set once a parse has ended without an Error; until then each call of DetectLinuxSystem tries to
// read the table again.
bool g_parsed = false;
const DistroRecord* g_detected = nullptr;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Ids compare without regard to case and the first spelling is kept: "Abc.file" and "abc.flags"
// fill one record with the id "Abc". A new record goes to the end, so the first mention of an id
// fixes its rank in the search.
DistroRecord& FindOrAddRecord(const std::string& id) {
    for (DistroRecord& record : Records())
        if (strcasecmp(record.id.c_str(), id.c_str()) == 0) return record;
    Records().push_back(DistroRecord{id, std::nullopt, std::nullopt, 0});
    return Records().back();
}

// The bits of the flag names in the value; names that name no flag add nothing.
uint32_t ParseFlags(const std::string& value) {
    uint32_t flags = 0;
    size_t at = 0;
    // Cuts the value at runs of blanks, '|' and ','. "LV_MANUAL | LV_VIRTUOZZO" gives two tokens
    // and 0x1 | 0x4 = 0x5; a value of separators alone gives 0.
    while (at < value.size()) {
        const size_t start = value.find_first_not_of(" \t|,", at);
        if (start == std::string::npos) break;
        size_t end = value.find_first_of(" \t|,", start);
        if (end == std::string::npos) end = value.size();
        const std::string token = value.substr(start, end - start);
        for (const FlagName& flag : kFlagNames)
            if (strcasecmp(flag.name, token.c_str()) == 0) flags |= flag.value;
        at = end;
    }
    return flags;
}

void ParseLine(const char* line) {
    while (IsBlank(*line)) ++line;
    // A '#' starts a comment only as the first character after the blanks; later in the line it
    // belongs to the key or value.
    if (*line == '#' || *line == '\r' || *line == '\n') return;
    const char* equals = std::strchr(line, '=');
    if (equals == nullptr) return;
    const std::string key(line, equals);
    const char* valueStart = equals + 1;
    while (IsBlank(*valueStart)) ++valueStart;
    // The tail is trimmed because fgets leaves the newline in the line, and a table with CRLF
    // endings also leaves a '\r'. Blanks inside the value stay, so a substr may consist of several
    // words.
    std::string value(valueStart);
    while (!value.empty() && std::strchr(" \t\r\n", value.back()) != nullptr) value.pop_back();
    if (value.empty()) {
        SetupLog::Error("bad value: %s=%s\n", key.c_str(), value.c_str());
        return;
    }
    // The first dot splits the key: "a.b.file" means id "a" and attribute "b.file", which is then
    // reported as unknown. Without a dot, "distr" is accepted in silence and its value is not
    // used.
    const size_t dot = key.find('.');
    if (dot == std::string::npos) {
        if (strcasecmp(key.c_str(), "distr") != 0)
            SetupLog::Error("unknown parameter: %s\n", key.c_str());
        return;
    }
    // The record is made before the attribute is looked at, so even an unknown attribute leaves a
    // record behind. If no file line follows, DetectLinuxSystem reports that record as broken and
    // passes over it.
    DistroRecord& record = FindOrAddRecord(key.substr(0, dot));
    const std::string attribute = key.substr(dot + 1);
    if (strcasecmp(attribute.c_str(), "file") == 0) {
        record.file = value;
    } else if (strcasecmp(attribute.c_str(), "substr") == 0) {
        record.substr = value;
    } else if (strcasecmp(attribute.c_str(), "flags") == 0) {
        // A repeated line replaces the earlier value, here as for file and substr; flags of two
        // lines are not combined.
        record.flags = ParseFlags(value);
    } else {
        SetupLog::Error("unknown parameter: %s\n", attribute.c_str());
    }
}

// True when the record's file opens and (without a substr) or holds the substr inside one
// chunk of at most 127 bytes.
bool Matches(const DistroRecord& record) {
    // The caller must have checked that file is set. The substr is read only while found is false,
    // which implies that the record has one.
    FILE* file = std::fopen(record.file->c_str(), "r");
    if (file == nullptr) return false;
    bool found = !record.substr.has_value();
    char chunk[kChunkSize];
    while (!found && std::fgets(chunk, sizeof chunk, file) != nullptr)
        found = std::strstr(chunk, record.substr->c_str()) != nullptr;
    std::fclose(file);
    return found;
}

void LogDetected(const DistroRecord& record) {
    SetupLog::Info("%s system detected, flags = %d", record.id.c_str(),
                   static_cast<int>(record.flags));
}

}  // namespace

const std::deque<DistroRecord>& GetDistroRecords() {
    return Records();
}

void ParseDistroTable(FILE* stream) {
    char line[kLineSize];
    while (std::fgets(line, sizeof line, stream) != nullptr) ParseLine(line);
}

void ParseDistroConfig() {
    // A private directory: the table is read by root, so no one else may swap the copy.
    const std::string directory = MakePrivateDataDirectory("def_config");
    std::string path;
    // The directory exists before the extraction starts, so a throw from here must remove it
    // before it goes on to the caller.
    try {
        path = ExtractDataFile(directory, "def_config");
    } catch (...) {
        RemovePrivateDataFile(directory, "def_config");
        throw;
    }
    if (FILE* stream = std::fopen(path.c_str(), "r")) {
        ParseDistroTable(stream);
        std::fclose(stream);
    }
    RemovePrivateDataFile(directory, "def_config");
}

const DistroRecord* DetectLinuxSystem() {
    if (!g_parsed) {
        // An Error ends the call before g_parsed is set, so the next call parses again. A copy
        // that could not be opened raises none: it counts as parsed and leaves the list as it was.
        try {
            ParseDistroConfig();
        } catch (const Error& error) {
            SetupLog::Error("failed to get linux version: %s", error.Description());
            return nullptr;
        }
    }
    g_parsed = true;
    // The files are not looked at again once a record has matched, but the log line is written on
    // each call, including those made through HasLinuxFlag.
    if (g_detected != nullptr) {
        LogDetected(*g_detected);
        return g_detected;
    }
    if (Records().empty()) {
        SetupLog::Info("%s", "Unknown system detected");
        return nullptr;
    }
    for (const DistroRecord& record : Records()) {
        // Matches dereferences the file name, so a record without one must be left out here. The
        // search goes on with the next record.
        if (!record.file.has_value()) {
            SetupLog::Error("Broken linux description: %s", record.id.c_str());
            continue;
        }
        if (Matches(record)) {
            g_detected = &record;
            break;
        }
    }
    if (g_detected != nullptr)
        LogDetected(*g_detected);
    else
        SetupLog::Info("%s", "Unknown system detected");
    return g_detected;
}

bool HasLinuxFlag(uint32_t mask) {
    const DistroRecord* record = DetectLinuxSystem();
    return record != nullptr && (record->flags & mask) != 0;
}

std::optional<std::string> GetLinuxSystemId() {
    const DistroRecord* record = DetectLinuxSystem();
    if (record == nullptr) return std::nullopt;
    return record->id;
}

std::string GetKernelRelease() {
    UnameRecord record;
    return ReadUname(record) ? record.release : std::string();
}

int GetKernelVersionCode(const std::string& release) {
    int major = 0;
    int minor = 0;
    int patch = 0;
    // Unsigned arithmetic: the numbers are not masked and may run into each other's bits.
    const int read = std::sscanf(release.c_str(), "%i.%i.%i", &major, &minor, &patch);
    // "5.10.0-21-amd64" gives 5 * 65536 + 10 * 256 + 0 = 330240; the text after the third number
    // is ignored. A patch number above 255 carries into the minor part: 4.9.337 gives 264785, the
    // same code as 4.10.81.
    if (read == 3)
        return static_cast<int>(static_cast<uint32_t>(major) * 65536u +
                                static_cast<uint32_t>(minor) * 256u + static_cast<uint32_t>(patch));
    // Reached for a release without a third number: "6.1-rc3" stops at the '-' and gives 6 * 65536
    // + 1 * 256 = 393472.
    if (read == 2 || std::sscanf(release.c_str(), "%i.%i", &major, &minor) == 2)
        return static_cast<int>(static_cast<uint32_t>(major) * 65536u +
                                static_cast<uint32_t>(minor) * 256u);
    return 0;
}

int GetKernelVersionCode() {
    return GetKernelVersionCode(GetKernelRelease());
}

std::string LinkedLibraryQuery(const std::string& program) {
    // Quoting keeps the program's path one shell word, and dropping stderr keeps ldd's messages
    // out of the caller's output.
    return "/usr/bin/ldd " + Common::QuoteShellArgument(program) + " 2>/dev/null";
}

std::string FindLinkedLibrary(const std::string& library, const std::string& program) {
    FILE* stream = Common::POpen(LinkedLibraryQuery(program));
    if (stream == nullptr) return {};
    std::string result;
    char line[kLddLineSize];
    while (std::fgets(line, sizeof line, stream) != nullptr) {
        // The name is matched as a plain substring anywhere in the line, and the first line that
        // holds it decides.
        if (std::strstr(line, library.c_str()) == nullptr) continue;
        std::vector<std::string> words;
        const std::string_view text(line);
        size_t at = 0;
        while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string_view::npos) {
            // find_first_of gives npos when the last word runs to the end of the text; the minimum
            // turns that into the text's size.
            const size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
            words.emplace_back(text.substr(at, end - at));
            at = end;
        }
        // A line "libc.so.6 => /lib64/libc.so.6 (0x7f00)" splits into the name, the arrow, the
        // path and the address, so index 2 is the path. With fewer than three words the result
        // stays empty, and the search still ends.
        if (words.size() >= 3) result = words[2];
        break;
    }
    Common::PClose(stream);
    return result;
}

std::optional<std::string> GlibcVersionOfFile(const std::string& path) {
    char target[PATH_MAX + 1];
    const ssize_t length = readlink(path.c_str(), target, PATH_MAX);
    if (length >= 0) {
        // readlink writes no terminating NUL, so the view takes its length from the return value.
        const std::string_view link(target, static_cast<size_t>(length));
        // The prefix has 5 characters and the suffix 3, and they cannot overlap, so size - 8 does
        // not go below zero. "libc-2.31.so" has 12 characters: 4 are taken from index 5, giving
        // "2.31". A target with a directory in front fails the prefix test.
        if (link.size() > 5 && link.starts_with("libc-") && link.ends_with(".so")) {
            std::string version(link.substr(5, link.size() - 8));
            SetupLog::Info("glibc version: %s", version.c_str());
            return version;
        }
        return std::nullopt;
    }
    if (access("/bin/rpm", X_OK) != 0) return std::nullopt;
    FILE* stream =
        Common::POpen("/bin/rpm -qf " + Common::QuoteShellArgument(path) + " 2> /dev/null");
    if (stream == nullptr) return std::nullopt;
    char line[kRpmLineSize] = {};
    const bool read = std::fgets(line, sizeof line, stream) != nullptr;
    // PClose stands first so that it runs whether or not a line was read. A nonzero exit status
    // discards the line, since rpm may print a message there instead of a package name.
    if (Common::PClose(stream) != 0 || !read) return std::nullopt;
    // Skips the 6 characters of "glibc-" without comparing them: "glibc-2.28-236.x86_64" gives
    // "2.28-236.x86_64", release and architecture included. A shorter line gives an empty version,
    // not none.
    std::string version = std::strlen(line) > 6 ? std::string(line + 6) : std::string();
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r'))
        version.pop_back();
    SetupLog::Info("glibc version: %s", version.c_str());
    return version;
}

std::optional<std::string> GetGlibcVersion() {
    // Since glibc 2.34 libc.so.6 is a plain file and Debian's rpm knows no system package: the
    // library's own answer comes first, the probes serve where it has none.
    const char* own = gnu_get_libc_version();
    if (own != nullptr && *own != '\0') {
        SetupLog::Info("glibc version: %s", own);
        return std::string(own);
    }
    // Asking ldd finds the library wherever this system keeps it; the fixed path serves when ldd
    // gives nothing.
    std::string path = FindLinkedLibrary("libc.so.6", "/bin/ls");
    if (path.empty()) path = "/lib64/libc.so.6";
    return GlibcVersionOfFile(path);
}
