/*
 * Ties each file-layer code to the catalogue message it is raised with, and builds error records
 * from the pair. MakeFileError takes its text from FileErrorRaisedText, so the choice of message
 * lives in one switch. Code that builds a richer error, such as the tree removal in file_utils.cpp
 * with its path and errno, calls FileErrorRaisedText directly. Neither function keeps state
 * between calls.
 */
#include "files/file_error.h"

#include "core/catalogue.h"

Common::MessageId FileErrorRaisedText(FileErrorCode code) noexcept {
    namespace Msg = Common::Msg;
    // There is no default label, so a compiler that checks enum switches can point out a new code
    // without a case.
    switch (code) {
        case FileErrorCode::ReadFailed:
            return Msg::FileReadFailed;
        case FileErrorCode::EndOfFile:
            return Msg::FileEndReached;
        case FileErrorCode::WriteFailed:
            return Msg::FileWriteFailed;
        case FileErrorCode::DiskFull:
            return Msg::FileDiskFull;
        case FileErrorCode::SeekFailed:
            return Msg::FileSeekFailed;
        case FileErrorCode::NoMemory:
            return Msg::FileNoMemory;
        case FileErrorCode::OpenFailed:
            return Msg::FileOpenFailed;
        case FileErrorCode::DeleteFailed:
            return Msg::FileDeleteFailed;
        case FileErrorCode::RenameFailed:
            return Msg::FileRenameFailed;
        case FileErrorCode::CreateFailed:
            return Msg::FileCreateFailed;
        case FileErrorCode::NotReady:
            return Msg::FileNotReady;
        case FileErrorCode::ReadOnly:
            return Msg::FileReadOnly;
        case FileErrorCode::Corrupted:
            return Msg::FileCorrupted;
        case FileErrorCode::NotSupported:
            return Msg::FileNotSupported;
        case FileErrorCode::Canceled:
            return Msg::FileCanceled;
        case FileErrorCode::Busy:
            return Msg::FileBusy;
        case FileErrorCode::NotFound:
            return Msg::FileNotFound;
        case FileErrorCode::NotLastVolume:
            return Msg::FileNotLastVolume;
        case FileErrorCode::AlreadyExists:
            return Msg::FileAlreadyExists;
        case FileErrorCode::AccessDenied:
            return Msg::FileAccessDenied;
        case FileErrorCode::NetworkDisconnected:
            return Msg::FileNetworkDisconnected;
        case FileErrorCode::NetworkTimeout:
            return Msg::FileNetworkTimeout;
        case FileErrorCode::LockFailed:
            return Msg::FileLockFailed;
        case FileErrorCode::BackupFailed:
            return Msg::FileBackupFailed;
        case FileErrorCode::RecoverFailed:
            return Msg::FileRecoverFailed;
    }
    // Reached only by a value that has no enumerator, such as 0x40018 cast to the enum, which
    // falls in the gap between LockFailed and BackupFailed.
    return Msg::FileNotSupported;
}

Common::Error MakeFileError(FileErrorCode code, Common::ErrorLocation location) noexcept {
    // The number is stored as given even when the text is the fallback: 0x40018 keeps its value
    // beside the FileNotSupported message. The location comes from the caller, so the record
    // points at the place of failure and not here.
    return Common::Error(FileErrorValue(code), FileErrorRaisedText(code), location);
}
