#include "registry/sessional_file.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/library_loader.h"
#include "files/path.h"
#include "files/posix_test_support.h"
#include "files/scramble.h"
#include "files/whole_file.h"
#include "registry/security_client.h"
#include "registry/session_test_support.h"
#include "support/run_in_child.h"
#include "support/thrown.h"

// Every array this program frees is first searched for the watched bytes: key material must be
// wiped before its memory goes back. Arrays carry their length in front, so that only the
// bytes asked for are read.
namespace FreedBytes {
std::atomic<const std::string*> watched{nullptr};
std::atomic<int> found{0};
constexpr size_t kHeader = alignof(std::max_align_t);
}  // namespace FreedBytes

void* operator new[](std::size_t size) {
    void* block = std::malloc(size + FreedBytes::kHeader);
    if (!block) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    return static_cast<char*>(block) + FreedBytes::kHeader;
}

void operator delete[](void* p) noexcept {
    if (!p) return;
    char* block = static_cast<char*>(p) - FreedBytes::kHeader;
    const std::size_t size = *reinterpret_cast<std::size_t*>(block);
    const std::string* watched = FreedBytes::watched.load();
    if (watched && !watched->empty() && memmem(p, size, watched->data(), watched->size()))
        ++FreedBytes::found;
    std::free(block);
}

void operator delete[](void* p, std::size_t) noexcept {
    operator delete[](p);
}

namespace {

using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::ShLine;
using FilesTest::W;
using FileUtils::SessionalDecryptor;
using FileUtils::SessionalEncryptor;
using SessionTest::Buffer;
using SessionTest::Bytes;
using SessionTest::Pattern;
using SessionTest::ReadFileBytes;
using SessionTest::ToBytes;
using TestSupport::Thrown;

// The test process never initialises the security core: every process that uses the files
// is a child of its own, as separate programs would be.
class SessionalFileTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Common::try_load("libcrypto.so.3")); }

    // Runs body in a new process with an initialised security core.
    static void InProcess(const std::function<void()>& body) {
        const auto result = TestSupport::RunInChild([&] {
            ::umask(022);
            const Common::Error error = Security::Initialize(ERROR_LOCATION());
            EXPECT_TRUE(error.IsSuccess());
            body();
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }

    static void EncryptIn(const std::string& dir, const Bytes& content) {
        InProcess([&] { SessionalEncryptor(W(dir), u"MOK").Encrypt(Buffer(content)); });
    }
    static Bytes DecryptIn(const std::string& dir) {
        // The child hands the plain bytes back through a file of the scratch directory.
        const std::string out = dir + "/decrypted.out";
        InProcess([&] {
            const FileUtils::SharedBuffer plain = SessionalDecryptor(W(dir), u"MOK").Decrypt();
            SessionTest::WriteFileBytes(out, plain.Data(), plain.Size());
        });
        const std::string bytes = ReadFileBytes(out);
        std::remove(out.c_str());
        return Bytes(bytes.begin(), bytes.end());
    }

    // "mode size name" of every entry, as stat lists them.
    static std::string Listing(const std::string& dir) {
        return Sh("stat -c '%a %s %n' $(ls -A | sort)", dir);
    }

    ScratchDir dir_;
};

uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TEST_F(SessionalFileTest, TheFirstEncryptMakesTheThreeFilesAnotherProcessDecrypts) {
    const Bytes content = Pattern(100, 1);
    EncryptIn(dir_.Path(), content);
    EXPECT_EQ(Listing(dir_.Path()),
              "600 212 MOK.secdata\n"
              "644 0 MOK.seclock\n"
              "600 228 MOK.secmeta\n");
    EXPECT_EQ(DecryptIn(dir_.Path()), content);
}

// The meta file unscrambles to the session key record: the header, the Base64 JSON text the
// base64 tool decodes, and 128 key bytes whose md5sum is the "MD5" member.
TEST_F(SessionalFileTest, TheMetaFileIsTheScrambledSessionKeyRecord) {
    EncryptIn(dir_.Path(), Pattern(10, 2));
    const std::string stored = ReadFileBytes(dir_ / "MOK.secmeta");
    const FileUtils::SharedBuffer plain =
        FileUtils::ScrambleBuffer(stored.data(), stored.size(), 0);
    ASSERT_EQ(plain.Size(), 228u);
    const uint8_t* p = plain.Data();
    EXPECT_EQ(Le32(p), 0xFFABCDEFu);
    EXPECT_EQ(Le32(p + 4), 20u);
    EXPECT_EQ(Le32(p + 8), 80u);
    EXPECT_EQ(Le32(p + 12), 128u);
    EXPECT_EQ(Le32(p + 16), 0u);

    SessionTest::WriteFileBytes(dir_ / "meta.b64", p + 20, 80);
    SessionTest::WriteFileBytes(dir_ / "key.bin", p + 100, 128);
    const std::string json = Sh("base64 -d meta.b64", dir_.Path());
    const std::string md5 = ShLine("md5sum < key.bin | cut -c1-32", dir_.Path());
    ASSERT_EQ(md5.size(), 32u);
    // The digest as identifier text: bytes 0-3, 4-5 and 6-7 as little-endian numbers.
    const auto bytesAt = [&md5](std::initializer_list<int> order) {
        std::string hex;
        for (const int i : order) hex += md5.substr(2 * i, 2);
        return hex;
    };
    std::string guid = bytesAt({3, 2, 1, 0}) + "-" + bytesAt({5, 4}) + "-" + bytesAt({7, 6}) + "-" +
                       bytesAt({8, 9}) + "-" + bytesAt({10, 11, 12, 13, 14, 15});
    for (char& c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(json, "{\"MD5\":\"" + guid + "\",\"Key\":\"MOK\"}");
    EXPECT_EQ(json.size(), 58u);
    // Drawn at random, not a fixed pattern: another file gets other key bytes.
    ScratchDir other;
    EncryptIn(other.Path(), Pattern(10, 2));
    EXPECT_NE(ReadFileBytes(other / "MOK.secmeta"), stored);
}

// The bytes of ".secmeta", read to open the session, are wiped before their memory is freed,
// by the encryptor and by the decryptor.
TEST_F(SessionalFileTest, TheMetaFileBytesAreWipedAfterUse) {
    EncryptIn(dir_.Path(), Pattern(10, 3));
    const std::string meta = ReadFileBytes(dir_ / "MOK.secmeta");
    ASSERT_GT(meta.size(), 100u);
    InProcess([&] {
        FreedBytes::watched = &meta;
        // The watch sees an array that is not wiped.
        FileUtils::SharedBuffer::Copy(meta.data(), meta.size());
        EXPECT_EQ(FreedBytes::found.exchange(0), 1);
        SessionalEncryptor(W(dir_.Path()), u"MOK").Encrypt(Buffer(Pattern(20, 4)));
        EXPECT_EQ(FreedBytes::found.load(), 0) << "by the encryptor";
        const FileUtils::SharedBuffer plain = SessionalDecryptor(W(dir_.Path()), u"MOK").Decrypt();
        EXPECT_EQ(plain.Size(), 20u);
        EXPECT_EQ(FreedBytes::found.load(), 0) << "by the decryptor";
        FreedBytes::watched = nullptr;
    });
}

TEST_F(SessionalFileTest, LaterEncryptsReuseTheMetaFileAndReplaceTheData) {
    EncryptIn(dir_.Path(), Pattern(50, 1));
    const std::string meta = ReadFileBytes(dir_ / "MOK.secmeta");
    const std::string metaInode = ShLine("stat -c %i MOK.secmeta", dir_.Path());
    const std::string dataInode = ShLine("stat -c %i MOK.secdata", dir_.Path());

    const Bytes second = Pattern(3000, 2);
    EncryptIn(dir_.Path(), second);
    EXPECT_EQ(ReadFileBytes(dir_ / "MOK.secmeta"), meta);
    EXPECT_EQ(ShLine("stat -c %i MOK.secmeta", dir_.Path()), metaInode);
    // Replaced through a new file, never rewritten in place, and no temporary file is left.
    EXPECT_NE(ShLine("stat -c %i MOK.secdata", dir_.Path()), dataInode);
    EXPECT_EQ(ShLine("ls -A | sort | paste -sd' ' -", dir_.Path()),
              "MOK.secdata MOK.seclock MOK.secmeta");
    EXPECT_EQ(ShLine("stat -c %a MOK.secdata", dir_.Path()), "600");
    EXPECT_EQ(DecryptIn(dir_.Path()), second);

    // One object keeps its session: it reads what another process wrote after it opened it.
    InProcess([&] {
        SessionalDecryptor reader(W(dir_.Path()), u"MOK");
        EXPECT_EQ(ToBytes(reader.Decrypt()), second);
        const Bytes third = Pattern(1, 3);
        // A copy of this process, its core initialised already, writes through a new object.
        const auto result = TestSupport::RunInChild([&] {
            SessionalEncryptor(W(dir_.Path()), u"MOK").Encrypt(Buffer(third));
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(ToBytes(reader.Decrypt()), third);
        // The same object's session also survives losing the meta file.
        ::unlink((dir_ / "MOK.secmeta").c_str());
        EXPECT_EQ(ToBytes(reader.Decrypt()), third);
    });
}

TEST_F(SessionalFileTest, MissingFilesFailWithTheReadingError) {
    EncryptIn(dir_.Path(), Pattern(20, 1));
    struct Case {
        const char* remove;
        const char* missing;
    };
    for (const Case c : {Case{"MOK.secmeta", "MOK.secmeta"}, Case{"MOK.secdata", "MOK.secdata"}}) {
        SCOPED_TRACE(c.remove);
        ScratchDir copy;
        Sh("cp -p MOK.* " + Common::QuoteShellArgument(copy.Path()), dir_.Path());
        ::unlink((copy / c.remove).c_str());
        InProcess([&] {
            const Common::Error error =
                Thrown([&] { SessionalDecryptor(W(copy.Path()), u"MOK").Decrypt(); });
            EXPECT_EQ(error.Code(), FileUtils::kCannotOpenFileCode);
            EXPECT_EQ(FilesTest::U8(error.WideParam("path")), copy / c.missing);
        });
    }
}

TEST_F(SessionalFileTest, ADamagedMetaFileIsRefusedAndTheNextCallTriesAgain) {
    Sh("head -c 228 /dev/urandom > MOK.secmeta", dir_.Path());
    InProcess([&] {
        SessionalEncryptor writer(W(dir_.Path()), u"MOK");
        const Common::Error error = Thrown([&] { writer.Encrypt(Buffer(Pattern(5, 1))); });
        EXPECT_EQ(error.Code(), 0x26a0016u);
        EXPECT_EQ(FilesTest::U8(error.Text().c_str()),
                  "Meta information is not linked with given encrypted data.");
        // The damaged file is left alone, so nothing was written.
        EXPECT_FALSE(FileUtils::FileExist(W(dir_ / "MOK.secdata")));
        ::unlink((dir_ / "MOK.secmeta").c_str());
        writer.Encrypt(Buffer(Pattern(5, 1)));
    });
    EXPECT_EQ(DecryptIn(dir_.Path()), Pattern(5, 1));
}

TEST_F(SessionalFileTest, WithoutTheSecurityLibraryNothingIsWritten) {
    const auto result = TestSupport::RunInChild([&] {
        const Common::Error error = Thrown(
            [&] { SessionalEncryptor(W(dir_.Path()), u"MOK").Encrypt(Buffer(Pattern(5, 1))); });
        EXPECT_EQ(error.Code(), 0x26a0002u);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ShLine("ls -A | paste -sd' ' -", dir_.Path()), "MOK.seclock");
}

TEST_F(SessionalFileTest, ContentAboveTheLimitIsRefusedBeforeAnythingIsReplaced) {
    const Bytes content = Pattern(64, 1);
    EncryptIn(dir_.Path(), content);
    InProcess([&] {
        const Common::Error error = Thrown([&] {
            SessionalEncryptor(W(dir_.Path()), u"MOK").Encrypt(Buffer(Pattern(1048577, 2)));
        });
        EXPECT_EQ(error.Code(), 0x26a0013u);
    });
    EXPECT_EQ(DecryptIn(dir_.Path()), content);
}

// Writers started together in an empty directory: the exclusive lock lets one of them make
// the meta file and the others use it; readers meanwhile see whole contents only. The start is
// a race, so it is run a few times.
void RaceOnEmptyDirectory(const std::string& dir) {
    constexpr int kWriters = 4;
    constexpr int kReaders = 2;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int n = 0; n < kWriters + kReaders; ++n) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char go;
            if (::read(gate[0], &go, 1) != 0) ::_exit(2);
            if (!Security::Initialize(ERROR_LOCATION()).IsSuccess()) ::_exit(3);
            try {
                if (n < kWriters) {
                    SessionalEncryptor writer(W(dir), u"MOK");
                    for (int i = 0; i < 10; ++i) writer.Encrypt(Buffer(Pattern(200, n)));
                } else {
                    // A list, not a set: GCC 12 at -O3 warns falsely about the set's ordering
                    // of byte vectors.
                    std::vector<Bytes> written;
                    for (int w = 0; w < kWriters; ++w) written.push_back(Pattern(200, w));
                    SessionalDecryptor reader(W(dir), u"MOK");
                    for (int i = 0; i < 30; ++i) {
                        try {
                            const Bytes read = ToBytes(reader.Decrypt());
                            if (std::find(written.begin(), written.end(), read) == written.end())
                                ::_exit(4);
                        } catch (const Common::Error& error) {
                            // Before the first writer finished there is nothing to read yet.
                            if (error.Code() != FileUtils::kCannotOpenFileCode) ::_exit(5);
                        }
                    }
                }
            } catch (const Common::Error&) {
                ::_exit(6);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate for every child at once
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(ShLine("ls -A | sort | paste -sd' ' -", dir), "MOK.secdata MOK.seclock MOK.secmeta");
}

TEST_F(SessionalFileTest, ProcessesRacingOnAnEmptyDirectoryShareOneMetaFile) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ScratchDir dir;
        RaceOnEmptyDirectory(dir.Path());
        EXPECT_EQ(DecryptIn(dir.Path()).size(), 200u);
    }
}

}  // namespace
