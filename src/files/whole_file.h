#pragma once

// Whole-file reads and writes through the file layer (starting from OpenCurrentDir). Every
// failure is thrown as a Common::Error of the file utilities (facility 0x25E) that carries the
// parameter "path" and, where the file layer failed, its error as cause. A whole-file write
// never truncates the target: it writes a new file beside it, forces it to the disk and
// renames it over the target, so a crash or a full disk leaves the old content in place.

#include <cstdint>
#include <memory>
#include <string>

#include "files/file.h"
#include "files/shared_buffer.h"

namespace FileUtils {

inline constexpr uint32_t kCannotCreateFileCode = 0x25E000A;
inline constexpr uint32_t kCannotOpenFileCode = 0x25E000B;
inline constexpr uint32_t kCannotEvaluateFileSizeCode = 0x25E0010;
inline constexpr uint32_t kFileTooLargeCode = 0x25E0011;
inline constexpr uint32_t kCannotReadFileCode = 0x25E0012;
inline constexpr uint32_t kCannotWriteFileCode = 0x25E0013;

// The largest file ReadBinaryFile reads: 2 GiB minus one byte.
inline constexpr int64_t kMaxInMemoryFileSize = 0x7FFFFFFF;

// Opens path (absolute, or relative to the working directory) for reading; noLock 0 takes the
// file layer's whole-file shared lock without waiting. fullPath receives the holding
// directory's path followed by the file's name. Throws 0x25E000B "Cannot open file." (the file
// layer's error as cause) when the directory cannot be read or the file cannot be opened.
std::unique_ptr<ri_file> OpenFileI(const std::u16string& path, std::u16string& fullPath,
                                   uint8_t noLock);

// The whole content of the file at path (the empty buffer for an empty file). Throws
// 0x25E000B when it cannot be opened (also while another process holds it exclusively),
// 0x25E0010 when its size cannot be had, 0x25E0011 above kMaxInMemoryFileSize (before
// anything is allocated) and 0x25E0012 when it cannot be read whole. A wiping buffer (for key
// material) is overwritten with zeros before its memory goes back, on failures too.
SharedBuffer ReadBinaryFile(const std::u16string& path,
                            SharedBuffer::Wipe wipe = SharedBuffer::Wipe::No);

// Makes size bytes at data the content of the file at path, created with the permission bits
// mode (the umask applies): the bytes go to a new file in the same directory, created
// exclusively with that mode, flushed to the disk and renamed over path, which is replaced
// even when it is a symbolic link. The target is neither opened nor locked, so no reader's lock
// on it stops the write. Throws 0x25E000A "Cannot create file." when the directory cannot be
// written, 0x25E0013 "Cannot write file." when the bytes cannot be written, flushed or put
// in place; the target is then as it was and no new file is left behind. The new file is locked while it lives: the new files of
// the same target that writers killed before their rename left behind are removed.
void WriteBinaryFile(const std::u16string& path, const void* data, uint64_t size, uint32_t mode);

// WriteBinaryFile with the buffer's bytes and length.
void WriteBinaryBuffer(const std::u16string& path, const SharedBuffer& buffer, uint32_t mode);

}  // namespace FileUtils
