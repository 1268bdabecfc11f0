// A registry value's stored text from any bytes: the first byte picks the type attribute (six
// names and one that is none), the rest is the element text in UTF-8. Whatever parses must come
// back unchanged through its text form, except multi-strings, whose text form cannot tell a
// final empty text from none.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text_conversion.h"
#include "registry/value_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char16_t* const kTypes[] = {u"TString", u"TMultiString", u"Tdword",
                                             u"Tqword",  u"TBinaryValue", u"TTypedBinaryValue",
                                             u"tdword"};
    if (size == 0) return 0;
    const std::u16string type = kTypes[data[0] % 7];
    std::u16string text;
    Common::Utf8ToUtf16(text, reinterpret_cast<const char*>(data + 1), size - 1);

    Common::RegistryValueVariant value;
    const Common::Error error =
        Common::Registry::Deserialize(type, Common::Registry::UnquoteValueText(text), value);
    if (!error.IsSuccess()) {
        if (!(value == Common::RegistryValueVariant())) __builtin_trap();
        return 0;
    }
    if (type != Common::Registry::ValueTypeName(value)) __builtin_trap();
    const std::u16string stored = Common::Registry::SerializeValueText(value);
    Common::RegistryValueVariant again;
    if (!Common::Registry::Deserialize(type, stored, again).IsSuccess()) __builtin_trap();
    if (value.index() != Common::kTMultiStringIndex && !(again == value)) __builtin_trap();
    return 0;
}
