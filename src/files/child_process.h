#pragma once

// Child processes with redirected handles: the program is an argument list, a command line split
// into arguments, or a command line for "/bin/bash" "-c"; each standard handle is inherited, on
// "/dev/null", on a file or on a pipe. Each piped output is read by a thread of its own into an
// o_file sink of the caller's; the write end of a stdin pipe can be taken as an o_file. The
// caller holds the child through a shared Control: pid, waits with or without a time-out (an
// overdue child is terminated), kill.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files/child_fork.h"
#include "files/file.h"

namespace ChildProcess {

// The error of a Write into a stdin pipe whose reader (the child) has closed it.
inline constexpr uint32_t kPipeReadEndClosedCode = 0x40027;

// Kinds of HandleRedirect.
inline constexpr int32_t kRedirectInherit = 0;  // the parent's handle (the default)
inline constexpr int32_t kRedirectNull = 1;     // "/dev/null", read-write
inline constexpr int32_t kRedirectFile = 2;     // the file at path
inline constexpr int32_t kRedirectPipe = 3;     // a pipe (a reader thread into sink for outputs)

// Where one standard handle of the child goes. The sink is read for stdout and stderr only.
struct HandleRedirect {
    int32_t kind = kRedirectInherit;
    std::u16string path;
    std::shared_ptr<o_file> sink;
};

// Makes the redirect "/dev/null". Returns nothing.
void MakeNullRedirect(HandleRedirect& redirect);
// Makes the redirect a pipe read into sink (shared with the redirect). Returns nothing.
void MakeCallbackRedirect(HandleRedirect& redirect, std::shared_ptr<o_file> sink);

// What to start; every field starts empty, false or 0.
struct StartOptions {
    // When not empty, the program (first) and its arguments.
    std::vector<std::u16string> arguments;
    // Used when arguments is empty: split into arguments, or given to the shell.
    std::u16string commandLine;
    // Run "/bin/bash" "-c" with the arguments (when any) or else the command line.
    bool useShell = false;
    // Empty: the child keeps the parent's.
    std::u16string workingDirectory;
    HandleRedirect stdIn;
    HandleRedirect stdOut;
    HandleRedirect stdErr;
    // The child's stderr is a copy of its stdout; stdErr is not looked at.
    bool stderrToStdout = false;
    // Set on top of the inherited environment, in this order.
    std::map<std::u16string, std::u16string> environment;
};

// A started child process. One thread uses it at a time.
class Control {
  public:
    Control() = default;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    // Closes a stdin pipe still held, waits for the child and joins the readers.
    virtual ~Control() = default;

    // The child's pid, or -1 after a wait.
    virtual pid_t GetPid() const = 0;
    // Waits for the child and joins the readers (the sinks then hold the whole output, or keep
    // the error of the write that failed, so Bad() tells a cut output): the exit status, the
    // number of the signal that ended the child, or -1 (also for a second wait). It returns at
    // the child's end once the pipes are read to their ends, or Common::kOutputDrain after it
    // when something the child started keeps a pipe open: what is left of the child's process
    // group is ended then, and the sinks get what the pipes held.
    virtual int32_t Wait() = 0;
    // Wait with a time-out in milliseconds (0: no limit): a child still running after it is
    // sent SIGTERM three times and then SIGKILL until it ends.
    virtual int32_t Wait(uint32_t milliseconds) = 0;
    // Sends SIGKILL to a child not yet waited for; neither waits nor reaps. Returns nothing.
    virtual void Kill() = 0;
    // The write end of the stdin pipe as an o_file owned by the caller (destroying it closes the
    // pipe); null when stdin is not a pipe or was taken already.
    virtual std::unique_ptr<o_file> TakeStdin() = 0;
};

// Starts a child as the options say and returns it running its program. Throws Common::Error
// when it could not be started: 0x25D0005 (no arguments, or the command line cannot be split),
// 0x25D0003 (a pipe without sink), 0x25D0001 (an unknown redirection kind), 0x25D0002 (a failed
// call, in the parent or in the child before its exec) or 0x25D0004 (the start's result could
// not be read); no child remains then.
std::shared_ptr<Control> Create(const StartOptions& options);

}  // namespace ChildProcess
