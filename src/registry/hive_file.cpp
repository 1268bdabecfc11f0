#include "registry/hive_file.h"

#include <atomic>
#include <map>
#include <new>
#include <utility>

#include "core/assertion.h"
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

// Whether the item's document differs from its file; shared by every element item of it.
using ModifiedFlag = std::atomic<bool>;

class TagItem final : public Item {
  public:
    class Iterator;
    class Props;

    TagItem(xml_tag* element, ModifiedFlag* modified) : element_(element), modified_(modified) {}

    std::unique_ptr<ItemIterator> GetIterator() override;
    std::unique_ptr<ItemProps> GetProps() override;
    void MarkDeleted() override {}
    Error CreateSubitem(ItemSort sort, const std::u16string& name,
                        std::unique_ptr<Item>& item) override {
        auto child = std::make_unique<xml_tag>(sort == VALUE ? kValueElement : kKeyElement);
        child->SetAttribute(kNameAttribute, name);
        xml_tag* added = element_->AddChild(element_->Text.size(), std::move(child));
        modified_->store(true);
        item = std::make_unique<TagItem>(added, modified_);
        return {};
    }

    xml_tag* Element() const noexcept { return element_; }
    void SetModified() noexcept { modified_->store(true); }
    ModifiedFlag* Modified() const noexcept { return modified_; }

  private:
    xml_tag* element_;
    ModifiedFlag* modified_;
};

class TagItem::Iterator final : public ItemIterator {
  public:
    explicit Iterator(TagItem* item) : item_(item) {}

    void Next() override {
        if (IsValid()) ++position_;
    }
    bool IsValid() override { return position_ < item_->Element()->Children.size(); }
    std::u16string GetName() override {
        return IsValid() ? Current()->GetAttribute(kNameAttribute) : std::u16string();
    }
    ItemSort GetSort() override {
        return IsValid() && Current()->Name == kValueElement ? VALUE : KEY;
    }
    Error Open(std::unique_ptr<Item>& item) override {
        if (!IsValid()) return MakeRegistryError(RegistryErrorCode::DeletedItems, ERROR_LOCATION());
        item = std::make_unique<TagItem>(Current(), item_->Modified());
        return {};
    }
    Error Delete() override {
        item_->SetModified();
        // The cursor then stands on the child that followed.
        std::unique_ptr<xml_tag> removed =
            IsValid() ? item_->Element()->RemoveChild(Current()) : nullptr;
        if (!removed)
            return MakeRegistryError(RegistryErrorCode::RemoveTagFailed, ERROR_LOCATION());
        return {};
    }

  private:
    xml_tag* Current() const { return item_->Element()->Children[position_].get(); }

    TagItem* item_;
    size_t position_ = 0;
};

class TagItem::Props final : public ItemProps {
  public:
    explicit Props(TagItem* item) : item_(item) {}

    std::u16string GetAttribute(const std::u16string& name) override {
        return item_->Element()->GetAttribute(NarrowName(name));
    }
    void SetAttribute(const std::u16string& name, const std::u16string& value) override {
        item_->Element()->SetAttribute(NarrowName(name), value);
        item_->SetModified();
    }
    std::u16string GetText() override {
        const xml_tag* element = item_->Element();
        return element->Text.empty() ? std::u16string() : element->Text.front();
    }
    void SetText(const std::u16string& text) override {
        xml_tag* element = item_->Element();
        if (element->Text.empty())
            element->Text.push_back(text);
        else
            element->Text.front() = text;
        item_->SetModified();
    }

  private:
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

class FileItem final : public Item {
  public:
    FileItem(std::u16string name, std::unique_ptr<FileAccessor> accessor)
        : name_(std::move(name)), accessor_(std::move(accessor)) {
        Load();
        root_ = std::make_unique<TagItem>(current_.get(), &modified_);
    }

    ~FileItem() override {
        if (modified_.load() && !deleted_) {
            try {
                WriteBack();
            } catch (...) {
                // Memory ran out while merging: the file keeps what it had.
            }
        }
    }

    std::unique_ptr<ItemIterator> GetIterator() override { return root_->GetIterator(); }
    std::unique_ptr<ItemProps> GetProps() override { return root_->GetProps(); }
    void MarkDeleted() override { deleted_ = true; }
    Error CreateSubitem(ItemSort sort, const std::u16string& name,
                        std::unique_ptr<Item>& item) override {
        return root_->CreateSubitem(sort, name, item);
    }

  private:
    void Load() {
        std::unique_ptr<ri_file> file;
        const Error error = accessor_ ? accessor_->OpenForRead(file) : Error();
        if (file) {
            current_ = LoadXmlData(*file);
            if (current_)
                original_ = std::make_unique<xml_tag>(*current_);
            else if (!ReadFailed(*file))
                modified_ = true;  // there, but not XML: replaced at the end
        } else if (error.Code() == FileErrorCode::NotFound) {
            modified_ = true;  // a new key: its file is made at the end
        }
        // Any other failure (a directory, no access, no descriptors left) leaves the entry as it
        // is: the key then has no entries, and nothing is written for it unless changed.
        if (!current_) {
            current_ = std::make_unique<xml_tag>(kRootElement);
            current_->SetAttribute(kNameAttribute, name_);
        }
        if (current_->GetAttribute(kNameAttribute) != name_)
            Common::AssertionFailed("CurrentXmlData->getString(ATTR_NAME, String()) == name",
                                    __FILE__, __LINE__);
    }

    void WriteBack() {
        if (!accessor_) return;
        // The exclusive lock is held from here until the new copy is in place, so no other
        // writer's change falls between the read of the disk copy and the rename.
        std::unique_ptr<rio_file> file;
        if (!accessor_->OpenForWrite(file).IsSuccess() || !file) return;
        std::unique_ptr<xml_tag> disk = LoadXmlData(*file);
        // A file that cannot be read now is left alone rather than replaced without its content.
        if (!disk && ReadFailed(*file)) return;

        auto result = std::make_unique<xml_tag>(kRootElement);
        result->SetAttribute(kNameAttribute, name_);
        MergeXmlData(original_.get(), current_.get(), disk.get(), *result);
        disk.reset();

        std::unique_ptr<ro_file> tmpFile;
        accessor_->CreateTempCopy(tmpFile);
        if (!tmpFile) {
            Common::AssertionFailed("tmpFile.get()", __FILE__, __LINE__);
            return;
        }
        std::unique_ptr<MemoryFile> memFile = MemoryFile::Create();
        if (!memFile) {
            Common::AssertionFailed("memFile.get()", __FILE__, __LINE__);
            tmpFile.reset();
            accessor_->DiscardTempCopy();
            return;
        }
        SaveXml(result, *memFile, kXmlSystemFlags);
        const uint8_t* dataPtr = memFile->GetData();
        const int64_t size = memFile->Size();
        if (!dataPtr || memFile->Bad()) {
            Common::AssertionFailed("dataPtr", __FILE__, __LINE__);
            tmpFile.reset();
            accessor_->DiscardTempCopy();
            return;
        }

        tmpFile->Rewind();
        Write(*tmpFile, dataPtr, static_cast<uint64_t>(size));
        tmpFile->Truncate(size);
        tmpFile->Flush();
        if (tmpFile->Bad()) {
            Common::AssertionFailed("!\"tmpFile->Bad()\"", __FILE__, __LINE__);
            // A partial copy would fill the disk and list as a key of its own.
            tmpFile.reset();
            accessor_->DiscardTempCopy();
            return;
        }
        tmpFile.reset();
        if (!accessor_->CommitTempCopy().IsSuccess()) accessor_->DiscardTempCopy();
    }

    std::u16string name_;
    std::unique_ptr<FileAccessor> accessor_;
    std::unique_ptr<xml_tag> original_;  // the file as read; never changed
    std::unique_ptr<xml_tag> current_;   // what this instance reads and changes
    std::unique_ptr<TagItem> root_;
    bool deleted_ = false;
    ModifiedFlag modified_{false};
};

}  // namespace

std::unique_ptr<Item> CreateFileItem(const std::u16string& name,
                                     std::unique_ptr<FileAccessor> accessor) {
    try {
        return std::make_unique<FileItem>(name, std::move(accessor));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace Common::Registry
