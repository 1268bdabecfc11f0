/*
 * Carries out file operations on one descriptor and turns failing system calls into a stored
 * error. Most operations do nothing while Bad() holds, but the seeks run regardless. Transfers
 * loop until the whole buffer has moved or something stops them, byte-range locks go through
 * DoLockFileHandle, and less common requests are dispatched by tag in IOCTL. Reading, writing,
 * seeking and the GSEC request share the descriptor's kernel offset, so their order matters.
 */
#include "files/posix_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/file_lock.h"
#include "files/posix_error.h"

namespace {

// One system call moves at most this much, whatever the buffer.
constexpr uint64_t kMaxTransfer = 0x7FFFF000;

// Splits milliseconds into whole seconds and a remainder in microseconds: 1500 gives 1 s and
// 500000 us.
timeval MillisecondsToTimeval(int64_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

}  // namespace

posix_file::~posix_file() {
    Common::LinuxExClose(descriptor_);
}

void posix_file::Read(void* buffer, uint64_t size, uint64_t& count) {
    count = 0;
    if (Bad() || size == 0) return;
    auto* at = static_cast<char*>(buffer);
    while (count < size) {
        // read may deliver less than asked, so each pass continues at buffer + count. A request of
        // 3 GiB asks for 0x7FFFF000 bytes first and for the rest in later passes.
        const ssize_t got = ::read(descriptor_, at + count, std::min(size - count, kMaxTransfer));
        // The end of the file is no error; the caller sees it as a count below size.
        if (got == 0) break;
        if (got < 0) {
            // Bytes that arrived before the failure stay in count.
            SetError(
                MakePosixFileError(FileErrorCode::ReadFailed, nullptr, nullptr, ERROR_LOCATION()));
            break;
        }
        count += static_cast<uint64_t>(got);
    }
}

void posix_file::Write(const void* data, uint64_t size, uint64_t& written) {
    written = 0;
    if (Bad() || size == 0) return;
    const auto* at = static_cast<const char*>(data);
    while (written < size) {
        const ssize_t put =
            ::write(descriptor_, at + written, std::min(size - written, kMaxTransfer));
        // Without this exit, a write that accepts nothing would be repeated forever.
        if (put == 0) break;
        if (put < 0) {
            // The short count tells the caller; the checked Write reports the full disk.
            if (errno == EFBIG || errno == ENOSPC) break;
            SetError(
                MakePosixFileError(FileErrorCode::WriteFailed, nullptr, nullptr, ERROR_LOCATION()));
            break;
        }
        written += static_cast<uint64_t>(put);
    }
}

void posix_file::Flush() {
    if (Bad()) return;
    if (::fsync(descriptor_) != 0)
        SetError(
            MakePosixFileError(FileErrorCode::WriteFailed, nullptr, nullptr, ERROR_LOCATION()));
}

// Failure returns 0, which is also a valid position, so the stored error is what tells the two
// apart.
int64_t posix_file::Seek(int64_t offset, int whence, int* failure) {
    const off64_t at = ::lseek64(descriptor_, offset, whence);
    if (at < 0) {
        // Saved first because later calls may change errno; *failure and the error record then
        // hold the same value.
        const int errnum = errno;
        if (failure) *failure = errnum;
        SetError(MakePosixFileError(FileErrorValue(FileErrorCode::SeekFailed),
                                    FileErrorRaisedText(FileErrorCode::SeekFailed), nullptr,
                                    nullptr, errnum, ERROR_LOCATION()));
        return 0;
    }
    return at;
}

int64_t posix_file::Seek(int64_t position) {
    return Seek(position, SEEK_SET);
}

int64_t posix_file::SeekCur(int64_t delta) {
    return Seek(delta, SEEK_CUR);
}

// Tries SEEK_END and falls back to the size from fstat64 only on EBADF. With a size of 1000 and a
// delta of -100, the fallback seeks to absolute position 900.
int64_t posix_file::SeekEnd(int64_t delta) {
    int failure = 0;
    const int64_t at = Seek(delta, SEEK_END, &failure);
    // Success leaves failure at 0 and returns here, as does a seek that failed for another reason,
    // with its error already stored.
    if (failure != EBADF) return at;
    // Some descriptors cannot seek from their end; their size still comes from fstat.
    struct stat64 status {};
    if (::fstat64(descriptor_, &status) != 0) {
        SetError(MakePosixFileError(FileErrorCode::SeekFailed, nullptr, nullptr, ERROR_LOCATION()));
        return 0;
    }
    // The first Seek stored its EBADF error; it is cleared so that a working fallback does not
    // leave the object Bad().
    SetError(Common::Error());
    return Seek(static_cast<int64_t>(status.st_size) + delta);
}

void posix_file::Truncate(int64_t size) {
    if (Bad()) return;
    // ftruncate64 does not move the offset, so after a cut the offset can lie beyond the new end.
    if (::ftruncate64(descriptor_, size) != 0)
        SetError(
            MakePosixFileError(FileErrorCode::WriteFailed, nullptr, nullptr, ERROR_LOCATION()));
}

void posix_file::LockShared(int64_t start, int64_t length, bool wait) {
    if (Bad() || !noLock_) return;
    // Storing a success value overwrites no error, because Bad() was false above.
    SetError(DoLockFileHandle(true, descriptor_, false, wait, start, length));
}

void posix_file::LockExclusive(int64_t start, int64_t length, bool wait) {
    if (Bad() || !noLock_) return;
    SetError(DoLockFileHandle(true, descriptor_, true, wait, start, length));
}

void posix_file::Unlock(int64_t start, int64_t length) {
    if (Bad() || !noLock_) return;
    SetError(DoLockFileHandle(false, descriptor_, false, false, start, length));
}

void posix_file::IOCTL(IoctlRequest& request) {
    if (Bad()) return;
    switch (request.code) {
        case IoctlCode("GSEC"): {
            // The physical 512-byte sector of the current offset, through the block map.
            auto& gsec = static_cast<GsecRequest&>(request);
            int blockSize = 0;
            // FIBMAP below counts in blocks of this size, so it is needed to convert between
            // blocks and sectors.
            if (::ioctl(descriptor_, FIGETBSZ, &blockSize) == -1) {
                SetError(MakePosixFileError(FileErrorCode::NotSupported, nullptr, nullptr,
                                            ERROR_LOCATION()));
                return;
            }
            // A block smaller than a sector cannot be described in sectors.
            const uint64_t sectorsPerBlock = static_cast<uint64_t>(std::max(blockSize, 0)) / 512;
            if (sectorsPerBlock == 0) {
                SetError(MakeFileError(FileErrorCode::NotSupported, ERROR_LOCATION()));
                return;
            }
            // A move by zero from SEEK_CUR reads the offset without changing it.
            const off64_t offset = ::lseek64(descriptor_, 0, SEEK_CUR);
            if (offset < 0) {
                SetError(MakePosixFileError(FileErrorCode::NotSupported, nullptr, nullptr,
                                            ERROR_LOCATION()));
                return;
            }
            // With 4096-byte blocks there are 8 sectors per block, and offset 10000 is sector 19:
            // logical block 2, sector 3 within it. If FIBMAP maps that block to 100, the result is
            // 100 * 8 + 3 = 803, with 5 sectors left.
            const uint64_t sector = static_cast<uint64_t>(offset) / 512;
            const auto logicalBlock = static_cast<uint32_t>(sector / sectorsPerBlock);
            const uint64_t sectorInBlock = sector % sectorsPerBlock;
            // FIBMAP uses one int both ways: the logical block goes in and the physical block
            // comes out.
            int block = static_cast<int>(logicalBlock);
            if (::ioctl(descriptor_, FIBMAP, &block) == -1) {
                SetError(MakePosixFileError(FileErrorCode::NotSupported, nullptr, nullptr,
                                            ERROR_LOCATION()));
                return;
            }
            // FIBMAP gives 0 for a block with no storage behind it, hence the separate value for a
            // hole.
            gsec.physicalSector =
                block == 0 ? ~uint64_t{0}
                           : static_cast<uint64_t>(static_cast<uint32_t>(block)) * sectorsPerBlock +
                                 sectorInBlock;
            // The current sector is included, so the value runs from 1 to sectorsPerBlock.
            gsec.sectorsLeft = sectorsPerBlock - sectorInBlock;
            gsec.flag = 0;
            return;
        }
        case IoctlCode("UIOC"): {
            auto& raw = static_cast<UiocRequest&>(request);
            // Widening through signed long sign-extends a request number whose top bit is set.
            // Failure is reported through raw alone; no error is stored in the file object.
            const int result =
                ::ioctl(descriptor_, static_cast<unsigned long>(static_cast<long>(raw.request)),
                        raw.argument);
            raw.result = result;
            if (result != 0) raw.error = errno;
            return;
        }
        case IoctlCode("SAMI"): {
            const int flags = ::fcntl(descriptor_, F_GETFL);
            // F_SETFL replaces the status flags as a set, so O_APPEND is added to those just read;
            // setting it alone would drop the others.
            if (flags == -1 || ::fcntl(descriptor_, F_SETFL, flags | O_APPEND) == -1) {
                const int errnum = errno;
                // Built without MakePosixFileError, so the code stays WriteFailed whatever errno
                // is; errnum still goes in as the cause.
                Common::Error error(FileErrorValue(FileErrorCode::WriteFailed), ERROR_LOCATION());
                SetError(Common::AddPosixError(error, errnum));
            }
            return;
        }
        case IoctlCode("GUFL"):
        case IoctlCode("SUFL"): {
            auto& flags = static_cast<InodeFlagsRequest&>(request);
            const unsigned long command =
                request.code == IoctlCode("GUFL") ? FS_IOC_GETFLAGS : FS_IOC_SETFLAGS;
            if (::ioctl(descriptor_, command, static_cast<void*>(&flags.flags)) != 0)
                SetError(MakePosixFileError(FileErrorCode::WriteFailed, nullptr, nullptr,
                                            ERROR_LOCATION()));
            return;
        }
        case IoctlCode("SFTM"): {
            auto& times = static_cast<FileTimesRequest&>(request);
            // futimes expects the access time first, the reverse of the order in the request.
            const timeval values[2] = {MillisecondsToTimeval(times.accessTime),
                                       MillisecondsToTimeval(times.modifyTime)};
            if (::futimes(descriptor_, values) != 0)
                SetError(MakePosixFileError(FileErrorCode::WriteFailed, nullptr, nullptr,
                                            ERROR_LOCATION()));
            return;
        }
        case IoctlCode("SDAT"): {
            auto& range = static_cast<PunchHoleRequest&>(request);
            long result;
            // Repeats while a signal interrupts the call; other errors leave the loop and are
            // stored.
            do {
                // fallocate accepts FALLOC_FL_PUNCH_HOLE only together with FALLOC_FL_KEEP_SIZE.
                result = ::syscall(
                    SYS_fallocate, descriptor_, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE,
                    static_cast<off64_t>(range.offset), static_cast<off64_t>(range.length));
            } while (result != 0 && errno == EINTR);
            if (result != 0)
                SetError(MakePosixFileError(FileErrorCode::WriteFailed, nullptr, nullptr,
                                            ERROR_LOCATION()));
            return;
        }
        default:
            file_object::IOCTL(request);
    }
}

Common::Error DoLockFileHandle(bool lock, int descriptor, bool exclusive, bool wait, int64_t start,
                               int64_t length) noexcept {
    struct flock record {};
    // exclusive counts only when lock is true; a release gives F_UNLCK either way.
    record.l_type = static_cast<short>(!lock ? F_UNLCK : exclusive ? F_WRLCK : F_RDLCK);
    // SEEK_SET makes start an absolute position, so the range does not depend on the current file
    // offset.
    record.l_whence = SEEK_SET;
    record.l_start = static_cast<off_t>(start);
    record.l_len = static_cast<off_t>(length);
    record.l_pid = 0;
    // F_SETLKW blocks until the range is free, while F_SETLK fails at once on a conflict.
    if (Common::LinuxExRangeLock(descriptor, wait ? F_SETLKW : F_SETLK, &record) == 0)
        return Common::Error();
    // A conflict may be reported as EAGAIN or EACCES; MapErrno replaces neither for this code, so
    // both arrive as LockFailed.
    return MakePosixFileError(FileErrorCode::LockFailed, nullptr, nullptr, ERROR_LOCATION());
}
