#include "core/language.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common {
namespace {

struct Alias {
    const char* key;
    const char* code;
};

// Searched in order; the first key that prefixes the locale name wins.
constexpr Alias kAliases[] = {
    {"zh_TW", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_Hant", "zh_TW"},
    {"en_UK", "en_GB"}, {"es_MX", "es_MX"}, {"pt_BR", "pt_BR"}, {"en_GB", "en_GB"},
};

// Fall-backs added once, to the initial list from the system locale.
constexpr Alias kFallbacks[] = {{"zh_TW", "zh"}, {"es", "es_ES"}, {"pt_BR", "pt"}};

struct LanguageState {
    std::recursive_mutex mutex;
    std::vector<std::string> languages;
    std::vector<LanguageListener> listeners;
    // Listener first calls in progress: listeners registered during one go before it.
    size_t depth = 0;

    LanguageState() {
        for (const std::string& code : GetSystemLocales()) {
            if (code.empty()) continue;
            languages.push_back(code);
            for (const Alias& f : kFallbacks)
                if (code == f.key) languages.push_back(f.code);
        }
        if (languages.empty()) languages.push_back("en");
        std::vector<std::string> unique;
        for (const std::string& code : languages)
            if (std::find(unique.begin(), unique.end(), code) == unique.end())
                unique.push_back(code);
        languages = std::move(unique);
    }
};

LanguageState& State() {
    static LanguageState state;
    return state;
}

}  // namespace

std::string NormalizeLanguage(const char* localeName) {
    if (!localeName || std::strlen(localeName) < 2) return {};
    for (const Alias& a : kAliases)
        if (std::strncmp(localeName, a.key, std::strlen(a.key)) == 0) return a.code;
    return std::string(localeName, 2);
}

std::vector<std::string> GetSystemLocales() {
    std::string name;
    bool found = false;
    if (FILE* f = std::fopen("/etc/i18n", "r")) {
        char buffer[36] = {};
        size_t got = 0;
        if (std::fseek(f, 5, SEEK_SET) == 0) got = std::fread(buffer, 1, 31, f);
        std::fclose(f);
        if (got > 1) {
            name.assign(buffer, got);
            found = true;
            // A shell-style quoted value (LANG="de_DE.UTF-8") names the text between the quotes;
            // taken as it stands it would give the code '"d', which no language matches.
            if (name[0] == '"' || name[0] == '\'') {
                size_t close = name.find(name[0], 1);
                name = name.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            }
        }
    }
    if (!found) {
        if (const char* lang = std::getenv("LANG")) {
            name.assign(lang, std::min<size_t>(std::strlen(lang), 31));
            found = true;
        }
    }
    if (!found) return {};
    // The name ends at an embedded NUL, as a C string would.
    return {NormalizeLanguage(name.c_str())};
}

bool SetLanguage(const char* localeName) {
    std::string code = NormalizeLanguage(localeName);
    if (code.empty()) return false;
    LanguageState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.languages.size() == 1 && state.languages[0] == code) return true;
    state.languages.assign(1, code);
    // A copy, so a listener that adds or removes listeners does not disturb this walk.
    std::vector<LanguageListener> listeners = state.listeners;
    for (LanguageListener listener : listeners) listener();
    return true;
}

std::vector<std::string> CurrentLanguages() {
    LanguageState& state = State();
    std::lock_guard lock(state.mutex);
    return state.languages;
}

void AddLanguageListener(LanguageListener listener) {
    if (!listener) return;
    LanguageState& state = State();
    std::lock_guard lock(state.mutex);
    auto& list = state.listeners;
    if (std::find(list.begin(), list.end(), listener) != list.end()) return;
    size_t depth = std::min(state.depth, list.size());
    list.insert(list.end() - static_cast<std::ptrdiff_t>(depth), listener);
    struct DepthGuard {
        size_t& depth;
        explicit DepthGuard(size_t& d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(state.depth);
    listener();
}

void RemoveLanguageListener(LanguageListener listener) {
    LanguageState& state = State();
    std::lock_guard lock(state.mutex);
    auto& list = state.listeners;
    list.erase(std::remove(list.begin(), list.end(), listener), list.end());
}

}  // namespace Common
