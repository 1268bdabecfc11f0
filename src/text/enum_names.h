#pragma once

// Names of enumeration values, from tables built out of the enumeration's declaration texts
// ("Name", "Name = 7", "Name=7"): a value turns into the name of its first entry, and a value
// without an entry is an error (0x10073) that carries the value and the enumeration's name.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace Processor {

// The error code of a value without a name.
inline constexpr uint32_t kEnumValueErrorCode = 0x10073;

// One name of an enumeration and its value.
struct EnumEntry {
    std::string name;
    int32_t value = 0;
};

// An enumeration's name table: its entries (owned by the declaring module) and its name.
class EnumDescriptor {
  public:
    // Refers to `count` entries from `entries` (which must outlive the descriptor) and keeps
    // the enumeration's name (null: none).
    EnumDescriptor(const EnumEntry* entries, int32_t count, const char* name);

    // The entries and their number.
    const EnumEntry* Entries() const noexcept { return entries_; }
    int32_t Count() const noexcept { return count_; }
    // The enumeration's name, or null.
    const char* Name() const noexcept { return hasName_ ? name_.c_str() : nullptr; }

  private:
    const EnumEntry* entries_;
    int32_t count_;
    std::string name_;
    bool hasName_;
};

// The name of a declaration text: everything before the first NUL, tab, space or "=".
std::string ReadEnumName(const char* text);
// Finds the explicit value of a declaration: the decimal number at the first digit after the
// name (a sign before it is not read). Returns false, value untouched, when there is no digit.
bool ParseEnumValueText(const char* text, int32_t& value);
// The value of a declaration: its explicit value, else the counter; the counter becomes the
// value plus one, so names without values count on from the last explicit one.
int32_t ReadEnumValue(const char* text, int32_t& counter);
// Fills the entry with the declaration's name and value (counting as ReadEnumValue does).
void ParseEnumEntry(EnumEntry& entry, const char* text, int32_t& counter);
// The entries of a list of declarations, in order, with one counter starting at 0.
std::vector<EnumEntry> ParseEnumDeclarations(const char* const* declarations, int32_t count);

// The name of the first entry, in table order, whose value is `value`. Throws Common::Error
// 0x10073 (StringParam "ErrorValue": the value in decimal, "EnumTypeName": the enumeration's
// name) when no entry has it.
std::string ToString(const EnumDescriptor& descriptor, int32_t value);

// The name table of the variant type codes (enumeration "Type": "TDate" 0 to "TEmpty" 13),
// built on first use.
const EnumDescriptor& GetVariantTypeNames();

}  // namespace Processor
