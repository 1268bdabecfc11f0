#include "files/posix_error.h"

#include <cerrno>
#include <cstring>

#include "core/catalogue.h"

namespace {

using Common::ErrorKind;
using Common::ErrorRecord;

// The path kind keeps its path as the one extra value of the core's builder; the pair kind
// keeps two reference fields behind the header. Texts are catalogue references or inline
// copies (placed by the core's rule), the paths inline copies.
struct PathPairErrorRecord : ErrorRecord {
    uint64_t path1;
    uint64_t path2;
};

const char* PathStringParam(const ErrorRecord* record, const char* name) {
    if (name && std::strcmp(name, "path") == 0)
        return static_cast<const char*>(
            static_cast<const Common::ErrorRecordWithExtra*>(record)->ExtraPointer());
    return ErrorKind::ModuleParam(record, name);
}

const char* PathFieldNames(const ErrorRecord*) {
    return "path,$module";
}

const char* PathPairStringParam(const ErrorRecord* record, const char* name) {
    auto* pair = static_cast<const PathPairErrorRecord*>(record);
    if (name && std::strcmp(name, "path1") == 0)
        return static_cast<const char*>(record->ResolveReference(pair->path1));
    if (name && std::strcmp(name, "path2") == 0)
        return static_cast<const char*>(record->ResolveReference(pair->path2));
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

size_t NarrowBytes(const char* text) {
    return text ? std::strlen(text) + 1 : 0;
}

// Copies a narrow parameter into the block at offset; 0 (absent) for null.
uint64_t PlaceNarrow(ErrorRecord* record, const char* text, size_t offset, size_t bytes) {
    if (!text) return 0;
    std::memcpy(reinterpret_cast<char*>(record) + offset, text, bytes);
    return offset;
}

const char16_t* CatalogueText(Common::MessageId text) {
    return Common::GetMessageText(text);
}

// The code and text the mapping gives errnum, or false when the caller's stay.
bool MapErrno(int errnum, uint32_t callerCode, FileErrorCode& code) {
    switch (errnum) {
        case EPERM:
        case EACCES:
        case ETXTBSY:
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
    const char16_t* text = CatalogueText(message);
    const size_t textBytes = Common::InlineTextBytes(text);
    const size_t path1Bytes = NarrowBytes(path1);
    const size_t path2Bytes = NarrowBytes(path2);
    const size_t textAt = sizeof(PathPairErrorRecord);
    const size_t path1At = textAt + textBytes;
    const size_t path2At = path1At + path1Bytes;
    ErrorRecord* record =
        Common::AllocateErrorRecord(path2At + path2Bytes, code, &kPathPairErrorKind, location);
    if (!record) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    auto* typed = static_cast<PathPairErrorRecord*>(record);
    typed->path1 = 0;
    typed->path2 = 0;
    record->text = Common::PlaceErrorText(record, text, textAt, textBytes);
    typed->path1 = PlaceNarrow(record, path1, path1At, path1Bytes);
    typed->path2 = PlaceNarrow(record, path2, path2At, path2Bytes);
    return Common::Error::FromRecord(record);
}

Common::Error MakePosixFileError(uint32_t code, Common::MessageId text, const char* path1,
                                 const char* path2, int errnum,
                                 Common::ErrorLocation location) noexcept {
    FileErrorCode mapped;
    if (MapErrno(errnum, code, mapped)) {
        code = FileErrorValue(mapped);
        text = FileErrorRaisedText(mapped);
    }
    Common::Error error;
    if (path1 && path2)
        error = MakePathPairError(code, text, path1, path2, location);
    else if (path1)
        error = MakePathError(code, text, path1, location);
    else
        error = Common::Error(code, text, location);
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
    const int errnum = errno;
    return MakePosixFileError(FileErrorValue(code), FileErrorRaisedText(code), path1, path2, errnum,
                              location);
}
