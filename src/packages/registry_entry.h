#pragma once

// Registry values that features and recorded transactions declare in "reg-value" elements: an
// entry holds the value's six texts as they stood in the element, and Apply writes it into the
// registry. A value may start with a folder placeholder ("[CommonAppDataFolder]") that stands
// for a directory known only on the target system; the table of placeholders is filled once,
// at the start of an install. Parsing and applying throw Common::Error.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "files/xml.h"
#include "registry/reg_key.h"

// The code of a malformed "reg-value" element.
inline constexpr uint32_t kRegistryEntryFormatError = 0x2E40001;

// The placeholder of the common application-data directory.
inline constexpr char kCommonAppDataFolderPlaceholder[] = "[CommonAppDataFolder]";

class RegistryEntry {
  public:
    // The entry of a "reg-value" element: the children "root", "key", "name", "value",
    // "overwrite" and "type" give the fields (their first text run as it stands; a later child
    // of the same name wins). Throws 0x2E40001 "Unknown root value: {0}" for a root other than
    // "LOCAL_MACHINE" or "CURRENT_USER", and "Unknown tag name: {0}" for a child of another
    // name; an entry without root or key is reported as an assertion and made all the same.
    explicit RegistryEntry(const xml_tag& element);
    RegistryEntry(const RegistryEntry&) = default;
    RegistryEntry& operator=(const RegistryEntry&) = default;

    // Appends a copy of entry to list. Returns nothing.
    static void Clone(class RegistryEntryList& list, const RegistryEntry& entry);

    // A new "reg-value" element with the six children in their fixed order, each holding its
    // field's text (empty fields give empty children); it reads back into an equal entry.
    std::unique_ptr<xml_tag> ToXml() const;

    // Writes the entry into the registry: creates the key path, and unless the name is empty
    // stores the value as a Tdword ("number") or a TString (folder placeholder at the start
    // resolved). overwrite "0" keeps an existing value; a value whose placeholder stays
    // unresolved is not written, and a stored value equal to it is deleted. Throws the
    // registry's Common::Error; what was written before the failure stays.
    void Apply() const;

    const std::u16string& Root() const { return root; }
    const std::u16string& Key() const { return key; }
    const std::u16string& Name() const { return name; }
    const std::u16string& Value() const { return value; }
    const std::u16string& Overwrite() const { return overwrite; }
    const std::u16string& Type() const { return type; }

    bool operator==(const RegistryEntry&) const = default;

  private:
    std::u16string root;
    std::u16string key;
    std::u16string name;
    std::u16string value;
    std::u16string overwrite;
    std::u16string type = u"string";
};

// The entries of one feature or one transaction, owned, in the order they were added.
class RegistryEntryList {
  public:
    RegistryEntryList() = default;
    RegistryEntryList(const RegistryEntryList&) = delete;
    RegistryEntryList& operator=(const RegistryEntryList&) = delete;
    ~RegistryEntryList() { Clear(); }

    // Deletes every entry. Returns nothing.
    void Clear() { entries_.clear(); }

    // Appends the entry, taking it over. Returns nothing.
    void Add(std::unique_ptr<RegistryEntry> entry) { entries_.push_back(std::move(entry)); }

    size_t Size() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }
    const RegistryEntry& operator[](size_t index) const { return *entries_[index]; }

  private:
    std::vector<std::unique_ptr<RegistryEntry>> entries_;
};

// Builds the entry of the element and appends it to list; when the element is malformed its
// Common::Error passes on and nothing is appended.
void CreateRegistryEntry(RegistryEntryList& list, const xml_tag& element);

// Opens HKEY_LOCAL_MACHINE when the entry's root is "LOCAL_MACHINE", HKEY_CURRENT_USER for any
// other root; throws the root's Common::Error.
std::unique_ptr<Common::RegKey> OpenEntryRootKey(const RegistryEntry& entry);

// The process-wide map of folder placeholders to directories (8-bit), ordered by the
// placeholders' bytes.
std::map<std::string, std::string>& FolderPlaceholderTable();

// Registers the common application-data directory (with its trailing "/") under
// "[CommonAppDataFolder]" unless the placeholder is registered already; without the directory
// nothing changes. Never fails.
void RegisterCommonAppDataFolderPlaceholder();
