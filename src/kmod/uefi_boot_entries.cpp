/*
 * Reads, edits and writes UEFI boot entries and the BootOrder list. An entry begins as a bare
 * number; Obtain opens its variable on first need and splits the content into the load option and
 * the optional data behind it. The setters change this copy in memory, and Commit joins both parts
 * and writes them, while settled_ keeps a later Obtain from reading over such changes. The boot
 * order keeps its entries in a list that LoadOrder fills once and that Insert and Remove write
 * back whole.
 */
#include "kmod/uefi_boot_entries.h"

#include <algorithm>
#include <utility>

#include "core/placeholders.h"
#include "kmod/uefi_bytes.h"

namespace Uefi {
namespace {

constexpr char16_t kBootOrderName[] = u"BootOrder";

std::u16string DecimalNumber(uint16_t number) {
    char16_t buffer[8] = {};
    Common::FormatDecimal16W(buffer, number, Common::kNumTerminate);
    return buffer;
}

// Appends "(", each entry's number and a blank, then ")".
void AppendNumbers(const BootEntryList& entries, std::u16string& out) {
    out += u'(';
    // Entries 1 and 16 come out as "(1 16 )".
    for (const auto& entry : entries) out += DecimalNumber(entry->GetNumber()) + u' ';
    out += u')';
}

// A new entry of the smallest boot number no listed entry has, once the list is there
// (listError empty); kErrorCreateNew with listError as cause, or when every number is taken.
Common::Error CreateNew(const Common::Error& listError, const BootEntryList& entries,
                        std::shared_ptr<BootEntry>& entry) {
    if (!listError.IsSuccess())
        return WithCause(Common::Error(kErrorCreateNew, ERROR_LOCATION()), listError);
    uint16_t number = 0;
    if (!FindFreeBootNumber(entries, number)) return Common::Error(kErrorCreateNew, ERROR_LOCATION());
    // The number is not reserved until the entry is in the list, so two calls in a row give the
    // same one.
    return CreateBootEntry(number, entry);
}

}  // namespace

// Marks the used numbers in a table of 65536 flags and takes the first free one: with 0, 1 and 3
// in the list that is 2. On false, number is left as it was.
bool FindFreeBootNumber(const BootEntryList& entries, uint16_t& number) {
    std::vector<bool> taken(0x10000, false);
    for (const auto& entry : entries) taken[entry->GetNumber()] = true;
    const auto free = std::find(taken.begin(), taken.end(), false);
    if (free == taken.end()) return false;
    number = static_cast<uint16_t>(free - taken.begin());
    return true;
}

std::vector<uint16_t> ParseBootOrderData(const uint8_t* data, size_t size) {
    std::vector<uint16_t> numbers;
    // Bytes 01 00 10 00 give 1 and 16. The form i + 1 < size drops a lone last byte and, unlike
    // size - 1, does not wrap round when size is 0.
    for (size_t i = 0; i + 1 < size; i += 2)
        numbers.push_back(static_cast<uint16_t>(LoadLittleEndian(data + i, 2)));
    return numbers;
}

std::vector<uint8_t> MakeBootOrderData(const std::vector<uint16_t>& numbers) {
    std::vector<uint8_t> data;
    for (uint16_t number : numbers) AppendLittleEndian(data, number, 2);
    return data;
}

// Does not touch the firmware. The empty text leaves the spelling of the variable's name to be
// found when it is first opened.
Common::Error CreateBootEntry(uint16_t number, std::shared_ptr<BootEntry>& entry) {
    entry = std::make_shared<BootEntryImpl>(number, std::u16string());
    return Common::Error();
}

Common::Error CreateBootOrder(std::shared_ptr<BootOrder>& order) {
    auto created = std::make_shared<BootOrderImpl>();
    // Handed out before loading, so the caller has the object even when an error is returned;
    // loaded_ is then still false and the next LoadOrder tries again.
    order = created;
    return created->LoadOrder();
}

// ---- boot entries ------------------------------------------------------------------------------

BootEntryImpl::BootEntryImpl(uint16_t number, std::u16string numberText)
    : loadOptions_(std::make_shared<LoadOptionsImpl>()),
      number_(number),
      numberText_(std::move(numberText)) {}

// Gives the spelling to try after the current one: first the formatted hex number, then its
// lower-case form if that differs, then nothing. "001A" is followed by "001a", while "0012" has no
// second spelling.
std::u16string BootEntryImpl::NextNumberText() const {
    if (numberText_.empty()) {
        char16_t buffer[8] = {};
        Common::FormatHex16W(buffer, number_, Common::kNumTerminate);
        return buffer;
    }
    std::u16string lower = numberText_;
    for (char16_t& unit : lower)
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    return lower == numberText_ ? std::u16string() : lower;
}

std::u16string BootEntryImpl::GetVariableName() {
    if (numberText_.empty()) numberText_ = NextNumberText();
    return u"Boot" + numberText_;
}

Common::Error BootEntryImpl::OpenVariable(const uint8_t*& data, size_t& size) {
    // Tries one spelling after another until the answer is something other than not found. When
    // none is left, numberText_ is empty again, so a later Commit starts from the first spelling;
    // variable_ stays set, which VariableMissing relies on.
    for (;;) {
        variable_ = CreateVariable(kEfiGlobalVariableGuid, GetVariableName(), 0,
                                   kNewVariableAttributes);
        Common::Error error = ReadVariable(*variable_, data, size);
        if (error.Code() != kErrorNotFound) return error;
        numberText_ = NextNumberText();
        if (numberText_.empty()) return error;
    }
}

// Tells a variable that is not there from one that could not be read or parsed. False before the
// first open.
bool BootEntryImpl::VariableMissing() {
    return variable_ && !VariableExists(*variable_);
}

Common::Error BootEntryImpl::Obtain() {
    const uint8_t* data = nullptr;
    size_t size = 0;
    const bool opened = !variable_;
    if (opened) {
        Common::Error error = OpenVariable(data, size);
        if (!error.IsSuccess()) return error;
    }
    // Parsed before, or changed by the caller: reading the variable again would put back what
    // the caller replaced (an option without nodes, or data a failed write left in memory).
    if (settled_ || !loadOptions_->Nodes().empty()) return Common::Error();
    if (!opened) {
        Common::Error error = ReadVariable(*variable_, data, size);
        if (!error.IsSuccess()) return error;
    }
    DataCursor cursor(data, size);
    // Filled apart from loadOptions_, so a malformed variable leaves the entry's present option
    // untouched.
    auto parsed = std::make_shared<LoadOptionsImpl>();
    Common::Error error = parsed->Fill(cursor);
    if (!error.IsSuccess()) return error;
    // What the load option did not use up is the optional data; max turns a negative rest into
    // none.
    optionalData_.assign(cursor.Position(), cursor.Position() + std::max(cursor.Left(), 0));
    loadOptions_ = std::move(parsed);
    settled_ = true;
    return error;
}

// Serves callers about to set something: an entry without a variable is a valid start for them,
// while other errors pass through.
Common::Error BootEntryImpl::ObtainIfExists() {
    Common::Error error = Obtain();
    if (!error.IsSuccess() && VariableMissing()) return Common::Error();
    return error;
}

// The source has to be readable or already set in memory, while the target may still lack a
// variable. Nothing is written: the target keeps its number and needs a Commit.
Common::Error BootEntryImpl::CloneData(const std::shared_ptr<BootEntry>& target) {
    if (!Obtain().IsSuccess()) return Common::Error(kErrorClone, ERROR_LOCATION());
    auto* other = dynamic_cast<BootEntryImpl*>(target.get());
    if (!other || !other->ObtainIfExists().IsSuccess())
        return Common::Error(kErrorClone, ERROR_LOCATION());
    other->loadOptions_ = std::make_shared<LoadOptionsImpl>(*loadOptions_);
    other->optionalData_ = optionalData_;
    other->settled_ = true;
    return Common::Error();
}

Common::Error BootEntryImpl::GetOptionalData(std::vector<uint8_t>& data) {
    Common::Error error = Obtain();
    if (error.IsSuccess()) data = optionalData_;
    return error;
}

Common::Error BootEntryImpl::SetOptionalData(const std::vector<uint8_t>& data) {
    Common::Error error = ObtainIfExists();
    if (!error.IsSuccess()) return error;
    optionalData_ = data;
    settled_ = true;
    return error;
}

Common::Error BootEntryImpl::GetLoadOptions(std::shared_ptr<LoadOptions>& options) {
    Common::Error error = Obtain();
    // A variable not yet in the firmware: the entry's own option, which starts empty and
    // holds what the caller has set so far.
    if (!error.IsSuccess() && VariableMissing()) error = Common::Error();
    if (!error.IsSuccess()) return error;
    // The caller gets the entry's own object, so its edits reach Commit without SetLoadOptions;
    // settled_ keeps a later Obtain from swapping it for a fresh parse.
    options = loadOptions_;
    settled_ = true;
    return error;
}

Common::Error BootEntryImpl::SetLoadOptions(const std::shared_ptr<LoadOptions>& options) {
    Common::Error error = ObtainIfExists();
    if (!error.IsSuccess()) return error;
    const auto* source = dynamic_cast<const LoadOptionsImpl*>(options.get());
    // Copied, so the entry does not share the caller's object. A null pointer or another
    // implementation leaves source null and gives an empty option.
    loadOptions_ = source ? std::make_shared<LoadOptionsImpl>(*source)
                          : std::make_shared<LoadOptionsImpl>();
    settled_ = true;
    return error;
}

// Opens the variable without parsing it, so an entry with malformed content can be deleted as
// well.
Common::Error BootEntryImpl::Delete() {
    if (!variable_) {
        const uint8_t* data = nullptr;
        size_t size = 0;
        Common::Error error = OpenVariable(data, size);
        if (!error.IsSuccess()) return error;
    }
    return RemoveVariable(*variable_);
}

Common::Error BootEntryImpl::Commit() {
    Common::Error error = Obtain();
    if (!error.IsSuccess() && !VariableMissing()) return error;
    // Checked before the variable is made or written, so an option that does not verify leaves the
    // firmware as it was.
    error = loadOptions_->Verify();
    if (!error.IsSuccess()) return WithCause(Common::Error(kErrorMalformed, ERROR_LOCATION()), error);
    // After a failed open the handle names the last spelling tried, so it is replaced by one for
    // the first.
    if (!variable_ || VariableMissing())
        variable_ = CreateVariable(kEfiGlobalVariableGuid, GetVariableName(), 0,
                                   kNewVariableAttributes);
    std::vector<uint8_t> content;
    loadOptions_->Serialize(content);
    content.insert(content.end(), optionalData_.begin(), optionalData_.end());
    return WriteVariable(*variable_, content.data(), content.size());
}

Common::Error BootEntryImpl::Dump(std::u16string& out) {
    // What the firmware holds, not this object's unsaved changes.
    std::shared_ptr<BootEntry> stored;
    CreateBootEntry(number_, stored);
    out += u"---- " + DecimalNumber(number_) + u" ----\r\n";
    std::shared_ptr<LoadOptions> options;
    Common::Error error = stored->GetLoadOptions(options);
    if (!error.IsSuccess()) return error;
    options->Dump(out);
    std::vector<uint8_t> raw;
    // An absent variable passes GetLoadOptions as an empty option and fails only here, when out
    // already holds the heading and that option's dump.
    error = stored->GetRawData(raw);
    if (!error.IsSuccess()) return error;
    if (!raw.empty()) {
        out += u"Hex dump\r\n";
        for (uint8_t byte : raw) {
            char16_t digits[4] = {};
            Common::FormatHex8W(digits, byte, Common::kNumTerminate);
            out += digits;
            out += u' ';
        }
    }
    out += u"\r\n";
    return Common::Error();
}

Common::Error BootEntryImpl::GetRawData(std::vector<uint8_t>& data) {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    Common::Error error = variable_ ? ReadVariable(*variable_, bytes, size) : OpenVariable(bytes, size);
    if (error.IsSuccess()) data.assign(bytes, bytes + size);
    return error;
}

bool BootEntryImpl::Exists() {
    // Called to set variable_; its error is ignored, because a variable that cannot be parsed
    // still exists.
    Obtain();
    return variable_ && VariableExists(*variable_);
}

BootEntryList BootEntryImpl::GetDuplicates() {
    BootEntryList duplicates;
    // Has to come first, as it settles numberText_ on the spelling found. If that is "001A" the
    // loop looks for "001a"; if it is "001a" there is no further spelling and the list stays
    // empty.
    if (!Exists()) return duplicates;
    for (std::u16string text = NextNumberText(); !text.empty();) {
        auto other = std::make_shared<BootEntryImpl>(number_, text);
        if (!other->Exists()) break;
        text = other->NextNumberText();
        duplicates.push_back(std::move(other));
    }
    return duplicates;
}

// ---- the boot order ----------------------------------------------------------------------------

Common::Error BootOrderImpl::LoadOrder() {
    if (loaded_) return Common::Error();
    variable_ = CreateVariable(kEfiGlobalVariableGuid, kBootOrderName, 0, 0);
    const uint8_t* data = nullptr;
    size_t size = 0;
    Common::Error error = ReadVariable(*variable_, data, size);
    // No BootOrder variable means an empty order, not a failure. Other errors leave loaded_ false,
    // so the next call reads again.
    if (error.Code() == kErrorNotFound) error = Common::Error();
    else if (!error.IsSuccess()) return error;
    for (uint16_t number : ParseBootOrderData(data, size))
        entries_.push_back(std::make_shared<BootEntryImpl>(number, std::u16string()));
    loaded_ = true;
    return error;
}

Common::Error BootOrderImpl::WriteOrder() {
    // LoadOrder makes its handle with attributes 0, so a variable that has to be created gets a
    // new handle with kNewVariableAttributes.
    if (!variable_ || !VariableExists(*variable_))
        variable_ = CreateVariable(kEfiGlobalVariableGuid, kBootOrderName, 0, kNewVariableAttributes);
    std::vector<uint16_t> numbers;
    for (const auto& entry : entries_) numbers.push_back(entry->GetNumber());
    const std::vector<uint8_t> data = MakeBootOrderData(numbers);
    return WriteVariable(*variable_, data.data(), data.size());
}

Common::Error BootOrderImpl::Dump(std::u16string& out) {
    Common::Error error = LoadOrder();
    if (error.IsSuccess()) AppendNumbers(entries_, out);
    return error;
}

Common::Error BootOrderImpl::CreateNew(std::shared_ptr<BootEntry>& entry) {
    // The qualified name picks the helper above and not this method. entries_ goes in by
    // reference, so the helper sees it loaded whatever order the arguments are evaluated in.
    return Uefi::CreateNew(LoadOrder(), entries_, entry);
}

// Changes the list in memory alone; the next successful Insert or Remove writes it out.
Common::Error BootOrderImpl::Erase(iterator position) {
    entries_.erase(position);
    return Common::Error();
}

Common::Error BootOrderImpl::Insert(iterator position, const std::shared_ptr<BootEntry>& entry) {
    // An order that did not load would be written from nothing: every entry the firmware
    // holds would be dropped, and a variable that failed to read carries no attributes.
    Common::Error error = LoadOrder();
    if (!error.IsSuccess()) return error;
    // Inserted before the older ones go, because position may point at one of them. Putting 3 at
    // the front of 1, 2, 3 gives 3, 1, 2.
    const auto inserted = entries_.insert(position, entry);
    const uint16_t number = entry->GetNumber();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it != inserted && (*it)->GetNumber() == number)
            it = entries_.erase(it);
        else
            ++it;
    }
    return WriteOrder();
}

Common::Error BootOrderImpl::Remove(const std::shared_ptr<BootEntry>& entry) {
    Common::Error error = LoadOrder();
    if (!error.IsSuccess()) return error;
    const uint16_t number = entry->GetNumber();
    entries_.remove_if([number](const auto& element) { return element->GetNumber() == number; });
    return WriteOrder();
}

// ---- the enumerator base -----------------------------------------------------------------------

BootEntriesEnumeratorImpl::~BootEntriesEnumeratorImpl() {
    entries_.clear();
}

Common::Error BootEntriesEnumeratorImpl::CreateNew(std::shared_ptr<BootEntry>& entry) {
    // The number is free among the enumerated entries here, not among those of the boot order.
    return Uefi::CreateNew(Obtain(), entries_, entry);
}

Common::Error BootEntriesEnumeratorImpl::Dump(std::u16string& out) {
    Common::Error error = Obtain();
    if (error.IsSuccess()) AppendNumbers(entries_, out);
    return error;
}

}  // namespace Uefi
