#pragma once

// The file object of a file opened by name on the local file system: one descriptor of the
// byte-range lock manager, made only by the POSIX directory (posix_dir::Open). Each operation
// maps onto its system call; errno becomes a file-layer error by the shared mapping. Unless
// opened with noLock the file holds a whole-file lock (shared for reading, exclusive for
// writing) for its lifetime and its own byte-range lock operations do nothing. The descriptor
// is close-on-exec. One object is used by one thread at a time.

#include <cstdint>

#include "core/error.h"
#include "files/file.h"

// "GSEC": the physical position of the current offset.
struct GsecRequest : IoctlRequest {
    uint64_t physicalSector;  // out: 512-byte sector on the device, all ones inside a hole
    uint64_t sectorsLeft;     // out: sectors left in the file-system block from there on
    uint8_t flag;             // out: always 0
};

// "UIOC": a raw ioctl of the descriptor.
struct UiocRequest : IoctlRequest {
    int32_t request;    // ioctl request number (sign-extended)
    uint64_t argument;  // the third ioctl argument
    int32_t result;     // out: what ioctl returned
    int32_t error;      // out: errno, written only when result is not 0
};

// "GUFL" and "SUFL": the inode attribute flags; the system call reads or writes the first 32
// bits (callers zero the field before "GUFL").
struct InodeFlagsRequest : IoctlRequest {
    uint64_t flags;
};

// "SFTM": new times of the open file, in ms since 1970-01-01 UTC.
struct FileTimesRequest : IoctlRequest {
    int64_t modifyTime;
    int64_t secondTime;  // not read by the POSIX file
    int64_t accessTime;
};

// "SDAT": a range to deallocate (the file keeps its size).
struct PunchHoleRequest : IoctlRequest {
    int64_t offset;
    int64_t length;
};

class posix_base_file : public rio_file {};

class posix_file final : public posix_base_file {
  public:
    // Takes over a descriptor the lock manager handed out.
    posix_file(int descriptor, bool noLock) noexcept : descriptor_(descriptor), noLock_(noLock) {}
    // Closes the descriptor through the lock manager, which drops its locks.
    ~posix_file() override;

    // Reads until size bytes came, the end, or a failure (0x40001 stored); count is what was
    // read. Nothing when Bad() or size is 0.
    void Read(void* buffer, uint64_t size, uint64_t& count) override;
    // Writes until size bytes went, or a failure (0x40003 stored); a full disk or the file-size
    // limit (ENOSPC, EFBIG) only ends the write short, without an error. Nothing when Bad() or
    // size is 0.
    void Write(const void* data, uint64_t size, uint64_t& written) override;
    // Synchronises the file to the medium; 0x40003 stored on failure. Nothing when Bad().
    void Flush() override;
    // Moves to the position, also when Bad(); the new position, or 0 with 0x40005 stored.
    int64_t Seek(int64_t position) override;
    // Moves by delta, also when Bad(); the new position, or 0 with 0x40005 stored.
    int64_t SeekCur(int64_t delta) override;
    // Moves to delta from the end, also when Bad(); the new position, or 0 with 0x40005 stored.
    int64_t SeekEnd(int64_t delta) override;
    // Cuts or extends the file; 0x40003 stored on failure. Nothing when Bad().
    void Truncate(int64_t size) override;
    // With noLock: a shared lock of the range (length 0: to the end), waiting when asked;
    // 0x40017 stored on failure. Nothing otherwise, or when Bad().
    void LockShared(int64_t start, int64_t length, bool wait) override;
    // With noLock: an exclusive lock of the range; 0x40017 stored on failure. Nothing
    // otherwise, or when Bad().
    void LockExclusive(int64_t start, int64_t length, bool wait) override;
    // With noLock: releases a locked range; 0x40017 stored on failure. Nothing otherwise, or
    // when Bad().
    void Unlock(int64_t start, int64_t length) override;
    // "GSEC", "UIOC", "SAMI", "GUFL", "SUFL", "SFTM", "SDAT"; other tags store 0x4000E.
    // Nothing when Bad().
    void IOCTL(IoctlRequest& request) override;

  private:
    // lseek64 from whence; on failure 0x40005 stored, errno put into *failure (when given)
    // and 0 returned.
    int64_t Seek(int64_t offset, int whence, int* failure = nullptr);

    int descriptor_;
    bool noLock_;
};

// Takes (lock) or releases a byte-range lock of the descriptor through the lock manager: an
// exclusive or shared one, waiting or not, from start for length bytes (0: to the end and
// beyond). The success value, or 0x40017 (EACCES, EPERM and ETXTBSY kept as 0x40017, other
// errno values mapped) with the POSIX cause.
Common::Error DoLockFileHandle(bool lock, int descriptor, bool exclusive, bool wait, int64_t start,
                               int64_t length) noexcept;
