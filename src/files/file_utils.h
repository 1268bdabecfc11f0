#pragma once

// Common jobs built from the file objects: a directory with its missing parents, removal of a
// directory tree, copying a stream into another, the MD5 digest of a stream, and four small
// IOCTL requests. Unlike the objects' own operations these return a Common::Error: the success
// value, or the error that stopped them. An error a file object stored is taken out of it (the
// object keeps the success value and stays usable); only the null-argument checks make errors
// of their own. Nothing here throws except on allocation failure.

#include <cstdint>

#include "core/error.h"
#include "files/dir.h"
#include "files/file.h"

namespace FileUtils {

// Creates the directory the object names and every missing parent (null rights: default).
// Success when it exists afterwards, also when a concurrent creator made it first (0x40013);
// otherwise the error of the last creation attempt. What was created stays on failure.
Common::Error CreateDirRecursive(rio_dir* directory, const AccessRights* rights);

// Removes everything below the directory and, unless keepRoot, the directory itself. The walk
// goes through descriptors opened without following symbolic links, so a directory swapped for
// a link while the walk runs is never entered; links are removed, never followed, and a root
// that is a link is not entered either. The first error met is returned (the directory's own
// error kinds: 0x40007 for a directory that cannot be listed, 0x40008 or the mapped errno for
// an entry that cannot be removed) and the removal goes on past it. Only directories of the
// local file system can be walked: any other gives 0x4000E. The root object stays the caller's.
Common::Error RemoveDirTree(rio_dir* root, bool keepRoot);

// Copies the input from its position to its end (a read of 0 bytes) in blocks of blockSize
// bytes; copied is the number of bytes written. 0x40001 for a null input or a block size of
// 0, 0x40003 for a null output, otherwise the input's or the output's error (a short write is
// 0x40004).
Common::Error SimpleCopyFile(i_file* in, o_file* out, uint64_t& copied, uint64_t blockSize);
// The same without the count.
Common::Error SimpleCopyFile(i_file* in, o_file* out, uint64_t blockSize);

// The MD5 digest of the input from its position to its end (a read of 0 bytes), read in blocks
// of blockSize bytes, written into digest. 0x40001 for a null input or a block size of 0,
// otherwise the input's error (the digest is then not written).
Common::Error CalcMD5File(i_file* in, unsigned char digest[16], uint64_t blockSize);

// The inode flags ("GUFL") of the named entry, opened for reading without the lock; value is 0
// unless the file answers. The opened file's error, or the directory's when the entry cannot be
// opened.
Common::Error GetFileFlagsByName(i_dir* directory, const char16_t* name, uint32_t& value);

// Sends "SMFN" (name, value) to the directory; its error (0x4000E from the local file system).
Common::Error DirIoctlSet(o_dir* directory, const char16_t* name, uint32_t value);

// Sends "SMUF" (value) to the file object; its error (0x4000E from the local file system).
Common::Error FileIoctlSet(file_object* file, uint32_t value);

// Sends "GMFN" (name) to the directory and writes the value it gives (0 when it has none); its
// error (0x4000E from the local file system).
Common::Error DirIoctlGet(o_dir* directory, const char16_t* name, uint32_t& value);

}  // namespace FileUtils
