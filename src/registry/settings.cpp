/*
 * Looks settings up by path through a list of accessors, of which Initialize registers one, backed
 * by the registry. Get normalises the path, asks the accessors in order until one succeeds, and
 * traces the outcome. The registry accessor splits the path into key and value name, converts both
 * to UTF-16 and reads or writes under HKEY_LOCAL_MACHINE. One mutex guards the shared state, and
 * Initialize has to come before the first Get.
 */
#include "registry/settings.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "core/thread.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "registry/value_variant.h"

namespace Settings {
namespace {

constexpr char kTraceModule[] = "settings";

// The mutex guards the other three members. registryAccessor points to the same object that
// Initialize puts into accessors, so Deinitialize must let go of both.
struct LibraryState {
    Common::Mutex mutex;
    std::vector<std::shared_ptr<ConstAccessor>> accessors;
    std::shared_ptr<RegistryAccessor> registryAccessor;
    bool initialized = false;
};

LibraryState& State() {
    // Made on first use, so it is ready even for a call from another file's static initialiser.
    static LibraryState state;
    return state;
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    Common::Utf16ToUtf8(out, text.c_str(), text.size());
    return out;
}

// The accessor's class name without its namespaces.
std::string ClassName(const ConstAccessor& accessor) {
    const char* mangled = typeid(accessor).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // Falls back to the mangled name when demangling fails. The demangled text comes from malloc,
    // hence the free below, which accepts null.
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    const size_t colon = name.rfind(':');
    // For "Settings::RegistryAccessor" the last colon is at index 9, so the first 10 characters go
    // and "RegistryAccessor" remains.
    if (colon != std::string::npos) name.erase(0, colon + 1);
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    return name;
}

void TraceValue(const ConstAccessor& accessor, const std::string& path,
                const std::u16string& value) {
    constexpr int kLevel = 2;
    // Tested first so that a disabled level costs no demangling, conversion or formatting.
    if (!Logging::IsEnabled(kTraceModule, kLevel)) return;
    const std::string text = Common::SubstitutePlaceholders(
        "[{0}::{1}] path: '{2}' value: '{3}'", {ClassName(accessor), "Get", path, Utf8(value)});
    Logging::Log(kTraceModule, kLevel, text.c_str());
}

void TraceFailure(int level, const std::string& path, const Common::Error& error) {
    if (!Logging::IsEnabled(kTraceModule, level)) return;
    const std::string text = Common::SubstitutePlaceholders("[Error] path: '{0}' error: {1}",
                                                            {path, Utf8(error.Text())});
    Logging::Log(kTraceModule, level, text.c_str());
}

// The registry location of a setting path in UTF-16.
struct RegistryLocation {
    std::u16string keyPath;
    std::u16string valueName;
};

// Reports both kinds of failure the same way: a parse error is returned as it is, and an error
// thrown by the UTF-8 conversion is caught and returned, so the accessor methods need only one
// check.
Common::Error ParseToUtf16(const std::string& path, RegistryLocation& location) {
    std::string keyPath, valueName;
    Common::Error error = ParseRegistryFormat(path, keyPath, valueName);
    if (!error.IsSuccess()) return error;
    try {
        location.keyPath = Common::ConvertFromUtf8(keyPath);
        location.valueName = Common::ConvertFromUtf8(valueName);
    } catch (const Common::Error& thrown) {
        return thrown;
    }
    return Common::Error();
}

}  // namespace

// Nothing to do: Get reads the registry on each call and keeps no copy.
void RegistryAccessor::Refresh() {}

Common::Error RegistryAccessor::Get(const std::string& path, std::u16string& value) {
    RegistryLocation location;
    Common::Error error = ParseToUtf16(path, location);
    if (!error.IsSuccess()) return error;
    return Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, location.keyPath,
                                     location.valueName, value, false);
}

Common::Error RegistryAccessor::Set(const std::string& path, const std::u16string& value) {
    RegistryLocation location;
    Common::Error error = ParseToUtf16(path, location);
    if (!error.IsSuccess()) return error;
    return Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, location.keyPath,
                                      location.valueName, Common::RegistryValueVariant(value),
                                      false);
}

Common::Error ParseRegistryFormat(const std::string& path, std::string& keyPath,
                                  std::string& valueName) {
    // Only '/' separates here. "Software/App/Port" gives the key "Software\App" and the value name
    // "Port". Settings::Get turns backslashes into '/' beforehand; a direct caller of the accessor
    // must pass '/' itself.
    const size_t last = path.rfind('/');
    std::string key;
    if (last != std::string::npos) {
        key = path.substr(0, last);
        std::replace(key.begin(), key.end(), '/', '\\');
    }
    std::string name = last == std::string::npos ? path : path.substr(last + 1);
    // Both parts are required: "Port", "/Port" and "Software/" are all rejected.
    if (key.empty() || name.empty()) {
        const std::u16string text = Common::FormatMessage1Utf8(
            Common::GetMessageText(Common::Msg::SettingsWrongTagpath), path);
        return Common::Error(kWrongTagpathError, text.c_str(), ERROR_LOCATION());
    }
    // Assigned only after the check, so a rejected path leaves both out parameters as they were.
    keyPath = std::move(key);
    valueName = std::move(name);
    return Common::Error();
}

uint32_t Initialize(Common::Error& error) {
    LibraryState& state = State();
    Common::MutexGuard guard(state.mutex);
    try {
        if (state.initialized)
            Common::AssertionFailed("Settings already initialized!", __FILE__, __LINE__);
        auto accessor = std::make_shared<RegistryAccessor>();
        // Copied into the list before the move below, which empties the local pointer.
        state.accessors.push_back(accessor);
        state.registryAccessor = std::move(accessor);
        state.initialized = true;
        error = Common::Error();
    } catch (const Common::Error& thrown) {
        if (Logging::IsEnabled(kTraceModule, 2))
            Logging::Log(kTraceModule, 2, Utf8(Common::ErrorToText(thrown)).c_str());
        error = thrown;
    }
    return error.Code();
}

void Deinitialize() {
    // Declared outside the locked block: the swaps empty the shared state under the lock, and the
    // last references are dropped only when these locals are destroyed, after the guard.
    std::vector<std::shared_ptr<ConstAccessor>> released;
    std::shared_ptr<RegistryAccessor> registryAccessor;
    {
        LibraryState& state = State();
        Common::MutexGuard guard(state.mutex);
        released.swap(state.accessors);
        registryAccessor.swap(state.registryAccessor);
        state.initialized = false;
    }
    // The accessors go here, after the lock is let go.
}

uint32_t Get(const std::string& path, std::u16string& value, Common::Error& error, bool optional) {
    // Works on a copy in which both separators become '/', so "Software\App\Port" and
    // "Software/App/Port" name the same setting.
    std::string setting = path;
    std::replace(setting.begin(), setting.end(), '\\', '/');

    LibraryState& state = State();
    // Held through the whole lookup, so Deinitialize cannot take the accessors away while one is
    // being asked.
    Common::MutexGuard guard(state.mutex);
    if (!state.initialized)
        Common::AssertionFailed("Settings not initialized!", __FILE__, __LINE__);

    Common::Error result;
    const auto& accessors = state.accessors;
    // The first accessor that succeeds wins. A failure with another accessor still to ask is
    // traced at level 1; the last accessor's failure is the one the caller receives.
    for (size_t i = 0; i < accessors.size(); ++i) {
        result = accessors[i]->Get(setting, value);
        if (result.IsSuccess()) {
            TraceValue(*accessors[i], setting, value);
            break;
        }
        if (i + 1 < accessors.size()) {
            TraceFailure(1, setting, result);
        } else if (optional) {
            // The optional flag changes only the trace: value is logged as it stands instead of an
            // error, while the failure still goes back through error and the return code.
            TraceValue(*accessors[i], setting, value);
        } else {
            TraceFailure(4, setting, result);
        }
    }
    error = result;
    return error.Code();
}

}  // namespace Settings
