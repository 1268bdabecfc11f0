/*
 * Checks how BuildPoptContext turns argument vectors into the values in Options, and what it
 * prints or throws when it cannot. Parsing happens in a child process, because popt may end the
 * process for help and because the option values are static and would carry over from one case to
 * the next. Parse feeds its vectors one after another to the same child and then lets a check read
 * Options there, while the parent judges the exit code and the captured output. The archive and
 * bare builds compile different tests, and the SubstituteTexts test belongs to both.
 */
#include "setup/command_line_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/language.h"
#include "core/library_loader.h"
#include "files/resource.h"
#include "setup/installer_error.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

// The program carries the setup tests' archive ("locales" en,de,ru and a German catalogue with
// one help text) unless built as the bare variant, which has no archive at all.

namespace {

namespace fs = std::filesystem;
using TestSupport::ChildOptions;
using TestSupport::ChildResult;
using TestSupport::RunInChild;

// Parses each vector in turn, as main does for the options file and the command line; the exit
// code of the child is 100 + the code of an ExitError, else what check returns.
[[maybe_unused]] ChildResult Parse(
    const std::vector<std::vector<std::string>>& vectors,
    const std::function<int()>& check = [] { return 0; }, const ChildOptions& options = {}) {
    return RunInChild(
        [&] {
            // 98 stands for a popt library that cannot be loaded. It lies apart from 0 and from
            // the codes above 100, so it cannot pass for a parse result.
            if (!Common::try_load("libpopt.so.0")) return 98;
            for (const std::vector<std::string>& vector : vectors) {
                // argv needs writable characters, so each vector is copied. The copy is gone
                // before check runs, so a text option read there must not point into it.
                std::vector<std::string> copy = vector;
                std::vector<char*> argv;
                for (std::string& a : copy) argv.push_back(a.data());
                // The closing null is not counted: the count passed below comes from copy, not
                // from argv.
                argv.push_back(nullptr);
                try {
                    BuildPoptContext(static_cast<int>(copy.size()), argv.data());
                } catch (const ExitError& exit) {
                    // An ExitError with code 1 comes back as 101. The vectors after the failing
                    // one and check itself are then skipped.
                    return 100 + exit.Code();
                }
            }
            return check();
        },
        options);
}

// The help text with popt's line breaks and indentation joined into single blanks.
std::string Flowed(const std::string& text) {
    std::string flowed;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        // A blank is added only after a non-blank, so leading blanks vanish, a run shrinks to one
        // and a trailing run leaves one: "\n  a\n   b\n" becomes "a b ".
        if (!blank || (!flowed.empty() && flowed.back() != ' ')) flowed.push_back(blank ? ' ' : c);
    }
    return flowed;
}

// Building a std::string from null is undefined, so an unset option gets a visible text, which
// also keeps it apart from an empty value.
[[maybe_unused]] std::string Text(const char* value) {
    return value ? value : "<null>";
}

#ifndef OPTIONS_WITHOUT_ARCHIVE

TEST(CommandLineOptionsTest, TheCommandLineWinsOverTheOptionsFile) {
    // --login and --token stand in both vectors and the later one wins; --tmp-dir and --auto stand
    // only in the first and must survive the second parse.
    const ChildResult result = Parse(
        {{"agentsetup", "--login", "file-user", "--tmp-dir", "/file/tmp", "--auto", "--token=t1"},
         {"/opt/agentsetup", "--login=cmd-user", "-t", "--token", "t2"}},
        [] {
            EXPECT_EQ(Text(Options::Login), "cmd-user");
            EXPECT_EQ(Text(Options::TmpDir), "/file/tmp");
            EXPECT_EQ(Text(Options::Token), "t2");
            EXPECT_EQ(Options::Auto, 1);
            EXPECT_EQ(Options::Strict, 1);
            EXPECT_EQ(Options::Uninstall, 0);
            return 0;
        });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

TEST(CommandLineOptionsTest, ValuesOfSingleVectors) {
    struct Case {
        std::vector<std::string> args;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {{"--purge"}, [] { EXPECT_EQ(Options::Uninstall, 1); }},
        {{"-u", "--no-purge"}, [] { EXPECT_EQ(Options::Uninstall + Options::NoPurge, 2); }},
        {{"--http-proxy-port", "0"}, [] { EXPECT_EQ(Options::HttpProxyPort, 0); }},
        {{"--http-proxy-port", "65535"}, [] { EXPECT_EQ(Options::HttpProxyPort, 65535); }},
        {{"--port=1"}, [] { EXPECT_EQ(Text(Options::Port), "1"); }},
        {{"-p", "65535"}, [] { EXPECT_EQ(Text(Options::Port), "65535"); }},
        {{"--http-proxy-port=8080", "--http-proxy-host", "proxy"},
         [] {
             EXPECT_EQ(Options::HttpProxyPort, 8080);
             EXPECT_EQ(Text(Options::HttpProxyHost), "proxy");
         }},
        {{"-B", "/bundle", "--fips-mode", "1", "-dM"},
         [] {
             EXPECT_EQ(Text(Options::PackagesBundle), "/bundle");
             EXPECT_EQ(Options::FipsMode, 1);
             // "-dM" is two short flags in one argument; the sum is 2 when both are set to 1.
             EXPECT_EQ(Options::Debug + Options::Dms, 2);
         }},
        {{"--nodeps", "--skip-qms-version-check"},
         [] { EXPECT_EQ(Options::NoDeps + Options::SkipQmsVersionCheck, 2); }},
        {{"-awsecret", "-ifeature1,feature2"},
         [] {
             // In "-awsecret" the flag a takes no value, so w follows in the same argument and
             // takes the rest, "secret". The comma in the -i value is kept as plain text.
             EXPECT_EQ(Text(Options::Password), "secret");
             EXPECT_EQ(Text(Options::Id), "feature1,feature2");
         }},
        {{}, [] { EXPECT_EQ(Text(Options::Login) + Text(Options::TmpDir), "<null><null>"); }},
    };
    for (const Case& c : cases) {
        // The first element is the program name and is not parsed as an option, so the empty case
        // still passes a valid vector.
        std::vector<std::string> args = {"agentsetup"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildResult result = Parse({args}, [&] {
            c.check();
            return 0;
        });
        // The case with no arguments has no first element to name, hence the test for empty.
        EXPECT_EQ(result.exitCode, 0) << (c.args.empty() ? "" : c.args[0]) << result.err;
    }
}

// A re-run keeps the machine's FIPS choice unless the option says one: "not given" and
// "--fips-mode=0" must stay apart, in the options file and on the command line.
TEST(CommandLineOptionsTest, TheFipsOptionIsKnownAsGivenWhereverItStands) {
    struct Case {
        std::vector<std::vector<std::string>> vectors;
        // The value alone cannot tell the first two cases apart, since both end with 0. The fourth
        // case shows that a later vector without the option must not reset this to false.
        bool given;
        int value;
    };
    const std::vector<Case> cases = {
        {{{"agentsetup", "--auto"}}, false, 0},
        {{{"agentsetup", "--fips-mode=0"}}, true, 0},
        {{{"agentsetup", "--fips-mode", "1"}}, true, 1},
        {{{"agentsetup", "--fips-mode=1"}, {"agentsetup", "--auto"}}, true, 1},
        {{{"agentsetup", "--auto"}, {"agentsetup", "--fips-mode=0"}}, true, 0},
        {{{"agentsetup", "--fips-mode=1"}, {"agentsetup", "--fips-mode=0"}}, true, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const ChildResult result = Parse(c.vectors, [&] {
            EXPECT_EQ(Options::FipsModeGiven, c.given) << "case " << i;
            EXPECT_EQ(Options::FipsMode, c.value) << "case " << i;
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << "case " << i << result.err;
    }
}

TEST(CommandLineOptionsTest, ABadCommandLineIsAFailedRun) {
    struct Case {
        std::vector<std::string> args;
        std::string stderrStart;
    };
    // The two ports differ in range: --port refuses 0, while --http-proxy-port accepts it, as the
    // single-vector cases show; both end at 65535. The whole text has to be a number, so "80x", "
    // 7780" and an empty value are refused. The first case also shows that the message carries the
    // program's base name, not its path.
    const std::vector<Case> cases = {
        {{"/usr/local/bin/agentsetup", "--bogus"},
         "agentsetup: Invalid argument '--bogus': unknown option\n"},
        {{"./agentsetup", "--auto", "left-over"}, "agentsetup: Invalid argument 'left-over'\n"},
        {{"agentsetup", "--http-proxy-port", "eighty"},
         "agentsetup: Invalid argument 'eighty': invalid numeric value\n"},
        {{"agentsetup", "--login"}, "agentsetup: Invalid argument '--login': missing argument\n"},
        {{"agentsetup", "--http-proxy-port=-5"},
         "agentsetup: Invalid argument '-5': invalid numeric value\n"},
        {{"agentsetup", "--http-proxy-host", "p", "--http-proxy-port", "65536"},
         "agentsetup: Invalid argument '65536': invalid numeric value\n"},
        // The agent's server port is a text option, but a TCP port all the same.
        {{"agentsetup", "--port=99999"}, "agentsetup: Invalid argument '99999': invalid numeric value\n"},
        {{"agentsetup", "-p", "0"}, "agentsetup: Invalid argument '0': invalid numeric value\n"},
        {{"agentsetup", "--port", "65536"},
         "agentsetup: Invalid argument '65536': invalid numeric value\n"},
        {{"agentsetup", "--port=80x"}, "agentsetup: Invalid argument '80x': invalid numeric value\n"},
        {{"agentsetup", "--port="}, "agentsetup: Invalid argument '': invalid numeric value\n"},
        {{"agentsetup", "--port= 7780"},
         "agentsetup: Invalid argument ' 7780': invalid numeric value\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ChildResult result = Parse({c.args});
        // 101 is 100 plus the ExitError code 1.
        EXPECT_EQ(result.exitCode, 101);
        // rfind with position 0 tries only the start of the text, so this asks whether the output
        // begins with the expected message.
        EXPECT_EQ(result.err.rfind(c.stderrStart, 0), 0u) << result.err;
        // The usage goes to standard output and the error message to standard error, so each is
        // checked in its own stream.
        EXPECT_EQ(result.out.rfind("Usage: agentsetup", 0), 0u) << result.out;
    }
}

TEST(CommandLineOptionsTest, HelpShowsTheLanguagesTextsAndNoHiddenOption) {
    ChildResult result = RunInChild([] {
        if (!Common::try_load("libpopt.so.0")) return 98;
        // The language has to be set before BuildPoptContext, because popt prints the help within
        // that call. Parse offers no step at that point, so this test starts its own child.
        Common::SetLanguage("de");
        char program[] = "agentsetup";
        char help[] = "--help";
        char* argv[] = {program, help, nullptr};
        BuildPoptContext(2, argv);
        return 97;  // not reached: popt ends the process
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string help = Flowed(result.out);
    // Only the first text is German: the catalogue holds a single help text, and the others fall
    // back to English. The search runs on the joined text, since popt may break a phrase across
    // lines.
    for (const char* shown :
         {"automatische (unbeaufsichtigte) Installation", "show version information",
          "--tmp-dir=STRING", "force language, available languages:en,de,ru",
          "Help options:", "--usage"})
        EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << result.out;
    for (const char* hidden :
         {"force-system-rpm-db", "auto-update", "remote-install", "skip-qms-version-check",
          "qms-address", "qms-login", "qms-password", "--dms"})
        EXPECT_EQ(result.out.find(hidden), std::string::npos) << hidden;

    // Exit code 0 proves little here, as Parse's default check returns 0 too; the usage text below
    // shows that popt handled the option.
    result = Parse({{"agentsetup", "--usage"}});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.rfind("Usage: agentsetup", 0), 0u) << result.out;
}

TEST(CommandLineOptionsTest, PoptConfigurationFilesAreNotRead) {
    TestSupport::ScratchDir home("setup-home");
    // This file appears only if the script is run, which makes a started command visible to the
    // parent.
    const std::string marker = home.Path() + "/ran";
    const std::string script = home.Write("evil.sh", "#!/bin/sh\ntouch " + marker + "\n", 0755);
    // If popt read this file, --evil would start the script and --nice would be replaced by
    // --auto. Both must stay unknown options instead.
    home.Write(".popt", "agentsetup exec --evil " + script + "\nagentsetup alias --nice --auto\n",
               0644);
    ChildOptions options;
    // popt looks for .popt in the directory HOME names, so the child gets the scratch directory as
    // its home.
    options.env = {{"HOME", home.Path()}};
    ChildResult result = Parse(
        {{"agentsetup", "--evil"}}, [] { return 0; }, options);
    EXPECT_EQ(result.exitCode, 101);
    EXPECT_EQ(result.err.rfind("agentsetup: Invalid argument '--evil'", 0), 0u) << result.err;
    result = Parse(
        {{"agentsetup", "--nice"}}, [] { return 0; }, options);
    EXPECT_EQ(result.exitCode, 101);
    EXPECT_FALSE(fs::exists(marker));
}

#else

TEST(CommandLineOptionsBareTest, WithoutLocalesNoLanguagesAreAvailable) {
    const ChildResult result = RunInChild([] {
        if (!Common::try_load("libpopt.so.0")) return 98;
        // The rest of the test means something only if this build really has no archive.
        EXPECT_EQ(GetResourceArchive(), nullptr);
        char program[] = "agentsetup";
        char help[] = "--help";
        char* argv[] = {program, help, nullptr};
        BuildPoptContext(2, argv);
        return 97;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // With an archive the same help line ends in the language list, such as "available
    // languages:en,de,ru".
    EXPECT_NE(Flowed(result.out).find("force language, no languages available"), std::string::npos)
        << result.out;
}

#endif

TEST(CommandLineOptionsTest, SubstituteTextsFillsUpToThreeTexts) {
    EXPECT_EQ(SubstituteTexts("{0}: {1} ({2})", "a", "b", "c"), "a: b (c)");
    // A null text and one left out both fill in as empty, so {1} and {2} vanish but the blanks and
    // brackets around them stay. Below, {3} is beyond the three texts and is left as written.
    EXPECT_EQ(SubstituteTexts("{0}: {1} ({2})", "a", nullptr), "a:  ()");
    EXPECT_EQ(SubstituteTexts("{2}{1}{0}{3}", "x", "y", "z"), "zyx{3}");
}

}  // namespace
