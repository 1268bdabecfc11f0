#pragma once

// The directory object of the local file system and the door to it: OpenCurrentDir makes one
// on the working directory, and from it callers open files, subdirectories and special
// directories by name or absolute path, list entries and read their attributes, and create,
// rename, link and remove entries. A posix_dir is only a path: making one touches nothing on
// disk. Names are UTF-16 and become system bytes through the file-name code page; a name that
// cannot be converted never makes an operation act on the directory itself. Operations store
// their failures in the directory's last error and return a neutral value; those that take a
// name start by clearing it. One object is used by one thread at a time.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "files/dir.h"
#include "files/file.h"

class posix_file;
struct DirWatch;

// Ids of OpenSpecialDir.
enum SpecialDirId : uint32_t {
    kSpecialDirCommonAppData = 143,  // "/var/lib"
    kSpecialDirHome = 144,           // $HOME
    kSpecialDirHomeToo = 145,        // $HOME
    kSpecialDirTemp = 149,           // "/tmp"
    kSpecialDirLog = 156,            // "/var/log"
};

// "STME": new times of an entry by name, in ms since 1970-01-01 UTC (links are refused).
struct EntryTimesRequest : IoctlRequest {
    const char16_t* name;
    int64_t modifyTime;
    int64_t secondTime;  // not read by the POSIX directory
    int64_t accessTime;
};

// "GFST": the upper-case name of the file system ("EXT2" for ext2/3/4) into a caller's buffer of
// at least 10 units.
struct FileSystemNameRequest : IoctlRequest {
    char16_t* name;
};

// "GSYP": the device of the first existing ancestor of the directory.
struct SystemPathRequest : IoctlRequest {
    uint64_t unused1;
    uint64_t unused2;
    const char16_t* path;  // out: GetFullPath of the directory (owned by it)
    uint32_t major;        // out
    uint32_t minor;        // out
};

class posix_dir : public rio_dir {
  public:
    class stat_iterator;
    class iterator;
    class self_iterator;

    // A directory on the absolute system path (no trailing "/" except for the root).
    explicit posix_dir(std::string path);
    ~posix_dir() override;

    // Opens the named entry (a relative or absolute path) for reading, locked whole and shared
    // unless noLock; null with the error stored on failure.
    i_file* OpenI(const char16_t* name, bool noLock) override;
    // Opens the iterator's current entry for reading; null on failure (0x40007 for an iterator
    // that is not a POSIX one or stands on no entry).
    i_file* OpenI(i_dir::iterator* it, bool noLock) override;
    // Opens the entry the identifier names for reading; null on failure.
    i_file* OpenI(const file_identifier* id, bool noLock) override;
    // A directory object on the named path (nothing is checked on disk); null when the name
    // cannot be converted (0x40007).
    rio_dir* OpenDir(const char16_t* name) override;
    // The iterator's current entry as a directory; null with 0x40007 when it names none.
    rio_dir* OpenDir(i_dir::iterator* it) override;
    // The entry the identifier names as a directory; null with 0x40007 when it names none.
    rio_dir* OpenDir(const file_identifier* id) override;
    // The directory holding the last component of path, with path moved on to that component;
    // a path without "/" gives this directory again and stays. Null on failure.
    rio_dir* OpenParentDir(const char16_t*& path) override;
    // The special directory of the id; null with 0x40007 (HOME unset or relative) or 0x4000E
    // (unknown id) stored. Success leaves the last error as it was.
    rio_dir* OpenSpecialDir(uint32_t id) override;
    // An iterator on the first entry (Bad() with 0x40002 for an empty directory); null with
    // 0x40007 when the directory cannot be opened.
    i_dir::iterator* GetIterator() override;
    // An iterator on the named entry alone (its status read at once); null on failure, e.g.
    // 0x40011 for a missing entry.
    i_dir::iterator* GetIterator(const char16_t* name) override;
    // An iterator on the entry the identifier names; null on failure.
    i_dir::iterator* GetIterator(const file_identifier* id) override;
    // An iterator on the directory itself; null on failure (0x40011 when it is missing).
    i_dir::iterator* GetSelfIterator() override;
    // The directory's path followed by "/", owned by the directory; never null.
    const char16_t* GetFullPath() override;
    // 0 for this directory, 1 for a POSIX directory below it, 2 otherwise.
    uint8_t CompareDir(i_dir* other) override;
    // strcmp of the identifiers' byte names; one without a name sorts first.
    int32_t CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
    // 131.
    uint32_t GetCapabilityFlags() override;
    // Total, free and available bytes of the file system; all 0 with the error stored on
    // failure (0x40001, or the mapped errno such as 0x40011).
    void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override;
    // True only for "/".
    bool IsSeparator(char16_t unit) override;
    // "/".
    char16_t GetSeparator() override;
    // True.
    bool IsCaseSensitive() override;
    // "STME", "GFST", "GSYP", "BKUP" (BackupRequest) and "RSTR" (RestoreRequest), each storing
    // its outcome; other tags store 0x4000E.
    void IOCTL(IoctlRequest& request) override;
    // Puts the directory under the watcher's polling with listener (replacing the listener of a
    // watch it has, which goes back under polling), or with null stops watching it; clears the
    // last error, or stores 0x40007 when the watcher thread cannot be started.
    void EnableNotification(ChangeListener* listener) override;
    // Puts the directory's watch back under polling after a reported change; nothing without a
    // watch.
    void ResumeNotification() override;

    // Opens the named entry for writing; null on failure.
    ro_file* OpenO(const char16_t* name, bool noLock) override;
    // Opens the iterator's current entry for writing; null on failure.
    ro_file* OpenO(i_dir::iterator* it, bool noLock) override;
    // Opens the entry the identifier names for writing; null on failure.
    ro_file* OpenO(const file_identifier* id, bool noLock) override;
    // Opens the named entry for reading and writing; null on failure.
    rio_file* OpenIO(const char16_t* name, bool noLock) override;
    // Opens the iterator's current entry for reading and writing; null on failure.
    rio_file* OpenIO(i_dir::iterator* it, bool noLock) override;
    // Opens the entry the identifier names for reading and writing; null on failure.
    rio_file* OpenIO(const file_identifier* id, bool noLock) override;
    // Unlinks the named entry; 0x40008 (or the mapped errno) stored on failure.
    void Remove(const char16_t* name) override;
    // Renames from to to (replacing an existing to); 0x40009 (or the mapped errno) on failure.
    void Rename(const char16_t* from, const char16_t* to) override;
    // Makes name a hard link of target; 0x4000A, 0x4000E without hard links, or the mapped
    // errno on failure.
    void CreateHardLink(const char16_t* name, const char16_t* target) override;
    // Makes name a symbolic link whose text is target as given; 0x4000A, 0x4000E without
    // symbolic links, or the mapped errno on failure.
    void CreateSymLink(const char16_t* name, const char16_t* target) override;
    // Creates a subdirectory (mode of rights, or 0755; the umask applies); 0x4000A (or the
    // mapped errno, 0x40013 when it exists) on failure.
    void CreateDir(const char16_t* name, const AccessRights* rights) override;
    // Removes an empty subdirectory; 0x40008 (or the mapped errno) on failure.
    void RemoveDir(const char16_t* name) override;
    // SetUnixPermissions with the mode of rights; a null rights is reported to the assertion
    // handler and does nothing.
    void SetAccessRights(const char16_t* name, const AccessRights* rights) override;
    // chmod of the entry; symbolic links are refused (0x4000E); 0x40001 when it cannot be
    // examined, 0x40014 (or the mapped errno) when chmod fails.
    void SetUnixPermissions(const char16_t* name, int32_t mode) override;
    // lchown of the entry (a link itself); 0x40014 (or the mapped errno) on failure.
    void SetUnixOwner(const char16_t* name, int32_t uid, int32_t gid) override;
    // mknod of a regular file (0), character device (1), block device (2), FIFO (3) or socket
    // (4); 0x4000A (or the mapped errno) on failure.
    void CreateDeviceNode(const char16_t* name, uint32_t kind, int32_t mode, uint32_t major,
                          uint32_t minor) override;
    // Creates or empties the named file, opened for reading and writing (mode of rights, or
    // 0644); null with 0x4000A (its cause the open error) or the mapped errno on failure.
    rio_file* Create(const char16_t* name, bool noLock, const AccessRights* rights) override;

    // Opens the system path with open flags (0, 1, 2 or 0x242), taking the whole-file lock
    // unless noLock and truncating only once it is held; mode applies to a created file. The
    // file with the directory's error cleared, or null with the error stored.
    virtual posix_file* Open(const char* path, int flags, bool noLock, mode_t mode);
    // An iterator over the entries of the open stream of path (owned from now on), standing on
    // the first entry; null when memory is short.
    virtual iterator* CreateIterator(const char* path, DIR* stream);
    // An iterator on the entry at path, its status read at once; null when memory is short.
    virtual self_iterator* CreateSelfIterator(const char* path);

    // The directory's path in system bytes.
    const std::string& GetSystemPath() const noexcept { return path_; }

  private:
    // The full system path of a name (clears the last error); empty when the name is null or
    // cannot be converted.
    std::string MakePath(const char16_t* name);
    // The full path of the iterator's current entry; false with 0x40007 stored when it has none.
    bool GetPath(i_dir::iterator* it, std::string& path);
    // The full path of the entry the identifier names; false with 0x40007 stored when none.
    bool GetPath(const file_identifier* id, std::string& path);
    // This directory's path joined with an entry's byte name.
    std::string JoinEntry(const char* name) const;
    // A new directory object on a system path, or null with 0x40006 stored.
    posix_dir* NewDir(std::string path);
    // A made self iterator with its error copied into the directory; null (the iterator
    // destroyed) when it is Bad().
    i_dir::iterator* AdoptSelfIterator(self_iterator* it);

    // The watcher gives each listener call a temporary directory sharing the watch.
    friend struct NotificationModule;

    std::string path_;
    std::u16string fullPath_;
    DirWatch* watch_ = nullptr;  // the change-notification watch, or null
};

// A new directory object on the process's working directory, as it was at the first call
// (the root when it could not be read), owned by the caller; null when memory is short.
posix_dir* OpenCurrentDir();
