#include "files/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "core/catalogue.h"
#include "core/child_groups.h"
#include "core/command.h"
#include "core/command_line.h"
#include "core/log.h"
#include "core/process.h"
#include "core/thread.h"

namespace ChildProcess {
namespace {

using Common::Error;
using Common::ErrorKind;
using Common::ErrorRecord;

// The log level of the readers' errors, which never reach the caller.
constexpr int kReaderLogLevel = 4;

// ---- errors ------------------------------------------------------------------------------------

// The 0x25D0005 record: the UTF-16 "cmdline" is the extra value of the core's builder.
const char16_t* CommandLineWideParam(const ErrorRecord* record, const char* name) {
    if (!name || std::strcmp(name, "cmdline") != 0) return nullptr;
    return static_cast<const char16_t*>(
        static_cast<const Common::ErrorRecordWithExtra*>(record)->ExtraPointer());
}

const char* CommandLineFieldNames(const ErrorRecord*) {
    return "cmdline,$module";
}

constexpr ErrorKind kCommandLineErrorKind = {
    ErrorKind::PlainFree,   ErrorKind::PlainClone, ErrorKind::WideText,  ErrorKind::NoNumberParam,
    ErrorKind::ModuleParam, CommandLineWideParam,  CommandLineFieldNames};

Error CommunicationAborted(Common::ErrorLocation location) {
    return Error(kCommunicationAbortedCode, Common::Msg::ChildProcessCommunicationAborted,
                 location);
}

Error CommunicationAborted(int errnum, Common::ErrorLocation location) {
    Error error = CommunicationAborted(location);
    return Common::AddPosixError(error, errnum);
}

// ---- the readers of output pipes ---------------------------------------------------------------

// How many reads a reader still makes once it is told to stop: what is in the pipe then is
// taken, but a writer that goes on for ever does not keep the reader.
constexpr int kReadsAfterStop = 64;

// One piped output: the parent's read end, the caller's sink and the descriptor that tells the
// reader to stop (readable once the wait for the child gives up on the pipe's end; -1: none).
class OutputCommunicationLogic {
  public:
    OutputCommunicationLogic(int fd, std::shared_ptr<o_file> sink, int stopFd)
        : fd_(fd), stopFd_(stopFd), sink_(sink.get()), share_(std::move(sink)) {}
    OutputCommunicationLogic(const OutputCommunicationLogic&) = delete;
    OutputCommunicationLogic& operator=(const OutputCommunicationLogic&) = delete;
    virtual ~OutputCommunicationLogic() {
        if (fd_ != -1) Common::SafeClose(fd_);
    }

    // Copies the pipe into the sink until the child's end is closed, or until it is told to stop
    // and has taken what the pipe held then.
    void Communicate();

    // The reader thread's body.
    static uint32_t ThreadMain(void* state) {
        static_cast<OutputCommunicationLogic*>(state)->Communicate();
        return 0;
    }

  private:
    // Whether a read would not block: false once the pipe is empty after a stop, or the stop
    // came and the reads after it are used up. Sets STOPPED once the stop is seen.
    bool AwaitData(bool& stopped, int& readsLeft);

    int fd_;
    int stopFd_;
    o_file* sink_;
    std::shared_ptr<o_file> share_;
};

bool OutputCommunicationLogic::AwaitData(bool& stopped, int& readsLeft) {
    for (;;) {
        // A stop descriptor of -1 is left out by poll.
        pollfd entries[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int ready = poll(entries, stopped ? 1 : 2, stopped ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            Common::LogError(kReaderLogLevel, CommunicationAborted(errno, ERROR_LOCATION()));
            return false;
        }
        if (!stopped && (entries[1].revents & POLLIN) != 0) stopped = true;
        if (stopped) return entries[0].revents != 0 && readsLeft-- > 0;
        if (entries[0].revents != 0) return true;
    }
}

void OutputCommunicationLogic::Communicate() {
    constexpr size_t kBufferSize = 4096;
    auto buffer = std::make_unique<char[]>(kBufferSize);
    // After a sink failure the rest of the output is still read and dropped: a reader that
    // stopped would leave the child blocked on a full pipe, and every wait for it would hang.
    bool sinkFailed = false;
    bool stopped = false;
    int readsLeft = kReadsAfterStop;
    for (;;) {
        if (!AwaitData(stopped, readsLeft)) break;
        const ssize_t count = read(fd_, buffer.get(), kBufferSize);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            Common::LogError(kReaderLogLevel, CommunicationAborted(errno, ERROR_LOCATION()));
            break;
        }
        if (sinkFailed) continue;
        uint64_t written = 0;
        sink_->Write(buffer.get(), static_cast<uint64_t>(count), written);
        if (sink_->Bad()) {
            // The sink keeps its error: nothing need listen to the log, and the caller must be
            // able to tell a cut output from a whole one.
            Error error = CommunicationAborted(ERROR_LOCATION());
            error.SetCause(sink_->LastError());
            Common::LogError(kReaderLogLevel, error);
            sinkFailed = true;
        }
    }
    if (sinkFailed) return;
    sink_->Flush();
    if (sink_->Bad()) {
        // A sink that cannot flush has nothing to lose; any other failure stays on it.
        if (sink_->LastError().Code() == FileErrorValue(FileErrorCode::NotSupported)) {
            static_cast<void>(sink_->TakeError());
        } else {
            Error error = CommunicationAborted(ERROR_LOCATION());
            error.SetCause(sink_->LastError());
            Common::LogError(kReaderLogLevel, error);
        }
    }
}

// The reader states and threads of one child; destroying it stops and joins the threads.
class CommunicationLogic {
  public:
    // Without its stop descriptor (no descriptor left) a reader ends only at its pipe's end.
    CommunicationLogic() : stopFd(eventfd(0, EFD_CLOEXEC)) {}
    CommunicationLogic(const CommunicationLogic&) = delete;
    CommunicationLogic& operator=(const CommunicationLogic&) = delete;
    virtual ~CommunicationLogic() {
        Finish(-1);
        if (stopFd != -1) Common::SafeClose(stopFd);
    }

    // Joins the readers once the child GROUP (-1: none) has ended: at the ends of the pipes, or
    // when something the child started keeps one open after Common::kOutputDrain, once what is
    // left of the group is ended and the readers took what the pipes held.
    void Finish(pid_t group) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point drainEnd = Clock::now() + Common::kOutputDrain;
        auto joinedBy = [drainEnd](std::unique_ptr<Common::Thread>& reader) {
            if (!reader) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                drainEnd - Clock::now());
            return reader->TimedWait(static_cast<uint32_t>(std::max<int64_t>(left.count(), 0)));
        };
        const bool stdoutEnded = joinedBy(stdoutReader);
        const bool stderrEnded = joinedBy(stderrReader);
        if (!stdoutEnded || !stderrEnded) {
            if (group > 0) Common::EndGroupLeftBehind(group);
            if (stopFd != -1) {
                const uint64_t one = 1;
                while (write(stopFd, &one, sizeof one) < 0 && errno == EINTR) {
                }
            }
        }
        if (stdoutReader) stdoutReader->Wait();
        if (stderrReader) stderrReader->Wait();
        stdoutReader.reset();
        stderrReader.reset();
    }

    int stopFd;
    std::unique_ptr<OutputCommunicationLogic> stdoutState;
    std::unique_ptr<OutputCommunicationLogic> stderrState;
    std::unique_ptr<Common::Thread> stdoutReader;
    std::unique_ptr<Common::Thread> stderrReader;
};

// Starts the reader of state. A thread that could not be started (reported by the thread
// object) takes the state with it: its pipe is closed, so the child sees a closed output
// instead of blocking on a pipe nobody reads.
void StartReader(std::unique_ptr<OutputCommunicationLogic>& state,
                 std::unique_ptr<Common::Thread>& reader) {
    if (!state) return;
    reader = std::make_unique<Common::Thread>(&OutputCommunicationLogic::ThreadMain, state.get());
    if (reader->GetHandle() == 0) {
        reader.reset();
        state.reset();
    }
}

// ---- the writer of the stdin pipe ---------------------------------------------------------------

class InputCommunicationLogic final : public o_file {
  public:
    explicit InputCommunicationLogic(int fd) : fd_(fd) {}
    ~InputCommunicationLogic() override {
        if (fd_ != -1) Common::SafeClose(fd_);
    }
    InputCommunicationLogic(const InputCommunicationLogic&) = delete;
    InputCommunicationLogic& operator=(const InputCommunicationLogic&) = delete;

    // Writes all of data (retrying interrupted and partial writes). written is the size, or -1
    // after a failure: 0x40027 when the child has closed its stdin, 0x25D0004 otherwise. An
    // object that has failed writes nothing more.
    void Write(const void* data, uint64_t size, uint64_t& written) override;
    // Nothing is buffered.
    void Flush() override {}

  private:
    int fd_;
};

void InputCommunicationLogic::Write(const void* data, uint64_t size, uint64_t& written) {
    written = 0;
    if (Bad()) return;

    // SIGPIPE is blocked around the writes, so that a child that has gone away gives EPIPE
    // instead of ending this process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t saved;
    int result = pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
    if (result != 0) {
        SetError(CommunicationAborted(result, ERROR_LOCATION()));
        return;
    }
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pipeSignalWasPending = sigismember(&pending, SIGPIPE) == 1;

    const auto* bytes = static_cast<const char*>(data);
    uint64_t total = 0;
    bool failed = false;
    while (total < size) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - total, SSIZE_MAX));
        const ssize_t count = ::write(fd_, bytes + total, chunk);
        if (count > 0) {
            total += static_cast<uint64_t>(count);
            continue;
        }
        if (count == 0) break;
        if (errno == EINTR) continue;
        const int errnum = errno;
        if (errnum == EPIPE) {
            SetError(
                Error(kPipeReadEndClosedCode, Common::Msg::PipeReadEndClosed, ERROR_LOCATION()));
            // The SIGPIPE this write raised would be delivered as soon as the mask is restored;
            // take it out while it is blocked, unless one was pending before.
            if (!pipeSignalWasPending) {
                const timespec none{};
                while (sigtimedwait(&pipeSignal, nullptr, &none) == -1 && errno == EINTR) {
                }
            }
        } else {
            SetError(CommunicationAborted(errnum, ERROR_LOCATION()));
        }
        failed = true;
        break;
    }
    written = failed ? static_cast<uint64_t>(-1) : total;

    result = pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (result != 0 && !Bad()) SetError(CommunicationAborted(result, ERROR_LOCATION()));
}

// ---- the child ---------------------------------------------------------------------------------

class ProcessCreatorPosix final : public Control {
  public:
    ProcessCreatorPosix() = default;
    ~ProcessCreatorPosix() override {
        if (stdin_ != -1) Common::SafeClose(stdin_);
        stdin_ = -1;
        Wait();
        communication_.reset();
    }

    // Starts the child; throws Common::Error when it could not be started.
    void Start(const StartOptions& options);

    pid_t GetPid() const override { return pid_; }
    int32_t Wait() override { return Wait(0); }
    int32_t Wait(uint32_t milliseconds) override {
        const int32_t status = WaitChild(pid_, milliseconds);
        // The child has ended: its output is taken within a bounded drain, not for as long as
        // something it started keeps a pipe open.
        if (communication_) communication_->Finish(status == -1 ? -1 : pid_);
        pid_ = -1;
        communication_.reset();
        return status;
    }
    void Kill() override {
        if (pid_ != -1) kill(pid_, SIGKILL);
    }
    std::unique_ptr<o_file> TakeStdin() override {
        if (stdin_ == -1) return nullptr;
        return std::make_unique<InputCommunicationLogic>(std::exchange(stdin_, -1));
    }

  private:
    // The arguments of the child: the shell's, the caller's, or the split command line.
    static std::vector<TextPair> MakeArguments(const StartOptions& options);
    static std::vector<TextPair> ParseCommandLine(const std::u16string& commandLine);
    void PrepareCommunication(const StartOptions& options);
    static void RedirectStdHandle(ForkContext& context, StdHandle handle,
                                  const HandleRedirect& redirect);

    pid_t pid_ = -1;
    int32_t stdin_ = -1;
    std::unique_ptr<CommunicationLogic> communication_;
};

std::vector<TextPair> ProcessCreatorPosix::ParseCommandLine(const std::u16string& commandLine) {
    std::vector<TextPair> arguments;
    // The command line goes into the error with its secret values masked.
    auto splitError = [&commandLine](Common::ErrorLocation location) {
        const std::u16string masked = Common::CommandLineForError(commandLine);
        return Common::MakeErrorWithExtra(
            kSplitCommandLineCode, Common::GetMessageText(Common::Msg::ChildProcessSplitFailed),
            masked.c_str(), &kCommandLineErrorKind, location);
    };
    try {
        auto tokens = Common::TokenizeCommandLine(commandLine, Common::kCommandLinePosix);
        for (; tokens->HasMore(); tokens->Next()) arguments.emplace_back(tokens->GetToken());
    } catch (const Error& cause) {
        Error error = splitError(ERROR_LOCATION());
        error.SetCause(cause);
        throw error;
    }
    if (arguments.empty()) throw splitError(ERROR_LOCATION());
    return arguments;
}

std::vector<TextPair> ProcessCreatorPosix::MakeArguments(const StartOptions& options) {
    std::vector<TextPair> arguments;
    if (options.useShell) {
        arguments.emplace_back(u"/bin/bash");
        arguments.emplace_back(u"-c");
        if (options.arguments.empty()) arguments.emplace_back(options.commandLine);
    } else if (options.arguments.empty()) {
        return ParseCommandLine(options.commandLine);
    }
    for (const std::u16string& argument : options.arguments) arguments.emplace_back(argument);
    return arguments;
}

void ProcessCreatorPosix::PrepareCommunication(const StartOptions& options) {
    const bool stdoutPiped = options.stdOut.kind == kRedirectPipe;
    const bool stderrPiped = !options.stderrToStdout && options.stdErr.kind == kRedirectPipe;
    if ((stdoutPiped && !options.stdOut.sink) || (stderrPiped && !options.stdErr.sink))
        throw Error(kEmptyCallbackCode, Common::Msg::ChildProcessEmptyCallback, ERROR_LOCATION());
    if (stdoutPiped || stderrPiped) communication_ = std::make_unique<CommunicationLogic>();
}

void ProcessCreatorPosix::RedirectStdHandle(ForkContext& context, StdHandle handle,
                                            const HandleRedirect& redirect) {
    switch (redirect.kind) {
        case kRedirectInherit:
            break;
        case kRedirectNull:
            context.SetNullDevice(handle);
            break;
        case kRedirectFile:
            context.SetFile(handle, TextPair(redirect.path));
            break;
        case kRedirectPipe:
            context.SetPipe(handle);
            break;
        default:
            throw Error(kBadRedirectCode, ERROR_LOCATION());
    }
}

void ProcessCreatorPosix::Start(const StartOptions& options) {
    std::vector<TextPair> arguments = MakeArguments(options);

    std::map<TextPair, TextPair> environment;
    for (const auto& [name, value] : options.environment)
        environment.insert_or_assign(TextPair(name), TextPair(value));

    PrepareCommunication(options);

    ForkContext context(std::move(arguments), TextPair(options.workingDirectory),
                        std::move(environment));
    RedirectStdHandle(context, kStdin, options.stdIn);
    RedirectStdHandle(context, kStdout, options.stdOut);
    if (options.stderrToStdout) {
        context.JoinStderr();
    } else {
        RedirectStdHandle(context, kStderr, options.stdErr);
    }

    pid_ = ForkProcess(context);

    if (options.stdIn.kind == kRedirectPipe) stdin_ = context.TakeParentEnd(kStdin);
    if (communication_) {
        if (options.stdOut.kind == kRedirectPipe)
            communication_->stdoutState = std::make_unique<OutputCommunicationLogic>(
                context.TakeParentEnd(kStdout), options.stdOut.sink, communication_->stopFd);
        if (!options.stderrToStdout && options.stdErr.kind == kRedirectPipe)
            communication_->stderrState = std::make_unique<OutputCommunicationLogic>(
                context.TakeParentEnd(kStderr), options.stdErr.sink, communication_->stopFd);
        StartReader(communication_->stdoutState, communication_->stdoutReader);
        StartReader(communication_->stderrState, communication_->stderrReader);
    }
}

}  // namespace

void MakeNullRedirect(HandleRedirect& redirect) {
    redirect.kind = kRedirectNull;
    redirect.path.clear();
}

void MakeCallbackRedirect(HandleRedirect& redirect, std::shared_ptr<o_file> sink) {
    redirect.kind = kRedirectPipe;
    redirect.path.clear();
    redirect.sink = std::move(sink);
}

std::shared_ptr<Control> Create(const StartOptions& options) {
    auto process = std::make_shared<ProcessCreatorPosix>();
    process->Start(options);
    return process;
}

}  // namespace ChildProcess
