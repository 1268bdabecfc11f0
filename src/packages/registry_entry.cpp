/*
 * Turns "reg-value" elements into entries, entries back into elements, and entries into registry
 * values. The constructor checks tag names and roots, and Apply builds on that when
 * OpenEntryRootKey maps the root to a handle. Registry calls return their errors, which
 * ThrowIfFailed turns into exceptions. The placeholder table is shared by the whole process:
 * RegisterCommonAppDataFolderPlaceholder has to fill it before Apply runs, or ResolvePlaceholder
 * finds nothing to replace.
 */
#include "packages/registry_entry.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/text_conversion.h"
#include "files/posix_dir.h"
#include "registry/root_key.h"
#include "registry/tools.h"
#include "registry/value_variant.h"
#include "text/text_format.h"

namespace {

constexpr char16_t kLocalMachine[] = u"LOCAL_MACHINE";
constexpr char16_t kCurrentUser[] = u"CURRENT_USER";

// The text of an element: its first run, before any child element.
std::u16string ElementText(const xml_tag& element) {
    return element.Text.empty() ? std::u16string() : element.Text.front();
}

// Takes the location from the caller, so the error points at the check that failed.
[[noreturn]] void ThrowFormatError(Common::MessageId message, const std::u16string& argument,
                                   Common::ErrorLocation location) {
    const std::u16string text = FormatWithWideArgument(Common::GetMessageText(message), argument);
    throw Common::Error(kRegistryEntryFormatError, text.c_str(), location);
}

void ThrowIfFailed(const Common::Error& error) {
    if (!error.IsSuccess()) throw error;
}

// The value with a folder placeholder at its start replaced by its directory (without a doubled
// separator at the seam) and every backslash then made a slash; the value unchanged when the first
// registered placeholder found in it does not stand at its start, or when none is found.
std::u16string ResolvePlaceholder(const std::u16string& value) {
    // Example: with "[CommonAppDataFolder]" registered as "/data/", the value
    // "[CommonAppDataFolder]\App\x" leaves the rest "\App\x"; its first separator is dropped, the
    // join gives "/data/App\x" and the last step "/data/App/x".
    for (const auto& [placeholder, directory] : FolderPlaceholderTable()) {
        const std::u16string wide = Common::WidenBytes(placeholder);
        const size_t at = value.find(wide);
        if (at == std::u16string::npos) continue;
        if (at != 0) return value;
        std::u16string rest = value.substr(wide.size());
        // The directory ends in "/": a separator that follows the placeholder is not doubled.
        if (!directory.empty() && directory.back() == '/' && !rest.empty() &&
            (rest.front() == u'\\' || rest.front() == u'/'))
            rest.erase(0, 1);
        std::u16string result = Common::WidenBytes(directory) + rest;
        for (char16_t& unit : result)
            if (unit == u'\\') unit = u'/';
        return result;
    }
    // Backslashes stay here. Apply compares the result with the value to learn whether anything
    // was replaced, so the text must come back exactly as it was.
    return value;
}

// Three characters are the least that put something between the brackets: "[a]" passes, "[]" does
// not.
bool LooksLikePlaceholder(const std::u16string& text) {
    return text.size() >= 3 && text.front() == u'[' && text.back() == u']';
}

}  // namespace

RegistryEntry::RegistryEntry(const xml_tag& element) {
    for (const std::unique_ptr<xml_tag>& child : element.Children) {
        if (!child) continue;
        const std::string& tag = child->Name;
        if (tag == "root") {
            root = ElementText(*child);
            if (root != kLocalMachine && root != kCurrentUser)
                ThrowFormatError(Common::Msg::RegistryEntryUnknownRoot, root, ERROR_LOCATION());
        } else if (tag == "key") {
            key = ElementText(*child);
        } else if (tag == "name") {
            name = ElementText(*child);
        } else if (tag == "value") {
            value = ElementText(*child);
        } else if (tag == "overwrite") {
            overwrite = ElementText(*child);
        } else if (tag == "type") {
            // Without this child the field keeps its default "string"; an empty child replaces
            // that by an empty text, which Apply also handles as text.
            type = ElementText(*child);
        } else {
            ThrowFormatError(Common::Msg::RegistryEntryUnknownTag, Common::WidenBytes(tag),
                             ERROR_LOCATION());
        }
    }
    // Tested after the loop because the children may come in any order, and a child that is absent
    // never reaches the checks above.
    SAFE_ASSERT(!root.empty() && !key.empty());
}

// Uses the copy constructor, so the checks made on the element are not run again.
void RegistryEntry::Clone(RegistryEntryList& list, const RegistryEntry& entry) {
    list.Add(std::make_unique<RegistryEntry>(entry));
}

std::unique_ptr<xml_tag> RegistryEntry::ToXml() const {
    auto element = std::make_unique<xml_tag>("reg-value");
    // Pointers to the entry's own fields, in the order in which the children are written.
    const std::pair<const char*, const std::u16string*> fields[] = {
        {"root", &root},           {"key", &key},   {"name", &name}, {"value", &value},
        {"overwrite", &overwrite}, {"type", &type},
    };
    for (const auto& [tag, text] : fields) {
        auto child = std::make_unique<xml_tag>(tag);
        // Assigns to the first text run without adding one, so it counts on a new xml_tag having a
        // run already.
        child->Text.front() = *text;
        element->AddChild(element->Text.size(), std::move(child));
    }
    return element;
}

void RegistryEntry::Apply() const {
    std::unique_ptr<Common::RegKey> rootKey = OpenEntryRootKey(*this);
    std::unique_ptr<Common::RegKey> entryKey;
    ThrowIfFailed(Common::CreateRegistryKeyRecursive(entryKey, *rootKey, key));
    if (name.empty()) return;

    std::unique_ptr<Common::RegValue> stored;
    // Any failure to open counts as "not there"; if the cause lies deeper, CreateValue reports it.
    // The overwrite test is reached for existing values only, and every text but "0", the empty
    // one included, means overwrite.
    if (entryKey->OpenValue(name.c_str(), stored).IsSuccess()) {
        if (overwrite == u"0") return;
    } else {
        ThrowIfFailed(entryKey->CreateValue(name.c_str(), stored));
    }
    Common::RegistryValueVariant data;
    // Read before anything is written, since the comparison further down needs the text that was
    // stored until now.
    ThrowIfFailed(stored->GetValue(data, false));

    // Reading stops at the first character that is no digit: "12abc" gives 12, and "abc" or an
    // empty value gives 0. Every other type text, known or not, is stored as a string.
    if (type == u"number") {
        // atoi's reading, stored as its 32-bit pattern ("-1" gives 0xFFFFFFFF).
        const long number = std::strtol(Common::NarrowBytes(value).c_str(), nullptr, 10);
        ThrowIfFailed(stored->SetValue(Common::Tdword(static_cast<uint32_t>(number)), false));
        return;
    }

    // A value of another type (left by an older version) is replaced by the text.
    std::optional<std::u16string> storedText;
    // Stays without a value when the stored data is not a string, which keeps that case apart from
    // a stored empty string.
    if (std::u16string text; Common::GetStringFromRegistryValue(data, text)) storedText = text;

    const std::u16string result = ResolvePlaceholder(value);
    // Both tests are needed: a plain text also comes back unchanged but must be written. With an
    // empty table, "[CommonAppDataFolder]" ends here while "abc" goes on to SetValue.
    if (result == value && LooksLikePlaceholder(value)) {
        // Unresolved: nothing to write; a value that an earlier install left equal goes.
        if (storedText && *storedText == value) ThrowIfFailed(entryKey->DeleteValue(name.c_str()));
        return;
    }
    ThrowIfFailed(stored->SetValue(Common::TString(result), false));
}

void CreateRegistryEntry(RegistryEntryList& list, const xml_tag& element) {
    list.Add(std::make_unique<RegistryEntry>(element));
}

std::unique_ptr<Common::RegKey> OpenEntryRootKey(const RegistryEntry& entry) {
    // The constructor refuses other names, so the second branch takes CURRENT_USER and an entry
    // made without a root.
    const uint32_t root =
        entry.Root() == kLocalMachine ? Common::HKEY_LOCAL_MACHINE : Common::HKEY_CURRENT_USER;
    std::unique_ptr<Common::RegKey> key;
    ThrowIfFailed(Common::OpenRootKey(key, root));
    return key;
}

std::map<std::string, std::string>& FolderPlaceholderTable() {
    // Created on the first call, so it is usable however early that comes. Callers get the map
    // itself, and inserts take no lock: fill it before other threads read it.
    static std::map<std::string, std::string> table;
    return table;
}

void RegisterCommonAppDataFolderPlaceholder() {
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    if (!current) return;
    std::unique_ptr<i_dir> directory(current->OpenSpecialDir(kSpecialDirCommonAppData));
    // An object can come back and still carry an error, so both are tested. Each early return
    // leaves the placeholder unregistered, and Apply then treats it as unresolved.
    if (!directory || !directory->LastError().IsSuccess()) return;
    const char16_t* path = directory->GetFullPath();
    if (path == nullptr) return;
    // The path is copied into a string of the table's own while directory is still alive; emplace
    // leaves an existing entry as it is.
    FolderPlaceholderTable().emplace(kCommonAppDataFolderPlaceholder,
                                     Common::NarrowBytes(std::u16string(path)));
}
