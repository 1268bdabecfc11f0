#include "registry/root_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/command.h"
#include "core/thread.h"
#include "files/file_error.h"
#include "files/file_name_codepage.h"
#include "files/file_utils.h"
#include "files/posix_dir.h"
#include "registry/file_accessor.h"
#include "registry/hive_file.h"
#include "registry/registry_error.h"
#include "registry/tree.h"

namespace Common::Registry {
namespace {

// The fixed parts of the two machine-wide mount paths; the maker name completes them.
constexpr char16_t kSoftwarePath[] = u"HKEY_LOCAL_MACHINE\\Software\\";
constexpr char16_t kPoliciesPath[] = u"HKEY_LOCAL_MACHINE\\Software\\Policies\\";
constexpr char16_t kHiveSuffix[] = u".config";
constexpr char16_t kPerUserPrefix[] = u".hkcu_";

// The names of the root keys, found below the instance's root by their handle.
const char16_t* RootKeyName(uint32_t root) {
    switch (root) {
        case HKEY_CLASSES_ROOT:
            return u"HKEY_CLASSES_ROOT";
        case HKEY_CURRENT_USER:
            return u"HKEY_CURRENT_USER";
        case HKEY_LOCAL_MACHINE:
            return u"HKEY_LOCAL_MACHINE";
        case HKEY_USERS:
            return u"HKEY_USERS";
        default:
            return nullptr;
    }
}

std::u16string MakerName() {
    const char16_t* text = GetMessageText(Msg::MakerName);
    return text ? text : u"";
}

Error OutOfMemory() {
    return Error::FromRecord(GetOutOfMemoryErrorRecord());
}

// True when the directory can be listed, which is what opening it means here: a posix_dir is
// only a path until it is used. The probe leaves no error on the directory.
bool CanOpen(rio_dir& directory) {
    std::unique_ptr<i_dir::iterator> it(directory.GetIterator());
    directory.SetError(Error());
    return it != nullptr;
}

// Makes the mount directories of leaves.
class CommonDirItemFab {
  public:
    explicit CommonDirItemFab(std::unique_ptr<rio_dir> root) : root_(std::move(root)) {}

    // The directory item of the mount, creating its directory and missing parents (mode 0755
    // before the umask); 0xBE0066 with the file layer's error as cause when a component can be
    // neither opened nor created.
    Error Create(const RegistryMountRecord& record, std::unique_ptr<Item>& item);

  private:
    std::unique_ptr<rio_dir> root_;
};

// A mount directory: its subkeys are its entries, each a hive file.
class CommonDirItem final : public Item {
  public:
    class Iterator;

    CommonDirItem(std::unique_ptr<rio_dir> directory, std::u16string prefix, std::u16string suffix)
        : dir_(std::move(directory)), prefix_(std::move(prefix)), suffix_(std::move(suffix)) {
        if (!dir_) AssertionFailed("Dir.get()", __FILE__, __LINE__);
    }

    std::unique_ptr<ItemIterator> GetIterator() override;
    std::unique_ptr<ItemProps> GetProps() override { return nullptr; }
    void MarkDeleted() override {}
    Error CreateSubitem(ItemSort sort, const std::u16string& name,
                        std::unique_ptr<Item>& item) override;
    Error CheckNesting(uint32_t levels) override { return CheckNewHiveNesting(levels); }

    // The key name of a file name: without prefix and suffix when it has both (exact case),
    // else the whole name.
    std::u16string KeyName(const std::u16string& fileName) const;
    // The hive item of the key in the file of that name; 0x40007 or the directory's error
    // when no handle on the directory can be made.
    Error OpenHive(const std::u16string& keyName, const std::u16string& fileName,
                   std::unique_ptr<Item>& item);
    // Removes the file of a deleted key; an already missing file counts as removed.
    Error RemoveHive(const std::u16string& fileName);

  private:
    std::unique_ptr<rio_dir> dir_;
    std::u16string prefix_;
    std::u16string suffix_;
};

class CommonDirItem::Iterator final : public ItemIterator {
  public:
    Iterator(CommonDirItem* item, std::unique_ptr<i_dir::iterator> entries)
        : item_(item), entries_(std::move(entries)) {
        SkipCopies();
    }

    void Next() override {
        if (!entries_) return;
        entries_->Next();
        SkipCopies();
    }
    // The directory iterator ends with an error after its last entry.
    bool IsValid() override { return entries_ && !entries_->Bad(); }
    std::u16string GetName() override { return item_->KeyName(FileName()); }
    ItemSort GetSort() override { return KEY; }
    Error Open(std::unique_ptr<Item>& item) override {
        const std::u16string fileName = FileName();
        return item_->OpenHive(item_->KeyName(fileName), fileName, item);
    }
    Error Delete() override { return item_->RemoveHive(FileName()); }

  private:
    std::u16string FileName() {
        const char16_t* name = IsValid() ? entries_->GetName() : nullptr;
        return name ? name : u"";
    }

    // Passes over the copies a hive's writer makes beside it: its temporary copy and the damaged
    // file it kept. They are no keys; nor is an empty file, which a writer killed before its
    // first rename leaves of a key it was to make.
    void SkipCopies() {
        while (IsValid()) {
            const std::u16string name = FileName();
            if (!name.ends_with(u".tmp") && !name.ends_with(u".damaged") &&
                !(entries_->GetType() == kEntryRegular && entries_->GetSize() == 0))
                return;
            entries_->Next();
        }
    }

    CommonDirItem* item_;
    std::unique_ptr<i_dir::iterator> entries_;
};

std::unique_ptr<ItemIterator> CommonDirItem::GetIterator() {
    // A directory that cannot be listed (removed meanwhile) lists nothing.
    std::unique_ptr<i_dir::iterator> entries(dir_->GetIterator());
    dir_->SetError(Error());
    return std::make_unique<Iterator>(this, std::move(entries));
}

Error CommonDirItem::CreateSubitem(ItemSort sort, const std::u16string& name,
                                   std::unique_ptr<Item>& item) {
    if (sort == VALUE) return MakeRegistryError(RegistryErrorCode::NotSupported, ERROR_LOCATION());
    // The key name becomes a file name: a slash would put the hive into another directory.
    if (name.find(u'/') != std::u16string::npos)
        return MakeKeyError(RegistryErrorCode::NotSupported, name.c_str(), ERROR_LOCATION());
    return OpenHive(name, prefix_ + name + suffix_, item);
}

std::u16string CommonDirItem::KeyName(const std::u16string& fileName) const {
    if (fileName.size() >= prefix_.size() + suffix_.size() && fileName.starts_with(prefix_) &&
        fileName.ends_with(suffix_))
        return fileName.substr(prefix_.size(), fileName.size() - prefix_.size() - suffix_.size());
    return fileName;
}

Error CommonDirItem::OpenHive(const std::u16string& keyName, const std::u16string& fileName,
                              std::unique_ptr<Item>& item) {
    std::unique_ptr<rio_dir> handle(dir_->OpenDir(u"."));
    if (!handle) {
        Error error = dir_->TakeError();
        return error.IsSuccess() ? MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION())
                                 : error;
    }
    std::unique_ptr<Item> hive =
        CreateFileItem(keyName, CreateCommonFileAccessor(std::move(handle), fileName));
    if (!hive) return OutOfMemory();
    item = std::move(hive);
    return {};
}

Error CommonDirItem::RemoveHive(const std::u16string& fileName) {
    dir_->Remove(fileName.c_str());
    Error error = dir_->TakeError();
    // A file another writer removed first is as removed as can be; any other failure leaves
    // the key in place for every later instance, so it is reported.
    if (error.Code() == FileErrorValue(FileErrorCode::NotFound)) return {};
    return error;
}

// What stat tells of a local mount directory that could be listed: while the path still leads
// to a directory of the same owner and mode, the same process can list it again. (Its change
// time is no help: every hive written into it moves it.)
struct ListedDir {
    dev_t device;
    ino_t inode;
    mode_t mode;
    uid_t owner;
    gid_t group;
};

bool SameListedDir(const ListedDir& a, const ListedDir& b) {
    return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.owner == b.owner &&
           a.group == b.group;
}

// The mount directories this process has walked to and listed, by system path: every new
// instance (the path helpers make one per call) would otherwise open and list each directory
// from the root down. An entry only spares the walk while one stat of the path finds the same
// directory; anything else walks (and creates) again.
class ListedDirs {
  public:
    // The directory at path as stat finds it now, when it is one; nullopt otherwise.
    static std::optional<ListedDir> Stat(const std::string& path) {
        struct stat status;
        if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            return std::nullopt;
        return ListedDir{status.st_dev, status.st_ino, status.st_mode, status.st_uid,
                         status.st_gid};
    }

    // True when path was listed before and still leads to the directory listed then.
    bool Known(const std::string& path) {
        const std::optional<ListedDir> now = Stat(path);
        if (!now) return false;
        MutexGuard guard(lock_);
        auto it = listed_.find(path);
        return it != listed_.end() && SameListedDir(it->second, *now);
    }

    // Notes that the directory at path was just listed. Returns nothing.
    void Note(const std::string& path) {
        const std::optional<ListedDir> now = Stat(path);
        MutexGuard guard(lock_);
        if (now)
            listed_.insert_or_assign(path, *now);
        else
            listed_.erase(path);
    }

  private:
    Mutex lock_;
    std::map<std::string, ListedDir> listed_;  // guarded by lock_; a few mounts at most
};

ListedDirs& Listed() {
    static ListedDirs* listed = new ListedDirs();  // never destroyed: instances go at any time
    return *listed;
}

// The system path of a local directory, or empty for any other.
std::string LocalPath(rio_dir* directory) {
    auto* local = dynamic_cast<posix_dir*>(directory);
    return local ? local->GetSystemPath() : std::string();
}

Error CommonDirItemFab::Create(const RegistryMountRecord& record, std::unique_ptr<Item>& item) {
    const std::u16string& path = record.directory;
    std::u16string relative;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(u'/', start);
        if (end == std::u16string::npos) end = path.size();
        if (end > start) {
            if (!relative.empty()) relative += u'/';
            relative.append(path, start, end - start);
        }
        start = end + 1;
    }
    if (!relative.empty()) {
        std::unique_ptr<rio_dir> known(root_->OpenDir(relative.c_str()));
        root_->SetError(Error());
        if (known && Listed().Known(LocalPath(known.get()))) {
            item = std::make_unique<CommonDirItem>(std::move(known), record.prefix, record.suffix);
            return {};
        }
    }

    std::unique_ptr<rio_dir> current(root_->OpenDir(u"."));
    if (!current)
        return MakeRegistryError(RegistryErrorCode::CreateDirectoryFailed, ERROR_LOCATION());
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(u'/', start);
        if (end == std::u16string::npos) end = path.size();
        const std::u16string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;

        std::unique_ptr<rio_dir> next(current->OpenDir(component.c_str()));
        if (!next || !CanOpen(*next)) {
            current->CreateDir(component.c_str(), nullptr);
            const Error created = current->TakeError();
            next.reset(current->OpenDir(component.c_str()));
            if (!next || !CanOpen(*next)) {
                Error error =
                    MakeRegistryError(RegistryErrorCode::CreateDirectoryFailed, ERROR_LOCATION());
                if (!created.IsSuccess()) error.SetCause(created);
                return error;
            }
        }
        current = std::move(next);
    }
    Error error = FileUtils::CreateDirRecursive(current.get(), nullptr);
    if (!error.IsSuccess()) return error;
    // Every directory of the walk was listed or made above.
    if (!relative.empty()) Listed().Note(LocalPath(current.get()));
    item = std::make_unique<CommonDirItem>(std::move(current), record.prefix, record.suffix);
    return {};
}

// An inner entry of the mount table: its children are subkeys, nothing can be created or
// deleted.
class MemItem : public Item {
  public:
    class Iterator;

    MemItem(const MountTree* entry, CommonDirItemFab* fab) : entry_(entry), fab_(fab) {}

    std::unique_ptr<ItemIterator> GetIterator() override;
    std::unique_ptr<ItemProps> GetProps() override { return nullptr; }
    void MarkDeleted() override {}
    Error CreateSubitem(ItemSort, const std::u16string&, std::unique_ptr<Item>&) override {
        return MakeRegistryError(RegistryErrorCode::NotSupported, ERROR_LOCATION());
    }

  private:
    const MountTree* entry_;
    CommonDirItemFab* fab_;
};

class MemItem::Iterator final : public ItemIterator {
  public:
    Iterator(const MountTree* entry, CommonDirItemFab* fab) : entry_(entry), fab_(fab) {}

    void Next() override {
        if (IsValid()) ++position_;
    }
    bool IsValid() override { return entry_ && position_ < entry_->children.size(); }
    std::u16string GetName() override { return IsValid() ? Child().Name : std::u16string(); }
    ItemSort GetSort() override { return KEY; }
    Error Open(std::unique_ptr<Item>& item) override {
        if (!IsValid()) return MakeRegistryError(RegistryErrorCode::DeletedItems, ERROR_LOCATION());
        const MountTree& child = Child();
        if (child.IsLeaf()) return fab_->Create(*child.record, item);
        item = std::make_unique<MemItem>(&child, fab_);
        return {};
    }
    Error Delete() override { return CheckDelete(); }
    Error CheckDelete() override {
        return MakeRegistryError(RegistryErrorCode::NotSupported, ERROR_LOCATION());
    }

  private:
    const MountTree& Child() const { return *entry_->children[position_]; }

    const MountTree* entry_;
    CommonDirItemFab* fab_;
    size_t position_ = 0;
};

std::unique_ptr<ItemIterator> MemItem::GetIterator() {
    return std::make_unique<Iterator>(entry_, fab_);
}

// The instance's root: owns the mount table and the factory that every item below uses.
class RootItem final : public MemItem {
  public:
    RootItem(std::unique_ptr<MountTree> tree, std::unique_ptr<CommonDirItemFab> fab)
        : MemItem(tree.get(), fab.get()), tree_(std::move(tree)), fab_(std::move(fab)) {
        if (!tree_ || !fab_)
            AssertionFailed("StandardTreeHolder.get() && Fab.get()", __FILE__, __LINE__);
    }

  private:
    std::unique_ptr<MountTree> tree_;
    std::unique_ptr<CommonDirItemFab> fab_;
};

}  // namespace

std::unique_ptr<MountTree> CreateStandardTree(const std::u16string& base) {
    try {
        auto root = std::make_unique<MountTree>();
        root->Name = u"root";
        const std::u16string maker = MakerName();
        AddMount(*root, kSoftwarePath + maker, {base, u"", kHiveSuffix});
        AddMount(*root, kPoliciesPath + maker, {base + u"/Policies", u"", kHiveSuffix});
        AddMount(*root, u"HKEY_CLASSES_ROOT", {base + u"/ClassesRoot", u"", kHiveSuffix});
        AddMount(*root, u"HKEY_USERS", {base + u"/Users", u"", kHiveSuffix});
        return root;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void AddMount(MountTree& tree, const std::u16string& path, RegistryMountRecord record) {
    MountTree* entry = &tree;
    std::u16string head;
    std::u16string rest = path;
    for (;;) {
        if (entry->IsLeaf()) {
            AssertionFailed("!tree.IsLeaf()", __FILE__, __LINE__);
            return;
        }
        SplitFirst(rest, head, rest);
        if (head.empty()) {
            AssertionFailed("!name.empty()", __FILE__, __LINE__);
            return;
        }
        if (rest.empty()) {
            auto leaf = std::make_unique<MountTree>();
            leaf->Name = head;
            leaf->record = std::move(record);
            entry->children.push_back(std::move(leaf));
            return;
        }
        MountTree* next = nullptr;
        for (const auto& child : entry->children)
            if (child->Name == head) {
                next = child.get();
                break;
            }
        if (!next) {
            auto inner = std::make_unique<MountTree>();
            inner->Name = head;
            next = inner.get();
            entry->children.push_back(std::move(inner));
        }
        entry = next;
    }
}

std::u16string PerUserRegistryDirectory() {
    UserInfo user;
    std::string home;
    if (GetUserInfo(static_cast<uint32_t>(getuid()), user)) {
        home = user.homeDirectory;
    } else if (const char* variable = std::getenv("HOME")) {
        home = variable;
    }
    const std::u16string converted = PathFromSystemBytes(home.c_str());
    if (converted.empty()) return kRegistryBaseDirectory;
    return converted + u"/." + MakerName();
}

Error DoCreateRegistry(std::unique_ptr<RegKey>& key, uint32_t root, rio_dir* rootDirectory,
                       std::unique_ptr<MountTree> mounts) {
    const char16_t* rootName = RootKeyName(root);
    if (!rootDirectory || !mounts || !rootName)
        return MakeRegistryError(RegistryErrorCode::InvalidInitializer, ERROR_LOCATION());
    std::unique_ptr<rio_dir> self(rootDirectory->OpenDir(u"."));
    if (!self) return MakeRegistryError(RegistryErrorCode::InvalidInitializer, ERROR_LOCATION());

    std::unique_ptr<Item> rootItem;
    try {
        auto fab = std::make_unique<CommonDirItemFab>(std::move(self));
        rootItem = std::make_unique<RootItem>(std::move(mounts), std::move(fab));
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
    // The temporary key goes at the end; the returned key keeps the instance alive through its
    // node's parents.
    RegKeyImpl instance(Node::Make(u"root", nullptr, std::move(rootItem)));
    return instance.OpenSubkey(rootName, key);
}

}  // namespace Common::Registry

namespace Common {

Error OpenRootKey(std::unique_ptr<RegKey>& key, uint32_t root, bool) {
    using namespace Registry;
    std::unique_ptr<MountTree> mounts = CreateStandardTree(kRegistryBaseDirectory);
    if (!mounts) return Error::FromRecord(GetOutOfMemoryErrorRecord());
    AddMount(*mounts, u"HKEY_CURRENT_USER",
             {PerUserRegistryDirectory(), kPerUserPrefix, kHiveSuffix});

    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    if (!current) return Error::FromRecord(GetOutOfMemoryErrorRecord());
    std::unique_ptr<rio_dir> fileSystemRoot(current->OpenDir(u"/"));
    if (!fileSystemRoot) return current->TakeError();
    if (fileSystemRoot->Bad()) return fileSystemRoot->TakeError();
    return DoCreateRegistry(key, root, fileSystemRoot.get(), std::move(mounts));
}

}  // namespace Common
