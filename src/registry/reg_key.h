#pragma once

// The registry's key and value handles: a key names its subkeys by backslash paths and holds
// named values; subkeys and values are found without regard to letter case and keep the
// spelling they were created with. Handles are made by the registry and belong to the caller.
// An operation that fails returns its Common::Error and leaves its out parameter unchanged; a
// new object stored in an out parameter destroys the one it held. Nothing here throws.

#include <memory>
#include <string>

#include "core/error.h"
#include "registry/value_variant.h"

namespace Common {

class RegValue;

class RegKey {
  public:
    class Iterator;
    class KeyIterator;
    class ValueIterator;

    virtual ~RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // The key's own name (not its path).
    virtual std::u16string GetName() = 0;
    // An iterator standing on the first value, or null when the key has been deleted.
    virtual std::unique_ptr<ValueIterator> GetValueIterator() = 0;
    // An iterator standing on the first subkey, or null when the key has been deleted.
    virtual std::unique_ptr<KeyIterator> GetKeyIterator() = 0;
    // Opens the value of that name (backslashes are part of the name), creating it as an empty
    // "TString" when there is none; 0xBE0064 when this key has been deleted, or the error of
    // writing the hive file with the new value (which is then taken back).
    virtual Error CreateValue(const char16_t* name, std::unique_ptr<RegValue>& value) = 0;
    // Opens the value of that name; 0xBE0082 (parameter "Value") when there is none.
    virtual Error OpenValue(const char16_t* name, std::unique_ptr<RegValue>& value) = 0;
    // Deletes the value of that name; 0xBE0082 (parameter "Value") when there is none, or the
    // error of writing the hive file without it.
    virtual Error DeleteValue(const char16_t* name) = 0;
    // Opens the key at the path, creating every missing component; the error of the first
    // component that can be neither found nor created (a path nested deeper than a hive file can
    // hold is refused before anything is made), or of writing the hive file with the new keys.
    // A failure takes back every key the call made. The option has no effect.
    virtual Error CreateSubkey(const char16_t* path, std::unique_ptr<RegKey>& key, bool option) = 0;
    // Opens the key at the path; 0xBE0081 (parameter "Key") when there is none.
    virtual Error OpenSubkey(const char16_t* path, std::unique_ptr<RegKey>& key) = 0;
    // Deletes the key at the path with everything below it; 0xBE0081 when there is none, the
    // storage's refusal (nothing changed then), or the error of writing the hive file.
    virtual Error DeleteSubkey(const char16_t* path) = 0;
    // The same as DeleteSubkey.
    virtual Error DeleteSubkeyTree(const char16_t* path) = 0;

  protected:
    RegKey() = default;
};

class RegValue {
  public:
    virtual ~RegValue() = default;
    RegValue(const RegValue&) = delete;
    RegValue& operator=(const RegValue&) = delete;

    // Replaces data by the stored data; 0xBE0062 when the value has been deleted or its stored
    // text is not of its type's form, 0xBE0063 when the stored type is unknown, data unchanged.
    // The option has no effect.
    virtual Error GetValue(RegistryValueVariant& data, bool option) = 0;
    // Stores data with its type and writes the hive file; 0xBE0062 when the value has been
    // deleted (nothing changed), or the write's error (the hive file then keeps what it had,
    // and the instance tries again when it lets go of it). The option has no effect.
    virtual Error SetValue(const RegistryValueVariant& data, bool option) = 0;
    // The value's name.
    virtual std::u16string GetName() = 0;

  protected:
    RegValue() = default;
};

// A cursor over the subkeys or the values of one key, in the order they are stored.
class RegKey::Iterator {
  public:
    virtual ~Iterator() = default;
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    // Moves to the next entry of the iterator's sort. Returns nothing.
    virtual void Next() = 0;
    // True while the iterator stands on an entry.
    virtual bool IsValid() = 0;

  protected:
    Iterator() = default;
};

class RegKey::KeyIterator : public RegKey::Iterator {
  public:
    // A new handle on the current subkey, or null when it cannot be opened (deleted meanwhile).
    virtual std::unique_ptr<RegKey> Get() = 0;
};

class RegKey::ValueIterator : public RegKey::Iterator {
  public:
    // A new handle on the current value, or null when it cannot be opened (deleted meanwhile).
    virtual std::unique_ptr<RegValue> Get() = 0;
};

}  // namespace Common
