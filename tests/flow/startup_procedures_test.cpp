// The start-up procedures of the setup driver. Every case runs in a throwaway copy of the machine:
// they write /etc/popt, root's crontab, the cgroup file and mount file systems over /var/tmp and
// /opt. The procedures that read the program's archive run in copies of a driver program given
// an archive of the test's (zip and objcopy); the crontab is Debian's, the df the real one.

#include "flow/startup_procedures.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "core/library_loader.h"
#include "core/text_conversion.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using SetupTest::LogCapture;
using TestSupport::ChildResult;
using TestSupport::RunInChild;
using TestSupport::ScratchDir;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

struct ShellRun {
    int status = -1;
    std::string out;
};
// A command line under /bin/sh: its exit status and standard output.
ShellRun Shell(const std::string& command) {
    ShellRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Runs body in a child with the setup log captured; the child's result and log.
struct Logged {
    ChildResult result;
    std::string log;
};
Logged InChildLogged(const std::function<int()>& body, int level = SetupLog::kInfo) {
    ScratchDir dir("startup-log");
    const std::string file = dir.Path() + "/log";
    Logged logged;
    logged.result = RunInChild([&] {
        LogCapture log(level);
        const int code = body();
        WriteText(file, log.Text());
        return code;
    });
    logged.log = ReadText(file);
    return logged;
}

// ---- options file ----------------------------------------------------------------------------

class OptionsFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Common::try_load("libpopt.so.0")); }
    std::string File(const std::string& text) {
        const std::string path = dir_.Path() + "/options";
        WriteText(path, text, fs::perms(0600));
        return path;
    }
    ScratchDir dir_{"options-file"};
};

TEST_F(OptionsFileTest, RowsBecomeArguments) {
    const std::string token(3000, 'T');
    const struct {
        std::string text;
        std::vector<std::string> rows;
    } cases[] = {
        {"--login=name\n", {"--login=name"}},
        {"--login\nname\n", {"--login", "name"}},
        {"  \n\t\n--auto\n\n--login=a b\n", {"--auto", "--login=a b"}},
        {"--token=" + token + "\n", {"--token=" + token}},
        {"--auto", {"--auto"}},
        {"--auto\r\n\r\n--login=a b\r\n--id=1\r", {"--auto", "--login=a b", "--id=1"}},
        {"--login=a\rb\r\r\n", {"--login=a\rb\r"}},
        // The longest row read: 64 KiB.
        {"--token=" + std::string(65536 - 8, 'T') + "\n--auto\n",
         {"--token=" + std::string(65536 - 8, 'T'), "--auto"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadOptionsFile(File(c.text)), c.rows) << c.text;

    // The limit itself, blank lines around the rows not counted.
    std::string limit = "\n";
    for (int i = 0; i < 98; ++i) limit += "--id=" + std::to_string(i) + "\n\n";
    const std::vector<std::string> rows = ReadOptionsFile(File(limit));
    EXPECT_EQ(rows.size(), 98u);
    EXPECT_EQ(rows.back(), "--id=97");
}

// Every way a file fails ends the run with status 1 and one line that says what went wrong:
// a row past the limit or too long names its line and the limit, never a silent cut.
TEST_F(OptionsFileTest, EachFailureEndsTheRunAndSaysWhy) {
    const std::string path = dir_.Path() + "/options";
    std::string ninetyNine = "--auto\n\n";
    for (int i = 1; i < 99; ++i) ninetyNine += "--id=" + std::to_string(i) + "\n";
    enum Kind { kAbsent, kFile, kDirectory };
    const struct {
        Kind kind;
        std::string text;
        std::string message;
    } cases[] = {
        {kAbsent, "", "Cannot open the options file " + path + ": No such file or directory."},
        {kFile, "", "The options file " + path + " holds no options."},
        {kFile, "   \n\n\t\n", "The options file " + path + " holds no options."},
        {kFile, ninetyNine,
         "The options file " + path + " has more than 98 rows with options; line 100 is one too "
         "many."},
        {kFile, "--auto\n\n--token=" + std::string(65536 - 7, 'T') + "\n--id=1\n",
         "Line 3 of the options file " + path + " is longer than 65536 bytes."},
        // Only a regular file is read.
        {kDirectory, "",
         "'--options-file' names " + path + ", which is a directory, not a regular file."},
    };
    for (const auto& c : cases) {
        fs::remove_all(path);
        if (c.kind == kFile) File(c.text);
        if (c.kind == kDirectory) fs::create_directory(path);
        const ChildResult result = RunInChild([&] {
            try {
                ReadOptionsFile(path);
            } catch (const ExitError& exit) {
                return 100 + exit.Code();
            }
            return 0;
        });
        EXPECT_EQ(result.exitCode, 101) << c.message;
        EXPECT_EQ(result.err, c.message + "\n");
    }
}

// The file steers what root runs: a FIFO (whose open would wait for a writer), a device, or a
// file another user can change, directly or through a directory above it, is refused before
// anything is read, naming the path and why; root's own file in a sticky directory is read.
TEST_F(OptionsFileTest, OnlyARegularFileRootAloneCanChangeIsRead) {
    const std::string dir = dir_.Path();
    const std::string path = dir + "/options";
    const std::string open = dir + "/open";
    const std::string sticky = dir + "/sticky";
    constexpr uid_t kOther = 65534;
    const struct {
        const char* name;
        std::function<std::string()> prepare;  // the path to read
        std::string message;                   // "": read
    } cases[] = {
        {"FIFO",
         [&] {
             mkfifo(path.c_str(), 0600);
             return path;
         },
         "'--options-file' names " + path + ", which is a FIFO, not a regular file."},
        {"device", [] { return std::string("/dev/null"); },
         "'--options-file' names /dev/null, which is a character device, not a regular file."},
        {"link to a device",
         [&] {
             fs::create_symlink("/dev/zero", path);
             return path;
         },
         "'--options-file' names " + path + ", which is a character device, not a regular file."},
        {"another user's",
         [&] {
             File("--auto\n");
             (void)!chown(path.c_str(), kOther, 0);
             return path;
         },
         "'--options-file' names " + path +
             ", which is owned by user id 65534, not by root: "
             "another user could change what root reads from it."},
        {"group-writable",
         [&] {
             File("--auto\n");
             chmod(path.c_str(), 0620);
             return path;
         },
         "'--options-file' names " + path +
             ", which users other than root may write (mode "
             "0620): another user could change what root reads from it."},
        {"world-writable",
         [&] {
             File("--auto\n");
             chmod(path.c_str(), 0666);
             return path;
         },
         "'--options-file' names " + path +
             ", which users other than root may write (mode "
             "0666): another user could change what root reads from it."},
        {"in a directory anyone can change",
         [&] {
             fs::create_directory(open);
             chmod(open.c_str(), 0777);
             WriteText(open + "/options", "--auto\n", fs::perms(0600));
             return open + "/options";
         },
         "'--options-file' names " + open + "/options, which lies in " + open +
             ", a directory another user can change (owner user id 0, mode 0777): another user "
             "could replace what root reads from it."},
        {"in another user's directory",
         [&] {
             fs::create_directory(open);
             chmod(open.c_str(), 0755);
             (void)!chown(open.c_str(), kOther, 0);
             WriteText(open + "/options", "--auto\n", fs::perms(0600));
             return open + "/options";
         },
         "'--options-file' names " + open + "/options, which lies in " + open +
             ", a directory another user can change (owner user id 65534, mode 0755): another "
             "user could replace what root reads from it."},
        {"root's in a sticky directory",
         [&] {
             fs::create_directory(sticky);
             chmod(sticky.c_str(), 01777);
             WriteText(sticky + "/options", "--auto\n", fs::perms(0600));
             return sticky + "/options";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        fs::remove_all(open);
        fs::remove_all(sticky);
        const std::string file = c.prepare();
        const ChildResult result = RunInChild([&] {
            alarm(20);  // an open that waits for a writer fails the case, not the suite
            try {
                EXPECT_EQ(ReadOptionsFile(file), std::vector<std::string>{"--auto"});
            } catch (const ExitError& exit) {
                return 100 + exit.Code();
            }
            return 0;
        });
        EXPECT_EQ(result.exitCode, c.message.empty() ? 0 : 101) << result.err;
        EXPECT_EQ(result.err, c.message.empty() ? "" : c.message + "\n");
    }
}

TEST_F(OptionsFileTest, TheCommandLineWinsOverTheFile) {
    const std::string path = File("--login=from-file\n--tenant=file-tenant\n--auto\n");
    const ChildResult result = RunInChild([&] {
        std::vector<std::string> line{"agentsetup", "--login=from-command-line"};
        std::vector<char*> argv;
        for (std::string& argument : line) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ApplyOptionsFile(path, 2, argv.data());
        EXPECT_STREQ(Options::Login, "from-command-line");
        EXPECT_STREQ(Options::Tenant, "file-tenant");
        EXPECT_EQ(Options::Auto, 1);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST_F(OptionsFileTest, PoptConfigurationFilesAreNotRead) {
    const std::string marker = dir_.Path() + "/alias-ran";
    const std::string program = dir_.Path() + "/alias-program";
    WriteText(program, "#!/bin/sh\ntouch " + Common::QuoteShellArgument(marker) + "\n",
              fs::perms(0755));
    const std::string aliases = "agentsetup exec --login " + program + "\n" +
                                "agentsetup alias --auto --login=" + program + "\n";
    const std::string home = dir_.Path() + "/home";
    WriteText("/etc/popt", aliases);
    WriteText(home + "/.popt", aliases);
    const std::string path = File("--auto\n");
    TestSupport::ChildOptions options;
    options.env.emplace_back("HOME", home);
    const ChildResult result = RunInChild(
        [&] {
            std::vector<std::string> line{"agentsetup", "--login", "x"};
            std::vector<char*> argv;
            for (std::string& argument : line) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ApplyOptionsFile(path, 3, argv.data());
            EXPECT_STREQ(Options::Login, "x");
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(fs::exists(marker));
    fs::remove("/etc/popt");
}

// ---- registration transport and the kestbd switch --------------------------------------------

TEST(RegistrationTransportTest, TransportAndPinnedKey) {
    const std::string transportText = "Type of transport that will be used for agent registration.";
    const std::string keyText = "Pinned public key. If this parameter is specified";
    const struct {
        const char* transport;
        const char* key;
        const char* result;  // the transport afterwards, or the start of the failure
    } cases[] = {
        {nullptr, nullptr, nullptr},
        {nullptr, "pin", "https-pinned-public-key"},
        {"https-ca-system", nullptr, "https-ca-system"},
        {"https-ca-bundle", nullptr, "https-ca-bundle"},
        {"https", nullptr, "https"},
        {"https-pinned-public-key", "pin", "https-pinned-public-key"},
        {"https", "pin", keyText.c_str()},
        {"https-ca-system", "pin", keyText.c_str()},
        {"https-pinned-public-key", nullptr, keyText.c_str()},
        {"http", nullptr, transportText.c_str()},
        {"HTTPS", "pin", transportText.c_str()},
        {"", nullptr, transportText.c_str()},
    };
    for (const auto& c : cases) {
        const Logged logged = InChildLogged([&c] {
            Options::RegTransport = c.transport;
            Options::RegTransportPinnedPublicKey = c.key;
            std::string outcome;
            try {
                CheckRegistrationTransport();
                outcome = Options::RegTransport != nullptr ? Options::RegTransport : "(none)";
            } catch (const FatalError& error) {
                outcome = error.Description();
            }
            const std::string expected = c.result != nullptr ? c.result : "(none)";
            EXPECT_EQ(outcome.substr(0, expected.size()), expected)
                << (c.transport ? c.transport : "-") << " " << (c.key ? c.key : "-");
            return 0;
        });
        EXPECT_EQ(logged.result.exitCode, 0) << logged.result.err;
        // The transport without certificate checks is kept, with a warning.
        const bool warned =
            c.transport != nullptr && std::string(c.transport) == "https" && c.key == nullptr;
        EXPECT_EQ(CountOf(logged.log, "does not verify the server's certificate"),
                  warned ? 1u : 0u);
    }
}

TEST(KestbdSwitchTest, LinesAndFiles) {
    const struct {
        const char* line;
        bool matches;
    } lines[] = {
        {"export SKIP_KESTBD_UNLOAD=1", true},
        {"export\tSKIP_KESTBD_UNLOAD=1", true},
        {"export  \t SKIP_KESTBD_UNLOAD=1 # keep", true},
        {"export SKIP_KESTBD_UNLOAD=10", true},  // the text holds the switch
        {"SKIP_KESTBD_UNLOAD=1", false},
        {"#export SKIP_KESTBD_UNLOAD=1", false},
        {"# export SKIP_KESTBD_UNLOAD=1", false},
        {"export A=1 SKIP_KESTBD_UNLOAD=1", false},
        {"exportSKIP_KESTBD_UNLOAD=1", false},
        {" export SKIP_KESTBD_UNLOAD=1", false},
        {"export SKIP_KESTBD_UNLOAD=0", false},
        {"export", false},
    };
    for (const auto& c : lines) EXPECT_EQ(IsKestbdUnloadSwitchLine(c.line), c.matches) << c.line;

    // Files: whole lines, however long the one before.
    const std::string longLine = "export PATH=" + std::string(5000, 'p') + " ";
    const struct {
        std::string text;
        bool found;
    } files[] = {
        {"A=1\nexport SKIP_KESTBD_UNLOAD=1\n", true},
        {longLine + "\nexport SKIP_KESTBD_UNLOAD=1\n", true},
        // The tail of a long line is no line of its own.
        {std::string(4090, 'x') + "export SKIP_KESTBD_UNLOAD=1\n", false},
        {"# export SKIP_KESTBD_UNLOAD=1\nexport B=2\n", false},
        {"export SKIP_KESTBD_UNLOAD=1", true},
        {"", false},
    };
    for (const auto& c : files) {
        FILE* stream = std::tmpfile();
        ASSERT_NE(stream, nullptr);
        std::fwrite(c.text.data(), 1, c.text.size(), stream);
        std::rewind(stream);
        EXPECT_EQ(FindKestbdUnloadSwitch(stream), c.found) << c.text.substr(0, 60);
        std::fclose(stream);
    }
}

TEST(KestbdSwitchSandboxTest, TheAgentsEnvironmentFile) {
    const std::string path = GetEnvConfigPath();
    EXPECT_FALSE(IsKestbdUnloadSwitchSet());
    WriteText(path, "export LANG=C\nexport SKIP_KESTBD_UNLOAD=1\n");
    EXPECT_TRUE(IsKestbdUnloadSwitchSet());
    WriteText(path, "SKIP_KESTBD_UNLOAD=1\n");
    EXPECT_FALSE(IsKestbdUnloadSwitchSet());
    fs::remove(path);
}

// ---- OpenSSL and FIPS --------------------------------------------------------------------------

// A library's path as the dynamic loader knows it.
std::string SystemLibrary(const std::string& name) {
    const ShellRun run =
        Shell("/sbin/ldconfig -p | awk '$1 == \"" + name + "\" { print $NF; exit }'");
    std::string path = run.out;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

constexpr char kOpenSslResources[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<resources>\n"
    "\t<string name=\"openssl_cnf_name\">openssl.cnf</string>\n"
    "\t<string name=\"openssl_cnf_name_fips\">openssl_fips.cnf</string>\n"
    "\t<string name=\"openssl_cnf_name_nofips\">openssl_nofips.cnf</string>\n"
    "\t<string name=\"fips_module_cnf_name\">fipsmodule.cnf</string>\n"
    "\t<string name=\"openssl_exe_target_name\">openssl</string>\n"
    "\t<string name=\"openssl_exe_name\">openssl</string>\n"
    "\t<string name=\"fips_dll_name\">fips.so</string>\n"
    "</resources>\n";

// A copy of the driver whose archive holds the files of the directory.
std::string DriverWith(const ScratchDir& dir, const std::string& members) {
    const std::string zip = dir.Path() + "/archive.zip";
    const std::string driver = dir.Path() + "/agentsetup";
    EXPECT_EQ(Shell("cd " + Common::QuoteShellArgument(members) + " && zip -q -r -D -X " +
                    Common::QuoteShellArgument(zip) + " .")
                  .status,
              0);
    EXPECT_EQ(Shell("cp " + Common::QuoteShellArgument(STARTUP_DRIVER) + " " +
                    Common::QuoteShellArgument(driver) + " && objcopy --add-section .zip=" +
                    Common::QuoteShellArgument(zip) + " " + Common::QuoteShellArgument(driver))
                  .status,
              0);
    return driver;
}

// The members of the OpenSSL set-up: Debian's libraries and openssl program, the configuration
// files and a stand-in provider (Debian 12 ships no FIPS provider).
std::string OpenSslMembers(const ScratchDir& dir, bool withStrings = true) {
    const std::string members = dir.Path() + "/members";
    fs::create_directories(members);
    for (const char* library : {"libcrypto.so.3", "libssl.so.3"}) {
        const std::string path = SystemLibrary(library);
        EXPECT_FALSE(path.empty()) << library;
        fs::copy_file(path, members + "/" + library);
    }
    fs::copy_file("/usr/bin/openssl", members + "/openssl");
    WriteText(members + "/openssl_nofips.cnf", "# OpenSSL without the FIPS provider\n");
    WriteText(members + "/openssl_fips.cnf", "# OpenSSL with the FIPS provider\n");
    WriteText(members + "/fipsmodule.cnf", "# made by fipsinstall\n");
    WriteText(members + "/fips.so", "no provider in here\n");
    if (withStrings) WriteText(members + "/resource.xml", kOpenSslResources);
    return members;
}

TEST(OpenSslSetUpTest, WithoutFipsTheConfigurationLinksToTheNonFipsFile) {
    ScratchDir dir("openssl");
    const std::string fakeLog = dir.Path() + "/openssl.log";
    const std::string driver = DriverWith(dir, OpenSslMembers(dir));
    const ShellRun run = Shell("FAKE_OPENSSL_LOG=" + Common::QuoteShellArgument(fakeLog) + " " +
                               Common::QuoteShellArgument(driver) +
                               " openssl 0 " AGENT_FAKES_DIR "/openssl 2>/dev/null");
    EXPECT_EQ(run.status, 0);
    const std::string link = run.out.substr(run.out.find("link ") + 5);
    EXPECT_EQ(link.substr(0, link.find('\n')).substr(link.find_last_of('/', link.find('\n')) + 1),
              "openssl_nofips.cnf")
        << run.out;
    EXPECT_NE(run.out.find("file libcrypto.so.3\nfile libssl.so.3\nfile openssl.cnf\n"
                           "file openssl_nofips.cnf\nlink "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("libcrypto copies 1\nlibssl copies 1\n"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(fakeLog));  // no fipsinstall
}

TEST(OpenSslSetUpTest, FipsModeRunsFipsinstallInTheLibraryDirectory) {
    // A recording openssl that succeeds: the argument vector and the link to the FIPS file.
    {
        ScratchDir dir("openssl");
        const std::string fakeLog = dir.Path() + "/openssl.log";
        const std::string driver = DriverWith(dir, OpenSslMembers(dir));
        const ShellRun run =
            Shell("FAKE_OPENSSL_LOG=" + Common::QuoteShellArgument(fakeLog) + " " +
                  Common::QuoteShellArgument(driver) + " openssl 1 " AGENT_FAKES_DIR "/openssl 2>" +
                  Common::QuoteShellArgument(dir.Path() + "/log"));
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("file openssl.cnf\nfile openssl_fips.cnf\nfile fipsmodule.cnf\n"
                               "file openssl\nfile fips.so\nlink "),
                  std::string::npos)
            << run.out;
        const std::string link = run.out.substr(run.out.find("link ") + 5);
        const std::string target = link.substr(0, link.find('\n'));
        EXPECT_EQ(fs::path(target).filename(), "openssl_fips.cnf");
        const std::string d = fs::path(target).parent_path();
        EXPECT_EQ(ReadText(fakeLog), d + " <fipsinstall> <-module> <" + d + "/fips.so> <-out> <" +
                                         d + "/fipsmodule.cnf>\n");
        const std::string log = ReadText(dir.Path() + "/log");
        EXPECT_NE(log.find("Installer has enabled FIPS mode successful."), std::string::npos);
        EXPECT_NE(log.find("Command: \"\"" + d + "/openssl\" fipsinstall -module \"" + d +
                           "/fips.so\" -out \"" + d +
                           "/fipsmodule.cnf\"\" was executed with "
                           "result: \"0\". Output: \"INSTALL PASSED\n\"."),
                  std::string::npos)
            << log;
    }
    // Debian's openssl with no provider to install: the run ends with the code of the failure.
    {
        ScratchDir dir("openssl");
        const std::string driver = DriverWith(dir, OpenSslMembers(dir));
        const ShellRun run = Shell(Common::QuoteShellArgument(driver) + " openssl 1 2>" +
                                   Common::QuoteShellArgument(dir.Path() + "/log"));
        EXPECT_EQ(run.status, 3) << run.out;
        EXPECT_EQ(run.out, "Failed to initialize fips mode. Return code: 50987009\n");
        const std::string log = ReadText(dir.Path() + "/log");
        EXPECT_NE(log.find("The installer has failed to enable FIPS mode."), std::string::npos);
        EXPECT_NE(log.find("Error was thrown from RunFipsInstall:\n"), std::string::npos) << log;
    }
}

TEST(OpenSslSetUpTest, AMissingResourceStringIsAnError) {
    ScratchDir dir("openssl");
    const std::string driver = DriverWith(dir, OpenSslMembers(dir, false));
    const ShellRun run = Shell(Common::QuoteShellArgument(driver) + " openssl 0 2>/dev/null");
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out.substr(0, 3), "25 ") << run.out;
}

// ---- free space and cgroup -------------------------------------------------------------------

// Mounts a tmpfs of the size (KiB) at a new directory of the scratch directory.
std::string MountTmpfs(const ScratchDir& dir, const std::string& name, uint64_t kib) {
    const std::string path = dir.Path() + "/" + name;
    fs::create_directories(path);
    EXPECT_EQ(
        mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k").c_str()), 0);
    return path;
}

void Bind(const std::string& source, const std::string& target) {
    fs::create_directories(source);
    EXPECT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
}

class FreeSpaceSandboxTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char* target : {"/var/tmp", "/opt"}) umount2(target, MNT_DETACH);
        for (const std::string& mounted : mounted_) umount2(mounted.c_str(), MNT_DETACH);
    }
    std::string Tmpfs(const std::string& name, uint64_t kib) {
        mounted_.push_back(MountTmpfs(dir_, name, kib));
        return mounted_.back();
    }
    ScratchDir dir_{"free-space"};
    std::vector<std::string> mounted_;
};

TEST_F(FreeSpaceSandboxTest, DirectoriesOnOneDeviceShareItsSpace) {
    const std::string shared = Tmpfs("shared", 1200000);
    Bind(shared + "/var-tmp", "/var/tmp");
    Bind(shared + "/opt", "/opt");
    const Logged logged = InChildLogged([] {
        try {
            ValidateFreeSpace();
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.Code(), kNoFreeSpaceCode);
            EXPECT_EQ(Common::ConvertToUtf8(error.Text()),
                      "No enough free space to install the product to directory '/opt'.");
            const Common::ErrorLocation& location = error.Record()->location;
            EXPECT_STREQ(location.file, "products/vevizi/install/msi/linux_install/agentsetup");
            EXPECT_STREQ(location.function, "ValidateFreeSpace");
            EXPECT_EQ(location.line, 1083u);
        }
        return 0;
    });
    EXPECT_EQ(logged.result.exitCode, 0) << logged.result.err;
    EXPECT_NE(logged.log.find(
                  "No enough free space to install the product to directory '/opt' on device '"),
              std::string::npos)
        << logged.log;
}

TEST_F(FreeSpaceSandboxTest, SeparateLargeEnoughDevicesPass) {
    Bind(Tmpfs("var-tmp", 700000), "/var/tmp");
    Bind(Tmpfs("opt", 620000), "/opt");
    const Logged logged = InChildLogged([] {
        ValidateFreeSpace();
        return 0;
    });
    EXPECT_EQ(logged.result.exitCode, 0) << logged.result.err << logged.log;
}

// The one df of the free-space log gives each directory the line its own df would: a small
// value padded to the header's width, a wide one as it is, whatever the others hold.
TEST_F(FreeSpaceSandboxTest, OneDfReadsEachDirectoryAsItsOwnDfWould) {
    Bind(Tmpfs("var-tmp", 64), "/var/tmp");
    Bind(Tmpfs("opt", 1200000), "/opt");
    std::vector<std::string> lines;
    ASSERT_TRUE(ReadAvailableSpaceAtOnce(lines));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "   64\n");
    EXPECT_EQ(lines[4], "1200000\n");
    for (const size_t i : {3, 4}) {
        std::string alone;
        EXPECT_EQ(Common::RunAndReadOutput(alone, std::string("df -k ") +
                                                      kSpaceRequirements[i].directory +
                                                      " --output=avail | tail -1"),
                  0);
        EXPECT_EQ(lines[i], alone);
    }
}

TEST_F(FreeSpaceSandboxTest, ADfWithoutANumberEndsTheCheck) {
    const struct {
        const char* script;
        const char* logged;
    } cases[] = {
        {"echo '  n/a'", "Failed to get available space for '/usr/lib':   n/a\n is not a number"},
        {"exit 1", "Failed to get available space for '/usr/lib': 1"},
    };
    for (const auto& c : cases) {
        const std::string bin = dir_.Path() + "/bin";
        WriteText(bin + "/df", std::string("#!/bin/sh\n") + c.script + "\n", fs::perms(0755));
        const Logged logged = InChildLogged([&bin] {
            setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
            ValidateFreeSpace();
            return 0;
        });
        EXPECT_EQ(logged.result.exitCode, 0) << logged.result.err;
        EXPECT_NE(logged.log.find(c.logged), std::string::npos) << logged.log;
    }
}

TEST(CgroupSandboxTest, ThePidGoesToTheTasksFile) {
    ScratchDir dir("cgroup");
    ASSERT_EQ(mount("tmpfs", "/sys/fs/cgroup/systemd", "tmpfs", 0, "size=64k"), 0);
    // Without the file: the skip line; --skip-kestbd-unload forced either way.
    Logged logged = InChildLogged([] {
        DetachFromCgroup();
        EXPECT_EQ(Options::SkipKestbdUnload, 1);
        return 0;
    });
    EXPECT_EQ(logged.result.exitCode, 0);
    EXPECT_NE(logged.log.find("Skipping cgroup configuration because "
                              "/sys/fs/cgroup/systemd/tasks is not present"),
              std::string::npos);
    EXPECT_NE(logged.log.find("Force --skip-kestbd-unload for auto-update mode."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(kCgroupTasksPath));

    WriteText(kCgroupTasksPath, "");
    const std::string pidFile = dir.Path() + "/pid";
    logged = InChildLogged([&pidFile] {
        Options::SkipKestbdUnload = 1;
        WriteText(pidFile, std::to_string(getpid()));
        DetachFromCgroup();
        return 0;
    });
    EXPECT_EQ(logged.result.exitCode, 0);
    EXPECT_EQ(ReadText(kCgroupTasksPath), ReadText(pidFile));  // no line feed
    EXPECT_EQ(logged.log.find("Force --skip-kestbd-unload"), std::string::npos);
    umount2("/sys/fs/cgroup/systemd", MNT_DETACH);
}

// ---- feature list ------------------------------------------------------------------------------

TEST(ComponentsListTest, FeaturesOfInstallXml) {
    const struct {
        const char* installXml;  // null: no member
        int status;
        const char* out;
        const char* err;  // what standard error holds
    } cases[] = {
        {"<install>\n"
         "  <feature_def name=\"Agent\" basefeature=\"1\"/>\n"
         "  <feature_def name=\"MySQLAgentFeature\"/>\n"
         "  <feature_def name=\"DudorOzeDudarar\" basefeature=\"0\"/>\n"
         "  <other name=\"NotAFeature\"/>\n"
         "  <feature_def basefeature=\"0\"/>\n"
         "  <feature_def name=\"\"/>\n"
         "  <group><feature_def name=\"Nested\"/></group>\n"
         "  <feature_def name=\"OracleAgentFeature\" basefeature=\"0\"/>\n"
         "</install>\n",
         0, "MySQLAgentFeature\nOracleAgentFeature\n", ""},
        {nullptr, 1, "", "Can not open install.xml\n"},
        {"<install>\n  <feature_def name=\"A\">\n</install>\n", 1, "",
         "Cannot read install.xml: error in line 3, column 1\n"},
        // Our reader finds a text without a root element unfinished where it ends.
        {"<?xml version=\"1.0\"?>\n", 1, "",
         "Cannot read install.xml: error in line 2, column 1\n"},
        {"", 1, "", "Cannot read install.xml: error in line 1, column 1\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir("components");
        const std::string members = dir.Path() + "/members";
        fs::create_directories(members);
        WriteText(members + "/eula.txt", "Not the feature list.\n");
        if (c.installXml != nullptr) WriteText(members + "/install.xml", c.installXml);
        const std::string driver = DriverWith(dir, members);
        const ShellRun run = Shell(Common::QuoteShellArgument(driver) + " components 2>" +
                                   Common::QuoteShellArgument(dir.Path() + "/err"));
        EXPECT_EQ(run.status, c.status) << (c.installXml ? c.installXml : "(none)");
        EXPECT_EQ(run.out, c.out);
        const std::string err = ReadText(dir.Path() + "/err");
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
}

// ---- crontab ---------------------------------------------------------------------------------

constexpr char kStart[] = "# Start of Veltrano scheduler section. Please don't edit it manually.\n";
constexpr char kEnd[] = "# End of Veltrano scheduler section.\n";

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

TEST(SchedulerSectionTest, TheFilterKeepsEverythingOutsideTheSection) {
    const std::string header =
        "# DO NOT EDIT THIS FILE - edit the master and reinstall.\n# (x installed on y)\n"
        "# (Cron version -- $Id$)\n";
    const struct {
        std::string text;
        SchedulerSection found;
        std::string kept;
    } cases[] = {
        {"a\n" + std::string(kStart) + "x\ny\n" + kEnd + "b\n", SchedulerSection::kFound, "a\nb\n"},
        // No end: nothing is ours to take; the lines stay as they were.
        {"a\n" + std::string(kStart) + "x\nb\n", SchedulerSection::kWithoutEnd,
         "a\n" + std::string(kStart) + "x\nb\n"},
        {header + kStart + "x\n", SchedulerSection::kWithoutEnd, std::string(kStart) + "x\n"},
        {"a\n" + std::string(kEnd) + "b\n", SchedulerSection::kAbsent,
         "a\n" + std::string(kEnd) + "b\n"},
        {header + "a\n" + kStart + kEnd, SchedulerSection::kFound, "a\n"},
        {"a\n# DO NOT EDIT THIS FILE, says the user\nb\nc\nd\n", SchedulerSection::kAbsent,
         "a\n# DO NOT EDIT THIS FILE, says the user\nb\nc\nd\n"},
        {"a\nb", SchedulerSection::kAbsent, "a\nb"},
        {std::string(kStart) + kEnd + kStart + "z\n" + kEnd, SchedulerSection::kFound,
         std::string(kStart) + "z\n" + kEnd},
        {"", SchedulerSection::kAbsent, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> kept;
        EXPECT_EQ(RemoveSchedulerSectionLines(SplitLinesKeepingEnds(c.text), kept), c.found)
            << c.text;
        EXPECT_EQ(Joined(kept), c.kept) << c.text;
    }
}

class CrontabSandboxTest : public ::testing::Test {
  protected:
    static constexpr char kSpool[] = "/var/spool/cron/crontabs/root";
    void SetUp() override { ASSERT_TRUE(fs::exists(kCrontabProgram)) << "cron is not installed"; }
    void TearDown() override {
        (void)Shell("crontab -r -u root 2>/dev/null");
        if (fs::exists(std::string(kCrontabProgram) + ".saved"))
            fs::rename(std::string(kCrontabProgram) + ".saved", kCrontabProgram);
    }
    void Install(const std::string& text) {
        const std::string file = dir_.Path() + "/crontab";
        WriteText(file, text);
        ASSERT_EQ(Shell("crontab -u root " + Common::QuoteShellArgument(file)).status, 0);
    }
    static ShellRun List() { return Shell("crontab -l -u root 2>/dev/null"); }
    // The child's status: 1 when the run's report got a warning.
    static Logged Remove(int level = SetupLog::kInfo) {
        return InChildLogged(
            [] {
                RemoveSchedulerSection();
                return FileReport::Instance().HasWarnings() ? 1 : 0;
            },
            level);
    }
    // A crontab program that records its arguments, lists the text and exits with the statuses;
    // what it is given to install goes through the reader ("cat" takes it all) to "written".
    void Fake(const std::string& listing, int listStatus, int writeStatus,
              const std::string& reader = "cat") {
        fs::rename(kCrontabProgram, std::string(kCrontabProgram) + ".saved");
        WriteText(dir_.Path() + "/listing", listing);
        WriteText(kCrontabProgram,
                  "#!/bin/sh\necho \"$*\" >>" + Common::QuoteShellArgument(dir_.Path() + "/calls") +
                      "\nif [ \"$1\" = -l ]; then cat " +
                      Common::QuoteShellArgument(dir_.Path() + "/listing") + "; exit " +
                      std::to_string(listStatus) + "; fi\n" + reader + " >" +
                      Common::QuoteShellArgument(dir_.Path() + "/written") + "\nexit " +
                      std::to_string(writeStatus) + "\n",
                  fs::perms(0755));
    }
    std::string Calls() const { return ReadText(dir_.Path() + "/calls"); }
    ScratchDir dir_{"crontab"};
};

TEST_F(CrontabSandboxTest, TheSectionIsRemovedAndTheRestKeepsItsOrder) {
    const std::string user =
        "# DO NOT EDIT THIS FILE, please\n1 * * * * /bin/one\n2 * * * * /bin/two\n";
    Install("0 1 * * * /bin/first\n" + std::string(kStart) + "5 * * * * /usr/sbin/product\n" +
            kEnd + user + "3 * * * * /bin/last\n");
    const Logged logged = Remove();
    EXPECT_EQ(logged.result.exitCode, 0) << logged.result.err;
    EXPECT_NE(logged.log.find("Reading crontabs"), std::string::npos);
    EXPECT_NE(logged.log.find("Cleaning crontabs"), std::string::npos);
    EXPECT_EQ(List().out, "0 1 * * * /bin/first\n" + user + "3 * * * * /bin/last\n");

    // A start marker without an end (an edit that took the end line): root's crontab stays as
    // it is, every line of it, and the report says the section is still there.
    const std::string unended = "0 1 * * * /bin/first\n" + std::string(kStart) +
                                "5 * * * * /usr/sbin/product\n" + "7 * * * * /bin/after\n";
    Install(unended);
    const Logged left = Remove();
    EXPECT_EQ(left.result.exitCode, 1) << left.result.err;
    EXPECT_EQ(left.log.find("Cleaning crontabs"), std::string::npos);
    EXPECT_EQ(List().out, unended);
}

TEST_F(CrontabSandboxTest, WithoutTheSectionNothingIsRewritten) {
    Install("0 1 * * * /bin/first\n" + std::string(kEnd) + "2 * * * * /bin/two\n");
    struct stat before {};
    ASSERT_EQ(stat(kSpool, &before), 0);
    sleep(1);
    const Logged logged = Remove();
    struct stat after {};
    ASSERT_EQ(stat(kSpool, &after), 0);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(logged.log.find("Cleaning crontabs"), std::string::npos);
    EXPECT_EQ(List().out, "0 1 * * * /bin/first\n" + std::string(kEnd) + "2 * * * * /bin/two\n");
}

TEST_F(CrontabSandboxTest, AFailedListingLeavesTheCrontabAlone) {
    // No crontab for root: crontab -l fails, and none is written.
    (void)Shell("crontab -r -u root 2>/dev/null");
    Logged logged = Remove();
    EXPECT_EQ(logged.result.exitCode, 0);
    EXPECT_NE(List().status, 0);
    EXPECT_FALSE(fs::exists(kSpool));

    // A listing that fails after printing the section: nothing is written either.
    Fake("a\n" + std::string(kStart) + "b\n" + kEnd, 1, 0);
    logged = Remove();
    EXPECT_EQ(Calls(), "-l -u root\n");
    EXPECT_FALSE(fs::exists(dir_.Path() + "/written"));
}

TEST_F(CrontabSandboxTest, AFailedWriteIsLoggedAsAnError) {
    Fake("a\n" + std::string(kStart) + "b\n" + kEnd + "c\n", 0, 1);
    // Only errors in the log.
    const Logged logged = Remove(SetupLog::kError);
    EXPECT_EQ(logged.result.exitCode, 1) << "no warning of the report";
    EXPECT_EQ(Calls(), "-l -u root\n- -u root\n");
    EXPECT_EQ(ReadText(dir_.Path() + "/written"), "a\nc\n");
    EXPECT_NE(logged.log.find("Failed to run /usr/bin/crontab - -u root"), std::string::npos)
        << logged.log;
    EXPECT_EQ(logged.log.find("Reading crontabs"), std::string::npos) << logged.log;
}

// A listing past the output bound is not read whole: nothing is written back, as a part of it
// would replace the whole crontab.
TEST_F(CrontabSandboxTest, AListingPastTheBoundIsNeverWrittenBack) {
    std::string listing = "a\n" + std::string(kStart) + "b\n" + kEnd;
    const std::string line(1023, '#');
    while (listing.size() <= Common::kMaxCommandOutput) listing += line + "\n";
    Fake(listing + "c\n", 0, 0);
    const Logged logged = Remove(SetupLog::kError);
    EXPECT_EQ(logged.result.exitCode, 1) << "no warning of the report";
    EXPECT_EQ(Calls(), "-l -u root\n");
    EXPECT_FALSE(fs::exists(dir_.Path() + "/written"));
    EXPECT_NE(logged.log.find("Failed to run /usr/bin/crontab -l -u root, or to read its whole "
                              "listing"),
              std::string::npos)
        << logged.log;
}

// A crontab that takes only the start of the new table is stopped before its input ends, so it
// installs nothing of it, and the run says the write failed.
TEST_F(CrontabSandboxTest, AWriteNotTakenWholeIsAFailure) {
    std::string rest;
    while (rest.size() < (size_t{1} << 20)) rest += "1 * * * * /bin/" + std::string(64, 'x') + "\n";
    Fake("a\n" + std::string(kStart) + "b\n" + kEnd + rest, 0, 0, "head -c 100");
    const Logged logged = Remove(SetupLog::kError);
    EXPECT_EQ(logged.result.exitCode, 1) << "no warning of the report";
    EXPECT_EQ(Calls(), "-l -u root\n- -u root\n");
    EXPECT_NE(logged.log.find("Failed to run /usr/bin/crontab - -u root: status -1"),
              std::string::npos)
        << logged.log;
    EXPECT_NE(logged.log.find("was stopped"), std::string::npos) << logged.log;
}

}  // namespace
