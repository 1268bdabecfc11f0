// The upgrade tool client against tests/fakes/upgrade_tool, registered in HKEY_LOCAL_MACHINE:
// the whole program runs in the sandbox, with the setup tests' archive for its resource strings.
#include "setup/upgrade_tool_client.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error_text.h"
#include "core/text_conversion.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "support/process_state.h"
#include "support/scratch_dir.h"
#include "support/thrown.h"

#ifndef AGENT_FAKES_DIR
#error "AGENT_FAKES_DIR must name tests/fakes"
#endif

namespace {

using namespace EnterpriseUpgrade;

// SetUp stores the fake's path under this key and TearDown removes the key. The location tests
// delete it or overwrite its value to make the lookup fail.
const std::u16string kToolKey = u"Software\\Veltrano\\UpgradeTool";
const std::string kTool = std::string(AGENT_FAKES_DIR) + "/upgrade_tool";

std::string U8(const std::u16string& text) { return Common::Utf16PtrToUtf8(text.c_str()); }
std::u16string U16(const std::string& text) {
    std::u16string out;
    Common::Utf8ToUtf16(out, text.c_str());
    return out;
}

std::string Payload(const Common::Error& error) {
    uint32_t length = 0;
    unsigned char* bytes = Common::SerializeError(error, &length);
    std::u16string text(Common::Base64EncodedLength(length), u'\0');
    Common::Base64EncodeToUtf16(text.data(), bytes, bytes + length, Common::kBase64Alphabet, true);
    delete[] bytes;
    return std::string(text.begin(), text.end());
}

// One record of a chain as "<code>[ExitCode=..;Stderr=..;Command=..]'<text>'".
std::string Describe(const Common::Error& error) {
    std::string out;
    for (const Common::ErrorRecord* record = error.Record(); record; record = record->next) {
        // FromRecord takes a non-const pointer, hence the cast; the record is only read here.
        // Wrapping one record at a time gives access to its own code, text and parameters.
        const Common::Error one = Common::Error::FromRecord(const_cast<Common::ErrorRecord*>(record));
        char code[16];
        std::snprintf(code, sizeof code, "%#x", one.Code());
        if (!out.empty()) out += " | ";
        out += code;
        if (one.Code() == kAtExitDetailsCode) {
            const char16_t* stderrText = one.WideParam("Stderr");
            out += std::string("[ExitCode=") + one.StringParam("ExitCode") +
                   ";Stderr=" + (stderrText ? U8(stderrText) : "-") + "]";
        }
        out += "'" + U8(one.Text()) + "'";
    }
    return out;
}

class NullControl : public IpcControl {
  public:
    // Completions are the only calls counted; the wait test uses the number to see that one report
    // reached the control once.
    void OnCompletion(uint32_t, const Common::Error&) override { ++completions; }
    void OnActionScheduling(const ActionInfo&) override {}
    void OnActionSchedulingSkipped(const ActionInfo&, const Common::Error&) override {}
    void OnActionInInterest(const ActionInfo&, const std::u16string&) override {}
    void OnActionOutOfInterest(const ActionInfo&, uint32_t, const Common::Error&) override {}
    void OnActionProgress(const ActionInfo&, uint32_t, uint32_t) override {}
    void OnActionMessage(const ActionInfo&, const std::u16string&) override {}
    void OnActionIssue(const ActionInfo&, const Common::Error&) override {}
    int completions = 0;
};

class UpgradeToolClientTest : public testing::Test {
  protected:
    void SetUp() override {
        // This check comes before the registry write, and a failure here leaves SetUp and skips
        // the test body.
        ASSERT_STREQ(std::getenv("AGENT_IN_SANDBOX"), "1") << "writes /etc: run it in the sandbox";
        // The variable names the directory shared with the fake: tests write script.json there and
        // read back calls.log, child.pid and the terminated marker.
        setenv("AGENT_FAKE_UPGRADE_STATE", state_.Path().c_str(), 1);
        Register(Common::RegistryValueVariant(U16(kTool)));
    }
    void TearDown() override { Common::DeleteRegistryKey(Common::HKEY_LOCAL_MACHINE, kToolKey); }

    // Being static, it can be called from the table's lambdas without capturing the fixture. A
    // later call replaces the value SetUp wrote.
    static void Register(const Common::RegistryValueVariant& value) {
        ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kToolKey, u"executable", value)
                        .IsSuccess());
    }
    // The runs the fake plays, in order.
    void Script(const Json::Value& runs) const {
        Json::Value script(Json::objectValue);
        script["runs"] = runs;
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before a tool is started. Opening it also discards the script of the previous
        // case.
        std::ofstream(state_.Path() + "/script.json") << Json::writeString(Json::StreamWriterBuilder(), script);
    }
    static Json::Value Runs(const Json::Value& run) {
        Json::Value runs(Json::arrayValue);
        runs.append(run);
        return runs;
    }
    // Builds the part common to all runs; tests add keys such as "flood", "child", "signal" or
    // "hold" to the result when they need them.
    static Json::Value Run(const std::vector<std::string>& stdoutChunks, int exitValue,
                           const std::string& stderrText = "") {
        Json::Value run(Json::objectValue);
        run["stdout"] = Json::Value(Json::arrayValue);
        // Chunks stay separate entries so that a case can break a JSON object in the middle of a
        // key.
        for (const auto& chunk : stdoutChunks) run["stdout"].append(chunk);
        run["exit"] = exitValue;
        run["stderr"] = stderrText;
        return run;
    }
    std::vector<std::string> CallLines() const {
        std::vector<std::string> lines;
        // A log that does not exist reads as no lines, which the tests take to mean that no tool
        // has started yet.
        std::ifstream log(state_.Path() + "/calls.log");
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        return lines;
    }
    static Common::Error RunTool(const UpgradeToolParameters& parameters = {{"vad"}, "", 0, ""}) {
        // The local pointer keeps the control alive until Wait has returned.
        auto control = std::make_shared<NullControl>();
        return CreateUpgradeToolControl(parameters, control)->Wait();
    }

    // The framework creates a fixture object for each test, so these files are not shared between
    // tests. Cases looped over inside one test do share them and have to remove what the last case
    // left.
    TestSupport::ScratchDir state_{"upgrade-tool"};
};

TEST_F(UpgradeToolClientTest, Arguments) {
    // The old element must be gone afterwards: the builder replaces the contents and does not
    // append.
    std::vector<std::u16string> arguments{u"stale"};
    // Parameters left empty or zero add no argument, so only the program's path remains.
    BuildUpgradeToolArguments({}, arguments);
    EXPECT_EQ(arguments, std::vector<std::u16string>{U16(kTool)});
    BuildUpgradeToolArguments({{"vad", "qsn"}, "after-start", 7, "24.10.38801.0"}, arguments);
    EXPECT_EQ(arguments, (std::vector<std::u16string>{U16(kTool), u"--workflow=vad", u"--workflow=qsn",
                                                      u"--stage=after-start", u"--logging-gate=7",
                                                      u"--previous-version=24.10.38801.0"}));
    // Each argument reaches the tool as one argument, blanks and all.
    RunTool({{"a b"}, "", 0, "1.2"});
    // The log holds the arguments without the program's path. The empty stage and the zero gate
    // are absent here too, and a single line shows that the tool ran once.
    EXPECT_EQ(CallLines(), std::vector<std::string>{R"(["--workflow=a b", "--previous-version=1.2"])"});
}

TEST_F(UpgradeToolClientTest, WaitFoldsCompletionAndExit) {
    Common::Error failed(0x1230001, u"tool failed", ERROR_LOCATION());
    failed.SetCause(Common::Error(0x1230002, u"disk full", ERROR_LOCATION()));
    const std::string done = R"({"CtrlType":1,"CompletionStatus":0})";
    const struct {
        const char* name;
        Json::Value run;
        // Success needs both a completion of 0 and an exit of 0. Otherwise the exit details are
        // the last record, behind the reported chain or the unknown status error; with completion
        // 0 and exit 3 they stand alone.
        const char* expected;
    } cases[] = {
        {"completion 0, exit 0", Run({done}, 0), ""},
        {"completion 0, exit 3", Run({done}, 3, " \n oops \n"),
         "0x28c0002[ExitCode=3;Stderr=oops]'At exit details'"},
        {"no completion, exit 0", Run({"no report\n"}, 0, "  \n\t"),
         "0x28c0005'Upgrade tool completed with unknown status.' | "
         "0x28c0002[ExitCode=0;Stderr=<none>]'At exit details'"},
        {"completion 1", Run({R"({"CtrlType":1,"CompletionStatus":1})"}, 0),
         "0x28c0004'Some actions failed during upgrade tool execution.' | "
         "0x28c0002[ExitCode=0;Stderr=<none>]'At exit details'"},
        {"completion 2 split over writes, exit 4",
         Run({R"({"CtrlType":1,"Comple)", R"(tionStatus":2,"ErrorPayload":")" + Payload(failed) + "\"}"}, 4),
         "0x1230001'tool failed' | 0x1230002'disk full' | "
         "0x28c0002[ExitCode=4;Stderr=<none>]'At exit details'"},
        {"completion 3", Run({R"({"CtrlType":1,"CompletionStatus":3})"}, 0),
         "0x28c0003'Upgrade tool interrupted by explicit request from client side.' | "
         "0x28c0002[ExitCode=0;Stderr=<none>]'At exit details'"},
        {"the last completion wins", Run({R"({"CtrlType":1,"CompletionStatus":1})", done}, 0), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script(Runs(c.run));
        // Removed along with each new script, so that calls from the previous case do not remain
        // in the log.
        std::filesystem::remove(state_.Path() + "/calls.log");
        const Common::Error result = RunTool();
        EXPECT_EQ(Describe(result), c.expected);
    }
    // The reported chain is not changed where others hold it: a second wait appends to a copy.
    Script(Runs(
        Run({R"({"CtrlType":1,"CompletionStatus":2,"ErrorPayload":")" + Payload(failed) + "\"}"}, 0)));
    auto control = std::make_shared<NullControl>();
    const auto tool = CreateUpgradeToolControl({{"vad"}, "", 0, ""}, control);
    const Common::Error first = tool->Wait();
    EXPECT_EQ(control->completions, 1);
    // The process was already collected by the first wait, so this one has no status to report and
    // gives -1.
    const Common::Error second = tool->Wait();
    // Described only after the second wait, so a record appended to the shared chain would show up
    // here as a fourth entry.
    EXPECT_EQ(Describe(first), "0x1230001'tool failed' | 0x1230002'disk full' | "
                               "0x28c0002[ExitCode=0;Stderr=<none>]'At exit details'");
    EXPECT_EQ(Describe(second), "0x1230001'tool failed' | 0x1230002'disk full' | "
                                "0x28c0002[ExitCode=0;Stderr=<none>]'At exit details' | "
                                "0x28c0002[ExitCode=-1;Stderr=<none>]'At exit details'");
    // The third record holds the exit details, after "tool failed" and "disk full". Its Command is
    // the path and the arguments joined by blanks.
    EXPECT_EQ(U8(Common::Error::FromRecord(first.Record()->next->next).WideParam("Command")),
              kTool + " --workflow=vad");
}

// A tool that floods its standard error: the error keeps the last 64 KiB and says how much came
// before them.
TEST_F(UpgradeToolClientTest, StandardErrorIsKeptToItsEnd) {
    const struct {
        const char* name;
        int flood;
        // 3 << 20 is 3145728 bytes, and "the end\n" adds 8 for 3145736. Keeping the last 65536
        // leaves 3080200 to report as cut.
        const char* expected;
    } cases[] = {
        {"within the bound", 1000, nullptr},
        {"past the bound", 3 << 20, "[the first 3080200 bytes of the standard error were cut]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no completion and exit 2 the result has two records, and the text looked for is in
        // the second.
        Json::Value run = Run({}, 2, "the end\n");
        run["flood"] = c.flood;
        Script(Runs(run));
        const Common::Error result = RunTool();
        // The assertion stops the test before the record pointers are followed; a success would
        // have no second record.
        ASSERT_FALSE(result.IsSuccess());
        const std::string text =
            U8(Common::Error::FromRecord(result.Record()->next).WideParam("Stderr"));
        if (c.expected == nullptr) {
            EXPECT_EQ(text, std::string(1000, 'x') + "the end");
        } else {
            // The 8 bytes of "the end\n" count towards the 65536 kept, which leaves room for 65528
            // fill characters. The final newline is trimmed afterwards, so it is missing from the
            // expected text.
            EXPECT_EQ(text, c.expected + std::string(65536 - 8, 'x') + "the end");
        }
    }
}

// A tool that exits, well or not, leaving a child that keeps its output: the wait ends at the
// tool's end and the child is ended.
TEST_F(UpgradeToolClientTest, AChildKeepingTheOutputDoesNotHoldTheWait) {
    const std::string done = R"({"CtrlType":1,"CompletionStatus":0})";
    for (const int exitValue : {0, 5}) {
        SCOPED_TRACE(exitValue);
        Json::Value run = Run({done}, exitValue);
        run["child"] = 60;
        Script(Runs(run));
        // Without this the second pass could read the pid of the first pass's child, which is
        // already gone, and pass wrongly.
        std::filesystem::remove(state_.Path() + "/child.pid");
        // A steady clock keeps the measured time independent of changes to the system clock.
        const auto start = std::chrono::steady_clock::now();
        const Common::Error result = RunTool();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // The leftover child does not affect the result: completion 0 with exit 0 is still a
        // success, and exit 5 is still a failure.
        EXPECT_EQ(result.IsSuccess(), exitValue == 0);
        const pid_t child = TestSupport::ReadPidFile(state_.Path() + "/child.pid");
        // The next check proves something only if the fake really started a child and wrote down
        // its pid.
        ASSERT_GT(child, 0);
        EXPECT_TRUE(TestSupport::GoneSoon(child));
    }
}

TEST_F(UpgradeToolClientTest, SignalsAndTermination) {
    Json::Value killed = Run({}, 0);
    killed["signal"] = 9;
    Script(Runs(killed));
    // A death by signal is reported as the bare signal number, 9, with the unknown status in front
    // because no completion arrived.
    EXPECT_EQ(Describe(RunTool()), "0x28c0005'Upgrade tool completed with unknown status.' | "
                                   "0x28c0002[ExitCode=9;Stderr=<none>]'At exit details'");

    // The loop below waits for a line in this log, and the one left by the killed run would end it
    // at once.
    std::filesystem::remove(state_.Path() + "/calls.log");
    Json::Value holding = Run({}, 0);
    holding["hold"] = 20;
    Script(Runs(holding));
    auto control = std::make_shared<NullControl>();
    const auto tool = CreateUpgradeToolControl({{"vad"}, "", 0, ""}, control);
    // Polls up to 500 times at 10 ms, about 5 seconds in all, and goes on even if no line has
    // appeared.
    for (int i = 0; i < 500 && CallLines().empty(); ++i) usleep(10000);  // the handler is set
    usleep(200000);
    tool->Terminate();
    const Common::Error result = tool->Wait();
    // The marker shows that the tool handled the request itself and was not simply cut off. The
    // exit code agrees: 143 is 128 + 15, the usual form for an end by SIGTERM.
    EXPECT_TRUE(std::filesystem::exists(state_.Path() + "/terminated"));
    EXPECT_EQ(std::string(Common::Error::FromRecord(result.Record()->next).StringParam("ExitCode")), "143");
    tool->Terminate();  // collected: nothing to signal
}

TEST_F(UpgradeToolClientTest, LocationFailuresStartNothing) {
    const struct {
        const char* name;
        // Runs after SetUp has registered a working tool and breaks that registration in one way.
        // The later rows write the value again, so they do not depend on the key the first row
        // deleted.
        std::function<void()> prepare;
        uint32_t cause;
    } cases[] = {
        {"missing key", [] { Common::DeleteRegistryKey(Common::HKEY_LOCAL_MACHINE, kToolKey); }, 0xBE0081},
        {"value not a string", [] { Register(Common::RegistryValueVariant(Common::Tdword{5})); }, 0xBE0083},
        {"missing file", [&] { Register(Common::RegistryValueVariant(U16(state_.Path() + "/none"))); },
         0x25E0002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // An unresolved location is thrown, unlike a failure of the tool itself, which Wait
        // returns as its result.
        const Common::Error error = TestSupport::Thrown([] { RunTool(); });
        EXPECT_EQ(error.Code(), kLocationUnresolvedCode);
        EXPECT_EQ(U8(error.Text()), "Cannot resolve upgrade tool location.");
        EXPECT_STREQ(error.Record()->location.function, "GetUpgradeToolFullPath");
        // The lookup failure wraps the underlying one, so the outer code is the same in all three
        // cases and only the second record tells them apart.
        ASSERT_TRUE(error.Record()->next);
        EXPECT_EQ(error.Record()->next->code, c.cause);
        // No case of this test starts a tool, so the log must still be missing after each of them.
        EXPECT_TRUE(CallLines().empty());
    }
}

}  // namespace
