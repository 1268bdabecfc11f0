#pragma once

// Data files of the run (the distribution table, the kernel-module lists, the product's
// packages): members of the setup program's own archive or of the packages bundle named by
// --packages-bundle. A bundle is either the package container (an ELF file with its archive in
// the ".zip" section) or a shell-headed bundle: a "#!/bin/bash" script whose first 4096 bytes
// give the offset, size and MD5 of the ZIP data part that follows it. A shell-headed bundle is
// checked once per run and path before any member of it is read.
//
// Every failure throws FatalError (NoResourceError for a member found nowhere); the texts name
// the path involved.

#include <cstdint>
#include <string>
#include <string_view>

#include "files/dir.h"
#include "files/file.h"

// The first bytes of a shell-headed bundle and the size of its header.
inline constexpr char kShellBundleMagic[] = "#!/bin/bash";
inline constexpr uint32_t kBundleHeaderSize = 4096;

// Copies the member (the program's archive first, then the bundle) into the directory as the
// target name (none: the member name) and returns "<directory>/<name>". The output is created
// new, never through a link; a name that is not one plain path component is refused before
// anything is written. Throws FatalError "Open temp dir %s error." (the directory cannot be
// opened), NoResourceError "Data file %s is not found.", the errors of OpenPackagesBundle for a
// bundle that cannot be read, FatalError "Create temp file %s error.", "The packages bundle %s
// is damaged: its member %s fails its check." (or "The setup program is damaged: ...") when the
// member cannot be read whole, and otherwise the copy's error of CopyDataFile. The written file
// belongs to the caller; a half-written one is removed.
std::string ExtractDataFile(const std::string& directory, const std::string& member,
                            const char* target = nullptr);

// A new directory "<name>.XXXXXX" in the temporary root that only its owner may enter, for a
// data file the run reads as root: no other user can plant or swap the copy there. Throws
// FatalError "Open temp dir %s error." when it cannot be made.
std::string MakePrivateDataDirectory(const std::string& name);

// Removes the copy "<directory>/<name>" and then the directory; what is missing is skipped.
void RemovePrivateDataFile(const std::string& directory, const std::string& name);

// The header check of a shell-headed bundle, once per path and run (a bundle that fails is
// checked again next time); other files pass without a look past their first 4096 bytes. Leaves
// the file rewound. Throws FatalError "Read %s error." (fewer than 4096 bytes), "File %s has
// invalid content." (a size or the MD5 text missing), "%s MD5 calculation error." and "File %s
// has invalid content. MD5 is %s but must be %s.".
void ValidateBundle(ri_file& file, const std::string& path);

// The value after "let INSTALLER_DATA_SIZE=" (data) or "let INSTALLER_SIZE=" in the header, read
// as atoll reads it. Throws FatalError "File %s has invalid content." when the text is missing
// or the value is 0.
int64_t ReadBundleSize(std::string_view header, const std::string& path, bool data);

// Copies the whole source into the destination. Throws FatalError "Copy file error, please
// check free space on \"%s\" and root(/)." with the temporary root when the copy fails.
void CopyDataFile(i_file& source, o_file& destination);

// The bundle's archive as OpenBundleArchive gives it, never null. Throws FatalError "Cannot open
// the packages bundle %s: %s." (the path and the system's reason) when the file cannot be
// opened, "The packages bundle %s is damaged: it holds no readable archive." when no archive
// can be read from it, and with validate the errors of ValidateBundle.
i_dir* OpenPackagesBundle(const std::string& path, bool validate);

// Throws the error that explains why the package is in neither archive: the bundle's own
// (OpenPackagesBundle, validated) when the one given cannot be read; FatalError "Cannot find
// package %s. This run needs the packages bundle: give it with --packages-bundle=FILE." when
// an install was given none; else FatalError "Cannot find package %s.".
[[noreturn]] void ThrowPackageNotFound(const std::string& name);

// The bundle's archive as a directory owned by the caller: an ELF container as it is, a
// shell-headed bundle through a read-only view of its data part. With validate the header check
// runs first (and throws as ValidateBundle does). Null when the file cannot be opened or holds
// no readable archive.
i_dir* OpenBundleArchive(const std::string& path, bool validate);
