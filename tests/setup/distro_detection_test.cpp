// Distribution detection. The table comes from a container stand-in made by make_bundle.sh
// (this program has no archive of its own); every case runs in a child, since the records and
// the detected one are process-wide. The shipped table's cases write release files into /etc
// and run in the sandbox only.

#include "setup/distro_detection.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "setup/command_line_options.h"
#include "setup/install_paths.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using SetupTest::LogCapture;
using TestSupport::ExpectCleanChild;
using TestSupport::ScratchDir;

void WriteAll(const std::string& path, const std::string& text) {
    // The temporary stream replaces any earlier content and is closed at the end of the statement,
    // so the text can be read back by a child started afterwards.
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whole lines are compared, so a message that merely contains the text does not count.
int Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The records ParseDistroTable makes of the text.
std::vector<DistroRecord> Parse(const std::string& text) {
    // The stream reads straight from the string's buffer. Mode "r" means nothing is written
    // through the cast, and the text must outlive the stream.
    FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ParseDistroTable(stream);
    std::fclose(stream);
    // The result is a copy, so it no longer depends on the process-wide list.
    return {GetDistroRecords().begin(), GetDistroRecords().end()};
}

// A temporary root and a container stand-in whose "def_config" is the text (none: no member).
class TableFixture {
  public:
    // A null table builds a container without "def_config", while an empty string would give an
    // empty member. Building the fixture also points the process-wide bundle option and temporary
    // root at its own directories.
    explicit TableFixture(const std::string* table) {
        fs::create_directories(members_);
        fs::create_directories(root_);
        if (table != nullptr) WriteAll(members_ + "/def_config", *table);
        // This member is written in either case, so the container has content even without a
        // table.
        WriteAll(members_ + "/other.txt", "x\n");
        const std::string command =
            std::string(MAKE_BUNDLE) + " elf " + bundle_ + " " + members_;
        EXPECT_EQ(std::system(command.c_str()), 0);
        // The option holds a plain pointer into bundle_, so the fixture has to stay alive while
        // detection runs.
        Options::PackagesBundle = bundle_.c_str();
        SetTempRoot(root_.c_str());
    }
    const std::string& Root() const { return root_; }
    const std::string& Dir() const { return scratch_.Path(); }

  private:
    // Members are initialised in the order they are declared, and the three paths below are built
    // from this directory, so it has to come first. It is also destroyed last.
    ScratchDir scratch_{"distro"};
    std::string members_ = scratch_.Path() + "/members";
    std::string root_ = scratch_.Path() + "/root";
    std::string bundle_ = scratch_.Path() + "/agentpayload";
};

TEST(DistroTableTest, LinesMakeRecordsAsTheFormatSays) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<DistroRecord> records;
        std::vector<std::string> log;  // lines expected among the error lines
    };
    // The # and 4094 letters make exactly 4095 bytes, one full piece. "z.file=/etc/z" then starts
    // the next piece and is read as a line of its own, although it stands on the comment's line.
    const std::string longComment = "#" + std::string(4094, 'y');
    // The first case keeps the id as first spelled, "RHEL7", for all three lines. In the third,
    // 0x8400 is the yum bit 0x400 plus the apt bit 0x8000, with both the comma and the bar as
    // separators; a value of separators alone gives 0. In the case without dots, "distr" in either
    // spelling, the line without an equals sign and the comment pass silently, while "other" is
    // reported.
    const std::vector<Case> cases = {
        {"ids in any case fill one record",
         "RHEL7.file=/etc/redhat-release\r\n  \trhel7.substr=release 7 \t\r\nRhEl7.FLAGS=lv_manual\n",
         {{"RHEL7", "/etc/redhat-release", "release 7", LV_MANUAL}},
         {}},
        {"a later flags line replaces",
         "a.flags=LV_MANUAL|LV_USE_CIFS_MOUNT\na.flags=LV_NO_VANTEL\n",
         {{"a", std::nullopt, std::nullopt, LV_NO_VANTEL}},
         {}},
        {"separators without blanks and unknown names",
         "a.flags=LV_USE_YUM_INSTALL,lv_use_apt_install|LV_DEFAULT\nb.flags=| ,|\n",
         {{"a", std::nullopt, std::nullopt, 0x8400}, {"b", std::nullopt, std::nullopt, 0}},
         {}},
        {"an unknown attribute still makes its record",
         "x.colour=red\n",
         {{"x", std::nullopt, std::nullopt, 0}},
         {"unknown parameter: colour"}},
        {"an empty value makes nothing",
         "a.file=  \t\r\n",
         {},
         {"bad value: a.file="}},
        {"keys without a dot",
         "distr=Debian\nDISTR=x\nother=1\nno equals sign here\n# c.file=/x\n\r\n",
         {},
         {"unknown parameter: other"}},
        {"the key is not trimmed at its end",
         "a.file =/x\n",
         {{"a", std::nullopt, std::nullopt, 0}},
         {"unknown parameter: file "}},
        {"a long line is read in pieces of 4095 bytes",
         longComment + "z.file=/etc/z\n",
         {{"z", "/etc/z", std::nullopt, 0}},
         {}},
    };
    for (const Case& c : cases) {
        ExpectCleanChild([&] {
            // The capture starts before parsing and takes the error level, so the final check for
            // an empty log concerns errors.
            LogCapture log(SetupLog::kError);
            const std::vector<DistroRecord> records = Parse(c.text);
            // The loop below indexes both lists together, so unequal sizes must end the case here.
            ASSERT_EQ(records.size(), c.records.size()) << c.name;
            for (size_t i = 0; i < records.size(); ++i) {
                EXPECT_EQ(records[i].id, c.records[i].id) << c.name;
                EXPECT_EQ(records[i].file, c.records[i].file) << c.name;
                EXPECT_EQ(records[i].substr, c.records[i].substr) << c.name;
                EXPECT_EQ(records[i].flags, c.records[i].flags) << c.name;
            }
            const std::vector<std::string> lines = log.Messages();
            for (const std::string& line : c.log) EXPECT_EQ(Count(lines, line), 1) << c.name;
            // Cases that list messages allow further lines beside them; a case that lists none
            // demands silence.
            if (c.log.empty()) {
                EXPECT_EQ(log.Text(), "") << c.name;
            }
        });
    }
}

TEST(DistroTableTest, ShippedTableHasItsSixtyFourRecords) {
    ExpectCleanChild([] {
        const std::vector<DistroRecord> records =
            Parse(ReadAll(std::string(SHIPPED_TABLE)));
        ASSERT_EQ(records.size(), 64u);
        // The records keep the order of the table, which is why fixed positions can be checked
        // here and below.
        EXPECT_EQ(records.front().id, "vzlinux");
        EXPECT_EQ(records[6].id, "sles9");
        EXPECT_EQ(records[6].flags, LV_DKMS_NO_CLEAN_KERNEL | LV_USE_CIFS_MOUNT);
        EXPECT_EQ(records[1].flags,
                  LV_VIRTUOZZO | LV_BROKEN_AUTOINSTALL | LV_USE_YUM_INSTALL);  // LV_DEFAULT adds 0
        EXPECT_EQ(records[62].id, "deb");
        // A record without a substr is decided by its file alone, so this one can serve Debian
        // releases that have no entry of their own.
        EXPECT_FALSE(records[62].substr.has_value());
        EXPECT_EQ(records[63].id, "mint");
    });
}

TEST(DistroDetectionTest, ThisMachineIsDebianAndTheCopyIsRemoved) {
    ExpectCleanChild([] {
        const std::string table = ReadAll(std::string(SHIPPED_TABLE));
        TableFixture fixture(&table);
        LogCapture log;
        // Detection reads the real release files of the machine, so this test passes only on a
        // Debian system that matches the general "deb" record.
        EXPECT_EQ(GetLinuxSystemId(), "deb");
        EXPECT_TRUE(HasLinuxFlag(LV_USE_APT_INSTALL));
        // The two flags are passed as one mask, and false means that neither bit is set.
        EXPECT_FALSE(HasLinuxFlag(LV_USE_YUM_INSTALL | LV_NO_VANTEL));
        // The three queries above each log the line once. 32771 is 0x8003: the apt bit 0x8000 plus
        // LV_BROKEN_AUTOINSTALL and LV_MANUAL.
        EXPECT_EQ(Count(log.Messages(), "deb system detected, flags = 32771"), 3);
        // The table is unpacked below the temporary root to be read, and nothing of it may remain
        // there.
        EXPECT_TRUE(fs::is_empty(fixture.Root()));
    });
}

TEST(DistroDetectionTest, MissingTableIsAskedForAgainOnEveryQuery) {
    ExpectCleanChild([] {
        TableFixture fixture(nullptr);
        LogCapture log;
        EXPECT_EQ(DetectLinuxSystem(), nullptr);
        // Even a mask with every bit set gives false when no system was detected.
        EXPECT_FALSE(HasLinuxFlag(0xFFFFFFFF));
        EXPECT_EQ(GetLinuxSystemId(), std::nullopt);
        // One message per query: a failure is not remembered, so the table is looked for each
        // time.
        EXPECT_EQ(
            Count(log.Messages(), "failed to get linux version: Data file def_config is not found."),
            3);
        EXPECT_TRUE(fs::is_empty(fixture.Root()));
    });
}

TEST(DistroDetectionTest, WalkMatchesInsideChunksOnlyAndReportsBrokenRecords) {
    ExpectCleanChild([] {
        // In the first file "Ubuntu 22" covers bytes 120 to 128. The first chunk holds bytes 0 to
        // 126 and ends after "Ubuntu ", so the "22" falls into the second and neither chunk
        // contains the whole text.
        ScratchDir files("release");
        // The text straddles the 127-byte chunk boundary in the first file, and sits inside the
        // third chunk of a long line in the second.
        const std::string straddled = files.Write(
            "straddled", std::string(120, 'a') + "Ubuntu 22.04\n", 0644);
        // 254 is twice 127, so the text starts exactly at the third chunk and lies wholly inside
        // it.
        const std::string inside =
            files.Write("inside", std::string(254, 'b') + "Ubuntu 22.04\n", 0644);
        // The records are walked in this order: x has no file and is reported as broken, first has
        // its text split, missing names a file that does not exist, and second matches. None of
        // the first three may stop the walk.
        const std::string table = "x.colour=red\nfirst.file=" + straddled +
                                  "\nfirst.substr=Ubuntu 22\nmissing.file=" + files.Path() +
                                  "/none\nsecond.file=" + inside +
                                  "\nsecond.substr=Ubuntu 22\nsecond.flags=LV_MANUAL\n";
        TableFixture fixture(&table);
        LogCapture log;
        ASSERT_EQ(GetLinuxSystemId(), "second");
        const std::vector<std::string> lines = log.Messages();
        EXPECT_EQ(Count(lines, "unknown parameter: colour"), 1);
        EXPECT_EQ(Count(lines, "Broken linux description: x"), 1);
        // The 1 is LV_MANUAL, the only flag given to this record.
        EXPECT_EQ(Count(lines, "second system detected, flags = 1"), 1);
    });
}

TEST(DistroDetectionTest, NothingMatchingIsAskedAgainAndLaterFilesCount) {
    ExpectCleanChild([] {
        ScratchDir files("release");
        const std::string path = files.Path() + "/late-release";
        const std::string table = "late.file=" + path + "\n";
        TableFixture fixture(&table);
        LogCapture log;
        EXPECT_EQ(DetectLinuxSystem(), nullptr);
        EXPECT_EQ(DetectLinuxSystem(), nullptr);
        // An empty file is enough, because the record has no substr and needs only the file to
        // exist.
        WriteAll(path, "");
        EXPECT_EQ(GetLinuxSystemId(), "late");
        // Two lines come from the two queries before the file existed; the third query looks again
        // and finds it.
        EXPECT_EQ(Count(log.Messages(), "Unknown system detected"), 2);
    });
}

TEST(KernelProbeTest, VersionCodesAndTheRunningRelease) {
    // The code is major * 65536 + minor * 256 + patch, so 4.14.255 gives 262144 + 3584 + 255 =
    // 265983. Parts are not capped: the minor 300 runs over into the major's range, and 3.300.1
    // has the same code as 4.44.1. A 0x prefix is read as hexadecimal, a missing part counts as 0,
    // and text without a leading number gives 0.
    const std::vector<std::pair<std::string, int>> cases = {
        {"5.14.0-284.el9.x86_64", 5 * 65536 + 14 * 256},
        {"6.8", 6 * 65536 + 8 * 256},
        {"4.14.255", 265983},
        {"2.6.8-1", 0x20608},
        {"3.300.1", 3 * 65536 + 300 * 256 + 1},
        {"0x10.1.0", 16 * 65536 + 256},
        {"generic", 0},
        {"", 0},
    };
    for (const auto& [release, code] : cases) EXPECT_EQ(GetKernelVersionCode(release), code) << release;
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(GetKernelRelease(), names.release);
    // The call without an argument has to use the release of the running kernel.
    EXPECT_EQ(GetKernelVersionCode(), GetKernelVersionCode(std::string(names.release)));
}

TEST(LibraryProbeTest, LinkedLibraryAndGlibcVersionAgreeWithLdd) {
    ExpectCleanChild([] {
        for (const auto& [library, program] :
             std::vector<std::pair<std::string, std::string>>{{"libcrypt.so.1", "/bin/passwd"},
                                                              {"libc.so.6", "/bin/ls"}}) {
            // In ldd's output the third field of a library's line is the resolved path; printf
            // adds no line break, so it can be compared as it is.
            const std::string ldd = TestSupport::ShellOutput(
                "/usr/bin/ldd " + program + " | awk '/" + library + "/ { printf \"%s\", $3; exit }'");
            EXPECT_EQ(FindLinkedLibrary(library, program), ldd) << library;
        }
        // If ldd and the function both found nothing, the comparison above would hold for empty
        // texts; this rules that out for libc.
        EXPECT_NE(FindLinkedLibrary("libc.so.6", "/bin/ls"), "");
        // A library the program does not link and a program that does not exist both give an empty
        // text, not an error.
        EXPECT_EQ(FindLinkedLibrary("libnothing.so.9", "/bin/passwd"), "");
        EXPECT_EQ(FindLinkedLibrary("libc.so.6", "/no/such/program"), "");
        const std::string version =
            TestSupport::ShellOutput("/usr/bin/ldd --version | awk 'NR == 1 { print $NF }'");
        LogCapture log;
        // awk's print ends the version with a line break, so one is added here, and the log check
        // below cuts it off again.
        EXPECT_EQ(GetGlibcVersion().value_or("none") + "\n", version);
        EXPECT_EQ(Count(log.Messages(), "glibc version: " + version.substr(0, version.size() - 1)),
                  1);
    });
}

TEST(LibraryProbeTest, GlibcVersionFromTheLibraryLink) {
    ScratchDir dir("libc");
    // The link's target has to be exactly "libc-", a version and ".so". A directory in front, a
    // missing version or a further suffix gives no version.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"libc-2.17.so", "2.17"},
        {"libc-2.3.2.so", "2.3.2"},
        {"/lib64/libc-2.17.so", std::nullopt},
        {"libc.so", std::nullopt},
        {"libc-2.17.so.1", std::nullopt},
    };
    int n = 0;
    for (const auto& [target, version] : cases) {
        const std::string link = dir.Path() + "/libc.so." + std::to_string(n++);
        // The targets do not exist in the scratch directory, so the answer can come only from the
        // text of the link. The counter gives each link a name of its own.
        fs::create_symlink(target, link);
        EXPECT_EQ(GlibcVersionOfFile(link), version) << target;
    }
    // A plain file: rpm (here without a record of it) cannot tell.
    EXPECT_EQ(GlibcVersionOfFile(dir.Write("plain", "", 0644)), std::nullopt);
}

// The shipped table against release files written into /etc for each case.
TEST(SandboxDistroTest, ShippedTableRecognisesEachSystem) {
    // This has to come first: the cases below delete and write files in /etc, and the failed
    // assertion ends the test before any of that.
    ASSERT_NE(getenv("AGENT_IN_SANDBOX"), nullptr);
    const std::string table = ReadAll(std::string(SHIPPED_TABLE));
    std::vector<std::string> releaseFiles;
    for (size_t at = 0; (at = table.find(".file=", at)) != std::string::npos;) {
        // 6 is the length of ".file=", so the path starts here and runs up to the carriage return
        // that ends the table's lines.
        at += 6;
        const std::string path = table.substr(at, table.find('\r', at) - at);
        // /proc/version belongs to the kernel and cannot be removed or written like a release
        // file, so it is left out, as are paths already collected.
        if (path != "/proc/version" &&
            std::find(releaseFiles.begin(), releaseFiles.end(), path) == releaseFiles.end())
            releaseFiles.push_back(path);
    }
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string id;  // empty: nothing detected
        uint32_t flags;
    };
    constexpr uint32_t kUbuntu = LV_TUNE_CJK_TERMINAL | LV_DKMS_NO_CLEAN_KERNEL |
                                 LV_DEEP_RPMDB_CHECK | LV_UTF8_CHECK | LV_USE_APT_INSTALL;
    constexpr uint32_t kDebian = LV_MANUAL | LV_BROKEN_AUTOINSTALL | LV_USE_APT_INSTALL;
    // Ubuntu 25.04 has no record of its own and falls to the general "ubuntu2". Debian 12.5 and
    // Proxmox share the same debian_version, and only the text of /etc/issue leads to "pve".
    const std::vector<Case> cases = {
        {"Ubuntu 22.04",
         {{"/etc/os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
                              "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\n"},
          {"/etc/debian_version", "bookworm/sid\n"}},
         "ubuntu22", kUbuntu | LV_INSTALL_JAVA8_FOR_QMS_VIA_APT},
        {"Ubuntu 25.04",
         {{"/etc/os-release", "NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 25.04\"\n"}},
         "ubuntu2", kUbuntu},
        {"RHEL 8",
         {{"/etc/redhat-release", "Red Hat Enterprise Linux release 8.9 (Ootpa)\n"}},
         "rhel8", LV_USE_YUM_INSTALL | LV_INSTALL_JAVA8_FOR_QMS_VIA_YUM},
        {"RHEL 9",
         {{"/etc/redhat-release", "Red Hat Enterprise Linux release 9.3 (Plow)\n"}},
         "rhel9", LV_USE_YUM_INSTALL | LV_INSTALL_JAVA8_FOR_QMS_VIA_YUM},
        {"SLES 15 SP3",
         {{"/etc/os-release", "NAME=\"SLES\"\nPRETTY_NAME=\"SUSE Linux Enterprise Server 15 SP3\"\n"}},
         "sles15sp3", LV_DKMS_NO_CLEAN_KERNEL | LV_CERT_EXTENDED_KEY},
        {"Debian 5.0.3",
         {{"/etc/debian_version", "5.0.3\n"}, {"/etc/issue", "Debian GNU/Linux 5.0 \\n \\l\n"}},
         "deb5", kDebian | LV_NO_VANTEL},
        {"Debian 12.5",
         {{"/etc/debian_version", "12.5\n"}, {"/etc/issue", "Debian GNU/Linux 12 \\n \\l\n"}},
         "deb", kDebian},
        {"Proxmox",
         {{"/etc/debian_version", "12.5\n"},
          {"/etc/issue", "Welcome to the Proxmox Virtual Environment.\n"}},
         "pve", kDebian | LV_PROXMOX_VIRTUAL_ENVIRONMENT},
        {"no release file", {}, "", 0},
    };
    for (const Case& c : cases) {
        // All files the table names are removed, not just those of the previous case, since one
        // left by the system itself could match first. The child sees the result because it shares
        // the file system.
        for (const std::string& path : releaseFiles) fs::remove(path);
        for (const auto& [path, text] : c.files) WriteAll(path, text);
        ExpectCleanChild([&] {
            TableFixture fixture(&table);
            LogCapture log;
            // Both calls must log the outcome, whether a system was found or not, which is why two
            // lines are expected.
            DetectLinuxSystem();
            DetectLinuxSystem();
            const std::string expected =
                c.id.empty() ? "Unknown system detected"
                             : c.id + " system detected, flags = " + std::to_string(c.flags);
            EXPECT_EQ(Count(log.Messages(), expected), 2) << c.name << "\n" << log.Text();
        });
    }
}

}  // namespace
