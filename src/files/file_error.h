#pragma once

// The error codes of the file layer (facility 4) and the texts the file layer raises them with.

#include <cstdint>

#include "core/error.h"
#include "core/message_id.h"

enum class FileErrorCode : uint32_t {
    ReadFailed = 0x40001,
    EndOfFile = 0x40002,
    WriteFailed = 0x40003,
    DiskFull = 0x40004,
    SeekFailed = 0x40005,
    NoMemory = 0x40006,
    OpenFailed = 0x40007,
    DeleteFailed = 0x40008,
    RenameFailed = 0x40009,
    CreateFailed = 0x4000A,
    NotReady = 0x4000B,
    ReadOnly = 0x4000C,
    Corrupted = 0x4000D,
    NotSupported = 0x4000E,
    Canceled = 0x4000F,
    Busy = 0x40010,
    NotFound = 0x40011,
    NotLastVolume = 0x40012,
    AlreadyExists = 0x40013,
    AccessDenied = 0x40014,
    NetworkDisconnected = 0x40015,
    NetworkTimeout = 0x40016,
    LockFailed = 0x40017,
    BackupFailed = 0x40019,
    RecoverFailed = 0x4001A,
};

// The code as the 32-bit value a Common::Error carries.
constexpr uint32_t FileErrorValue(FileErrorCode code) {
    return static_cast<uint32_t>(code);
}

// True when an error code (Common::Error::Code()) is the file-layer code.
constexpr bool operator==(uint32_t value, FileErrorCode code) {
    return value == FileErrorValue(code);
}

// The catalogue text the file layer raises the code with (the formatter's default text for the
// four codes the file layer never raises).
Common::MessageId FileErrorRaisedText(FileErrorCode code) noexcept;

// A plain record with the code, its raised text (FileErrorRaisedText) and the location; the
// shared out-of-memory record when no record can be allocated.
Common::Error MakeFileError(FileErrorCode code, Common::ErrorLocation location) noexcept;
