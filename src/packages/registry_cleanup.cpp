/*
 * Works in two phases around the removal of a product. CreateRegistryCleanser first has
 * LoadInstallInfo collect the declared values as entries with count 0, then runs it again for the
 * other directories so that matching entries gain a count. DeleteUnusedRegistryEntries later walks
 * the same list and deletes the values whose count is still 0. The list inside
 * RegistryCleanserImpl is what one phase hands to the other, so collecting must come before
 * counting and counting before deleting.
 */
#include "packages/registry_cleanup.h"

#include <utility>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "files/memory_file.h"
#include "files/posix_dir.h"
#include "files/resource.h"
#include "files/xml.h"
#include "registry/root_key.h"

namespace {

constexpr char kInstallInfoName[] = "install.xml";
// The registry's codes of a missing key and a missing value.
constexpr uint32_t kKeyNotFound = 0xBE0081;
constexpr uint32_t kValueNotFound = 0xBE0082;

std::string Message(Common::MessageId id) {
    return Common::Utf16PtrToUtf8(Common::GetMessageText(id));
}

// The substitution works on the UTF-8 form of the message, so callers convert wide arguments such
// as directories first.
std::string MessageWith(Common::MessageId id, const std::vector<std::string>& arguments) {
    return Common::SubstitutePlaceholders(Message(id), arguments);
}

// The text of the first child of that name, or null when there is none.
const std::u16string* FirstChildText(const xml_tag& element, const char* name) {
    // The search ends at the first child of that name, even if it has no text. The pointer refers
    // into the element, so it is valid only while the document lives.
    for (const auto& child : element.Children)
        if (child && child->Name == name) return child->Text.empty() ? nullptr : &child->Text[0];
    return nullptr;
}

// The element as the system saves its documents, for the error text.
std::string ElementAsText(const xml_tag& element) {
    std::unique_ptr<Common::MemoryFile> file = Common::MemoryFile::Create();
    if (!file) return {};
    // SaveXml is given a std::unique_ptr, while the caller has only a reference to an element its
    // parent owns; saving a copy leaves that ownership alone.
    const std::unique_ptr<xml_tag> copy = std::make_unique<xml_tag>(element);
    SaveXml(copy, *file, kXmlSystemFlags);
    const uint8_t* data = file->GetData();
    const int64_t size = file->Size();
    // An element that could not be saved gives an empty text, so the caller still reports its
    // format error, only without the element.
    if (data == nullptr || size <= 0) return {};
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

// Takes the text by value because ToUpperW changes it in place; the caller's spelling stays as
// declared.
std::u16string Upper(std::u16string text) {
    Common::ToUpperW(text);
    return text;
}

// Looks at "reg-value" elements directly below a "feature_def" directly below the root. Example:
// collecting LOCAL_MACHINE, "Software\A", "Path" appends an entry with count 0; a counting pass
// that meets "SOFTWARE\a", "PATH" under the same root raises it to 1. The directory serves the
// error text alone.
Common::Error CollectRegistryEntriesForUninstall(const xml_tag& document,
                                                 const std::u16string& directory,
                                                 InstallInfoMode mode,
                                                 std::vector<CleanupEntry>& list) {
    for (const auto& feature : document.Children) {
        if (!feature || feature->Name != "feature_def") continue;
        for (const auto& element : feature->Children) {
            if (!element || element->Name != "reg-value") continue;
            const std::u16string* root = FirstChildText(*element, "root");
            const std::u16string* key = root ? FirstChildText(*element, "key") : nullptr;
            uint64_t handle = 0;
            if (root && *root == u"LOCAL_MACHINE") handle = Common::HKEY_LOCAL_MACHINE;
            if (root && *root == u"CURRENT_USER") handle = Common::HKEY_CURRENT_USER;
            // One test covers three cases: no root (the key is then not looked up), no key, and a
            // root that is neither of the two names, which leaves handle at 0. The names are
            // compared exactly, so "local_machine" is refused too.
            if (key == nullptr || handle == 0) {
                return FormatCleanupError(
                    MessageWith(Common::Msg::RegistryCleanupUnexpectedFormat,
                                {Common::ConvertToUtf8(directory), ElementAsText(*element)}),
                    ERROR_LOCATION());
            }
            // A missing name becomes the empty string, so two nameless declarations of the same
            // key match each other.
            const std::u16string* name = FirstChildText(*element, "name");
            CleanupEntry found{0, handle, *key, name ? *name : std::u16string()};
            if (mode == InstallInfoMode::Collect) {
                list.push_back(std::move(found));
                // Must skip the matching below: found has been moved from.
                continue;
            }
            const std::u16string upperKey = Upper(found.key);
            const std::u16string upperName = Upper(found.name);
            // Goes on after a match, because collecting does not drop duplicates: a value declared
            // twice has two entries, and one left at 0 would still get the value deleted.
            for (CleanupEntry& entry : list)
                if (entry.root == found.root && Upper(entry.key) == upperKey &&
                    Upper(entry.name) == upperName)
                    ++entry.count;
        }
    }
    return {};
}

class RegistryCleanserImpl : public RegistryCleanser {
  public:
    // Hands out the list itself for LoadInstallInfo to fill. The holder sees the base class only,
    // so the list is settled once the cleanser is handed over.
    std::vector<CleanupEntry>& Entries() { return entries_; }

    Common::Error DeleteUnusedRegistryEntries() override {
        for (const CleanupEntry& entry : entries_) {
            if (entry.count != 0) continue;
            std::unique_ptr<Common::RegKey> root;
            Common::Error error = Common::OpenRootKey(root, static_cast<uint32_t>(entry.root));
            if (!error.IsSuccess()) return DeleteError(error);
            std::unique_ptr<Common::RegKey> key;
            error = root->OpenSubkey(entry.key.c_str(), key);
            // Has to stand before the general check, which would turn a missing key into a failure
            // and end the pass.
            if (error.Code() == kKeyNotFound) continue;
            if (!error.IsSuccess()) return DeleteError(error);
            error = key->DeleteValue(entry.name.c_str());
            if (!error.IsSuccess() && error.Code() != kValueNotFound) return DeleteError(error);
        }
        return {};
    }

  private:
    // The outer error carries the clean-up's code and text; the registry's own error stays
    // reachable as its cause.
    static Common::Error DeleteError(const Common::Error& cause) {
        Common::Error error =
            FormatCleanupError(Message(Common::Msg::RegistryCleanupCannotDelete), ERROR_LOCATION());
        error.SetCause(cause);
        return error;
    }

    std::vector<CleanupEntry> entries_;
};

}  // namespace

// The location is a parameter so that the error names the place that met the failure and not this
// function.
Common::Error FormatCleanupError(const std::string& detail, Common::ErrorLocation location) {
    std::string text = Message(Common::Msg::RegistryCleanupInternalError);
    text += detail.empty() ? "." : ": " + detail;
    return Common::Error(kRegistryCleanupError, Common::MakeUString(text.c_str()).c_str(),
                         location);
}

Common::Error LoadInstallInfo(const std::u16string& directory, InstallInfoMode mode,
                              std::vector<CleanupEntry>& list) {
    // Declared outside the block so that it outlives the directory objects and the resource, which
    // are released before the elements are walked.
    std::unique_ptr<xml_tag> document;
    {
        std::unique_ptr<posix_dir> current(OpenCurrentDir());
        std::unique_ptr<rio_dir> product(current->OpenDir(directory.c_str()));
        if (!current->LastError().IsSuccess() || !product) {
            Common::Error error = FormatCleanupError({}, ERROR_LOCATION());
            error.SetCause(current->LastError());
            return error;
        }
        // The iterator is never advanced; obtaining it is the proof that the directory can be
        // listed.
        std::unique_ptr<i_dir::iterator> listing(product->GetIterator());
        if (!listing) {
            Common::Error error =
                FormatCleanupError(MessageWith(Common::Msg::RegistryCleanupInvalidDirectory,
                                               {Common::ConvertToUtf8(directory)}),
                                   ERROR_LOCATION());
            error.SetCause(product->LastError());
            return error;
        }
        // Every product declares the values of the same document: the program's own.
        std::unique_ptr<si_file> file(OpenResource(kInstallInfoName));
        if (!file) {
            return FormatCleanupError(
                MessageWith(Common::Msg::RegistryCleanupCannotOpenResource, {kInstallInfoName}),
                ERROR_LOCATION());
        }
        // LoadXml requires these two outputs; the error text names only the document.
        int32_t line = 0;
        int32_t column = 0;
        if (!LoadXml(document, *file, line, column) || !document) {
            return FormatCleanupError(
                MessageWith(Common::Msg::RegistryCleanupCannotParseResource, {kInstallInfoName}),
                ERROR_LOCATION());
        }
    }
    return CollectRegistryEntriesForUninstall(*document, directory, mode, list);
}

Common::Error CreateRegistryCleanser(const std::u16string& removedDirectory,
                                     const std::vector<std::u16string>& otherDirectories,
                                     std::unique_ptr<RegistryCleanser>& holder) {
    auto cleanser = std::make_unique<RegistryCleanserImpl>();
    Common::Error error =
        LoadInstallInfo(removedDirectory, InstallInfoMode::Collect, cleanser->Entries());
    for (size_t i = 0; error.IsSuccess() && i < otherDirectories.size(); ++i) {
        // Counting the removed product against itself would raise each of its entries to at least
        // 1, and nothing would be deleted. As every pass reads the same document, a single other
        // directory has just that effect: the values then stay.
        if (otherDirectories[i] == removedDirectory) continue;
        error = LoadInstallInfo(otherDirectories[i], InstallInfoMode::Count, cleanser->Entries());
    }
    if (!error.IsSuccess()) return error;
    // Reached only when every pass succeeded; on an early return the partly counted cleanser is
    // destroyed and holder is not touched.
    holder = std::move(cleanser);
    return {};
}
