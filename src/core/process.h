#pragma once

// Starting one child process (a shell command line or an argument list), waiting for it, and the
// guarded close used for every descriptor and stream of the core: SafeClose and SafeFclose stop
// the program on a double close, as chosen by VELTRANO_SAFE_CLOSE.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace Common {

// What SafeClose does when a close finds an invalid descriptor.
enum CloseGuardMode : int32_t {
    kCloseGuardIgnore = 0,
    kCloseGuardAbort = 1,
    kCloseGuardBreak = 2,
};

// The mode read from VELTRANO_SAFE_CLOSE before main: unset or containing "abort" -> abort,
// containing "break" -> break, anything else -> ignore. Never fails.
CloseGuardMode GetCloseGuardMode() noexcept;

// Closes the descriptor with the C library's own close and returns close's result (-1 with errno
// on failure). A close that fails with EBADF while checks are on aborts (mode abort), raises
// SIGTRAP and then returns -1 (mode break), or just returns -1 (mode ignore).
int SafeClose(int fd) noexcept;
// Closes the stream with the C library's own fclose and returns its result (EOF with errno on
// failure); the EBADF check is the one of SafeClose.
int SafeFclose(FILE* stream) noexcept;
// Turns the EBADF check off (only in a freshly forked child that closes descriptors that may not
// be open). Returns nothing.
void DisableCloseChecks() noexcept;
// Turns the EBADF check back on. Returns nothing.
void EnableCloseChecks() noexcept;
// Resolves the C library's close and fclose now, so that a forked child never has to load
// anything; a failure aborts in mode abort and goes on otherwise. Returns nothing.
void PrepareSafeClose() noexcept;

// Closes every descriptor from FIRST up that is not in the sorted list KEEP (N entries, all at
// least FIRST), with close_range where the kernel has it and one SafeClose per number below the
// descriptor limit otherwise. For a freshly forked child, with the close checks off. Returns
// nothing.
void CloseDescriptorsExcept(int32_t first, const int32_t* keep, size_t n) noexcept;

// Waits for the child (retrying EINTR) and returns its exit status 0-255, or -1 when waitpid
// failed, returned another pid, or the child was ended by a signal.
int WaitProcess(pid_t pid) noexcept;

// Executes FILE with ARGV and ENVP, searching the absolute directories of PATH (confstr(_CS_PATH)
// when PATH is unset) for a name without "/"; empty and relative elements are never tried.
// Returns only on failure: -1 with errno (EACCES when some candidate was not executable).
int ExecWithPathSearch(const char* file, char* const argv[], char* const envp[]) noexcept;

// The file ExecWithPathSearch would try first with success for a bare FILE: the first regular
// file in the same directories that the caller may execute. Empty when there is none, or FILE
// holds a "/".
std::string FindInPath(const char* file);

// Whether a pipe carries data into the child or out of it.
inline constexpr bool kPipeInput = false;
inline constexpr bool kPipeOutput = true;

// Where a pipe record stands relative to the fork.
inline constexpr int32_t FORK_STATUS_BEFORE = 0;
inline constexpr int32_t FORK_STATUS_PARENT = 1;
inline constexpr int32_t FORK_STATUS_CHILD = 2;

// One descriptor of the child connected to a pipe.
struct PipeRecord {
    int32_t childFd = -1;          // the descriptor number the child sees
    int32_t* parentEnd = nullptr;  // the caller's variable that receives the parent's end
    bool direction = kPipeInput;   // kPipeInput: the child reads; kPipeOutput: the child writes
    int32_t readEnd = -1;
    int32_t writeEnd = -1;
    int32_t forkStatus = FORK_STATUS_BEFORE;
};

// Closes the ends of RECORD that its fork status says belong to the other side; before the fork
// both ends, and the caller's variable becomes -1. Returns nothing.
void ClosePipe(PipeRecord& record) noexcept;

// One child process: made, configured, started once and destroyed. The child's standard
// handles that are not piped point at "/dev/null" (unless kept), every other inherited
// descriptor is closed, and its environment is the parent's with the edits applied.
class LinuxProcess {
  public:
    LinuxProcess() = default;
    // Waits for a started child that was not waited for (reported as an assertion when must-wait
    // is set), removes the error-report file and closes every pipe end still held.
    ~LinuxProcess();
    LinuxProcess(const LinuxProcess&) = delete;
    LinuxProcess& operator=(const LinuxProcess&) = delete;

    // The child runs "/bin/bash" "-c" LINE. Returns nothing.
    void SetCommandLine(std::string line) { commandLine_ = std::move(line); }
    // The child runs ARGS[0] (found through PATH) with ARGS. Returns nothing.
    void SetArguments(std::vector<std::string> args) { arguments_ = std::move(args); }
    // Whether the child starts from the parent's environment (default true). Returns nothing.
    void SetInheritEnvironment(bool inherit) { inheritEnvironment_ = inherit; }
    // Adds an environment edit: "NAME=value" sets a variable, a bare "NAME" removes it; an
    // earlier edit of the same name is replaced. Returns nothing.
    void SetEnv(const std::string& entry);
    // Connects child descriptor CHILDFD to a pipe whose parent end is stored in *PARENTEND by
    // Start (it is -1 until then and when the start fails). A null PARENTEND or a second pipe
    // on the same descriptor is refused (the first with an assertion). Returns nothing.
    void AddPipe(int32_t childFd, int32_t* parentEnd, bool direction);
    // Whether the child gets VELTRANO_ERROR_REPORT_FILE naming a fresh report file (default
    // false). Returns nothing.
    void SetUseErrorReportFile(bool use) { useErrorReportFile_ = use; }
    // Whether the child keeps the parent's unpiped descriptors 0-2 (default false). Returns
    // nothing.
    void SetKeepStandardHandles(bool keep) { keepStandardHandles_ = keep; }
    // With the standard handles kept: the child's descriptor FD (0-2) is "/dev/null" instead of
    // the parent's, as a line's redirection would make it. Returns nothing.
    void SetNullHandle(int32_t fd) {
        if (fd >= 0 && fd <= 2) nullHandles_ |= 1u << fd;
    }
    // Whether the child's stderr is made a copy of its stdout (default false). Returns nothing.
    void SetStderrToStdout(bool join) { stderrToStdout_ = join; }
    // Whether destroying a started, unwaited object is a fault (default true). Returns nothing.
    void SetMustWait(bool mustWait) { mustWait_ = mustWait; }
    // The child's working directory; empty keeps the parent's. Returns nothing.
    void SetWorkingDirectory(std::string dir) { workingDirectory_ = std::move(dir); }

    // Starts the child and returns its pid, or -1 (errno set) when the configuration is
    // contradictory, a text of it holds a NUL (EINVAL: the child would get it cut), or pipe or
    // fork fails. Any failure in the child after the fork shows as its
    // exit status 127. The parent does not wait.
    pid_t Start();

    // The child's pid, or -1 before Start.
    pid_t Pid() const { return pid_; }
    // Forgets the pid once the caller has waited for the child. Returns nothing.
    void ClearPid() { pid_ = -1; }
    // The error-report file given to the child, or "" when there is none.
    const std::string& ErrorReportPath() const { return errorReportPath_; }

  private:
    // Whether the command line, an argument, the working directory or an environment edit
    // holds a NUL.
    bool HoldsNul() const;
    // Starts the child without copying the parent's address space when the configuration
    // allows; its pid, or -1 when Start must fork instead.
    pid_t Spawn(char* const* argv, char* const* envp);
    // The child side of Start; never returns.
    [[noreturn]] void RunChild(char* const* argv, char* const* envp, int32_t* keep,
                               size_t keepCapacity);

    std::string commandLine_;
    std::vector<std::string> arguments_;
    bool inheritEnvironment_ = true;
    std::vector<std::string> environmentEdits_;
    std::map<int32_t, PipeRecord> pipes_;
    bool useErrorReportFile_ = false;
    bool keepStandardHandles_ = false;
    unsigned nullHandles_ = 0;
    bool stderrToStdout_ = false;
    pid_t pid_ = -1;
    bool mustWait_ = true;
    int32_t errorReportFd_ = -1;
    std::string errorReportPath_;
    std::string workingDirectory_;
};

// The child's environment: the parent's entries (when INHERIT and PARENTENVIRONMENT is not empty)
// with each edit applied to the first entry of its name (replaced, or dropped for a bare name),
// entries without "=" dropped, then the unused "NAME=value" edits appended. For Start, which
// builds it before the fork; the pointers refer into PARENTENVIRONMENT and EDITS. Ends with null.
std::vector<const char*> BuildChildEnvironment(char* const* parentEnvironment, bool inherit,
                                               const std::vector<const char*>& edits);

}  // namespace Common
