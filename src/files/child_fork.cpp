/*
 * Starts a program with fork and exec, tells the caller which step failed, and waits for the child
 * to end. A ForkContext gathers the arguments, environment and handle choices; ForkProcess turns
 * them into pipes and a snapshot before the fork, so that the child only works on prepared memory.
 * A failing child sends one 8-byte record through a result pipe, while a successful exec closes
 * that pipe, and the parent reads the bare end of input as success. Failures become launch errors
 * that carry the command line, the call and the errno. The caller then takes its pipe ends from
 * the context and passes the pid to WaitChild.
 */
#include "files/child_fork.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/catalogue.h"
#include "core/child_groups.h"
#include "core/command.h"
#include "core/process.h"
#include "core/thread.h"
#include "files/file_name_codepage.h"

namespace ChildProcess {
namespace {

using Common::ErrorKind;
using Common::ErrorRecord;

// ---- the 0x25D0002 record: UTF-16 "cmdline" and "file", narrow "libcCall" ---------------------

struct LaunchErrorRecord : ErrorRecord {
    // These fields hold what PlaceErrorText returned, not pointers, and must go through
    // ResolveReference before use. LaunchFieldNames takes a file of 0 as "no file".
    uint64_t cmdline;
    uint64_t file;
    uint64_t libcCall;
};

const char16_t* LaunchWideParam(const ErrorRecord* record, const char* name) {
    if (!name) return nullptr;
    // The cast holds because kLaunchErrorKind, which leads here, is given only to records that
    // MakeLaunchError allocates with room for the longer struct.
    auto* launch = static_cast<const LaunchErrorRecord*>(record);
    if (std::strcmp(name, "cmdline") == 0)
        return static_cast<const char16_t*>(record->ResolveReference(launch->cmdline));
    if (std::strcmp(name, "file") == 0)
        return static_cast<const char16_t*>(record->ResolveReference(launch->file));
    return nullptr;
}

const char* LaunchStringParam(const ErrorRecord* record, const char* name) {
    if (name && std::strcmp(name, "libcCall") == 0)
        return static_cast<const char*>(
            record->ResolveReference(static_cast<const LaunchErrorRecord*>(record)->libcCall));
    return ErrorKind::ModuleParam(record, name);
}

const char* LaunchFieldNames(const ErrorRecord* record) {
    return static_cast<const LaunchErrorRecord*>(record)->file != 0
               ? "cmdline,libcCall,file,$module"
               : "cmdline,libcCall,$module";
}

constexpr ErrorKind kLaunchErrorKind = {
    ErrorKind::PlainFree, ErrorKind::PlainClone, ErrorKind::WideText, ErrorKind::NoNumberParam,
    LaunchStringParam,    LaunchWideParam,       LaunchFieldNames};

// ---- the child's side ------------------------------------------------------------------------

// What the child reads between fork and exec: pointers into the context and the prepared
// environment only.
struct ForkSnapshot {
    const char* program;
    char* const* argv;
    const char* workingDirectory;  // null: keep the parent's
    // For each handle a pipe comes before a file, a file before inheriting, and "/dev/null" is
    // what remains. The three arrays are indexed by handle number.
    bool inherit[3];
    const char* files[3];  // null: no file
    bool pipe[3];
    bool stderrToStdout;
    char* const* envp;
    bool badVariableName;
};

// A failed step and its errno; step 0 is success.
struct StepResult {
    uint32_t step = 0;
    int error = 0;
};

// Must directly follow the failed call, since it reads errno. In a return statement it runs before
// local destructors, so descriptors closed by them cannot change the stored value.
StepResult Failed(uint32_t step) noexcept {
    return StepResult{step, errno};
}

// The files and "/dev/null" opened for the standard handles, closed once they are in place.
class DescriptorsAutoCloseContext {
  public:
    DescriptorsAutoCloseContext() = default;
    DescriptorsAutoCloseContext(const DescriptorsAutoCloseContext&) = delete;
    DescriptorsAutoCloseContext& operator=(const DescriptorsAutoCloseContext&) = delete;
    // A descriptor of 0-2 was free because the parent had closed it: it is one of the child's
    // handles now, or stays harmlessly open on its file.
    ~DescriptorsAutoCloseContext() {
        for (int fd : files)
            if (fd > 2) Common::SafeClose(fd);
        if (null > 2) Common::SafeClose(null);
    }

    int files[3] = {-1, -1, -1};
    int null = -1;
};

// Puts "/dev/null" (opened once, read-write) on target.
StepResult DupNull(DescriptorsAutoCloseContext& opened, int target, uint32_t dupStep) noexcept {
    if (opened.null == -1) {
        opened.null = open("/dev/null", O_RDWR);
        if (opened.null == -1) return Failed(kStepOpenNull);
    }
    // If the parent ran with the target closed, open may have returned that very number. dup2 onto
    // itself then changes nothing, and the destructor leaves the descriptor open because it is not
    // above 2.
    if (dup2(opened.null, target) == -1) return Failed(dupStep);
    return {};
}

// Opens the handle's file and puts it on target.
StepResult DupFile(DescriptorsAutoCloseContext& opened, const char* path, int flags, int target,
                   uint32_t openStep, uint32_t dupStep) noexcept {
    // The target doubles as the index, so each handle's descriptor has its own slot for the
    // destructor to close.
    opened.files[target] = open(path, flags, 0644);
    if (opened.files[target] == -1) return Failed(openStep);
    if (dup2(opened.files[target], target) == -1) return Failed(dupStep);
    return {};
}

StepResult SetUpStdHandles(const ForkSnapshot& snapshot, int stdinPipe, int stdoutPipe,
                           int stderrPipe) noexcept {
    DescriptorsAutoCloseContext opened;
    StepResult result;
    // An existing output file is emptied as soon as it is opened, so it stays empty even if a
    // later step or the exec fails.
    const int outputFlags = O_WRONLY | O_CREAT | O_TRUNC;

    if (snapshot.pipe[kStdin]) {
        if (dup2(stdinPipe, 0) == -1) return Failed(kStepDupStdinPipe);
    } else if (snapshot.files[kStdin]) {
        result =
            DupFile(opened, snapshot.files[kStdin], O_RDONLY, 0, kStepOpenStdin, kStepDupStdinFile);
    } else if (!snapshot.inherit[kStdin]) {
        result = DupNull(opened, 0, kStepDupNullStdin);
    }
    if (result.step != 0) return result;

    if (snapshot.pipe[kStdout]) {
        if (dup2(stdoutPipe, 1) == -1) return Failed(kStepDupStdoutPipe);
    } else if (snapshot.files[kStdout]) {
        result = DupFile(opened, snapshot.files[kStdout], outputFlags, 1, kStepOpenStdout,
                         kStepDupStdoutFile);
    } else if (!snapshot.inherit[kStdout]) {
        result = DupNull(opened, 1, kStepDupNullStdout);
    }
    if (result.step != 0) return result;

    // Has to come after stdout is in place: dup2 copies what descriptor 1 refers to at this
    // moment, and an earlier copy would keep stderr on the parent's stdout. Joining takes
    // precedence over a pipe or file set for stderr.
    if (snapshot.stderrToStdout) {
        if (dup2(1, 2) == -1) return Failed(kStepJoinStderr);
    } else if (snapshot.pipe[kStderr]) {
        if (dup2(stderrPipe, 2) == -1) return Failed(kStepDupStderrPipe);
    } else if (snapshot.files[kStderr]) {
        result = DupFile(opened, snapshot.files[kStderr], outputFlags, 2, kStepOpenStderr,
                         kStepDupStderrFile);
    } else if (!snapshot.inherit[kStderr]) {
        result = DupNull(opened, 2, kStepDupNullStderr);
    }
    return result;
}

// Returns only on failure.
StepResult ExecChild(const ForkSnapshot& snapshot) noexcept {
    // A group of its own, as every child of the program (core/child_groups.h).
    setpgid(0, 0);
    // A signal mask survives exec, so without this the program would start with whatever signals
    // were blocked in the thread that forked.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);

    if (snapshot.workingDirectory && chdir(snapshot.workingDirectory) == -1)
        return Failed(kStepChdir);
    // The environment is complete already; only a name setenv would refuse is still reported
    // at its step.
    if (snapshot.badVariableName) return StepResult{kStepSetenv, EINVAL};

    // The path search reads PATH of the environment the program gets.
    environ = const_cast<char**>(snapshot.envp);
    Common::ExecWithPathSearch(snapshot.program, snapshot.argv, snapshot.envp);
    return Failed(kStepExec);
}

[[noreturn]] void RunChild(const ForkSnapshot& snapshot, int resultRead, int resultWrite,
                           int (&pipes)[3][2]) noexcept {
    Common::SafeClose(resultRead);
    if (pipes[kStdin][1] != -1) Common::SafeClose(pipes[kStdin][1]);
    if (pipes[kStdout][0] != -1) Common::SafeClose(pipes[kStdout][0]);
    if (pipes[kStderr][0] != -1) Common::SafeClose(pipes[kStderr][0]);

    // The handles' files are opened before ExecChild changes the directory, so their relative
    // paths are resolved from the parent's working directory, not the child's.
    StepResult result =
        SetUpStdHandles(snapshot, pipes[kStdin][0], pipes[kStdout][1], pipes[kStderr][1]);
    if (result.step == 0) {
        Common::DisableCloseChecks();
        // Closes everything from 3 up, including the pipe ends already copied onto 0-2; a leftover
        // write end would keep a pipe's reader from seeing its end. The result pipe stays, as
        // chdir or exec may still have to report a failure.
        const int32_t keep = resultWrite;
        Common::CloseDescriptorsExcept(3, &keep, 1);
        Common::EnableCloseChecks();
        result = ExecChild(snapshot);
    }

    // The step fills the upper 32 bits and the errno the lower: step 3 with errno 2 is
    // 0x0000000300000002. Eight bytes are far below the size up to which a pipe write is atomic,
    // so the record arrives whole.
    const uint64_t record =
        static_cast<uint64_t>(result.step) << 32 | static_cast<uint32_t>(result.error);
    ssize_t written;
    do {
        written = write(resultWrite, &record, sizeof record);
    } while (written == -1 && errno == EINTR);
    // Not exit(): the exit handlers and stdio buffers copied from the parent must not run or be
    // flushed a second time here. ForkProcess ignores the code 127, as the record already tells
    // the reason.
    _exit(127);
}

// ---- the parent's side -----------------------------------------------------------------------

// Every descriptor ForkProcess made, closed on the way out unless handed on.
struct StartDescriptors {
    int result[2] = {-1, -1};
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};

    void CloseAll() noexcept {
        for (int& fd : result) CloseOne(fd);
        for (auto& pair : pipes)
            for (int& fd : pair) CloseOne(fd);
    }
    // Resets the caller's variable, so closing the same slot again, or one that never held a
    // descriptor, does nothing.
    static void CloseOne(int& fd) noexcept {
        if (fd != -1) Common::SafeClose(fd);
        fd = -1;
    }
};

// A pipe whose ends lie above the standard handles: a parent that runs with some of 0-2 closed
// would otherwise get them back here, and the child's dup2 onto 0-2 would overwrite them.
// Returns the failed call's name, or null.
const char* MakePipe(int (&ends)[2]) noexcept {
    if (pipe(ends) == -1) return "pipe";
    for (int& fd : ends) {
        if (fd > 2) continue;
        // Gives the lowest free number from 3 up: ends 0 and 1 become 3 and 4 if those are free.
        // If it fails, the ends still name open descriptors, which the caller closes with
        // CloseAll.
        const int moved = fcntl(fd, F_DUPFD, 3);
        if (moved == -1) return "fcntl";
        Common::SafeClose(fd);
        fd = moved;
    }
    return nullptr;
}

[[noreturn]] void ThrowParentFailure(const ForkContext& context, StartDescriptors& fds,
                                     const char* call, Common::ErrorLocation location) {
    // Saved first, because closing the descriptors may overwrite errno.
    const int errnum = errno;
    fds.CloseAll();
    throw MakeLaunchError(context.Arguments(), call, nullptr, errnum, location);
}

int64_t MonotonicMilliseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

TextPair::TextPair(std::u16string value)
    : text(std::move(value)), bytes(PathToSystemBytes(text.c_str())) {}

ForkContext::ForkContext(std::vector<TextPair> arguments, TextPair workingDirectory,
                         std::map<TextPair, TextPair> environment)
    : arguments_(std::move(arguments)),
      workingDirectory_(std::move(workingDirectory)),
      environment_(std::move(environment)) {
    // The pointers lead into the strings held by arguments_, so that vector and its strings must
    // stay unchanged as long as argv_ is used. The closing null is what exec needs to find the
    // end.
    for (TextPair& argument : arguments_) argv_.push_back(argument.bytes.data());
    argv_.push_back(nullptr);
    for (const auto& [name, value] : environment_) {
        // setenv refuses such names with EINVAL. A name "A=B" with value "x" would otherwise come
        // out as "A=B=x", which is the variable A with value "B=x".
        if (name.bytes.empty() || name.bytes.find('=') != std::string::npos)
            badVariableName_ = true;
        edits_.push_back(name.bytes + "=" + value.bytes);
    }
}

ForkContext::~ForkContext() {
    // Closes only the ends that TakeParentEnd has not handed out.
    for (int32_t& fd : parentEnds_) {
        if (fd != -1) Common::SafeClose(fd);
        fd = -1;
    }
}

void ForkContext::SetNullDevice(StdHandle handle) {
    // Only turns inheriting off. A file or pipe set for the same handle, before or after, still
    // takes precedence.
    inherit_[handle] = false;
}

void ForkContext::SetFile(StdHandle handle, TextPair path) {
    files_[handle] = std::move(path);
    hasFile_[handle] = true;
}

void ForkContext::SetPipe(StdHandle handle) {
    pipe_[handle] = true;
}

void ForkContext::JoinStderr() {
    stderrToStdout_ = true;
}

int32_t ForkContext::TakeParentEnd(StdHandle handle) {
    // The caller now owns the descriptor and has to close it. A second call, or one for a handle
    // without a pipe, returns -1.
    return std::exchange(parentEnds_[handle], -1);
}

pid_t ForkProcess(ForkContext& context) {
    // A text with a NUL would reach the system cut there: another program, directory, variable
    // or file than was asked. Refused before anything starts, naming the call it was for.
    const auto cut = [](const TextPair& pair) {
        return pair.text.find(u'\0') != std::u16string::npos;
    };
    const auto refuse = [&context](const char* call, const char16_t* file) {
        // EINVAL is supplied by hand, since no system call has run that could have set errno.
        throw MakeLaunchError(context.arguments_, call, file, EINVAL, ERROR_LOCATION());
    };
    if (std::any_of(context.arguments_.begin(), context.arguments_.end(), cut))
        refuse("execvp", nullptr);
    if (cut(context.workingDirectory_)) refuse("chdir", nullptr);
    for (const auto& [name, value] : context.environment_)
        if (cut(name) || cut(value)) refuse("setenv", nullptr);
    for (int handle = kStdin; handle <= kStderr; ++handle)
        if (context.hasFile_[handle] && cut(context.files_[handle])) refuse("open", nullptr);
    Common::PrepareSafeClose();
    StartDescriptors fds;

    if (const char* call = MakePipe(fds.result))
        ThrowParentFailure(context, fds, call, ERROR_LOCATION());
    // This flag is what signals success: exec closes the child's write end and the parent's read
    // returns 0. It is set after MakePipe because a descriptor moved with F_DUPFD does not carry
    // it over.
    if (fcntl(fds.result[1], F_SETFD, FD_CLOEXEC) == -1)
        ThrowParentFailure(context, fds, "fcntl", ERROR_LOCATION());
    for (int handle = kStdin; handle <= kStderr; ++handle) {
        // A joined stderr gets no pipe even if one was asked for, since the child copies stdout
        // onto it.
        if (!context.pipe_[handle] || (handle == kStderr && context.stderrToStdout_)) continue;
        if (const char* call = MakePipe(fds.pipes[handle]))
            ThrowParentFailure(context, fds, call, ERROR_LOCATION());
    }

    // The whole environment of the program, built here: the child must not allocate.
    std::vector<const char*> edits;
    // With a bad name the edits are left out: the child reports the setenv step before it reaches
    // exec, so this environment is never used.
    if (!context.badVariableName_)
        for (const std::string& edit : context.edits_) edits.push_back(edit.c_str());
    const std::vector<const char*> envp = Common::BuildChildEnvironment(environ, true, edits);

    ForkSnapshot snapshot{};
    snapshot.program = context.arguments_.empty() ? nullptr : context.argv_[0];
    snapshot.argv = context.argv_.data();
    // An empty directory text means that the child stays in the parent's directory.
    snapshot.workingDirectory =
        context.workingDirectory_.bytes.empty() ? nullptr : context.workingDirectory_.bytes.c_str();
    for (int handle = kStdin; handle <= kStderr; ++handle) {
        snapshot.inherit[handle] = context.inherit_[handle];
        snapshot.files[handle] =
            context.hasFile_[handle] ? context.files_[handle].bytes.c_str() : nullptr;
        snapshot.pipe[handle] = context.pipe_[handle];
    }
    snapshot.stderrToStdout = context.stderrToStdout_;
    snapshot.envp = const_cast<char* const*>(envp.data());
    snapshot.badVariableName = context.badVariableName_;

    pid_t pid;
    {
        Common::ChildStartGuard signalsHeld;
        pid = fork();
        if (pid > 0) {
            // Parent and child both make the group, so it exists whichever of them runs first. The
            // result is ignored: the call fails once the child has run exec, and by then the child
            // has made the group itself.
            setpgid(pid, pid);
            Common::EnterChildGroup(pid);
        }
    }
    if (pid == -1) ThrowParentFailure(context, fds, "fork", ERROR_LOCATION());
    if (pid == 0) RunChild(snapshot, fds.result[0], fds.result[1], fds.pipes);

    // Must happen before the result is read. While the parent held a write end of its own, the
    // read would never see the end of input and would block after a successful exec.
    StartDescriptors::CloseOne(fds.result[1]);
    // The child's ends are closed here too; otherwise the parent, reading the child's output,
    // would never reach its end while holding the write end itself.
    StartDescriptors::CloseOne(fds.pipes[kStdin][0]);
    StartDescriptors::CloseOne(fds.pipes[kStdout][1]);
    StartDescriptors::CloseOne(fds.pipes[kStderr][1]);
    // Handed over before the result is known, so after a failure the context's destructor closes
    // them. Handles without a pipe just pass on -1.
    context.parentEnds_[kStdin] = std::exchange(fds.pipes[kStdin][1], -1);
    context.parentEnds_[kStdout] = std::exchange(fds.pipes[kStdout][0], -1);
    context.parentEnds_[kStderr] = std::exchange(fds.pipes[kStderr][0], -1);

    // Blocks until the child has either run exec or sent its failed step.
    const Common::Error result = GetResultFromPipe(context, fds.result[0]);
    StartDescriptors::CloseOne(fds.result[0]);
    if (!result.IsSuccess()) {
        // Collects the child that could not start, so that no zombie stays behind. A time of 0
        // waits without a limit and sends no signals.
        WaitChild(pid, 0);
        throw result;
    }
    return pid;
}

Common::Error GetResultFromPipe(const ForkContext& context, int fd) {
    unsigned char record[8];
    ssize_t count;
    do {
        count = read(fd, record, sizeof record);
    } while (count == -1 && errno == EINTR);
    // No record at all: the write end was closed by exec, so the program is running.
    if (count == 0) return Common::Error();
    if (count < 0) {
        // Kept before the error object is built, which might change errno.
        const int errnum = errno;
        Common::Error error(kCommunicationAbortedCode,
                            Common::Msg::ChildProcessCommunicationAborted, ERROR_LOCATION());
        return Common::AddPosixError(error, errnum);
    }
    if (count != sizeof record)
        return Common::Error(kCommunicationAbortedCode,
                             Common::Msg::ChildProcessCommunicationAborted, ERROR_LOCATION());

    uint64_t value;
    // Copied rather than cast, since the byte array need not be aligned for a 64-bit value. Both
    // processes run on one machine, so byte order plays no part.
    std::memcpy(&value, record, sizeof value);
    const int errnum = static_cast<int>(static_cast<uint32_t>(value));
    const uint32_t step = static_cast<uint32_t>(value >> 32);
    const char* call = "<unknown>";
    const char16_t* file = nullptr;
    switch (step) {
        case kStepOpenNull:
            call = "open";
            file = u"/dev/null";
            break;
        case kStepOpenStdin:
        case kStepOpenStdout:
        case kStepOpenStderr:
            call = "open";
            // The difference is the handle number, which requires the three open steps to be
            // numbered consecutively in the order stdin, stdout, stderr.
            file = context.files_[step - kStepOpenStdin].text.c_str();
            break;
        case kStepDupStdinFile:
        case kStepDupStdoutFile:
        case kStepDupStderrFile:
        case kStepDupNullStdin:
        case kStepDupNullStdout:
        case kStepDupNullStderr:
        case kStepJoinStderr:
        case kStepDupStdinPipe:
        case kStepDupStdoutPipe:
        case kStepDupStderrPipe:
            call = "dup2";
            break;
        case kStepChdir:
            call = "chdir";
            file = context.workingDirectory_.text.c_str();
            break;
        case kStepSetenv:
            call = "setenv";
            break;
        case kStepExec:
            call = "execvp";
            break;
        default:
            break;
    }
    return MakeLaunchError(context.arguments_, call, file, errnum, ERROR_LOCATION());
}

// With 0 milliseconds this blocks until the child ends. Otherwise it polls, and once the time is
// up it makes the child end rather than giving up, so it still returns only after the child was
// collected or waiting failed.
int32_t WaitChild(pid_t pid, uint32_t milliseconds) {
    if (pid == -1) return -1;
    const int64_t start = MonotonicMilliseconds();
    int terminationRequests = 0;
    for (;;) {
        int status = 0;
        const pid_t result = Common::ReapChild(pid, &status, milliseconds != 0 ? WNOHANG : 0);
        if (result == -1) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (result == 0) {
            const int64_t elapsed = MonotonicMilliseconds() - start;
            if (elapsed < static_cast<int64_t>(milliseconds)) {
                // Sleeps at most 50 ms at a time: a limit of 120 ms gives sleeps of about 50, 50
                // and 20 ms. Elapsed time is measured from the start, so interruptions do not
                // extend the limit.
                Common::SleepMs(static_cast<uint32_t>(
                    std::min<int64_t>(static_cast<int64_t>(milliseconds) - elapsed, 50)));
            } else {
                // Three SIGTERMs about 10 ms apart leave the child some 30 ms to finish by itself;
                // after that SIGKILL is sent in each round. The pid cannot pass to another process
                // meanwhile, because the child has not been collected.
                if (terminationRequests < 3) {
                    kill(pid, SIGTERM);
                    ++terminationRequests;
                } else {
                    kill(pid, SIGKILL);
                }
                Common::SleepMs(10);
            }
            continue;
        }
        if (result != pid) return -1;
        // The low seven bits are 0 after a normal exit, 0x7f for a stopped child and otherwise the
        // signal number. A status of 0x0300 returns 3, and 0x000F returns 15; the core dump bit
        // 0x80 is masked off.
        const int low = status & 0x7f;
        if (low == 0) return (status >> 8) & 0xff;
        if (low == 0x7f) return -1;
        return low;
    }
}

Common::Error MakeLaunchError(const std::vector<TextPair>& arguments, const char* libcCall,
                              const char16_t* file, int errnum, Common::ErrorLocation location) {
    std::vector<std::u16string> texts;
    texts.reserve(arguments.size());
    for (const TextPair& argument : arguments) texts.push_back(argument.text);
    const std::u16string cmdline = Common::CommandLineForError(texts);

    const char16_t* text = Common::GetMessageText(Common::Msg::ChildProcessLaunchFailed);
    const size_t textBytes = Common::InlineTextBytes(text);
    const size_t cmdlineBytes = Common::InlineTextBytes(cmdline.c_str());
    const size_t fileBytes = Common::InlineTextBytes(file);
    const size_t callBytes = Common::InlineTextBytes(libcCall);
    // UTF-16 texts first, so that each stays aligned; the narrow call name last.
    const size_t textAt = sizeof(LaunchErrorRecord);
    const size_t cmdlineAt = textAt + textBytes;
    const size_t fileAt = cmdlineAt + cmdlineBytes;
    const size_t callAt = fileAt + fileBytes;
    ErrorRecord* record = Common::AllocateErrorRecord(callAt + callBytes, kLaunchFailedCode,
                                                      &kLaunchErrorKind, location);
    // Without memory for the record the caller gets the out-of-memory error in place of the launch
    // error, and the errno is not added to it.
    if (!record) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    auto* launch = static_cast<LaunchErrorRecord*>(record);
    // Cleared together, so that no field holds an arbitrary reference while the texts are being
    // placed.
    launch->cmdline = launch->file = launch->libcCall = 0;
    record->text = Common::PlaceErrorText(record, text, textAt, textBytes);
    launch->cmdline = Common::PlaceErrorText(record, cmdline.c_str(), cmdlineAt, cmdlineBytes);
    launch->file = Common::PlaceErrorText(record, file, fileAt, fileBytes);
    launch->libcCall = Common::PlaceErrorText(record, libcCall, callAt, callBytes);
    Common::Error error = Common::Error::FromRecord(record);
    return Common::AddPosixError(error, errnum);
}

}  // namespace ChildProcess
