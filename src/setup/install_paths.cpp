/*
 * Builds the install's directory paths and does the small file work tied to them: adding lines to
 * the environment file, finding uninstallers, linking a library and choosing the temporary root.
 * The paths build on each other, from brand to product to Common, and the first call of each of
 * these fixes its value for the process. Failures to write the environment file or create the link
 * become report warnings and do not stop the run. The temporary root is shared through
 * Options::TmpDir, which SetTempRoot points at a string it keeps alive.
 */
#include "setup/install_paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/resource.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/setup_log.h"
#include "setup/system_helpers.h"

namespace {

constexpr char kDefaultTempRoot[] = "/var/tmp";

// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined does not.
bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names in the directory, sorted; false when it cannot be listed.
bool ListSorted(const std::string& path, std::vector<std::string>& names) {
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return false;
    while (const dirent* entry = readdir(directory)) names.emplace_back(entry->d_name);
    closedir(directory);
    std::sort(names.begin(), names.end());
    return true;
}

// A line the agent's environment needs and did not get: a warning of the run's report.
void ReportLineNotAdded(const std::string& text, const std::string& path, int error) {
    // The line ends are dropped so that the closing quote and the path stay on the same line of
    // the warning.
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    FileReport::Instance().AddWarning("Failed to add '" + line + "' to " + path + ": " +
                                      std::strerror(error));
}

}  // namespace

std::string ResourceStringOr(const char* key, const char* fallback) {
    const char16_t* text = GetResourceText(key);
    if (text == nullptr) return fallback;
    std::string narrow;
    // Only ASCII and Latin-1 units keep their value, and the result is not UTF-8: U+00E9 becomes
    // the single byte 0xE9, and U+0141 becomes 0x41, an "A".
    for (; *text != u'\0'; ++text) narrow.push_back(static_cast<char>(*text & 0xFF));
    return narrow;
}

std::string GetBrandName() {
    static const std::string name = ResourceStringOr("brand_name", "Veltrano");
    return name;
}

std::string GetBrandDir() {
    static const std::string directory = "/usr/lib/" + GetBrandName();
    return directory;
}

std::string GetProductDir() {
    static const std::string directory =
        GetBrandDir() + "/" + ResourceStringOr("product_family_short_name", "Restorvia");
    return directory;
}

std::string GetCommonDir() {
    static const std::string directory = GetProductDir() + "/Common";
    return directory;
}

std::string GetSystemLibsDir() {
    return GetBrandDir() + "/system_libs";
}

std::string GetEnvConfigPath() {
    return GetSystemLibsDir() + "/config";
}

std::string GetDmsRoleFilePath() {
    const std::string product = GetProductDir();
    return product.empty() ? std::string() : product + "/role_is_dms";
}

void AppendLine(const std::string& text) {
    const std::string path = GetEnvConfigPath();
    // Mode "a+" creates a missing file but not a missing directory, which is the ENOENT case
    // below.
    FILE* file = std::fopen(path.c_str(), "a+");
    if (file == nullptr) {
        // Without its directory no installed component reads the file.
        if (errno != ENOENT) ReportLineNotAdded(text, path, errno);
        return;
    }
    // Where reading starts in an "a+" stream depends on the C library, so the search is set to the
    // first line explicitly.
    std::rewind(file);
    char line[4096];
    bool present = false;
    bool ended = true;  // an empty file ends a line
    while (!present && std::fgets(line, sizeof line, file) != nullptr) {
        // A substring is enough: "A=1\n" counts as present when a line reads "export A=1\n".
        present = std::strstr(line, text.c_str()) != nullptr;
        const size_t length = std::strlen(line);
        // A line longer than the buffer arrives in pieces, and only the last piece decides whether
        // the file ends with a line end.
        ended = length > 0 && line[length - 1] == '\n';
    }
    // Without a match the loop has read to the end of the file, which is what lets the stream
    // switch from reading to writing without a seek.
    if (!present) {
        // A last line without its line end would be glued to the new text.
        if (!ended) std::fputc('\n', file);
        std::fputs(text.c_str(), file);  // "a+" writes at the end
    }
    // The line reaches the file only when the stream is flushed: a full disk shows here.
    int error = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    // fclose flushes what is still buffered, so its result counts as well; an error found earlier
    // is the one reported.
    if (std::fclose(file) != 0 && error == 0) error = errno;
    if (error != 0) ReportLineNotAdded(text, path, error);
}

// Results are added to what the caller's vector already holds, in directory order; a missing brand
// directory adds nothing.
void CollectUninstallDirs(std::vector<std::string>& directories) {
    const std::string brand = GetBrandDir();
    DIR* top = opendir(brand.c_str());
    if (top == nullptr) return;
    while (const dirent* entry = readdir(top)) {
        // This also skips "." and "..", which would otherwise lead back to the brand directory
        // itself and its parent.
        if (entry->d_name[0] == '.') continue;
        const std::string product = brand + "/" + entry->d_name;
        if (product.size() > 4095 || !IsDirectory(product)) continue;
        std::vector<std::string> names;
        // Leaving by break, not return, still reaches the closedir below and keeps the directories
        // found so far.
        if (!ListSorted(product, names)) break;
        if (std::find(names.begin(), names.end(), "uninstall") != names.end() &&
            access((product + "/uninstall/uninstall").c_str(), X_OK) == 0)
            directories.push_back(product + "/uninstall");
    }
    closedir(top);
}

void CreatePcsSymlinks(const std::string& version) {
    const std::string file = GetCommonDir() + "/libpcs_io.so";
    if (access(file.c_str(), R_OK) != 0) {
        SetupLog::Info("No %s file, symlink for libprlcommon is not required", file.c_str());
        return;
    }
    const std::string link = file + "." + version;
    // The target is a bare name, resolved beside the link, so the pair stays valid if the
    // directory is moved. Version "7.0.1" gives libpcs_io.so.7.0.1.
    if (CreateSymlink("libpcs_io.so", link) != 0)
        FileReport::Instance().AddWarning("Failed to create the link " + link);
}

void SetTempRoot(const char* directory) {
    // Options::TmpDir is a plain pointer, so the text needs storage that outlives this call.
    // Another call may replace that storage, so a pointer taken from it earlier must not be kept.
    static std::string kept;
    kept = directory != nullptr ? directory : "";
    Options::TmpDir = kept.empty() ? nullptr : kept.c_str();
}

std::string GetTempRoot() {
    // The option is checked for null and for empty text, so an empty value can never make
    // MakeTempPath produce a path directly under "/".
    return Options::TmpDir != nullptr && *Options::TmpDir != '\0' ? Options::TmpDir
                                                                  : kDefaultTempRoot;
}

// Only joins the text; nothing is created, and the name is not checked for being unique.
std::string MakeTempPath(const std::string& name) {
    return GetTempRoot() + "/" + name;
}
