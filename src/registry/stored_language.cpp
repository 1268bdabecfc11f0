/*
 * Connects the registry to the language state: a language set by the user is stored as its code,
 * and the stored code is set again on request. Reading and writing share one key path and value
 * name, so what StoreLanguage writes is what ApplyStoredLanguage looks for.
 */
#include "registry/stored_language.h"

#include "core/language.h"
#include "core/text_conversion.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "registry/value_variant.h"

namespace Common {

// The stored text is read into a buffer of this many bytes, its terminating zero included.
constexpr size_t kStoredLanguageCapacity = 8;

Error StoreLanguage(const std::string& code) {
    std::u16string text;
    Utf8ToUtf16(text, code.c_str(), code.size());
    return WriteRegistryValue(HKEY_LOCAL_MACHINE, kStoredLanguageKeyPath, kStoredLanguageValueName,
                              RegistryValueVariant(text), false);
}

bool SetAndStoreLanguage(const char* localeName, Error* storeError) {
    if (!SetLanguage(localeName)) return false;
    Error error = StoreLanguage(NormalizeLanguage(localeName));
    if (storeError) *storeError = error;
    return true;
}

void ApplyStoredLanguage() {
    // Seven characters and the terminating zero fit: "pt-BR" takes 6 bytes.
    char buffer[kStoredLanguageCapacity] = {};
    if (RegistryObtainVariable(HKEY_LOCAL_MACHINE, kStoredLanguageKeyPath, kStoredLanguageValueName,
                               buffer, sizeof buffer))
        SetLanguage(buffer);
}

}  // namespace Common
