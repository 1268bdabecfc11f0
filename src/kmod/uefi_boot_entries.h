#pragma once

// The UEFI boot manager's variables of the global namespace: one Boot#### variable per boot
// entry (a load option followed by the entry's optional data) and "BootOrder" (16-bit boot
// numbers, little-endian). Entries, the order and the enumerator base are reached through
// shared objects; every operation returns a Common::Error of facility 0x12F.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "kmod/uefi_load_options.h"
#include "kmod/uefi_variable.h"

namespace Uefi {

class BootEntry;
using BootEntryList = std::list<std::shared_ptr<BootEntry>>;

// One boot entry.
class BootEntry {
  public:
    virtual ~BootEntry() = default;
    // Copies this entry's load option and optional data into target (nothing is written);
    // kErrorClone when either cannot be obtained.
    virtual Common::Error CloneData(const std::shared_ptr<BootEntry>& target) = 0;
    // The optional data, after reading the entry.
    virtual Common::Error GetOptionalData(std::vector<uint8_t>& data) = 0;
    // Replaces the optional data (a missing variable is no error).
    virtual Common::Error SetOptionalData(const std::vector<uint8_t>& data) = 0;
    // The entry's own load option (shared, not copied); a fresh empty one when the variable
    // does not exist.
    virtual Common::Error GetLoadOptions(std::shared_ptr<LoadOptions>& options) = 0;
    // Makes the entry's load option a copy of options that shares its nodes.
    virtual Common::Error SetLoadOptions(const std::shared_ptr<LoadOptions>& options) = 0;
    // Removes the entry's variable from the firmware.
    virtual Common::Error Delete() = 0;
    // Verifies the load option (kErrorMalformed with the cause) and writes the variable, made
    // when it does not exist. The boot order is not touched.
    virtual Common::Error Commit() = 0;
    // Appends a dump of the entry as the firmware holds it.
    virtual Common::Error Dump(std::u16string& out) = 0;
    // The boot number.
    virtual uint16_t GetNumber() = 0;
    // The whole variable content.
    virtual Common::Error GetRawData(std::vector<uint8_t>& data) = 0;
    // True when the entry's variable exists in the firmware.
    virtual bool Exists() = 0;
    // Further existing variables of the same number under another number text (Boot000a
    // beside Boot000A).
    virtual BootEntryList GetDuplicates() = 0;
};

class BootEntryImpl final : public BootEntry {
  public:
    // An unopened entry: a fresh empty load option, no variable, no optional data.
    BootEntryImpl(uint16_t number, std::u16string numberText);

    Common::Error CloneData(const std::shared_ptr<BootEntry>& target) override;
    Common::Error GetOptionalData(std::vector<uint8_t>& data) override;
    Common::Error SetOptionalData(const std::vector<uint8_t>& data) override;
    Common::Error GetLoadOptions(std::shared_ptr<LoadOptions>& options) override;
    Common::Error SetLoadOptions(const std::shared_ptr<LoadOptions>& options) override;
    Common::Error Delete() override;
    Common::Error Commit() override;
    Common::Error Dump(std::u16string& out) override;
    uint16_t GetNumber() override { return number_; }
    Common::Error GetRawData(std::vector<uint8_t>& data) override;
    bool Exists() override;
    BootEntryList GetDuplicates() override;

  private:
    // Opens the variable and parses its load option unless the option is settled; the rest
    // is the optional data.
    Common::Error Obtain();
    // Obtain, with a missing variable counting as success.
    Common::Error ObtainIfExists();
    // "Boot" and the number text, settling an empty number text first.
    std::u16string GetVariableName();
    // Attaches the variable of the first number text that exists (upper-case digits, then
    // lower-case), or of the last one tried with kErrorNotFound.
    Common::Error OpenVariable(const uint8_t*& data, size_t& size);
    // The next number text to try: the upper-case digits for an empty text, else its
    // lower-case form, or empty when that is the same.
    std::u16string NextNumberText() const;
    // True when the entry has a variable that does not exist in the firmware.
    bool VariableMissing();

    std::shared_ptr<LoadOptionsImpl> loadOptions_;
    std::shared_ptr<Variable> variable_;
    std::vector<uint8_t> optionalData_;
    uint16_t number_;
    std::u16string numberText_;
    // The option and data are settled: parsed from the variable, or given by the caller.
    bool settled_ = false;
};

// The boot order.
class BootOrder {
  public:
    using iterator = BootEntryList::iterator;

    virtual ~BootOrder() = default;
    // Appends "(" and each number in decimal followed by a blank, then ")".
    virtual Common::Error Dump(std::u16string& out) = 0;
    // A new entry of the smallest number not in the order (neither inserted nor written);
    // kErrorCreateNew with the cause when the order cannot be loaded.
    virtual Common::Error CreateNew(std::shared_ptr<BootEntry>& entry) = 0;
    virtual iterator Begin() = 0;
    virtual iterator End() = 0;
    // Removes the element from the list in memory; always succeeds, nothing is written.
    virtual Common::Error Erase(iterator position) = 0;
    // Inserts entry before position, drops other elements of its number and writes the order.
    virtual Common::Error Insert(iterator position, const std::shared_ptr<BootEntry>& entry) = 0;
    // Loads the order, drops every element of the entry's number and writes it.
    virtual Common::Error Remove(const std::shared_ptr<BootEntry>& entry) = 0;
};

class BootOrderImpl final : public BootOrder {
  public:
    Common::Error Dump(std::u16string& out) override;
    Common::Error CreateNew(std::shared_ptr<BootEntry>& entry) override;
    iterator Begin() override { return entries_.begin(); }
    iterator End() override { return entries_.end(); }
    Common::Error Erase(iterator position) override;
    Common::Error Insert(iterator position, const std::shared_ptr<BootEntry>& entry) override;
    Common::Error Remove(const std::shared_ptr<BootEntry>& entry) override;

  private:
    friend Common::Error CreateBootOrder(std::shared_ptr<BootOrder>& order);

    // Reads "BootOrder" once (a missing variable is an empty order).
    Common::Error LoadOrder();
    // Writes the list's numbers as "BootOrder".
    Common::Error WriteOrder();

    std::shared_ptr<Variable> variable_;
    BootEntryList entries_;
    bool loaded_ = false;
};

// Every boot entry the firmware holds; Obtain is the Linux enumerators'.
class BootEntriesEnumerator {
  public:
    using iterator = BootEntryList::iterator;

    // A new entry of the smallest number no entry has; kErrorCreateNew with the cause when
    // the entries cannot be listed or every number is taken.
    virtual Common::Error CreateNew(std::shared_ptr<BootEntry>& entry) = 0;
    virtual ~BootEntriesEnumerator() = default;
    // Lists the entries and appends their numbers as BootOrder::Dump does.
    virtual Common::Error Dump(std::u16string& out) = 0;
    virtual iterator Begin() = 0;
    virtual iterator End() = 0;
    // Refills the list with one entry per existing Boot#### variable.
    virtual Common::Error Obtain() = 0;
};

class BootEntriesEnumeratorImpl : public BootEntriesEnumerator {
  public:
    Common::Error CreateNew(std::shared_ptr<BootEntry>& entry) override;
    ~BootEntriesEnumeratorImpl() override;
    Common::Error Dump(std::u16string& out) override;
    iterator Begin() override { return entries_.begin(); }
    iterator End() override { return entries_.end(); }

  protected:
    BootEntryList entries_;
};

// A new boot order, loaded: the error of the load (the order is set even when it failed).
Common::Error CreateBootOrder(std::shared_ptr<BootOrder>& order);

// A new unopened entry of the number; always succeeds.
Common::Error CreateBootEntry(uint16_t number, std::shared_ptr<BootEntry>& entry);

// The smallest boot number no entry of the list has; false when all 65,536 are taken (wrapping
// to 0 would overwrite Boot0000).
bool FindFreeBootNumber(const BootEntryList& entries, uint16_t& number);

// The numbers of "BootOrder" data (a trailing odd byte ignored).
std::vector<uint16_t> ParseBootOrderData(const uint8_t* data, size_t size);
// The "BootOrder" data of the numbers.
std::vector<uint8_t> MakeBootOrderData(const std::vector<uint16_t>& numbers);

}  // namespace Uefi
