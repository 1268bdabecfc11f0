#include "registry/value_encoding.h"

#include <array>
#include <functional>
#include <type_traits>
#include <utility>

#include "core/base64.h"
#include "core/catalogue.h"
#include "core/placeholders.h"
#include "registry/registry_error.h"

namespace Common {

bool GetStringFromRegistryValue(const RegistryValueVariant& value, std::u16string& text) {
    const TString* held = std::get_if<TString>(&value);
    if (!held) return false;
    text = *held;
    return true;
}

}  // namespace Common

namespace Common::Registry {
namespace {

// In the order of the variant's alternatives.
constexpr std::array<const char16_t*, 6> kTypeNames = {
    u"TString", u"TMultiString", u"Tdword", u"Tqword", u"TBinaryValue", u"TTypedBinaryValue"};

// The position of the type code's separator in a typed binary text.
constexpr size_t kTypedBinarySeparator = 8;

Error ReadFailed(ErrorLocation location) {
    return MakeRegistryError(RegistryErrorCode::ValueReadFailed, location);
}

std::u16string EncodeBase64(const std::vector<uint8_t>& bytes) {
    std::u16string text(Base64EncodedLength(bytes.size()), u'\0');
    Base64EncodeToUtf16(text.data(), bytes.data(), bytes.data() + bytes.size(), kBase64Alphabet,
                        true);
    return text;
}

// Strict Base64: padding required, white space skipped; false for anything else.
bool DecodeBase64(const char16_t* text, const char16_t* end, std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> decoded(static_cast<size_t>(end - text) * 3 / 4 + 3);
    const uint8_t* last =
        Base64DecodeFromUtf16(decoded.data(), text, end, kBase64DecodeTable.data());
    if (!last) return false;
    decoded.resize(static_cast<size_t>(last - decoded.data()));
    bytes = std::move(decoded);
    return true;
}

std::u16string JoinLines(const TMultiString& texts) {
    std::u16string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) joined.push_back(u'\n');
        joined += texts[i];
    }
    return joined;
}

// Every piece between line feeds is a text; a final line feed adds none; an empty text is one
// empty text.
TMultiString SplitLines(const std::u16string& raw) {
    TMultiString texts;
    size_t start = 0;
    for (;;) {
        const size_t feed = raw.find(u'\n', start);
        if (feed == std::u16string::npos) {
            texts.push_back(raw.substr(start));
            return texts;
        }
        texts.push_back(raw.substr(start, feed - start));
        start = feed + 1;
        if (start == raw.size()) return texts;
    }
}

bool IsCSpace(char16_t unit) {
    return unit == u' ' || (unit >= u'\t' && unit <= u'\r');
}

// One decimal number of `bits` bits: leading white space, an optional sign (minus gives the
// two's complement within the width), at least one digit, nothing after the digits. A unit
// outside ASCII fails rather than being read by its low byte, which would turn U+0131 into
// the digit 1.
bool ParseDecimal(const std::u16string& raw, unsigned bits, uint64_t& value) {
    const uint64_t max = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    size_t at = 0;
    while (at < raw.size() && IsCSpace(raw[at])) ++at;
    bool negative = false;
    if (at < raw.size() && (raw[at] == u'+' || raw[at] == u'-')) negative = raw[at++] == u'-';
    const size_t digits = at;
    uint64_t magnitude = 0;
    for (; at < raw.size() && raw[at] >= u'0' && raw[at] <= u'9'; ++at) {
        const unsigned digit = raw[at] - u'0';
        if (magnitude > (max - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    if (at == digits || at != raw.size()) return false;
    value = negative ? (~magnitude + 1) & max : magnitude;
    return true;
}

int HexDigit(char16_t unit) {
    if (unit >= u'0' && unit <= u'9') return unit - u'0';
    if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
    if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
    return -1;
}

// The 8 characters before the separator: leading spaces, hexadecimal digits of either case,
// then only spaces.
bool ParseTypeCode(const char16_t* text, uint32_t& code) {
    size_t at = 0;
    while (at < kTypedBinarySeparator && text[at] == u' ') ++at;
    const size_t digits = at;
    uint32_t value = 0;
    for (int digit; at < kTypedBinarySeparator && (digit = HexDigit(text[at])) >= 0; ++at)
        value = value << 4 | static_cast<uint32_t>(digit);
    if (at == digits) return false;
    for (; at < kTypedBinarySeparator; ++at)
        if (text[at] != u' ') return false;
    code = value;
    return true;
}

// The data of the alternative `index` read from raw; false when raw is not of its form.
bool ParseData(size_t index, const std::u16string& raw, RegistryValueVariant& parsed) {
    switch (index) {
        case kTStringIndex:
            parsed = raw;
            return true;
        case kTMultiStringIndex:
            parsed = SplitLines(raw);
            return true;
        case kTdwordIndex:
        case kTqwordIndex: {
            uint64_t number = 0;
            if (!ParseDecimal(raw, index == kTdwordIndex ? 32 : 64, number)) return false;
            if (index == kTdwordIndex)
                parsed = static_cast<Tdword>(number);
            else
                parsed = static_cast<Tqword>(number);
            return true;
        }
        case kTBinaryValueIndex: {
            TBinaryValue bytes;
            if (!DecodeBase64(raw.data(), raw.data() + raw.size(), bytes)) return false;
            parsed = std::move(bytes);
            return true;
        }
        default: {
            if (raw.find(u';') != kTypedBinarySeparator) return false;
            TTypedBinaryValue typed;
            if (!ParseTypeCode(raw.data(), typed.type)) return false;
            if (!DecodeBase64(raw.data() + kTypedBinarySeparator + 1, raw.data() + raw.size(),
                              typed.bytes))
                return false;
            parsed = std::move(typed);
            return true;
        }
    }
}

}  // namespace

const char16_t* ValueTypeName(const RegistryValueVariant& value) noexcept {
    return kTypeNames[value.index()];
}

std::u16string SerializeValueText(const RegistryValueVariant& value) {
    return std::visit(
        [](const auto& data) -> std::u16string {
            using Data = std::decay_t<decltype(data)>;
            if constexpr (std::is_same_v<Data, TString>) {
                return data;
            } else if constexpr (std::is_same_v<Data, TMultiString>) {
                return JoinLines(data);
            } else if constexpr (std::is_same_v<Data, Tdword> || std::is_same_v<Data, Tqword>) {
                const std::string digits = std::to_string(data);
                return std::u16string(digits.begin(), digits.end());
            } else if constexpr (std::is_same_v<Data, TBinaryValue>) {
                return EncodeBase64(data);
            } else {
                char16_t code[kTypedBinarySeparator + 1];
                FormatHex32W(code, data.type, kNumTerminate);
                return std::u16string(code, kTypedBinarySeparator) + u';' +
                       EncodeBase64(data.bytes);
            }
        },
        value);
}

std::u16string UnquoteValueText(const std::u16string& elementText) {
    const size_t first = elementText.find(u'"');
    const size_t last = elementText.rfind(u'"');
    if (first == std::u16string::npos || first == last) return elementText;
    return elementText.substr(first + 1, last - first - 1);
}

Error Deserialize(const std::u16string& type, const std::u16string& raw,
                  RegistryValueVariant& value) {
    size_t index = 0;
    while (index < kTypeNames.size() && type != kTypeNames[index]) ++index;
    if (index == kTypeNames.size())
        return Error(kInvalidValueTypeError, Msg::RegistryInvalidValueType, ERROR_LOCATION());
    RegistryValueVariant parsed;
    if (!ParseData(index, raw, parsed)) return ReadFailed(ERROR_LOCATION());
    value = std::move(parsed);
    return {};
}

namespace {

// What stores the data in a value's properties: its type and quoted text form, built before any
// lock is taken since they depend on nothing stored.
std::function<void(ItemProps&)> ValueStore(const RegistryValueVariant& value) {
    return [type = std::u16string(ValueTypeName(value)),
            text = u'"' + SerializeValueText(value) + u'"'](ItemProps& props) {
        props.SetAttribute(u"type", type);
        props.SetText(text);
    };
}

}  // namespace

Error SetValue(const std::shared_ptr<Node>& node, const RegistryValueVariant& value) {
    const std::function<void(ItemProps&)> store = ValueStore(value);
    {
        std::unique_ptr<NodeProps> props = LockProps(node);
        if (!props) return ReadFailed(ERROR_LOCATION());
        store(**props);
    }
    // On disk before the call returns, or the write's failure reported.
    return FlushNode(node);
}

Error WriteValue(RegKeyImpl& key, const std::u16string* path, const std::u16string& name,
                 const RegistryValueVariant& value) {
    return key.StoreValue(path, name, ValueStore(value));
}

Error GetValue(const std::shared_ptr<Node>& node, RegistryValueVariant& value) {
    std::u16string text;
    std::u16string type;
    {
        std::unique_ptr<NodeProps> props = LockProps(node);
        if (!props) return ReadFailed(ERROR_LOCATION());
        text = (*props)->GetText();
        type = (*props)->GetAttribute(u"type");
    }
    return Deserialize(type, UnquoteValueText(text), value);
}

}  // namespace Common::Registry

namespace Common::Registry {

// The value handle's data operations are the encoding's, over the value's node.
Error RegValueImpl::GetValue(RegistryValueVariant& data, bool) {
    return Registry::GetValue(node_, data);
}

Error RegValueImpl::SetValue(const RegistryValueVariant& data, bool) {
    return Registry::SetValue(node_, data);
}

}  // namespace Common::Registry
