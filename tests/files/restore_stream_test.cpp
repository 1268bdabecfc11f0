// The restore of backup streams: round trips of entries made by real tools (setfattr, mkfifo,
// mknod, ln, chown, touch) compared by stat, getfattr, readlink and cmp; the chunk sequences a
// restore accepts and refuses; ownership questions; file systems without extended attributes;
// sparse blocks against files dd made; and links planted at the entry's name.

#include "files/restore_stream.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup_test_support.h"
#include "files/file_error.h"
#include "files/posix_dir.h"
#include "posix_test_support.h"
#include "support/run_in_child.h"

namespace {

using namespace FilesTest;

// Paths and names go into shell command lines throughout these tests, so each must be quoted to
// reach the tool as one word.
std::string Q(const std::string& text) {
    return Common::QuoteShellArgument(text);
}

// What the tools say of an entry: kind, mode, owner, device numbers, modification time.
std::string StatLine(const std::string& path, bool withTime = true) {
    // One string carries every property, so a single comparison covers them. %t and %T print the
    // device numbers in hex, and %Y prints whole seconds, so fractions of a second are not
    // compared here.
    return ShLine(std::string("stat -c '%F %a %u %g %t %T") + (withTime ? " %Y'" : "'") + " " +
                  Q(path));
}

// getfattr's dump of a file's attributes without its "# file" line.
std::string Xattrs(const std::string& path) {
    // -h reads a link itself instead of its target, -m - takes in every namespace, and hex keeps
    // zero bytes comparable. The "# file" line has to go because it holds the path, which differs
    // between source and copy. Errors are hidden and grep fails when it prints nothing, so an
    // empty result means either no attributes or no answer.
    return ShLine("getfattr -h -d -m - -e hex --absolute-names " + Q(path) +
                  " 2>/dev/null | grep -v '^#' || true");
}

bool Exists(const std::string& path) {
    // -e follows links and calls a dangling one absent; -L catches it, so a link left behind still
    // counts as an entry.
    return ShLine("if [ -e " + Q(path) + " ] || [ -L " + Q(path) + " ]; then echo y; fi") == "y";
}

Chunk C(uint32_t kind, std::string bytes) {
    return Chunk{kind, std::move(bytes), {}};
}

class RestoreStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = OpenPosixDir(scratch.Path());
        ASSERT_NE(dir, nullptr);
    }
    // The source is built anew for each call, so every restore reads its chunks from the first
    // one. Most tests keep the default name and then look for "entry" in the scratch directory.
    Common::Error Restore(const std::vector<Chunk>& chunks, BackupCallback* callback = nullptr,
                          uint8_t flags = 0, const char16_t* name = u"entry") {
        MemorySource source(chunks);
        return RestoreEntry(*dir, name, source, callback, flags);
    }

    // Members are destroyed in reverse order, so dir goes before the scratch directory it was
    // opened on; keep this order.
    ScratchDir scratch;
    std::unique_ptr<posix_dir> dir;
};

TEST_F(RestoreStreamTest, ToolMadeEntriesSurviveTheRoundTrip) {
    if (::geteuid() != 0) GTEST_SKIP() << "owners and device nodes need root";
    // chown comes before chmod because changing the owner of an executable file clears its
    // set-user-ID bit, which would turn 4751 into 751; a restore faces the same order. user.bin
    // holds zero and 0xff bytes, and the link's text has a space, a non-ASCII letter and no
    // existing target, so a text-only or link-following copy would show.
    Sh("mkdir src dst && cd src && head -c 40000 /dev/urandom > file && "
       "setfattr -n user.one -v first file && setfattr -n user.bin -v 0x00ff0001 file && "
       "chown 1234:5678 file && chmod 4751 file && printf '' > empty && chmod 0600 empty && "
       "mkfifo -m 0620 fifo && chown 42:43 fifo && mknod -m 0640 null c 1 3 && "
       "mknod blk b 7 200 && ln -s '../some where/ü' link && chown -h 7:8 link && "
       "mkdir -m 2750 dir && chown 99:98 dir && "
       "touch -h -d '@1500000000.5' file empty fifo null blk link",
       scratch.Path());
    std::unique_ptr<posix_dir> src = OpenPosixDir(scratch / "src");
    std::unique_ptr<posix_dir> dst = OpenPosixDir(scratch / "dst");
    for (const char* name : {"file", "empty", "fifo", "null", "blk", "link", "dir"}) {
        SCOPED_TRACE(name);
        const std::u16string wide = W(name);
        MemorySink sink;
        // The backup fills the sink with chunks and the restore reads those same chunks into
        // another directory, so the two halves meet only through the stream.
        Common::Error error = BackupEntry(*src, wide.c_str(), sink);
        ASSERT_TRUE(error.IsSuccess()) << U8(error.Text().c_str());
        MemorySource source(sink.chunks);
        error = RestoreEntry(*dst, wide.c_str(), source);
        ASSERT_TRUE(error.IsSuccess()) << U8(error.Text().c_str());

        const std::string from = scratch / ("src/" + std::string(name));
        const std::string to = scratch / ("dst/" + std::string(name));
        // The stream carries no times of directories.
        const bool isDir = std::string(name) == "dir";
        EXPECT_EQ(StatLine(to, !isDir), StatLine(from, !isDir));
        EXPECT_EQ(Xattrs(to), Xattrs(from));
        if (std::string(name) == "link") {
            EXPECT_EQ(ShLine("readlink " + Q(to)), ShLine("readlink " + Q(from)));
        }
        if (std::string(name) == "file" || std::string(name) == "empty") {
            Sh("cmp " + Q(from) + " " + Q(to));
        }
    }
    // Xattrs hides errors, so two empty dumps would compare equal above. This shows that the
    // attributes were really set, carried over and read.
    EXPECT_NE(Xattrs(scratch / "dst/file"), "");
}

struct SequenceCase {
    const char* what;
    std::vector<Chunk> chunks;
    uint32_t code;      // 0: success, else 0x4001A
    uint32_t cause;     // the code wrapped in 0x4001A
    const char* entry;  // stat -c '%F %s' of the entry, or "" when there must be none
};

TEST_F(RestoreStreamTest, ChunkSequencesCreateOneEntryOrNone) {
    // Owner and group are all ones, the value chown takes as "leave unchanged". The mode is octal
    // with the file type in front: 040000 marks a directory, 0755 its permissions.
    const std::string dirRecord = UnixRecord(20, 128, 0xFFFFFFFF, 0xFFFFFFFF, 040755);
    // Two kinds of refusal recur. Data that ends too early gives 0x40002: the times chunk has 8 of
    // its 16 bytes, and a 4-byte Unix record claims 20. Data that can be read but does not fit
    // gives 0x4000D: a device record of 24 bytes lacks half of the two numbers that need 28, and a
    // directory record cannot follow content. Order matters too, as kind 3 is refused with 0x4000E
    // at the start but accepted after content.
    const std::vector<SequenceCase> cases = {
        {"no chunks", {}, 0, 0, "regular empty file 0"},
        {"content", {C(4, "abc")}, 0, 0, "regular file 3"},
        {"directory, then content skipped",
         {C(1, Le32(0x10)), C(6, dirRecord), C(4, "abc")},
         0,
         0,
         "directory"},
        {"link record without its text",
         {C(6, UnixRecord(20, 5, 0, 0, 0120777))},
         0x4001A,
         0x4000D,
         ""},
        {"device record without its numbers",
         {C(6, UnixRecord(24, 1, 0, 0, 020644, "1234"))},
         0x4001A,
         0x4000D,
         ""},
        {"device record of 20 bytes",
         {C(6, UnixRecord(20, 2, 0, 0, 060644))},
         0x4001A,
         0x4000D,
         ""},
        {"kind 3 first", {C(3, ""), C(4, "abc")}, 0x4001A, 0x4000E, ""},
        {"kind 3 after content", {C(4, "abc"), C(3, "")}, 0, 0, "regular file 3"},
        {"short times chunk", {C(5, Le64(1))}, 0x4001A, 0x40002, ""},
        {"short Unix record after content", {C(4, "abc"), C(6, Le32(20))}, 0x4001A, 0x40002, ""},
        {"short attribute word", {C(1, "ab")}, 0x4001A, 0x40002, ""},
        {"content, then a directory record", {C(4, "abc"), C(6, dirRecord)}, 0x4001A, 0x4000D, ""},
        {"oversized Unix record",
         {C(6, UnixRecord(0x7FFFFFFF, 0, 0, 0, 0100644))},
         0x4001A,
         0x4000D,
         ""},
        {"FIFO", {C(6, UnixRecord(20, 3, 0xFFFFFFFF, 0xFFFFFFFF, 010640))}, 0, 0, "fifo 0"},
        {"block device",
         {C(6, UnixRecord(28, 2, 0xFFFFFFFF, 0xFFFFFFFF, 060600, Le32(7) + Le32(9)))},
         0,
         0,
         "block special file 0"},
        {"link", {C(6, LinkRecord(0xFFFFFFFF, 0xFFFFFFFF, "there"))}, 0, 0, "symbolic link 5"},
        {"attributes of a directory are skipped",
         {C(1, Le32(0x10)), C(7, XattrRecord("user.x", "1"))},
         0,
         0,
         "directory"},
        {"cut attribute record", {C(4, "abc"), C(7, "12345")}, 0x4001A, 0x40002, ""},
        {"attribute value cut short",
         {C(4, "abc"), C(7, XattrRecord("user.x", "12345").substr(0, 20))},
         0x4001A,
         0x40002,
         ""},
        {"inode flags and unknown kinds are ignored",
         {C(4, "abc"), C(8, Le32(0x80000)), C(9, "zz"), C(200, "zz")},
         0,
         0,
         "regular file 3"},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Common::Error error = Restore(c.chunks);
        EXPECT_EQ(error.Code(), c.code) << U8(error.Text().c_str());
        // For the successful cases this expects the cause to have code 0 as well.
        EXPECT_EQ(Cause(error).Code(), c.cause);
        if (c.code != 0) {
            EXPECT_EQ(U8(error.Text().c_str()), "Error occurred while recovering.");
            EXPECT_EQ(Function(error), "PosixRestoreFile");
        }
        const std::string path = scratch / "entry";
        // Several failing cases begin with good content, such as "abc" before a short Unix record,
        // so an absent entry also shows that a failed restore takes back what it had created.
        if (*c.entry == 0) {
            EXPECT_FALSE(Exists(path));
        } else {
            const std::string kind = ShLine("stat -c '%F' " + Q(path));
            // The size of a directory depends on the file system and is left out. For a link, stat
            // gives the length of its text, so "there" yields 5.
            const std::string size =
                kind == "directory" ? "" : " " + ShLine("stat -c %s " + Q(path));
            EXPECT_EQ(kind + size, c.entry);
        }
        // The cases share one directory and one name. An entry left here would make the next case
        // fail because the name is taken.
        Sh("rm -rf " + Q(path));
    }
}

TEST_F(RestoreStreamTest, DeviceNumbersAndLinkTextsComeFromTheRecord) {
    if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root";
    // The two numbers follow the 20 fixed bytes, major first, which makes 28. Mode 020640 is a
    // character device with permissions 640, so stat prints 640, owner and group 0, then 1 and 3.
    ASSERT_TRUE(Restore({C(6, UnixRecord(28, 1, 0, 0, 020640, Le32(1) + Le32(3)))}).IsSuccess());
    EXPECT_EQ(StatLine(scratch / "entry", false), "character special file 640 0 0 1 3");
    Sh("rm " + Q(scratch / "entry"));
    // The text ends at its zero unit, whatever the record's length says.
    std::string record = LinkRecord(0, 0, "a/b");
    record += "tail";
    // The first four bytes of the record are its length. It is rewritten to cover the added
    // "tail"; with the old length those bytes would lie outside the record and the zero unit would
    // not be put to the test.
    record.replace(0, 4, Le32(static_cast<uint32_t>(record.size())));
    ASSERT_TRUE(Restore({C(6, record)}).IsSuccess());
    EXPECT_EQ(ShLine("readlink " + Q(scratch / "entry")), "a/b");
}

TEST_F(RestoreStreamTest, TimesAndTheIgnoreTimesFlag) {
    // Time A missing: B sets both times.
    ASSERT_TRUE(Restore({C(4, "x"), C(5, Le64(0) + Le64(1300000000250))}).IsSuccess());
    // Stream times count milliseconds and 0 stands for a missing one: 1300000000250 becomes
    // 1300000000.250. Three decimals show that the milliseconds arrive in both the access and the
    // modification time.
    EXPECT_EQ(ShLine("stat -c '%.3X %.3Y' " + Q(scratch / "entry")),
              "1300000000.250 1300000000.250");
    Sh("rm " + Q(scratch / "entry"));
    // The reverse case: with only time A given, it serves for both times.
    ASSERT_TRUE(Restore({C(4, "x"), C(5, Le64(1600000000000) + Le64(0))}).IsSuccess());
    EXPECT_EQ(ShLine("stat -c '%X %Y' " + Q(scratch / "entry")), "1600000000 1600000000");
    Sh("rm " + Q(scratch / "entry"));
    ASSERT_TRUE(
        Restore({C(4, "x"), C(5, Le64(1600000000000) + Le64(0))}, nullptr, kRestoreIgnoreTimes)
            .IsSuccess());
    // With the flag set the file keeps the time of its creation, which the test cannot know, so it
    // only checks that the stream's time was not used.
    EXPECT_NE(ShLine("stat -c '%Y' " + Q(scratch / "entry")), "1600000000");
    // A link gets its own times, not its target's.
    Sh("touch -d @1400000000 " + Q(scratch / "target"));
    // The times chunk comes before the record that makes the entry a link, so the restore has to
    // hold the times until the link exists. The target is made beforehand with another time, which
    // would change if the link were followed.
    ASSERT_TRUE(Restore({C(5, Le64(1500000000000) + Le64(0)), C(6, LinkRecord(0, 0, "target"))},
                        nullptr, 0, u"link")
                    .IsSuccess());
    EXPECT_EQ(ShLine("stat -c '%Y' " + Q(scratch / "link")), "1500000000");
    EXPECT_EQ(ShLine("stat -c '%Y' " + Q(scratch / "target")), "1400000000");
}

TEST_F(RestoreStreamTest, CancellationEndsTheRestoreAndRemovesTheEntry) {
    // 40000 bytes are reported in three steps, as the end of this test shows, so the values 0, 1
    // and 2 try a cancellation at different points of the same content.
    for (int after : {0, 1, 2}) {
        SCOPED_TRACE(after);
        RecordingCallback callback;
        callback.cancelAfter = after;
        const Common::Error error = Restore({C(4, std::string(40000, 'x'))}, &callback);
        EXPECT_EQ(error.Code(), FileErrorCode::RecoverFailed);
        EXPECT_EQ(Cause(error).Code(), FileErrorCode::Canceled);
        EXPECT_FALSE(Exists(scratch / "entry"));
    }
    RecordingCallback callback;
    ASSERT_TRUE(Restore({C(4, std::string(40000, 'x'))}, &callback).IsSuccess());
    // The callback gets the size of each step, not a running total: 16384 + 16384 + 7232 = 40000.
    EXPECT_EQ(callback.progress, (std::vector<uint64_t>{16384, 16384, 7232}));
}

TEST_F(RestoreStreamTest, OwnershipFailuresAskTheCallback) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // The child below runs as an ordinary user and must be able to create and remove entries in a
    // directory that root made.
    Sh("chmod 0777 " + Q(scratch.Path()));
    struct AskCase {
        bool withCallback;
        int32_t answer;
        bool succeeds;
    };
    // Without a callback, a refused owner does not stop the restore. With one, the answer decides:
    // 2 carries on, while 0 and 3 end it with the access error as the cause and leave no entry.
    for (const AskCase c : {AskCase{false, 0, true}, AskCase{true, 2, true},
                            AskCase{true, 0, false}, AskCase{true, 3, false}}) {
        SCOPED_TRACE(std::to_string(c.withCallback) + " " + std::to_string(c.answer));
        const auto result = TestSupport::RunInChild([&] {
            // The group has to change first, because after giving up user 0 the process may no
            // longer change its group. All three IDs are set so that root cannot be regained,
            // which is why this happens in a child. Exit code 77 tells the parent that the drop
            // failed, as opposed to a failed check.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                return 77;
            RecordingCallback callback;
            callback.answer = c.answer;
            // Owner root cannot be given away by an ordinary user.
            const Common::Error error =
                Restore({C(4, "abc"), C(6, UnixRecord(20, 0, 0, 0, 0100600))},
                        c.withCallback ? &callback : nullptr);
            EXPECT_EQ(error.Code(), c.succeeds ? 0u : FileErrorValue(FileErrorCode::RecoverFailed));
            if (!c.succeeds) {
                EXPECT_EQ(Cause(error).Code(), FileErrorCode::AccessDenied);
            }
            EXPECT_EQ(Exists(scratch / "entry"), c.succeeds);
            if (c.withCallback) {
                // One refused owner leads to exactly one question, even when the answer ends the
                // restore.
                EXPECT_EQ(callback.asks, 1);
                EXPECT_EQ(callback.asked.Code(), kSecurityWriteErrorCode);
                EXPECT_EQ(U8(callback.asked.Text().c_str()),
                          "Security error occurred while opening the file for writing.");
                EXPECT_EQ(Cause(callback.asked).Code(), FileErrorCode::AccessDenied);
                // The callback gets the full path, although the restore was given only a name
                // relative to its directory.
                EXPECT_EQ(U8(callback.askedPath.c_str()), scratch / "entry");
            }
            return 0;
        });
        ASSERT_NE(result.exitCode, 77) << "cannot drop privileges";
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // Done by the parent, still root. -f is needed because the refused cases have already
        // removed their entry.
        Sh("rm -f " + Q(scratch / "entry"));
    }
}

TEST_F(RestoreStreamTest, EveryKindIsRestoredWithoutProc) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    // A chroot, a container or a rescue shell may have no /proc: an empty one stands for it.
    const auto result = TestSupport::RunInChild([&] {
        // The order protects the host: first a mount namespace of the child's own, then private
        // propagation, so that the tmpfs laid over /proc does not spread to the rest of the
        // system.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            return 77;
        EXPECT_TRUE(Restore({C(4, "abc")}, nullptr, 0, u"file").IsSuccess());
        // The directory comes before the file below it, whose name also passes through a "."
        // component, so walking a path is tried without /proc as well.
        EXPECT_TRUE(Restore({C(1, Le32(0x10))}, nullptr, 0, u"dir").IsSuccess());
        EXPECT_TRUE(Restore({C(4, "below")}, nullptr, 0, u"dir/./file").IsSuccess());
        return 0;
    });
    if (result.exitCode == 77) GTEST_SKIP() << "no private mount namespace";
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Only /proc was covered in the child, so the restored files lie on the ordinary scratch file
    // system and the parent can read them after the child has ended.
    EXPECT_EQ(ShLine("cat file", scratch.Path()), "abc");
    EXPECT_EQ(ShLine("cat dir/file && echo && stat -c '%F' dir", scratch.Path()),
              "below\ndirectory");
}

TEST_F(RestoreStreamTest, AttributesTheFileSystemRefuses) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const auto result = TestSupport::RunInChild([&] {
        // The ramfs exists only in the child's namespace and goes away with it, so everything
        // about its contents must be checked before the child returns.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", scratch.Path().c_str(), "ramfs", 0, nullptr) != 0)
            return 77;
        // ramfs keeps no attributes at all: the security label is let go, a user's is not.
        EXPECT_TRUE(
            Restore({C(4, "abc"), C(7, XattrRecord("security.selinux", "label"))}).IsSuccess());
        EXPECT_EQ(ShLine("cat " + Q(scratch / "entry")), "abc");
        Sh("rm " + Q(scratch / "entry"));
        // Both attributes travel in one chunk, the label first. Passing over the label must not
        // end the reading of the chunk, or the refusal of user.x would go unnoticed.
        const Common::Error error =
            Restore({C(4, "abc"),
                     C(7, XattrRecord("security.selinux", "label") + XattrRecord("user.x", "1"))});
        EXPECT_EQ(error.Code(), FileErrorCode::RecoverFailed);
        const Common::Error cause = Cause(error);
        // The causes are nested three deep: the recovery error, the failed SetXattr with path and
        // attribute name, and the system's own EOPNOTSUPP.
        EXPECT_EQ(cause.Code(), FileErrorCode::NotSupported);
        EXPECT_EQ(Function(cause), "SetXattr");
        EXPECT_EQ(Param(cause, "path"), scratch / "entry");
        EXPECT_EQ(Param(cause, "name"), "user.x");
        EXPECT_EQ(PosixCode(Cause(cause)), EOPNOTSUPP);
        EXPECT_FALSE(Exists(scratch / "entry"));
        return 0;
    });
    if (result.exitCode == 77) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(result.exitCode, 0) << result.err;

    // Where attributes exist, a value too large for any file system fails without being read.
    const Common::Error error = Restore(
        {C(4, "abc"), C(7, Le16(7) + Le64(uint64_t{1} << 40) + std::string("user.x\0", 7))});
    EXPECT_EQ(error.Code(), FileErrorCode::RecoverFailed);
    EXPECT_EQ(Cause(error).Code(), FileErrorCode::WriteFailed);
    // The record promises a value of 1 TiB (1 << 40) and ends right after the 7 bytes of "user.x"
    // and its zero. Reading the value would run out of data, which elsewhere gives 0x40002; E2BIG
    // shows that the size was judged first.
    EXPECT_EQ(PosixCode(Cause(Cause(error))), E2BIG);
}

TEST_F(RestoreStreamTest, SparseBlocksKeepSizeAndHoles) {
    const uint64_t mib = 1024 * 1024;
    const std::string a(4096, 'a'), b(4096, 'b');
    // Blocks lie at 0 and at 1 MiB, and the empty one at 8 MiB only fixes the file's size. The
    // record of kind 4 between them must be stepped over whole, or the next header would be read
    // from the middle of its data.
    const std::string stream = StreamRecord(1, {}, "") + SparseBlock(0, a) +
                               StreamRecord(4, std::string("\x10\x00", 2), "skipped data") +
                               SparseBlock(mib, b) + SparseBlock(8 * mib, "");
    ASSERT_TRUE(Restore({C(2, stream)}).IsSuccess());
    // The same layout made by the tools.
    Sh("head -c 4096 /dev/zero | tr '\\0' a > ref && "
       "head -c 4096 /dev/zero | tr '\\0' b | dd of=ref bs=1M seek=1 conv=notrunc status=none && "
       "printf '\\0' | dd of=ref bs=1 seek=$((8*1024*1024-1)) conv=notrunc status=none && sync",
       scratch.Path());
    Sh("cmp entry ref", scratch.Path());
    // cmp cannot tell a hole from written zeros, so the allocated blocks (%b) are compared too.
    // The reference spends blocks on its two pieces of data and on the single byte written at
    // 8388607. The sync before this lets delayed allocation settle, since the count could
    // otherwise still change.
    EXPECT_EQ(ShLine("stat -c '%s %b' entry", scratch.Path()),
              ShLine("stat -c '%s %b' ref", scratch.Path()));
    EXPECT_EQ(ShLine("stat -c %s entry", scratch.Path()), std::to_string(8 * mib));
    Sh("rm entry", scratch.Path());

    struct BadStream {
        const char* what;
        std::string stream;
        uint32_t cause;
    };
    // Contradictions end in 0x4000D: a block at 100 falls inside the 4096 bytes already written, a
    // second content stream has no place, and 7 bytes cannot hold a 64-bit offset. A stream that
    // stops inside a header or a block ends in 0x40002.
    const BadStream bad[] = {
        {"overlapping blocks", SparseBlock(0, a) + SparseBlock(100, "zz"), 0x4000D},
        {"second content stream", StreamRecord(1, {}, "abc") + StreamRecord(1, {}, "d"), 0x4000D},
        {"sparse record without its offset", StreamRecord(9, {}, "1234567"), 0x4000D},
        {"cut header", SparseBlock(0, a) + std::string(10, '\0'), 0x40002},
        {"cut block", SparseBlock(0, a).substr(0, 100), 0x40002},
    };
    for (const BadStream& c : bad) {
        SCOPED_TRACE(c.what);
        const Common::Error error = Restore({C(2, c.stream)});
        EXPECT_EQ(error.Code(), FileErrorCode::RecoverFailed);
        EXPECT_EQ(Cause(error).Code(), c.cause);
        // Some of these streams fail after a good first block, so the partly written file has to
        // be removed.
        EXPECT_FALSE(Exists(scratch / "entry"));
    }
}

// A victim outside the restore's reach and a link to it planted at the entry's name.
class PlantedLinkTest : public RestoreStreamTest {
  protected:
    void SetUp() override {
        // The base opens the scratch directory that the commands below fill. The skip after it
        // also keeps the test bodies from running without a victim.
        RestoreStreamTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "owners need root";
        Sh("printf secret > victim && chmod 0600 victim && setfattr -n user.v -v 1 victim && "
           "touch -d @1000000000 victim && mkdir -m 0700 victimdir && "
           "touch -d @1000000000 victimdir",
           scratch.Path());
        // Taken last, after the touch commands, since each earlier step still changes what Victims
        // reports.
        before = Victims();
    }
    std::string Victims() {
        // Reading the victim with cat can move its access time, but only the modification time is
        // printed, so looking does not change the answer.
        return StatLine(scratch / "victim") + "|" + Xattrs(scratch / "victim") + "|" +
               ShLine("cat " + Q(scratch / "victim")) + "|" + StatLine(scratch / "victimdir");
    }

    // The chunks of an entry of each kind, all asking for a new owner, every mode bit and times.
    static std::vector<std::vector<Chunk>> EveryKind() {
        // The tests pick from this list by position: 0 is a file, 1 a directory, then a FIFO, a
        // character device and a link. Keep the order when adding one. The time is 1500000000
        // seconds while the victims have 1000000000, so a time that leaks through a link shows.
        const std::string times = Le64(1500000000000) + Le64(0);
        return {
            {C(1, Le32(0)), C(4, "evil"), C(5, times), C(6, UnixRecord(20, 0, 1234, 1234, 0107777)),
             C(7, XattrRecord("user.evil", "1"))},
            {C(1, Le32(0x10)), C(6, UnixRecord(20, 128, 1234, 1234, 047777))},
            {C(1, Le32(0)), C(5, times), C(6, UnixRecord(20, 3, 1234, 1234, 017777))},
            {C(1, Le32(0)), C(5, times),
             C(6, UnixRecord(28, 1, 1234, 1234, 027777, Le32(1) + Le32(3)))},
            {C(1, Le32(0)), C(5, times), C(6, LinkRecord(1234, 1234, "elsewhere"))},
        };
    }

    std::string before;
};

TEST_F(PlantedLinkTest, RestoringOverAPlantedLinkNeverWritesThroughIt) {
    const auto kinds = EveryKind();
    for (size_t i = 0; i < kinds.size(); ++i) {
        for (const char* target : {"victim", "victimdir"}) {
            SCOPED_TRACE(std::to_string(i) + " over a link to " + target);
            // -n makes ln replace a link that points to a directory. Without it the round after
            // "victimdir" would put the new link inside that directory and change the victim
            // itself.
            Sh(std::string("ln -sfn ") + target + " entry", scratch.Path());
            const Common::Error error = Restore(kinds[i]);
            EXPECT_EQ(error.Code(), FileErrorCode::RecoverFailed);
            // The name counts as taken even when the link leads to a directory and a directory is
            // being restored; only a real directory is adopted, as the last test shows.
            EXPECT_EQ(Cause(error).Code(), FileErrorCode::AlreadyExists);
            EXPECT_EQ(ShLine("readlink entry", scratch.Path()), target);
            EXPECT_EQ(Victims(), before);
        }
    }
}

TEST_F(PlantedLinkTest, ALinkSwappedInAfterTheCreateIsNotFollowed) {
    const auto kinds = EveryKind();
    for (size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(i);
        // Both names are cleared, since the previous round left its moved entry and the planted
        // link.
        Sh("rm -rf moved entry", scratch.Path());
        MemorySource source(kinds[i]);
        // Once the entry exists, it is moved away and a link to the victim takes its name.
        source.beforeChunk = [&](size_t next) {
            // The hook gets the index of the chunk about to be read, so an index equal to the
            // number of chunks means the source is used up. The entry exists by then, and whatever
            // the restore still applies at the end meets the link. A directory gets a directory as
            // its victim, so the types match.
            if (next == kinds[i].size())
                Sh(std::string("mv entry moved && ln -s ") + (i == 1 ? "victimdir" : "victim") +
                       " entry",
                   scratch.Path());
        };
        const Common::Error error = RestoreEntry(*dir, u"entry", source);
        EXPECT_TRUE(error.IsSuccess()) << U8(error.Text().c_str());
        EXPECT_EQ(Victims(), before);
        // For the FIFO, the device and the link, the test asks only that the victim stays as it
        // was and says nothing of the moved entry.
        if (i <= 1) {
            // Files and directories are changed through their descriptors: the moved entry got
            // everything.
            EXPECT_EQ(ShLine("stat -c '%u %a' moved", scratch.Path()), "1234 7777");
        }
    }

    // A failure after the swap removes nothing that is not the restore's own.
    Sh("rm -rf moved entry", scratch.Path());
    MemorySource source({C(4, "abc"), C(6, Le32(20))});
    source.beforeChunk = [&](size_t next) {
        // The first chunk has created the file and the second is too short to be read, so the swap
        // falls between creation and failure. The clean-up then finds a link it did not make under
        // the name and has to leave it.
        if (next == 1) Sh("mv entry moved && ln -s victim entry", scratch.Path());
    };
    EXPECT_EQ(RestoreEntry(*dir, u"entry", source).Code(), FileErrorCode::RecoverFailed);
    EXPECT_EQ(ShLine("readlink entry", scratch.Path()), "victim");
    EXPECT_EQ(Victims(), before);
}

TEST_F(PlantedLinkTest, NamesThatLeaveTheTargetAreRefusedBeforeAnythingIsWritten) {
    // sub and abs both lead to "outside", one by a relative text and one by an absolute one, while
    // real and kept are true directories.
    Sh("mkdir target outside target/real target/kept && ln -s ../outside target/sub && "
       "ln -s " +
           Q(scratch / "outside") + " target/abs && chmod 0700 outside",
       scratch.Path());
    auto target = OpenPosixDir(scratch / "target");
    ASSERT_NE(target, nullptr);
    const auto kinds = EveryKind();
    // A snapshot of every name below the scratch directory, plus owner, mode and time of the four
    // places a stray restore could touch. A file created and removed again would still show in its
    // directory's modification time.
    const std::string around = [&] {
        return ShLine("cd " + Q(scratch.Path()) + " && find . | sort && stat -c '%n %u %a %Y' " +
                      "outside target victim victimdir");
    }();
    const std::string outside = scratch / "outside";
    // The ways out are "..", an absolute path, the target itself, links in the middle of a path,
    // and ".." after a real directory, which still climbs above the target.
    const std::string kNames[] = {
        "../outside/new", outside + "/new",         ".",         "..", "sub/new",
        "abs/new",        "real/../../outside/new", "kept/../.."};
    for (const std::string& name : kNames) {
        for (size_t i = 0; i < kinds.size(); ++i) {
            SCOPED_TRACE(name + " as kind " + std::to_string(i));
            MemorySource source(kinds[i]);
            const Common::Error error = RestoreEntry(*target, W(name).c_str(), source);
            EXPECT_EQ(error.Code(), FileErrorCode::RecoverFailed);
            // Repeated after each pair of name and kind, so a change is reported with the pair
            // that caused it.
            EXPECT_EQ(ShLine("cd " + Q(scratch.Path()) + " && find . | sort && stat -c " +
                             "'%n %u %a %Y' outside target victim victimdir"),
                      around);
            EXPECT_EQ(Victims(), before);
        }
    }

    // Beneath the target a name may pass through its directories and "." components, and an
    // existing directory is adopted.
    const struct {
        const char16_t* name;
        size_t kind;
    } kBeneath[] = {
        {u"real/new", 0}, {u"./dot-first", 0}, {u"real/./dotted", 0}, {u"real//./.", 1}};
    for (const auto& beneath : kBeneath) {
        SCOPED_TRACE(U8(beneath.name));
        MemorySource source(kinds[beneath.kind]);
        EXPECT_TRUE(RestoreEntry(*target, beneath.name, source).IsSuccess());
    }
    EXPECT_EQ(ShLine("stat -c '%F %u' " + Q(scratch / "target/real/new")), "regular file 1234");
    EXPECT_EQ(ShLine("stat -c '%F' " + Q(scratch / "target/dot-first") + " " +
                     Q(scratch / "target/real/dotted")),
              "regular file\nregular file");
    MemorySource directory(kinds[1]);
    EXPECT_TRUE(RestoreEntry(*target, u"kept", directory).IsSuccess());
    // The directory was made by root with another mode. Adopting it means that it takes owner and
    // mode from the record instead of being refused as already present.
    EXPECT_EQ(ShLine("stat -c '%F %u %a' " + Q(scratch / "target/kept")), "directory 1234 7777");
}

}  // namespace
