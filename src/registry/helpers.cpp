/*
 * Carries out one-call registry operations on a root handle, a key path and a value name. Reads
 * open the root, step to the subkey and fetch the value as a variant, and the typed readers then
 * take the wanted alternative out of that variant. Writes by path skip the separate key opening
 * and hand path, name and data to the registry's own writer together. The first failing step's
 * error is passed up unchanged, except that deletion turns a missing subkey into success and the
 * char buffer reader reduces every failure to false.
 */
#include "registry/helpers.h"

#include <cstring>
#include <utility>

#include "core/catalogue.h"
#include "core/text_conversion.h"
#include "registry/registry_error.h"
#include "registry/tree.h"
#include "registry/value_encoding.h"

namespace Common {
namespace {

// Reads the value and moves its data into out when it holds the wanted alternative; mismatched
// tells when it holds another.
template <typename Wanted>
Error ReadTyped(uint32_t root, const std::u16string& path, const std::u16string& name, Wanted& out,
                bool& mismatched) {
    RegistryValueVariant data;
    Error error = ReadRegistryValue(root, path, name, data);
    if (!error.IsSuccess()) return error;
    // Both outcomes here end in success: a Tdword read as TString gives a null held, sets
    // mismatched and leaves out alone. Callers must therefore look at mismatched as well as the
    // error.
    Wanted* held = std::get_if<Wanted>(&data);
    mismatched = held == nullptr;
    if (held) out = std::move(*held);
    return {};
}

}  // namespace

Error OpenRegistryKey(uint32_t root, const std::u16string& path, std::unique_ptr<RegKey>& key) {
    std::unique_ptr<RegKey> rootKey;
    Error error = OpenRootKey(rootKey, root);
    if (!error.IsSuccess()) return error;
    // The root handle is local and goes on return, while the opened subkey lives on in the
    // caller's key.
    return rootKey->OpenSubkey(path.c_str(), key);
}

Error CreateRegistryKey(uint32_t root, const std::u16string& path, std::unique_ptr<RegKey>& key) {
    std::unique_ptr<RegKey> rootKey;
    Error error = OpenRootKey(rootKey, root);
    if (!error.IsSuccess()) return error;
    return rootKey->CreateSubkey(path.c_str(), key, false);
}

Error DeleteRegistryKey(uint32_t root, const std::u16string& path) {
    std::unique_ptr<RegKey> rootKey;
    Error error = OpenRootKey(rootKey, root);
    if (!error.IsSuccess()) return error;
    error = rootKey->DeleteSubkey(path.c_str());
    // Only this one code is turned into success, so deleting the same path twice succeeds both
    // times; other errors, and plain success, pass through below.
    if (error.Code() == Registry::RegistryErrorValue(Registry::RegistryErrorCode::SubkeyNotFound))
        return {};
    return error;
}

Error ReadKeyValue(RegKey& key, const std::u16string& name, RegistryValueVariant& data,
                   bool option) {
    std::unique_ptr<RegValue> value;
    Error error = key.OpenValue(name.c_str(), value);
    if (!error.IsSuccess()) return error;
    return value->GetValue(data, option);
}

Error WriteKeyValue(RegKey& key, const std::u16string& name, const RegistryValueVariant& data,
                    bool option) {
    // The registry's own keys create the value and store its data in one write.
    if (auto* own = dynamic_cast<Registry::RegKeyImpl*>(&key))
        return Registry::WriteValue(*own, nullptr, name, data);
    // Any other RegKey implementation takes two steps, and only here does option get passed on;
    // the branch above ignores it.
    std::unique_ptr<RegValue> value;
    Error error = key.CreateValue(name.c_str(), value);
    if (!error.IsSuccess()) return error;
    return value->SetValue(data, option);
}

Error ReadRegistryValue(uint32_t root, const std::u16string& path, const std::u16string& name,
                        RegistryValueVariant& data, bool option) {
    std::unique_ptr<RegKey> key;
    Error error = OpenRegistryKey(root, path, key);
    if (!error.IsSuccess()) return error;
    return ReadKeyValue(*key, name, data, option);
}

// Going through OpenRegistryKey would fail on a missing key, and CreateRegistryKey followed by
// WriteKeyValue would split the change into separate steps, so the path goes straight to
// WriteValue.
Error WriteRegistryValue(uint32_t root, const std::u16string& path, const std::u16string& name,
                         const RegistryValueVariant& data, bool) {
    std::unique_ptr<RegKey> rootKey;
    Error error = OpenRootKey(rootKey, root);
    if (!error.IsSuccess()) return error;
    // The missing keys of the path and the value reach the hive file in one write, so a kill
    // or a failure leaves none of them (root keys are always the registry's own). The handles
    // go before the return, and with them the instance.
    return Registry::WriteValue(static_cast<Registry::RegKeyImpl&>(*rootKey), &path, name, data);
}

Error OpenRegistrySubkeyIterator(uint32_t root, const std::u16string& path,
                                 std::unique_ptr<RegKey::KeyIterator>& iterator, bool) {
    std::unique_ptr<RegKey> key;
    Error error = OpenRegistryKey(root, path, key);
    if (!error.IsSuccess()) return error;
    // Success says only that the key was opened; the iterator is stored without a null check, so
    // callers must test it before use.
    iterator = key->GetKeyIterator();
    return {};
}

Error OpenRegistryValueIterator(uint32_t root, const std::u16string& path,
                                std::unique_ptr<RegKey::ValueIterator>& iterator, bool) {
    std::unique_ptr<RegKey> key;
    Error error = OpenRegistryKey(root, path, key);
    if (!error.IsSuccess()) return error;
    iterator = key->GetValueIterator();
    return {};
}

Error RegistryReadValue(uint32_t root, const std::u16string& path, const std::u16string& name,
                        std::u16string& text, bool) {
    // Must start false: ReadTyped returns before setting it when the read fails, and the read's
    // own error has to reach the caller.
    bool mismatched = false;
    Error error = ReadTyped<TString>(root, path, name, text, mismatched);
    // Tested before error is returned, because a mismatch comes back from ReadTyped as success
    // with text unchanged.
    if (mismatched)
        return Error(kValueTypeMismatchError, Msg::RegistryValueTypeMismatched, ERROR_LOCATION());
    return error;
}

// The type of the out argument picks the overload, so the caller's variable must be exactly a
// uint32_t to ask for a Tdword.
Error RegistryReadValue(uint32_t root, const std::u16string& path, const std::u16string& name,
                        uint32_t& number, bool) {
    bool mismatched = false;
    Error error = ReadTyped<Tdword>(root, path, name, number, mismatched);
    if (mismatched)
        return Error(kValueTypeMismatchError, Msg::RegistryValueTypeMismatched, ERROR_LOCATION());
    return error;
}

bool RegistryObtainVariable(uint32_t root, const std::u16string& path, const std::u16string& name,
                            char* buffer, size_t capacity) {
    RegistryValueVariant data;
    if (!ReadRegistryValue(root, path, name, data).IsSuccess()) return false;
    std::u16string text;
    if (!GetStringFromRegistryValue(data, text)) return false;
    std::string bytes;
    // Only a pointer is passed, so text holding a zero unit is converted up to that unit.
    Utf16ToUtf8(bytes, text.c_str());
    // The size counts UTF-8 bytes, not characters, and equality is refused to leave room for the
    // terminator: "abc" is 3 bytes and needs a capacity of 4. A capacity of 0 refuses even empty
    // text.
    if (!buffer || bytes.size() >= capacity) return false;
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
    return true;
}

}  // namespace Common
