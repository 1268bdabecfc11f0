#pragma once

// The directory objects, their iterators and entry identifiers. Names are NUL-terminated UTF-16
// strings: one entry name of the directory, or where an operation says so a relative path with
// "/" separators. Opened objects belong to the caller; null means failure and the reason is the
// asking object's last error. Strings returned (GetName, GetFullPath, GetLinkTarget) stay owned
// by the object and are valid until its next call.

#include <atomic>
#include <cstdint>
#include <utility>

#include "files/file.h"

// Entry kinds returned by i_dir::iterator::GetType.
enum EntryKind : uint32_t {
    kEntryRegular = 0,
    kEntryCharDevice = 1,
    kEntryBlockDevice = 2,
    kEntryFifo = 3,
    kEntrySocket = 4,
    kEntrySymLink = 5,
    kEntryDirectory = 128,
};

class i_dir;

// A copyable token naming one entry of one directory.
class file_identifier {
  public:
    virtual ~file_identifier() = default;
    // A new identifier naming the same entry, or null when memory is short.
    virtual file_identifier* Clone() const = 0;
};

// Told of changes of a watched directory. Reference-counted: the creator holds the first
// reference; the release that brings the count to 0 deletes the listener.
class ChangeListener {
  public:
    // Called on the watcher thread with a temporary directory on the changed path.
    virtual void OnChange(i_dir* directory) = 0;
    virtual ~ChangeListener() = default;

    // Adds one reference (atomically). Returns nothing.
    void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference (atomically) and deletes the listener when it was the last. Returns
    // nothing.
    void Release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

  protected:
    ChangeListener() = default;
    ChangeListener(const ChangeListener&) = delete;
    ChangeListener& operator=(const ChangeListener&) = delete;

  private:
    std::atomic<int64_t> refs_{1};
};

// A readable directory.
class i_dir : public virtual file_object {
  public:
    class iterator;

    // Opens an entry for reading; unless noLock a local file is locked whole (shared) without
    // waiting. Null on failure.
    virtual i_file* OpenI(const char16_t* name, bool noLock) = 0;
    // Opens the iterator's current entry for reading; null on failure.
    virtual i_file* OpenI(iterator* it, bool noLock) = 0;
    // Opens the named entry for reading; null on failure.
    virtual i_file* OpenI(const file_identifier* id, bool noLock) = 0;
    // A subdirectory; null on failure.
    virtual i_dir* OpenDir(const char16_t* name) = 0;
    // The iterator's current entry as a directory; null on failure.
    virtual i_dir* OpenDir(iterator* it) = 0;
    // The named entry as a directory; null on failure.
    virtual i_dir* OpenDir(const file_identifier* id) = 0;
    // The directory holding the last component of a relative path, with path moved on to that
    // component; a path without "/" gives OpenDir(".") and stays. Null on failure.
    virtual i_dir* OpenParentDir(const char16_t*& path) = 0;
    // A new object on this directory; null (without an error) by default.
    virtual i_dir* OpenSelf();
    // A special directory by id; null with 0x4000E stored by default, replacing any error.
    virtual i_dir* OpenSpecialDir(uint32_t id);
    // An iterator on the first entry; null on failure.
    virtual iterator* GetIterator() = 0;
    // An iterator on the named entry; null on failure.
    virtual iterator* GetIterator(const char16_t* name) = 0;
    // An iterator on the entry the identifier names; null on failure.
    virtual iterator* GetIterator(const file_identifier* id) = 0;
    // An iterator whose single entry is the directory itself; null on failure.
    virtual iterator* GetSelfIterator() = 0;
    // The directory's full path, or null by default.
    virtual const char16_t* GetFullPath();
    // 0 when other is this directory, 1 when other lies inside it, 2 otherwise (also for null).
    virtual uint8_t CompareDir(i_dir* other) = 0;
    // 0 when both identifiers name the same entry, otherwise non-zero.
    virtual int32_t CompareIdentifiers(const file_identifier* a, const file_identifier* b) = 0;
    // Capability bits (137 by default); nothing reads them.
    virtual uint32_t GetCapabilityFlags();
    // Total, free and available bytes of the drive; by default all 0 with 0x4000E stored,
    // replacing any error.
    virtual void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available);
    // The volume label into buffer (length in units); by default an empty label (when length
    // is not 0) with 0x4000E stored, replacing any error.
    virtual void GetVolumeLabel(char16_t* buffer, uint32_t length);
    // True for a path separator: the slash and the backslash by default.
    virtual bool IsSeparator(char16_t unit);
    // The separator of paths: the backslash by default.
    virtual char16_t GetSeparator();
    // True when names are compared with regard to case; false by default.
    virtual bool IsCaseSensitive();
    // Request of a kind this directory does not know: stores 0x4000E, replacing any error.
    void IOCTL(IoctlRequest& request) override;
    // Registers a change listener (null switches off); by default stores 0x4000E, replacing
    // any error.
    virtual void EnableNotification(ChangeListener* listener);
    // Puts the directory back under watch after a reported change; does nothing by default.
    virtual void ResumeNotification();
    // The directory and identifier that id names after following symbolic links; by default
    // OpenDir(".") and a Clone of id (null when id is null). When this directory holds an
    // error after the reopening, the identifier is null; when the copy fails, both are null
    // with 0x40006 stored.
    virtual std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id);
};

// A cursor over the entries of a directory, starting on the first entry; every property is of
// the current entry.
class i_dir::iterator : public virtual file_object {
  public:
    // Moves to the next entry; past the last one stores 0x40002 and the iterator is Bad().
    virtual void Next() = 0;
    // A new identifier of the current entry, or null.
    virtual file_identifier* GetIdentifier() = 0;
    // The entry's name within its directory (an empty text without an entry).
    virtual const char16_t* GetName() = 0;
    // The entry's size in bytes (0 on failure).
    virtual uint64_t GetSize() = 0;
    // The bytes the entry takes on the medium: GetSize() by default.
    virtual uint64_t GetAllocatedSize();
    // The entry kind (EntryKind; 0 on failure).
    virtual uint32_t GetType() = 0;
    // Modification time in ms since 1970 UTC; 0 (unknown) by default.
    virtual int64_t GetModifyTime();
    // Status-change time in ms since 1970 UTC; 0 (unknown) by default.
    virtual int64_t GetChangeTime();
    // Access time in ms since 1970 UTC; 0 (unknown) by default.
    virtual int64_t GetAccessTime();
    // The Unix mode word; 0xFFFFFFFF (unknown) by default.
    virtual uint32_t GetUnixMode();
    // True for a hidden entry; false by default.
    virtual bool IsHidden();
    // The owner's uid; -1 (unknown) by default.
    virtual int32_t GetUnixOwner();
    // The group's gid; -1 (unknown) by default.
    virtual int32_t GetUnixGroup();
    // The number of hard links; 1 by default.
    virtual uint32_t GetLinkCount();
    // The device major number of a device node; 0 by default.
    virtual uint32_t GetDeviceMajor();
    // The device minor number of a device node; 0 by default.
    virtual uint32_t GetDeviceMinor();
    // The file id (inode number); 0 by default.
    virtual uint64_t GetFileId();
    // The target of a symbolic link; null by default.
    virtual const char16_t* GetLinkTarget();
};

// A readable directory with its own kind of special directories (archives derive from it).
class si_dir : public i_dir {
  public:
    // A special directory by id; null with 0x4000E stored by default, replacing any error.
    si_dir* OpenSpecialDir(uint32_t id) override;
};

class ri_dir : public si_dir {
  public:
    // A special directory by id; null with 0x4000E stored by default, replacing any error.
    ri_dir* OpenSpecialDir(uint32_t id) override;
};

// A writable directory. Every default stores 0x4000E naming the operation, replacing any error.
class o_dir : public virtual file_object {
  public:
    // Opens an existing entry for writing; null on failure.
    virtual o_file* OpenO(const char16_t* name, bool noLock) = 0;
    // Removes a file entry; the error stored on failure.
    virtual void Remove(const char16_t* name) = 0;
    // Renames an entry within the directory; the error stored on failure.
    virtual void Rename(const char16_t* from, const char16_t* to) = 0;
    // Makes name a hard link to target; 0x4000E by default.
    virtual void CreateHardLink(const char16_t* name, const char16_t* target);
    // Makes name a symbolic link to target; 0x4000E by default.
    virtual void CreateSymLink(const char16_t* name, const char16_t* target);
    // Creates a subdirectory (null rights: default); the error stored on failure.
    virtual void CreateDir(const char16_t* name, const AccessRights* rights) = 0;
    // Removes an empty subdirectory; the error stored on failure.
    virtual void RemoveDir(const char16_t* name) = 0;
    // Sets an entry's rights; 0x4000E by default.
    virtual void SetAccessRights(const char16_t* name, const AccessRights* rights);
    // Sets an entry's DOS attributes; 0x4000E by default.
    virtual void SetDOSAttributes(const char16_t* name, uint32_t attributes);
    // Sets an entry's permission bits; 0x4000E by default.
    virtual void SetUnixPermissions(const char16_t* name, int32_t mode);
    // Sets an entry's owner and group; 0x4000E by default.
    virtual void SetUnixOwner(const char16_t* name, int32_t uid, int32_t gid);
    // Creates a device node, FIFO or socket (kind 0 to 4); 0x4000E by default.
    virtual void CreateDeviceNode(const char16_t* name, uint32_t kind, int32_t mode, uint32_t major,
                                  uint32_t minor);
    // Request of a kind this directory does not know: stores 0x4000E, replacing any error.
    void IOCTL(IoctlRequest& request) override;
    // Creates (or empties) an entry and opens it for writing (null rights: default); null on
    // failure.
    virtual o_file* Create(const char16_t* name, bool noLock, const AccessRights* rights) = 0;
    // A subdirectory for writing; null on failure.
    virtual o_dir* OpenDir(const char16_t* name) = 0;
    // As i_dir::OpenParentDir, for writing; null on failure.
    virtual o_dir* OpenParentDir(const char16_t*& path) = 0;
};

class ro_dir : public o_dir {};

// A directory for reading and writing; each result is the read/write view of what it opens.
class rio_dir : public ri_dir, public ro_dir {
  public:
    using i_dir::OpenDir;

    // A new object on this directory: OpenDir("."); null on failure.
    i_dir* OpenSelf() override;
    // A special directory by id; null with 0x4000E stored by default, replacing any error.
    rio_dir* OpenSpecialDir(uint32_t id) override;
    // Request of a kind this directory does not know: stores 0x4000E, replacing any error.
    void IOCTL(IoctlRequest& request) override;
    // A subdirectory, for reading and writing alike; null on failure.
    rio_dir* OpenDir(const char16_t* name) override = 0;
    // The directory holding the last component of a relative path, for reading and writing
    // alike (see i_dir::OpenParentDir); null on failure.
    rio_dir* OpenParentDir(const char16_t*& path) override = 0;

    // Opens an existing entry for writing; null on failure.
    ro_file* OpenO(const char16_t* name, bool noLock) override = 0;
    // Opens the iterator's current entry for writing; null on failure.
    virtual ro_file* OpenO(iterator* it, bool noLock) = 0;
    // Opens the named entry for writing; null on failure.
    virtual ro_file* OpenO(const file_identifier* id, bool noLock) = 0;
    // Opens an entry for reading and writing; null on failure.
    virtual rio_file* OpenIO(const char16_t* name, bool noLock) = 0;
    // Opens the iterator's current entry for reading and writing; null on failure.
    virtual rio_file* OpenIO(iterator* it, bool noLock) = 0;
    // Opens the named entry for reading and writing; null on failure.
    virtual rio_file* OpenIO(const file_identifier* id, bool noLock) = 0;
    // Creates (or empties) an entry and opens it for reading and writing; null on failure.
    rio_file* Create(const char16_t* name, bool noLock, const AccessRights* rights) override = 0;
};
