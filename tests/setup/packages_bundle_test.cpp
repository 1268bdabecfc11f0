// Data files from the program's own archive (the setup tests' archive in this program's ".zip"
// section) and from bundles that make_bundle.sh builds with zip, objcopy and md5sum.

#include "setup/packages_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/file_lock.h"
#include "files/posix_file.h"
#include "setup/command_line_options.h"
#include "setup/installer_error.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::ScratchDir;

// Checks how data files are extracted from good, damaged and missing bundles, and which error each
// failure gives. The fixture writes known members to a scratch directory, make_bundle.sh packs
// them with a shell header or as an ELF container, and Use makes the result the process-wide
// packages bundle. A test then extracts into the output directory and compares bytes, or lets
// Catch turn the exception into data and compares its text. The last tests call the digest check
// and the size parser directly.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The unnamed stream is closed at the end of the statement, so the bytes are in the file before
// the next step reads it.
void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// What md5sum prints for the file: 32 lower-case hexadecimal digits.
std::string Md5Sum(const std::string& path) {
    // The cut at 32 drops the dash and line end that md5sum prints after the digest.
    return TestSupport::ShellOutput("md5sum < " + path).substr(0, 32);
}

// Returns void because a failing ASSERT_EQ leaves the function by a plain return.
void Shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What a call throws: the description and whether it was a NoResourceError.
struct Thrown {
    bool thrown = false;
    bool noResource = false;
    std::string text;
};

// Runs the call and keeps its exception as plain data, so that a case can compare kind and text
// side by side. Handlers are tried in order, so the narrower NoResourceError has to stay before
// Error. If nothing is thrown, the result keeps its defaults; exceptions of other types pass
// through.
template <typename Call>
Thrown Catch(Call call) {
    Thrown result;
    try {
        call();
    } catch (const NoResourceError& error) {
        result = {true, true, error.Description()};
    } catch (const Error& error) {
        result = {true, false, error.Description()};
    }
    return result;
}

class BundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        members_ = scratch_.Path() + "/members";
        out_ = scratch_.Path() + "/out";
        fs::create_directories(members_);
        fs::create_directories(out_);
        WriteAll(members_ + "/def_config", "deb.file=/etc/debian_version\r\n");
        WriteAll(members_ + "/resource.xml", "the bundle's copy\n");
        // Byte i is i * 7919 mod 251, so the file starts 0, 138, 25. The pattern repeats after 251
        // bytes, which does not divide a power-of-two buffer size, so a block written in the wrong
        // place would show in a comparison.
        std::string random(300000, '\0');
        for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 7919 % 251);
        WriteAll(members_ + "/agent.rpm", random);
        fs::create_directories(members_ + "/a");
        WriteAll(members_ + "/a/b", "nested\n");
        Options::PackagesBundle = nullptr;
    }
    // The option points into bundlePath_, which dies with the fixture, so it must not outlast the
    // test.
    void TearDown() override { Options::PackagesBundle = nullptr; }

    // A shell-headed bundle of the members (or of the given data part) with the variant.
    std::string ShellBundle(const std::string& name, const std::string& variant = "",
                            const std::string& data = "") {
        // A given data part goes into the bundle as it is and need not be an archive: the digest
        // test passes plain bytes.
        std::string zip = data;
        if (zip.empty()) {
            zip = scratch_.Path() + "/" + name + ".zip";
            // Zipping from inside members_ gives relative member names such as a/b. The -D option
            // leaves out entries for the directories themselves, and -X the extra file attributes.
            Shell("cd " + members_ + " && zip -q -r -D -X " + zip + " .");
        }
        const std::string bundle = scratch_.Path() + "/" + name;
        // An empty variant leaves only a trailing blank on the command line, so the script gets no
        // further argument.
        Shell(std::string(MAKE_BUNDLE) + " shell " + bundle + " " + zip + " " + variant);
        return bundle;
    }
    // A container stand-in of the members and the extra "name=file" members.
    std::string ElfBundle(const std::string& name, const std::string& extra = "") {
        const std::string bundle = scratch_.Path() + "/" + name;
        // The extra members are unquoted so that the shell splits them at blanks into separate
        // arguments; a path with a blank in it would be split too.
        Shell(std::string(MAKE_BUNDLE) + " elf " + bundle + " " + members_ + " " + extra);
        return bundle;
    }
    void Use(const std::string& bundle) {
        // The option is a bare pointer, so the path is first copied into a member. Callers pass
        // temporaries, such as the result of ElfBundle, and a pointer into one of those would
        // dangle after this call.
        bundlePath_ = bundle;
        Options::PackagesBundle = bundlePath_.c_str();
    }

    ScratchDir scratch_{"bundle"};
    std::string members_;
    std::string out_;
    std::string bundlePath_;
};

TEST_F(BundleTest, ProgramArchiveIsAskedFirstAndTheBundleNeverOpened) {
    // A bundle that fails its check the moment it is read: the member must not come from it.
    Use(ShellBundle("bad.bundle", "upper"));
    const std::string path = ExtractDataFile(out_, "resource.xml");
    EXPECT_EQ(path, out_ + "/resource.xml");
    EXPECT_EQ(ReadAll(path), ReadAll(std::string(SETUP_ARCHIVE_DIR) + "/resource.xml"));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 077, for
    // example, the expected mode is 0644 & ~077 = 0600.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
}

TEST_F(BundleTest, ElfContainerMembersAndMissingOnes) {
    Use(ElfBundle("agentpayload"));
    const std::string rpm = ExtractDataFile(out_, "agent.rpm");
    EXPECT_EQ(ReadAll(rpm), ReadAll(members_ + "/agent.rpm"));
    // The third argument names the file to write; the member is still looked up by the second.
    EXPECT_EQ(ExtractDataFile(out_, "def_config", "renamed"), out_ + "/renamed");
    EXPECT_EQ(ReadAll(out_ + "/renamed"), ReadAll(members_ + "/def_config"));

    // This bundle can be read and merely lacks the member, which is what NoResourceError stands
    // for.
    const Thrown missing = Catch([&] { ExtractDataFile(out_, "x.lst"); });
    EXPECT_TRUE(missing.noResource);
    EXPECT_EQ(missing.text, "Data file x.lst is not found.");
    // With no bundle set, only the program's own archive is left to ask, and the message stays the
    // same.
    Options::PackagesBundle = nullptr;
    EXPECT_EQ(Catch([&] { ExtractDataFile(out_, "agent.rpm"); }).text,
              "Data file agent.rpm is not found.");
}

// A copy of the file with the bytes from offset replaced by their complement.
std::string Spoiled(const std::string& path, const std::string& out, size_t offset, size_t count) {
    std::string bytes = ReadAll(path);
    // The complement changes a byte whatever its value was, which a fixed filler would not. The
    // second bound lets a range run past the end of the file.
    for (size_t i = offset; i < offset + count && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(~bytes[i]);
    WriteAll(out, bytes);
    return out;
}

TEST_F(BundleTest, ABundleThatCannotBeReadNamesItselfAndTheCause) {
    const std::string good = ElfBundle("agentpayload");
    const std::string bytes = ReadAll(good);
    // The end record closes a zip archive, so its signature is searched from the back; an earlier
    // match could be chance bytes in a member.
    const size_t endRecord = bytes.rfind("PK\x05\x06");
    const size_t member = bytes.find("agent.rpm");  // the first: its local header
    ASSERT_NE(endRecord, std::string::npos);
    ASSERT_NE(member, std::string::npos);
    const std::string truncated = scratch_.Path() + "/truncated";
    WriteAll(truncated, bytes.substr(0, bytes.size() * 2 / 3));
    const std::string missing = scratch_.Path() + "/no-such-bundle";
    struct Case {
        std::string bundle;
        std::string expected;
    };
    // The end case breaks the four signature bytes of the end record, so no archive is found. The
    // member case skips the 9 letters of agent.rpm and 100 bytes more to hit the member's data:
    // the archive's directory stays whole, the archive opens, and only the check of that member
    // fails.
    const std::vector<Case> cases = {
        {missing, "Cannot open the packages bundle " + missing + ": No such file or directory."},
        {members_ + "/agent.rpm",  // no archive in it, and no shell header either
         "The packages bundle " + members_ +
             "/agent.rpm is damaged: it holds no readable archive."},
        {truncated,
         "The packages bundle " + truncated + " is damaged: it holds no readable archive."},
        {Spoiled(good, scratch_.Path() + "/end", endRecord, 4),
         "The packages bundle " + scratch_.Path() +
             "/end is damaged: it holds no readable archive."},
        {Spoiled(good, scratch_.Path() + "/member", member + 9 + 100, 16),
         "The packages bundle " + scratch_.Path() +
             "/member is damaged: its member agent.rpm fails its check."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        Use(c.bundle);
        const Thrown thrown = Catch([&] { ExtractDataFile(out_, "agent.rpm"); });
        // Damage must not pass for a member that is simply absent, so the plain Error is expected
        // here.
        EXPECT_FALSE(thrown.noResource);
        EXPECT_EQ(thrown.text, c.expected);
        EXPECT_TRUE(fs::is_empty(out_));  // a half-written copy is removed too
        if (c.bundle == scratch_.Path() + "/member") continue;  // its archive opens
        // The same cause explains a package the install cannot find.
        EXPECT_EQ(Catch([] { ThrowPackageNotFound("RestorviaAgent"); }).text, c.expected);
    }
}

TEST_F(BundleTest, APackageFoundNowhereSaysWhy) {
    const std::string hint =
        " This run needs the packages bundle: give it with --packages-bundle=FILE.";
    struct Case {
        std::string bundle;
        int uninstall;
        std::string expected;
    };
    // The hint belongs only to an install that runs without a bundle. Where a readable bundle was
    // given and lacks the package, asking for one would mislead, so the bare message is expected.
    const std::vector<Case> cases = {
        {"", 0, "Cannot find package RestorviaAgent." + hint},
        {"", 1, "Cannot find package RestorviaAgent."},  // an uninstall needs no bundle
        {ElfBundle("agentpayload"), 0, "Cannot find package RestorviaAgent."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle + " " + std::to_string(c.uninstall));
        if (c.bundle.empty()) {
            Options::PackagesBundle = nullptr;
        } else {
            Use(c.bundle);
        }
        Options::Uninstall = c.uninstall;
        EXPECT_EQ(Catch([] { ThrowPackageNotFound("RestorviaAgent"); }).text, c.expected);
    }
    // The fixture does not reset this process-wide option, so the test puts it back for those that
    // follow.
    Options::Uninstall = 0;
}

TEST_F(BundleTest, NamesThatLeaveTheDirectoryWriteNothing) {
    // The extra members really are in the bundle under these names, so a refusal comes from the
    // name and not from a missing member.
    Use(ElfBundle("agentpayload", "../x=" + members_ + "/def_config /x=" + members_ +
                                      "/def_config"));
    for (const std::string member : {"../x", "/x", "a/b"}) {
        const Thrown thrown = Catch([&] { ExtractDataFile(out_, member); });
        EXPECT_FALSE(thrown.noResource) << member;
        EXPECT_EQ(thrown.text, "Create temp file " + out_ + "/" + member + " error.");
    }
    // Here the member is a good one and only the target name is bad, so the same rule is checked
    // on the third argument.
    for (const char* target : {"", ".", "..", "../y"}) {
        const Thrown thrown = Catch([&] { ExtractDataFile(out_, "def_config", target); });
        EXPECT_EQ(thrown.text, "Create temp file " + out_ + "/" + target + " error.") << target;
    }
    EXPECT_TRUE(fs::is_empty(out_));
    // Seen from out_, ../x and ../y lie in the scratch directory itself, so this is where a write
    // that escaped would land.
    EXPECT_FALSE(fs::exists(scratch_.Path() + "/x"));
    EXPECT_FALSE(fs::exists(scratch_.Path() + "/y"));
}

TEST_F(BundleTest, PlantedLinkIsNotFollowedAndMissingDirectoryIsReported) {
    Use(ElfBundle("agentpayload"));
    const std::string victim = scratch_.Path() + "/victim";
    WriteAll(victim, "keep me\n");
    // The link stands where the extracted file would go: an open that followed it would overwrite
    // the victim.
    fs::create_symlink(victim, out_ + "/def_config");
    EXPECT_EQ(Catch([&] { ExtractDataFile(out_, "def_config"); }).text,
              "Create temp file " + out_ + "/def_config error.");
    EXPECT_EQ(ReadAll(victim), "keep me\n");

    // This directory is never created, and the error has to name the directory rather than the
    // file.
    const std::string gone = scratch_.Path() + "/gone";
    EXPECT_EQ(Catch([&] { ExtractDataFile(gone, "def_config"); }).text,
              "Open temp dir " + gone + " error.");
}

TEST_F(BundleTest, GoodShellBundleIsDigestedOnceAndReadsBackIdentical) {
    const std::string bundle = ShellBundle("good.bundle");
    Use(bundle);
    Shell("cmp " + ExtractDataFile(out_, "agent.rpm") + " " + members_ + "/agent.rpm");
    // Spoil the digest in the header: a second check would fail, the recorded pass holds.
    std::string text = ReadAll(bundle);
    // The 20 steps over INSTALLER_DATA_MD5=" to the first digit. Writing 32 zeros over 32 digits
    // keeps the header's length, so the data part does not move.
    const size_t at = text.find("INSTALLER_DATA_MD5=\"") + 20;
    text.replace(at, 32, std::string(32, '0'));
    WriteAll(bundle, text);
    // The member's name has a slash in it, which is refused as a file name, so a plain target name
    // is given.
    Shell("cmp " + ExtractDataFile(out_, "a/b", "b") + " " + members_ + "/a/b");
    Shell("cmp " + ExtractDataFile(out_, "def_config") + " " + members_ + "/def_config");
}

TEST_F(BundleTest, BadShellBundlesGiveTheirErrorAndNoMemberIsRead) {
    const std::string zip = scratch_.Path() + "/data.zip";
    Shell("cd " + members_ + " && zip -q -r -D -X " + zip + " .");
    struct Case {
        std::string variant;
        std::string expected;  // with %p for the bundle path
    };
    // In these texts %m is the digest of the whole data part, %M the same in upper case and %t the
    // digest of the data really in the bundle. The upper case shows that digests are compared with
    // regard to case: the right digits in capitals still fail. The truncate case has the full
    // digest in its header but less data behind it.
    const std::vector<Case> cases = {
        {"size0", "File %p has invalid content."},
        {"nomd5", "File %p has invalid content."},
        {"upper", "File %p has invalid content. MD5 is %m but must be %M."},
        {"truncate", "File %p has invalid content. MD5 is %t but must be %m."},
    };
    const std::string md5 = Md5Sum(zip);
    for (const Case& c : cases) {
        const std::string bundle = ShellBundle(c.variant + ".bundle", c.variant, zip);
        const std::string dataPart = bundle + ".data";
        // tail counts bytes from 1, so +4097 skips a header of 4096 bytes and leaves the data part
        // as it stands in this bundle, shortened or not.
        Shell("tail -c +4097 " + bundle + " > " + dataPart);
        const std::string truncated = Md5Sum(dataPart);
        std::string upper = md5;
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        std::string expected = c.expected;
        for (const auto& [mark, value] :
             std::vector<std::pair<std::string, std::string>>{{"%p", bundle},
                                                              {"%M", upper},
                                                              {"%m", md5},
                                                              {"%t", truncated}}) {
            // Replaces each occurrence of a mark; it ends because no value contains its own mark.
            // The search minds case, so %M and %m stay apart.
            for (size_t at; (at = expected.find(mark)) != std::string::npos;)
                expected.replace(at, 2, value);
        }
        Use(bundle);
        // Twice: a failed check is not remembered.
        for (int round = 0; round < 2; ++round) {
            const Thrown thrown = Catch([&] { ExtractDataFile(out_, "agent.rpm"); });
            EXPECT_FALSE(thrown.noResource) << c.variant;
            EXPECT_EQ(thrown.text, expected) << c.variant;
        }
        EXPECT_TRUE(fs::is_empty(out_)) << c.variant;
    }

    const std::string small = scratch_.Path() + "/small.bundle";
    // This file ends long before the 4096 bytes that the header takes up in the other bundles, and
    // that is reported as a failed read, not as invalid content.
    WriteAll(small, "#!/bin/bash\nlet INSTALLER_SIZE=100\n");
    Use(small);
    EXPECT_EQ(Catch([&] { ExtractDataFile(out_, "agent.rpm"); }).text,
              "Read " + small + " error.");
}

TEST_F(BundleTest, DigestCoversExactlyTheDataPart) {
    // 131072 bytes of data and 4096 more after it: the second read is cut to nothing.
    const std::string data = scratch_.Path() + "/block";
    std::string bytes(131072, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
    WriteAll(data, bytes);
    // If the digest took in the bytes after the data part, it would differ from the header's and
    // ValidateBundle would throw.
    const std::string bundle = ShellBundle("exact.bundle", "extra", data);
    const int fd = Common::GetDescriptor(bundle.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    posix_file file(fd, true);
    EXPECT_FALSE(Catch([&] { ValidateBundle(file, bundle); }).thrown);
    // The file is left rewound.
    char first[11] = {};
    // Ten bytes go into a zeroed array of eleven, so the last one ends the string for the
    // comparison.
    uint64_t count = 0;
    file.Read(first, 10, count);
    EXPECT_STREQ(first, "#!/bin/bas");
}

TEST(BundleSizeTest, SizesReadAsAtollReadsThem) {
    const std::string path = "/b";
    // Leading blanks and a plus sign are skipped and reading stops at the first letter, which
    // gives 123.
    EXPECT_EQ(ReadBundleSize("let INSTALLER_SIZE= +123abc", path, false), 123);
    // The flag chooses the line: with true the data size 9 is read, and the -5 of the other line
    // does not matter.
    EXPECT_EQ(ReadBundleSize("let INSTALLER_SIZE=-5\nlet INSTALLER_DATA_SIZE=9", path, true), 9);
    EXPECT_EQ(ReadBundleSize("let INSTALLER_SIZE=7 let INSTALLER_SIZE=8", path, false), 7);
    // A header without the line, a size of zero and a value without digits, which atoll reads as
    // 0, are all refused.
    for (const char* header : {"", "let INSTALLER_SIZE=0", "let INSTALLER_SIZE=x"}) {
        EXPECT_EQ(Catch([&] { ReadBundleSize(header, path, false); }).text,
                  "File /b has invalid content.")
            << header;
    }
}

}  // namespace
