#pragma once

// The backup stream of one directory entry: its attributes, content, times, Unix ownership and
// mode, extended attributes and inode flags as a sequence of typed chunks, handed to a chunk
// sink the caller supplies. The sink decides how chunks are framed and where they go; this
// component decides which chunks there are, what they hold and in which order they come:
// 1, 4, 5, 6 (each when it applies), 7 (always, possibly empty), 8, 10. The restore side reads
// the same chunks (files/restore_stream.h). All integers of the payloads are little-endian and
// unaligned. The POSIX directory serves the backup through its IOCTL "BKUP".

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/message_id.h"
#include "files/dir.h"
#include "files/file.h"

class posix_dir;

// Kinds of chunk.
enum BackupChunkKind : uint8_t {
    kChunkAttributes = 1,     // u32 DOS-style attribute word, bit 0x10 = directory
    kChunkWindowsStream = 2,  // Windows backup-stream records (restored, never written)
    kChunkReserved = 3,       // never written; refused by a restore before anything exists
    kChunkContent = 4,        // the entry's bytes, in order
    kChunkTimes = 5,          // u64 modification and u64 creation time in ms, 0 = unknown
    kChunkUnix = 6,           // the Unix record (below)
    kChunkXattrs = 7,         // extended-attribute records (below)
    kChunkInodeFlags = 8,     // u32 inode flags as "GUFL" gives them (not restored)
    kChunkGmfnValue = 10,     // u32 value of the "GMFN" query
};

// Option flags of a backup or restore request.
enum BackupOptionFlags : uint8_t {
    kRestoreIgnoreTimes = 2,  // restore: ignore times chunks
    kBackupNoContent = 4,     // backup: no content chunk
    kBackupContentOnly = 8,   // backup: no attributes, times or Unix record
};

// The attribute word's bit of a directory.
inline constexpr uint32_t kDosAttributeDirectory = 0x10;

// The Unix record (kind 6): u32 record size, u32 entry kind, u32 user id, u32 group id, u32 mode
// word with its file-type bits (0xFFFFFFFF = unknown in each), then for character and block
// devices u32 major and u32 minor, for symbolic links u16 n and the target in n UTF-16 units with
// a terminating zero unit.
inline constexpr uint32_t kUnixRecordBaseSize = 20;
inline constexpr uint32_t kUnixRecordDeviceSize = 28;
inline constexpr uint32_t kUnixRecordLinkBaseSize = 24;  // + 2n
inline constexpr uint32_t kUnixUnknown = 0xFFFFFFFF;

// An extended-attribute record (kind 7): u16 name length m (with the name's zero byte), u64 value
// length v, the name and the value. Records follow each other to the end of the chunk.
inline constexpr uint32_t kXattrRecordHeaderSize = 10;

// Content travels in pieces of this size.
inline constexpr uint64_t kBackupPieceSize = 0x4000;

// A buffer a chunk writer hands out: the payload lies at offset within the allocation, leaving
// room in front for the writer's framing. The producer fills the payload and may lower size
// before writing. The allocation is released with free when the object goes.
class raw_data {
  public:
    // Takes over an allocation made with malloc (null allowed).
    raw_data(void* block, uint64_t payloadSize, uint64_t payloadOffset) noexcept
        : allocation(block), size(payloadSize), offset(payloadOffset) {}
    virtual ~raw_data();
    raw_data(const raw_data&) = delete;
    raw_data& operator=(const raw_data&) = delete;

    // The first payload byte.
    uint8_t* Payload() const noexcept { return static_cast<uint8_t*>(allocation) + offset; }

    void* allocation;
    uint64_t size;    // payload bytes
    uint64_t offset;  // of the payload within the allocation
};

// Writes the payload of one chunk, in one or more pieces.
class BackupChunkWriter {
  public:
    // A buffer for a payload piece of size bytes, or null with the writer's error stored.
    virtual std::unique_ptr<raw_data> Allocate(uint64_t size) = 0;
    // Writes the buffer's payload; the writer may take the buffer over (leaving data null). A
    // failure is stored as the writer's error.
    virtual void Write(std::unique_ptr<raw_data>& data) = 0;
    // Ends the chunk and releases the writer; it is not used afterwards.
    virtual void Release() = 0;
    // The writer's last error (success when none).
    virtual Common::Error LastError() = 0;

  protected:
    virtual ~BackupChunkWriter() = default;
};

// Where chunks go.
class BackupChunkSink {
  public:
    virtual ~BackupChunkSink() = default;
    // A writer for a chunk of the kind, or null when the sink refuses it (LastError says why).
    virtual BackupChunkWriter* CreateWriter(uint32_t kind) = 0;
    // The sink's last error (success when none).
    virtual Common::Error LastError() = 0;
};

// The caller's view of a backup or restore while it runs.
class BackupCallback {
  public:
    virtual ~BackupCallback() = default;
    // Told of progress: the running total of a backup's content, a restore's piece size.
    virtual void ReportProgress(uint64_t bytes) = 0;
    // True when the operation is to stop (it then fails with 0x4000F).
    virtual bool IsCanceled() = 0;
    // Asked by a restore what to do about error on the entry at path: 0 fail, 2 keep the entry
    // and succeed, anything else go on with the error.
    virtual int32_t AskOnError(const Common::Error& error, const char16_t* path) = 0;
};

// Releases a chunk writer when it goes out of scope.
struct ChunkWriterRelease {
    void operator()(BackupChunkWriter* writer) const noexcept {
        if (writer) writer->Release();
    }
};
using ChunkWriterPtr = std::unique_ptr<BackupChunkWriter, ChunkWriterRelease>;

// "BKUP": the backup of one entry of the directory (name) or of the directory itself (null).
struct BackupRequest : IoctlRequest {
    BackupChunkSink* sink;
    BackupCallback* callback;  // may be null
    uint8_t flags;             // BackupOptionFlags
    const char16_t* name;
};

// "GMFN" and "SMFN": a 32-bit value of an entry by name (the POSIX directory has none).
struct EntryValueRequest : IoctlRequest {
    const char16_t* name;
    uint32_t value;
};

// "SMUF": the 32-bit value of an open file (the POSIX file has none).
struct FileValueRequest : IoctlRequest {
    uint32_t value;
};

// Writes the backup of the entry (null name: the directory itself) to the sink: the chunks of
// CommonBackupFile, then the extended attributes read without following a final symbolic link
// (an empty chunk when they cannot be listed), then the inode flags and the "GMFN" value of a
// regular file or directory when they are known and not 0. The success value, or the first
// failure (0x40001 for an attribute that cannot be read, the sink's or writer's error).
Common::Error GetXAttrNameList(posix_dir& dir, const char16_t* name, BackupChunkSink* sink,
                               BackupCallback* callback, uint8_t flags);

// Writes the chunks of kinds 1, 4, 5 and 6 of the entry (null name: the directory itself),
// opening a regular file's content without the automatic lock. The success value, the
// directory's error when the entry cannot be found or opened, or 0x40019 (parameters "path" and
// "name") with the failure while writing the chunks as its cause.
Common::Error CommonBackupFile(i_dir& dir, const char16_t* name, BackupChunkSink* sink,
                               BackupCallback* callback, uint8_t flags);

// The same from the entry's iterator and its open content (null: no content chunk). The success
// value, 0x40007 without an iterator, 0x40003 without a sink, or the sink's, writer's or
// content file's error (0x4000F when cancelled).
Common::Error CommonBackupFile(i_dir::iterator* it, i_file* content, BackupChunkSink* sink,
                               BackupCallback* callback, uint8_t flags);

// Copies the file's content into the writer in pieces of kBackupPieceSize, reporting the running
// total after each piece. The success value, 0x4000F when cancelled, or the file's or writer's
// error.
Common::Error BackupPlainStream(i_file& file, BackupChunkWriter& writer, BackupCallback* callback,
                                uint8_t flags);

// Reads the extended attribute name of the file at path (system bytes) without following a final
// symbolic link into buffer (null: only its size is asked); length receives the value's size.
// The success value, or 0x40001 (the mapped errno where the file layer maps it, "path" and
// "name" as parameters, the POSIX error as cause).
Common::Error GetXattr(const char* path, const char* name, void* buffer, uint64_t bufferSize,
                       uint64_t& length);

// A record of the file layer naming an entry: the code, the catalogue text and the narrow
// parameters "path" and "name" (copies; null leaves one out). The out-of-memory record when none
// can be made.
Common::Error MakeEntryError(uint32_t code, Common::MessageId text, const char* path,
                             const char* name, Common::ErrorLocation location) noexcept;

// The same for a failed system call: errnum replaces the code and text where the file layer maps
// it, and a POSIX record of errnum is the cause.
Common::Error MakeEntryPosixError(uint32_t code, Common::MessageId text, const char* path,
                                  const char* name, int errnum,
                                  Common::ErrorLocation location) noexcept;
