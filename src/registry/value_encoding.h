#pragma once

// How a registry value's data is kept in its element of a hive file: the "type" attribute names
// the alternative, and the element's text is the data's text form between double quotes:
//   TString            the text itself
//   TMultiString       the texts joined by line feeds (an empty list and a list of one empty
//                      text look alike, and so do a list ending in an empty text and the list
//                      without it; stored hives depend on this form, so it stays)
//   Tdword, Tqword     decimal digits
//   TBinaryValue       Base64 of the bytes, padded with "="
//   TTypedBinaryValue  the type code as 8 upper-case hexadecimal digits, ";", then the Base64
// Nothing inside the quotes is escaped; that is the XML writer's business.

#include <memory>
#include <string>

#include "core/error.h"
#include "registry/tree.h"
#include "registry/value_variant.h"

namespace Common::Registry {

// The code of a "type" attribute that names none of the six alternatives.
inline constexpr uint32_t kInvalidValueTypeError = 0xBE0063;

// The alternative's name, which is also its "type" attribute: "TString" ... "TTypedBinaryValue".
const char16_t* ValueTypeName(const RegistryValueVariant& value) noexcept;

// The text form of the data, without the quotes. Never fails.
std::u16string SerializeValueText(const RegistryValueVariant& value);

// The raw text of an element text: what lies strictly between its first and last double
// quote, or the whole text when it has fewer than two.
std::u16string UnquoteValueText(const std::u16string& elementText);

// Parses the raw text as the alternative the type names (exactly, letter case included) into
// value. 0xBE0063 for an unknown type and 0xBE0062 for a text that is not of the type's form,
// both with value unchanged.
Error Deserialize(const std::u16string& type, const std::u16string& raw,
                  RegistryValueVariant& value);

// Stores the data in the value's element (type attribute and quoted text), holding the value
// node's lock; 0xBE0062 when the value has been deleted, nothing changed.
Error SetValue(const std::shared_ptr<Node>& node, const RegistryValueVariant& value);

// Opens or creates the key at the path below key (null: key itself) and the value of that name
// in it and stores the data there, with one write of the hive file for all of it: the value
// reaches the disk with its data or not at all, and a failure leaves no key or value this call
// made. The error of the first failing step.
Error WriteValue(RegKeyImpl& key, const std::u16string* path, const std::u16string& name,
                 const RegistryValueVariant& value);

// Reads the value's element into value, holding the value node's lock; 0xBE0062 when the
// value has been deleted or its text does not parse, 0xBE0063 for an unknown type; value is
// unchanged on any failure.
Error GetValue(const std::shared_ptr<Node>& node, RegistryValueVariant& value);

}  // namespace Common::Registry
