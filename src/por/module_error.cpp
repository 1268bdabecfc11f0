/*
 * Makes error records of a kind whose only number parameter is TraceLevel, always 1; the kind's
 * function table combines that with the shared ErrorKind handlers. The message text lives in the
 * same allocation, directly behind the record.
 */
#include "por/module_error.h"

#include <cstring>

namespace Por {
namespace {

using Common::ErrorKind;
using Common::ErrorRecord;

uint64_t TraceLevelParam(const ErrorRecord*, const char* name) {
    return name != nullptr && std::strcmp(name, "TraceLevel") == 0 ? 1 : 0;
}

const char* TraceLevelFieldNames(const ErrorRecord*) {
    // CompareParameters in error_compare.cpp skips the last name of a list, so the order matters:
    // TraceLevel is compared, $module is not.
    return "TraceLevel,$module";
}

constexpr ErrorKind kPorErrorKind = {
    ErrorKind::PlainFree,   ErrorKind::PlainClone,  ErrorKind::WideText, TraceLevelParam,
    ErrorKind::ModuleParam, ErrorKind::NoWideParam, TraceLevelFieldNames};

}  // namespace

const ErrorKind* PorErrorKind() noexcept {
    return &kPorErrorKind;
}

Common::Error MakeTraceLevelError(uint32_t code, const char16_t* text,
                                  Common::ErrorLocation location) noexcept {
    const size_t textBytes = Common::InlineTextBytes(text);
    ErrorRecord* record = Common::AllocateErrorRecord(sizeof(ErrorRecord) + textBytes, code,
                                                      &kPorErrorKind, location);
    // A failed allocation still yields an error value, which keeps the noexcept promise.
    if (record == nullptr) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    if (text != nullptr)
        record->text = Common::PlaceErrorText(record, text, sizeof(ErrorRecord), textBytes);
    return Common::Error::FromRecord(record);
}

}  // namespace Por
