#include "registry/hive_file.h"

#include <map>
#include <new>
#include <utility>

#include "core/assertion.h"
#include "core/thread.h"
#include "core/text_conversion.h"
#include "files/memory_file.h"
#include "files/xml.h"
#include "registry/registry_error.h"

namespace Common::Registry {
namespace {

const std::string kRootElement = "registry";
const std::string kKeyElement = "key";
const std::string kValueElement = "value";
const std::string kNameAttribute = "name";
const std::string kTypeAttribute = "type";

// The 8-bit name of an attribute: the low byte of every unit.
std::string NarrowName(const std::u16string& name) {
    std::string narrow;
    narrow.reserve(name.size());
    for (char16_t unit : name) narrow.push_back(static_cast<char>(unit & 0xFF));
    return narrow;
}

// What the element items of one hive share: the lock over its working copy (taken after any
// node's lock, never before one), the flag of changes not yet written, and the write.
class Hive {
  public:
    virtual ~Hive() = default;
    // Writes the unwritten changes; the write's error.
    virtual Error Flush() = 0;

    Mutex& Lock() noexcept { return lock_; }
    void SetModified() noexcept { modified_ = true; }
    bool Modified() const noexcept { return modified_; }
    // Puts back the flag as it was before a change that was taken back.
    void RestoreModified(bool modified) noexcept { modified_ = modified; }

  protected:
    Mutex lock_;
    bool modified_ = false;  // guarded by lock_
};

// Whether a key element at depth (the root element is 1) can hold levels more keys with a
// value in the deepest: the reader takes documents kMaxXmlDepth elements deep.
Error CheckDepth(uint32_t depth, uint32_t levels) {
    if (static_cast<uint64_t>(depth) + levels + 1 <= kMaxXmlDepth) return {};
    return MakeRegistryError(RegistryErrorCode::KeyNestedTooDeeply, ERROR_LOCATION());
}

class TagItem final : public Item {
  public:
    class Iterator;
    class Props;

    TagItem(xml_tag* element, Hive* hive, uint32_t depth, bool hiveWasModified = false)
        : element_(element), hive_(hive), depth_(depth), hiveWasModified_(hiveWasModified) {}

    std::unique_ptr<ItemIterator> GetIterator() override;
    std::unique_ptr<ItemProps> GetProps() override;
    void MarkDeleted() override {}
    Error CreateSubitem(ItemSort sort, const std::u16string& name,
                        std::unique_ptr<Item>& item) override {
        // A key must leave room for a value below it; a value only for itself (a hive made
        // elsewhere may hold keys as deep as the reader takes).
        Error refused = sort == KEY ? CheckDepth(depth_, 1) : CheckDepth(depth_, 0);
        if (!refused.IsSuccess()) return refused;
        MutexGuard guard(hive_->Lock());
        auto child = std::make_unique<xml_tag>(sort == VALUE ? kValueElement : kKeyElement);
        child->SetAttribute(kNameAttribute, name);
        const bool wasModified = hive_->Modified();
        xml_tag* added = element_->AddChild(element_->Text.size(), std::move(child));
        hive_->SetModified();
        item = std::make_unique<TagItem>(added, hive_, depth_ + 1, wasModified);
        return {};
    }
    void UndoCreate() override {
        MutexGuard guard(hive_->Lock());
        if (withdrawn_ || !element_->Parent) return;
        // Kept until this item goes: the items of the entries below still point into it.
        withdrawn_ = element_->Parent->RemoveChild(element_);
        if (withdrawn_) hive_->RestoreModified(hiveWasModified_);
    }
    Error Flush() override { return hive_->Flush(); }
    Error CheckNesting(uint32_t levels) override { return CheckDepth(depth_, levels); }

    xml_tag* Element() const noexcept { return element_; }
    Hive* GetHive() const noexcept { return hive_; }
    uint32_t Depth() const noexcept { return depth_; }

  private:
    xml_tag* element_;
    Hive* hive_;
    uint32_t depth_;
    bool hiveWasModified_;  // the hive's flag before CreateSubitem made this entry
    std::unique_ptr<xml_tag> withdrawn_;
};

class TagItem::Iterator final : public ItemIterator {
  public:
    explicit Iterator(TagItem* item) : item_(item) {}

    void Next() override {
        MutexGuard guard(Lock());
        if (IsValid()) ++position_;
    }
    bool IsValid() override {
        MutexGuard guard(Lock());
        return position_ < item_->Element()->Children.size();
    }
    std::u16string GetName() override {
        MutexGuard guard(Lock());
        return IsValid() ? Current()->GetAttribute(kNameAttribute) : std::u16string();
    }
    ItemSort GetSort() override {
        MutexGuard guard(Lock());
        return IsValid() && Current()->Name == kValueElement ? VALUE : KEY;
    }
    Error Open(std::unique_ptr<Item>& item) override {
        MutexGuard guard(Lock());
        if (!IsValid()) return MakeRegistryError(RegistryErrorCode::DeletedItems, ERROR_LOCATION());
        item = std::make_unique<TagItem>(Current(), item_->GetHive(), item_->Depth() + 1);
        return {};
    }
    Error CheckDelete() override {
        MutexGuard guard(Lock());
        if (IsValid()) return {};
        return MakeRegistryError(RegistryErrorCode::RemoveTagFailed, ERROR_LOCATION());
    }
    Error Delete() override {
        MutexGuard guard(Lock());
        item_->GetHive()->SetModified();
        // The cursor then stands on the child that followed.
        std::unique_ptr<xml_tag> removed =
            IsValid() ? item_->Element()->RemoveChild(Current()) : nullptr;
        if (!removed)
            return MakeRegistryError(RegistryErrorCode::RemoveTagFailed, ERROR_LOCATION());
        return {};
    }

  private:
    Mutex& Lock() const noexcept { return item_->GetHive()->Lock(); }
    xml_tag* Current() const { return item_->Element()->Children[position_].get(); }

    TagItem* item_;
    size_t position_ = 0;
};

class TagItem::Props final : public ItemProps {
  public:
    explicit Props(TagItem* item) : item_(item) {}

    std::u16string GetAttribute(const std::u16string& name) override {
        MutexGuard guard(Lock());
        return item_->Element()->GetAttribute(NarrowName(name));
    }
    void SetAttribute(const std::u16string& name, const std::u16string& value) override {
        MutexGuard guard(Lock());
        item_->Element()->SetAttribute(NarrowName(name), value);
        item_->GetHive()->SetModified();
    }
    std::u16string GetText() override {
        MutexGuard guard(Lock());
        const xml_tag* element = item_->Element();
        return element->Text.empty() ? std::u16string() : element->Text.front();
    }
    void SetText(const std::u16string& text) override {
        MutexGuard guard(Lock());
        xml_tag* element = item_->Element();
        if (element->Text.empty())
            element->Text.push_back(text);
        else
            element->Text.front() = text;
        item_->GetHive()->SetModified();
    }

  private:
    Mutex& Lock() const noexcept { return item_->GetHive()->Lock(); }

    TagItem* item_;
};

std::unique_ptr<ItemIterator> TagItem::GetIterator() {
    return std::make_unique<Iterator>(this);
}

std::unique_ptr<ItemProps> TagItem::GetProps() {
    return std::make_unique<Props>(this);
}

// ---- merge -----------------------------------------------------------------------------------

// One name's element in each of the three documents (null where it is absent).
struct MergeItem {
    const xml_tag* OriginalData = nullptr;
    const xml_tag* NewData = nullptr;
    const xml_tag* OnDiskData = nullptr;
    bool key = false;
};

// Names compare by code units, so the order is the written order.
using MergeItems = std::map<std::u16string, MergeItem>;

void CollectMergeItems(const xml_tag* element, const std::string& elementName,
                       const xml_tag* MergeItem::*slot, MergeItems& items) {
    if (!element) return;
    for (const auto& child : element->Children) {
        if (child->Name != elementName) continue;
        auto name = child->Attributes.find(kNameAttribute);
        if (name == child->Attributes.end()) continue;
        MergeItem& item = items[name->second];
        item.*slot = child.get();
        item.key = elementName == kKeyElement;
    }
}

MergeItems CollectMergeItems(const xml_tag* read, const xml_tag* working, const xml_tag* disk,
                             const std::string& elementName) {
    MergeItems items;
    CollectMergeItems(read, elementName, &MergeItem::OriginalData, items);
    CollectMergeItems(working, elementName, &MergeItem::NewData, items);
    CollectMergeItems(disk, elementName, &MergeItem::OnDiskData, items);
    return items;
}

// Which of the three elements the result takes, or null for none.
const xml_tag* SelectMergeData(const MergeItem& item) {
    if (!item.OriginalData && !item.NewData && !item.OnDiskData)
        Common::AssertionFailed(
            "item.OriginalData != 0 || item.NewData != 0 || item.OnDiskData != 0", __FILE__,
            __LINE__);
    if (!item.OriginalData) return item.NewData ? item.NewData : item.OnDiskData;
    // Deleted here, or deleted by another writer since the file was read.
    if (!item.NewData || !item.OnDiskData) return nullptr;
    return item.key ? item.OnDiskData : item.NewData;
}

void MergeXmlData(const xml_tag* read, const xml_tag* working, const xml_tag* disk,
                  xml_tag& result) {
    const MergeItems values = CollectMergeItems(read, working, disk, kValueElement);
    const MergeItems keys = CollectMergeItems(read, working, disk, kKeyElement);
    for (const auto& [name, item] : values) {
        const xml_tag* chosen = SelectMergeData(item);
        if (!chosen) continue;
        auto value = std::make_unique<xml_tag>(kValueElement);
        value->SetAttribute(kNameAttribute, name);
        value->SetAttribute(kTypeAttribute, chosen->GetAttribute(kTypeAttribute));
        value->Text.front() = chosen->Text.empty() ? std::u16string() : chosen->Text.front();
        result.AddChild(result.Text.size(), std::move(value));
    }
    for (const auto& [name, item] : keys) {
        if (!SelectMergeData(item)) continue;
        auto key = std::make_unique<xml_tag>(kKeyElement);
        key->SetAttribute(kNameAttribute, name);
        MergeXmlData(item.OriginalData, item.NewData, item.OnDiskData, *key);
        result.AddChild(result.Text.size(), std::move(key));
    }
}

// ---- the file --------------------------------------------------------------------------------

// The document in the file, or null when it does not parse or cannot be read (the file's own
// error then tells which).
std::unique_ptr<xml_tag> LoadXmlData(ri_file& file) {
    file.Rewind();
    std::unique_ptr<xml_tag> document;
    int32_t line = 0;
    int32_t column = 0;
    if (!LoadXml(document, file, line, column)) return nullptr;
    return document;
}

// True when the file's last error is a failed read rather than the end of a truncated document.
bool ReadFailed(const file_object& file) {
    return file.Bad() && file.LastError().Code() != FileErrorCode::EndOfFile;
}

// The error a file object holds, or the fallback code when it holds none.
Error ErrorOr(file_object& file, FileErrorCode fallback, ErrorLocation location) {
    Error error = file.TakeError();
    return error.IsSuccess() ? MakeFileError(fallback, location) : error;
}

class FileItem final : public Item, public Hive {
  public:
    FileItem(std::u16string name, std::unique_ptr<FileAccessor> accessor)
        : name_(std::move(name)), accessor_(std::move(accessor)) {
        Load();
        root_ = std::make_unique<TagItem>(current_.get(), this, 1);
    }

    ~FileItem() override {
        // Only what an operation could not write is still unwritten here, and no caller is
        // left to hear of a failure: the file then keeps what it had.
        MutexGuard guard(lock_);
        if (modified_ && !deleted_) static_cast<void>(WriteBack());
    }

    std::unique_ptr<ItemIterator> GetIterator() override { return root_->GetIterator(); }
    std::unique_ptr<ItemProps> GetProps() override { return root_->GetProps(); }
    void MarkDeleted() override {
        MutexGuard guard(lock_);
        deleted_ = true;
    }
    // A new hive taken back is never written; a failed write removed the empty file it made.
    void UndoCreate() override { MarkDeleted(); }
    Error CreateSubitem(ItemSort sort, const std::u16string& name,
                        std::unique_ptr<Item>& item) override {
        return root_->CreateSubitem(sort, name, item);
    }
    Error CheckNesting(uint32_t levels) override { return root_->CheckNesting(levels); }
    Error Flush() override {
        MutexGuard guard(lock_);
        if (!modified_ || deleted_) return {};
        return WriteBack();
    }

  private:
    void Load() {
        std::unique_ptr<ri_file> file;
        const Error error = accessor_ ? accessor_->OpenForRead(file) : Error();
        if (file && file->Size() == 0 && !file->Bad()) {
            // What a writer killed before its first rename leaves: the key was never made.
            modified_ = true;
        } else if (file) {
            current_ = LoadXmlData(*file);
            if (current_) original_ = std::make_unique<xml_tag>(*current_);
        } else if (error.Code() == FileErrorCode::NotFound) {
            modified_ = true;  // a new key: its file is made by the first write
        }
        // A file that is there but cannot be read or does not parse (damaged, or not a hive at
        // all) is left as it is by a reader: the key then has no entries, and only a change
        // made to it replaces the file, keeping the old one beside it (WriteBack).
        if (!current_) {
            current_ = std::make_unique<xml_tag>(kRootElement);
            current_->SetAttribute(kNameAttribute, name_);
        }
        if (current_->GetAttribute(kNameAttribute) != name_)
            Common::AssertionFailed("CurrentXmlData->getString(ATTR_NAME, String()) == name",
                                    __FILE__, __LINE__);
    }

    // Merges this instance's changes into the file as it is now and puts the result in its
    // place; called with lock_ held. The error of the step that failed, the file then keeping
    // what it had and the changes staying unwritten.
    Error WriteBack() {
        if (!accessor_) return {};
        try {
            Error error = TryWriteBack();
            if (!error.IsSuccess()) return error;
        } catch (const std::bad_alloc&) {
            return Error::FromRecord(GetOutOfMemoryErrorRecord());
        }
        modified_ = false;
        // What is on disk now is what this instance knows: a later write counts entries from
        // here on as its own or as other writers' changes.
        original_ = std::make_unique<xml_tag>(*current_);
        return {};
    }

    Error TryWriteBack() {
        // The exclusive lock is held from here until the new copy is in place, so no other
        // writer's change falls between the read of the disk copy and the rename.
        std::unique_ptr<rio_file> file;
        Error error = accessor_->OpenForWrite(file);
        if (!error.IsSuccess()) return error;
        if (!file) return MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION());
        error = ReplaceLocked(*file);
        // A hive this write was to make does not stay behind empty, listed as a key.
        if (!error.IsSuccess()) accessor_->DiscardEmptyFile();
        return error;
    }

    // The write with the file's exclusive lock held.
    Error ReplaceLocked(rio_file& lockedFile) {
        rio_file* file = &lockedFile;
        Error error;
        std::unique_ptr<xml_tag> disk = LoadXmlData(*file);
        if (!disk) {
            // A file that cannot be read now is left alone rather than replaced unseen.
            if (ReadFailed(*file)) return ErrorOr(*file, FileErrorCode::ReadFailed, ERROR_LOCATION());
            file->SetError(Error());
            // One that does not parse is kept beside its replacement, so nothing is lost.
            if (file->SeekEnd(0) > 0) {
                error = accessor_->KeepDamagedCopy();
                if (!error.IsSuccess()) return error;
            }
        }

        auto result = std::make_unique<xml_tag>(kRootElement);
        result->SetAttribute(kNameAttribute, name_);
        MergeXmlData(original_.get(), current_.get(), disk.get(), *result);
        disk.reset();

        std::unique_ptr<MemoryFile> memFile = MemoryFile::Create();
        if (!memFile) return MakeFileError(FileErrorCode::NoMemory, ERROR_LOCATION());
        SaveXml(result, *memFile, kXmlSystemFlags);
        const uint8_t* dataPtr = memFile->GetData();
        const int64_t size = memFile->Size();
        if (!dataPtr || memFile->Bad())
            return ErrorOr(*memFile, FileErrorCode::NoMemory, ERROR_LOCATION());

        std::unique_ptr<ro_file> tmpFile;
        error = accessor_->CreateTempCopy(tmpFile);
        if (!error.IsSuccess()) return error;
        if (!tmpFile) return MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION());
        Write(*tmpFile, dataPtr, static_cast<uint64_t>(size));
        tmpFile->Truncate(size);
        tmpFile->Flush();
        if (tmpFile->Bad()) {
            error = tmpFile->TakeError();
            // A partial copy would fill the disk and is of use to no one.
            tmpFile.reset();
            accessor_->DiscardTempCopy();
            return error;
        }
        tmpFile.reset();
        error = accessor_->CommitTempCopy();
        if (!error.IsSuccess()) accessor_->DiscardTempCopy();
        return error;
    }

    std::u16string name_;
    std::unique_ptr<FileAccessor> accessor_;
    std::unique_ptr<xml_tag> original_;  // the file as this instance last read or wrote it
    std::unique_ptr<xml_tag> current_;   // what this instance reads and changes
    std::unique_ptr<TagItem> root_;
    bool deleted_ = false;  // guarded by lock_
};

}  // namespace

Error CheckNewHiveNesting(uint32_t levels) {
    return CheckDepth(1, levels - (levels > 0 ? 1 : 0));
}

std::unique_ptr<Item> CreateFileItem(const std::u16string& name,
                                     std::unique_ptr<FileAccessor> accessor) {
    try {
        return std::make_unique<FileItem>(name, std::move(accessor));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace Common::Registry
