#pragma once

// Starting the program of a child process and learning, before the start returns, whether it
// really runs. Parent and child share a result pipe whose write end is close-on-exec: a
// successful exec closes it and the parent reads end of data; a child that fails before or at
// the exec writes one 8-byte record (errno, step) and the parent turns it into an error naming
// the failed C library call. Everything the child needs (arguments, the complete environment,
// its handles) is prepared before the fork, so that between fork and exec the child only calls
// the kernel on its stack and the prepared blocks, even when the parent runs other threads.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace ChildProcess {

// Error codes of child processes (facility 0x25D).
inline constexpr uint32_t kBadRedirectCode = 0x25D0001;
inline constexpr uint32_t kLaunchFailedCode = 0x25D0002;
inline constexpr uint32_t kEmptyCallbackCode = 0x25D0003;
inline constexpr uint32_t kCommunicationAbortedCode = 0x25D0004;
inline constexpr uint32_t kSplitCommandLineCode = 0x25D0005;

// The standard handles of a child, as indexes of the per-handle fields.
enum StdHandle : int32_t {
    kStdin = 0,
    kStdout = 1,
    kStderr = 2,
};

// Steps of the child that can fail; the step of a result record.
enum ForkStep : uint32_t {
    kStepOpenNull = 1,
    kStepOpenStdin = 2,
    kStepOpenStdout = 3,
    kStepOpenStderr = 4,
    kStepDupStdinFile = 5,
    kStepDupStdoutFile = 6,
    kStepDupStderrFile = 7,
    kStepDupNullStdin = 8,
    kStepDupNullStdout = 9,
    kStepDupNullStderr = 10,
    kStepJoinStderr = 11,
    kStepDupStdinPipe = 12,
    kStepDupStdoutPipe = 13,
    kStepDupStderrPipe = 14,
    kStepChdir = 15,
    kStepSetenv = 16,
    kStepExec = 17,
};

// A text in the caller's UTF-16 form and as the system's bytes (the file-name code page).
// Pairs are ordered by their bytes.
struct TextPair {
    std::u16string text;
    std::string bytes;

    TextPair() = default;
    // Converts text to bytes; a text the code page cannot represent gives empty bytes.
    explicit TextPair(std::u16string text);

    friend bool operator<(const TextPair& a, const TextPair& b) { return a.bytes < b.bytes; }
};

// Everything one start needs, made by the child-process layer and destroyed after the start.
// The destructor closes the parent's pipe ends that were not taken.
class ForkContext {
  public:
    // Copies the arguments (the first is the program), the working directory (empty bytes: the
    // parent's) and the variables set on top of the inherited environment.
    ForkContext(std::vector<TextPair> arguments, TextPair workingDirectory,
                std::map<TextPair, TextPair> environment);
    virtual ~ForkContext();
    ForkContext(const ForkContext&) = delete;
    ForkContext& operator=(const ForkContext&) = delete;

    // The handle becomes "/dev/null" in the child. Returns nothing.
    void SetNullDevice(StdHandle handle);
    // The handle becomes the file at path in the child (stdin read-only; stdout and stderr
    // created or truncated, mode 0644). Returns nothing.
    void SetFile(StdHandle handle, TextPair path);
    // The handle becomes a pipe whose other end the parent keeps. Returns nothing.
    void SetPipe(StdHandle handle);
    // The child's stderr becomes a copy of its stdout. Returns nothing.
    void JoinStderr();
    // The parent's end of the handle's pipe (the write end for stdin, the read end otherwise),
    // now owned by the caller; -1 when there is none or it was taken already.
    int32_t TakeParentEnd(StdHandle handle);

    // The arguments as given.
    const std::vector<TextPair>& Arguments() const { return arguments_; }

  private:
    friend pid_t ForkProcess(ForkContext& context);
    friend Common::Error GetResultFromPipe(const ForkContext& context, int fd);

    std::vector<TextPair> arguments_;
    std::vector<char*> argv_;  // the arguments' bytes, ending in null
    TextPair workingDirectory_;
    std::map<TextPair, TextPair> environment_;
    std::vector<std::string> edits_;  // "NAME=value" of each variable, in the map's order
    bool badVariableName_ = false;    // a name setenv would refuse (empty or with "=")
    bool stderrToStdout_ = false;
    bool inherit_[3] = {true, true, true};
    TextPair files_[3];
    bool hasFile_[3] = {false, false, false};
    bool pipe_[3] = {false, false, false};
    int32_t parentEnds_[3] = {-1, -1, -1};
};

// Starts the context's program and returns the pid of a child that has executed it. Throws
// Common::Error 0x25D0002 (naming the failed call: "pipe", "fcntl", "fork", or the child's
// step; with EINVAL, before anything starts, "execvp" for an argument holding a NUL, "chdir",
// "setenv" or "open" for a working directory, variable or redirection path holding one) or
// 0x25D0004 (the result pipe broke); no child is left then, the failed one reaped.
// The parent's pipe ends are in the context afterwards.
pid_t ForkProcess(ForkContext& context);

// Reads the result record from the result pipe's read end: success at end of data; 0x25D0004
// when the read fails or delivers part of a record; otherwise 0x25D0002 for the record's step
// with the context's command line.
Common::Error GetResultFromPipe(const ForkContext& context, int fd);

// Waits for the child: the exit status, the number of the signal that ended it, or -1 (pid -1,
// waitpid failed or gave another pid). With a time-out (milliseconds, 0 = no limit) a child still
// running after it gets SIGTERM three times 10 ms apart and then SIGKILL every 10 ms until it is
// reaped. Time is measured on the monotonic clock. Never throws.
int32_t WaitChild(pid_t pid, uint32_t milliseconds);

// The 0x25D0002 error: "cmdline" the arguments as Common::CommandLineForError gives them
// (joined with "," between "[" and "]", secrets masked), "libcCall" the call, "file" (when not
// null) the file or directory, and a POSIX record of errnum as cause.
Common::Error MakeLaunchError(const std::vector<TextPair>& arguments, const char* libcCall,
                              const char16_t* file, int errnum, Common::ErrorLocation location);

}  // namespace ChildProcess
