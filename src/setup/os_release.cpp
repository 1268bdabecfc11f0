/*
 * Looks up single values in the os-release file by line prefix and recognises early AlmaLinux 9
 * releases from one of them.
 */
#include "setup/os_release.h"

#include <cstdio>
#include <cstring>

namespace OsRelease {

bool ReadValue(const std::string& key, std::string& value) {
    FILE* stream = std::fopen("/etc/os-release", "re");
    if (stream == nullptr) return false;
    char line[4096];
    bool found = false;
    while (std::fgets(line, sizeof line, stream) != nullptr) {
        if (std::strncmp(line, key.c_str(), key.size()) != 0) continue;
        value.clear();
        // Dropping the quotes lets a line ending in ="9.2" compare equal to 9.2 below.
        for (const char* p = line + key.size(); *p != '\0'; ++p)
            if (*p != '\n' && *p != '\r' && *p != '"') value.push_back(*p);
        found = true;
        break;
    }
    std::fclose(stream);
    return found;
}

bool IsAlmaLinux9Early(std::string* release) {
    std::string value;
    const bool found = ReadValue("ALMALINUX_MANTISBT_PROJECT_VERSION=", value);
    // Also clears an older value in the caller's string when nothing was found.
    if (release != nullptr) *release = found ? value : std::string();
    return found && (value == "9.0" || value == "9.1" || value == "9.2");
}

}  // namespace OsRelease
