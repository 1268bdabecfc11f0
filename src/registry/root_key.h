#pragma once

// The four predefined root keys and where their keys live on disk. Every OpenRootKey builds a
// new, independent registry instance: a mount table that maps fixed key paths to directories,
// kept in memory, whose leaves are mount directories; each file of a mount directory is a hive
// file holding one key directly below the mount point (named by the file name without the
// mount's prefix and suffix) with everything below that key.
//
//   HKEY_LOCAL_MACHINE\Software\<maker>            /etc/<maker>
//   HKEY_LOCAL_MACHINE\Software\Policies\<maker>   /etc/<maker>/Policies
//   HKEY_CLASSES_ROOT                              /etc/<maker>/ClassesRoot
//   HKEY_USERS                                     /etc/<maker>/Users
//   HKEY_CURRENT_USER                              ~/.<maker>, files ".hkcu_" + key + ".config"
//
// The maker is the catalogue's maker name; every other file is key + ".config". Mount
// directories, with their parents, are created when a lookup first reaches them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "files/dir.h"
#include "registry/reg_key.h"

namespace Common {

// The predefined root handles.
inline constexpr uint32_t HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr uint32_t HKEY_CURRENT_USER = 0x80000001u;
inline constexpr uint32_t HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr uint32_t HKEY_USERS = 0x80000003u;

// Makes a new registry instance and stores in key a handle on the root key that the handle
// names; the instance lives while a handle, value or iterator into it lives. 0xBE0061 for an
// unknown handle, 0xBE0066 when the root's mount directory can be neither opened nor created,
// or the file layer's error for the file-system root; key is unchanged on failure. The option
// has no effect.
Error OpenRootKey(std::unique_ptr<RegKey>& key, uint32_t root, bool option = false);

}  // namespace Common

namespace Common::Registry {

// The base directory of the machine-wide hives.
inline constexpr char16_t kRegistryBaseDirectory[] = u"/etc/Veltrano";

// A mount: the directory of its hive files and the prefix and suffix of their names.
struct RegistryMountRecord {
    std::u16string directory;  // absolute
    std::u16string prefix;
    std::u16string suffix;
};

// One entry of the mount table: an inner entry with children in insertion order, or a leaf
// holding a mount.
struct MountTree {
    std::u16string Name;
    std::vector<std::unique_ptr<MountTree>> children;
    std::optional<RegistryMountRecord> record;

    // True for a leaf.
    bool IsLeaf() const noexcept { return record.has_value(); }
};

// The mount table without HKEY_CURRENT_USER: the root entry "root" with the two mounts below
// HKEY_LOCAL_MACHINE\Software (named by the current maker name) and HKEY_CLASSES_ROOT and
// HKEY_USERS, all in base. Null only when memory is short (std::bad_alloc is not thrown).
std::unique_ptr<MountTree> CreateStandardTree(const std::u16string& base);

// Adds a leaf with the record at the backslash path below tree, making missing inner entries
// (found by exact name). A leaf tree or an empty component is reported through the assertion
// handler and the mount is not added. Returns nothing.
void AddMount(MountTree& tree, const std::u16string& path, RegistryMountRecord record);

// The directory of the HKEY_CURRENT_USER hives of the process's real user: home + "/." + maker
// name, the home from the password database or else from HOME; the base directory when
// neither gives one.
std::u16string PerUserRegistryDirectory();

// Builds an instance over the mount table with the file-system root rootDirectory (not taken
// over) and stores in key a handle on the root key that the handle names. 0xBE0061 for a null
// directory or an unknown handle; the mount directory's error for a root that is a mount; key is
// unchanged on failure.
Error DoCreateRegistry(std::unique_ptr<RegKey>& key, uint32_t root, rio_dir* rootDirectory,
                       std::unique_ptr<MountTree> mounts);

}  // namespace Common::Registry
