// RunFipsInstall in scratch directories; the switch of the product's module directories and
// the registry value (FipsSwitchTest) only in the sandbox.

#include "setup/fips_mode.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/text_conversion.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/installer_error.h"
#include "setup/log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

#ifndef FAKES_DIR
#error FAKES_DIR must name tests/fakes
#endif
#ifndef CONFIG_DIR
#error CONFIG_DIR must name resources/setup
#endif

namespace {

namespace fs = std::filesystem;
using TestSupport::ExpectCleanChild;

// FAKES_DIR is a string literal from the build, joined with the name at compile time.
constexpr char kFakeOpenssl[] = FAKES_DIR "/openssl";
// The number is that of Fips::kFipsInstallFailedCode, written out so that a change of the text
// users see is noticed.
constexpr char kFailedText[] = "Failed to initialize fips mode. Return code: 50987009";

// A file that does not exist reads as "". Calls() relies on that: as long as the fake program has
// not run, there is no log.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final line end adds no empty entry: "a\nb\n" gives two lines and "" gives none, so the size of
// the result is the number of logged calls.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TestSupport::ChildOptions Env(
    std::vector<std::pair<std::string, std::optional<std::string>>> variables) {
    TestSupport::ChildOptions options;
    options.env = std::move(variables);
    return options;
}

// Places the openssl program (a link to it) and a provider module in the directory.
void PlaceProgram(const std::string& dir, const std::string& program) {
    // The old link goes first because create_symlink throws when the name is taken; that lets a
    // test swap the program of a directory already prepared. Removing the link does not touch the
    // program behind it. The module is plain text, which the fake accepts and the real openssl
    // cannot load.
    fs::create_directories(dir);
    fs::remove(dir + "/openssl");
    fs::create_symlink(program, dir + "/openssl");
    std::ofstream(dir + "/fips.so") << "not a shared object\n";
}

// The expected command line of the directory.
std::u16string CommandOf(const std::string& dir) {
    // Program, module and output are each quoted with the full directory. The tests compare this
    // with the command that RunFipsInstall hands back, so quotes and blanks count.
    return Common::ConvertFromUtf8("\"" + dir + "/openssl\" fipsinstall -module \"" + dir +
                                   "/fips.so\" -out \"" + dir + "/fipsmodule.cnf\"");
}

// The first call checks what is handed back, the second that the places for it are optional. The
// log then has to show the same call twice.
TEST(RunFipsInstallTest, RunsTheDirectorysProgramThereWithThreeQuotedPaths) {
    TestSupport::ScratchDir scratch("fips");
    // A blank in the path: the quotes keep each path one argument.
    const std::string dir = scratch.Path() + "/module dir";
    PlaceProgram(dir, kFakeOpenssl);
    const std::string log = scratch.Path() + "/calls";
    ExpectCleanChild(
        [&] {
            std::u16string command;
            // Starts at a value the fake does not return, so the 0 below must have been stored by
            // the call.
            int32_t status = -1;
            std::string output;
            RunFipsInstall(Common::ConvertFromUtf8(dir), &command, &status, &output);
            EXPECT_TRUE(command == CommandOf(dir)) << Common::ConvertToUtf8(command);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(output, "INSTALL PASSED\n");
            // No place given: the run is the same.
            RunFipsInstall(Common::ConvertFromUtf8(dir));
        },
        Env({{"FAKE_OPENSSL_LOG", log}}));
    // The logged line begins with the directory and puts each argument in angle brackets. The
    // blank of "module dir" inside one pair shows that the path was not split.
    const std::string call = dir + " <fipsinstall> <-module> <" + dir + "/fips.so> <-out> <" +
                             dir + "/fipsmodule.cnf>";
    EXPECT_EQ(Lines(ReadText(log)), (std::vector<std::string>{call, call}));
    // The section fips_sect in the written file is the one that the configuration's "fips =
    // fips_sect" refers to.
    EXPECT_NE(ReadText(dir + "/fipsmodule.cnf").find("[fips_sect]"), std::string::npos);
}

// A program that ran and failed reports twice: the caller's variables are filled before the error
// is thrown, and the error carries the same command, status and output as named fields.
TEST(RunFipsInstallTest, AFailingProgramHandsBackItsRunAndThrowsTheFipsError) {
    TestSupport::ScratchDir scratch("fips");
    const std::string dir = scratch.Path() + "/fake";
    PlaceProgram(dir, kFakeOpenssl);
    ExpectCleanChild(
        [&] {
            std::u16string command;
            int32_t status = -1;
            std::string output;
            try {
                RunFipsInstall(Common::ConvertFromUtf8(dir), &command, &status, &output);
                // Reached only when nothing was thrown; without it a call that wrongly succeeds
                // would pass, as the checks stand in the handler.
                ADD_FAILURE() << "no error";
            } catch (const Common::Error& error) {
                EXPECT_EQ(error.Code(), Fips::kFipsInstallFailedCode);
                EXPECT_STREQ(error.FieldNames(), "command,result,output,$module");
                EXPECT_TRUE(error.Text() == u"The installation of the FIPS provider failed.");
                EXPECT_TRUE(error.WideParam("command") == CommandOf(dir));
                // The status is stored in the error as an unsigned number, while the caller's
                // variable is signed.
                EXPECT_EQ(error.NumberParam("result"), 1u);
                EXPECT_STREQ(error.StringParam("output"), "provider check failed\n");
                EXPECT_STREQ(error.StringParam("$module"), Common::kModuleTag);
                ASSERT_NE(error.Record(), nullptr);
                EXPECT_STREQ(error.Record()->location.file,
                             "install/openssl/fips_install/impl/run_fips_install");
                EXPECT_STREQ(error.Record()->location.function, "RunFipsInstall");
            }
            // Checked after the handler: the values must have survived the exception.
            EXPECT_TRUE(command == CommandOf(dir));
            EXPECT_EQ(status, 1);
            EXPECT_EQ(output, "provider check failed\n");
        },
        Env({{"FAKE_OPENSSL_STATUS", "1"}, {"FAKE_OPENSSL_OUTPUT", "provider check failed\n"}}));
}

TEST(RunFipsInstallTest, RealOpensslWithABogusModuleGivesItsStatusAndOutput) {
    TestSupport::ScratchDir scratch("fips");
    const std::string dir = scratch.Path() + "/real";
    PlaceProgram(dir, "/usr/bin/openssl");
    // Runs without the variables of the fake program, since status and text here come from openssl
    // itself.
    ExpectCleanChild([&] {
        try {
            RunFipsInstall(Common::ConvertFromUtf8(dir));
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.Code(), 50987009u);
            EXPECT_EQ(error.NumberParam("result"), 1u);
            const std::string output = error.StringParam("output");
            // Standard error is joined to the captured output.
            EXPECT_NE(output.find("INSTALL FAILED"), std::string::npos) << output;
            // The path in the message shows that openssl tried the module of this directory and
            // not one installed elsewhere.
            EXPECT_NE(output.find(dir + "/fips.so"), std::string::npos) << output;
        }
    });
    // A failed run must not leave a module configuration behind that a later start could include.
    EXPECT_FALSE(fs::exists(dir + "/fipsmodule.cnf"));
}

// The directory does not exist, so no program runs at all. That has to be told apart from a
// program that ran and failed: the error has another code, and the caller's string is not written.
TEST(RunFipsInstallTest, AProgramThatCannotStartThrowsTheChildProcessError) {
    TestSupport::ScratchDir scratch("fips");
    ExpectCleanChild([&] {
        std::u16string command = u"untouched";
        try {
            RunFipsInstall(Common::ConvertFromUtf8(scratch.Path() + "/missing"), &command);
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_NE(error.Code(), Fips::kFipsInstallFailedCode);
        }
        EXPECT_TRUE(command == u"untouched");
    });
}

// The non-FIPS configuration is tried with the real openssl, the FIPS one is only searched for its
// lines. The variable in front of the command applies to that command alone and leaves the test's
// environment as it is.
TEST(FipsConfigurationTest, TheNonFipsVariantActivatesTheDefaultProviderOfRealOpenssl) {
    const std::string command = "OPENSSL_CONF=" CONFIG_DIR
                                "/openssl_nofips.cnf openssl list -providers 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    // Reads until the command has closed its output. pclose then waits for it to end and returns
    // its status, with 0 meaning success.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << out;
    EXPECT_NE(out.find("OpenSSL Default Provider"), std::string::npos) << out;
    EXPECT_NE(out.find("status: active"), std::string::npos) << out;
    // The FIPS variant asks for the fips and base providers and FIPS algorithms only.
    const std::string fips = ReadText(CONFIG_DIR "/openssl_fips.cnf");
    for (const char* line : {".include fipsmodule.cnf", "fips = fips_sect", "base = base_sect",
                             "default_properties = fips=yes"})
        EXPECT_NE(fips.find(line), std::string::npos) << line;
}

// ---- the switch, in the sandbox ----

class FipsSwitchTest : public testing::Test {
  protected:
    void SetUp() override {
        // Must stay the first statement: a failed ASSERT leaves SetUp before anything is deleted,
        // and the test body is then not run.
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
            << "writes /usr/lib/Veltrano, /opt/veltrano and /etc/Veltrano: run it in the sandbox";
        fs::remove_all("/etc/Veltrano");
        fs::remove_all("/usr/lib/Veltrano");
        fs::remove_all("/opt/veltrano");
        // Each module directory gets the fake program, a module and both variants, but no
        // openssl.cnf. A test that needs an earlier link creates it itself.
        for (const char* dir : Fips::kFipsModuleDirs) {
            PlaceProgram(dir, kFakeOpenssl);
            for (const char* variant : {"openssl_fips.cnf", "openssl_nofips.cnf"})
                fs::copy_file(std::string(CONFIG_DIR) + "/" + variant,
                              std::string(dir) + "/" + variant);
        }
        // The log lies outside the product directories in a scratch directory that belongs to the
        // single test, so calls of other tests do not count.
        options_.env = {{"FAKE_OPENSSL_LOG", calls_.Path() + "/calls"}};
    }

    // Where the directory's "openssl.cnf" points, "" when it is no link.
    static std::string LinkOf(const std::string& dir) {
        // With the error_code a missing file or an ordinary one gives "" instead of an exception.
        // The link's text is returned as stored, whether or not its target exists.
        std::error_code error;
        const fs::path target = fs::read_symlink(dir + "/openssl.cnf", error);
        return error ? std::string() : target.string();
    }

    static std::string Flag() {
        std::u16string text;
        if (!Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, Fips::kGlobalKey,
                                       Fips::kFipsValueName, text)
                 .IsSuccess())
            return "<none>";
        return Common::ConvertToUtf8(text);
    }

    std::vector<std::string> Calls() const { return Lines(ReadText(calls_.Path() + "/calls")); }

    TestSupport::ScratchDir calls_{"fips-calls"};
    TestSupport::ChildOptions options_;
};

TEST_F(FipsSwitchTest, WithoutFipsModeTheLinksPointToTheNonFipsVariantAndNothingRuns) {
    // A directory switched to FIPS earlier is switched back.
    fs::create_symlink("/usr/lib/Veltrano/APL/openssl_fips.cnf",
                       "/usr/lib/Veltrano/APL/openssl.cnf");
    ExpectCleanChild(
        [] {
            // A foreign value set beforehand shows that EnableFipsMode replaces the variable. It
            // is set in the child, so the test's own environment stays unchanged.
            setenv("LD_LIBRARY_PATH", "/somewhere/else", 1);
            SetupTest::LogCapture log;
            EnableFipsMode(false);
            EXPECT_STREQ(std::getenv("LD_LIBRARY_PATH"), "/usr/lib/Veltrano/system_libs/8.2.1");
        },
        options_);
    // The directory that pointed to the FIPS variant is among these, so an existing link has to be
    // replaced and not merely a missing one created.
    for (const char* dir : Fips::kFipsModuleDirs)
        EXPECT_EQ(LinkOf(dir), std::string(dir) + "/openssl_nofips.cnf") << dir;
    // Switching to the non-FIPS variant is a matter of links alone; no openssl program may be
    // started for it.
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(Flag(), "0");
}

// Three traces of the switch are checked: the log in the child, then links and module files, and
// last the recorded value.
TEST_F(FipsSwitchTest, FipsModeRunsEachDirectorysProgramAndRecordsTheChoice) {
    ExpectCleanChild(
        [] {
            SetupTest::LogCapture log;
            EnableFipsMode(true);
            const std::string text = log.Text();
            for (const char* dir : Fips::kFipsModuleDirs) {
                const std::string d = dir;
                EXPECT_NE(text.find("FIPS mode has enabled successfully for module \"" + d +
                                    "\"."),
                          std::string::npos)
                    << d;
                // The log puts quotes around a command that itself starts with one, hence the two
                // quotes after "Command: ". The output keeps its line end in front of the closing
                // quote.
                EXPECT_NE(text.find("Command: \"\"" + d + "/openssl\" fipsinstall -module \"" +
                                    d + "/fips.so\" -out \"" + d +
                                    "/fipsmodule.cnf\"\" was executed with result: \"0\". "
                                    "Output: \"INSTALL PASSED\n\"."),
                          std::string::npos)
                    << text;
            }
        },
        options_);
    // Filled in the order of kFipsModuleDirs and compared as a whole, so the order of the runs is
    // checked along with their number.
    std::vector<std::string> expected;
    for (const char* dir : Fips::kFipsModuleDirs) {
        const std::string d = dir;
        EXPECT_EQ(LinkOf(d), d + "/openssl_fips.cnf");
        EXPECT_TRUE(fs::exists(d + "/fipsmodule.cnf"));
        expected.push_back(d + " <fipsinstall> <-module> <" + d + "/fips.so> <-out> <" + d +
                           "/fipsmodule.cnf>");
    }
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(Flag(), "1");
}

// The directories are handled in order. The first has been switched when the second fails, and the
// others are not reached, so four directories end up in three different states.
TEST_F(FipsSwitchTest, AFailingDirectoryLosesItsLinkAndStopsTheSwitch) {
    // The second directory holds the real openssl with a module that is no provider.
    PlaceProgram(Fips::kFipsModuleDirs[1], "/usr/bin/openssl");
    // Links from an earlier run, so that an untouched directory can be told from one whose link
    // was removed.
    for (const char* dir : {Fips::kFipsModuleDirs[2], Fips::kFipsModuleDirs[3]})
        fs::create_symlink(std::string(dir) + "/openssl_nofips.cnf",
                           std::string(dir) + "/openssl.cnf");
    ExpectCleanChild(
        [] {
            SetupTest::LogCapture log;
            try {
                EnableFipsMode(true);
                ADD_FAILURE() << "no error";
            } catch (const FatalError& error) {
                // The thrown text carries the code of the FIPS error, whereas the details of the
                // failed run are found in the log.
                EXPECT_STREQ(error.Description(), kFailedText);
            }
            const std::string text = log.Text();
            EXPECT_NE(text.find("An attempt to enable FIPS mode for the module "
                                "\"/usr/lib/Veltrano/APL\" has failed."),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("Error was thrown from RunFipsInstall:\n"), std::string::npos);
            EXPECT_NE(text.find("The installation of the FIPS provider failed."),
                      std::string::npos)
                << text;
        },
        options_);
    EXPECT_EQ(LinkOf(Fips::kFipsModuleDirs[0]),
              std::string(Fips::kFipsModuleDirs[0]) + "/openssl_fips.cnf");
    // symlink_status looks at the name itself. A plain exists() would follow a link and also
    // report false for one whose target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(std::string(Fips::kFipsModuleDirs[1]) +
                                               "/openssl.cnf")));
    for (const char* dir : {Fips::kFipsModuleDirs[2], Fips::kFipsModuleDirs[3]})
        EXPECT_EQ(LinkOf(dir), std::string(dir) + "/openssl_nofips.cnf") << dir;
    // The one logged call is the first directory's; the second ran the real openssl, which does
    // not write this log.
    EXPECT_EQ(Calls().size(), 1u);
    // The choice is recorded only after the directories are done, so a switch that stops halfway
    // leaves no value.
    EXPECT_EQ(Flag(), "<none>");
}

// A directory whose link cannot be switched keeps its old configuration: the run says so in a
// warning, in either mode, and goes on with the others.
TEST_F(FipsSwitchTest, ALinkThatCannotBeSwitchedIsAWarning) {
    const std::string dir = Fips::kFipsModuleDirs[1];
    // A directory with something in it occupies the link's name, and a plain remove does not
    // delete it.
    fs::create_directories(dir + "/openssl.cnf/held");
    for (const bool enable : {false, true}) {
        SCOPED_TRACE(enable);
        // A child for each mode: the warnings are kept in the FileReport object, so one from the
        // first round would otherwise satisfy the check in the second.
        ExpectCleanChild(
            [&] {
                SetupTest::LogCapture log;
                EnableFipsMode(enable);
                EXPECT_TRUE(FileReport::Instance().HasWarnings());
                const std::string variant = enable ? "openssl_fips.cnf" : "openssl_nofips.cnf";
                EXPECT_NE(log.Text().find("Failed to point " + dir + "/openssl.cnf to " + variant),
                          std::string::npos)
                    << log.Text();
            },
            options_);
        // The obstacle and its contents must survive; the switch may not clear the way by deleting
        // a tree.
        EXPECT_TRUE(fs::is_directory(dir + "/openssl.cnf/held"));
        // The last directory comes after the blocked one, so its link shows that the loop went on.
        EXPECT_EQ(LinkOf(Fips::kFipsModuleDirs[3]), std::string(Fips::kFipsModuleDirs[3]) +
                                                        (enable ? "/openssl_fips.cnf"
                                                                : "/openssl_nofips.cnf"));
        // A warning does not hold back the record: the value follows the requested mode in both
        // rounds.
        EXPECT_EQ(Flag(), enable ? "1" : "0");
    }
}

TEST_F(FipsSwitchTest, AMissingDirectoryStopsOnlyFipsMode) {
    // The third directory, so there are two before it and at least one behind it to compare.
    fs::remove_all(Fips::kFipsModuleDirs[2]);
    ExpectCleanChild(
        [] {
            SetupTest::LogCapture log;
            EnableFipsMode(false);
            // Nothing there to switch: no warning.
            EXPECT_FALSE(FileReport::Instance().HasWarnings());
        },
        options_);
    EXPECT_EQ(Flag(), "0");
    EXPECT_EQ(LinkOf(Fips::kFipsModuleDirs[3]),
              std::string(Fips::kFipsModuleDirs[3]) + "/openssl_nofips.cnf");

    ExpectCleanChild(
        [] {
            SetupTest::LogCapture log;
            try {
                // Here the missing directory is fatal, because its program has to be run and
                // cannot be started.
                EnableFipsMode(true);
                ADD_FAILURE() << "no error";
            } catch (const FatalError& error) {
                // The child-process layer's code, not the FIPS error's.
                EXPECT_EQ(std::string(error.Description()).rfind(
                              "Failed to initialize fips mode. Return code: ", 0),
                          0u);
                // The same opening words but another number, as this failure comes from starting
                // the program and not from its result.
                EXPECT_STRNE(error.Description(), kFailedText);
            }
        },
        options_);
    // The calls of the first two directories; the run without FIPS mode before it added none.
    EXPECT_EQ(Calls().size(), 2u);
    // Still the value recorded by the first run, since the failed switch did not get as far as
    // writing.
    EXPECT_EQ(Flag(), "0");
    EXPECT_EQ(LinkOf(Fips::kFipsModuleDirs[3]),
              std::string(Fips::kFipsModuleDirs[3]) + "/openssl_nofips.cnf");
}

// A read-only /etc: a choice that must be written fails the switch after all links; the choice
// the machine already records needs no write, and a re-run that asks nothing new goes on.
TEST_F(FipsSwitchTest, AFailedRegistryWriteStopsAfterAllLinks) {
    // The cast gives the list one element type; a bare nullptr next to string literals would not
    // let the compiler deduce it.
    for (const char* recorded : {static_cast<const char*>(nullptr), "1", "0"}) {
        SCOPED_TRACE(recorded ? recorded : "<none>");
        fs::remove_all("/etc/Veltrano");
        fs::create_directories("/etc/Veltrano");
        // The value has to be stored now, while the directory can still be written.
        if (recorded) {
            ASSERT_TRUE(Common::WriteRegistryValue(
                            Common::HKEY_LOCAL_MACHINE, Fips::kGlobalKey, Fips::kFipsValueName,
                            Common::TString(Common::ConvertFromUtf8(recorded)))
                            .IsSuccess());
        }
        // The call below asks for "0". With no value or with "1" a write is needed and fails; with
        // "0" already recorded nothing has to be written and the switch succeeds.
        const bool fails = recorded == nullptr || std::string(recorded) != "0";
        ExpectCleanChild(
            [&] {
                const char* hives = "/etc/Veltrano";
                // Two steps are needed: a bind mount ignores the read-only flag when it is
                // created, so the directory is first mounted onto itself and then remounted
                // read-only.
                ASSERT_EQ(mount(hives, hives, nullptr, MS_BIND, nullptr), 0);
                ASSERT_EQ(
                    mount(nullptr, hives, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
                SetupTest::LogCapture log;
                try {
                    EnableFipsMode(false);
                    EXPECT_FALSE(fails) << "no error";
                } catch (const FatalError& error) {
                    EXPECT_TRUE(fails) << error.Description();
                    const std::string text = error.Description();
                    EXPECT_EQ(text.rfind("Failed to initialize fips mode. Return code: ", 0), 0u);
                    // Which file and why, not the code alone.
                    EXPECT_NE(text.find("/etc/Veltrano/"), std::string::npos) << text;
                    EXPECT_NE(text.find("Read-only file system"), std::string::npos) << text;
                }
                // Undone in the success case and after a caught error alike, so that the next
                // round can delete and refill the directory.
                umount(hives);
            },
            options_);
        // The links come before the record, so they point to the new variant even in the rounds
        // where the write fails.
        for (const char* dir : Fips::kFipsModuleDirs)
            EXPECT_EQ(LinkOf(dir), std::string(dir) + "/openssl_nofips.cnf") << dir;
        // A failed write must leave the earlier value, or its absence, as it was.
        EXPECT_EQ(Flag(), recorded ? recorded : "<none>");
    }
}

// What an install switches to: the option when given, else the machine's recorded choice.
TEST_F(FipsSwitchTest, WithoutTheOptionTheRecordedChoiceHolds) {
    struct Case {
        const char* recorded;  // null: no value
        // Tells an option given as 0 apart from one not given: with "1" recorded, the first turns
        // FIPS mode off and the second leaves it on.
        bool given;
        int option;
        bool chosen;
    };
    // Without the option, "1" is the one recorded text here that means on; "0", "yes" and a
    // missing value mean off. With the option the recorded value plays no part.
    const Case cases[] = {
        {nullptr, false, 0, false}, {"1", false, 0, true}, {"0", false, 0, false},
        {"yes", false, 0, false},   {"1", true, 0, false}, {"0", true, 1, true},
        {nullptr, true, 1, true},
    };
    for (const Case& c : cases) {
        // Clears the value of the previous case, so that a null really means that nothing is
        // recorded.
        fs::remove_all("/etc/Veltrano");
        if (c.recorded) {
            ASSERT_TRUE(Common::WriteRegistryValue(
                            Common::HKEY_LOCAL_MACHINE, Fips::kGlobalKey, Fips::kFipsValueName,
                            Common::TString(Common::ConvertFromUtf8(c.recorded)))
                            .IsSuccess());
        }
        ExpectCleanChild(
            [&] {
                // The options are global state. Setting them in the child keeps them from leaking
                // into later cases and tests.
                Options::FipsModeGiven = c.given;
                Options::FipsMode = c.option;
                SetupTest::LogCapture log;
                EXPECT_EQ(ChosenFipsMode(), c.chosen)
                    << (c.recorded ? c.recorded : "<none>") << " given " << c.given;
            },
            options_);
    }
}

}  // namespace
