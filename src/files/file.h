#pragma once

// The file objects: every file, archive member and stream of the system is reached through these
// interfaces. Operations never throw: a failing one stores its error in the object and returns a
// neutral value (nothing, 0, null or a zero count); callers test Bad() after each call and take
// the error out with TakeError(). Objects made by an operation belong to the caller, who deletes
// them through their virtual destructor.

#include <cstdint>

#include "core/error.h"
#include "files/file_error.h"

// The argument of every IOCTL: the code (four ASCII letters, the first one in the lowest byte,
// high 32 bits zero), then the fields of the request, laid out per code by a derived struct.
struct IoctlRequest {
    uint64_t code;
};

// The IOCTL code of a four-letter tag: IoctlCode("GSEC").
constexpr uint64_t IoctlCode(const char (&tag)[5]) {
    return static_cast<uint64_t>(static_cast<unsigned char>(tag[0])) |
           static_cast<uint64_t>(static_cast<unsigned char>(tag[1])) << 8 |
           static_cast<uint64_t>(static_cast<unsigned char>(tag[2])) << 16 |
           static_cast<uint64_t>(static_cast<unsigned char>(tag[3])) << 24;
}

// Rights of CreateDir, Create and SetAccessRights; a null pointer means default rights.
struct AccessRights {
    uint32_t unused;  // read by no implementation
    uint32_t mode;    // Unix permission bits
};

// The root of every file, directory and iterator object: holds the object's last error.
class file_object {
  public:
    virtual ~file_object() = default;

    // Request of a kind this object does not know: stores 0x4000E unless an error is pending.
    virtual void IOCTL(IoctlRequest& request);

    // True when the last error holds a record with a code other than 0.
    bool Bad() const noexcept { return lastError_.Code() != 0; }
    // The last error (the success value when none).
    const Common::Error& LastError() const noexcept { return lastError_; }
    // Returns the last error and leaves the success value, so the object stays usable.
    Common::Error TakeError() noexcept {
        Common::Error taken = lastError_;
        lastError_ = Common::Error();
        return taken;
    }
    // Replaces the last error (success clears it).
    void SetError(const Common::Error& error) noexcept { lastError_ = error; }

  protected:
    file_object() = default;
    file_object(const file_object&) = default;
    file_object& operator=(const file_object&) = default;

  private:
    Common::Error lastError_;
};

// A readable stream.
class i_file : public virtual file_object {
  public:
    // Reads up to size bytes; count receives the number read. A short count without an error
    // means the end was reached; on failure the count says how far the read got.
    virtual void Read(void* buffer, uint64_t size, uint64_t& count) = 0;
};

// A stream with a known size that can be rewound.
class sized_file : public virtual file_object {
  public:
    // Moves back to the start.
    virtual void Rewind() = 0;
    // The size in bytes, or 0 with the error stored on failure.
    virtual int64_t Size() = 0;
};

// What archive members and resource members are.
class si_file : public i_file, public virtual sized_file {};

// A writable stream.
class o_file : public virtual file_object {
  public:
    // Writes up to size bytes; written receives the number written (short without an error
    // when the medium is full).
    virtual void Write(const void* data, uint64_t size, uint64_t& written) = 0;
    // Pushes buffered data to the medium; does nothing by default.
    virtual void Flush() {}
};

// A file with random access.
class raccess_file : public virtual sized_file {
  public:
    // Seek to 0.
    void Rewind() override;
    // The position SeekEnd(0) gives, with the position restored afterwards.
    int64_t Size() override;
    // Moves to a position from the start; returns the new position (0 on failure).
    virtual int64_t Seek(int64_t position) = 0;
    // Moves by delta from the current position; returns the new position (0 on failure).
    virtual int64_t SeekCur(int64_t delta) = 0;
    // Moves to delta from the end; returns the new position (0 on failure).
    virtual int64_t SeekEnd(int64_t delta) = 0;
    // Releases a locked region (length 0: to the end); stores 0x4000E unless an error is
    // pending.
    virtual void Unlock(int64_t start, int64_t length);
};

// Random-access readable file with shared byte-range locks.
class ri_file : public si_file, public virtual raccess_file {
  public:
    // Takes a shared lock on the region (length 0: to the end), waiting when asked; stores
    // 0x4000E unless an error is pending.
    virtual void LockShared(int64_t start, int64_t length, bool wait);
};

// Random-access writable file with truncation and exclusive byte-range locks.
class ro_file : public o_file, public virtual raccess_file {
  public:
    // Cuts or extends the file to the size; the error stored on failure.
    virtual void Truncate(int64_t size) = 0;
    // Takes an exclusive lock on the region (length 0: to the end), waiting when asked; stores
    // 0x4000E unless an error is pending.
    virtual void LockExclusive(int64_t start, int64_t length, bool wait);
};

// A file for reading and writing with random access.
class rio_file : public ri_file, public ro_file {};

// Reads exactly size bytes: a short read without an error stores 0x40002 in the file. The file's
// own failure stays as it is.
inline void Read(i_file& file, void* buffer, uint64_t size) {
    uint64_t count = 0;
    file.Read(buffer, size, count);
    if (!file.Bad() && count != size)
        file.SetError(MakeFileError(FileErrorCode::EndOfFile, ERROR_LOCATION()));
}

// Writes exactly size bytes: a short write without an error stores 0x40004 in the file. The
// file's own failure stays as it is.
inline void Write(o_file& file, const void* data, uint64_t size) {
    uint64_t written = 0;
    file.Write(data, size, written);
    if (!file.Bad() && written != size)
        file.SetError(MakeFileError(FileErrorCode::DiskFull, ERROR_LOCATION()));
}
