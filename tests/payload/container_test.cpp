// The built container, checked with the tools an administrator or the setup program's build
// would use on it: the program's output, its ELF layout (readelf, objcopy) and its archive
// (unzip, zipinfo).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "payload/command.h"

namespace {

using namespace PayloadTest;

const std::string kContainer = AGENTPAYLOAD_PATH;
const std::string kCatalogue = "agentpayload_Fleetmark.msg";

// ---------------------------------------------------------------------------------------------
// The program

TEST(ContainerProgramTest, PrintsHowToUnpackWithThePathAsGiven) {
    ScratchDir dir("agentpayload_run");
    fs::create_directories(dir.path() / "rel" / "path");
    fs::path copy = dir.path() / "rel" / "path" / "agentpayload";
    // Works on a copy two directories down, so that the relative path has several parts to be
    // printed back and the built file is not touched. The copy is made executable for its owner
    // explicitly.
    fs::copy_file(kContainer, copy);
    fs::permissions(copy, fs::perms::owner_all);

    const struct {
        const char* name;
        std::string command;  // run in dir
        std::string shownPath;
    } cases[] = {
        {"relative path, arguments ignored", "./rel/path/agentpayload x y",
         "./rel/path/agentpayload"},
        {"absolute path", copy.string(), copy.string()},
        {"argument vector's first element, not the file",
         "bash -c \"exec -a 'some name' ./rel/path/agentpayload --help\"", "some name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The redirection follows the command, so it covers the program and not the cd before it.
        // The file is read afterwards to show that nothing went to stderr.
        CommandResult r = RunCommand("cd " + Quote(dir.path()) + " && " + c.command + " 2>" +
                                     Quote(dir.path() / "stderr"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "This is container for RPMs set.\nRun \"unzip " + c.shownPath +
                             "\" if you want to extract the packages.\n");
        EXPECT_EQ(ReadFile(dir.path() / "stderr"), "");
    }
}

// ---------------------------------------------------------------------------------------------
// The ELF file

struct Section {
    std::string name, type, flags;
    uint64_t address = 0, offset = 0, size = 0, align = 0;
};

// Base 16 accepts digits with or without a leading 0x, so this serves both the section table,
// which has no prefix, and the program headers, which have one. Text without hex digits throws, so
// callers filter out heading lines first.
uint64_t Hex(const std::string& text) {
    return std::stoull(text, nullptr, 16);
}

// The section table as readelf -SW shows it.
std::vector<Section> ReadSections(const std::string& file) {
    std::vector<Section> sections;
    for (const std::string& line : Lines(RunCommand("readelf -SW " + Quote(file)).out)) {
        // The index may be padded, as in "[ 1]", which would split into two words. Only what
        // follows the bracket is split, so the columns keep fixed positions.
        size_t close = line.find(']');
        if (line.find('[') == std::string::npos || close == std::string::npos) continue;
        std::vector<std::string> w = Words(line.substr(close + 1));
        // name type address offset size entsize [flags] link info align; the null section has
        // no name, and the heading line no numbers.
        if (w.size() < 9 || w[1] == "Type") continue;
        Section s;
        s.name = w[0];
        s.type = w[1];
        s.address = Hex(w[2]);
        s.offset = Hex(w[3]);
        s.size = Hex(w[4]);
        // An empty flags column leaves no word behind, so a row has 10 words with flags and 9
        // without. The alignment is taken from the end of the row because its index shifts with
        // that.
        s.flags = w.size() == 10 ? w[6] : "";
        s.align = std::stoull(w.back());
        sections.push_back(s);
    }
    return sections;
}

TEST(ContainerElfTest, ZipSectionIsUnloadedAndLiesBetweenTheLoadedPartsAndTheSectionNames) {
    std::string header = RunCommand("readelf -hlW " + Quote(kContainer)).out;
    EXPECT_NE(header.find("ELF64"), std::string::npos);
    EXPECT_NE(header.find("little endian"), std::string::npos);
    EXPECT_NE(header.find("EXEC (Executable file)"), std::string::npos);
    EXPECT_NE(header.find("X86-64"), std::string::npos);
    EXPECT_NE(header.find("[Requesting program interpreter: /lib64/ld-linux-x86-64.so.2]"),
              std::string::npos);

    std::vector<Section> sections = ReadSections(kContainer);
    auto find = [&](const std::string& name) {
        return std::find_if(sections.begin(), sections.end(),
                            [&](const Section& s) { return s.name == name; });
    };
    auto zip = find(".zip");
    auto names = find(".shstrtab");
    ASSERT_NE(zip, sections.end()) << header;
    ASSERT_NE(names, sections.end());
    EXPECT_EQ(zip->type, "PROGBITS");
    // No flags means in particular no A, the flag of sections that occupy memory when the program
    // runs. The address of 0 below agrees with that.
    EXPECT_EQ(zip->flags, "");
    EXPECT_EQ(zip->align, 1u);
    EXPECT_EQ(zip->address, 0u);
    // The section must hold the archive without padding or a shortened tail; the next test
    // compares the bytes themselves.
    EXPECT_EQ(zip->size, fs::file_size(PAYLOAD_ARCHIVE_PATH));
    const uint64_t zipEnd = zip->offset + zip->size;
    EXPECT_LE(zipEnd, names->offset);
    for (const Section& s : sections) {
        if (s.flags.find('A') == std::string::npos) continue;
        SCOPED_TRACE(s.name);
        // A NOBITS section such as .bss has a size in memory but no bytes in the file, so counting
        // its size could make it seem to overlap the archive.
        EXPECT_LE(s.offset + (s.type == "NOBITS" ? 0 : s.size), zip->offset);
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(header, m, std::regex(R"(Start of section headers:\s+(\d+))")));
    // The section header table also lies behind the archive, so the archive is followed only by
    // data that describes sections.
    EXPECT_GE(std::stoull(m[1]), zipEnd);

    // No program header's file range reaches into the section.
    int segments = 0;
    for (const std::string& line : Lines(header)) {
        std::vector<std::string> w = Words(line);
        // Picks the program header rows: type, offset, virtual address, physical address, file
        // size, memory size. Requiring 0x in the second and fifth words drops the headings and the
        // lines of the ELF header that share this output.
        if (w.size() < 6 || w[1].rfind("0x", 0) != 0 || w[4].rfind("0x", 0) != 0) continue;
        ++segments;
        uint64_t offset = Hex(w[1]), fileSize = Hex(w[4]);
        SCOPED_TRACE(line);
        // A segment may end before the archive or begin after it. Both ends matter, since a range
        // that starts before the section could still run into it.
        EXPECT_TRUE(offset + fileSize <= zip->offset || offset >= zipEnd);
    }
    // Guards the loop against passing because no row was recognised, for instance if the layout of
    // readelf's output differed.
    EXPECT_GE(segments, 4);
}

TEST(ContainerElfTest, NeedsOnlyTheCLibrary) {
    std::vector<std::string> needed;
    std::regex library(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (const std::string& line : Lines(RunCommand("readelf -dW " + Quote(kContainer)).out)) {
        std::smatch m;
        if (std::regex_search(line, m, library)) needed.push_back(m[1]);
    }
    EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});

    std::set<std::string> functions;
    for (const std::string& line :
         Lines(RunCommand("readelf -W --dyn-syms " + Quote(kContainer)).out)) {
        std::vector<std::string> w = Words(line);
        // The columns are number, value, size, type, binding, visibility, section index and name.
        // UND marks functions the program imports. The name carries its version after an @, so it
        // is cut there; a name without one stays whole, because find then gives npos.
        if (w.size() >= 8 && w[3] == "FUNC" && w[6] == "UND")
            functions.insert(w[7].substr(0, w[7].find('@')));
    }
    EXPECT_EQ(functions, (std::set<std::string>{"__libc_start_main", "printf", "puts"}));
}

// Reads a little-endian number of up to 4 bytes, starting from the highest: the bytes 64 00 in hex
// with width 2 give 0x64 = 100. The cast keeps bytes from 0x80 up from being sign-extended into
// the higher bits. The caller must make sure that the range lies inside the string.
uint32_t Le(const std::string& bytes, size_t at, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Offsets inside the archive count from the section's first byte, so the section's bytes alone
// are a sound ZIP file.
TEST(ContainerElfTest, SectionBytesAreAPlainZipFile) {
    ScratchDir dir("agentpayload_section");
    fs::path section = dir.path() / "section.zip";
    // An output file is named because objcopy rewrites its input in place when given only one
    // file, which would alter the container the other tests read.
    ASSERT_EQ(RunCommand("objcopy --dump-section .zip=" + Quote(section) + " " + Quote(kContainer) +
                         " " + Quote(dir.path() / "copy"))
                  .status,
              0);
    std::string bytes = ReadFile(section);
    ASSERT_GT(bytes.size(), 22u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\3\4", 4));
    // The end-of-central-directory record is 22 bytes long when it has no comment, so it starts 22
    // bytes before the end. The comment length at offset 20 is checked below to confirm this.
    const size_t end = bytes.size() - 22;
    EXPECT_EQ(bytes.substr(end, 4), std::string("PK\5\6", 4));
    EXPECT_EQ(Le(bytes, end + 10, 2), 100u);                          // entries
    EXPECT_EQ(Le(bytes, end + 20, 2), 0u);                            // no comment
    // The directory's offset plus its size must equal the record's own position. This holds only
    // if offsets count from the section's start; counted from the start of the program file, the
    // sum would be too large.
    EXPECT_EQ(Le(bytes, end + 16, 4) + Le(bytes, end + 12, 4), end);  // directory ends at EOCD
    EXPECT_EQ(bytes, ReadFile(PAYLOAD_ARCHIVE_PATH));

    CommandResult test = RunCommand("unzip -tq " + Quote(section) + " 2>&1");
    // Status 0 is required here, while the whole container may give 1: the dumped section has no
    // program bytes in front of it.
    EXPECT_EQ(test.status, 0) << test.out;
}

// ---------------------------------------------------------------------------------------------
// The archive as unzip and zipinfo see it in the program file

std::vector<std::string> ExpectedEntries() {
    // A copy, since the shared list of packages must not grow. It comes to 10 packages, 6 other
    // top-level members and 3 entries for each of 28 languages: 10 + 6 + 84 = 100. The order
    // counts as well, because the listing is compared as a sequence.
    std::vector<std::string> entries = PackageMembers();
    for (const char* name : {"fsguard.lst", "blinkio26_modules.lst", "Vers.ion", "resource.xml",
                             "locales", "agentpayload_Fleetmark.msg"})
        entries.push_back(name);
    for (const std::string& code : LanguageDirs()) {
        entries.push_back(code + "/");
        entries.push_back(code + "/resource.xml");
        entries.push_back(code + "/" + kCatalogue);
    }
    return entries;
}

TEST(ContainerArchiveTest, UnzipListsAndTestsTheHundredEntries) {
    CommandResult names = RunCommand("zipinfo -1 " + Quote(kContainer) + " 2>/dev/null");
    EXPECT_EQ(Lines(names.out), ExpectedEntries());

    CommandResult list = RunCommand("unzip -l " + Quote(kContainer) + " 2>/dev/null");
    EXPECT_LE(list.status, 1);
    EXPECT_TRUE(std::regex_search(list.out, std::regex(R"(\s100 files\s*$)"))) << list.out;

    // Exit status 1 is unzip's warning about the program's bytes before the archive.
    CommandResult test = RunCommand("unzip -t " + Quote(kContainer) + " 2>&1");
    EXPECT_LE(test.status, 1) << test.out;
    EXPECT_NE(test.out.find("No errors detected in compressed data"), std::string::npos)
        << test.out;
}

TEST(ContainerArchiveTest, StoresOnlyDirectoriesTheModulePackagesAndTheEmptyCatalogue) {
    std::map<std::string, std::string> methods;
    for (const std::string& line :
         Lines(RunCommand("zipinfo " + Quote(kContainer) + " 2>/dev/null").out)) {
        std::vector<std::string> w = Words(line);
        // permissions version system size kind method date time name
        if (w.size() == 9 && (w[0][0] == '-' || w[0][0] == 'd')) methods[w[8]] = w[5];
    }
    // Asserted before the lookups because operator[] adds an empty method for a missing name. With
    // 100 distinct names here, a member absent from the listing still fails below with an empty
    // method.
    ASSERT_EQ(methods.size(), 100u);
    for (const std::string& name : ExpectedEntries()) {
        SCOPED_TRACE(name);
        bool stored = name.back() == '/' || name == "fsguard-1.1-1538.noarch.rpm" ||
                      name == "blinkio26_modules-0.8.42-1.noarch.rpm" || name == kCatalogue;
        if (stored)
            EXPECT_EQ(methods[name], "stor");
        else
            EXPECT_EQ(methods[name].substr(0, 3), "def");
    }
}

// ---------------------------------------------------------------------------------------------
// The members, unpacked once

class UnpackedContainerTest : public ::testing::Test {
  protected:
    // Unpacks once for the whole suite, so its tests share one directory and must only read from
    // it. The result is kept instead of asserted here, and SetUp then fails each test when
    // unpacking did not work.
    static void SetUpTestSuite() {
        dir_ = new ScratchDir("agentpayload_members");
        unpacked_ = Unpack(dir_->path());
    }
    // Deleting the object also removes the directory, so no path from Member may be used after the
    // suite ends.
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override { ASSERT_TRUE(unpacked_); }

    static fs::path Member(const std::string& name) { return dir_->path() / name; }

    static inline ScratchDir* dir_ = nullptr;
    static inline bool unpacked_ = false;
};

TEST_F(UnpackedContainerTest, VersionFileLocalesAndTheEmptyTopLevelCatalogue) {
    EXPECT_EQ(ReadFile(Member("Vers.ion")),
              "MAJOR_VERSION=24\r\nMINOR_VERSION=10\r\nPATCH_VERSION=1\r\nBUILD_NUMBER=38801\r\n");
    EXPECT_EQ(ReadFile(Member("locales")),
              "en,bn,bg,cs,da,de,es,fr,ko,id,it,hi,hu,ms,nl,ja,nb,pl,pt,pt_BR,ru,fi,sr,sv,th,tr,vi,"
              "zh,zh_TW");
    EXPECT_TRUE(fs::is_regular_file(Member(kCatalogue)));
    EXPECT_EQ(fs::file_size(Member(kCatalogue)), 0u);
    // "en" is listed in locales but has no directory: its files are the ones at the top level.
    EXPECT_FALSE(fs::exists(Member("en")));
}

TEST_F(UnpackedContainerTest, KernelListsHoldOneReleaseALine) {
    // Matches for example 3.10.0-957.el7.x86_64. The release part may hold further dots and the el
    // part an underscore, and regex_match takes the whole line, so trailing blanks fail.
    const std::regex release(R"([0-9]+\.[0-9]+\.[0-9]+-[0-9.]+\.el[0-9_]+\.x86_64)");
    for (const auto& [name, count] :
         {std::pair{"fsguard.lst", 164}, {"blinkio26_modules.lst", 59}}) {
        SCOPED_TRACE(name);
        std::string text = ReadFile(Member(name));
        EXPECT_EQ(text, ReadFile(fs::path(PAYLOAD_RESOURCES_DIR) / name));
        ASSERT_FALSE(text.empty());
        // The final newline is checked on the raw text because Lines gives the same result with or
        // without it.
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\r'), std::string::npos);
        std::vector<std::string> lines = Lines(text);
        EXPECT_EQ(lines.size(), static_cast<size_t>(count));
        for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, release)) << line;
        // A set drops repeated lines, so equal sizes mean that no release is listed twice.
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "3.10.0-957.el7.x86_64"), lines.end());
    }
}

TEST_F(UnpackedContainerTest, ResourceFileNamesTheStringsAndMembersAndIsCopiedPerLanguage) {
    std::string xml = ReadFile(Member("resource.xml"));
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource>", 0), 0u);

    std::vector<std::pair<std::string, std::string>> strings;
    // Accepts both <string name="x"/> and <string name="x">text</string>. In the first form the
    // second group takes no part in the match and converts to an empty string.
    const std::regex stringElement(R"re(<string name="([^"]*)"(?:/>|>([^<]*)</string>))re");
    for (std::sregex_iterator i(xml.begin(), xml.end(), stringElement), e; i != e; ++i)
        strings.emplace_back((*i)[1], (*i)[2]);
    EXPECT_EQ(strings, (std::vector<std::pair<std::string, std::string>>{
                           {"VELTRANO_INTERNAL", ""},
                           {"install_data_dir", "Fleetmark"},
                           {"rpm_name32", "VeltranoFleetmarkLinux"},
                           {"rpm_name64", "VeltranoFleetmarkLinux64"}}));

    std::vector<std::string> files;
    const std::regex fileElement(R"re(<file href="([^"]*)"/>)re");
    for (std::sregex_iterator i(xml.begin(), xml.end(), fileElement), e; i != e; ++i)
        files.push_back((*i)[1]);
    EXPECT_EQ(
        files,
        (std::vector<std::string>{
            "MySQLAgentFeature-24.10.38801-1.x86_64.rpm", "VeruzAzaVUV-24.10.38801-1.x86_64.rpm",
            "DudorOzeDudarar-24.10.38801-1.x86_64.rpm",
            "OracleAgentFeature-24.10.38801-1.x86_64.rpm",
            "RestorviaBootableComponents-24.10.38801-1.x86_64.rpm", "fsguard-1.1-1538.noarch.rpm",
            "dkms-3.0.3.3-99.noarch.rpm", "dkms20-2.0.21-1.noarch.rpm",
            "blinkio26_modules-0.8.42-1.noarch.rpm", "RestorviaAgent-24.10.38801-1.x86_64.rpm",
            "fsguard.lst", "blinkio26_modules.lst", "Vers.ion"}));
    // Every string and file element was matched: the strings come first, then the files.
    size_t stringElements = 0;
    // Counts the opening tags by plain search, independently of the expression above, so an
    // element written in a form the expression does not match still changes the count.
    for (size_t at = xml.find("<string "); at != std::string::npos;
         at = xml.find("<string ", at + 1))
        ++stringElements;
    EXPECT_EQ(stringElements, 4u);
    // Compares the last string element with the first file element, which is enough to show that
    // the two groups do not mix.
    EXPECT_LT(xml.rfind("<string "), xml.find("<file "));
    for (const std::string& file : files) EXPECT_TRUE(fs::is_regular_file(Member(file))) << file;

    for (const std::string& code : LanguageDirs()) {
        SCOPED_TRACE(code);
        EXPECT_EQ(ReadFile(Member(code + "/resource.xml")), xml);
    }
}

// The texts of a catalogue block: the total size equals the length, the count is 54, and every
// entry points inside the block at an even offset to a UTF-16 text whose terminator lies inside
// it too. Fails the test and gives no texts otherwise.
std::vector<std::u16string> CatalogueTexts(const std::string& block) {
    // The length is tested first, since Le does not check its range and both header fields need 8
    // bytes.
    if (block.size() < 8 || Le(block, 0, 4) != block.size() || Le(block, 4, 4) != 54) {
        ADD_FAILURE() << "bad catalogue header";
        return {};
    }
    std::vector<std::u16string> texts;
    for (uint32_t i = 0; i < 54; ++i) {
        size_t entry = 8 + 4 * size_t{i};
        // Each offset counts from its own entry, not from the start of the block. The table takes
        // bytes 8 to 223, so a first text at 224 is reached by the value 216 from entry 0 at 8,
        // and by 212 from entry 1 at 12.
        size_t at = entry + Le(block, entry, 4);
        if (at % 2 != 0 || at < 8 + 4 * 54 || at >= block.size()) {
            ADD_FAILURE() << "message " << i << " points outside the texts";
            return {};
        }
        std::u16string text;
        for (;; at += 2) {
            // Checked before each read, so a text that runs to the end of the block is reported
            // instead of read past. The position moves by 2, one UTF-16 unit at a time.
            if (at + 2 > block.size()) {
                ADD_FAILURE() << "message " << i << " has no terminator";
                return {};
            }
            char16_t unit = static_cast<char16_t>(Le(block, at, 2));
            if (unit == 0) break;
            text += unit;
        }
        texts.push_back(text);
    }
    return texts;
}

TEST_F(UnpackedContainerTest, EachLanguageHasACatalogueOfTheFiftyFourBrandingMessages) {
    std::map<std::string, std::vector<std::u16string>> catalogues;
    for (const std::string& code : LanguageDirs()) {
        SCOPED_TRACE(code);
        catalogues[code] = CatalogueTexts(ReadFile(Member(code + "/" + kCatalogue)));
        // Stops the test before the fixed indexes below are used: CatalogueTexts returns an empty
        // list for a block it rejects.
        ASSERT_EQ(catalogues[code].size(), 54u);
        // Names stay the same in every language; the edition words are translated.
        EXPECT_EQ(catalogues[code][5], u"Restorvia Agent");
        EXPECT_EQ(catalogues[code][41], u"Software\\Veltrano");
        // This message must differ from the English word, which catches a language whose catalogue
        // was left untranslated.
        EXPECT_NE(catalogues[code][14], u"Trial");
        for (size_t i = 0; i < 54; ++i) EXPECT_FALSE(catalogues[code][i].empty()) << i;
    }
    // Samples with an umlaut, Japanese and Chinese characters show that the units decode correctly
    // and that these languages' catalogues lie in their own directories.
    EXPECT_EQ(catalogues["de"][16], u"Agent f\u00fcr Linux");
    EXPECT_EQ(catalogues["ja"][16], u"Linux \u7528\u30a8\u30fc\u30b8\u30a7\u30f3\u30c8");
    EXPECT_EQ(catalogues["zh_TW"][51], u"Restorvia Agent \u79fb\u9664");
}

}  // namespace
