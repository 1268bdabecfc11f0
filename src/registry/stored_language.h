#pragma once

// The user-interface language kept in the registry for later runs: the TString value
// "language" of HKEY_LOCAL_MACHINE\SOFTWARE\Veltrano\Global holds a language code. The language
// state itself (SetLanguage, the current list, the listeners) is core/language.h.

#include <string>

#include "core/error.h"

namespace Common {

// Where the language is kept.
inline constexpr char16_t kStoredLanguageKeyPath[] = u"SOFTWARE\\Veltrano\\Global";
inline constexpr char16_t kStoredLanguageValueName[] = u"language";

// Writes the code as the stored language, creating the key when needed; the write's error (the
// caller may drop it: the language then simply is not remembered).
Error StoreLanguage(const std::string& code);

// SetLanguage of the name and, when that takes it (true), StoreLanguage of its code, also when
// the language did not change; the store's error goes to storeError when given. SetLanguage's
// result: false, nothing stored, for a name that gives no code.
bool SetAndStoreLanguage(const char* localeName, Error* storeError = nullptr);

// SetLanguage of the stored language. Nothing happens when none is stored, it is no TString or
// its text takes 8 bytes or more. Returns nothing.
void ApplyStoredLanguage();

}  // namespace Common
