#pragma once

// The restore of a backup stream (files/backup_stream.h): one new entry of a directory made from
// a sequence of typed chunks that a caller-supplied source gives. Chunks that create or fill the
// entry act as they arrive; attributes, times, ownership and mode wait until the source is
// exhausted and are then applied to the finished entry. A failed restore removes the entry it
// created (a directory stays).
//
// The entry lies beneath the directory: a name that is absolute, "." or "..", or climbs out
// with a ".." component, is refused before anything is made ("." components elsewhere are
// passed over), and the directories a name passes through are opened one by one without
// following links, so a link planted among them makes the restore fail too. The entry is never
// reached through a symbolic link: a regular file is created in its directory's descriptor with
// O_CREAT|O_EXCL|O_NOFOLLOW and every later change goes to its open descriptor; a directory is
// opened without following links right after it is made and changed through that descriptor;
// device nodes, FIFOs, sockets and links are made with mknodat and symlinkat and changed with
// the *at calls that do not follow a final link. An existing entry of the name makes the
// restore fail with 0x40013, except an existing directory restored as a directory. The POSIX
// directory serves the restore through its IOCTL "RSTR".

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "files/backup_stream.h"
#include "files/file.h"

class posix_dir;
class posix_file;

// Where a restore's chunks come from.
class RestoreChunkSource {
  public:
    virtual ~RestoreChunkSource() = default;
    // The next chunk: its kind, and a stream of its payload that the caller releases; null when
    // the sequence ends.
    virtual std::unique_ptr<i_file> NextChunk(uint8_t& kind) = 0;
    // Why the last NextChunk gave null when that was not the end of the sequence (success when
    // the sequence ended).
    virtual Common::Error LastError() { return {}; }
};

// "RSTR": the restore of one new entry of the directory.
struct RestoreRequest : IoctlRequest {
    RestoreChunkSource* source;
    BackupCallback* callback;  // may be null
    uint8_t flags;             // BackupOptionFlags (kRestoreIgnoreTimes)
    const char16_t* name;
};

// The code of the question a restore puts to its callback about ownership and mode.
inline constexpr uint32_t kSecurityWriteErrorCode = 0x40023;

// The entry a restore creates, and every change it makes to it.
class RestoreTarget {
  public:
    // Nothing is created yet.
    static constexpr int32_t kNothingCreated = -1;

    // The entry name in the directory (a relative path is resolved by the directory's rule).
    RestoreTarget(posix_dir& dir, const char16_t* name);
    // Closes what is open and, when an entry other than a directory was created and the target
    // carries an error, removes that entry (only if the name still holds it).
    ~RestoreTarget();
    RestoreTarget(const RestoreTarget&) = delete;
    RestoreTarget& operator=(const RestoreTarget&) = delete;

    // Creates the regular file once (mode 0644 before the umask, the file layer's automatic
    // lock) and keeps it open. True when it is the created entry; false when the target carries
    // an error or a failure was stored (0x4000D when another kind was created, 0x40013 when the
    // name exists).
    bool MayCreateFile();
    // Creates the directory once (an existing directory is taken). True when it is the created
    // entry; false as MayCreateFile (0x40013 when the name holds something else).
    bool MayCreateDir();
    // Creates a node of kind 1 to 4 once. True when it is the created entry; false as
    // MayCreateFile.
    bool CreateDeviceNode(uint32_t kind, uint32_t mode, uint32_t major, uint32_t minor);
    // Creates the symbolic link with the target text once. True when it is the created entry;
    // false as MayCreateFile.
    bool CreateSymLink(const char16_t* target);
    // Sets the DOS attributes through the directory (which has none: 0x4000E is no error).
    // Nothing when the target carries an error.
    void SetDOSAttributes(uint32_t attributes);
    // Sets access and modification time of the created entry (ms since 1970). Nothing when the
    // target carries an error; a failure is stored.
    void SetTimes(int64_t milliseconds);
    // Sets owner and group (0xFFFFFFFF: unchanged). Nothing when the target carries an error; a
    // failure is stored (0x40014 or the mapped errno).
    void SetUnixOwner(uint32_t uid, uint32_t gid);
    // Sets the permission bits (0xFFFFFFFF: unknown, left as they are; a link has none). Nothing
    // when the target carries an error; a failure is stored.
    void SetUnixPermissions(uint32_t mode);
    // Sets an extended attribute on the open regular file. The success value, or 0x40003 (the
    // mapped errno, "path" and "name" as parameters).
    Common::Error SetXattr(const std::string& path, const char* name, const void* value,
                           uint64_t size);

    // Hands a nonzero "GMFN" value to the open file ("SMUF") or to the directory ("SMFN"); the
    // outcome is not checked (the local file system keeps no such value).
    void ApplyGmfnValue(uint32_t value);
    // The entry's path for the user: the directory's full path followed by the name.
    std::u16string DisplayPath();

    // The created kind (kNothingCreated, 0 to 5 or 128).
    int32_t CreatedKind() const noexcept { return createdKind_; }
    // The open regular file, or null.
    rio_file* File() const noexcept;
    // The target's error (success when none).
    const Common::Error& Error() const noexcept { return error_; }
    // Replaces the target's error (success clears it).
    void SetError(const Common::Error& error) noexcept { error_ = error; }
    // True when the target carries an error.
    bool Bad() const noexcept { return !error_.IsSuccess(); }
    // The entry's full path in system bytes.
    const std::string& Path() const noexcept { return path_; }

  private:
    // Opens the directory that holds the entry, once; false with the error stored on failure.
    bool OpenParent();
    // True when kind may be made now (nothing created yet); true with done set when it already
    // is; false with 0x4000D stored when another kind was created or the target is Bad().
    bool MayMake(int32_t kind, bool& done);
    // Notes the created entry's identity from a descriptor or from the name.
    void Remember(int fd);

    posix_dir& dir_;
    std::u16string name_;
    std::string path_;   // the entry's full path, empty when the name cannot be converted
    std::string leaf_;   // its last component
    std::vector<std::string> parents_;  // the components before it, below the directory
    bool leavesTarget_ = false;         // the name is absolute, ".", ".." or climbs out
    int parentFd_ = -1;  // the directory holding it
    int32_t createdKind_ = kNothingCreated;
    std::unique_ptr<posix_file> file_;
    int fileFd_ = -1;  // the open regular file's descriptor (owned by file_)
    int dirFd_ = -1;   // the created directory, opened without following links
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool identityKnown_ = false;
    Common::Error error_;
};

namespace RestoreHelpers {

// Turns chunks into the entry.
class RestoreChunkProcessor {
  public:
    virtual ~RestoreChunkProcessor() = default;
    // Applies one chunk. The success value, or the failure that ends the restore.
    virtual Common::Error ProcessChunk(uint8_t kind, i_file& chunk, RestoreRequest& request) = 0;
    // Reads the whole source and finishes the entry. The success value or the target's error.
    virtual Common::Error DoRestore(RestoreRequest& request) = 0;
    // Offered each Windows backup-stream record before the reader handles it itself. The
    // success value when it consumed the record; 0x4000E leaves it to the reader.
    virtual Common::Error ProcessWinntStream(i_file& chunk, const uint8_t* header,
                                             BackupCallback* callback) = 0;
};

// The chunks every file system knows: attributes, content, times, the Unix record and the
// "GMFN" value.
class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
  public:
    CommonRestoreChunkProcessor(posix_dir& dir, const char16_t* name);

    // Applies chunks 1 to 6 and 10 (others are ignored). The success value, 0x4000E for a
    // chunk 3 before anything exists, 0x4000D for a Unix record that cannot be an entry, or
    // the chunk stream's or content copy's error.
    Common::Error ProcessChunk(uint8_t kind, i_file& chunk, RestoreRequest& request) override;
    // See RestoreChunkProcessor. 0x4000F when cancelled, the source's error, or the target's.
    Common::Error DoRestore(RestoreRequest& request) override;
    // 0x4000E: the reader handles every record.
    Common::Error ProcessWinntStream(i_file& chunk, const uint8_t* header,
                                     BackupCallback* callback) override;

  protected:
    RestoreTarget& Target() noexcept { return target_; }

  private:
    // Acts on the kind of a Unix record with the bytes behind its first 20.
    void CreateFromUnixRecord(const uint8_t* tail, size_t tailSize);
    // The callback's answer about an ownership or mode failure (2 without a callback).
    int32_t Ask4SecurityWriting(BackupCallback* callback);

    uint64_t timeA_ = 0;
    uint64_t timeB_ = 0;
    uint32_t attributes_ = kUnixUnknown;
    uint32_t gmfnValue_ = 0;
    uint32_t unixSize_ = 0;
    uint32_t unixKind_ = 0;
    uint32_t unixUid_ = 0;
    uint32_t unixGid_ = 0;
    uint32_t unixMode_ = 0;
    RestoreTarget target_;
};

}  // namespace RestoreHelpers

// The common chunks plus the extended attributes (kind 7) of a regular file.
class PosixRestoreChunkProcessor : public RestoreHelpers::CommonRestoreChunkProcessor {
  public:
    PosixRestoreChunkProcessor(posix_dir& dir, const char16_t* dirPath, const char16_t* name);

    // The common processing, then for kind 7 each attribute record set on the open regular
    // file ("security.selinux" and "trusted.pfcache" skipped where the file system refuses them
    // as unsupported). The success value, 0x40001 without a directory path, 0x40002 for a
    // broken record, 0x40003 (or the mapped errno) for an attribute that cannot be set.
    Common::Error ProcessChunk(uint8_t kind, i_file& chunk, RestoreRequest& request) override;

  private:
    std::u16string dirPath_;
    std::u16string name_;
};

// Restores the entry name of dir (whose full path is dirPath) from the request's source. The
// success value, or 0x4001A with the failure as its cause.
Common::Error PosixRestoreFile(posix_dir& dir, const char16_t* dirPath, const char16_t* name,
                               RestoreRequest& request);

// Copies the chunk into the file in pieces of at most kBackupPieceSize, up to limit bytes,
// reporting each piece's size. The success value, 0x4000F when cancelled, or the chunk's or
// file's error (0x40004 for a short write).
Common::Error RestorePlainStream(i_file& chunk, o_file& file, uint64_t limit,
                                 BackupCallback* callback);

// Copies the content and sparse blocks of a chunk of Windows backup-stream records into the
// file, leaving holes where blocks skip ahead and covering the last block's end; other records
// are read and dropped. The success value, 0x40002 for a cut header, 0x4000D for a block that
// overlaps the previous one, 0x4000F when cancelled, or the chunk's or file's error.
Common::Error RestoreWindowsStream(RestoreHelpers::RestoreChunkProcessor& processor, i_file& chunk,
                                   rio_file& file, BackupCallback* callback);
