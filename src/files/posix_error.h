#pragma once

// The errors of the local file system's objects (files, directories, iterators): records that
// name the system path they worked on, and the one mapping of errno onto the file layer's codes.

#include "core/error.h"
#include "core/message_id.h"
#include "files/file_error.h"

// A record of the path kind: the code, the catalogue text and the narrow parameter "path" (a
// copy of path; null leaves it out). The shared out-of-memory record when none can be made.
Common::Error MakePathError(uint32_t code, Common::MessageId text, const char* path,
                            Common::ErrorLocation location) noexcept;

// A record of the path-pair kind with the narrow parameters "path1" and "path2", built without
// looking at errno and without a POSIX cause. The out-of-memory record when none can be made.
Common::Error MakePathPairError(uint32_t code, Common::MessageId text, const char* path1,
                                const char* path2, Common::ErrorLocation location) noexcept;

// The error of a failed system call. errnum replaces code and text where the mapping lists it
// (EPERM, EACCES, ETXTBSY: 0x40014, unless code is 0x40017, which they keep; ENOENT 0x40011;
// ENOMEM 0x40006; EBUSY, ENODEV, ENOMEDIUM 0x4000B; EEXIST 0x40013; ENOSPC 0x40004; EROFS
// 0x4000C; EOPNOTSUPP 0x4000E). The first record is of the path-pair kind with two paths, of
// the path kind with path1 alone, a plain UTF-16 record with none; a POSIX record of errnum is
// its cause.
Common::Error MakePosixFileError(uint32_t code, Common::MessageId text, const char* path1,
                                 const char* path2, int errnum,
                                 Common::ErrorLocation location) noexcept;

// The same with errno as it stands (read first, before anything can change it).
Common::Error MakePosixFileError(uint32_t code, Common::MessageId text, const char* path1,
                                 const char* path2, Common::ErrorLocation location) noexcept;

// The same with the code's raised text (FileErrorRaisedText) as the caller's text.
Common::Error MakePosixFileError(FileErrorCode code, const char* path1, const char* path2,
                                 Common::ErrorLocation location) noexcept;
