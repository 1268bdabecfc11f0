// The registration helpers with the recording fake RegisterAgent and veltpsh of tests/fakes
// installed where the product puts them (/usr/lib/Veltrano, /usr/sbin) and the options files in
// /var/run/Veltrano: everything but the pure readers runs only in the sandbox. The options and
// the certificate line are process-wide, so every case runs in a child.

#include "registration/register_helper.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/library_loader.h"
#include "registration/register_messages.h"
#include "setup/command_line_options.h"
#include "setup/installer_error.h"
#include "setup/registration_choices.h"
#include "setup/setup_log.h"
#include "setup/signal_exit.h"
#include "support/http_servers.h"
#include "support/run_in_child.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::ChildResult;
using TestSupport::RunInChild;

// Shared with the fake RegisterAgent: it appends a line to runs.log here for each run and takes
// its replies from answers.json.
constexpr char kFakeDir[] = "/var/lib/register-agent-fake";
// The fake veltpsh records its calls here; a missing file means that the DMS script was not
// started.
constexpr char kVeltpshLog[] = "/var/lib/veltpsh-fake.log";
// Where the helpers put their options files. Several tests end by checking that this directory is
// empty, so whatever a test leaves here would fail another.
constexpr char kOptionsDir[] = "/var/run/Veltrano";

// Pins which part of the tool's "status;JSON" output is shown to the user. A non-empty
// error_description wins; otherwise the deepest non-empty text along the suberror chain is taken.
// A 500 yields nothing even with a description, and JSON that is no object is returned as it
// stands. Output without a leading status is read as JSON from its start.
TEST(RegistrationErrorDetailsTest, RawOutputs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"500;{\"error_description\": \"boom\"}", ""},
        {"400;", ""},
        {"400;not json", ""},
        {"400;[1, 2]", "[1, 2]"},
        {"400;\"text\"", "\"text\""},
        {"400;{\"error_description\": \"bad token\", \"origin\": {\"text\": \"a\"}}", "bad token"},
        {"400;{\"error_description\": \"\", \"origin\": {\"text\": \"a\", \"suberror\": {\"text\": "
         "\"b\", \"suberror\": {\"text\": \"\"}}}}",
         "b"},
        {"400;{\"origin\": {\"text\": \"a\", \"suberror\": {\"text\": \"b\"}}}", "b"},
        {"400;{\"origin\": {\"text\": \"a\"}}", "a"},
        {"400;{\"other\": 1}", ""},
        {"{\"error_description\": \"no status\"}", "no status"},
    };
    // For the long nested case the description is empty, the chain reads "a", "b", "", and the
    // last text that is not empty is "b".
    for (const auto& [output, details] : cases) EXPECT_EQ(RegistrationErrorDetails(output), details) << output;
}

TEST(RegisterMessagesTest, Substitutions) {
    // Placeholder {0} takes the text and {1} the number; the quotes around them belong to the
    // message.
    EXPECT_EQ(SubstituteTextAndNumber("'{0}' port '{1}'", "host", 443), "'host' port '443'");
    // The wide text is UTF-16 and comes out as UTF-8, so U+00E4 turns into the two bytes C3 A4.
    // The number is 2^64 - 1, the largest that fits, which would show a conversion through a
    // signed or narrower type.
    EXPECT_EQ(SubstituteWideTextAndNumber("{0}:{1}", u"h\u00e4", 18446744073709551615ull),
              "h\xc3\xa4:18446744073709551615");
    // A null text counts as an empty one.
    EXPECT_EQ(SubstituteWideTextAndNumber("{0}:{1}", nullptr, 0), ":0");
    EXPECT_EQ(NumberToWideText(4294967295u), u"4294967295");
}

// ---- in the sandbox ----

struct ToolRun {
    std::vector<std::string> argv;
    // Path of the options file that followed "-f"; the tests use it to check that the file is gone
    // after the run.
    std::string file;
    // The file's text as the tool read it. It has to be recorded during the run, because the
    // helper removes the file afterwards.
    std::string content;
    // The file's permissions as octal text such as "0o600", also taken while the tool was running.
    std::string mode;
};

// One entry for each line of runs.log that parses, in the order of the runs. A missing log gives
// an empty list, so removing the file is enough to start counting afresh.
std::vector<ToolRun> Runs() {
    std::vector<ToolRun> runs;
    std::ifstream in(std::string(kFakeDir) + "/runs.log");
    std::string line;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(in, line)) {
        Json::Value record;
        if (!reader->parse(line.data(), line.data() + line.size(), &record, nullptr)) continue;
        ToolRun run;
        for (const Json::Value& arg : record["argv"]) run.argv.push_back(arg.asString());
        run.file = record["file"].asString();
        // The fake stores the content in base64 so that line ends and odd bytes survive in a
        // one-line record. The base64 alphabet has no single quote, so the text fits between the
        // quotes of the shell command.
        run.content = TestSupport::ShellOutput("printf %s '" + record["content"].asString() +
                                               "' | base64 -d");
        run.mode = record["mode"].asString();
        runs.push_back(run);
    }
    return runs;
}

// Scripts the fake's replies as an array with one object per run. When there are more runs than
// objects the last one stands for the rest: a single failing answer serves all 31 runs of the
// retry test. Without an answers.json the runs succeed. The stream is a temporary and closes at
// the end of the statement, so the file is complete before a tool can read it.
void Answers(const std::string& json) {
    std::ofstream(std::string(kFakeDir) + "/answers.json") << json;
}

// Returns the paths joined together, so "" means an empty directory and a failed comparison prints
// what was left behind. The directory must exist, which SetUp sees to, or the iterator throws.
std::string OptionsDirListing() {
    std::string names;
    for (const auto& entry : fs::directory_iterator(kOptionsDir)) names += entry.path().string();
    return names;
}

// Puts the fakes in the product's places and runs each case through InChild, so that options
// parsed for one case cannot show up in the next. The parent judges a case by its exit code and
// output, the runs the fake recorded and the setup log.
class RegisterHelperSandboxTest : public testing::Test {
  protected:
    void SetUp() override {
        // Has to stand before the first removal or copy: everything below it changes system
        // directories.
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
            << "writes /usr/lib/Veltrano, /usr/sbin and /var/run: run it in the sandbox";
        // Drops runs.log and answers.json together, so a test starts without runs and with a tool
        // that succeeds.
        fs::remove_all(kFakeDir);
        fs::create_directories(kFakeDir);
        fs::create_directories(kOptionsDir);
        fs::remove(kVeltpshLog);
        const fs::path tool = RegisterAgentPath();
        fs::create_directories(tool.parent_path());
        fs::copy_file(FAKES_DIR "/RegisterAgent", tool, fs::copy_options::overwrite_existing);
        fs::copy_file(FAKES_DIR "/veltpsh", "/usr/sbin/veltpsh",
                      fs::copy_options::overwrite_existing);
    }

    // Runs body in a child with the options of the vector parsed, the registration choices
    // applied, the setup log captured and the pauses skipped; the child's result.
    ChildResult InChild(const std::vector<std::string>& vector, const std::function<int()>& body) {
        // The exit code tells how far the child came: 98 when popt could not be loaded, 97 when
        // the choices on the command line were refused, otherwise what body returned. Tests return
        // 0 from body, so 97 and 98 cannot be mistaken for it.
        return RunInChild([&] {
            if (!Common::try_load("libpopt.so.0")) return 98;
            std::vector<std::string> copy = vector;
            // Option parsing skips the first element as the program name, so one has to be put in
            // front.
            copy.insert(copy.begin(), "agentsetup");
            std::vector<char*> argv;
            // The pointers refer to the strings inside copy, so copy must not grow or change from
            // here on, and it has to live as long as the options are read, which is until this
            // lambda returns.
            for (std::string& a : copy) argv.push_back(a.data());
            // The terminating null is part of the array but not of the count, which is taken from
            // copy.
            argv.push_back(nullptr);
            BuildPoptContext(static_cast<int>(copy.size()), argv.data());
            try {
                ApplyRegistrationChoices();
            } catch (const FatalError& error) {
                // Goes to standard output, where the test finds it in result.out.
                std::printf("%s\n", error.Description());
                return 97;
            }
            // Opened for appending: the log gathers the text of several children, and of earlier
            // tests too. A check that a text is missing therefore covers the earlier children as
            // well, and a test that needs a log of its own removes the file first.
            FILE* log = std::fopen(logPath_.c_str(), "a");
            SetupLog::SetUnbuffered(log);
            // Replaces the pause between attempts; without this the tests that go through all 31
            // attempts would have to sit through each pause.
            SetRegistrationSleeper([](unsigned) {});
            const int result = body();
            // Detach the log before the stream is closed, or a later log line would be written to
            // a closed FILE.
            SetupLog::SetUnbuffered(nullptr);
            std::fclose(log);
            return result;
        });
    }

    std::string SetupLogText() const { return TestSupport::ReadAll(logPath_); }

    std::string logPath_ = "/var/lib/register-test-setup.log";
};

TEST_F(RegisterHelperSandboxTest, ChoiceOfTheHelper) {
    struct Case {
        std::vector<std::string> argv;
        const char* helper;
    };
    // A token decides for the token helper whatever else is given. A server address alone means
    // the device flow, and adding a login, a password, --register-with-credentials or --auto turns
    // it into the credentials registration, which is also the choice for an empty command line.
    const std::vector<Case> cases = {
        {{"--token", "t"}, "token"},
        {{"--token", "t", "--sorvane", "https://c.example"}, "token"},
        {{"--sorvane", "https://c.example"}, "device"},
        {{"--sorvane", "https://c.example", "--login", "u"}, "credentials"},
        {{"--sorvane", "https://c.example", "--password", "p"}, "credentials"},
        {{"--sorvane", "https://c.example", "--register-with-credentials"}, "credentials"},
        {{"--sorvane", "https://c.example", "--auto"}, "credentials"},
        {{"--token", "t", "--sorvane", "https://c.example", "--auto"}, "token"},
        {{}, "credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.helper);
        const ChildResult result = InChild(c.argv, [&] {
            const std::shared_ptr<RegisterHelper> helper = CreateRegisterHelper();
            // Stands for whatever neither cast below recognises. The device helper is asked for
            // first, so it is told apart even if it should pass as a token helper too.
            std::string kind = "credentials";
            if (dynamic_cast<RegisterMspOauth2Helper*>(helper.get()))
                kind = "device";
            else if (dynamic_cast<RegisterMspWithTokenHelper*>(helper.get()))
                kind = "token";
            EXPECT_EQ(kind, c.helper);
            std::string text;
            try {
                // Whichever helper was chosen, a local registration has to be refused with an
                // InternalError. If nothing is thrown, text stays empty and the search below
                // fails.
                helper->LocalRegistration(true);
            } catch (const InternalError& error) {
                text = error.Description();
            }
            EXPECT_NE(text.find("Local registration on Sorvane is impossible"), std::string::npos)
                << text;
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
    // A token with credentials is refused while the command line is read.
    const ChildResult refused = InChild({"--token", "t", "--login", "u"}, [] { return 0; });
    // 97 is the exit of the failed ApplyRegistrationChoices: the conflict is found before a helper
    // exists, and the body that would return 0 does not run.
    EXPECT_EQ(refused.exitCode, 97);
    EXPECT_EQ(refused.out, "Options '--login' and '--token' are mutually exclusive.\n");
}

// Checks the complete options file of a registration with login and password for five transport
// settings and three passwords, 15 runs in all, and that the password appears neither in the
// arguments nor in the log.
TEST_F(RegisterHelperSandboxTest, CredentialsOptionsFile) {
    struct Case {
        std::vector<std::string> transport;
        std::string certificateLine;
    };
    // A transport name that is not known adds no line. A pinned key takes the place of the CA
    // option instead of joining it, and its value is written in single quotes.
    const std::vector<Case> cases = {
        {{}, ""},
        {{"--reg-transport", "https-ca-system"}, "--ca-sys\n"},
        {{"--reg-transport", "https-ca-bundle"}, "--ca-bundle\n"},
        {{"--reg-transport", "https-other"}, ""},
        {{"--reg-transport", "https-ca-system", "--reg-transport-pinned-public-key",
          "sha256//AbC="},
         "--pinnedpubkey 'sha256//AbC='\n"},
    };
    // One password has a blank and a two-byte character, the other two are one and two bytes long,
    // which makes base64 pad with two and with one equals sign.
    const std::vector<std::string> passwords = {"pass w\xc3\xb6rd!", "x", "xy"};
    for (const Case& c : cases) {
        for (const std::string& password : passwords) {
            SCOPED_TRACE(c.certificateLine + password);
            // Removed for each combination, so exactly one run is expected below.
            fs::remove(std::string(kFakeDir) + "/runs.log");
            std::vector<std::string> argv = {"--sorvane", "https://cloud.example:8443", "--login",
                                             "user@example", "--password", password, "--auto"};
            argv.insert(argv.end(), c.transport.begin(), c.transport.end());
            const ChildResult result = InChild(argv, [] {
                RegisterOnSorvaneHelper helper;
                helper.CollectParameters();
                EXPECT_TRUE(helper.Register("vad", "Registering the agent"));
                return 0;
            });
            ASSERT_EQ(result.exitCode, 0) << result.err;
            const std::vector<ToolRun> runs = Runs();
            ASSERT_EQ(runs.size(), 1u);
            ASSERT_EQ(runs[0].argv.size(), 2u);
            // The command line carries the file's path and nothing else: arguments can be read by
            // other users in the process list, the file's mode 0600 keeps them out.
            EXPECT_EQ(runs[0].argv[0], "-f");
            EXPECT_TRUE(runs[0].file.starts_with("/var/run/Veltrano/fileopts")) << runs[0].file;
            EXPECT_EQ(runs[0].mode, "0o600");
            // The order of the lines is fixed, with the certificate line, if there is one, between
            // the action and the service. "-b" stands before "-p", whose value is the base64 text
            // that follows.
            const std::string head = "--raw\n-a\nhttps://cloud.example:8443\n-o\nregister\n" +
                                     c.certificateLine +
                                     "-s\nvad\n-t\ncloud\n-u\nuser@example\n-b\n-p\n";
            ASSERT_TRUE(runs[0].content.starts_with(head)) << runs[0].content;
            // What follows the head is the encoded password up to the end of the file; the exact
            // length below also rules out a line end after it.
            const std::string encoded = runs[0].content.substr(head.size());
            // Base64 turns each started group of 3 bytes into 4 characters. The first password has
            // 11 bytes: (11 + 2) / 3 = 4 groups, so 16 characters; "x" and "xy" give 4 each.
            EXPECT_EQ(encoded.size(), (password.size() + 2) / 3 * 4);
            EXPECT_EQ(TestSupport::ShellOutput("printf %s '" + encoded + "' | base64 -d"),
                      password);
            // The path was recorded during the run, so the file did exist; by now the helper has
            // to have removed it.
            EXPECT_FALSE(fs::exists(runs[0].file));
            // One dot stands for one attempt.
            EXPECT_EQ(result.out, "Registering on management server.Success\n");
            const std::string log = SetupLogText();
            // A password of one or two letters would turn up by chance in ordinary log text, so
            // for those a control character that the log does not contain is searched for instead.
            // The encoded form in the next check is distinctive enough for all three.
            EXPECT_EQ(log.find(password.size() > 2 ? password : "\x01"), std::string::npos);
            EXPECT_EQ(log.find(encoded), std::string::npos);
            EXPECT_NE(log.find("-p\n***"), std::string::npos);
        }
    }
}

// The token file differs from the credentials file in its order: service and type come first and
// "--raw" follows the deployment tag, with tenant and CA option after it.
TEST_F(RegisterHelperSandboxTest, TokenOptionsFile) {
    struct Case {
        std::vector<std::string> extra;
        std::string tail;
    };
    // With no tag given its value is an empty line, not left out, so "--deployment-tag" does not
    // take the following "--raw" as its value.
    const std::vector<Case> cases = {
        {{}, "--deployment-tag\n\n--raw\n"},
        {{"--tenant", "tenant-7", "--reg-transport", "https-ca-bundle"},
         "--deployment-tag\n\n--raw\n--tenant\ntenant-7\n--ca-bundle\n"},
    };
    for (const Case& c : cases) {
        fs::remove(std::string(kFakeDir) + "/runs.log");
        std::vector<std::string> argv = {"--sorvane", "https://msp.example", "--token",
                                         "secret-token-1", "--auto"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const ChildResult result = InChild(argv, [] {
            const std::shared_ptr<RegisterHelper> helper = CreateRegisterHelper();
            helper->CollectParameters();
            EXPECT_TRUE(helper->Register("qsn", "Registering the storage node"));
            // No DMS options were passed, so there is nothing to set up and the step reports
            // false.
            EXPECT_FALSE(helper->InitDmsRole());
            return 0;
        });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::vector<ToolRun> runs = Runs();
        ASSERT_EQ(runs.size(), 1u);
        // The "qsn" passed to Register ends up as the value of "-s"; the type stays "cloud".
        EXPECT_EQ(runs[0].content, "-s\nqsn\n-t\ncloud\n-a\nhttps://msp.example\n-o\nregister\n"
                                   "--token\nsecret-token-1\n" +
                                       c.tail);
        EXPECT_EQ(runs[0].mode, "0o600");
        EXPECT_FALSE(fs::exists(runs[0].file));
        EXPECT_EQ(SetupLogText().find("secret-token-1"), std::string::npos);
    }
}

// The options file holds one argument per line, so a line end inside a value would begin a new
// argument: the first address below would add a second "-a" with another server. Such values have
// to fail before the file is handed to the tool.
TEST_F(RegisterHelperSandboxTest, LineEndsInValuesFailWithoutARun) {
    // Covers a line feed in the address, a carriage return in the login and a line feed in the
    // pinned key, which reaches the file through the certificate line.
    const std::vector<std::vector<std::string>> cases = {
        {"--sorvane", "https://c.example\n-a\nhttps://evil.example", "--login", "u", "--password",
         "p", "--auto"},
        {"--sorvane", "https://c.example", "--login", "u\r", "--password", "p", "--auto"},
        {"--sorvane", "https://c.example", "--login", "u", "--password", "p", "--auto",
         "--reg-transport-pinned-public-key", "k\n--ca-sys"},
    };
    for (const std::vector<std::string>& argv : cases) {
        const ChildResult result = InChild(argv, [] {
            RegisterOnSorvaneHelper helper;
            helper.CollectParameters();
            EXPECT_FALSE(helper.Register("vad", "text"));
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "");  // no progress, no dialog
    }
    const ChildResult token = InChild({"--auto"}, [] {
        // This second part calls the token function directly, with values that it has to check
        // itself.
        std::string output;
        bool fileFailed = false;
        // The explicit length 5 keeps the NUL and the "x" behind it; built from the literal alone,
        // the string would end at "tag" and be accepted.
        EXPECT_EQ(RunRegisterAgentWithToken("https://c.example", "t", std::string("tag\0x", 5), "",
                                            "vad", "text", output, fileFailed),
                  -1);
        // A stopped run also counts as -1, so this flag is what tells a file that could not be
        // written from a tool that failed.
        EXPECT_TRUE(fileFailed);
        EXPECT_EQ(RunRegisterAgentWithToken("https://c.example", "t\n--tenant", "", "", "vad",
                                            "text", output, fileFailed),
                  -1);
        return 0;
    });
    EXPECT_EQ(token.exitCode, 0) << token.err;
    // Covers the direct calls and the three command lines together: the tool was not started once,
    // and no file was left half written.
    EXPECT_TRUE(Runs().empty());
    EXPECT_EQ(OptionsDirListing(), "");
    const std::string log = SetupLogText();
    // The message names the option but not its value, which may be a password or token.
    EXPECT_NE(log.find("Error: the value of option '-a' holds a line end or a NUL byte"),
              std::string::npos);
    EXPECT_NE(log.find("register_helper failed"), std::string::npos);
}

TEST_F(RegisterHelperSandboxTest, RetriesUntilSuccessOrThirtyOneRuns) {
    // Two failures and a success make three runs, which show up below as three dots in front of
    // "Success".
    Answers("[{\"status\": 1, \"output\": \"first\"}, {\"status\": 1}, {\"status\": 0}]");
    const std::vector<std::string> argv = {
        "--sorvane", "https://c.example", "--login", "u", "--password", "p", "--auto"};
    ChildResult result = InChild(argv, [] {
        RegisterOnSorvaneHelper helper;
        helper.CollectParameters();
        EXPECT_TRUE(helper.Register("vad", "text"));
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Runs().size(), 3u);
    EXPECT_EQ(result.out, "Registering on management server...Success\n");

    fs::remove(std::string(kFakeDir) + "/runs.log");
    // The tool's output is JSON inside JSON, hence the triple escaping. Decoded it is
    // 400;{"error_description": "Bad tenant"}, from which RegistrationErrorDetails takes the last
    // line of the message expected below.
    Answers(
        "[{\"status\": 3, \"output\": \"400;{\\\"error_description\\\": \\\"Bad tenant\\\"}\"}]");
    result = InChild(argv, [] {
        RegisterOnSorvaneHelper helper;
        helper.CollectParameters();
        EXPECT_FALSE(helper.Register("vad", "text"));
        return 0;
    });
    // The loop gives up after 31 runs, the first attempt and 30 more, and prints one dot for each.
    EXPECT_EQ(Runs().size(), 31u);
    EXPECT_EQ(result.out, "Registering on management server" + std::string(31, '.') +
                              "The registration failed due to a problem on the Management "
                              "Server.\nEither the Tarvellion service on this machine could not "
                              "access the Management Server on https://c.example or the server "
                              "returned an error response.\nPlease make sure that the "
                              "Management Server is accessible through the network and try "
                              "again.\nBad tenant\n");
    EXPECT_EQ(OptionsDirListing(), "");

    // No tool at all: every run fails, the loop runs to its end.
    fs::remove(RegisterAgentPath());
    // The log is appended to, and the successful part at the top of this test wrote its result
    // there. It has to go, or the search for "ret: 0" below would find the old line.
    fs::remove(logPath_);
    result = InChild(argv, [] {
        RegisterOnSorvaneHelper helper;
        helper.CollectParameters();
        EXPECT_FALSE(helper.Register("vad", "text"));
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(SetupLogText().find("ret: 0"), std::string::npos);
    // A tool that cannot be started goes through the same 31 attempts and ends with the general
    // message, without details, since there was no output to take them from.
    EXPECT_NE(result.out.find(std::string(31, '.') +
                              "Failed to register the agent on the management server.\n"),
              std::string::npos)
        << result.out;
}

// A rejected password or token ends the attempts at once with the credentials message, for
// the credentials and the token registration and for the update; other failures are retried.
TEST_F(RegisterHelperSandboxTest, RejectedCredentialsAreSentOnce) {
    const std::string rejected =
        "Failed to register the agent on the management server because the specified "
        "credentials or registration token are incorrect.\n";
    struct Case {
        std::string answers;
        bool token;
        // Expected number of runs, which is also the number of dots in the output.
        size_t runs;
    };
    // Statuses 4 and 6 both mean rejected credentials and end the loop. In the last case status 2
    // is retried first and the 4 then stops it: two runs, two dots.
    const std::vector<Case> cases = {
        {"[{\"status\": 4}]", false, 1},
        {"[{\"status\": 6}]", true, 1},
        {"[{\"status\": 2}, {\"status\": 4}]", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        fs::remove(std::string(kFakeDir) + "/runs.log");
        Answers(c.answers);
        const std::vector<std::string> argv =
            c.token ? std::vector<std::string>{"--sorvane", "https://c.example", "--token", "t",
                                               "--auto"}
                    : std::vector<std::string>{"--sorvane", "https://c.example", "--login",
                                               "u",         "--password",        "p",
                                               "--auto"};
        const bool token = c.token;
        const ChildResult result = InChild(argv, [token] {
            std::shared_ptr<RegisterHelper> helper = CreateRegisterHelper();
            helper->CollectParameters();
            // Makes sure that the command line led to the intended helper, so a change in the
            // choice cannot make both variants test the same one.
            EXPECT_EQ(token, dynamic_cast<RegisterMspWithTokenHelper*>(helper.get()) != nullptr);
            EXPECT_FALSE(helper->Register("vad", "text"));
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(Runs().size(), c.runs);
        // Dots, general message and credentials message are searched as one piece, so no other
        // text may stand between them.
        EXPECT_NE(
            result.out.find(std::string(c.runs, '.') +
                            "Failed to register the agent on the management server.\n" + rejected),
            std::string::npos)
            << result.out;
        EXPECT_EQ(OptionsDirListing(), "");
    }

    // The update has a loop of its own and is checked separately. It is given no credentials here
    // and has to stop after one run just the same.
    fs::remove(std::string(kFakeDir) + "/runs.log");
    Answers("[{\"status\": 4}]");
    const ChildResult result = InChild({"--auto"}, [] {
        EXPECT_FALSE(UpdateRegistration("vad"));
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Runs().size(), 1u);
}

// A run that never ends is stopped at the time-out and counts as a failed attempt: the next
// run is made, and its answer stands.
TEST_F(RegisterHelperSandboxTest, HungRunIsStoppedAndRetried) {
    // The first run would sleep for 600 seconds, so the test can pass only if the helper stops it;
    // the second succeeds at once.
    Answers("[{\"status\": 0, \"sleep\": 600}, {\"status\": 0}]");
    const std::vector<std::string> argv = {
        "--sorvane", "https://c.example", "--login", "u", "--password", "p", "--auto"};
    const auto start = std::chrono::steady_clock::now();
    const ChildResult result = InChild(argv, [] {
        // Set inside the child, so the short bound does not reach other tests.
        SetRegistrationToolTimeout(std::chrono::milliseconds(500));
        RegisterOnSorvaneHelper helper;
        helper.CollectParameters();
        EXPECT_TRUE(helper.Register("vad", "text"));
        // The unregistration is bounded too: its one run hangs and fails.
        Answers("[{\"status\": 0, \"sleep\": 600}]");
        EXPECT_FALSE(UnregisterAgent("vad"));
        return 0;
    });
    // Far above the two bounds of 500 ms, so a slow machine passes, and far below the 600 seconds
    // that an unstopped run would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Two registration attempts and one unregistration. The latter is not repeated after its
    // time-out.
    EXPECT_EQ(Runs().size(), 3u);
    // The stopped attempt has its dot like any other, and the unregistration prints nothing.
    EXPECT_EQ(result.out, "Registering on management server..Success\n");
    const std::string log = SetupLogText();
    EXPECT_NE(log.find("did not end within 500 ms and was stopped"), std::string::npos) << log;
    // A stopped run is logged with -1, as it has no exit code of its own.
    EXPECT_NE(log.find("ret: -1"), std::string::npos) << log;
    EXPECT_EQ(OptionsDirListing(), "");
}

TEST_F(RegisterHelperSandboxTest, RegistrationErrorByExitCode) {
    const std::string failed = "Failed to register the agent on the management server.";
    struct Case {
        int32_t code;
        std::string output;
        std::string shown;
    };
    // Code 0 shows nothing. Code 1 adds the tool's raw output to the general message, and 2 adds
    // it to the advice about the local service. For 5 the output goes through
    // RegistrationErrorDetails, which returns nothing for a 500, so no detail line follows. Codes
    // 4 and 6 add the credentials text, and other codes such as 7 and -1 give the general message
    // and drop the output.
    const std::vector<Case> cases = {
        {0, "ignored", ""},
        {1, "tool said no", failed + "\ntool said no\n"},
        {2, "down",
         "The registration failed because the 'Managed Machine Service' could not be reached on "
         "localhost:43234.\nEither the service is not started or cannot be reached on this "
         "address.\n\nPlease make sure that the Managed Machine service is started; make sure "
         "that 'localhost' resolves to 127.0.0.1 in /etc/hosts and is accessible on port 43234 "
         "and retry the registration.\ndown\n"},
        {5, "500;{\"error_description\": \"x\"}",
         "The registration failed due to a problem on the Management Server.\nEither the "
         "Tarvellion service on this machine could not access the Management Server on srv or "
         "the server returned an error response.\nPlease make sure that the Management Server is "
         "accessible through the network and try again.\n"},
        {4, "", failed + "\nFailed to register the agent on the management server because the "
                         "specified credentials or registration token are incorrect.\n"},
        {6, "", failed + "\nFailed to register the agent on the management server because the "
                         "specified credentials or registration token are incorrect.\n"},
        {7, "details", failed + "\n"},
        {-1, "details", failed + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The check at the end of the loop asks whether this case wrote to the log, so the text of
        // the previous one has to go.
        fs::remove(logPath_);
        const ChildResult result = InChild({"--auto"}, [&] {
            RegisterMspWithTokenHelper helper;
            helper.ShowRegistrationError("srv", c.code, c.output);
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.shown);
        // Holds both ways: success leaves the log empty, and any of the failures has to leave
        // something in it.
        EXPECT_EQ(SetupLogText().empty(), c.code == 0);
    }
}

TEST_F(RegisterHelperSandboxTest, UnregisterAndUpdateCommandLines) {
    // The first answer goes to the unregistration and the second to both updates. Three runs in
    // total show that a failed unregistration is not tried again, although a registration would
    // retry after status 2.
    Answers("[{\"status\": 2}, {\"status\": 0}]");
    const ChildResult result = InChild({"--auto"}, [] {
        EXPECT_FALSE(UnregisterAgent("vad"));
        EXPECT_TRUE(UpdateRegistration("qsn"));
        EXPECT_TRUE(UpdateRegistration("vad"));
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::vector<ToolRun> runs = Runs();
    ASSERT_EQ(runs.size(), 3u);
    // These commands carry no password or token, so their options stand directly on the command
    // line and no options file is involved.
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"-o", "unregister", "-s", "vad"}));
    EXPECT_EQ(runs[1].argv,
              (std::vector<std::string>{"-o", "register", "--update", "-s", "qsn", "-t", "cloud"}));
    EXPECT_EQ(runs[2].argv,
              (std::vector<std::string>{"-o", "register", "--update", "-s", "vad", "-t", "cloud"}));
}

// The options file, with the token, goes when a signal ends the run while the tool runs (the
// tool's group ends first), and a file a killed run left is swept by the next one: only the
// exact names of its pattern, only regular files.
TEST_F(RegisterHelperSandboxTest, OptionsFileGoesAtASignalAndIsSweptAfterAKill) {
    Answers("[{\"sleep\": 60}]");
    const auto start = std::chrono::steady_clock::now();
    const ChildResult ended = InChild({"--auto"}, [] {
        ArmSignalExit(nullptr);
        // Waits until the fake has recorded its run, so the signal comes while the tool is running
        // and the options file exists. The thread is detached because the process is expected to
        // end through the signal, with nobody left to join it.
        std::thread([] {
            while (!fs::exists(std::string(kFakeDir) + "/runs.log")) usleep(10000);
            kill(getpid(), SIGTERM);
        }).detach();
        std::string output;
        bool fileFailed = false;
        // Blocks in the fake's 60-second sleep. The lambda's return value 0 must not be reached:
        // the exit code expected below is 128 + 15 = 143.
        RunRegisterAgentWithToken("https://c.example", "sw33t-token", "", "", "vad", "text", output,
                                  fileFailed);
        return 0;
    });
    EXPECT_EQ(ended.exitCode, 128 + SIGTERM) << ended.err;
    // Less than the 60 seconds of the sleep, so the tool was ended rather than waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const std::vector<ToolRun> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    // Shows that the removed file really held the token.
    EXPECT_NE(runs[0].content.find("sw33t-token"), std::string::npos);
    EXPECT_FALSE(fs::exists(runs[0].file));
    EXPECT_EQ(OptionsDirListing(), "");

    const std::string dir = kOptionsDir;
    // The pattern is "fileopts" and exactly six characters. "Ab12Cd" fits; "Ab12C" is one short,
    // and ".keep" makes the third name too long.
    std::ofstream(dir + "/fileoptsAb12Cd") << "token";
    std::ofstream(dir + "/fileoptsAb12C") << "not of the pattern";
    std::ofstream(dir + "/fileoptsAb12Cd.keep") << "not of the pattern";
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "kept";
    // "Link01" and "Dir001" have six characters and fit the pattern by name, so what spares them
    // is that they are no regular files.
    fs::create_symlink(victim, dir + "/fileoptsLink01");
    fs::create_directory(dir + "/fileoptsDir001");
    SweepOptionsFiles();
    EXPECT_FALSE(fs::exists(dir + "/fileoptsAb12Cd"));
    EXPECT_TRUE(fs::exists(dir + "/fileoptsAb12C"));
    EXPECT_TRUE(fs::exists(dir + "/fileoptsAb12Cd.keep"));
    // Asks for the link itself, since exists() would follow it to the victim and answer for that
    // file.
    EXPECT_TRUE(fs::is_symlink(dir + "/fileoptsLink01"));
    EXPECT_TRUE(fs::is_directory(dir + "/fileoptsDir001"));
    EXPECT_TRUE(fs::exists(victim));
    // SetUp does not empty this directory, so the leftovers are removed here for the sake of the
    // tests that expect it empty.
    for (const char* name : {"fileoptsAb12C", "fileoptsAb12Cd.keep", "victim", "fileoptsLink01"})
        fs::remove(dir + "/" + name);
    fs::remove(dir + "/fileoptsDir001");
}

TEST_F(RegisterHelperSandboxTest, DmsRole) {
    // The password is missing, so the step is skipped with a log line and the script is not
    // started.
    ChildResult result = InChild({"--qms-address", "a", "--qms-login", "l", "--auto"}, [] {
        RegisterOnSorvaneHelper helper;
        EXPECT_FALSE(helper.InitDmsRole());
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(SetupLogText().find("Skip Init DMS - something (address/login/password) missed."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(kVeltpshLog));

    // Blanks, both kinds of quotes and a command substitution in one value: it has to arrive as a
    // single argument, unchanged, and the command in it must not run.
    const std::string address = "host name \"q\" '$(touch /tmp/pwned)'";
    result = InChild({"--qms-address", address, "--qms-login", "admin", "--qms-password",
                      "dms-s3cret", "--auto"},
                     [] {
                         RegisterOnSorvaneHelper helper;
                         EXPECT_TRUE(helper.InitDmsRole());
                         return 0;
                     });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::ifstream in(kVeltpshLog);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    Json::Value record;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &record, nullptr));
    // Script path, address, login, "-base64" and "-". The password is not among them; it goes to
    // the script's standard input.
    ASSERT_EQ(record["argv"].size(), 5u);
    EXPECT_TRUE(record["argv"][0].asString().ends_with("/init_dms.py"));
    EXPECT_EQ(record["argv"][1].asString(), address);
    EXPECT_EQ(record["argv"][2].asString(), "admin");
    EXPECT_EQ(record["argv"][3].asString(), "-base64");
    EXPECT_EQ(record["argv"][4].asString(), "-");
    // Base64 of "dms-s3cret" and a line end: 10 bytes make 4 groups, so 16 characters with two
    // equals signs.
    EXPECT_EQ(record["stdin"].asString(), "ZG1zLXMzY3JldA==\n");
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
    const std::string log = SetupLogText();
    // Base64 is no protection for a password, so the encoded form must be missing from the log as
    // well. The logged command shows asterisks in its place.
    EXPECT_EQ(log.find("dms-s3cret"), std::string::npos);
    EXPECT_EQ(log.find("ZG1zLXMzY3JldA=="), std::string::npos);
    EXPECT_NE(log.find("admin *****"), std::string::npos);
    EXPECT_NE(log.find("Init DMS successful."), std::string::npos);

    // A script that hangs is a failed step at the tool's bound, its message logged.
    const auto start = std::chrono::steady_clock::now();
    result = InChild({"--qms-address", "a", "--qms-login", "admin", "--qms-password", "p", "--auto"},
                     [] {
                         SetRegistrationToolTimeout(std::chrono::milliseconds(500));
                         // Set in the child and inherited by the fake script, which then sleeps
                         // for 60 seconds; the parent's environment stays as it was.
                         setenv("VELTPSH_FAKE_SLEEP", "60", 1);
                         RegisterOnSorvaneHelper helper;
                         EXPECT_FALSE(helper.InitDmsRole());
                         return 0;
                     });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The bound of 500 ms set above also applies to this script. Twenty seconds leave a slow
    // machine room and are still far from the 60 of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(SetupLogText().find("The DMS script did not end within 500 ms and was stopped."),
              std::string::npos);
    EXPECT_NE(SetupLogText().find("Failed to Init DMS."), std::string::npos);
}

}  // namespace
