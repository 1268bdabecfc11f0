#pragma once

// The error records of the registry (facility 0xBE): plain records with the catalogue text of
// their code, and two kinds that also name what was not found, the key kind with the UTF-16
// parameter "Key" (a key path) and the value kind with "Value" (a value name).

#include <cstdint>

#include "core/error.h"

namespace Common::Registry {

enum class RegistryErrorCode : uint32_t {
    NotSupported = 0xBE0060,
    InvalidInitializer = 0xBE0061,
    ValueReadFailed = 0xBE0062,
    DeletedItems = 0xBE0064,
    DeletedIteratorEntry = 0xBE0065,
    CreateDirectoryFailed = 0xBE0066,
    RemoveTagFailed = 0xBE0068,
    KeyNestedTooDeeply = 0xBE0069,
    SubkeyNotFound = 0xBE0081,
    ValueNotFound = 0xBE0082,
};

// The code as the 32-bit value a Common::Error carries.
constexpr uint32_t RegistryErrorValue(RegistryErrorCode code) {
    return static_cast<uint32_t>(code);
}

// A plain record of the code with its catalogue text; the shared out-of-memory record when none
// can be made.
Common::Error MakeRegistryError(RegistryErrorCode code, Common::ErrorLocation location) noexcept;

// A record of the key kind: the code's text and "Key" = a copy of path (null: left out). The
// out-of-memory record when none can be made.
Common::Error MakeKeyError(RegistryErrorCode code, const char16_t* path,
                           Common::ErrorLocation location) noexcept;

// A record of the value kind: the code's text and "Value" = a copy of name (null: left out).
// The out-of-memory record when none can be made.
Common::Error MakeValueError(RegistryErrorCode code, const char16_t* name,
                             Common::ErrorLocation location) noexcept;

}  // namespace Common::Registry
