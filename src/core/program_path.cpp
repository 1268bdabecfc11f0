/*
 * Finds the path of the running program and reads environment variables as UTF-16. The loader's
 * name for the program is copied during static initialisation; a name with a slash is made
 * absolute and normalised as text, without resolving symbolic links, while a bare or empty one
 * gives way to the kernel's link to the executable. Failures come back as empty strings.
 */
#include "core/program_path.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/text_conversion.h"

namespace Common {
namespace {

constexpr size_t kPathMax = 4096;

// Set before main; the loader is asked again when a caller runs before this initialiser.
const char* g_programFileName = nullptr;

const char* AskLoader() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&AskLoader), &info) == 0 || !info.dli_fname) return "";
    return info.dli_fname;
}

// A copy: the loader's text is the program's argument 0, which the setup program changes in
// place (it cuts a final ".inst"), and the archive must still be found beside the real file.
const bool g_nameSet = [] {
    g_programFileName = strdup(AskLoader());
    return true;
}();

}  // namespace

std::string detail::ProgramFileName() {
    // The pointer is also null when strdup failed, so that case asks the loader again too.
    const char* name = g_programFileName ? g_programFileName : AskLoader();
    return name;
}

// Appends to what RESULT already holds unless PATH is absolute, which replaces it: "/a/b" with
// "../c" is cut at index 2 to "/a", then becomes "/a/c".
void NormalizePath(std::string& result, const char* path) {
    if (!path) return;
    if (*path == '/') {
        result = "/";
        ++path;
    }
    while (*path) {
        const char* end = std::strchr(path, '/');
        if (!end) end = path + std::strlen(path);
        const std::string_view component(path, static_cast<size_t>(end - path));
        path = *end ? end + 1 : end;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            const size_t slash = result.rfind('/');
            // A ".." with nothing left to remove is dropped; at the root, the resize to 1 keeps
            // the "/".
            if (slash == std::string::npos)
                result.clear();
            else
                result.resize(slash == 0 ? 1 : slash);
            continue;
        }
        if (!result.empty() && result.back() != '/') result.push_back('/');
        result.append(component);
    }
}

std::string GetModulePath() {
    const std::string name = detail::ProgramFileName();
    std::string result;
    if (name.find('/') != std::string::npos) {
        if (name[0] != '/') {
            char cwd[kPathMax];
            if (!getcwd(cwd, sizeof cwd)) return {};
            result = cwd;
        }
        NormalizePath(result, name.c_str());
        return result;
    }
    char target[kPathMax];
    const ssize_t n = readlink("/proc/self/exe", target, sizeof target);
    // readlink cuts silently and adds no terminator, so a completely filled buffer counts as
    // failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
    return std::string(target, static_cast<size_t>(n));
}

std::u16string GetModulePathW() {
    const std::string path = GetModulePath();
    std::u16string wide;
    wide.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Each byte becomes one unit, without UTF-8 decoding, so invalid sequences survive: 0xC3
        // becomes 0xF8C3.
        wide.push_back(static_cast<char16_t>(byte < 0x80 ? byte : 0xF800 + byte));
    }
    return wide;
}

std::u16string GetEnvironmentValue(const std::u16string& name) {
    std::string narrow;
    Utf16ToUtf8(narrow, name.c_str());
    const char* value = std::getenv(narrow.c_str());
    std::u16string wide;
    // Unset, empty and unconvertible values all look the same to the caller.
    if (!value || !Utf8ToUtf16(wide, value)) return {};
    return wide;
}

}  // namespace Common
