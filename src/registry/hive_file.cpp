#include "registry/hive_file.h"

#include <algorithm>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/text_conversion.h"
#include "core/thread.h"
#include "files/memory_file.h"
#include "files/xml.h"
#include "files/xml_writer.h"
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

// How a child of the root was last written: where its text stands in the bytes the hive last
// wrote (or took from a kept parse), its place among the root's children there, and whether the
// element is exactly what the reader makes of that text.
struct WrittenText {
    size_t offset = 0;
    size_t length = 0;
    size_t index = 0;
    bool exact = false;
};
using WrittenTexts = std::unordered_map<const xml_tag*, WrittenText>;

// A child of the root as one write wrote it, in the written order: the element of the working
// copy it stands for (null when it came from another document) and its text in the bytes.
struct WrittenChild {
    const xml_tag* element = nullptr;
    size_t offset = 0;
    size_t length = 0;
    bool copied = false;  // the text was copied from the one written before
    // When copied, the entry of the text it was copied from, which the write then updates
    // without a second lookup (entries of an unordered map keep their place).
    WrittenText* copiedFrom = nullptr;
};

// A child element of one document with its name.
struct NamedChild {
    const std::u16string* name;
    const xml_tag* element;
};

// The named children of one document element, of each sort.
struct NamedChildren {
    std::vector<NamedChild> values;
    std::vector<NamedChild> keys;
};

// What the element items of one hive share: the lock over its working copy (taken after any
// node's lock, never before one), the flag of changes not yet written, and the write.
class Hive {
  public:
    virtual ~Hive() = default;
    // Writes the unwritten changes; the write's error.
    virtual Error Flush() = 0;

    Mutex& Lock() noexcept { return lock_; }
    // Notes a change of element (its attributes, text or children; an element about to be
    // removed counts as changed): the hive is modified, and the written text kept for the child
    // of the root around it is no longer its text. Unless keepsOrder (its text or an
    // attribute other than its name changed), the root's named children may have changed as
    // well. Returns nothing.
    void SetModified(const xml_tag* element, bool keepsOrder = false) {
        modified_ = true;
        untouched_ = false;
        if (!keepsOrder && (!element || !element->Parent || !element->Parent->Parent))
            rootOrderKnown_ = false;
        if (written_.empty() || !element) return;
        while (element->Parent && element->Parent->Parent) element = element->Parent;
        if (element->Parent) written_.erase(element);
    }
    bool Modified() const noexcept { return modified_; }
    // Puts back the flag as it was before a change that was taken back.
    void RestoreModified(bool modified) noexcept { modified_ = modified; }

  protected:
    Mutex lock_;
    bool modified_ = false;  // guarded by lock_
    // No change was made to the working copy since it was read.
    bool untouched_ = true;  // guarded by lock_
    // The text each child of the root was last written as, while it has not changed.
    WrittenTexts written_;  // guarded by lock_
    // The named children of the root in the order the merge takes them (CollectNamed), kept
    // from one write to the next while no child of the root is added, removed or given another
    // attribute: sorting 10,000 names at each write is most of its time.
    NamedChildren rootOrder_;      // guarded by lock_
    bool rootOrderKnown_ = false;  // guarded by lock_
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
        hive_->SetModified(element_);
        item = std::make_unique<TagItem>(added, hive_, depth_ + 1, wasModified);
        return {};
    }
    void UndoCreate() override {
        MutexGuard guard(hive_->Lock());
        if (withdrawn_ || !element_->Parent) return;
        hive_->SetModified(element_);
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
        item_->GetHive()->SetModified(IsValid() ? Current() : item_->Element());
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
        const std::string narrow = NarrowName(name);
        item_->Element()->SetAttribute(narrow, value);
        item_->GetHive()->SetModified(item_->Element(), narrow != kNameAttribute);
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
        item_->GetHive()->SetModified(element, true);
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

// ---- merge ----------------------------------------------------------------------------------

// One name's element in each of the three documents (null where it is absent).
struct MergeItem {
    const std::u16string* name = nullptr;
    const xml_tag* OriginalData = nullptr;
    const xml_tag* NewData = nullptr;
    const xml_tag* OnDiskData = nullptr;
    bool key = false;
};

// Vectors the merge of one level reuses for every element of that level, so a write allocates
// per level of nesting rather than per element.
struct MergeScratch {
    NamedChildren children[3];
    std::vector<MergeItem> values;
    std::vector<MergeItem> keys;
};

// Sorts named by name (code units, so the order is the written order) and keeps the last of
// equal names standing for them all.
void SortNamed(std::vector<NamedChild>& named) {
    // Documents this system wrote are sorted already and hold each name once, and new entries
    // come last: one pass of comparisons tells, and only other lists are reordered.
    bool sorted = true;
    bool unique = true;
    for (size_t i = 1; i < named.size() && sorted; ++i) {
        const int order = named[i - 1].name->compare(*named[i].name);
        sorted = order <= 0;
        unique = unique && order != 0;
    }
    if (sorted && unique) return;
    // The stable sort keeps equal names in document order, so the last of them wins.
    const auto byName = [](const NamedChild& a, const NamedChild& b) { return *a.name < *b.name; };
    if (!sorted) std::stable_sort(named.begin(), named.end(), byName);
    size_t kept = 0;
    for (size_t i = 0; i < named.size(); ++i) {
        if (kept > 0 && *named[kept - 1].name == *named[i].name)
            named[kept - 1] = named[i];
        else
            named[kept++] = named[i];
    }
    named.resize(kept);
}

// The "value" and the "key" children of element that have a "name", each sorted.
void CollectNamed(const xml_tag* element, NamedChildren& named) {
    named.values.clear();
    named.keys.clear();
    if (!element) return;
    for (const auto& child : element->Children) {
        std::vector<NamedChild>* sort = child->Name == kValueElement ? &named.values
                                        : child->Name == kKeyElement ? &named.keys
                                                                     : nullptr;
        if (!sort) continue;
        auto name = child->Attributes.find(kNameAttribute);
        if (name != child->Attributes.end()) sort->push_back({&name->second, child.get()});
    }
    SortNamed(named.values);
    SortNamed(named.keys);
}

// The entries of one sort of the three documents' lists, in name order.
void MergeNamed(const std::vector<NamedChild>* const (&lists)[3], bool key,
                std::vector<MergeItem>& items) {
    const xml_tag* MergeItem::*slots[3] = {&MergeItem::OriginalData, &MergeItem::NewData,
                                           &MergeItem::OnDiskData};
    items.clear();
    // As many entries as the longest list at least: a new instance's scratch starts empty, and
    // growing it by doubling at 10,000 keys copies it a dozen times.
    items.reserve(std::max({lists[0]->size(), lists[1]->size(), lists[2]->size()}));
    size_t at[3] = {0, 0, 0};
    for (;;) {
        const std::u16string* least = nullptr;
        for (int d = 0; d < 3; ++d) {
            const auto& list = *lists[d];
            if (at[d] < list.size() && (!least || *list[at[d]].name < *least))
                least = list[at[d]].name;
        }
        if (!least) return;
        MergeItem item;
        item.name = least;
        item.key = key;
        for (int d = 0; d < 3; ++d) {
            const auto& list = *lists[d];
            if (at[d] < list.size() && (list[at[d]].name == least || *list[at[d]].name == *least))
                item.*slots[d] = list[at[d]++].element;
        }
        items.push_back(item);
    }
}

// The value and key entries of the three elements, each in name order (CollectMergeItems).
// With workingNamed, the working element's named children are those already collected there.
void CollectMergeItems(const xml_tag* read, const xml_tag* working, const xml_tag* disk,
                       MergeScratch& scratch, const NamedChildren* workingNamed = nullptr) {
    const xml_tag* documents[3] = {read, working, disk};
    for (int d = 0; d < 3; ++d)
        if (d != 1 || !workingNamed) CollectNamed(documents[d], scratch.children[d]);
    const NamedChildren* named[3] = {&scratch.children[0],
                                     workingNamed ? workingNamed : &scratch.children[1],
                                     &scratch.children[2]};
    const std::vector<NamedChild>* const values[3] = {&named[0]->values, &named[1]->values,
                                                      &named[2]->values};
    const std::vector<NamedChild>* const keys[3] = {&named[0]->keys, &named[1]->keys,
                                                    &named[2]->keys};
    MergeNamed(values, false, scratch.values);
    MergeNamed(keys, true, scratch.keys);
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

// Writes the three-way merge of the documents straight in the written form, with no document
// of the result built in between: the text SaveXml gives for it with the system's flags.
class MergeWriter {
  public:
    explicit MergeWriter(std::string& out) : out_(out), children_(&unlisted_) {}

    // Whether the result took anything that only another writer's change explains: an entry
    // added on disk, or one of this copy dropped as deleted there.
    bool TookFromOthers() const noexcept { return tookFromOthers_; }

    // The document of the merge; the children of the root are listed in children as they are
    // written. With written (only when neither read nor disk is given, so each child of the
    // root is written as it stands) a child of the root that has a text there is copied from
    // source, the bytes that text stands in.
    // With rootOrder, the root's named children in working are those listed there when known
    // says so, and are listed there (known then set) when it does not.
    void Document(const std::u16string& name, const xml_tag* read, const xml_tag* working,
                  const xml_tag* disk, std::vector<WrittenChild>& children,
                  WrittenTexts* written = nullptr, const std::string* source = nullptr,
                  NamedChildren* rootOrder = nullptr, bool* known = nullptr) {
        written_ = read || disk || !source ? nullptr : written;
        source_ = source;
        children_ = &children;
        rootOrder_ = known ? rootOrder : nullptr;
        rootOrderKnown_ = known;
        out_ += "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<";
        out_ += kRootElement;
        Attribute(kNameAttribute, name);
        out_ += '>';
        rootOpened_ = out_.size();
        Children(read, working, disk, 0);
        out_ += "\r\n</";
        out_ += kRootElement;
        out_ += ">\r\n";
    }

    // Where the start tag of the root ends in the written bytes.
    size_t RootOpened() const noexcept { return rootOpened_; }

    // One child of the root written alone, as a document's write writes it. Returns nothing.
    void Entry(const xml_tag& element) {
        auto name = element.Attributes.find(kNameAttribute);
        if (name == element.Attributes.end()) return;
        MergeItem item;
        item.name = &name->second;
        item.NewData = &element;
        item.key = element.Name == kKeyElement;
        if (item.key)
            Key(item, 0);
        else
            Value(item, element);
    }

  private:
    // Copies the text written for a child of the root; the entry it was copied from, or null
    // when there is none.
    WrittenText* CopyWritten(const xml_tag* element) {
        if (!written_ || !element) return nullptr;
        auto kept = written_->find(element);
        if (kept == written_->end()) return nullptr;
        out_.append(*source_, kept->second.offset, kept->second.length);
        return &kept->second;
    }

    void Value(const MergeItem& item, const xml_tag& chosen) {
        out_ += '<';
        out_ += kValueElement;
        Attribute(kNameAttribute, *item.name);
        auto type = chosen.Attributes.find(kTypeAttribute);
        Attribute(kTypeAttribute, type == chosen.Attributes.end() ? kNoText : type->second);
        const std::u16string& text = chosen.Text.empty() ? kNoText : chosen.Text.front();
        if (text.empty()) {
            out_ += " />";
            return;
        }
        out_ += '>';
        AppendEscapedXml(out_, text, XmlEscapeMode::Text);
        out_ += "</";
        out_ += kValueElement;
        out_ += '>';
    }

    // The merged children of one element at level (the root is 0); false when there are none.
    bool Children(const xml_tag* read, const xml_tag* working, const xml_tag* disk, size_t level) {
        if (scratch_.size() <= level) scratch_.resize(level + 1);
        // Taken out while it is used: deeper levels may grow scratch_.
        MergeScratch scratch = std::move(scratch_[level]);
        const NamedChildren* workingNamed = nullptr;
        if (level == 0 && rootOrder_) {
            if (!*rootOrderKnown_) {
                CollectNamed(working, *rootOrder_);
                *rootOrderKnown_ = true;
            }
#ifndef NDEBUG
            // What the list kept from earlier writes stands for.
            NamedChildren now;
            CollectNamed(working, now);
            const auto same = [](const std::vector<NamedChild>& a,
                                 const std::vector<NamedChild>& b) {
                return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                                  [](const NamedChild& x, const NamedChild& y) {
                                      return x.name == y.name && x.element == y.element;
                                  });
            };
            if (!same(now.values, rootOrder_->values) || !same(now.keys, rootOrder_->keys))
                Common::AssertionFailed("the kept order of the root's children is current",
                                        __FILE__, __LINE__);
#endif
            workingNamed = rootOrder_;
        }
        CollectMergeItems(read, working, disk, scratch, workingNamed);
        bool any = false;
        for (const MergeItem& item : scratch.values) {
            const xml_tag* chosen = Choose(item);
            if (!chosen) continue;
            any = true;
            Break(level + 1);
            const size_t start = out_.size();
            WrittenText* copied = level == 0 ? CopyWritten(item.NewData) : nullptr;
            if (!copied) Value(item, *chosen);
            if (level == 0)
                children_->push_back(
                    {item.NewData, start, out_.size() - start, copied != nullptr, copied});
        }
        for (const MergeItem& item : scratch.keys) {
            if (!Choose(item)) continue;
            any = true;
            Break(level + 1);
            const size_t start = out_.size();
            WrittenText* copied = level == 0 ? CopyWritten(item.NewData) : nullptr;
            if (!copied) Key(item, level);
            if (level == 0)
                children_->push_back(
                    {item.NewData, start, out_.size() - start, copied != nullptr, copied});
        }
        scratch_[level] = std::move(scratch);
        return any;
    }

    // A key entry at level + 1 with everything below it.
    void Key(const MergeItem& item, size_t level) {
        out_ += '<';
        out_ += kKeyElement;
        Attribute(kNameAttribute, *item.name);
        out_ += '>';
        if (Children(item.OriginalData, item.NewData, item.OnDiskData, level + 1)) {
            Break(level + 1);
            out_ += "</";
            out_ += kKeyElement;
            out_ += '>';
        } else {
            out_.pop_back();
            out_ += " />";
        }
    }

    const xml_tag* Choose(const MergeItem& item) {
        const xml_tag* chosen = SelectMergeData(item);
        if (!item.OriginalData && !item.NewData && chosen) tookFromOthers_ = true;
        if (item.OriginalData && item.NewData && !item.OnDiskData) tookFromOthers_ = true;
        return chosen;
    }

    // The line break before a child at level, or before the end tag of an element at level - 1.
    void Break(size_t level) {
        out_ += "\r\n";
        out_.append(level, '\t');
    }

    void Attribute(const std::string& name, const std::u16string& value) {
        out_ += ' ';
        out_ += name;
        out_ += "=\"";
        AppendEscapedXml(out_, value, XmlEscapeMode::Attribute);
        out_ += '"';
    }

    static inline const std::u16string kNoText;

    std::string& out_;
    WrittenTexts* written_ = nullptr;
    const std::string* source_ = nullptr;
    std::vector<WrittenChild>* children_ = nullptr;
    std::vector<WrittenChild> unlisted_;  // the list of a writer used for Entry alone
    NamedChildren* rootOrder_ = nullptr;
    bool* rootOrderKnown_ = nullptr;
    size_t rootOpened_ = 0;
    std::vector<MergeScratch> scratch_;
    bool tookFromOthers_ = false;
};

// ---- the file --------------------------------------------------------------------------------

// The whole content of the file from its start into bytes; false when a read fails (the file's
// own error then tells which).
bool ReadWhole(ri_file& file, std::string& bytes) {
    file.Rewind();
    bytes.clear();
    const int64_t size = file.Size();
    if (file.Bad()) return false;
    bytes.resize(static_cast<size_t>(size > 0 ? size : 0));
    uint64_t count = 0;
    if (!bytes.empty()) file.Read(bytes.data(), bytes.size(), count);
    if (file.Bad()) return false;
    bytes.resize(count);
    // A file that grew since its size was taken is read to its end.
    char more[4096];
    do {
        file.Read(more, sizeof more, count);
        if (file.Bad()) return false;
        bytes.append(more, count);
    } while (count == sizeof more);
    return true;
}

// True when the file from its start holds exactly known, compared as it is read: a buffer of the
// file's size, filled and freed at every instance and every write, costs more than the
// comparison. False at the first difference and when a read fails (the file's own error then
// tells which).
bool HoldsExactly(ri_file& file, const std::string& known) {
    file.Rewind();
    char chunk[65536];
    size_t matched = 0;
    for (;;) {
        uint64_t count = 0;
        file.Read(chunk, sizeof chunk, count);
        if (file.Bad() || count > known.size() - matched ||
            known.compare(matched, count, chunk, count) != 0)
            return false;
        matched += count;
        if (count < sizeof chunk) return matched == known.size();
    }
}

// The document the bytes hold, or null when they do not parse.
std::unique_ptr<xml_tag> ParseXmlData(const std::string& bytes) {
    std::unique_ptr<MemoryFile> memory = MemoryFile::Create();
    if (!memory) throw std::bad_alloc();
    Write(*memory, bytes.data(), bytes.size());
    if (memory->Bad()) throw std::bad_alloc();
    memory->Rewind();
    std::unique_ptr<xml_tag> document;
    int32_t line = 0;
    int32_t column = 0;
    if (!LoadXml(document, *memory, line, column)) return nullptr;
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

// ---- the parses this process keeps ------------------------------------------------------------

// A hive's bytes and exactly the document the reader makes of them, kept when its instance
// goes, so that a later instance of this process finding the file holding these very bytes
// takes the document instead of parsing them again (the path helpers make an instance for
// every call). Bytes that differ in anything are parsed.
struct KeptParse {
    std::string bytes;
    std::unique_ptr<xml_tag> document;
    WrittenTexts written;                // the texts of document's children of the root in bytes
    std::vector<WrittenChild> children;  // those children in their order, when known
    size_t rootOpened = 0;               // where the start tag of the root ends in bytes
    NamedChildren order;                 // document's named children of the root, when known
    bool orderKnown = false;
};

// The kept parses by the hive's system path; a few hives at most, the last ones let go.
class KeptParses {
  public:
    // The parse kept for the file at identity, taken out (the caller uses it only when the file
    // still holds its bytes); false when there is none.
    bool Take(const std::string& identity, KeptParse& parse) {
        MutexGuard guard(lock_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->first != identity) continue;
            parse = std::move(it->second);
            kept_.erase(it);
            return true;
        }
        return false;
    }

    // Keeps the parse for the file at identity in place of an older one. Returns nothing.
    void Keep(const std::string& identity, KeptParse parse) {
        std::vector<std::pair<std::string, KeptParse>> dropped;  // freed outside the lock
        MutexGuard guard(lock_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->first != identity) continue;
            dropped.push_back(std::move(*it));
            kept_.erase(it);
            break;
        }
        if (kept_.size() >= kMaxKept) {
            dropped.push_back(std::move(kept_.front()));
            kept_.erase(kept_.begin());
        }
        kept_.emplace_back(identity, std::move(parse));
    }

  private:
    static constexpr size_t kMaxKept = 4;
    Mutex lock_;
    std::vector<std::pair<std::string, KeptParse>> kept_;  // guarded by lock_; oldest first
};

KeptParses& Kept() {
    static KeptParses* kept = new KeptParses();  // never destroyed: instances go at any time
    return *kept;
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
        try {
            KeepParse();
        } catch (const std::bad_alloc&) {
            // Then the next instance parses the file itself.
        }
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
        // A parse this process kept of the very bytes the file holds is taken as it is; the
        // bytes are then compared as they are read, never read into a buffer of their own.
        KeptParse kept;
        const std::string identity = file ? accessor_->Identity() : std::string();
        const bool reused =
            !identity.empty() && Kept().Take(identity, kept) && HoldsExactly(*file, kept.bytes);
        std::string bytes;
        const bool read = reused || (file && ReadWhole(*file, bytes));
        if (read && !reused && bytes.empty()) {
            // What a writer killed before its first rename leaves: the key was never made.
            modified_ = true;
        } else if (read) {
            if (reused) {
                bytes = std::move(kept.bytes);
                current_ = std::move(kept.document);
                written_ = std::move(kept.written);
                writtenChildren_ = std::move(kept.children);
                rootOpened_ = kept.rootOpened;
                rootOrder_ = std::move(kept.order);
                rootOrderKnown_ = kept.orderKnown;
            } else {
                current_ = ParseXmlData(bytes);
            }
            if (current_) {
                // The file as read is what later writes tell this copy's changes by.
                syncedBytes_ = std::move(bytes);
                base_ = Base::kSyncedBytes;
            }
        } else if (error.Code() == FileErrorCode::NotFound) {
            modified_ = true;  // a new key: its file is made by the first write
        }
        // A file that is there but cannot be read or does not parse (damaged, or not a hive at
        // all) is left as it is by a reader: the key then has no entries, and only a change
        // made to it replaces the file, keeping the old one beside it (WriteBack).
        if (!current_) {
            untouched_ = false;  // not what the file holds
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
    Error ReplaceLocked(rio_file& file) {
        // Only the file's bytes tell that no other writer replaced it since this instance last
        // read or wrote it: a replacement of the same size within the file system's timestamp
        // granularity can get the freed inode back, and so the same stamp. Reading is cheap;
        // parsing is what the comparison saves.
        std::string onDisk;
        bool unchanged = false;
        Error error = base_ == Base::kNone
                          ? ReadLocked(file, onDisk)
                          : ReadLockedUnlessSame(file, syncedBytes_, onDisk, unchanged);
        if (!error.IsSuccess()) return error;
        std::string bytes;
        bytes.reserve(syncedBytes_.size() + syncedBytes_.size() / 8 + 256);
        MergeWriter writer(bytes);
        std::vector<WrittenChild> children;
        children.reserve(current_->Children.size() + 1);
        if (unchanged && base_ == Base::kSyncedBytes) {
            // The file is as this instance last read or wrote it, and that was all it knew:
            // the merge is this copy as it stands.
            writer.Document(name_, nullptr, current_.get(), nullptr, children, &written_,
                            &syncedBytes_, &rootOrder_, &rootOrderKnown_);
        } else {
            const std::string& diskBytes = unchanged ? syncedBytes_ : onDisk;
            std::unique_ptr<xml_tag> disk = ParseXmlData(diskBytes);
            // A file that does not parse is kept beside its replacement.
            if (!disk && !diskBytes.empty()) {
                error = accessor_->KeepDamagedCopy();
                if (!error.IsSuccess()) return error;
            }
            std::unique_ptr<xml_tag> parsedBase;
            if (base_ == Base::kSyncedBytes) parsedBase = ParseXmlData(syncedBytes_);
            const xml_tag* base = base_ == Base::kTree ? baseTree_.get() : parsedBase.get();
            writer.Document(name_, base, current_.get(), disk.get(), children, nullptr, nullptr,
                            &rootOrder_, &rootOrderKnown_);
        }

        std::unique_ptr<ro_file> tmpFile;
        error = accessor_->CreateTempCopy(tmpFile);
        if (!error.IsSuccess()) return error;
        if (!tmpFile) return MakeFileError(FileErrorCode::CreateFailed, ERROR_LOCATION());
        Write(*tmpFile, bytes.data(), bytes.size());
        tmpFile->Truncate(static_cast<int64_t>(bytes.size()));
        tmpFile->Flush();
        if (tmpFile->Bad()) {
            error = tmpFile->TakeError();
            // A partial copy would fill the disk and is of use to no one.
            tmpFile.reset();
            accessor_->DiscardTempCopy();
            return error;
        }
        error = accessor_->CommitTempCopy();
        if (!error.IsSuccess()) {
            tmpFile.reset();
            accessor_->DiscardTempCopy();
            return error;
        }
        tmpFile.reset();
        NoteWritten(bytes, std::move(children), writer);
        syncedBytes_ = std::move(bytes);
        rootOpened_ = writer.RootOpened();
        if (writer.TookFromOthers()) {
            // The file now holds other writers' changes this copy does not: later writes tell
            // them apart by a copy of what this instance knew at this write.
            baseTree_ = std::make_unique<xml_tag>(*current_);
            base_ = Base::kTree;
        } else {
            baseTree_.reset();
            base_ = Base::kSyncedBytes;
        }
        return {};
    }

    // Notes the texts a write gave the children of the root (bytes, the file's new content):
    // while a child does not change, the next write copies its text. A child stays exactly
    // what the reader makes of its text when that text is the one it was read from. Returns
    // nothing.
    void NoteWritten(const std::string& bytes, std::vector<WrittenChild> children,
                     const MergeWriter& writer) {
        if (writer.TookFromOthers()) {
            // Texts of other writers' entries stand in the file: they are written anew.
            written_.clear();
            writtenChildren_.clear();
            return;
        }
        for (size_t i = 0; i < children.size(); ++i) {
            WrittenChild& child = children[i];
            if (!child.element) continue;
            if (child.copiedFrom) {
                // Its text unchanged, at the place this write gave it.
                WrittenText& text = *child.copiedFrom;
                text = {child.offset, child.length, i, text.exact};
                child.copiedFrom = nullptr;  // the list outlives this write's entries
                continue;
            }
            auto [entry, added] = written_.try_emplace(child.element);
            WrittenText& text = entry->second;
            const bool same =
                !added && (child.copied || (text.length == child.length &&
                                            syncedBytes_.compare(text.offset, text.length, bytes,
                                                                 child.offset, child.length) == 0));
            text = {child.offset, child.length, i, text.exact && same};
        }
        // A text this write did not refresh points into the old bytes: it goes.
        if (written_.size() > children.size()) {
            for (auto it = written_.begin(); it != written_.end();) {
                const size_t at = it->second.index;
                if (at < children.size() && children[at].element == it->first)
                    ++it;
                else
                    it = written_.erase(it);
            }
        }
        writtenChildren_ = std::move(children);
    }

    // Leaves this instance's document to a later instance of the process: exactly what the
    // reader makes of the file's bytes as this instance last wrote or read them. The children
    // of the root that are exactly their written text are taken as they are, the others are
    // read again from their text. Called as the instance goes; returns nothing.
    void KeepParse() {
        if (modified_ || deleted_ || base_ != Base::kSyncedBytes || !accessor_) return;
        const std::string identity = accessor_->Identity();
        if (identity.empty()) return;
        KeptParse kept;
        if (untouched_) {
            kept.document = std::move(current_);
        } else {
            kept.document = CanonicalDocument();
            if (!kept.document) return;
        }
        kept.bytes = std::move(syncedBytes_);
        kept.written = std::move(written_);
        kept.children = std::move(writtenChildren_);
        kept.rootOpened = rootOpened_;
        kept.orderKnown = rootOrderKnown_;
        if (rootOrderKnown_) kept.order = std::move(rootOrder_);
        rootOrderKnown_ = false;
        Kept().Keep(identity, std::move(kept));
    }

    // The document the reader makes of syncedBytes_, built from the working copy and the texts
    // of its last write; null when it cannot be built. The working copy gives up its children.
    std::unique_ptr<xml_tag> CanonicalDocument() {
        const size_t count = writtenChildren_.size();
        if (rootOpened_ == 0 || rootOpened_ > syncedBytes_.size()) return nullptr;
        std::vector<std::unique_ptr<xml_tag>> children(count);
        for (auto& child : current_->Children) {
            auto text = written_.find(child.get());
            if (text == written_.end()) continue;
            const size_t at = text->second.index;
            if (text->second.exact && at < count && writtenChildren_[at].element == child.get() &&
                !children[at]) {
                children[at] = std::move(child);
            } else {
                written_.erase(text);
            }
        }
        // The others are read again from their text, all in one document that starts as the
        // file does, so the root's attributes are read as well.
        std::string again = syncedBytes_.substr(0, rootOpened_);
        size_t missing = 0;
        for (size_t i = 0; i < count; ++i) {
            if (children[i]) continue;
            ++missing;
            again += "\r\n\t";
            again.append(syncedBytes_, writtenChildren_[i].offset, writtenChildren_[i].length);
        }
        again += "\r\n</";
        again += kRootElement;
        again += ">\r\n";
        std::unique_ptr<xml_tag> document = ParseXmlData(again);
        if (!document || document->Children.size() != missing) {
            for (auto& child : children)
                if (child) written_.erase(child.get());
            return nullptr;
        }
        size_t next = 0;
        for (size_t i = 0; i < count; ++i) {
            if (children[i]) continue;
            children[i] = std::move(document->Children[next++]);
            // Copied at later writes only when the writer gives that very text for it.
            std::string text;
            MergeWriter(text).Entry(*children[i]);
            const WrittenChild& written = writtenChildren_[i];
            if (syncedBytes_.compare(written.offset, written.length, text) == 0)
                written_[children[i].get()] = {written.offset, written.length, i, true};
        }
        document->Children = std::move(children);
        RemapRootOrder(*document);
        for (size_t i = 0; i < count; ++i) {
            document->Children[i]->Parent = document.get();
            writtenChildren_[i].element = document->Children[i].get();
        }
        // Between the children of the written form stand only line breaks and TABs, which the
        // reader drops.
        document->Text.assign(count + 1, std::u16string());
        return document;
    }

    // Makes the kept order of the root's children that of document, whose children stand for
    // those of writtenChildren_ one by one: a write lists its values and then its keys in that
    // order. The order is no longer known where they do not match. Returns nothing.
    void RemapRootOrder(const xml_tag& document) {
        if (!rootOrderKnown_) return;
        rootOrderKnown_ = false;
        const size_t count = writtenChildren_.size();
        if (rootOrder_.values.size() + rootOrder_.keys.size() != count) return;
        size_t at = 0;
        for (auto* list : {&rootOrder_.values, &rootOrder_.keys}) {
            for (NamedChild& named : *list) {
                const xml_tag* child = document.Children[at].get();
                if (named.element != writtenChildren_[at].element) return;
                if (named.element != child) {
                    auto name = child->Attributes.find(kNameAttribute);
                    if (name == child->Attributes.end() || name->second != *named.name) return;
                    named = {&name->second, child};
                }
                ++at;
            }
        }
        rootOrderKnown_ = true;
    }

    // The whole content of the locked file as it is now; the error of a read that fails (a file
    // that cannot be read now is left alone rather than replaced unseen).
    static Error ReadLocked(rio_file& file, std::string& bytes) {
        if (!ReadWhole(file, bytes)) {
            if (ReadFailed(file)) return ErrorOr(file, FileErrorCode::ReadFailed, ERROR_LOCATION());
            file.SetError(Error());
        }
        return {};
    }

    // As ReadLocked, comparing the file with known as it reads (HoldsExactly): when it holds
    // exactly those bytes, same is set and bytes left empty.
    static Error ReadLockedUnlessSame(rio_file& file, const std::string& known, std::string& bytes,
                                      bool& same) {
        bytes.clear();
        same = HoldsExactly(file, known);
        if (same) return {};
        // Read whole from its start, failures told as ReadLocked tells them.
        return ReadLocked(file, bytes);
    }

    std::u16string name_;
    std::unique_ptr<FileAccessor> accessor_;
    // What tells this instance's changes from other writers' at a write: nothing (the file
    // was never read), the entries of syncedBytes_, or those of baseTree_.
    enum class Base { kNone, kSyncedBytes, kTree };

    std::unique_ptr<xml_tag> current_;  // what this instance reads and changes
    std::string syncedBytes_;  // the file as this instance last read or wrote it (not kNone)
    // The children of the root in syncedBytes_ in their order, when known, and where the start
    // tag of the root ends there.
    std::vector<WrittenChild> writtenChildren_;
    size_t rootOpened_ = 0;
    Base base_ = Base::kNone;
    std::unique_ptr<xml_tag> baseTree_;  // what this instance knew at its last write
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
