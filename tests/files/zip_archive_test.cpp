/*
 * Opens real archives made at build time, and damaged copies of them in memory, and reads members
 * through the directory interface. The usual path is OpenFixture or OpenBytes, then OpenMember,
 * then ReadMember, with the bytes compared to the source files the archives were made from. The
 * byte helpers find header fields so that a test can break one field and expect a given error code
 * and the function that recorded it. Errors belong to the object that met them: a bad member
 * leaves the directory and the other members usable. The later tests cover lookup, identifiers,
 * lifetimes and threads.
 */
#include "files/zip_archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disk_file.h"
#include "fakes.h"

// The fixtures are made at build time by make_zip_fixtures.sh with zip, unzip and objcopy.
#ifndef ZIP_FIXTURE_DIR
#error ZIP_FIXTURE_DIR must name the directory of the generated fixtures
#endif

namespace {

using FilesTest::DiskFile;
using FilesTest::FakeFile;

std::string FixturePath(const std::string& name) {
    return std::string(ZIP_FIXTURE_DIR) + "/" + name;
}

// A file that cannot be opened reads as an empty string, not as an error. Binary mode keeps the
// bytes exact on platforms that translate line ends.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Widens byte by byte without decoding UTF-8, so it suits ASCII names only.
std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Keeps the low byte of each unit and takes null as an empty name. U+0130 would come out as '0'
// (0x30), so the result is exact only for ASCII.
std::string Narrow(const char16_t* s) {
    std::string out;
    for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
    return out;
}

// Names the function that recorded the error's first record, or gives an empty string when there
// is no record or no name in it. The tests use it to tell apart equal codes raised in different
// places.
std::string Function(const Common::Error& error) {
    return error.Record() && error.Record()->location.function ? error.Record()->location.function
                                                               : "";
}

// Null both when the fixture does not open and when OpenZipArchive refuses it. release() gives the
// file up here, so it is not deleted by the test.
std::unique_ptr<i_dir> OpenFixture(const std::string& name) {
    std::unique_ptr<DiskFile> file = DiskFile::Open(FixturePath(name));
    if (!file) return nullptr;
    return std::unique_ptr<i_dir>(OpenZipArchive(file.release()));
}

std::unique_ptr<i_dir> OpenBytes(const std::string& bytes) {
    return std::unique_ptr<i_dir>(OpenZipArchive(new FakeFile(bytes)));
}

// Gives null when OpenI does. A member that was found but could not be opened comes back non-null
// and Bad(), so callers must check both.
std::unique_ptr<si_file> OpenMember(i_dir& archive, const std::string& name) {
    i_file* member = archive.OpenI(Widen(name).c_str(), true);
    return std::unique_ptr<si_file>(dynamic_cast<si_file*>(member));
}

// Reads the member to its end in reads of `chunk` bytes, then makes one more read; stops at the
// first error.
std::string ReadMember(si_file& member, uint64_t chunk) {
    std::string out;
    std::vector<char> buffer(chunk);
    for (;;) {
        uint64_t count = 0;
        member.Read(buffer.data(), chunk, count);
        // Appended before the check for an error, so bytes delivered together with a failure still
        // count in the result.
        out.append(buffer.data(), count);
        if (member.Bad() || count == 0) return out;
    }
}

// Reads a little-endian field: the bytes 2C 01 give 0x012C, or 300. The casts to uint8_t keep a
// byte of 0x80 or more from being sign-extended into the upper half.
uint16_t Get16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 static_cast<uint8_t>(bytes[at + 1]) << 8);
}

// The position of the local header of the named member.
size_t LocalHeaderOffset(const std::string& zip, const std::string& name) {
    // The signature can also occur by chance inside member data, so a hit counts only if the name
    // length at 26 and the name at 30 agree as well. Without a match the test is marked failed and
    // 0 returned, and the caller goes on.
    for (size_t at = zip.find("PK\3\4"); at != std::string::npos; at = zip.find("PK\3\4", at + 4))
        if (Get16(zip, at + 26) == name.size() && zip.compare(at + 30, name.size(), name) == 0)
            return at;
    ADD_FAILURE() << name << " not found";
    return 0;
}

// Where the data of the named member starts, after its local header.
size_t DataOffset(const std::string& zip, const std::string& name) {
    const size_t at = LocalHeaderOffset(zip, name);
    // The local header is 30 bytes, followed by the name and the extra field. The lengths come
    // from this header because the extra field in the central entry may have another length. With
    // a 10-byte name and 28 extra bytes the data starts at 68.
    return at + 30 + Get16(zip, at + 26) + Get16(zip, at + 28);
}

// The position of the central entry of the named member.
size_t CentralEntryOffset(const std::string& zip, const std::string& name) {
    // Only the start of the stored name is compared, so the name asked for must not be the
    // beginning of one listed earlier.
    for (size_t at = zip.find("PK\1\2"); at != std::string::npos; at = zip.find("PK\1\2", at + 4))
        if (zip.compare(at + 46, name.size(), name) == 0) return at;
    ADD_FAILURE() << name << " not found";
    return 0;
}

// Overwrites four bytes, lowest first, without changing the length, so all other offsets into the
// archive stay valid.
void Put32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

uint32_t Get32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    // Starts at the highest byte and shifts it up as the lower ones follow, the reverse of Put32.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

TEST(ZipArchiveTest, InfoZipMembersReadBackWithTheirNamesAndBytes) {
    // plain.zip has sizes in its local headers; streamed.zip was written to a pipe, so each of
    // its members carries a data descriptor and zero sizes locally.
    for (const std::string archiveName : {"plain", "streamed"}) {
        SCOPED_TRACE(archiveName);
        std::unique_ptr<i_dir> archive = OpenFixture(archiveName + ".zip");
        ASSERT_TRUE(archive);

        std::vector<std::string> names;
        std::unique_ptr<i_dir::iterator> it(archive->GetIterator());
        ASSERT_TRUE(it);
        // The end of the entries is an error state rather than a separate flag: stepping past the
        // last entry makes the iterator Bad() with 0x40002, checked after the loop.
        for (; !it->Bad(); it->Next()) {
            names.push_back(Narrow(it->GetName()));
            // A directory entry is known only by the slash at the end of its name. It has no
            // source file to compare with, so its size and content are expected to be empty, and
            // its type is still kEntryRegular.
            const bool isDir = names.back().back() == '/';
            const std::string source =
                isDir ? "" : ReadWholeFile(FixturePath("src/" + names.back()));
            EXPECT_EQ(it->GetSize(), source.size()) << names.back();
            EXPECT_EQ(it->GetType(), kEntryRegular) << names.back();
        }
        EXPECT_EQ(it->LastError().Code(), 0x40002u);
        EXPECT_EQ(Function(it->LastError()), "Next");
        EXPECT_EQ(names, ReadLines(FixturePath(archiveName + ".list")));

        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const std::string expected =
                name.back() == '/' ? "" : ReadWholeFile(FixturePath("src/" + name));
            // Each member is opened anew for each chunk size, as the previous pass has read it to
            // the end.
            for (const uint64_t chunk : {uint64_t{1000}, uint64_t{65536}}) {
                std::unique_ptr<si_file> member = OpenMember(*archive, name);
                ASSERT_TRUE(member);
                EXPECT_FALSE(archive->Bad());
                EXPECT_EQ(member->Size(), static_cast<int64_t>(expected.size()));
                EXPECT_EQ(ReadMember(*member, chunk), expected);
                EXPECT_FALSE(member->Bad()) << member->LastError().Code();
            }
            // One read of exactly the member's size reaches the end and checks the CRC.
            std::unique_ptr<si_file> member = OpenMember(*archive, name);
            std::string whole(expected.size() + 1, '\0');
            uint64_t count = 0;
            member->Read(whole.data(), expected.size(), count);
            EXPECT_EQ(count, expected.size());
            EXPECT_FALSE(member->Bad());
        }
    }
}

TEST(ZipArchiveTest, ContainersOpenThroughTheSectionTableOrTheEndSearch) {
    // All the containers hold the same member, so one expected text serves the whole list.
    const std::string expected = ReadWholeFile(FixturePath("src/deflated.txt"));
    const char* const openable[] = {
        "elf-program",  // ".zip" section added to a program by objcopy
        "elf32.o",      // 32-bit ELF whose ".zip" section is the archive
        "elf64.o",      // the same, 64-bit
        // The same with a large section after ".zip": only the section table finds them.
        "padded-elf-program", "padded-elf32.o", "padded-elf64.o",
        "elf-appended",         // ELF without a ".zip" section, archive appended
        "elf-section-comment",  // record not at the section's end: found by the search
        "plain.zip",
        "comment-65513.zip",  // the longest comment the search reaches
        "sfx.zip",            // shell header, offsets relative to the archive
        "sfx-adjusted.zip",   // the same after zip -A
    };
    for (const char* name : openable) {
        SCOPED_TRACE(name);
        std::unique_ptr<i_dir> archive = OpenFixture(name);
        ASSERT_TRUE(archive);
        std::unique_ptr<si_file> member = OpenMember(*archive, "deflated.txt");
        ASSERT_TRUE(member);
        EXPECT_EQ(ReadMember(*member, 4096), expected);
        EXPECT_FALSE(member->Bad());
    }
}

TEST(ZipArchiveTest, FilesWithoutAUsableArchiveGiveNull) {
    const char* const refused[] = {
        "comment-65514.zip",           // record beyond the reach of the end search
        "padded-elf-section-comment",  // record neither at the section's end nor near the end
        "no-entries.zip",              // an archive of zero entries behind a header
        "split.zip",                   // last part of a split archive (multi-disk fields)
        "header.sh",                   // no archive at all
        "host",                        // ELF without a ".zip" section
    };
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(OpenFixture(name));
    }
    EXPECT_FALSE(OpenZipArchive(nullptr));

    const std::string zip = ReadWholeFile(FixturePath("plain.zip"));
    // The last signature is taken, since the end record follows all members and the same four
    // bytes could occur earlier in their data.
    const size_t end = zip.rfind("PK\5\6");
    ASSERT_NE(end, std::string::npos);
    // The end record has 22 bytes without its comment, so cutting at end + 21 leaves it one byte
    // short.
    for (const size_t length : {size_t{0}, size_t{10}, size_t{23}, zip.size() / 2, end + 21}) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(OpenBytes(zip.substr(0, length)));
    }
    // One changed byte per case. Fields are little-endian, so byte 19 is the top of the offset at
    // 16 and 0x7f there makes it at least 0x7f000000. In the same way byte 29 of the central entry
    // raises the name length to at least 0x7f00, or 32512.
    const struct {
        const char* what;
        size_t at;
        char value;
    } patches[] = {
        {"number of this disk", end + 4, 1},
        {"disk of the central directory", end + 6, 1},
        {"entries on this disk differ from the total", end + 8, 4},
        {"central directory offset past the record", end + 19, 0x7f},
        {"central directory size past the record", end + 15, 0x7f},
        {"first central entry's name runs past the directory",
         CentralEntryOffset(zip, "stored.bin") + 29, 0x7f},
    };
    for (const auto& patch : patches) {
        SCOPED_TRACE(patch.what);
        // A fresh copy for each patch, so that each refusal has a single cause.
        std::string damaged = zip;
        damaged[patch.at] = patch.value;
        EXPECT_FALSE(OpenBytes(damaged));
    }
}

TEST(ZipArchiveTest, DamagedElfTablesFallBackToTheEndSearch) {
    const std::string elf = ReadWholeFile(FixturePath("elf-program"));
    const std::string padded = ReadWholeFile(FixturePath("padded-elf-program"));
    const std::string expected = ReadWholeFile(FixturePath("src/stored.bin"));
    // Section table offset, entry size, count and name-table index of a 64-bit header; every
    // damage leaves the archive to be found by the search near the end of the file.
    const struct {
        // The table offset is the 8-byte field at 40, so 0x7f in its sixth byte adds about 1.4e14
        // and points far past the file. The entry size is at 58, the count at 60 and 61, the
        // name-table index at 62 and 63.
        size_t at;
        char value;
    } patches[] = {{40 + 5, 0x7f}, {58, 1}, {60, 0}, {61, 0x7f}, {62, 0x7f}, {63, 0x7f}};
    for (const auto& patch : patches) {
        SCOPED_TRACE(patch.at);
        std::string damaged = elf;
        damaged[patch.at] = patch.value;
        std::unique_ptr<i_dir> archive = OpenBytes(damaged);
        // The bad table must not make the open fail: the archive is still within reach of the end
        // search here.
        ASSERT_TRUE(archive);
        std::unique_ptr<si_file> member = OpenMember(*archive, "stored.bin");
        ASSERT_TRUE(member);
        EXPECT_EQ(ReadMember(*member, 8192), expected);
        EXPECT_FALSE(member->Bad());
        // Where the search cannot reach the record, the damaged tables are refused.
        std::string paddedDamaged = padded;
        paddedDamaged[patch.at] = patch.value;
        EXPECT_FALSE(OpenBytes(paddedDamaged));
    }
}

// The member's outcome after reading it whole in one read of its size, and in small reads.
struct DamageOutcome {
    // An error code of 0 means no error, and it is also what ReadDamaged leaves when the archive
    // or the member did not open.
    uint32_t oneReadCode;
    std::string oneReadFunction;
    uint32_t chunkedCode;
    uint64_t chunkedBytes;
};

DamageOutcome ReadDamaged(const std::string& bytes, const std::string& name) {
    // Zeroed, so an early return below gives code 0 and fails the tests that expect 0x4000D.
    DamageOutcome outcome{};
    std::unique_ptr<i_dir> archive = OpenBytes(bytes);
    if (!archive) return outcome;
    std::unique_ptr<si_file> member = OpenMember(*archive, name);
    if (!member) return outcome;
    // Sized from what the archive claims, which in some cases is more than the data holds.
    std::string buffer(static_cast<size_t>(member->Size()), '\0');
    uint64_t count = 0;
    member->Read(buffer.data(), buffer.size(), count);
    outcome.oneReadCode = member->LastError().Code();
    outcome.oneReadFunction = Function(member->LastError());
    // Opened again because the first member has been read and may carry an error that would end
    // the second pass early.
    member = OpenMember(*archive, name);
    outcome.chunkedBytes = ReadMember(*member, 777).size();
    outcome.chunkedCode = member->LastError().Code();
    return outcome;
}

TEST(ZipArchiveTest, DamagedMemberDataIsReportedOnTheReadThatReachesTheEnd) {
    const std::string plain = ReadWholeFile(FixturePath("plain.zip"));
    const std::string streamed = ReadWholeFile(FixturePath("streamed.zip"));
    const uint64_t deflatedSize = ReadWholeFile(FixturePath("src/deflated.txt")).size();
    const uint64_t storedSize = ReadWholeFile(FixturePath("src/stored.bin")).size();

    {
        SCOPED_TRACE("a flipped byte in deflated data");
        std::string damaged = plain;
        // Needs more than 5000 bytes of compressed data, or the flip would land outside the
        // member.
        damaged[DataOffset(plain, "deflated.txt") + 5000] ^= 0x10;
        const DamageOutcome outcome = ReadDamaged(damaged, "deflated.txt");
        EXPECT_EQ(outcome.oneReadCode, 0x4000Du);
        EXPECT_EQ(outcome.oneReadFunction, "Read");
        EXPECT_EQ(outcome.chunkedCode, 0x4000Du);
        // The flip may stop the decoder early or only spoil the output until the CRC check, so
        // just an upper bound is fixed.
        EXPECT_LE(outcome.chunkedBytes, deflatedSize);
    }
    {
        SCOPED_TRACE("a flipped byte in stored data: only the CRC tells");
        std::string damaged = plain;
        damaged[DataOffset(plain, "stored.bin") + 100] ^= 0x01;
        const DamageOutcome outcome = ReadDamaged(damaged, "stored.bin");
        EXPECT_EQ(outcome.oneReadCode, 0x4000Du);
        EXPECT_EQ(outcome.oneReadFunction, "Read");
        EXPECT_EQ(outcome.chunkedCode, 0x4000Du);
        // Stored data needs no decoding, so all bytes are handed out and the error comes only at
        // the end.
        EXPECT_EQ(outcome.chunkedBytes, storedSize);
    }
    {
        SCOPED_TRACE("a wrong CRC in the central entry of a member with a data descriptor");
        std::string damaged = streamed;
        const size_t entry = CentralEntryOffset(streamed, "deflated.txt");
        // The streamed archive has no sizes in its local header, so a changed central value does
        // not keep the member from opening and the error shows on reading. The xor makes sure that
        // the CRC differs from the true one. In the central entry the CRC is at 16, the compressed
        // size at 20 and the full size at 24.
        Put32(damaged, entry + 16, Get32(streamed, entry + 16) ^ 1);
        const DamageOutcome outcome = ReadDamaged(damaged, "deflated.txt");
        EXPECT_EQ(outcome.oneReadCode, 0x4000Du);
        EXPECT_EQ(outcome.chunkedCode, 0x4000Du);
        EXPECT_EQ(outcome.chunkedBytes, deflatedSize);
    }
    {
        SCOPED_TRACE("compressed data cut short by the central entry");
        std::string damaged = streamed;
        const size_t entry = CentralEntryOffset(streamed, "deflated.txt");
        Put32(damaged, entry + 20, Get32(streamed, entry + 20) / 2);
        const DamageOutcome outcome = ReadDamaged(damaged, "deflated.txt");
        EXPECT_EQ(outcome.oneReadCode, 0x4000Du);
        EXPECT_EQ(outcome.chunkedCode, 0x4000Du);
        // Half the compressed input cannot produce the whole member, so fewer bytes than the true
        // size come out before the error.
        EXPECT_LT(outcome.chunkedBytes, deflatedSize);
    }
    {
        SCOPED_TRACE("a member claiming more bytes than its data holds");
        std::string damaged = streamed;
        const size_t entry = CentralEntryOffset(streamed, "deflated.txt");
        // The single read now asks for deflatedSize + 10 bytes. The data ends 10 short, which is
        // an error, but the chunked pass still delivers all bytes that exist.
        Put32(damaged, entry + 24, Get32(streamed, entry + 24) + 10);
        const DamageOutcome outcome = ReadDamaged(damaged, "deflated.txt");
        EXPECT_EQ(outcome.oneReadCode, 0x4000Du);
        EXPECT_EQ(outcome.chunkedCode, 0x4000Du);
        EXPECT_EQ(outcome.chunkedBytes, deflatedSize);
    }
}

TEST(ZipArchiveTest, MembersThatCannotBeOpenedAreReturnedBad) {
    const std::string plain = ReadWholeFile(FixturePath("plain.zip"));
    const size_t entry = CentralEntryOffset(plain, "deflated.txt");
    const size_t local = LocalHeaderOffset(plain, "deflated.txt");
    // Put32 stores 0x04034B51 as 51 4B 03 04, which differs from the signature "PK\3\4" only in
    // its first byte. The CRC is at 14 in the local header; the central entry holds the compressed
    // size at 20 and the local header's position at 42.
    const struct {
        const char* what;
        size_t at;
        uint32_t value;
        uint32_t code;
    } cases[] = {
        {"local signature", local, 0x04034B51, 0x4000D},
        {"local CRC differs from the central one", local + 14, 0x12345678, 0x4000D},
        {"local header past the central directory", entry + 42, 0x7fffff00, 0x4000D},
        {"compressed size past the central directory", entry + 20, 0x7fffff00, 0x4000D},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = plain;
        Put32(damaged, c.at, c.value);
        if (c.at == entry + 20) Put32(damaged, local + 18, c.value);  // keep local = central
        std::unique_ptr<i_dir> archive = OpenBytes(damaged);
        // The archive itself still opens, as these fields are checked only when the member is
        // opened.
        ASSERT_TRUE(archive);
        std::unique_ptr<si_file> member = OpenMember(*archive, "deflated.txt");
        ASSERT_TRUE(member);
        EXPECT_FALSE(archive->Bad());
        EXPECT_EQ(member->LastError().Code(), c.code);
        EXPECT_EQ(Function(member->LastError()), "ReadLocalHeader");
        // Starts at 1 so that a Read which leaves count untouched is noticed: a Bad() member must
        // set it to 0.
        uint64_t count = 1;
        char byte = 0;
        member->Read(&byte, 1, count);
        EXPECT_EQ(count, 0u);
        // The other members stay readable.
        std::unique_ptr<si_file> other = OpenMember(*archive, "stored.bin");
        EXPECT_EQ(ReadMember(*other, 4096), ReadWholeFile(FixturePath("src/stored.bin")));
        EXPECT_FALSE(other->Bad());
    }

    std::unique_ptr<i_dir> bzip2 = OpenFixture("bzip2.zip");
    ASSERT_TRUE(bzip2);
    std::unique_ptr<si_file> member = OpenMember(*bzip2, "deflated.txt");
    ASSERT_TRUE(member);
    EXPECT_FALSE(bzip2->Bad());
    // An unsupported compression method has its own code, apart from the 0x4000D used for damage.
    EXPECT_EQ(member->LastError().Code(), 0x4000Eu);
    EXPECT_EQ(Function(member->LastError()), "ReadLocalHeader");
}

TEST(ZipArchiveTest, ReadFailuresOfTheFileStayWithTheMember) {
    // The raw pointer is kept to switch failures on and off after the archive has taken the file
    // over; it must not be used once the archive and its members are gone.
    auto* file = new FakeFile(ReadWholeFile(FixturePath("plain.zip")));
    std::unique_ptr<i_dir> archive(OpenZipArchive(file));
    ASSERT_TRUE(archive);
    std::unique_ptr<si_file> member = OpenMember(*archive, "deflated.txt");
    ASSERT_TRUE(member);
    // Stays set until it is cleared further down, so both this read and the next open fail.
    file->failNext = true;
    char buffer[100];
    uint64_t count = 0;
    member->Read(buffer, sizeof buffer, count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(member->LastError().Code(), 0x40001u);
    EXPECT_EQ(Function(member->LastError()), "Read");
    ASSERT_TRUE(member->LastError().Record()->next);
    // The member adds its own record in front, naming Read, and the file's error follows as the
    // next one.
    EXPECT_EQ(member->LastError().Record()->next->code, 0x40001u);
    EXPECT_FALSE(file->Bad());  // taken out into the member

    // A member opened while the file fails is Bad(); later ones read normally.
    std::unique_ptr<si_file> failed = OpenMember(*archive, "stored.bin");
    EXPECT_EQ(failed->LastError().Code(), 0x40001u);
    EXPECT_EQ(Function(failed->LastError()), "ReadLocalHeader");
    file->failNext = false;
    std::unique_ptr<si_file> other = OpenMember(*archive, "stored.bin");
    EXPECT_EQ(ReadMember(*other, 4096), ReadWholeFile(FixturePath("src/stored.bin")));
    EXPECT_FALSE(other->Bad());
}

TEST(ZipArchiveTest, LookupIgnoresAsciiCaseAndTakesABackslashForASlash) {
    std::unique_ptr<i_dir> archive = OpenFixture("plain.zip");
    ASSERT_TRUE(archive);
    const struct {
        const char16_t* request;
        const char* found;  // null: not found
    } cases[] = {
        {u"deflated.txt", "deflated.txt"},
        {u"DEFLATED.TXT", "deflated.txt"},
        {u"Dir\\Inner.Txt", "dir/inner.txt"},
        {u"dir/", "dir/"},
        {u"DIR\\", "dir/"},
        {u"deflated.tx", nullptr},
        {u"deflated.txtx", nullptr},
        {u"dir", nullptr},
        {u"d\u0130r/inner.txt", nullptr},
        {u"", nullptr},
    };
    for (const auto& c : cases) {
        // The trace shows U+0130 as '0', since Narrow keeps only the low byte; the request itself
        // is not changed.
        SCOPED_TRACE(Narrow(c.request));
        std::unique_ptr<i_dir::iterator> it(archive->GetIterator(c.request));
        // A name must match as a whole, including the slash of a directory: "dir/" is found and
        // "dir" is not. U+0130 does not match 'i', because only ASCII letters are folded.
        if (c.found) {
            ASSERT_TRUE(it);
            EXPECT_EQ(Narrow(it->GetName()), c.found);
            EXPECT_FALSE(archive->Bad());
        } else {
            EXPECT_FALSE(it);
            // A failed lookup looks like an iterator that ran off the end: same code, same
            // function.
            EXPECT_EQ(archive->LastError().Code(), 0x40002u);
            EXPECT_EQ(Function(archive->LastError()), "Next");
            EXPECT_FALSE(archive->OpenI(c.request, true));
            EXPECT_EQ(archive->LastError().Code(), 0x40002u);
        }
    }

    // A stored backslash is matched by no request.
    std::unique_ptr<i_dir> backslash = OpenFixture("backslash.zip");
    ASSERT_TRUE(backslash);
    std::unique_ptr<i_dir::iterator> it(backslash->GetIterator());
    ASSERT_TRUE(it);
    EXPECT_EQ(Narrow(it->GetName()), "back\\slash.txt");
    // The backslash in a request counts as a slash, so it cannot equal the stored backslash, and a
    // slash does not equal it either.
    EXPECT_FALSE(backslash->GetIterator(u"back\\slash.txt"));
    EXPECT_FALSE(backslash->GetIterator(u"back/slash.txt"));
}

TEST(ZipArchiveTest, DirectoryIteratorAndIdentifierOperations) {
    std::unique_ptr<i_dir> archive = OpenFixture("plain.zip");
    ASSERT_TRUE(archive);

    EXPECT_FALSE(archive->OpenDir(u"dir"));
    EXPECT_EQ(archive->LastError().Code(), 0x4000Eu);
    EXPECT_EQ(Function(archive->LastError()), "OpenDir");
    EXPECT_FALSE(archive->GetSelfIterator());
    EXPECT_EQ(archive->LastError().Code(), 0x4000Eu);
    // The cast picks the overload for identifiers, since a bare nullptr would fit the one for
    // names too.
    EXPECT_FALSE(archive->OpenI(static_cast<const file_identifier*>(nullptr), true));
    EXPECT_EQ(archive->LastError().Code(), 0x40007u);
    EXPECT_FALSE(archive->GetIterator(static_cast<const file_identifier*>(nullptr)));
    // The failures above are not cleared in between, so LastError shows the latest one, and it is
    // this code that the copy below takes along.
    EXPECT_EQ(archive->LastError().Code(), 0x40011u);

    // "." is a copy carrying the pending error; the original is then clean.
    std::unique_ptr<i_dir> copy(archive->OpenDir(u"."));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->LastError().Code(), 0x40011u);
    EXPECT_FALSE(archive->Bad());
    EXPECT_EQ(archive->CompareDir(archive.get()), 0);
    // Only the same object compares as 0; a copy of the same archive gives 2.
    EXPECT_EQ(archive->CompareDir(copy.get()), 2);

    std::unique_ptr<i_dir::iterator> it(archive->GetIterator(u"deflated.txt"));
    ASSERT_TRUE(it);
    // The allocated size is below the full size because this member is compressed.
    EXPECT_LT(it->GetAllocatedSize(), it->GetSize());
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    std::unique_ptr<file_identifier> clone(id->Clone());
    // Moves on to get an identifier of a different entry, so deflated.txt must not be the last one
    // in the fixture.
    it->Next();
    std::unique_ptr<file_identifier> next(it->GetIdentifier());
    EXPECT_EQ(archive->CompareIdentifiers(id.get(), clone.get()), 0);
    EXPECT_NE(archive->CompareIdentifiers(id.get(), next.get()), 0);
    // The clone is used in place of the original to show that it finds the entry on its own.
    std::unique_ptr<i_dir::iterator> again(archive->GetIterator(clone.get()));
    ASSERT_TRUE(again);
    EXPECT_EQ(Narrow(again->GetName()), "deflated.txt");

    // Identifiers of another archive are refused.
    std::unique_ptr<i_dir> other = OpenFixture("streamed.zip");
    EXPECT_FALSE(other->OpenI(id.get(), true));
    EXPECT_EQ(other->LastError().Code(), 0x40007u);

    // A member opened through the copy by identifier outlives both directories.
    std::unique_ptr<si_file> member(dynamic_cast<si_file*>(copy->OpenI(id.get(), true)));
    ASSERT_TRUE(member);
    it.reset();
    again.reset();
    copy.reset();
    archive.reset();
    // Rewind is not supported and leaves an error on the member, though reading can go on once it
    // is taken out.
    member->Rewind();
    EXPECT_EQ(member->LastError().Code(), 0x4000Eu);
    EXPECT_EQ(Function(member->LastError()), "Rewind");
    // Without this ReadMember would stop after its first read, because the member would still be
    // Bad().
    member->TakeError();
    EXPECT_EQ(ReadMember(*member, 5000), ReadWholeFile(FixturePath("src/deflated.txt")));
    EXPECT_FALSE(member->Bad());
}

TEST(ZipArchiveTest, EightThreadsReadEightMembersAtOnce) {
    std::unique_ptr<i_dir> archive = OpenFixture("many.zip");
    ASSERT_TRUE(archive);
    // Sized before the threads start, so the strings never move, and each thread writes only its
    // own slot without a lock.
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while the threads run; archive and
        // got are shared by reference and must outlive the joins.
        threads.emplace_back([&, i] {
            const std::string name = "m" + std::to_string(i + 1) + ".txt";
            // Opening shares the directory object, so the opens take turns; the reads do not.
            static std::mutex openLock;
            std::unique_ptr<si_file> member;
            {
                // The static mutex is one for all threads. The guard's block ends before the read,
                // or the members would be read one after the other.
                std::lock_guard<std::mutex> guard(openLock);
                member = OpenMember(*archive, name);
            }
            // The slot stays empty then and fails the comparison at the end, so the failure is
            // reported from the main thread.
            if (!member) return;
            // Small reads, so that the threads interleave on the shared file.
            got[i] = ReadMember(*member, 3000 + 1000 * i);
            if (member->Bad()) got[i] = "error";
        });
    }
    // All threads must be done before got is read below.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        const std::string name = "m" + std::to_string(i + 1) + ".txt";
        // Compared inside EXPECT_TRUE, so that a mismatch prints the member's name and not two
        // whole files.
        EXPECT_TRUE(got[i] == ReadWholeFile(FixturePath("many/" + name))) << name;
    }
}

}  // namespace
