// The hive-file accessor: opening under shared and exclusive locks that order other processes
// and other accessors alike, the file held once a lock is granted being the one at the path,
// new files and temporary copies with their permission bits and owners, and directories whose
// files have no locks.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/file_lock.h"
#include "files/fakes.h"
#include "files/posix_test_support.h"
#include "registry_test_support.h"

namespace RegistryTest {
namespace {

using Common::Error;
using Common::Registry::FileAccessor;
using FilesTest::ScratchDir;
using FilesTest::Sh;

// Runs accessors on a real scratch directory and checks what other processes, other accessors and
// the file system see of them. The file object an open hands out stands for the lock, so the tests
// end a lock by resetting the pointer. Waiting threads are ordered by counting queued lock
// requests, not by sleeping. A write goes from OpenForWrite through CreateTempCopy to
// CommitTempCopy, which puts the copy in the hive's place while the lock is still held. The last
// test swaps in a fake directory to check opening alone.
constexpr uint32_t kNotFound = 0x40011;
constexpr uint32_t kOpenFailed = 0x40007;
constexpr uint32_t kAccessDenied = 0x40014;

// Appends pieces of up to 4096 bytes until a read gives none: with full reads, 5000 bytes come as
// 4096, 904 and 0. A read error ends the loop too and its piece is dropped, so callers see a
// failure as short text.
std::string ReadAll(i_file& file) {
    std::string content;
    char buffer[4096];
    for (;;) {
        uint64_t count = 0;
        file.Read(buffer, sizeof buffer, count);
        if (file.Bad() || count == 0) break;
        content.append(buffer, count);
    }
    return content;
}

// The errno a POSIX cause record carries, or -1.
int64_t CauseErrno(const Error& error) {
    // The accessor's own code heads the chain and the system's cause lies further down, so the
    // whole chain is searched; the first POSIX record decides.
    for (const Common::ErrorRecord* record = error.Record(); record; record = record->next)
        if (record->code == Common::kPosixErrorCode)
            return static_cast<int64_t>(
                Error::FromRecord(const_cast<Common::ErrorRecord*>(record)).NumberParam("code"));
    return -1;
}

// Waits until `count` lock requests of this process wait on the file at path.
void AwaitWaiters(const std::string& path, size_t count) {
    // The loop wants exactly this number and has no time limit, so count must include the requests
    // that were already waiting, as with 1 and then 2 below. Call it before the file at the path
    // is replaced or removed, since the path is opened anew each time.
    const int fd = Common::GetDescriptor(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    while (Common::detail::WaitingLockRequests(fd) != count) std::this_thread::yield();
    Common::LinuxExClose(fd);
}

class FileAccessorTest : public testing::Test {
  protected:
    // The umask belongs to the whole process, so it is fixed before each test. With 022 a plain
    // 0666 creation would give 0644, which sets the expected 0600 apart as the accessor's own
    // choice.
    void SetUp() override { ::umask(022); }
    std::unique_ptr<FileAccessor> Make(const std::string& name = "Global.config") {
        return Accessor(scratch_.Path(), name);
    }
    std::string Path(const std::string& name = "Global.config") const { return scratch_ / name; }

    ScratchDir scratch_;
};

TEST_F(FileAccessorTest, OpenForWriteCreatesAMissingFileEmptyForItsOwnerAndLocksIt) {
    auto accessor = Make();
    std::unique_ptr<rio_file> file;
    ASSERT_TRUE(accessor->OpenForWrite(file).IsSuccess());
    ASSERT_NE(file, nullptr);
    // Even a shared request is refused, which shows the lock to be exclusive.
    EXPECT_FALSE(PythonCanLock(Path(), false));
    EXPECT_EQ(ReadAll(*file), "");
    EXPECT_EQ(Status(Path()).st_mode & 07777, 0600u);
    file.reset();
    EXPECT_TRUE(PythonCanLock(Path(), true));
}

TEST_F(FileAccessorTest, OpenForReadOfAMissingFileFailsAndCreatesNothing) {
    auto accessor = Make();
    std::unique_ptr<ri_file> file;
    const Error error = accessor->OpenForRead(file);
    EXPECT_EQ(error.Code(), kNotFound);
    EXPECT_EQ(file, nullptr);
    // The listing includes dot files, so an empty one rules out a leftover lock or temporary file
    // as well.
    EXPECT_EQ(FilesTest::ShLine("ls -A", scratch_.Path()), "");
}

TEST_F(FileAccessorTest, OpenForReadSharesItsLockAndKeepsWritersOut) {
    WriteFile(Path(), "content");
    auto accessor = Make();
    std::unique_ptr<ri_file> file;
    ASSERT_TRUE(accessor->OpenForRead(file).IsSuccess());
    EXPECT_EQ(ReadAll(*file), "content");
    // The two probes together identify a shared lock: with no lock both would succeed, with an
    // exclusive one neither.
    EXPECT_TRUE(PythonCanLock(Path(), false));
    EXPECT_FALSE(PythonCanLock(Path(), true));
}

TEST_F(FileAccessorTest, WritersWaitForWritersAndReadersForWriters) {
    WriteFile(Path(), "old");
    auto first = Make();
    std::unique_ptr<rio_file> held;
    ASSERT_TRUE(first->OpenForWrite(held).IsSuccess());

    std::atomic<bool> writerDone{false};
    std::atomic<bool> readerDone{false};
    std::thread writer([&] {
        std::unique_ptr<rio_file> file;
        EXPECT_TRUE(Make()->OpenForWrite(file).IsSuccess());
        writerDone = true;
    });
    std::thread reader([&] {
        std::unique_ptr<ri_file> file;
        EXPECT_TRUE(Make()->OpenForRead(file).IsSuccess());
        readerDone = true;
    });
    // Unless both requests are known to be queued, a false flag could merely mean that its thread
    // had not started yet.
    AwaitWaiters(Path(), 2);
    EXPECT_FALSE(writerDone);
    EXPECT_FALSE(readerDone);
    held.reset();
    writer.join();
    reader.join();
    EXPECT_TRUE(writerDone && readerDone);
}

// A writer that replaces the file while another waits for the lock leaves the waiter on the
// old, unlinked file; once granted, the waiter must go on with the new one.
TEST_F(FileAccessorTest, AWaiterHoldsTheFileAWriterPutInPlaceMeanwhile) {
    WriteFile(Path(), "old");
    auto first = Make();
    std::unique_ptr<rio_file> held;
    ASSERT_TRUE(first->OpenForWrite(held).IsSuccess());

    std::string writerSaw;
    std::string readerSaw;
    std::thread writer([&] {
        std::unique_ptr<rio_file> file;
        // The accessor is a temporary that is gone after this statement, so the file read next has
        // to work without it.
        ASSERT_TRUE(Make()->OpenForWrite(file).IsSuccess());
        writerSaw = ReadAll(*file);
    });
    AwaitWaiters(Path(), 1);
    std::thread reader([&] {
        std::unique_ptr<ri_file> file;
        ASSERT_TRUE(Make()->OpenForRead(file).IsSuccess());
        readerSaw = ReadAll(*file);
    });
    AwaitWaiters(Path(), 2);

    std::unique_ptr<ro_file> copy;
    ASSERT_TRUE(first->CreateTempCopy(copy).IsSuccess());
    Write(*copy, "new", 3);
    copy.reset();
    ASSERT_TRUE(first->CommitTempCopy().IsSuccess());
    held.reset();
    writer.join();
    reader.join();
    // Neither waiter writes, so both see the same text whichever is granted the lock first; the
    // strings are read after the joins, which makes plain strings enough.
    EXPECT_EQ(writerSaw, "new");
    EXPECT_EQ(readerSaw, "new");
}

TEST_F(FileAccessorTest, AWaiterOnAFileRemovedMeanwhileFindsItMissingOrMakesItAgain) {
    WriteFile(Path(), "old");
    auto first = Make();
    std::unique_ptr<rio_file> held;
    ASSERT_TRUE(first->OpenForWrite(held).IsSuccess());
    Error readError;
    std::thread reader([&] {
        std::unique_ptr<ri_file> file;
        readError = Make()->OpenForRead(file);
    });
    AwaitWaiters(Path(), 1);
    // A lock does not stop the name from being unlinked; the reader stays queued on the nameless
    // file and must look at the path again once granted.
    Sh("rm Global.config", scratch_.Path());
    held.reset();
    reader.join();
    EXPECT_EQ(readError.Code(), kNotFound);

    std::unique_ptr<rio_file> made;
    ASSERT_TRUE(Make()->OpenForWrite(made).IsSuccess());
    EXPECT_EQ(ReadFile(Path()), "");
}

TEST_F(FileAccessorTest, EntriesThatAreNotRegularFilesAreNotOpened) {
    Sh("mkdir Dir && mkfifo Fifo", scratch_.Path());
    for (const char* name : {"Dir", "Fifo"}) {
        SCOPED_TRACE(name);
        auto accessor = Make(name);
        std::unique_ptr<ri_file> readable;
        std::unique_ptr<rio_file> writable;
        // A FIFO would block the open itself: it must not be opened at all.
        const Error read = accessor->OpenForRead(readable);
        const Error write = accessor->OpenForWrite(writable);
        EXPECT_EQ(read.Code(), kOpenFailed);
        EXPECT_EQ(write.Code(), kOpenFailed);
        // The outer code is the same for both kinds, so the cause tells them apart.
        EXPECT_EQ(CauseErrno(read), std::string(name) == "Dir" ? EISDIR : EINVAL);
        EXPECT_EQ(readable, nullptr);
        EXPECT_EQ(writable, nullptr);
    }
}

TEST_F(FileAccessorTest, TheTemporaryCopyIsEmptiedAndTakesTheModeAndOwnerOfTheHive) {
    WriteFile(Path(), "hive");
    // Being longer than the new text, it would show through if it were not emptied: the copy would
    // then begin with "nextnger leftover".
    WriteFile(Path("Global.config.tmp"), "a longer leftover of an earlier failed write");
    // 0640 is neither the 0600 of new files nor the 0644 the umask leaves, so it can come from the
    // hive alone.
    Sh("chmod 0640 Global.config", scratch_.Path());
    if (::geteuid() == 0) Sh("chown 65534:65534 Global.config", scratch_.Path());
    auto accessor = Make();
    std::unique_ptr<rio_file> held;
    ASSERT_TRUE(accessor->OpenForWrite(held).IsSuccess());
    std::unique_ptr<ro_file> copy;
    ASSERT_TRUE(accessor->CreateTempCopy(copy).IsSuccess());
    Write(*copy, "next", 4);
    copy.reset();
    EXPECT_EQ(ReadFile(Path("Global.config.tmp")), "next");
    const struct stat hive = Status(Path());
    const struct stat tmp = Status(Path("Global.config.tmp"));
    EXPECT_EQ(tmp.st_mode & 07777, 0640u);
    EXPECT_EQ(tmp.st_uid, hive.st_uid);
    EXPECT_EQ(tmp.st_gid, hive.st_gid);
    ASSERT_TRUE(accessor->CommitTempCopy().IsSuccess());
    EXPECT_EQ(ReadFile(Path()), "next");
    EXPECT_EQ(ReadFile(Path("Global.config.tmp")), "<missing>");
}

TEST_F(FileAccessorTest, ATemporaryCopyWithoutAHiveIsForItsOwnerOnly) {
    auto accessor = Make();
    std::unique_ptr<ro_file> copy;
    ASSERT_TRUE(accessor->CreateTempCopy(copy).IsSuccess());
    EXPECT_EQ(Status(Path("Global.config.tmp")).st_mode & 07777, 0600u);
    copy.reset();
    EXPECT_TRUE(accessor->DiscardTempCopy().IsSuccess());
    EXPECT_EQ(FilesTest::ShLine("ls -A", scratch_.Path()), "");
}

TEST_F(FileAccessorTest, ATemporaryCopyLockedElsewhereIsRefusedUntouched) {
    WriteFile(Path("Global.config.tmp"), "someone else's");
    FilesTest::PythonLockHolder holder(Path("Global.config.tmp"), true);
    ASSERT_TRUE(holder.Locked());

    std::unique_ptr<ro_file> copy;
    EXPECT_EQ(Make()->CreateTempCopy(copy).Code(), kAccessDenied);
    EXPECT_EQ(copy, nullptr);
    // The old text must survive, so the lock has to be obtained before the copy is emptied.
    EXPECT_EQ(ReadFile(Path("Global.config.tmp")), "someone else's");
}

TEST_F(FileAccessorTest, CommitWithoutATemporaryCopyFailsAndLeavesTheHive) {
    WriteFile(Path(), "hive");
    const Error error = Make()->CommitTempCopy();
    EXPECT_FALSE(error.IsSuccess());
    EXPECT_EQ(CauseErrno(error), ENOENT);
    EXPECT_EQ(ReadFile(Path()), "hive");
}

// ---- directories whose files have no locks -------------------------------------------------

class UnlockableDir final : public FilesTest::FakeDir {
  public:
    i_file* OpenI(const char16_t*, bool) override { return Opened(); }
    rio_file* OpenIO(const char16_t*, bool) override { return Opened(); }
    rio_file* Create(const char16_t*, bool, const AccessRights*) override { return Opened(); }

  private:
    // Reports success and gives a new file each time; no pointer is kept, so the caller has to
    // free it.
    rio_file* Opened() {
        SetError(Error());
        return new FilesTest::FakeFile("data");
    }
};

TEST(FileAccessorOtherDirTest, FilesWithoutLocksAreHandedOutWithoutAnError) {
    auto accessor = Common::Registry::CreateCommonFileAccessor(std::make_unique<UnlockableDir>(),
                                                               u"Global.config");
    std::unique_ptr<ri_file> readable;
    EXPECT_TRUE(accessor->OpenForRead(readable).IsSuccess());
    ASSERT_NE(readable, nullptr);
    EXPECT_FALSE(readable->Bad());
    std::unique_ptr<rio_file> writable;
    EXPECT_TRUE(accessor->OpenForWrite(writable).IsSuccess());
    ASSERT_NE(writable, nullptr);
    EXPECT_FALSE(writable->Bad());
}

}  // namespace
}  // namespace RegistryTest
