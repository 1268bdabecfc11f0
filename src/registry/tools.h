#pragma once

// Creation of a key path below an open key whose components may be separated by backslashes,
// forward slashes or both (paths taken from files and settings use either).

#include <memory>
#include <string>

#include "core/error.h"
#include "registry/reg_key.h"

namespace Common {

// The code of a key path that names no key.
inline constexpr uint32_t kInvalidSubkeyPathError = 0xBE0080;
// The code of CreateRegistryKeyRecursive's failure.
inline constexpr uint32_t kCreateSubkeyFailedError = 0xBE0010;

// Opens the key at the path below parent, or creates it with every missing component; trailing
// and doubled separators are ignored. 0xBE0080 for an empty path, one of separators only or one
// that starts with a separator, else the tree's error (0xBE0060 at the fixed levels); key is
// unchanged on failure. Components created before a failing one stay.
Error CreateKeyRecursive(std::unique_ptr<RegKey>& key, RegKey& parent, const std::u16string& path);

// CreateKeyRecursive, whose failure becomes the cause of a 0xBE0010 record with the parameter
// "path" holding path; key is unchanged on failure.
Error CreateRegistryKeyRecursive(std::unique_ptr<RegKey>& key, RegKey& parent,
                                 const std::u16string& path);

}  // namespace Common
