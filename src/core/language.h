#pragma once

// The process-wide user-interface language: an ordered list of language codes (the first in
// use, the others fall-backs) and the listeners told of every change. The list starts from the
// system locale; it changes only through SetLanguage.

#include <string>
#include <vector>

namespace Common {

// A listener of language changes; it reads the new list itself.
using LanguageListener = void (*)();

// The language code of a locale name ("zh_HK.UTF-8" -> "zh_TW", "de_DE.UTF-8" -> "de"); empty
// for no name or a name of fewer than 2 bytes.
std::string NormalizeLanguage(const char* localeName);

// Makes the normalised code the one current language and, when the list changed, calls every
// listener under the state's lock. False (nothing changes) when the name gives no code.
bool SetLanguage(const char* localeName);

// A copy of the current language list (never empty).
std::vector<std::string> CurrentLanguages();

// The system locale ("/etc/i18n" past its first 5 bytes, a quoted value without its quotes;
// else LANG) as a list of at most one language code.
std::vector<std::string> GetSystemLocales();

// Adds the listener unless it is already registered and then calls it once at once, under the
// state's lock; an exception from that call passes through.
void AddLanguageListener(LanguageListener listener);

// Removes every registration of the listener; an absent one is ignored.
void RemoveLanguageListener(LanguageListener listener);

}  // namespace Common
