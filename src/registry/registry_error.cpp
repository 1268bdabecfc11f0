/*
 * Builds the registry's error records from a code, its catalogue text and, for two kinds, a copied
 * path or name. Both of these kinds keep that string in the same extra slot; the kind table given
 * at creation decides whether it is read back as "Key" or as "Value".
 */
#include "registry/registry_error.h"

#include <cstring>

#include "core/catalogue.h"

namespace Common::Registry {
namespace {

MessageId CodeText(RegistryErrorCode code) noexcept {
    switch (code) {
        case RegistryErrorCode::NotSupported:
            return Msg::RegistryNotSupported;
        case RegistryErrorCode::InvalidInitializer:
            return Msg::RegistryInvalidInitializer;
        case RegistryErrorCode::ValueReadFailed:
            return Msg::RegistryValueReadFailed;
        case RegistryErrorCode::DeletedItems:
            return Msg::RegistryDeletedItems;
        case RegistryErrorCode::DeletedIteratorEntry:
            return Msg::RegistryDeletedIteratorEntry;
        case RegistryErrorCode::CreateDirectoryFailed:
            return Msg::RegistryCreateDirectoryFailed;
        case RegistryErrorCode::RemoveTagFailed:
            return Msg::RegistryRemoveTagFailed;
        case RegistryErrorCode::KeyNestedTooDeeply:
            return Msg::RegistryKeyNestedTooDeeply;
        case RegistryErrorCode::SubkeyNotFound:
            return Msg::RegistrySubkeyNotFound;
        // Shares the return below the switch, which also catches a number outside the enumeration,
        // so the function has a text for any input.
        case RegistryErrorCode::ValueNotFound:
            break;
    }
    return Msg::RegistryValueNotFound;
}

// The one extra value of the core's builder is the path or the name.
const char16_t* ExtraValue(const ErrorRecord* record) {
    // The cast is unchecked: it holds only for records built by MakeErrorWithExtra, as those of
    // the two kinds below are.
    return static_cast<const char16_t*>(
        static_cast<const ErrorRecordWithExtra*>(record)->ExtraPointer());
}

const char16_t* KeyWideParam(const ErrorRecord* record, const char* name) {
    // The name must match in exact case; a null or different name gives null. A key record for A\B
    // answers "Key" with A\B and "Value" with null.
    return name && std::strcmp(name, "Key") == 0 ? ExtraValue(record) : nullptr;
}
const char* KeyFieldNames(const ErrorRecord*) {
    return "Key,$module";
}

const char16_t* ValueWideParam(const ErrorRecord* record, const char* name) {
    return name && std::strcmp(name, "Value") == 0 ? ExtraValue(record) : nullptr;
}
const char* ValueFieldNames(const ErrorRecord*) {
    return "Value,$module";
}

// The two tables differ only in their last two entries, which must agree on the parameter's name.
// Records are given the table's address, so it needs static lifetime.
constexpr ErrorKind kKeyErrorKind = {
    ErrorKind::PlainFree,   ErrorKind::PlainClone, ErrorKind::WideText, ErrorKind::NoNumberParam,
    ErrorKind::ModuleParam, KeyWideParam,          KeyFieldNames};
constexpr ErrorKind kValueErrorKind = {
    ErrorKind::PlainFree,   ErrorKind::PlainClone, ErrorKind::WideText, ErrorKind::NoNumberParam,
    ErrorKind::ModuleParam, ValueWideParam,        ValueFieldNames};

}  // namespace

Common::Error MakeRegistryError(RegistryErrorCode code, Common::ErrorLocation location) noexcept {
    return Common::Error(RegistryErrorValue(code), CodeText(code), location);
}

Common::Error MakeKeyError(RegistryErrorCode code, const char16_t* path,
                           Common::ErrorLocation location) noexcept {
    // The function called picks the kind, not the code: NotSupported passed here gives 0xBE0060
    // with a "Key", while MakeRegistryError gives the same code without one.
    return MakeErrorWithExtra(RegistryErrorValue(code), GetMessageText(CodeText(code)), path,
                              &kKeyErrorKind, location);
}

Common::Error MakeValueError(RegistryErrorCode code, const char16_t* name,
                             Common::ErrorLocation location) noexcept {
    return MakeErrorWithExtra(RegistryErrorValue(code), GetMessageText(CodeText(code)), name,
                              &kValueErrorKind, location);
}

}  // namespace Common::Registry
