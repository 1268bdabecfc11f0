#pragma once

// How a hive file is read and replaced: opened for reading under a shared lock on its first
// byte, for writing under an exclusive one (both wait, and both hold the file that is at the
// path once the lock is granted, not one a writer replaced meanwhile), and replaced by writing a
// temporary file beside it, named like it with ".tmp" added, that is renamed over it. The locks
// are the file layer's byte-range locks, so they order separate processes as well as accessors
// of one process.

#include <memory>
#include <string>

#include "core/error.h"
#include "files/dir.h"
#include "files/file.h"

namespace Common::Registry {

class FileAccessor {
  public:
    virtual ~FileAccessor() = default;
    FileAccessor(const FileAccessor&) = delete;
    FileAccessor& operator=(const FileAccessor&) = delete;

    // Opens the file for reading with a shared lock, waiting for it; 0x40011 for a missing file
    // and an open error (0x40007) for an entry that is not a regular file, file unchanged.
    virtual Error OpenForRead(std::unique_ptr<ri_file>& file) = 0;
    // Opens the file for reading and writing with an exclusive lock, waiting for it; a missing
    // file is created empty with permission bits 0600. The error (0x40007 for an entry that is
    // not a regular file) with file unchanged.
    virtual Error OpenForWrite(std::unique_ptr<rio_file>& file) = 0;
    // Creates the temporary file anew under a lock of its own, taken without waiting (0x40014
    // when another holder has it), with the permission bits and owner of the file it is to
    // replace (0600 and the caller's when there is none); the error with file unchanged. Called
    // with the file's exclusive lock held: a copy a killed writer left is removed first, and the
    // new one is made exclusively, never through a link planted at its name.
    virtual Error CreateTempCopy(std::unique_ptr<ro_file>& file) = 0;
    // Renames the temporary file over the file; 0x40009 (or the mapped errno) on failure.
    virtual Error CommitTempCopy() = 0;
    // Removes the temporary file after a failed write; the removal's error.
    virtual Error DiscardTempCopy() = 0;
    // Keeps the file as it is now under its name with ".damaged" added, replacing an older
    // copy, before a write replaces it; called with the file's exclusive lock held. The error
    // (the file is then not to be replaced).
    virtual Error KeepDamagedCopy() = 0;
    // Removes the file the last OpenForWrite handed out when it is still empty, as a failed
    // write leaves a hive that it was to make; called with the file's exclusive lock held. A
    // file with content, or another file at the name, stays. Returns nothing.
    virtual void DiscardEmptyFile() = 0;
    // A name that tells the file from every other file this process reaches: its system path,
    // or empty for files of other directories.
    virtual std::string Identity() const = 0;

  protected:
    FileAccessor() = default;
};

// An accessor of the file name in the directory, which it takes over; for the local file
// system's directory its files are checked against the path once locked.
std::unique_ptr<FileAccessor> CreateCommonFileAccessor(std::unique_ptr<rio_dir> directory,
                                                       const std::u16string& name);

}  // namespace Common::Registry
