#pragma once

// The registry as most callers use it: a value named by a root handle, a backslash key path
// and a value name. Each helper opens a registry instance of its own and lets it go before it
// returns, so what a helper changed is in the hive file when it returns (and another process
// reads it from there). None throws; out parameters are replaced only on success. The trailing
// options have no effect.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "registry/reg_key.h"
#include "registry/root_key.h"
#include "registry/value_variant.h"

namespace Common {

// The code of RegistryReadValue for a value of another type than asked for.
inline constexpr uint32_t kValueTypeMismatchError = 0xBE0083;

// Opens the key at the path below the root; 0xBE0081 when it does not exist, or the root's
// error.
Error OpenRegistryKey(uint32_t root, const std::u16string& path, std::unique_ptr<RegKey>& key);

// Opens the key at the path below the root, creating every missing component; the error of the
// first component that can be neither found nor created (0xBE0060 at the fixed levels).
Error CreateRegistryKey(uint32_t root, const std::u16string& path, std::unique_ptr<RegKey>& key);

// Deletes the key at the path with everything below it; a key that does not exist counts as
// deleted. The root's or the deletion's error.
Error DeleteRegistryKey(uint32_t root, const std::u16string& path);

// Opens the value of the open key and reads it into data; 0xBE0082 when there is none, or the
// value's read error (data unchanged).
Error ReadKeyValue(RegKey& key, const std::u16string& name, RegistryValueVariant& data,
                   bool option = false);

// Opens or creates the value of the open key and stores data in it, a new value reaching the
// hive file with its data in one write; the error of either step, a new value then taken back.
Error WriteKeyValue(RegKey& key, const std::u16string& name, const RegistryValueVariant& data,
                    bool option = false);

// Reads the value of the key at the path into data; the error of the first failing step
// (0xBE0081, 0xBE0082, 0xBE0062, 0xBE0063), data unchanged.
Error ReadRegistryValue(uint32_t root, const std::u16string& path, const std::u16string& name,
                        RegistryValueVariant& data, bool option = false);

// Creates the key at the path when it is missing and stores data in the value (created when
// missing), all in one write of the hive file; the error of the first failing step, with no key
// or value of the call left behind.
Error WriteRegistryValue(uint32_t root, const std::u16string& path, const std::u16string& name,
                         const RegistryValueVariant& data, bool option = false);

// An iterator over the subkeys of the key at the path; it keeps its registry instance alive.
// The key's error (0xBE0081) when it does not exist; iterator is replaced on success even by
// null (the key deleted meanwhile).
Error OpenRegistrySubkeyIterator(uint32_t root, const std::u16string& path,
                                 std::unique_ptr<RegKey::KeyIterator>& iterator,
                                 bool option = false);

// The same over the values of the key at the path.
Error OpenRegistryValueIterator(uint32_t root, const std::u16string& path,
                                std::unique_ptr<RegKey::ValueIterator>& iterator,
                                bool option = false);

// Reads a TString value into text; 0xBE0083 for a value of another type, or the read's error;
// text unchanged on failure.
Error RegistryReadValue(uint32_t root, const std::u16string& path, const std::u16string& name,
                        std::u16string& text, bool option = false);

// Reads a Tdword value into number; 0xBE0083 for a value of another type, or the read's error;
// number unchanged on failure.
Error RegistryReadValue(uint32_t root, const std::u16string& path, const std::u16string& name,
                        uint32_t& number, bool option = false);

// Copies a TString value as UTF-8 with a terminating zero byte into buffer of capacity bytes.
// False, buffer untouched, when the value cannot be read, is not a TString or needs capacity
// bytes or more with its terminator left out.
bool RegistryObtainVariable(uint32_t root, const std::u16string& path, const std::u16string& name,
                            char* buffer, size_t capacity);

}  // namespace Common
