#pragma once

// The iterators of the POSIX directory: posix_dir::iterator walks a directory's entries in the
// order the system returns them ("." and ".." left out), posix_dir::self_iterator stands on one
// named entry or on the directory itself. Both answer attribute queries from the lstat status
// of their entry (links are not followed); the directory iterator reads that status again at
// every query, the self iterator once when it is made. On a Bad() iterator a query returns its
// neutral value without a system call. Strings returned stay owned by the iterator until its
// next call. An iterator outlives the directory that made it and is used by one thread at a
// time.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "files/posix_dir.h"

class posix_dir::stat_iterator : public i_dir::iterator {
  public:
    // A new identifier of the current entry (its UTF-16 and byte names), or null without one.
    file_identifier* GetIdentifier() override;
    // The entry's UTF-16 name (an empty text without an entry), also when Bad().
    const char16_t* GetName() override;
    // st_size (0 on failure).
    uint64_t GetSize() override;
    // The bytes the entry takes on the medium, st_blocks × 512, read once per entry (0 on
    // failure).
    uint64_t GetAllocatedSize() override;
    // The entry kind from st_mode (0 on failure).
    uint32_t GetType() override;
    // st_mtim in ms (0 on failure).
    int64_t GetModifyTime() override;
    // st_ctim in ms (0 on failure).
    int64_t GetChangeTime() override;
    // st_atim in ms (0 on failure).
    int64_t GetAccessTime() override;
    // st_mode with its type bits (0xFFFFFFFF on failure).
    uint32_t GetUnixMode() override;
    // True for a name beginning with ".", and when Bad() or without a name.
    bool IsHidden() override;
    // st_uid (-1 on failure).
    int32_t GetUnixOwner() override;
    // st_gid (-1 on failure).
    int32_t GetUnixGroup() override;
    // st_nlink (1 on failure).
    uint32_t GetLinkCount() override;
    // The major number of st_rdev (0 on failure).
    uint32_t GetDeviceMajor() override;
    // The minor number of st_rdev (0 on failure).
    uint32_t GetDeviceMinor() override;
    // st_ino (0 on failure).
    uint64_t GetFileId() override;
    // A symbolic link's text exactly as stored; null for other entries, on failure, or when the
    // link cannot be read (an empty text when asked again after that).
    const char16_t* GetLinkTarget() override;

    // The current entry's name in system bytes, or null without one.
    virtual const char* GetSystemName() = 0;
    // Makes the status of the current entry available; the error stored on failure.
    virtual void StatFile() = 0;
    // Makes the allocated size of the current entry known, once per entry; the error stored
    // on failure (0x40001 without an entry).
    virtual void AcquireAllocatedSize();

  protected:
    stat_iterator() = default;

    // lstat64 of path into the status; 0x40001 (errno mapped) stored on failure, the error
    // cleared on success.
    void DoStat(const char* path);
    // Forgets everything known of the current entry.
    void ForgetEntry();

    std::u16string name_;
    std::u16string linkTarget_;
    bool statLoaded_ = false;
    struct stat64 status_ {};
    std::string linkPath_;
    int32_t linkState_ = 0;  // 0 target not read, 1 read, -1 reading failed
    uint64_t allocatedSize_ = 0;
    bool allocatedSizeKnown_ = false;
};

class posix_dir::iterator final : public posix_dir::stat_iterator {
  public:
    // Takes over the stream of the directory at path; stands before the first entry.
    iterator(const std::string& path, DIR* stream);
    ~iterator() override;

    // Moves to the next entry; 0x40002 (with the errno of a failed read, else 0, as cause)
    // past the last. Nothing when Bad().
    void Next() override;
    // The kind from the directory entry while its status has not been read, else from
    // st_mode (0 on failure).
    uint32_t GetType() override;
    // The current entry's name, or null without one.
    const char* GetSystemName() override;
    // lstat of the current entry, again at every call; 0x40001 without an entry.
    void StatFile() override;

  private:
    std::string prefix_;
    DIR* stream_;
    struct dirent64* entry_ = nullptr;
};

class posix_dir::self_iterator final : public posix_dir::stat_iterator {
  public:
    // Stands on the entry at path and reads its status at once (Bad() with 0x40001 when that
    // fails).
    explicit self_iterator(const std::string& path);

    // Stores 0x4000E: a self iterator has exactly one entry. Nothing when Bad().
    void Next() override;
    // The last component of the path ("/" for the root).
    const char* GetSystemName() override;
    // Nothing once the status was read; 0x4000E when it could not be.
    void StatFile() override;

  private:
    std::string leafName_;
    std::string fullPath_;
};
