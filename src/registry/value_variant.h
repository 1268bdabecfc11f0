#pragma once

// The data of a registry value: exactly one of six alternatives. Their order is fixed, because
// the index of the alternative is how the registry code tells them apart, and each
// alternative's name is the "type" attribute of the value in a hive file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace Common {

// Text.
using TString = std::u16string;
// An ordered list of texts.
using TMultiString = std::vector<std::u16string>;
// An unsigned 32-bit number.
using Tdword = uint32_t;
// An unsigned 64-bit number.
using Tqword = uint64_t;
// A byte string.
using TBinaryValue = std::vector<uint8_t>;
// A byte string with an unsigned 32-bit type code.
struct TTypedBinaryValue {
    uint32_t type = 0;
    std::vector<uint8_t> bytes;

    bool operator==(const TTypedBinaryValue&) const = default;
};

// A default-constructed variant holds an empty TString.
using RegistryValueVariant =
    std::variant<TString, TMultiString, Tdword, Tqword, TBinaryValue, TTypedBinaryValue>;

// The indexes of the alternatives (RegistryValueVariant::index()).
enum RegistryValueIndex : size_t {
    kTStringIndex = 0,
    kTMultiStringIndex = 1,
    kTdwordIndex = 2,
    kTqwordIndex = 3,
    kTBinaryValueIndex = 4,
    kTTypedBinaryValueIndex = 5,
};

// True with text replaced by the variant's text when it holds a TString; false, text
// unchanged, for every other alternative.
bool GetStringFromRegistryValue(const RegistryValueVariant& value, std::u16string& text);

}  // namespace Common
