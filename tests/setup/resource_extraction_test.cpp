// Extraction from the test program's own archive, run as root inside the sandbox (the run
// directory lives below /var/lib). Each case runs in a child process, since the run directory
// is made once per process and removed by its exit.

#include "setup/resource_extraction.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flow/setup_driver.h"
#include "setup/file_report.h"
#include "setup/setup_log.h"
#include "support/memory_limit.h"
#include "support/run_in_child.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::ChildOptions;
using TestSupport::ChildResult;
using TestSupport::RunInChild;

// The run directory's name goes on after this prefix and differs from run to run, so the tests
// compare the beginning and learn the full path from the child's output.
constexpr char kRunDirectoryPrefix[] = "/var/lib/Veltrano/Temp/agentsetup.";

// A file that cannot be opened reads as "", so an empty result does not tell a missing file from
// an empty one.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat, so a link is judged by itself and not by what it names. The mask drops the file type
// and keeps the permission and special bits: 0100640 becomes 0640. A path that cannot be examined
// gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Runs the body in a child that ends through exit (so the run directory's removal runs), with
// the environment changes; the body prints the paths it wants checked afterwards. A failure
// ends it as the driver ends a run.
ChildResult InChild(const std::function<int()>& body, ChildOptions options = {}) {
    options.runExitHandlers = true;
    return RunInChild(
        [&] {
            int status;
            try {
                status = body();
            } catch (...) {
                // Has to be called inside the handler, while the exception is still current. By
                // now the body's frames have been unwound, so whatever their destructors print
                // comes before the flush below.
                status = EndRunByException();
            }
            std::fflush(stdout);
            return status;
        },
        options);
}

// Says on standard output that the caller's frame was left by an exception, as the steps that
// restart stopped services are.
struct UnwindMark {
    ~UnwindMark() {
        // During unwinding the count is above zero; on a normal return it is zero and nothing is
        // printed. A test can thus tell an exception from a return, and also from a process ended
        // in place, which would run no destructor.
        if (std::uncaught_exceptions() > 0) std::printf("unwound");
    }
};

// Options that set or unset environment variables.
ChildOptions Env(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    // A pair with a string sets the variable, even to an empty value; a pair with nullopt unsets
    // it.
    ChildOptions options;
    options.env = std::move(env);
    return options;
}

// The setup log of the child, kept in a file.
void LogTo(const std::string& path) {
    // Opened for appending, so a test that runs several children on one log removes the file
    // before each of them.
    SetupLog::SetUnbuffered(std::fopen(path.c_str(), "a"));
}

// The tests share one fixed scratch path that is emptied before and after each of them, so two
// running at the same time would delete each other's files.
class ResourceExtractionTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(scratch_);
        fs::create_directories(scratch_);
    }
    void TearDown() override { fs::remove_all(scratch_); }

    const std::string scratch_ = "/root/extraction-test";
};

TEST_F(ResourceExtractionTest, RelativeTargetsLandInOnePrivateDirectoryGoneAtExit) {
    // A HOME that another user owns and can write to must receive nothing.
    const std::string home = scratch_ + "/other-home";
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    // Set by chmod because the mode given at creation is cut by the umask; the directory has to be
    // writable by everyone for its emptiness afterwards to mean something.
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);
    const ChildResult result = InChild(
        [] {
            const std::string eula = ExtractResource("eula.txt", nullptr, false);
            const std::string tool = ExtractResource("openssl", nullptr, false);
            const std::string library = ExtractResource("libmarker.so", "copy.so", false);
            const std::string dir = GetHomeDir();
            EXPECT_EQ(eula, dir + "/eula.txt");
            EXPECT_EQ(tool, dir + "/openssl");
            EXPECT_EQ(library, dir + "/copy.so");
            EXPECT_TRUE(dir.starts_with(kRunDirectoryPrefix)) << dir;
            struct stat info {};
            EXPECT_EQ(lstat(dir.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_uid, 0u);
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(ModeOf(eula), 0640u);
            EXPECT_EQ(ModeOf(tool), 0750u);
            // 0644 and 022 share no bits, so this is 0644. Unlike the two modes above, a library's
            // follows the process's umask, as the test with umask 077 shows.
            EXPECT_EQ(ModeOf(library), 0644u & ~022u);
            EXPECT_EQ(ReadAll(eula), "License text of the test archive.\n");
            EXPECT_EQ(ReadAll(tool), "not really openssl\n");
            EXPECT_TRUE(HasResource("eula.txt"));
            EXPECT_FALSE(HasResource("absent.txt"));
            // Printed without a newline so that the captured output is exactly the path, which the
            // parent can look up once the child has ended.
            std::printf("%s", dir.c_str());
            return 0;
        },
        Env({{"HOME", home}}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(result.out.starts_with(kRunDirectoryPrefix)) << result.out;
    // Checked in the parent because the directory is removed on the child's way out; inside the
    // child it would still exist.
    EXPECT_FALSE(fs::exists(result.out)) << "the run directory outlived the process";
    EXPECT_TRUE(fs::is_empty(home));

    // Each run has a directory of its own, HOME unset or empty alike.
    const ChildResult second =
        InChild([] { return std::printf("%s", GetHomeDir().c_str()) > 0 ? 0 : 1; },
                Env({{"HOME", std::nullopt}}));
    const ChildResult third =
        InChild([] { return std::printf("%s", GetHomeDir().c_str()) > 0 ? 0 : 1; },
                Env({{"HOME", ""}}));
    EXPECT_TRUE(second.out.starts_with(kRunDirectoryPrefix));
    EXPECT_TRUE(third.out.starts_with(kRunDirectoryPrefix));
    // Also guards against a fixed name: both would pass the prefix checks and only this comparison
    // would notice.
    EXPECT_NE(second.out, third.out);
}

TEST_F(ResourceExtractionTest, MissingMemberEndsTheProcessWith255) {
    const ChildResult result = InChild([] {
        std::printf("%s", GetHomeDir().c_str());
        std::fflush(stdout);
        // A first extraction that works leaves a file in the run directory, so its removal has to
        // cope with a directory that is not empty.
        ExtractResource("eula.txt", nullptr, false);
        UnwindMark mark;
        ExtractResource("missing.member", nullptr, false);
        ADD_FAILURE() << "returned";
        return 0;
    });
    // A member missing from the archive gives 255, whereas a target that cannot be written gives 1
    // in the tests below.
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_TRUE(result.out.ends_with("unwound")) << result.out;
    EXPECT_EQ(result.err, "Failed to open file 'ZipData': missing.member\nmissing.member\n");
    ASSERT_TRUE(result.out.starts_with(kRunDirectoryPrefix)) << result.out;
    // Cuts the 7 letters of "unwound" off the end, leaving the path printed first.
    const std::string directory = result.out.substr(0, result.out.size() - 7);
    EXPECT_FALSE(fs::exists(directory)) << "the run directory outlived exit 255";
}

TEST_F(ResourceExtractionTest, AbsoluteTargetsModesAndPlantedLinks) {
    const std::string eula = scratch_ + "/eula-copy";
    const std::string tool = scratch_ + "/openssl-copy";
    const std::string replaced = scratch_ + "/replaced.txt";
    // These 44 bytes are longer than the 34 of the license text, so writing over them without
    // truncating would leave the last 10 behind.
    std::ofstream(replaced) << "stale content that is longer than the member";
    ASSERT_EQ(chmod(replaced.c_str(), 0600), 0);
    const ChildResult result = InChild([&] {
        // Under this umask a file created with 0640 would come out as 0600. The text and the tool
        // are still expected at 0640 and 0750, so their modes cannot come from creation alone,
        // while the library does end at 0600.
        umask(077);
        EXPECT_EQ(ExtractResource("eula.txt", eula.c_str(), false), eula);
        EXPECT_EQ(ExtractResource("openssl", tool.c_str(), false), tool);
        EXPECT_EQ(ExtractResource("eula.txt", replaced.c_str(), false), replaced);
        const std::string library = scratch_ + "/lib.so";
        EXPECT_EQ(ExtractResource("libmarker.so", library.c_str(), false), library);
        EXPECT_EQ(ModeOf(library), 0600u);
        return 0;
    });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ModeOf(eula), 0640u);
    EXPECT_EQ(ModeOf(tool), 0750u);
    EXPECT_EQ(ReadAll(replaced), "License text of the test archive.\n");
    // The file was 0600 before, so replacing the content of an existing file also resets its mode.
    EXPECT_EQ(ModeOf(replaced), 0640u);

    // A link planted at the target is neither followed nor removed.
    const std::string victim = scratch_ + "/victim";
    std::ofstream(victim) << "original";
    // A mode other than the 0640 given to the license text, so that a change of mode made through
    // the link would show as well as a change of content.
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const std::string planted = scratch_ + "/planted.txt";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    const ChildResult refused = InChild([&] {
        ExtractResource("eula.txt", planted.c_str(), false);
        return 0;
    });
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("'" + planted + "'"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadAll(victim), "original");
    EXPECT_EQ(ModeOf(victim), 0600u);
    EXPECT_TRUE(fs::is_symlink(planted));

    // An uncreatable target is reported the same way.
    // It leaves through its callers (their repairs run), not by ending the process in place.
    const ChildResult uncreatable = InChild([&] {
        UnwindMark mark;
        // The parent directory does not exist, so the target cannot be created.
        ExtractResource("eula.txt", (scratch_ + "/no-dir/eula.txt").c_str(), false);
        return 0;
    });
    EXPECT_EQ(uncreatable.exitCode, 1);
    EXPECT_EQ(uncreatable.out, "unwound");
    EXPECT_NE(uncreatable.err.find("Failed to write the file '" + scratch_ + "/no-dir/eula.txt'"),
              std::string::npos)
        << uncreatable.err;
}

TEST_F(ResourceExtractionTest, FailedCopyOnAFullFileSystemLeavesNoFile) {
    const std::string full = scratch_ + "/full";
    fs::create_directories(full);
    // The size limit makes the write itself fail after the file could be opened. Mounting needs
    // root.
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k"), 0);
    const std::string report = std::string(kReportFallbackDir) + kReportFileName;
    // Clears the way for the report to land in the fallback directory, where it is read below; an
    // old report there is deleted so that the comparison sees this run's lines alone.
    fs::remove_all("/opt/veltrano/Ruvarari2");
    fs::create_directories(kReportFallbackDir);
    fs::remove(report);
    const ChildResult result = InChild([&] {
        ExtractResource("big.bin", (full + "/big.bin").c_str(), false);
        return 0;
    });
    // A failed run, and its reason without the error's chain of source locations.
    const std::string reason = "Failed to write the file '" + full + "/big.bin': The disk is full.";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, reason + "\n");
    EXPECT_EQ(
        ReadAll(report),
        "[Initialize] [Progress] 100\n[Result] Failed [Code] 1 [Description] " + reason + "\n");
    fs::remove_all(kReportFallbackDir);
    // Has to come before the unmount: afterwards the path shows the bare mount point, which is
    // empty whatever the extraction left behind.
    EXPECT_TRUE(fs::is_empty(full));
    // A mount point cannot be removed while mounted, so without this TearDown could not delete the
    // scratch directory.
    umount(full.c_str());
}

TEST_F(ResourceExtractionTest, LibrariesLoadOnceAndNeverAsASecondCopy) {
    const std::string marker = scratch_ + "/marker.log";
    const std::string log = scratch_ + "/setup.log";
    const ChildResult result = InChild(
        [&] {
            LogTo(log);
            const std::string dir = GetHomeDir();
            ExtractResource("libmarker.so", nullptr, true);
            // Loaded, and found by its name as a library the process holds.
            void* handle = dlopen("libmarker.so", RTLD_NOW | RTLD_NOLOAD);
            // RTLD_NOLOAD loads nothing and returns a handle only for a library already in the
            // process, so this shows that the extraction did the loading.
            EXPECT_NE(handle, nullptr);
            using Value = int (*)();
            // The handle is tested first because glibc takes a null handle as RTLD_DEFAULT and
            // would search the whole process for the symbol.
            auto* value =
                reinterpret_cast<Value>(handle ? dlsym(handle, "marker_value") : nullptr);
            EXPECT_NE(value, nullptr);
            if (value) {
                EXPECT_EQ(value(), 42);
            }
            // The same library again, and a library of the name of one the process holds.
            ExtractResource("libmarker.so", (scratch_ + "/libmarker.so").c_str(), true);
            ExtractResource("libgcc_s.so.1", nullptr, true);
            // A library that fails to load does not end the run: the child goes on to return 0,
            // and the error is looked for in the log.
            ExtractResource("broken.so", nullptr, true);
            // The kernel lists the files mapped into the process here with their paths, which
            // shows which copy of a library is in use and not merely that one of that name is
            // loaded.
            const std::string maps = ReadAll("/proc/self/maps");
            EXPECT_NE(maps.find(dir + "/libmarker.so"), std::string::npos);
            EXPECT_EQ(maps.find(dir + "/libgcc_s.so.1"), std::string::npos);
            EXPECT_EQ(maps.find(scratch_ + "/libmarker.so"), std::string::npos);
            // Without this the check two lines up would prove little, as the library might not be
            // in the process at all.
            EXPECT_NE(maps.find("libgcc_s.so.1"), std::string::npos);
            return 0;
        },
        Env({{"MARKER_LOG", marker}}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // One line after two requests for the same library: a second load would have added another.
    EXPECT_EQ(ReadAll(marker), "loaded\n");
    const std::string text = ReadAll(log);
    EXPECT_NE(text.find(":dlopen error: "), std::string::npos) << text;
    EXPECT_NE(text.find("broken.so"), std::string::npos) << text;
}

TEST_F(ResourceExtractionTest, ScriptGetsItsArgumentsByteExact) {
    const std::string argvLog = scratch_ + "/argv.log";
    const std::string log = scratch_ + "/setup.log";
    const std::string pwned = scratch_ + "/pwned";
    // Spaces, quotes, command substitution, a separator, an empty string and a wildcard: each
    // would be split, dropped, expanded or run if the arguments passed through a shell unquoted.
    const std::vector<std::string> arguments = {
        "status", "two words", "it's \"quoted\"", "$(touch " + pwned + ")", "a;b", "`id`", "",
        "--x=*"};
    // Zero is the script's success and 3 stands for failure; the arguments must arrive unchanged
    // in both cases.
    for (const int status : {0, 3}) {
        SCOPED_TRACE(status);
        fs::remove(log);
        const ChildResult result = InChild(
            [&] {
                LogTo(log);
                const bool ok = RunFileProtectorScript(kFileProtectorScript, arguments);
                EXPECT_EQ(ok, status == 0);
                std::printf("%s", GetHomeDir().c_str());
                return 0;
            },
            Env({{"FSGUARD_ARGV_LOG", argvLog},
                 {"FSGUARD_STATUS", std::to_string(status)},
                 {"LD_LIBRARY_PATH", "/nonexistent-loader-dir"}}));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::string expected;
        // A zero byte ends each argument, so the boundaries are compared too: "two words" must
        // stay one entry, and the empty argument shows as a zero byte of its own.
        for (const std::string& argument : arguments) expected += argument + '\0';
        EXPECT_EQ(ReadAll(argvLog), expected);
        // The file would exist if the touch inside the third-from-first group of characters had
        // been run instead of passed on as text.
        EXPECT_FALSE(fs::exists(pwned));
        const std::string text = ReadAll(log);
        const std::string script = result.out + "/" + kFileProtectorScript;
        // The log joins the arguments with single spaces and no quoting, so the empty one appears
        // as two spaces in a row before --x=*.
        EXPECT_NE(text.find(":Running script " + script + " status two words it's \"quoted\" $(touch " +
                            pwned + ") a;b `id`  --x=* 2>&1 ..."),
                  std::string::npos)
            << text;
        const std::string verdict =
            status == 0 ? ":Script status check OK <<" : ":Script status check failed <<";
        // The child was given an LD_LIBRARY_PATH, yet the script reports it unset, so it was taken
        // out of the script's environment. The second line shows that standard error is captured
        // along with standard output.
        EXPECT_NE(text.find(verdict + "stdout line, ld=unset\nstderr line of the script\n>>"),
                  std::string::npos)
            << text;
        EXPECT_FALSE(fs::exists(script));
    }

    // A script that writes without end is cut at the bound and counts as failed, its output
    // never kept whole.
    fs::remove(log);
    const ChildResult endless = InChild(
        [&] {
            // Limits the child to 1 GiB of address space (1 shifted left by 30), so collecting the
            // endless output whole would run out of memory instead of passing unnoticed.
            TestSupport::LimitAddressSpace(size_t{1} << 30);
            LogTo(log);
            EXPECT_FALSE(RunFileProtectorScript(kFileProtectorScript, {"kstatus"}));
            return 0;
        },
        Env({{"FSGUARD_ARGV_LOG", argvLog}, {"FSGUARD_ENDLESS", "endless line"}}));
    EXPECT_EQ(endless.exitCode, 0) << endless.err;
    // Matches only the beginning of the captured text, so the test does not depend on where the
    // output is cut.
    EXPECT_NE(ReadAll(log).find(":Script status check failed <<endless line\nendless line\n"),
              std::string::npos);

    fs::remove(log);
    const ChildResult missing = InChild([&] {
        LogTo(log);
        // A script missing from the archive gives false and a log line, and the child goes on to
        // return 0, unlike a direct ExtractResource of a missing member, which ends the run with
        // 255.
        EXPECT_FALSE(RunFileProtectorScript("absent_ctl.sh", {"x"}));
        return 0;
    });
    EXPECT_EQ(missing.exitCode, 0) << missing.err;
    EXPECT_NE(ReadAll(log).find(":absent_ctl.sh is not found in resources"), std::string::npos);
}

}  // namespace
