// Copies of gcc-built programs, with sections added and flagged by objcopy, checked against the
// source with readelf and by running them.

#include "setup/elf_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using TestSupport::ShellOutput;

// A path that does not open gives an empty string and no error, so two equal results prove
// something only when one of them is known to hold bytes.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, flushed and closed at the end of the statement, so the file is
// complete before a caller opens it. With trunc one path can be rewritten with shorter contents.
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Little-endian fields of a 64-bit ELF file held in memory.
struct Elf {
    std::string bytes;

    // Builds the value from the highest byte down: the bytes 34 12 with width 2 give 0x12 first,
    // then 0x1234. at() throws for a position outside the bytes, so a copy that is too short fails
    // the test instead of yielding a stray number.
    uint64_t Field(size_t at, size_t width) const {
        uint64_t value = 0;
        // Without the cast a byte such as 0xF0 would be negative where char is signed, and its
        // sign bits would fill the upper part of the value.
        for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes.at(at + i));
        return value;
    }
    // The positions in these accessors are those of the ELF64 header; a 32-bit file keeps the same
    // fields elsewhere.
    uint64_t Shoff() const { return Field(40, 8); }
    uint64_t Phoff() const { return Field(32, 8); }
    uint64_t Phnum() const { return Field(56, 2); }
    uint64_t Shnum() const { return Field(60, 2); }
    uint64_t Shstrndx() const { return Field(62, 2); }
    // A section header takes 64 bytes: with the table at 1000, section 2 starts at 1128. Inside it
    // the file offset stands at byte 24 and the size at byte 32.
    size_t Section(uint64_t index) const { return Shoff() + index * 64; }
    uint64_t SectionOffset(uint64_t index) const { return Field(Section(index) + 24, 8); }
    // For a NOBITS section this is the size in memory. Offset plus size is therefore an end in the
    // file only for a section that has contents.
    uint64_t SectionSize(uint64_t index) const { return Field(Section(index) + 32, 8); }
    // A program header takes 56 bytes, and the whole table is compared as one string through
    // ProgramTable().
    size_t Program(uint64_t index) const { return Phoff() + index * 56; }
    std::string ProgramTable() const { return bytes.substr(Phoff(), Phnum() * 56); }
};

Elf LoadElf(const std::string& path) { return Elf{ReadAll(path)}; }

// The section names in table order, from readelf.
std::string SectionNames(const std::string& path) {
    // sed keeps the name after the bracketed number. The heading "[Nr]" holds no digits and falls
    // out, while the nameless section 0 yields an empty line. So the line number, counted from 0,
    // is the section index, which the alignment test uses to find .comment.
    return ShellOutput("readelf -SW '" + path + "' | sed -n 's/^ *\\[ *[0-9]*\\] \\([^ ]*\\).*/\\1/p'");
}

// What running the program prints, with its exit status.
std::string RunOutput(const std::string& path) {
    return ShellOutput("'" + path + "'; echo status=$?");
}

class ElfImageTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new TestSupport::ScratchDir("elf_image");
        const std::string dir = scratch_->Path();
        scratch_->Write("program.c",
                        "#include <stdio.h>\n"
                        "int main(void) { puts(\"the copy runs\"); return 3; }\n",
                        0644);
        // A run of 1000 equal bytes is easy to search for: the copy must not contain it anywhere
        // once .drop is gone.
        scratch_->Write("drop.bin", std::string(1000, 'd'), 0644);
        scratch_->Write("keep.bin", "kept bytes", 0644);
        // Stripped, so that no symbol table refers to section numbers.
        ShellOutput("cd '" + dir + "' && gcc -s -O1 -o program program.c");
        // objcopy places the sections it adds in the reverse order of the options: .drop lies
        // between .comment and .keep, both before the section-name table.
        ShellOutput("cd '" + dir +
                    "' && objcopy --add-section .keep=keep.bin"
                    " --set-section-flags .keep=contents,readonly"
                    " --add-section .drop=drop.bin --set-section-flags .drop=exclude,contents"
                    " program excluding");
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }

    static std::string Path(const std::string& name) { return scratch_->Path() + "/" + name; }

    // A pointer, because the directory has to be created and deleted with the suite rather than
    // with the program's static objects.
    static TestSupport::ScratchDir* scratch_;
};

TestSupport::ScratchDir* ElfImageTest::scratch_ = nullptr;

// With nothing to leave out, the copy must reproduce each offset of the source, so source and copy
// are compared field by field at the same positions.
TEST_F(ElfImageTest, CopyWithoutExcludedSectionsKeepsTheLayout) {
    std::unique_ptr<ElfImage> image = ElfImage::Open(Path("program").c_str());
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->WriteCopy(Path("plain-copy").c_str()));
    image->Close();

    const Elf source = LoadElf(Path("program"));
    const Elf copy = LoadElf(Path("plain-copy"));
    EXPECT_EQ(copy.Phoff(), source.Phoff());
    EXPECT_EQ(copy.ProgramTable(), source.ProgramTable());
    for (uint64_t i = 0; i < source.Phnum(); ++i) {
        if (source.Field(source.Program(i), 4) != 1) continue;  // PT_LOAD
        // In a program header the file offset stands at byte 8 and the size in the file at byte
        // 32. These are the bytes that get mapped at run time. A segment that starts at offset 0
        // takes in the ELF header as well, so its fields are compared too.
        const uint64_t offset = source.Field(source.Program(i) + 8, 8);
        const uint64_t size = source.Field(source.Program(i) + 32, 8);
        EXPECT_EQ(copy.bytes.substr(offset, size), source.bytes.substr(offset, size)) << i;
    }
    // Stops here on a mismatch, because the loop below uses one index for both tables.
    ASSERT_EQ(copy.Shnum(), source.Shnum());
    EXPECT_EQ(copy.Shstrndx(), source.Shstrndx());
    for (uint64_t i = 0; i < source.Shnum(); ++i) {
        EXPECT_EQ(copy.SectionOffset(i), source.SectionOffset(i)) << i;
    }
    // The section header table comes last, aligned to 8.
    EXPECT_EQ(copy.Shoff() % 8, 0u);
    // Nothing may follow the table: its offset plus 64 bytes per section is exactly the file's
    // size.
    EXPECT_EQ(copy.Shoff() + copy.Shnum() * 64, copy.bytes.size());
    EXPECT_EQ(SectionNames(Path("plain-copy")), SectionNames(Path("program")));
    EXPECT_EQ(RunOutput(Path("plain-copy")), "the copy runs\nstatus=3\n");
}

TEST_F(ElfImageTest, ExcludedSectionIsDroppedAndLaterSectionsMoveDown) {
    // The source gets a mode without execute bits, so the 0755 expected of the copy below cannot
    // have been taken over from it.
    ASSERT_EQ(chmod(Path("excluding").c_str(), 0600), 0);
    std::unique_ptr<ElfImage> image = ElfImage::Open(Path("excluding").c_str());
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->WriteCopy(Path("dropped").c_str()));
    image->Close();

    const Elf source = LoadElf(Path("excluding"));
    const Elf copy = LoadElf(Path("dropped"));
    const std::string sourceNames = SectionNames(Path("excluding"));
    const std::string copyNames = SectionNames(Path("dropped"));
    // Shows that the source really has the section. The erase below also depends on it, since it
    // would throw on a name that was not found.
    ASSERT_NE(sourceNames.find(".drop\n"), std::string::npos);
    EXPECT_EQ(copyNames.find(".drop"), std::string::npos) << copyNames;
    std::string expectedNames = sourceNames;
    // 6 is the length of ".drop" with its line end.
    expectedNames.erase(expectedNames.find(".drop\n"), 6);
    EXPECT_EQ(copyNames, expectedNames);
    EXPECT_EQ(copy.Shnum(), source.Shnum() - 1);
    // The name table lies behind .drop, so its index falls by one together with the section count.
    EXPECT_EQ(copy.Shstrndx(), source.Shstrndx() - 1);

    // .keep (index 29 in the source, 28 in the copy) closes the gap the 1000 bytes left: it
    // follows .comment directly (alignment 1) and holds the same bytes.
    const uint64_t comment = 27;
    const uint64_t keepInCopy = 28;
    // This shows the order of the two names, not their numbers. The indices 27 and 28 are fixed
    // and hold as long as the toolchain puts 27 sections, 0 to 26, before .comment.
    ASSERT_NE(copyNames.find(".comment\n.keep\n"), std::string::npos) << copyNames;
    EXPECT_EQ(copy.SectionOffset(keepInCopy),
              copy.SectionOffset(comment) + copy.SectionSize(comment));
    // keepInCopy + 1 is 29, the index of .keep in the source: the section must have moved down,
    // not just lost its neighbour's header.
    EXPECT_LT(copy.SectionOffset(keepInCopy), source.SectionOffset(keepInCopy + 1));
    EXPECT_EQ(copy.bytes.substr(copy.SectionOffset(keepInCopy), copy.SectionSize(keepInCopy)),
              "kept bytes");
    EXPECT_EQ(copy.bytes.find(std::string(1000, 'd')), std::string::npos);
    EXPECT_EQ(copy.Shoff() % 8, 0u);
    EXPECT_EQ(copy.Shoff() + copy.Shnum() * 64, copy.bytes.size());

    struct stat info {};
    ASSERT_EQ(stat(Path("dropped").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(RunOutput(Path("dropped")), "the copy runs\nstatus=3\n");
}

TEST_F(ElfImageTest, SectionsLargerThanOneCopyStepMoveWhole) {
    // Bytes that differ from one block to the next, so a block copied twice or out of place
    // shows; longer than several of the copy's steps and not a multiple of any.
    std::string big;
    // The limit is 5242880 / 2 + 123 = 2621563 bytes. The text "0,1,2," and so on grows until it
    // reaches that, so it may end a few bytes above.
    for (uint32_t i = 0; big.size() < (5u << 20) / 2 + 123; ++i) big += std::to_string(i) + ",";
    scratch_->Write("big.bin", big, 0644);
    ShellOutput("cd '" + scratch_->Path() +
                "' && objcopy --add-section .big=big.bin --set-section-flags .big=contents,readonly"
                " --add-section .drop=drop.bin --set-section-flags .drop=exclude,contents"
                " program big-excluding");
    std::unique_ptr<ElfImage> image = ElfImage::Open(Path("big-excluding").c_str());
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->WriteCopy(Path("big-dropped").c_str()));
    image->Close();
    // big-scrap takes objcopy's output file. Without a second name objcopy would rewrite
    // big-dropped itself, which is still run and compared below.
    ShellOutput("objcopy --dump-section .big='" + Path("big-out") + "' '" + Path("big-dropped") +
                "' '" + Path("big-scrap") + "'");
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(ReadAll(Path("big-out")) == big);
    EXPECT_EQ(SectionNames(Path("big-dropped")).find(".drop"), std::string::npos);
    EXPECT_EQ(RunOutput(Path("big-dropped")), "the copy runs\nstatus=3\n");

    // The bytes move in the kernel within a file system and from another one alike: a copy
    // onto another file system (a tmpfs) is the same file.
    std::string elsewhere = "/dev/shm/elf_image.XXXXXX";
    // mkdtemp replaces the X characters in the string's own buffer, so the directory's name can be
    // used only after this call.
    ASSERT_NE(mkdtemp(elsewhere.data()), nullptr);
    const std::string other = elsewhere + "/big-dropped";
    image = ElfImage::Open(Path("big-excluding").c_str());
    ASSERT_NE(image, nullptr);
    const bool written = image->WriteCopy(other.c_str());
    image->Close();
    // Has to be computed before the directory is removed; the two expectations follow once it is
    // gone.
    const bool same = ReadAll(other) == ReadAll(Path("big-dropped"));
    std::filesystem::remove_all(elsewhere);
    EXPECT_TRUE(written);
    EXPECT_TRUE(same);
}

// A program with 8 MiB of zeroed data (a NOBITS section, no bytes in the file) whose .keep,
// aligned to 64, moves down after the dropped section: it lands on the next multiple of 64.
TEST_F(ElfImageTest, MovedSectionsKeepTheirAlignmentAndNobitsTakeNoBytes) {
    const std::string dir = scratch_->Path();
    // The status is 3 + zeroed[1], and the program sets only zeroed[5], so 3 also shows that the
    // memory arrived zeroed.
    scratch_->Write("zeroed.c",
                    "#include <stdio.h>\n"
                    "static char zeroed[8 << 20];\n"
                    "int main(void) { zeroed[5] = 1; puts(\"the copy runs\");"
                    " return 3 + zeroed[1]; }\n",
                    0644);
    ShellOutput("cd '" + dir + "' && gcc -s -O1 -o zeroed zeroed.c && objcopy"
                " --add-section .keep=keep.bin --set-section-flags .keep=contents,readonly"
                " --add-section .drop=drop.bin --set-section-flags .drop=exclude,contents"
                " zeroed zeroed-added && objcopy --set-section-alignment .keep=64"
                " zeroed-added zeroed-excluding");
    ASSERT_NE(ShellOutput("readelf -SW '" + Path("zeroed-excluding") + "' | grep ' NOBITS '"), "");
    std::unique_ptr<ElfImage> image = ElfImage::Open(Path("zeroed-excluding").c_str());
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->WriteCopy(Path("zeroed-dropped").c_str()));
    image->Close();

    const Elf copy = LoadElf(Path("zeroed-dropped"));
    // The 8 MiB exist only as a size in the section header; a copier that wrote them out would
    // exceed this limit of 1 MiB.
    EXPECT_LT(copy.bytes.size(), size_t{1} << 20);
    const std::string names = SectionNames(Path("zeroed-dropped"));
    const size_t at = names.find(".comment\n.keep\n");
    ASSERT_NE(at, std::string::npos) << names;
    // The number of line ends before ".comment" is its section index, as the list starts with the
    // empty line of section 0.
    const uint64_t comment = static_cast<uint64_t>(std::count(names.begin(), names.begin() + at, '\n'));
    const uint64_t keep = comment + 1;
    const uint64_t commentEnd = copy.SectionOffset(comment) + copy.SectionSize(comment);
    // Rounds up to a multiple of 64: an end at 12345 gives 12408 / 64 = 193 and so 12352, while an
    // end at 12352 stays there.
    EXPECT_EQ(copy.SectionOffset(keep), (commentEnd + 63) / 64 * 64);
    EXPECT_EQ(copy.SectionOffset(keep) % 64, 0u);
    EXPECT_EQ(copy.bytes.substr(copy.SectionOffset(keep), copy.SectionSize(keep)), "kept bytes");
    EXPECT_EQ(RunOutput(Path("zeroed-dropped")), "the copy runs\nstatus=3\n");
}

TEST_F(ElfImageTest, UnacceptableFilesAreRefused) {
    const std::string program = ReadAll(Path("program"));
    const Elf elf{program};
    // Writes the bytes one after another from the given position into a fresh copy of the valid
    // program, so each case differs from it in one field.
    auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        std::string copy = program;
        for (uint8_t byte : bytes) copy[at++] = static_cast<char>(byte);
        return copy;
    };
    // One byte is enough while the program has fewer than 256 sections; the case below writes it
    // as the low byte of a two-byte field.
    const uint8_t shnum = static_cast<uint8_t>(elf.Shnum());
    // Entry sizes 40 and 32 are those of 32-bit files. The offset 0xFFFFFFF0 lies far behind the
    // end, and adding one 64-byte header in 32 bits would wrap to 0x30 and look valid. 63 bytes
    // are one short of the ELF header, and half the program lacks the section table at its end.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"32-bit", patched(4, {1})},
        {"big-endian", patched(5, {2})},
        {"ident version 0", patched(6, {0})},
        {"version 0", patched(20, {0})},
        {"no section headers", patched(60, {0, 0})},
        {"name table index = count", patched(62, {shnum, 0})},
        {"short section entries", patched(58, {40, 0})},
        {"short program entries", patched(54, {32, 0})},
        {"section table past the end", patched(40, {0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
        {"program table past the end", patched(32, {0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
        {"truncated", program.substr(0, program.size() / 2)},
        {"header only", program.substr(0, 63)},
        {"not ELF", std::string("#!/bin/sh\necho no\n")},
    };
    for (const auto& c : cases) {
        const std::string path = Path("refused");
        WriteAll(path, c.bytes);
        EXPECT_EQ(ElfImage::Open(path.c_str()), nullptr) << c.name;
    }
    EXPECT_EQ(ElfImage::Open(Path("missing").c_str()), nullptr);
    EXPECT_EQ(ElfImage::Open(nullptr), nullptr);
}

TEST_F(ElfImageTest, UnwritableTargetGivesFalse) {
    std::unique_ptr<ElfImage> image = ElfImage::Open(Path("program").c_str());
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(image->WriteCopy(Path("no-such-dir/copy").c_str()));
    // After Close() the object still exists, but a further WriteCopy must return false, even for a
    // directory that can be written.
    image->Close();
    EXPECT_FALSE(image->WriteCopy(Path("after-close").c_str()));
}

}  // namespace
