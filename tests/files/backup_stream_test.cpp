// The backup stream of directory entries made by real tools (touch, setfattr, mkfifo, mknod,
// ln), checked against what stat, readlink, getfattr and lsattr say of them.

#include "files/backup_stream.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "backup_test_support.h"
#include "files/file_error.h"
#include "files/posix_dir.h"
#include "posix_test_support.h"
#include "support/run_in_child.h"

namespace {

using namespace FilesTest;

// The chunk kinds without 8 and 10, whose presence depends on the file system.
std::vector<uint32_t> FixedKinds(const MemorySink& sink) {
    // The order of the remaining kinds is kept, so comparing the result also checks the order of
    // the chunks.
    std::vector<uint32_t> kinds;
    for (uint32_t kind : sink.Kinds())
        if (kind != kChunkInodeFlags && kind != kChunkGmfnValue) kinds.push_back(kind);
    return kinds;
}

// True when lsattr reports a flag of the entry.
bool HasInodeFlags(const std::string& path) {
    const std::string line = ShLine("lsattr -d " + Common::QuoteShellArgument(path) +
                                    " 2>/dev/null"
                                    " | cut -d' ' -f1");
    // The first column is a row of letters and dashes. Only dashes, or no output because lsattr
    // failed, counts as no flags.
    return line.find_first_not_of('-') != std::string::npos;
}

// The attributes of a file as getfattr dumps them in hex: name -> value bytes.
std::map<std::string, std::string> Getfattr(const std::string& path) {
    std::map<std::string, std::string> result;
    // "-m -" lists the attributes of all namespaces, not just "user.". When getfattr fails, "||
    // true" hides its status and the map stays empty.
    std::istringstream lines(Sh("getfattr -d -m - -e hex --absolute-names " +
                                Common::QuoteShellArgument(path) + " 2>/dev/null || true"));
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find("=0x");
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string value;
        // Starts behind "=0x" and turns two digits at a time into a byte: "0x00ff0001" becomes the
        // four bytes 00 ff 00 01.
        for (size_t i = eq + 3; i + 1 < line.size(); i += 2)
            value.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        result[line.substr(0, eq)] = value;
    }
    return result;
}

// The records of a kind-7 chunk.
std::map<std::string, std::string> ParseXattrs(const std::string& bytes) {
    // A record is a 2-byte name length, an 8-byte value length, the name with its null, then the
    // value, with both lengths little-endian. The name length counts the null: "user.one" with
    // value "first" has m = 9 and v = 5 and takes 10 + 9 + 5 = 24 bytes.
    std::map<std::string, std::string> result;
    for (size_t at = 0; at + 10 <= bytes.size();) {
        const uint32_t m =
            static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
        const uint64_t v = GetLe64(bytes, at + 2);
        EXPECT_EQ(bytes[at + 10 + m - 1], '\0');
        result[bytes.substr(at + 10, m - 1)] = bytes.substr(at + 10 + m, v);
        at += 10 + m + v;
    }
    return result;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BackupStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Making the device nodes needs the privilege to do so. touch comes last because writing
        // the content would set a new time, and its -h stamps the link itself, whose target does
        // not exist. The directory "dir" gets no fixed time.
        Sh("printf 'some content' > file && setfattr -n user.one -v first file && "
           "setfattr -n user.bin -v 0x00ff0001 file && mkdir dir && "
           "ln -s 'target text/ü' link && mkfifo fifo && mknod null c 1 3 && mknod blk b 7 200 && "
           "touch -h -d '@1500000000.123456' file link fifo null blk",
           scratch.Path());
        dir = OpenPosixDir(scratch.Path());
        ASSERT_NE(dir, nullptr);
    }

    // Declared before dir, so that the open directory is destroyed first and the scratch directory
    // after it.
    ScratchDir scratch;
    std::unique_ptr<posix_dir> dir;
};

struct ChunkCase {
    const char* name;  // null: the directory itself
    uint8_t flags;
    std::vector<uint32_t> kinds;  // without 8 and 10
    uint32_t attributes;
    uint32_t unixSize;  // 0: no Unix record
};

// Backs up one entry of each sort, compares the list of chunks with the table, then takes the
// chunks apart and compares their fields with what stat and readlink print for the same path.
TEST_F(BackupStreamTest, ChunkKindsOrderAndRecordSizesFollowTheEntry) {
    // The record has 20 fixed bytes, a 2-byte length, the text and a 2-byte terminator, here 24 +
    // 26 = 50 bytes. The length counts UTF-16 units: "ü" is one unit but two bytes in UTF-8.
    const uint32_t linkSize = 24 + 2 * 13;  // "target text/ü" is 13 UTF-16 units
    // Device nodes have 28 bytes because two 4-byte device numbers follow the 20 fixed ones. Only
    // regular files have a content chunk, and the content-only flag leaves just the content and
    // the extended attributes.
    const ChunkCase cases[] = {
        {"file", 0, {1, 4, 5, 6, 7}, 0, 20},
        {"file", kBackupNoContent, {1, 5, 6, 7}, 0, 20},
        {"file", kBackupContentOnly, {4, 7}, 0, 0},
        {"dir", 0, {1, 6, 7}, 0x10, 20},
        {nullptr, 0, {1, 6, 7}, 0x10, 20},
        {"link", 0, {1, 5, 6, 7}, 0, linkSize},
        {"fifo", 0, {1, 5, 6, 7}, 0, 20},
        {"null", 0, {1, 5, 6, 7}, 0, 28},
        {"blk", 0, {1, 5, 6, 7}, 0, 28},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(self)") + " flags " + std::to_string(c.flags));
        const std::string path = c.name ? scratch / c.name : scratch.Path();
        const std::u16string name = W(c.name ? c.name : "");
        MemorySink sink;
        const Common::Error error =
            BackupEntry(*dir, c.name ? name.c_str() : nullptr, sink, nullptr, c.flags);
        ASSERT_TRUE(error.IsSuccess()) << U8(error.Text().c_str());
        EXPECT_EQ(FixedKinds(sink), c.kinds);

        const std::string quoted = Common::QuoteShellArgument(path);
        const bool regularOrDir =
            !c.name || std::string(c.name) == "file" || std::string(c.name) == "dir";
        // Inode flags are expected for regular files and directories alone, and there exactly when
        // lsattr shows a flag.
        EXPECT_EQ(sink.Find(kChunkInodeFlags) != nullptr, regularOrDir && HasInodeFlags(path));
        EXPECT_EQ(sink.Find(kChunkGmfnValue), nullptr);

        if (const Chunk* attributes = sink.Find(kChunkAttributes)) {
            ASSERT_EQ(attributes->bytes.size(), 4u);
            EXPECT_EQ(GetLe32(attributes->bytes, 0), c.attributes);
        }
        if (const Chunk* content = sink.Find(kChunkContent)) {
            EXPECT_EQ(content->bytes, "some content");
        }
        if (const Chunk* times = sink.Find(kChunkTimes)) {
            ASSERT_EQ(times->bytes.size(), 16u);
            // The time is in milliseconds: 1500000000.123456 seconds becomes 1500000000123, and
            // the remaining microseconds are dropped.
            EXPECT_EQ(GetLe64(times->bytes, 0), 1500000000123u);
            EXPECT_EQ(GetLe64(times->bytes, 8), 0u);
        }
        const Chunk* unix = sink.Find(kChunkUnix);
        ASSERT_EQ(unix != nullptr, c.unixSize != 0);
        // The content-only case ends here, since it has no Unix record to take apart.
        if (!unix) continue;
        EXPECT_EQ(unix->pieces.size(), 1u);
        ASSERT_EQ(unix->bytes.size(), c.unixSize);
        // The record begins with its own size, terminator included.
        EXPECT_EQ(GetLe32(unix->bytes, 0), unix->bytes.size());
        const std::string stat = ShLine("stat -c '%u %g %f %t %T' " + quoted);
        std::ostringstream mine;
        // stat prints the owner and group in decimal but the mode and device numbers in hex, so
        // the stream switches to hex after the group. The block device 7, 200 reads "7 c8" at the
        // end; entries without device numbers read "0 0".
        mine << GetLe32(unix->bytes, 8) << ' ' << GetLe32(unix->bytes, 12) << ' ' << std::hex
             << GetLe32(unix->bytes, 16) << ' '
             << (unix->bytes.size() == 28 ? GetLe32(unix->bytes, 20) : 0) << ' '
             << (unix->bytes.size() == 28 ? GetLe32(unix->bytes, 24) : 0);
        EXPECT_EQ(mine.str(), stat);
        const std::string kindByTool = ShLine("stat -c %F " + quoted);
        const uint32_t kind = GetLe32(unix->bytes, 4);
        const std::map<std::string, uint32_t> kinds = {
            {"regular empty file", 0}, {"regular file", 0}, {"character special file", 1},
            {"block special file", 2}, {"fifo", 3},         {"symbolic link", 5},
            {"directory", 128}};
        // A type name that is not in the table makes at() throw, which fails the test.
        EXPECT_EQ(kind, kinds.at(kindByTool));
        if (kind == 5) {
            // The link text follows the fixed part: its length at offset 20, the units from offset
            // 22, then two zero bytes. With 13 units the terminator is at offset 48 and the record
            // ends at 50.
            const uint32_t n = static_cast<unsigned char>(unix->bytes[20]) |
                               static_cast<unsigned char>(unix->bytes[21]) << 8;
            EXPECT_EQ(unix->bytes.size(), 24 + 2 * n);
            std::u16string text;
            for (uint32_t i = 0; i < n; ++i)
                text.push_back(static_cast<char16_t>(
                    static_cast<unsigned char>(unix->bytes[22 + 2 * i]) |
                    static_cast<unsigned char>(unix->bytes[23 + 2 * i]) << 8));
            EXPECT_EQ(U8(text.c_str()), ShLine("readlink " + quoted));
            EXPECT_EQ(unix->bytes.substr(22 + 2 * n), std::string(2, '\0'));
        }
    }
}

TEST_F(BackupStreamTest, ExtendedAttributesAreThoseGetfattrShows) {
    MemorySink sink;
    ASSERT_TRUE(BackupEntry(*dir, u"file", sink).IsSuccess());
    const Chunk* xattrs = sink.Find(kChunkXattrs);
    ASSERT_NE(xattrs, nullptr);
    const auto records = ParseXattrs(xattrs->bytes);
    // Comparing whole maps also catches attributes that the system itself added to the file, and
    // ones that the stream invents.
    EXPECT_EQ(records, Getfattr(scratch / "file"));
    // The length is given because the value starts with a zero byte, at which a plain C string
    // would end.
    EXPECT_EQ(records.at("user.bin"), std::string("\x00\xff\x00\x01", 4));

    // A link's own attributes are read, never its target's.
    MemorySink linkSink;
    // The target has user attributes, so following the link would show them here. The chunk itself
    // must still be present, with no bytes in it.
    Sh("ln -s file tofile", scratch.Path());
    ASSERT_TRUE(BackupEntry(*dir, u"tofile", linkSink).IsSuccess());
    ASSERT_NE(linkSink.Find(kChunkXattrs), nullptr);
    EXPECT_EQ(linkSink.Find(kChunkXattrs)->bytes, "");
}

TEST_F(BackupStreamTest, Ext4FilesCarryTheExtentFlag) {
    // stat reports ext4 as "ext2/ext3", because the three file systems share one magic number.
    if (ShLine("stat -f -c %T " + Common::QuoteShellArgument(scratch.Path())) != "ext2/ext3")
        GTEST_SKIP() << "scratch directory is not on ext4";
    for (const char* name : {"file", "dir"}) {
        SCOPED_TRACE(name);
        MemorySink sink;
        ASSERT_TRUE(BackupEntry(*dir, W(name).c_str(), sink).IsSuccess());
        EXPECT_EQ(sink.Kinds().back(), kChunkInodeFlags);
        const Chunk* flags = sink.Find(kChunkInodeFlags);
        ASSERT_NE(flags, nullptr);
        ASSERT_EQ(flags->bytes.size(), 4u);
        EXPECT_NE(GetLe32(flags->bytes, 0) & 0x80000, 0u);  // EXT4_EXTENTS_FL
        EXPECT_NE(ShLine("lsattr -d " + Common::QuoteShellArgument(scratch / name)).find('e'),
                  std::string::npos);
    }
}

TEST_F(BackupStreamTest, ContentTravelsInPiecesWithRunningProgress) {
    // The random content makes swapped or repeated pieces show up in the byte comparison.
    Sh("head -c 40000 /dev/urandom > big", scratch.Path());
    // Both settings of the sink must give the same pieces, progress and bytes.
    for (bool takeOver : {false, true}) {
        MemorySink sink;
        sink.takeOver = takeOver;
        RecordingCallback callback;
        ASSERT_TRUE(BackupEntry(*dir, u"big", sink, &callback).IsSuccess());
        const Chunk* content = sink.Find(kChunkContent);
        ASSERT_NE(content, nullptr);
        // 40000 bytes are two full pieces of 16384 and a rest of 7232. The callback gets the
        // running total after each piece, not the size of the piece.
        EXPECT_EQ(content->pieces, (std::vector<uint64_t>{16384, 16384, 7232}));
        EXPECT_EQ(callback.progress, (std::vector<uint64_t>{16384, 32768, 40000}));
        EXPECT_EQ(content->bytes, ReadWhole(scratch / "big"));
    }
}

TEST_F(BackupStreamTest, CancellationBeforeTheFirstPieceFailsTheBackup) {
    MemorySink sink;
    RecordingCallback callback;
    // Cancels at once, so even the short content of "file" is not written.
    callback.cancelAfter = 0;
    const Common::Error error = BackupEntry(*dir, u"file", sink, &callback);
    EXPECT_EQ(error.Code(), FileErrorCode::BackupFailed);
    EXPECT_EQ(U8(error.Text().c_str()), "Error occurred while backing up.");
    EXPECT_EQ(Function(error), "CommonBackupFile");
    // The outer error names the directory, with a slash at its end, and the entry separately; the
    // cause tells why the copy stopped.
    EXPECT_EQ(Param(error, "path"), scratch.Path() + "/");
    EXPECT_EQ(Param(error, "name"), "file");
    EXPECT_EQ(Cause(error).Code(), FileErrorCode::Canceled);
    EXPECT_EQ(Function(Cause(error)), "BackupPlainStream");
    // What was written so far stays with the sink.
    EXPECT_EQ(sink.Kinds(), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(sink.Find(kChunkContent)->bytes, "");
}

// A refused chunk gives 0x40004 and a failed write 0x40003. For the attributes, content and Unix
// chunks that error is the cause under 0x40019. For the extended attributes it reaches the caller
// directly, without a cause. Failures of the inode flags chunk do not fail the backup.
TEST_F(BackupStreamTest, SinkAndWriterFailuresReachTheCaller) {
    struct FailureCase {
        uint32_t refuse;     // kind the sink refuses (0: none)
        uint32_t failWrite;  // kind whose writes fail (0: none)
        uint32_t code;       // expected code (0: success)
        uint32_t cause;      // expected cause code
    };
    const FailureCase cases[] = {
        {kChunkAttributes, 0, 0x40019, 0x40004},
        {kChunkContent, 0, 0x40019, 0x40004},
        {0, kChunkContent, 0x40019, 0x40003},
        {kChunkUnix, 0, 0x40019, 0x40004},
        {kChunkXattrs, 0, 0x40004, 0},
        {0, kChunkXattrs, 0x40003, 0},
        {kChunkInodeFlags, 0, 0, 0},
        {0, kChunkInodeFlags, 0, 0},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE("refuse " + std::to_string(c.refuse) + " fail " + std::to_string(c.failWrite));
        MemorySink sink;
        if (c.refuse) sink.refuse.insert(c.refuse);
        if (c.failWrite) sink.failWrite.insert(c.failWrite);
        const Common::Error error = BackupEntry(*dir, u"file", sink);
        EXPECT_EQ(error.Code(), c.code);
        EXPECT_EQ(Cause(error).Code(), c.cause);
    }

    // A request without a sink.
    BackupRequest request{};
    request.code = IoctlCode("BKUP");
    request.name = u"file";
    dir->IOCTL(request);
    EXPECT_EQ(dir->LastError().Code(), FileErrorCode::BackupFailed);
    EXPECT_EQ(Cause(dir->LastError()).Code(), FileErrorCode::WriteFailed);
}

TEST_F(BackupStreamTest, TheDirectoryRecordsTheOutcome) {
    MemorySink sink;
    const Common::Error missing = BackupEntry(*dir, u"missing", sink);
    EXPECT_EQ(missing.Code(), FileErrorCode::NotFound);  // the directory's own error, unwrapped
    // The entry is looked up before the first chunk is opened, so the sink stays untouched.
    EXPECT_TRUE(sink.chunks.empty());
    MemorySink again;
    EXPECT_TRUE(BackupEntry(*dir, u"fifo", again).IsSuccess());
    // The failure for "missing" must not stick: a later successful backup leaves the same
    // directory object in a good state.
    EXPECT_FALSE(dir->Bad());
}

TEST_F(BackupStreamTest, AttributeReadFailuresNameThePathAndTheAttribute) {
    const std::string path = scratch / "file";
    uint64_t length = 0;
    // A null buffer of size 0 asks for the length alone; "first" has 5 bytes.
    ASSERT_TRUE(GetXattr(path.c_str(), "user.one", nullptr, 0, length).IsSuccess());
    EXPECT_EQ(length, 5u);
    char small[2];
    // Two bytes cannot hold the 5-byte value. The system call then fails with ERANGE, which must
    // be kept as the cause, instead of a shortened value being returned.
    const Common::Error tooSmall = GetXattr(path.c_str(), "user.one", small, sizeof small, length);
    EXPECT_EQ(tooSmall.Code(), FileErrorCode::ReadFailed);
    EXPECT_EQ(U8(tooSmall.Text().c_str()), "Error occurred while reading the file.");
    EXPECT_EQ(Function(tooSmall), "GetXattr");
    EXPECT_EQ(Param(tooSmall, "path"), path);
    EXPECT_EQ(Param(tooSmall, "name"), "user.one");
    EXPECT_EQ(PosixCode(Cause(tooSmall)), ERANGE);
    const Common::Error missing =
        GetXattr((scratch / "missing").c_str(), "user.one", nullptr, 0, length);
    EXPECT_EQ(missing.Code(), FileErrorCode::NotFound);
    EXPECT_EQ(Param(missing, "name"), "user.one");
}

TEST(BackupStreamRamfsTest, AFileSystemWithoutAttributesGivesAnEmptyChunk) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    ScratchDir scratch;
    // Runs in a child because unshare changes the mount namespace of the calling process; the
    // mount goes away with that namespace.
    const auto result = TestSupport::RunInChild([&] {
        // The order matters: first an own namespace, then private propagation so that the mount
        // does not spread back to the parent's namespace, and only then the mount. If one step
        // fails, exit code 77 tells the parent to skip.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", scratch.Path().c_str(), "ramfs", 0, nullptr) != 0)
            return 77;
        Sh("printf x > file", scratch.Path());
        // Opened after the mount, because an earlier handle would still refer to the directory
        // underneath it.
        std::unique_ptr<posix_dir> dir = OpenPosixDir(scratch.Path());
        MemorySink sink;
        const Common::Error error = BackupEntry(*dir, u"file", sink);
        EXPECT_TRUE(error.IsSuccess()) << U8(error.Text().c_str());
        EXPECT_EQ(FixedKinds(sink), (std::vector<uint32_t>{1, 4, 5, 6, 7}));
        if (const Chunk* xattrs = sink.Find(kChunkXattrs)) {
            EXPECT_EQ(xattrs->bytes, "");
        }
        return 0;
    });
    // The skip is decided here because a skip inside the child would not mark the parent's test.
    if (result.exitCode == 77) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
