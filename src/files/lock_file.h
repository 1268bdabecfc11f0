#pragma once

// Lock files that order whole-file access between processes: readers of a protected file hold
// a FileReadLock (shared, any number at once), writers a FileWriteLock (exclusive). Both take a
// record lock on the first byte of the lock file through the process-wide byte-range lock
// manager and wait for it without a time limit, so they conflict between processes and between
// objects of one process alike. A lock lasts until its object is destroyed; a process that dies
// loses its locks. The lock file itself is never deleted. Failures are thrown as the file
// layer's own Common::Error, e.g. 0x40017 "Failed to lock the file." or 0x40014 "Access to the
// file is denied.".

#include <memory>
#include <string>

#include "files/file.h"

namespace FileUtils {

// Names a lock file and makes sure it exists; it holds no descriptor and no lock.
class FileLockHandle {
  public:
    // Creates the lock file at path (an empty file with permission bits 0644, the umask
    // applying) unless it exists; an existing one is left as it is. Throws the file layer's
    // error when its directory cannot be read or the file cannot be opened or created.
    explicit FileLockHandle(std::u16string path);
    virtual ~FileLockHandle();
    FileLockHandle(const FileLockHandle&) = delete;
    FileLockHandle& operator=(const FileLockHandle&) = delete;

    // The lock file's path as given.
    const std::u16string& Path() const noexcept { return path_; }

  private:
    std::u16string path_;
};

// Holds the lock file open for reading with a shared lock on it.
class FileReadLock {
  public:
    // Waits until the shared lock is granted. Throws the file layer's error when the lock file
    // cannot be opened or locked.
    explicit FileReadLock(const FileLockHandle& handle);
    // Closes the lock file, which releases the lock.
    virtual ~FileReadLock();
    FileReadLock(const FileReadLock&) = delete;
    FileReadLock& operator=(const FileReadLock&) = delete;

  private:
    std::unique_ptr<ri_file> file_;
};

// Holds the lock file open for reading and writing with an exclusive lock on it.
class FileWriteLock {
  public:
    // Waits until the exclusive lock is granted. Throws the file layer's error when the lock
    // file cannot be opened or locked.
    explicit FileWriteLock(const FileLockHandle& handle);
    // Closes the lock file, which releases the lock.
    virtual ~FileWriteLock();
    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;

  private:
    std::unique_ptr<rio_file> file_;
};

}  // namespace FileUtils
