/*
 * Builds error records that carry a UTF-16 path beside the catalogue text: MakeFileUtilsError
 * makes the record and ties it to a handler table, whose PathWideParam later hands the path back
 * when the parameter "path" is asked for.
 */
#include "files/file_utils_error.h"

#include <cstring>

#include "core/catalogue.h"

namespace FileUtils {
namespace {

using Common::ErrorKind;
using Common::ErrorRecord;

// The UTF-16 "path" is the one extra value of the core's builder.
const char16_t* PathWideParam(const ErrorRecord* record, const char* name) {
    if (!name || std::strcmp(name, "path") != 0) return nullptr;
    // The downcast holds because this handler is reached through kFileUtilsErrorKind, which is
    // given here only to records from MakeErrorWithExtra.
    return static_cast<const char16_t*>(
        static_cast<const Common::ErrorRecordWithExtra*>(record)->ExtraPointer());
}

const char* PathFieldNames(const ErrorRecord*) {
    return "path,$module";
}

constexpr ErrorKind kFileUtilsErrorKind = {
    ErrorKind::PlainFree,   ErrorKind::PlainClone, ErrorKind::WideText, ErrorKind::NoNumberParam,
    ErrorKind::ModuleParam, PathWideParam,         PathFieldNames};

}  // namespace

Common::Error MakeFileUtilsError(uint32_t code, Common::MessageId message, const char16_t* path,
                                 const Common::Error& cause,
                                 Common::ErrorLocation location) noexcept {
    Common::Error error = Common::MakeErrorWithExtra(code, Common::GetMessageText(message), path,
                                                     &kFileUtilsErrorKind, location);
    // A success value is not attached, so such a record ends its own cause chain.
    if (!cause.IsSuccess()) error.SetCause(cause);
    return error;
}

}  // namespace FileUtils
