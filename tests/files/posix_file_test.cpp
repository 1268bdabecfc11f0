/*
 * Checks the local file objects against what other tools and processes see of the same file: a
 * test prepares a file with plain C calls or a shell line, opens it through the current
 * directory's object, acts on it and compares the result with cat, stat, filefrag, lsattr or a
 * python process. A failed open gives a null pointer and leaves its error in the directory, while
 * a failed operation leaves its error in the file, where it stays until taken. The plain Read and
 * Write report a short count without an error; the free functions Read and Write turn the same
 * short count into one. Locks need the most care with order, since a holder must have its lock
 * before the tested open, and must be gone before the next one.
 */
#include "files/posix_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "files/posix_dir.h"
#include "posix_test_support.h"
#include "support/run_in_child.h"

namespace {

using FilesTest::Cause;
using FilesTest::Function;
using FilesTest::PosixCode;
using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::ShLine;
using FilesTest::W;

// Takes ownership of the raw pointer. A test that checks why an open failed has to keep this
// object, because the reason is read from its LastError.
std::unique_ptr<posix_dir> CurrentDir() {
    return std::unique_ptr<posix_dir>(OpenCurrentDir());
}

// Opens path for reading and writing through the current directory; null on failure, the
// directory's error in *error when given.
std::unique_ptr<rio_file> OpenIO(const std::string& path, bool noLock,
                                 Common::Error* error = nullptr) {
    // The directory lives only until this function returns, so its error is copied out before
    // that, and the file is used after its directory is gone.
    auto dir = CurrentDir();
    std::unique_ptr<rio_file> file(dir->OpenIO(W(path).c_str(), noLock));
    if (error) *error = dir->LastError();
    return file;
}

// Replaces whatever the file held. ASSERT_NE needs a void function and leaves only this helper
// when it fails, so the calling test still runs on.
void WriteText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// A separate process does the reading, so the answer is what the kernel holds for the file, not
// what the tested object believes. It also opens no second descriptor here; with process-owned
// fcntl locks, closing one would drop the locks under test.
std::string ReadText(const std::string& path) {
    return Sh("cat " + Common::QuoteShellArgument(path));
}

// Whether /usr/bin/python3 can take a lock of the file without waiting.
bool PythonCanLock(const std::string& path, bool exclusive, long start = 0, long length = 0) {
    // The arguments are path, x or s, start and length, but lockf wants the length before the
    // start, hence argv 4 ahead of argv 3. Length 0 reaches to the end of the file however far it
    // grows. The mode is r+ because an exclusive lock needs a writable descriptor.
    const std::string script =
        "import fcntl,sys\n"
        "f=open(sys.argv[1],'r+')\n"
        "try:\n"
        "  fcntl.lockf(f,(fcntl.LOCK_EX if sys.argv[2]=='x' else fcntl.LOCK_SH)|fcntl.LOCK_NB,"
        "int(sys.argv[4]),int(sys.argv[3]))\n"
        "  print('yes')\n"
        "except OSError:\n"
        "  print('no')\n";
    std::string output;
    Common::RunAndReadOutput(output, "/usr/bin/python3 -c " + Common::QuoteShellArgument(script) +
                                         " " + Common::QuoteShellArgument(path) +
                                         (exclusive ? " x " : " s ") + std::to_string(start) + " " +
                                         std::to_string(length));
    // Only the exact answer counts as a yes, so a script that ends before printing gives false
    // too. Python's exit releases the lock it took, which means the probe leaves nothing behind
    // for the next step.
    return output == "yes\n";
}

// ---- reading and writing ---------------------------------------------------------------------

TEST(PosixFileTest, ReadsStopAtTheEndWithoutAnError) {
    // Declared before the file so that it is destroyed after it: the file is closed by the time
    // its directory is removed.
    ScratchDir scratch;
    const std::string path = scratch / "forty";
    WriteText(path, std::string(40, 'x'));
    auto file = OpenIO(path, false);
    ASSERT_NE(file, nullptr);
    char buffer[100];
    // A wrong starting value shows that Read stores the count itself; the later counts are preset
    // for the same reason.
    uint64_t count = 99;
    file->Read(buffer, 100, count);
    EXPECT_EQ(count, 40u);
    EXPECT_FALSE(file->Bad());
    // The position is now 40, the end of the file, so this read gets nothing at all rather than a
    // part.
    file->Read(buffer, 100, count);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(file->Bad());
    // Nothing asked, nothing read, even from a file position at the end.
    count = 5;
    file->Read(buffer, 0, count);
    EXPECT_EQ(count, 0u);
    // The checked read calls a short count the end of the file.
    file->Rewind();
    // One byte more than the 40 there are. It starts from the beginning again, so the read does
    // get data and still counts as failed.
    Read(*file, buffer, 41);
    EXPECT_EQ(file->LastError().Code(), FileErrorCode::EndOfFile);
}

TEST(PosixFileTest, ReadAndWriteOfAPipeGoOnUntilTheBufferIsDone) {
    // A pipe hands out at most what its writer put in so far: the read loops until it has all.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Eight pieces of 1000 bytes with a pause after each make it likely that a single system
        // read sees only part of the 8000.
        for (int i = 0; i < 8; ++i) {
            const std::string piece(1000, static_cast<char>('a' + i));
            if (::write(fds[1], piece.data(), piece.size()) < 0) _exit(1);
            ::usleep(2000);
        }
        // _exit ends the forked copy without running the destructors and test framework code it
        // inherited from the parent.
        _exit(0);
    }
    ::close(fds[1]);
    // Opening the pipe by its /dev/fd name gives a descriptor of its own, so fds[0] can be closed
    // afterwards. In the other order the pipe would have no reader for a moment, and a write then
    // would kill the child with SIGPIPE.
    auto file = OpenIO("/dev/fd/" + std::to_string(fds[0]), true);
    ::close(fds[0]);
    ASSERT_NE(file, nullptr);
    std::string buffer(8000, 0);
    uint64_t count = 0;
    file->Read(buffer.data(), buffer.size(), count);
    EXPECT_EQ(count, 8000u);
    // The last 1000 bytes are the eighth piece, 'a' + 7 = 'h', so the pieces arrived in order and
    // to the end.
    EXPECT_EQ(buffer.substr(7000), std::string(1000, 'h'));
    file.reset();
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(PosixFileTest, AFullDiskEndsTheWriteShortWithoutAnError) {
    auto dir = CurrentDir();
    // Linux fails writes to /dev/full with ENOSPC, which gives a full disk without filling one.
    std::unique_ptr<ro_file> full(dir->OpenO(u"/dev/full", true));
    ASSERT_NE(full, nullptr) << FilesTest::U8(dir->LastError().Text().c_str());
    const std::string data(8192, 'd');
    uint64_t written = 1;
    full->Write(data.data(), data.size(), written);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(full->Bad());
    // The same failure through the checked function: the missing bytes become an error in the
    // file.
    Write(*full, data.data(), data.size());
    EXPECT_EQ(full->LastError().Code(), FileErrorCode::DiskFull);
    EXPECT_EQ(FilesTest::U8(full->LastError().Text().c_str()), "The disk is full.");
}

TEST(PosixFileTest, TheFileSizeLimitEndsTheWriteShortAndTheProcessLivesOn) {
    ScratchDir scratch;
    const std::string path = scratch / "limited";
    // Runs in a child because the limit holds for a whole process, and a lowered hard limit cannot
    // be raised again without privileges.
    const auto result = TestSupport::RunInChild([&] {
        const rlimit limit{4096, 4096};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        auto dir = CurrentDir();
        std::unique_ptr<rio_file> file(dir->Create(W(path).c_str(), false, nullptr));
        // The lambda returns an int, so ASSERT_NE cannot be used here; the explicit return below
        // does its work.
        EXPECT_NE(file, nullptr);
        if (!file) return 1;
        const std::string data(8192, 'q');
        uint64_t written = 0;
        // Of 8192 bytes the first 4096 fit under the limit, and the count says so without an
        // error.
        file->Write(data.data(), data.size(), written);
        EXPECT_EQ(written, 4096u);
        EXPECT_FALSE(file->Bad());
        // The file now stands exactly at the limit, so not even one of the 10 bytes can go in. The
        // kernel also sends SIGXFSZ for such a write, which by default ends the process.
        Write(*file, data.data(), 10);
        EXPECT_EQ(file->LastError().Code(), FileErrorCode::DiskFull);
        return 0;
    });
    // An exit code of 0 means the child got to its last return and was not ended by the signal.
    EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal;
    EXPECT_EQ(ShLine("stat -c %s " + path), "4096");
}

TEST(PosixFileTest, AFailedWriteStoresTheMappedErrorAndStops) {
    // A descriptor opened for reading only cannot be written: EBADF keeps 0x40003.
    ScratchDir scratch;
    const std::string path = scratch / "ro";
    WriteText(path, "abc");
    auto dir = CurrentDir();
    std::unique_ptr<i_file> input(dir->OpenI(W(path).c_str(), true));
    ASSERT_NE(input, nullptr);
    // Reaches Write on an object that was opened for input. The cast pointer owns nothing; input
    // still deletes the file.
    auto* file = dynamic_cast<rio_file*>(input.get());
    ASSERT_NE(file, nullptr);
    uint64_t written = 7;
    file->Write("xyz", 3, written);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(file->LastError().Code(), FileErrorCode::WriteFailed);
    EXPECT_EQ(Function(file->LastError()), "Write");
    EXPECT_EQ(PosixCode(Cause(file->LastError())), EBADF);
    // The error is sticky: reading, flushing and truncating do nothing now.
    const Common::Error before = file->LastError();
    char c;
    uint64_t count = 9;
    file->Read(&c, 1, count);
    file->Flush();
    file->Truncate(0);
    EXPECT_EQ(count, 0u);
    // Compares the record pointers, not just the codes: the very same record is still there, so
    // none of the three calls stored or wrapped an error.
    EXPECT_EQ(file->LastError().Record(), before.Record());
    EXPECT_EQ(ReadText(path), "abc");
}

// ---- seeking ---------------------------------------------------------------------------------

TEST(PosixFileTest, SeeksPastTheEndWorkAndSeeksBelowZeroFail) {
    ScratchDir scratch;
    const std::string path = scratch / "seek";
    WriteText(path, "0123456789");
    auto file = OpenIO(path, false);
    ASSERT_NE(file, nullptr);
    // A seek past the end only moves the position. The size stays 10, since a file grows by
    // writing or truncating.
    EXPECT_EQ(file->Seek(100), 100);
    EXPECT_FALSE(file->Bad());
    EXPECT_EQ(file->Size(), 10);
    EXPECT_EQ(file->SeekCur(0), 100);  // Size put the position back
    EXPECT_EQ(file->SeekEnd(-4), 6);

    // From position 6 this would lead to -1. A failed seek returns 0, which is also a valid
    // position, so the error has to be checked to tell them apart.
    EXPECT_EQ(file->SeekCur(-7), 0);
    EXPECT_EQ(file->LastError().Code(), FileErrorCode::SeekFailed);
    EXPECT_EQ(Function(file->LastError()), "Seek");
    EXPECT_EQ(PosixCode(Cause(file->LastError())), EINVAL);
    EXPECT_EQ(file->Seek(-1), 0);
    // 10 - 11 = -1, below zero again, this time counted from the end.
    EXPECT_EQ(file->SeekEnd(-11), 0);
    EXPECT_EQ(Function(file->LastError()), "Seek");

    // Seeks still move a Bad() file, and success leaves its error in place.
    EXPECT_EQ(file->Seek(3), 3);
    EXPECT_EQ(file->LastError().Code(), FileErrorCode::SeekFailed);
    char c = 0;
    uint64_t count = 0;
    // Reads do nothing while an error is stored, so it is taken out first. The '3' read next
    // proves that the seek made during the error really moved the position.
    file->TakeError();
    file->Read(&c, 1, count);
    EXPECT_EQ(c, '3');
}

TEST(PosixFileTest, FlushAndTruncateReachTheDisk) {
    ScratchDir scratch;
    const std::string path = scratch / "t";
    WriteText(path, "0123456789");
    auto file = OpenIO(path, false);
    ASSERT_NE(file, nullptr);
    file->Truncate(4);
    file->Flush();
    EXPECT_FALSE(file->Bad());
    EXPECT_EQ(ReadText(path), "0123");
    // A negative size is refused, and the failure is reported with the write error code under the
    // function name Truncate.
    file->Truncate(-1);
    EXPECT_EQ(file->LastError().Code(), FileErrorCode::WriteFailed);
    EXPECT_EQ(Function(file->LastError()), "Truncate");
    // Flush on a Bad() file keeps the older error.
    const Common::Error before = file->LastError();
    file->Flush();
    EXPECT_EQ(file->LastError().Record(), before.Record());
}

// ---- locks -----------------------------------------------------------------------------------

TEST(PosixFileLockTest, AWriterCannotOpenWhatAReaderOfTheProcessHolds) {
    ScratchDir scratch;
    const std::string path = scratch / "held";
    WriteText(path, "keep me");
    auto dir = CurrentDir();
    std::unique_ptr<i_file> reader(dir->OpenI(W(path).c_str(), false));
    ASSERT_NE(reader, nullptr);
    std::unique_ptr<i_file> secondReader(dir->OpenI(W(path).c_str(), false));
    EXPECT_NE(secondReader, nullptr) << "shared locks go together";

    // Create would empty the existing file, so it needs the exclusive lock, which the two shared
    // locks rule out even within one process.
    std::unique_ptr<rio_file> writer(dir->Create(W(path).c_str(), false, nullptr));
    EXPECT_EQ(writer, nullptr);
    // Copied because later calls on the same directory may replace its last error. The chain runs
    // from the refused open down to the lock that caused it.
    const Common::Error error = dir->LastError();
    EXPECT_EQ(error.Code(), FileErrorCode::AccessDenied);
    EXPECT_EQ(FilesTest::U8(error.Text().c_str()), "Access to the file is denied.");
    EXPECT_EQ(Function(error), "Open");
    const Common::Error cause = Cause(error);
    EXPECT_EQ(cause.Code(), FileErrorCode::LockFailed);
    EXPECT_EQ(FilesTest::U8(cause.Text().c_str()), "Failed to lock the file.");
    EXPECT_EQ(Function(cause), "DoLockFileHandle");
    EXPECT_EQ(ReadText(path), "keep me") << "the truncation waits for the lock";

    // Both readers have to go: either shared lock alone would still keep the writer out.
    reader.reset();
    secondReader.reset();
    writer.reset(dir->Create(W(path).c_str(), false, nullptr));
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(ReadText(path), "");
}

TEST(PosixFileLockTest, AnOpenForWritingFailsAgainstAnotherProcessesLock) {
    ScratchDir scratch;
    const std::string path = scratch / "python";
    WriteText(path, "python holds this");
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive lockf" : "shared lockf");
        // The constructor returns after python has reported its lock, so the opens below cannot
        // run ahead of it.
        FilesTest::PythonLockHolder holder(path, exclusive);
        ASSERT_TRUE(holder.Locked());
        auto dir = CurrentDir();
        // An open of the existing file and a create must both be refused; the text check further
        // down shows that the refused create emptied nothing.
        for (const bool create : {false, true}) {
            std::unique_ptr<rio_file> file(create ? dir->Create(W(path).c_str(), false, nullptr)
                                                  : dir->OpenIO(W(path).c_str(), false));
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(dir->LastError().Code(), FileErrorCode::AccessDenied);
            const Common::Error cause = Cause(dir->LastError());
            EXPECT_EQ(cause.Code(), FileErrorCode::LockFailed);
            // The third record holds the errno: access denied, then lock failed, then the system's
            // code. POSIX lets a lock conflict report either of the two values.
            const int64_t code = PosixCode(Cause(cause));
            EXPECT_TRUE(code == EAGAIN || code == EACCES) << code;
        }
        // Reading goes together with a shared lock only.
        std::unique_ptr<i_file> reader(dir->OpenI(W(path).c_str(), false));
        EXPECT_EQ(reader != nullptr, !exclusive);
        EXPECT_EQ(ReadText(path), "python holds this");
    }
}

TEST(PosixFileLockTest, TheWholeFileLockIsSeenByOtherProcessesAndDropsWithTheFile) {
    ScratchDir scratch;
    const std::string path = scratch / "seen";
    WriteText(path, "x");
    {
        auto holder = OpenIO(path, false);
        ASSERT_NE(holder, nullptr);
        EXPECT_FALSE(PythonCanLock(path, true));
        // The lock operations of a locked-at-open file do nothing.
        holder->Unlock(0, 0);
        holder->LockExclusive(0, 0, false);
        EXPECT_FALSE(holder->Bad());
        // Had the Unlock above taken effect, python would get the lock here.
        EXPECT_FALSE(PythonCanLock(path, true));
    }
    EXPECT_TRUE(PythonCanLock(path, true));
}

TEST(PosixFileLockTest, WithNoLockTheRangeLocksWork) {
    ScratchDir scratch;
    const std::string path = scratch / "ranges";
    WriteText(path, std::string(100, 'r'));
    auto file = OpenIO(path, true);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(PythonCanLock(path, true)) << "nothing is taken at open";
    // Start 10 and length 5 cover bytes 10 to 14.
    file->LockExclusive(10, 5, false);
    EXPECT_FALSE(file->Bad());
    // Byte 12 lies inside the range. Even a shared lock is refused, which shows that the range is
    // held exclusively.
    EXPECT_FALSE(PythonCanLock(path, false, 12, 1));
    // Byte 15 is the first one after the range, so this checks that the lock does not reach too
    // far.
    EXPECT_TRUE(PythonCanLock(path, true, 15, 10));
    file->Unlock(10, 5);
    EXPECT_FALSE(file->Bad());
    EXPECT_TRUE(PythonCanLock(path, true, 12, 1));
    file->LockShared(0, 0, false);
    // Another shared lock fits beside the shared one, while the exclusive one tried next does not.
    EXPECT_TRUE(PythonCanLock(path, false, 50, 1));
    EXPECT_FALSE(PythonCanLock(path, true, 50, 1));
    // Must come before the holder below: its script waits for an exclusive lock, and its
    // constructor waits for the script, so a lock still held here would hang the test.
    file->Unlock(0, 0);

    // A conflicting holder makes the lock fail at once with 0x40017.
    FilesTest::PythonLockHolder holder(path, true);
    ASSERT_TRUE(holder.Locked());
    file->LockShared(0, 1, false);
    EXPECT_EQ(file->LastError().Code(), FileErrorCode::LockFailed);
    EXPECT_EQ(Function(file->LastError()), "DoLockFileHandle");
}

// ---- IOCTL -----------------------------------------------------------------------------------

// The 512-byte sectors filefrag reports for logical sector `sector` of path, or -1 in a hole.
int64_t FilefragSector(const std::string& path, uint64_t sector) {
    const std::string output = Sh("filefrag -v -b512 " + Common::QuoteShellArgument(path));
    // Groups 1 and 2 are the first and last logical sector of an extent, group 3 is its first
    // physical one. The header lines do not match and are skipped.
    const std::regex extent(R"(^\s*\d+:\s*(\d+)\.\.\s*(\d+):\s*(\d+)\.\.\s*(\d+):)");
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, extent)) continue;
        const uint64_t first = std::stoull(m[1]);
        const uint64_t last = std::stoull(m[2]);
        // Sectors run on without gaps inside an extent. With logical 0 to 127 at physical 1000,
        // sector 10 gives 1000 + 10 = 1010.
        if (sector >= first && sector <= last) return std::stoll(m[3]) + (sector - first);
    }
    return -1;
}

TEST(PosixFileIoctlTest, PhysicalSectorsMatchFilefrag) {
    ScratchDir scratch;
    const std::string path = scratch / "data";
    // Lays out 64 KiB of data, a hole up to 1 MiB and four bytes after it. The sync makes the file
    // system assign the physical blocks it may have put off, so that both sides see final places.
    Sh("head -c 65536 /dev/urandom > data && truncate -s 1M data && "
       "printf tail >> data && sync data",
       scratch.Path());
    if (ShLine("stat -f -c %t " + path) != "ef53") GTEST_SKIP() << "not on ext2/3/4";
    auto file = OpenIO(path, false);
    ASSERT_NE(file, nullptr);
    // The offsets take in the first sector, the next one, an unaligned place (5000 is in sector
    // 9), the last byte of the data, the hole and the tail.
    for (const uint64_t offset : {0ull, 512ull, 5000ull, 65535ull, 300000ull, 1048576ull}) {
        SCOPED_TRACE(offset);
        file->Seek(static_cast<int64_t>(offset));
        GsecRequest request{};
        request.code = IoctlCode("GSEC");
        // A non-zero start value, so that the 0 checked below must have been written by the call.
        request.flag = 9;
        file->IOCTL(request);
        ASSERT_FALSE(file->Bad()) << FilesTest::U8(file->LastError().Text().c_str());
        const int64_t expected = FilefragSector(path, offset / 512);
        if (expected < 0)
            EXPECT_EQ(request.physicalSector, ~uint64_t{0}) << "a hole";
        else
            EXPECT_EQ(request.physicalSector, static_cast<uint64_t>(expected));
        const uint64_t perBlock = std::stoull(ShLine("stat -f -c %S " + path)) / 512;
        // Counts the sectors from the current one to the end of its block, itself included. With
        // 4096-byte blocks perBlock is 8, and offset 5000 is sector 9, so 8 - 9 % 8 = 7.
        EXPECT_EQ(request.sectorsLeft, perBlock - (offset / 512) % perBlock);
        EXPECT_EQ(request.flag, 0);
    }
}

TEST(PosixFileIoctlTest, PhysicalSectorsOfAPipeAreNotSupported) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto file = OpenIO("/dev/fd/" + std::to_string(fds[0]), true);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_NE(file, nullptr);
    GsecRequest request{};
    request.code = IoctlCode("GSEC");
    request.physicalSector = 77;
    file->IOCTL(request);
    EXPECT_EQ(file->LastError().Code(), FileErrorCode::NotSupported);
    EXPECT_EQ(Function(file->LastError()), "IOCTL");
    EXPECT_EQ(request.physicalSector, 77u) << "outputs are not written on failure";
}

TEST(PosixFileIoctlTest, InodeFlagsMatchLsattrAndChattr) {
    ScratchDir scratch;
    const std::string path = scratch / "flags";
    WriteText(path, "f");
    // The command both sets the flag that is read below and finds out whether flags are supported.
    // It does not go through Sh, where a non-zero exit would fail the test instead of letting it
    // be skipped.
    if (::system(("chattr +d " + path + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the file system has no inode flags";
    auto file = OpenIO(path, true);
    ASSERT_NE(file, nullptr);
    InodeFlagsRequest get{};
    get.code = IoctlCode("GUFL");
    file->IOCTL(get);
    ASSERT_FALSE(file->Bad());
    EXPECT_NE(get.flags & FS_NODUMP_FL, 0u);
    EXPECT_EQ(get.flags & FS_NOATIME_FL, 0u);

    InodeFlagsRequest set{};
    set.code = IoctlCode("SUFL");
    // The request carries the full set of flags, so it starts from the ones just read and changes
    // two: no-dump goes, no-atime comes. Other flags of the inode stay as they were.
    set.flags = (get.flags & ~uint64_t{FS_NODUMP_FL}) | FS_NOATIME_FL;
    file->IOCTL(set);
    ASSERT_FALSE(file->Bad());
    // Cuts the line down to the attribute column, because letters of the path could otherwise pass
    // for flags.
    const std::string attributes = ShLine("lsattr " + path).substr(0, 22);
    EXPECT_NE(attributes.find('A'), std::string::npos) << attributes;
    EXPECT_EQ(attributes.find('d'), std::string::npos) << attributes;
}

TEST(PosixFileIoctlTest, FileTimesMatchStat) {
    ScratchDir scratch;
    const std::string path = scratch / "times";
    WriteText(path, "t");
    auto file = OpenIO(path, false);
    ASSERT_NE(file, nullptr);
    FileTimesRequest times{};
    times.code = IoctlCode("SFTM");
    // The times are in milliseconds since the epoch: 1500000000123 becomes 1500000000.123000 in
    // stat's output. Modification and access get different values, so a mix-up of the two would
    // show.
    times.modifyTime = 1500000000123;
    times.secondTime = 42;
    times.accessTime = 1400000000987;
    file->IOCTL(times);
    ASSERT_FALSE(file->Bad());
    EXPECT_EQ(ShLine("stat -c '%.6Y %.6X' " + path), "1500000000.123000 1400000000.987000");
}

TEST(PosixFileIoctlTest, PunchingAHoleFreesBlocksAndKeepsTheSize) {
    ScratchDir scratch;
    const std::string path = scratch / "holes";
    // Random data cannot pass for a hole, and the sync gets its blocks allocated before they are
    // counted.
    Sh("head -c 1048576 /dev/urandom > holes && sync holes", scratch.Path());
    auto file = OpenIO(path, false);
    ASSERT_NE(file, nullptr);
    const uint64_t before = std::stoull(ShLine("stat -c %b " + path));
    PunchHoleRequest punch{};
    punch.code = IoctlCode("SDAT");
    punch.offset = 0;
    // The first half of the 1 MiB file. The size must stay, the block count must fall, and the
    // punched bytes must read as zeros.
    punch.length = 524288;
    file->IOCTL(punch);
    if (file->LastError().Code() == FileErrorCode::NotSupported) GTEST_SKIP();
    ASSERT_FALSE(file->Bad());
    EXPECT_EQ(ShLine("stat -c %s " + path), "1048576");
    EXPECT_LT(std::stoull(ShLine("stat -c %b " + path)), before);
    EXPECT_EQ(Sh("head -c 4 holes | od -An -tx1", scratch.Path()), " 00 00 00 00\n");
}

TEST(PosixFileIoctlTest, AppendModeAndRawIoctls) {
    ScratchDir scratch;
    const std::string path = scratch / "append";
    WriteText(path, "head");
    auto file = OpenIO(path, false);
    ASSERT_NE(file, nullptr);
    IoctlRequest append{IoctlCode("SAMI")};
    file->IOCTL(append);
    ASSERT_FALSE(file->Bad());
    // Without append mode the write would start here and overwrite "head"; with it the bytes land
    // at the end whatever the position.
    file->Seek(0);
    Write(*file, "+tail", 5);
    EXPECT_EQ(ReadText(path), "head+tail");

    // A raw request that fails keeps its errno in the request, not in the file.
    UiocRequest raw{};
    raw.code = IoctlCode("UIOC");
    raw.request = static_cast<int32_t>(FS_IOC_GETVERSION + 0x7F00);
    raw.argument = 0;
    file->IOCTL(raw);
    EXPECT_NE(raw.result, 0);
    EXPECT_NE(raw.error, 0);
    EXPECT_FALSE(file->Bad());
    // One that works: FIONREAD of the rest of the file.
    int pending = -1;
    // The file is 9 bytes long by now, so 5 remain after position 4.
    file->Seek(4);
    raw = UiocRequest{};
    raw.code = IoctlCode("UIOC");
    raw.request = FIONREAD;
    // The address travels as an integer, and the kernel writes the count through it, so pending
    // has to outlive the call.
    raw.argument = reinterpret_cast<uint64_t>(&pending);
    raw.error = 123;
    file->IOCTL(raw);
    EXPECT_EQ(raw.result, 0);
    EXPECT_EQ(raw.error, 123) << "errno is written only for a failure";
    EXPECT_EQ(pending, 5);
}

TEST(PosixFileIoctlTest, UnknownTagsAndBadFiles) {
    ScratchDir scratch;
    const std::string path = scratch / "u";
    WriteText(path, "u");
    auto file = OpenIO(path, false);
    ASSERT_NE(file, nullptr);
    IoctlRequest unknown{IoctlCode("SMUF")};
    file->IOCTL(unknown);
    EXPECT_EQ(file->LastError().Code(), FileErrorCode::NotSupported);
    EXPECT_EQ(Function(file->LastError()), "IOCTL");
    // A Bad() file does nothing with a known tag either.
    FileTimesRequest times{};
    times.code = IoctlCode("SFTM");
    // Zero would show up as 1970 if the request were carried out, which makes an unchanged stat
    // answer meaningful.
    times.modifyTime = 0;
    times.accessTime = 0;
    const std::string before = ShLine("stat -c %Y " + path);
    file->IOCTL(times);
    EXPECT_EQ(ShLine("stat -c %Y " + path), before);
}

// ---- opening ---------------------------------------------------------------------------------

TEST(PosixFileOpenTest, AMissingFileNamesItsPathAndErrno) {
    ScratchDir scratch;
    const std::string path = scratch / "missing";
    // OpenIO fills this with a copy, so it can be examined after the directory object is gone.
    Common::Error error;
    auto file = OpenIO(path, false, &error);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(error.Code(), FileErrorCode::NotFound);
    EXPECT_EQ(FilesTest::U8(error.Text().c_str()), "The specified file does not exist.");
    EXPECT_EQ(FilesTest::Param(error, "path"), path);
    EXPECT_STREQ(error.FieldNames(), "path,$module");
    EXPECT_EQ(Function(error), "Open");
    EXPECT_EQ(PosixCode(Cause(error)), ENOENT);
}

TEST(PosixFileOpenTest, DescriptorsAreCloseOnExecAndCreateUsesTheRights) {
    ScratchDir scratch;
    const std::string path = scratch / "made";
    auto dir = CurrentDir();
    // 0600 gives only the owner read and write access. A usual umask such as 022 takes nothing
    // away from it, so stat shows exactly 600.
    const AccessRights rights{0, 0600};
    std::unique_ptr<rio_file> file(dir->Create(W(path).c_str(), false, &rights));
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(dir->Bad());
    EXPECT_EQ(ShLine("stat -c %a " + path), "600");
    // The descriptor that names the file is close-on-exec.
    bool found = false;
    // Looks for the descriptor by the path it leads to, since the file object is not asked for its
    // number. The search starts after the three standard streams.
    for (int fd = 3; fd < 1024 && !found; ++fd) {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink adds no terminator; the zeroed buffer and the spare byte supply it. The kernel
        // reports the resolved path, so the match relies on a scratch path without symbolic links.
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || path != target) continue;
        found = true;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_TRUE(found);
}

TEST(PosixFileOpenTest, ADirectoryCannotBeCreatedOverAndCreateWrapsTheOpenError) {
    ScratchDir scratch;
    auto dir = CurrentDir();
    std::unique_ptr<rio_file> file(dir->Create(W(scratch.Path()).c_str(), false, nullptr));
    EXPECT_EQ(file, nullptr);
    const Common::Error error = dir->LastError();
    EXPECT_EQ(error.Code(), FileErrorCode::CreateFailed);
    EXPECT_EQ(Function(error), "Create");
    EXPECT_EQ(Cause(error).Code(), FileErrorCode::OpenFailed);
    // The chain has three records: the failed create, the failed open under it, and the errno of
    // opening a directory for writing.
    EXPECT_EQ(PosixCode(Cause(Cause(error))), EISDIR);
}

}  // namespace
