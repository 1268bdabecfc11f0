/*
 * Turns the declaration texts of an enumeration into a name table and looks names up in it. Each
 * text gives a name and a value, and one running counter passes through the whole list to number
 * the entries that state no value. A descriptor only points at the finished entries, so the vector
 * behind it has to stay alive and unchanged. A lookup that finds no entry throws an error whose
 * record carries the message, the value and the enumeration's name as texts placed inline.
 */
#include "text/enum_names.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/catalogue.h"
#include "text/message_format.h"
#include "text/variant.h"

namespace Processor {
namespace {

// NUL counts as an end too, so the loops that call this stop at the end of the text without
// knowing its length.
bool EndsName(char c) {
    return c == '\0' || c == '\t' || c == ' ' || c == '=';
}

// The record of a value without a name: the header, the references of the value text and of
// the enumeration's name, then the inline texts (message, value, name).
struct EnumErrorRecord : Common::ErrorRecord {
    uint64_t valueText;
    uint64_t typeName;
};

// Reached through kEnumErrorKind, which goes only with records allocated at the size of an
// EnumErrorRecord; the downcast relies on that. Names match exactly, case included, and everything
// else, a null name too, goes on to ModuleParam.
const char* EnumStringParam(const Common::ErrorRecord* record, const char* name) {
    const auto* self = static_cast<const EnumErrorRecord*>(record);
    if (name != nullptr && std::strcmp(name, "ErrorValue") == 0)
        return static_cast<const char*>(self->ResolveReference(self->valueText));
    if (name != nullptr && std::strcmp(name, "EnumTypeName") == 0)
        return static_cast<const char*>(self->ResolveReference(self->typeName));
    return Common::ErrorKind::ModuleParam(record, name);
}

// No spaces may follow the commas: the error formatter cuts the list at each comma and looks the
// pieces up untrimmed.
const char* EnumFieldNames(const Common::ErrorRecord*) {
    return "ErrorValue,EnumTypeName,$module";
}

constexpr Common::ErrorKind kEnumErrorKind = {Common::ErrorKind::PlainFree,
                                              Common::ErrorKind::PlainClone,
                                              Common::ErrorKind::WideText,
                                              Common::ErrorKind::NoNumberParam,
                                              EnumStringParam,
                                              Common::ErrorKind::NoWideParam,
                                              EnumFieldNames};

// The error of a value without a name in the enumeration `typeName`.
Common::Error MakeEnumValueError(int32_t value, const char* typeName) {
    // Room enough for the longest value, "-2147483648": 11 characters and the NUL.
    char valueText[33];
    std::snprintf(valueText, sizeof valueText, "%d", value);

    String text;
    {
        const Variant arguments[] = {Variant(String::FromNarrow(valueText)),
                                     Variant(String::FromNarrow(typeName))};
        std::unique_ptr<MessageFormat> format = CreateMessageFormat();
        format->Format(text, String(Common::GetMessageText(Common::Msg::EnumValueToStringFailed)),
                       arguments, 2);
    }
    // Points into the buffer of text, which must therefore stay alive and unchanged until the
    // message has been placed in the record.
    const char16_t* message = text.getTerminatedBuffer();

    constexpr Common::ErrorLocation location = {
        Common::detail::FileSiteBase("processor/string_enum") + 129, "processor/string_enum",
        "ToString", 129};
    const size_t messageBytes = Common::InlineTextBytes(message);
    const size_t valueBytes = Common::InlineTextBytes(valueText);
    const size_t nameBytes = Common::InlineTextBytes(typeName);
    // The offsets run on from each other, so each text starts where the one before it ends. The
    // 16-bit message directly follows the header and so is aligned; behind a narrow text of odd
    // size it might not be.
    const size_t messageAt = sizeof(EnumErrorRecord);
    const size_t valueAt = messageAt + messageBytes;
    const size_t nameAt = valueAt + valueBytes;
    Common::ErrorRecord* record = Common::AllocateErrorRecord(
        nameAt + nameBytes, kEnumValueErrorCode, &kEnumErrorKind, location);
    // Without memory for the record the caller gets the out-of-memory error, which tells neither
    // the value nor the enumeration.
    if (record == nullptr) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    auto* enumRecord = static_cast<EnumErrorRecord*>(record);
    enumRecord->valueText = 0;
    enumRecord->typeName = 0;
    record->text = Common::PlaceErrorText(record, message, messageAt, messageBytes);
    enumRecord->valueText = Common::PlaceErrorText(record, valueText, valueAt, valueBytes);
    enumRecord->typeName = Common::PlaceErrorText(record, typeName, nameAt, nameBytes);
    return Common::Error::FromRecord(record);
}

}  // namespace

// Null entries or a count below 1 give an empty table, so ToString never reads the pointer. A null
// name is stored as "" because std::string cannot be built from null; hasName_ keeps it apart from
// a name that is really empty.
EnumDescriptor::EnumDescriptor(const EnumEntry* entries, int32_t count, const char* name)
    : entries_(entries),
      count_(entries != nullptr && count > 0 ? count : 0),
      name_(name != nullptr ? name : ""),
      hasName_(name != nullptr) {}

std::string ReadEnumName(const char* text) {
    if (text == nullptr) return std::string();
    size_t length = 0;
    while (!EndsName(text[length])) ++length;
    return std::string(text, length);
}

// The name is skipped before digits are looked for, so the 64 in "TLong64" is not taken for a
// value.
bool ParseEnumValueText(const char* text, int32_t& value) {
    if (text == nullptr) return false;
    const char* p = text;
    while (!EndsName(*p)) ++p;
    while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
    if (*p == '\0') return false;
    // Digits as "%d" reads them; a number beyond 32 bits is held at the largest value rather
    // than left to the C library's undefined overflow.
    int64_t number = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + (*p - '0');
        // Capping after each digit keeps the next multiplication by ten far inside 64 bits,
        // however long the number is.
        if (number > INT32_MAX) number = INT32_MAX;
    }
    value = static_cast<int32_t>(number);
    return true;
}

// With the counter at 1, "B = 7" returns 7 and leaves 8, while a plain "B" returns 1 and leaves 2.
// The result of the parse can be ignored because value already holds the counter and is only
// overwritten when a digit is found.
int32_t ReadEnumValue(const char* text, int32_t& counter) {
    int32_t value = counter;
    ParseEnumValueText(text, value);
    // The next value wraps like the declarations' own arithmetic would, without overflow.
    counter = static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
    return value;
}

void ParseEnumEntry(EnumEntry& entry, const char* text, int32_t& counter) {
    entry.name = ReadEnumName(text);
    entry.value = ReadEnumValue(text, counter);
}

// For "A", "B=7", "C" the values are 0, 7 and 8. A null text still takes an entry, with an empty
// name and the next value.
std::vector<EnumEntry> ParseEnumDeclarations(const char* const* declarations, int32_t count) {
    std::vector<EnumEntry> entries;
    if (declarations == nullptr || count <= 0) return entries;
    entries.resize(static_cast<size_t>(count));
    int32_t counter = 0;
    for (int32_t i = 0; i < count; ++i)
        ParseEnumEntry(entries[static_cast<size_t>(i)], declarations[i], counter);
    return entries;
}

std::string ToString(const EnumDescriptor& descriptor, int32_t value) {
    for (int32_t i = 0; i < descriptor.Count(); ++i) {
        if (descriptor.Entries()[i].value == value) return descriptor.Entries()[i].name;
    }
    throw MakeEnumValueError(value, descriptor.Name());
}

const EnumDescriptor& GetVariantTypeNames() {
    static const char* const kDeclarations[] = {
        "TDate",      "TDouble", "TLong",       "TULong", "TString",  "TLong64", "TULong64",
        "TInterface", "TBinary", "TIdentifier", "TBool",  "TVariant", "TError",  "TEmpty"};
    // The position in the list is the type code, so a name inserted in the middle renumbers those
    // after it. The entries are declared before the descriptor that points into them, and so are
    // also destroyed after it.
    static const std::vector<EnumEntry> entries =
        ParseEnumDeclarations(kDeclarations, static_cast<int32_t>(std::size(kDeclarations)));
    static const EnumDescriptor descriptor(entries.data(), static_cast<int32_t>(entries.size()),
                                           "Type");
    return descriptor;
}

}  // namespace Processor
