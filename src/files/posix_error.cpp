/*
 * Builds the error records of failed file operations and translates errno into file-layer codes.
 * Two constant ErrorKind tables tell the core how to answer parameter lookups, one for records
 * carrying a single path and one for records carrying two. The overloads that read errno save it
 * and hand it to the overload taking it as an argument, which maps it, picks the record kind by
 * the paths present and attaches the POSIX cause.
 */
#include "files/posix_error.h"

#include <cerrno>
#include <cstring>

#include "core/catalogue.h"

namespace {

using Common::ErrorKind;
using Common::ErrorRecord;

// The path kind keeps its path as the one extra value of the core's builder, the pair kind its
// two paths as the two extra values.

const char* PathStringParam(const ErrorRecord* record, const char* name) {
    // Other names, null included, go on to ModuleParam; the null test keeps strcmp from a null
    // argument.
    if (name && std::strcmp(name, "path") == 0)
        return static_cast<const char*>(
            static_cast<const Common::ErrorRecordWithExtra*>(record)->ExtraPointer());
    return ErrorKind::ModuleParam(record, name);
}

const char* PathFieldNames(const ErrorRecord*) {
    return "path,$module";
}

const char* PathPairStringParam(const ErrorRecord* record, const char* name) {
    // The cast holds because this function is reached through kPathPairErrorKind, which
    // MakePathPairError gives to records built with two extras.
    auto* pair = static_cast<const Common::ErrorRecordWithTwoExtras*>(record);
    if (name && std::strcmp(name, "path1") == 0)
        return static_cast<const char*>(pair->ExtraPointer());
    if (name && std::strcmp(name, "path2") == 0)
        return static_cast<const char*>(pair->Extra2Pointer());
    return ErrorKind::ModuleParam(record, name);
}

const char* PathPairFieldNames(const ErrorRecord*) {
    return "path1,path2,$module";
}

constexpr ErrorKind kPathErrorKind = {
    ErrorKind::PlainFree, ErrorKind::PlainClone,  ErrorKind::WideText, ErrorKind::NoNumberParam,
    PathStringParam,      ErrorKind::NoWideParam, PathFieldNames};

constexpr ErrorKind kPathPairErrorKind = {
    ErrorKind::PlainFree, ErrorKind::PlainClone,  ErrorKind::WideText, ErrorKind::NoNumberParam,
    PathPairStringParam,  ErrorKind::NoWideParam, PathPairFieldNames};

const char16_t* CatalogueText(Common::MessageId text) {
    return Common::GetMessageText(text);
}

// The code and text the mapping gives errnum, or false when the caller's stay.
bool MapErrno(int errnum, uint32_t callerCode, FileErrorCode& code) {
    switch (errnum) {
        case EPERM:
        case EACCES:
        case ETXTBSY:
            // A lock conflict can show up as EACCES, so a caller asking for a lock keeps
            // LockFailed instead of getting AccessDenied.
            if (callerCode == FileErrorCode::LockFailed) return false;
            code = FileErrorCode::AccessDenied;
            return true;
        case ENOENT:
            code = FileErrorCode::NotFound;
            return true;
        case ENOMEM:
            code = FileErrorCode::NoMemory;
            return true;
        case EBUSY:
        case ENODEV:
        case ENOMEDIUM:
            code = FileErrorCode::NotReady;
            return true;
        case EEXIST:
            code = FileErrorCode::AlreadyExists;
            return true;
        case ENOSPC:
            code = FileErrorCode::DiskFull;
            return true;
        case EROFS:
            code = FileErrorCode::ReadOnly;
            return true;
        case EOPNOTSUPP:
            code = FileErrorCode::NotSupported;
            return true;
        default:
            // code is left unset here, so it may be read only after true. EIO, for example, ends
            // here and the caller's own code stands.
            return false;
    }
}

}  // namespace

Common::Error MakePathError(uint32_t code, Common::MessageId message, const char* path,
                            Common::ErrorLocation location) noexcept {
    return Common::MakeErrorWithExtra(code, CatalogueText(message), path, &kPathErrorKind,
                                      location);
}

Common::Error MakePathPairError(uint32_t code, Common::MessageId message, const char* path1,
                                const char* path2, Common::ErrorLocation location) noexcept {
    return Common::MakeErrorWithTwoExtras(code, CatalogueText(message), path1, path2,
                                          &kPathPairErrorKind, location);
}

Common::Error MakePosixFileError(uint32_t code, Common::MessageId text, const char* path1,
                                 const char* path2, int errnum,
                                 Common::ErrorLocation location) noexcept {
    FileErrorCode mapped;
    // Code and text are replaced together, so a mapped code is not paired with the caller's text:
    // WriteFailed with ENOSPC becomes DiskFull with the raised text of DiskFull.
    if (MapErrno(errnum, code, mapped)) {
        code = FileErrorValue(mapped);
        text = FileErrorRaisedText(mapped);
    }
    Common::Error error;
    // A path2 without path1 is not recorded: it takes the last branch, the plain record.
    if (path1 && path2)
        error = MakePathPairError(code, text, path1, path2, location);
    else if (path1)
        error = MakePathError(code, text, path1, location);
    else
        error = Common::Error(code, text, location);
    // The cause keeps the raw errnum, so EPERM and EACCES can still be told apart after both
    // became AccessDenied.
    Common::AddPosixError(error, errnum);
    return error;
}

Common::Error MakePosixFileError(uint32_t code, Common::MessageId text, const char* path1,
                                 const char* path2, Common::ErrorLocation location) noexcept {
    const int errnum = errno;
    return MakePosixFileError(code, text, path1, path2, errnum, location);
}

Common::Error MakePosixFileError(FileErrorCode code, const char* path1, const char* path2,
                                 Common::ErrorLocation location) noexcept {
    // Saved before FileErrorRaisedText runs, since a call in between could overwrite errno.
    const int errnum = errno;
    return MakePosixFileError(FileErrorValue(code), FileErrorRaisedText(code), path1, path2, errnum,
                              location);
}
