/*
 * Runs the upgrade tool as a child process and turns what it reports and how it exits into one
 * error value. The path and parameters become an argument vector, Start launches it with both
 * output streams going to sinks, and completion reports reach the result through the bridge. Wait
 * then settles the result: anything but a reported success with exit value 0 gets a record of exit
 * value, command and kept standard error hung below it. The sinks, the bridge and the result live
 * in one control object, so the order of its members matters.
 */
#include "setup/upgrade_tool_client.h"

#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/catalogue.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "files/child_process.h"
#include "files/path.h"
#include "files/resource.h"
#include "registry/helpers.h"
#include "registry/root_key.h"

namespace EnterpriseUpgrade {

namespace {

// ---- the exit details -------------------------------------------------------------------------

struct ExitDetailsRecord : Common::ErrorRecord {
    // Each field holds what PlaceErrorText returned for its text; readers pass it to the record's
    // ResolveReference and do not use it as an address.
    uint64_t exitCode;  // narrow text
    uint64_t stderrText;  // UTF-16 text
    uint64_t command;     // UTF-16 text
};

// A null name matches nothing; the test comes first because strcmp must not get a null pointer.
bool Is(const char* name, const char* expected) { return name && std::strcmp(name, expected) == 0; }

// The cast to ExitDetailsRecord holds because kExitDetailsKind, the table that leads here, is
// attached to records by MakeExitDetails alone.
const char* ExitStringParam(const Common::ErrorRecord* record, const char* name) {
    if (Is(name, "ExitCode"))
        return static_cast<const char*>(
            record->ResolveReference(static_cast<const ExitDetailsRecord*>(record)->exitCode));
    // Names this record does not store, such as "$module", go to the shared lookup.
    return Common::ErrorKind::ModuleParam(record, name);
}

const char16_t* ExitWideParam(const Common::ErrorRecord* record, const char* name) {
    const auto* details = static_cast<const ExitDetailsRecord*>(record);
    if (Is(name, "Stderr"))
        return static_cast<const char16_t*>(record->ResolveReference(details->stderrText));
    if (Is(name, "Command"))
        return static_cast<const char16_t*>(record->ResolveReference(details->command));
    return nullptr;
}

// Keep this list in step with the names ExitStringParam and ExitWideParam answer to.
const char* ExitFieldNames(const Common::ErrorRecord*) { return "ExitCode,Stderr,Command,$module"; }

// The initializers are positional, so their order has to follow the members of ErrorKind.
constexpr Common::ErrorKind kExitDetailsKind = {
    Common::ErrorKind::PlainFree,     Common::ErrorKind::PlainClone, Common::ErrorKind::WideText,
    Common::ErrorKind::NoNumberParam, ExitStringParam,               ExitWideParam,
    ExitFieldNames};

// Builds the record in a single allocation: the fixed part, the message text, then the three
// parameters. All offsets are worked out first because the total size is needed to allocate.
Common::Error MakeExitDetails(const std::string& exitCode, const std::u16string& stderrText,
                              const std::u16string& command, Common::ErrorLocation location) {
    const char16_t* text = Common::GetMessageText(Common::Msg::UpgradeToolAtExitDetails);
    const size_t textBytes = Common::InlineTextBytes(text);
    // The sizes include the terminating zero, since the parameters are read back as plain C
    // strings.
    const size_t codeBytes = exitCode.size() + 1;
    const size_t stderrBytes = (stderrText.size() + 1) * sizeof(char16_t);
    const size_t commandBytes = (command.size() + 1) * sizeof(char16_t);
    // Wide texts start on an even offset.
    size_t at = sizeof(ExitDetailsRecord) + textBytes;
    const size_t codeAt = at;
    at += codeBytes;
    // Rounds an odd offset up by one. From an even start, "-1" takes 3 bytes with its terminator,
    // so one byte of padding follows. The command needs no such step because the text before it
    // has an even size.
    at += at & 1;
    const size_t stderrAt = at;
    at += stderrBytes;
    const size_t commandAt = at;
    at += commandBytes;
    Common::ErrorRecord* record =
        Common::AllocateErrorRecord(at, kAtExitDetailsCode, &kExitDetailsKind, location);
    if (!record) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    auto* details = static_cast<ExitDetailsRecord*>(record);
    record->text = Common::PlaceErrorText(record, text, sizeof(ExitDetailsRecord), textBytes);
    details->exitCode = Common::PlaceErrorText(record, exitCode.c_str(), codeAt, codeBytes);
    details->stderrText = Common::PlaceErrorText(record, stderrText.c_str(), stderrAt, stderrBytes);
    details->command = Common::PlaceErrorText(record, command.c_str(), commandAt, commandBytes);
    return Common::Error::FromRecord(record);
}

// Makes `cause` the cause of the deepest record of the chain that has a non-zero code (the
// records after it are dropped); an empty chain becomes the cause alone. Shared records are
// copied by SetCause before they change.
void AppendDeepestCause(Common::Error& chain, const Common::Error& cause) {
    if (chain.IsSuccess()) {
        chain = cause;
        return;
    }
    // With A -> B -> C where only C has code 0, A recurses into B, B takes the cause in place of
    // C, and A is then given the new B.
    Common::ErrorRecord* next = chain.Record()->next;
    if (!next || next->code == 0) {
        chain.SetCause(cause);
        return;
    }
    Common::Error rest = Common::Error::FromRecord(next);
    AppendDeepestCause(rest, cause);
    // SetCause may have put a copy into rest, so the changed tail has to be linked back into this
    // level.
    chain.SetCause(rest);
}

// For display only: arguments are not quoted, so one with a space inside looks like two.
std::u16string Join(const std::vector<std::u16string>& arguments) {
    std::u16string joined;
    for (const auto& argument : arguments) {
        if (!joined.empty()) joined += u' ';
        joined += argument;
    }
    return joined;
}

std::u16string Utf16(const std::string& text) {
    std::u16string out;
    Common::Utf8ToUtf16(out, text.data(), text.size());
    return out;
}

// ---- the started tool -------------------------------------------------------------------------

// How much of the tool's standard error is kept: its end tells why it failed, and a tool that
// floods it must not fill the memory, the error or the log.
constexpr size_t kStderrKept = size_t{64} << 10;

// The tool's standard error as far as it is kept: its last kStderrKept bytes and the number of
// bytes before them. Written by the reader thread only, read after the wait joined it.
class StderrTail final : public o_file {
  public:
    // Takes all of data; never fails.
    void Write(const void* data, uint64_t size, uint64_t& written) override {
        const auto* bytes = static_cast<const char*>(data);
        total_ += size;
        // A write this large replaces all earlier text, and only its own last 65536 bytes are
        // copied.
        if (size >= kStderrKept) {
            kept_.assign(bytes + (size - kStderrKept), kStderrKept);
        } else {
            kept_.append(bytes, static_cast<size_t>(size));
            // Cut in batches, so that a flood of small writes does not move the text each time.
            if (kept_.size() >= 2 * kStderrKept) kept_.erase(0, kept_.size() - kStderrKept);
        }
        written = size;
    }

    // The kept text, starting at a whole UTF-8 character.
    std::string Text() const {
        // Between cuts kept_ can hold almost twice the limit, so the surplus is skipped here.
        // After writes of 165536 and 34464 bytes it holds 100000, and the text starts at 34464.
        size_t start = kept_.size() > kStderrKept ? kept_.size() - kStderrKept : 0;
        // Only a cut can split a character, so an uncut text keeps its first bytes as they came.
        // After a cut, leading bytes of the form 10xxxxxx are the rest of a split character and
        // are passed over.
        if (Cut(start) != 0) {
            while (start < kept_.size() && (static_cast<unsigned char>(kept_[start]) & 0xC0) == 0x80)
                ++start;
        }
        return kept_.substr(start);
    }
    // How many bytes came before the text.
    uint64_t CutBytes() const { return total_ - Text().size(); }

  private:
    // The number of bytes of the whole stream that lie before index start of kept_.
    uint64_t Cut(size_t start) const { return total_ - (kept_.size() - start); }

    std::string kept_;
    uint64_t total_ = 0;
};

class UpgradeControlImpl final : public UpgradeToolControl, public IpcCompletionTrap {
  public:
    // The result begins as the unknown-status error, so a tool that exits without a completion
    // report counts as failed even with exit value 0.
    explicit UpgradeControlImpl(std::shared_ptr<IpcControl> control)
        : result_(kUnknownStatusCode, Common::Msg::UpgradeToolUnknownStatus, ERROR_LOCATION()),
          bridge_(std::move(control), *this),
          stdoutSink_(std::make_shared<JsonStream>(bridge_)) {}

    void Start(const std::vector<std::u16string>& arguments) {
        stderrSink_ = std::make_shared<StderrTail>();
        ChildProcess::StartOptions options;
        options.arguments = arguments;
        ChildProcess::MakeNullRedirect(options.stdIn);
        ChildProcess::MakeCallbackRedirect(options.stdOut, stdoutSink_);
        ChildProcess::MakeCallbackRedirect(options.stdErr, stderrSink_);
        // Create may throw; the sinks are already in place by then because output can arrive as
        // soon as the child runs.
        process_ = ChildProcess::Create(options);
        arguments_ = arguments;
    }

    Common::Error Wait() override {
        const int32_t exitValue = process_ ? process_->Wait() : -1;
        // Reported success with exit value 3 gives the exit details alone; a reported failure with
        // exit value 0 keeps its chain and gains the details at the end. This changes result_
        // itself, so a second call would add them again.
        if (!result_.IsSuccess() || exitValue != 0) ProcessResult(exitValue);
        return result_;
    }

    void Terminate() override {
        const pid_t pid = process_ ? process_->GetPid() : -1;
        // kill treats 0 and negative numbers as process groups or as every reachable process, so
        // only a real pid may pass.
        if (pid > 0) kill(pid, SIGTERM);
    }

    void SetResult(const Common::Error& error) override { result_ = error; }
    void Complete(const Common::Error& error) override { result_ = error; }

  private:
    void ProcessResult(int64_t exitValue) {
        std::u16string stderrText;
        const std::string kept = stderrSink_->Text();
        if (!kept.empty()) Common::Utf8ToUtf16(stderrText, kept.data(), kept.size());
        stderrText = Common::TrimSpacesW(stderrText);
        if (stderrText.empty()) stderrText = u"<none>";
        if (const uint64_t cut = stderrSink_->CutBytes(); cut != 0)
            stderrText = Common::FormatMessage1U64(
                             Common::GetMessageText(Common::Msg::UpgradeToolStderrCut), cut) +
                         u"\n" + stderrText;
        // The longest 64-bit decimal has 20 characters with its sign, so 32 bytes leave room for
        // the terminator.
        char exitCode[32];
        std::snprintf(exitCode, sizeof exitCode, "%lli", static_cast<long long>(exitValue));
        AppendDeepestCause(result_, MakeExitDetails(exitCode, stderrText, Join(arguments_),
                                                    ERROR_LOCATION()));
    }

    // Released in reverse order: arguments, process (its release waits for a child Wait did
    // not collect), the sinks, the dispatcher, the result.
    Common::Error result_;
    // Declared after result_, which its reports write, and before stdoutSink_, which holds a
    // reference to it.
    IpcBridge bridge_;
    std::shared_ptr<JsonStream> stdoutSink_;
    std::shared_ptr<StderrTail> stderrSink_;
    std::shared_ptr<ChildProcess::Control> process_;
    std::vector<std::u16string> arguments_;
};

}  // namespace

std::u16string GetUpgradeToolFullPath() {
    try {
        const std::u16string key = GetStringResource("upgrade_root_regkey");
        const std::u16string value = GetStringResource("upgrade_executable_regvalue");
        std::u16string path;
        const Common::Error read =
            Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, key, value, path);
        // The registry read returns its error while other failures are thrown; throwing it here
        // sends both through the one handler below.
        if (!read.IsSuccess()) throw read;
        return FileUtils::StatFile(path).fullPath;
    } catch (const Common::Error& cause) {
        Common::Error error(kLocationUnresolvedCode, Common::Msg::UpgradeToolLocationUnresolved,
                            ERROR_LOCATION());
        error.SetCause(cause);
        throw error;
    }
}

void BuildUpgradeToolArguments(const UpgradeToolParameters& parameters,
                               std::vector<std::u16string>& arguments) {
    // Cleared before the path lookup, so a throw leaves the vector empty. Workflows "a" and "b"
    // with stage "x" and gate 0 give the path, "--workflow=a", "--workflow=b" and "--stage=x".
    arguments.clear();
    arguments.push_back(GetUpgradeToolFullPath());
    for (const std::string& workflow : parameters.Workflows)
        arguments.push_back(u"--workflow=" + Utf16(workflow));
    if (!parameters.Stage.empty()) arguments.push_back(u"--stage=" + Utf16(parameters.Stage));
    if (parameters.LoggingGate != 0)
        arguments.push_back(u"--logging-gate=" + Utf16(std::to_string(parameters.LoggingGate)));
    if (!parameters.PreviousVersion.empty())
        arguments.push_back(u"--previous-version=" + Utf16(parameters.PreviousVersion));
}

std::shared_ptr<UpgradeToolControl> CreateUpgradeToolControl(const UpgradeToolParameters& parameters,
                                                             std::shared_ptr<IpcControl> control) {
    auto tool = std::make_shared<UpgradeControlImpl>(std::move(control));
    std::vector<std::u16string> arguments;
    // Comes before Start so that a failed lookup throws while no process exists.
    BuildUpgradeToolArguments(parameters, arguments);
    tool->Start(arguments);
    return tool;
}

}  // namespace EnterpriseUpgrade
