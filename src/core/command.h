#pragma once

// Running system tools and asking the system simple questions. The command-line runners run
// "/bin/bash" "-c" <line>, or, for a line that is one simple command (ParseSimpleCommand), its
// program directly with the line's arguments, assignments and redirections; the argument-vector
// runners run a program with its arguments without a shell. Both give back the child's exit status (0-255), or -1 when no child was started or it
// was ended by a signal, and, where asked, its standard output as raw bytes. Every standard
// handle of a child that is not piped is "/dev/null", so a command's error output is lost unless
// its line redirects it. A reading runner returns once the child has ended and its output is read,
// or a short while (kOutputDrain) after its end when something the child started keeps the
// output open; what is left of the child's process group is ended then. Nothing here logs.
//
// A value from outside (a path, a package or member name, a user input) goes into a command line
// only through QuoteShellArgument, or the argument-vector runners are used instead.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Common {

class LinuxProcess;

// VALUE as one word for "/bin/bash": wrapped in single quotes, each ' written as '\''. The
// shell then reads it back byte for byte, whatever it contains. Never fails.
std::string QuoteShellArgument(std::string_view value);

// Starts "/bin/bash" "-c" COMMANDLINE. With STRIPLOADERVARIABLES the child's environment lacks
// LD_LIBRARY_PATH and LD_PRELOAD; EXTRAENVIRONMENT (null-terminated, or null) holds edits:
// "NAME=value" sets a variable, a bare "NAME" removes one. INPUT and OUTPUT (or null) point at a
// child descriptor number to connect to a pipe; on return they hold the parent's end (the write
// end for INPUT, the read end for OUTPUT), which the caller closes, or -1. Returns the pid, which
// the caller waits for, or -1 when no child was started (also when both descriptors are equal).
pid_t StartProcess(const char* commandLine, bool stripLoaderVariables, int32_t* input,
                   int32_t* output, const char* const* extraEnvironment);
// The most output of one child the reading runners keep: far above what any tool this program
// asks prints, far below what would strain the memory of a server.
inline constexpr size_t kMaxCommandOutput = size_t{64} << 20;
// Appends the output of a child that StartProcess started (FD, its OUTPUT end) up to its end,
// closes FD and waits for PID: the exit status, or -1 when it was ended by a signal or its
// output could not be read or passed kMaxCommandOutput (OUTPUT then holds its first
// kMaxCommandOutput bytes; the pipe is closed at once, so the child gets no more room to write).
int CollectOutput(pid_t pid, int32_t fd, std::string& output);
// CollectOutput that hands each piece of the output to ONDATA as it comes instead of keeping it:
// the exit status, or -1 as CollectOutput gives it, also when ONDATA returned false (it refused
// the rest; the pipe is closed at once). ONDATA may end the child's group itself.
int ReadOutputOf(pid_t pid, int32_t fd, const std::function<bool(std::string_view)>& onData);
// Runs COMMANDLINE with every standard handle on "/dev/null" and returns its exit status, or -1.
int RunAndWait(const std::string& commandLine, bool stripLoaderVariables = false,
               const char* const* extraEnvironment = nullptr);
// Runs COMMANDLINE and replaces OUTPUT with its standard output, byte for byte. Returns the exit
// status, or -1 when it was not started, was ended by a signal or its output could not be read
// or passed kMaxCommandOutput (OUTPUT then holds what was read and kept).
int RunAndReadOutput(std::string& output, const std::string& commandLine,
                     bool stripLoaderVariables = false,
                     const char* const* extraEnvironment = nullptr);
// Starts COMMANDLINE without the loader variables and returns a stream (close-on-exec) on its
// standard output, to be closed with PClose; null when it could not be started. MODE is not read.
FILE* POpen(const std::string& commandLine, const char* mode = "r",
            const char* const* extraEnvironment = nullptr);
// Closes a stream of POpen and waits for its child: the exit status, or -1. A stream POpen did
// not make is reported as an assertion, left open and gives -1.
int PClose(FILE* stream);
// Sets PROCESS to run COMMANDLINE: its program directly where the line is one simple command
// (ParseSimpleCommand; PIPED: the child's descriptors that are not on "/dev/null", as pipes or
// kept handles), its program is found as the shell finds it (EXTRAENVIRONMENT: the edits the
// child's environment gets, or null) and its "cd" directory can be entered; "/bin/bash -c" the
// line otherwise. Returns the line's own assignments ("NAME=value"), for the caller to set after
// its own edits, as the shell applies them last.
// KEPT: the child's descriptors that are the parent's own handles; a redirection of one of them
// to "/dev/null" is made by the process (SetNullHandle) instead of the shell.
std::vector<std::string> SetCommandOf(LinuxProcess& process, const std::string& commandLine,
                                      const std::vector<int>& piped,
                                      const char* const* extraEnvironment,
                                      const std::vector<int>& kept = {});
// Starts COMMANDLINE now, as RunAndReadOutput (OUTPUT true) or RunAndWait (false) would with the
// same STRIPLOADERVARIABLES, so that the first such run of the same line later (POpen counts as
// RunAndReadOutput with the loader variables stripped), given no environment edits and while
// the program's environment and working directory are still as they were here, takes this child
// instead of starting one: the read-only questions a run asks in a row then wait for each other
// no more. Where nothing can be started, the later run starts its own. Nothing is logged.
void StartAhead(const std::string& commandLine, bool stripLoaderVariables, bool output);
// Ends the whole group of each child started ahead and not taken (SIGTERM, SIGKILL after
// kTerminationGrace), reaps it and returns its line, for the caller to log: before a step that
// may change what those commands would answer, and where their answers are no longer asked.
std::vector<std::string> DropStartedAhead();
// -1 for the pid -1, otherwise WaitProcess (PID).
int WaitProcessIfStarted(pid_t pid);

// The same runners for an argument vector: ARGS[0] is the program (a name without "/" is looked
// up in the absolute directories of PATH), ARGS the whole vector. A program that cannot be
// executed gives the exit status 127, as from the shell. An empty vector starts nothing.
pid_t StartProcessArgv(const std::vector<std::string>& args, bool stripLoaderVariables,
                       int32_t* input, int32_t* output, const char* const* extraEnvironment);
// RunAndWait for an argument vector: the exit status, or -1.
int RunAndWaitArgv(const std::vector<std::string>& args, bool stripLoaderVariables = false,
                   const char* const* extraEnvironment = nullptr);
// RunAndReadOutput for an argument vector: the exit status, or -1.
int RunAndReadOutputArgv(std::string& output, const std::vector<std::string>& args,
                         bool stripLoaderVariables = false,
                         const char* const* extraEnvironment = nullptr);
// POpen for an argument vector: a stream for PClose, or null.
FILE* POpenArgv(const std::vector<std::string>& args,
                const char* const* extraEnvironment = nullptr);
// RunAndReadOutputArgv that waits at most LIMIT for the child to end: a child still running
// then has its whole process group ended (SIGTERM, SIGKILL a second later) and is waited for,
// TIMEDOUT is set and -1 returned, with OUTPUT holding what it wrote. TIMEDOUT is cleared
// otherwise. It returns once the child has ended and its output is read, or a short while after
// its end when something the child started keeps the output open. Output past kMaxCommandOutput
// gives -1 as well.
int RunAndReadOutputArgvWithin(std::string& output, const std::vector<std::string>& args,
                               bool stripLoaderVariables, std::chrono::milliseconds limit,
                               bool& timedOut);

// CollectOutput for a child StartProcess or StartProcessArgv started, bounded as
// RunAndReadOutputArgvWithin is: the exit status, or -1 (TIMEDOUT set when LIMIT passed and the
// child's group was ended). FD is closed.
int CollectOutputWithin(pid_t pid, int32_t fd, std::string& output,
                        std::chrono::milliseconds limit, bool& timedOut);
// Waits at most LIMIT for the child PID: true with its waitpid status in RAWSTATUS once it
// ended; false when it was not reaped in time, after its whole group was ended (SIGTERM,
// SIGKILL a second later) and the child waited for.
bool WaitProcessWithin(pid_t pid, std::chrono::milliseconds limit, int& rawStatus);

// A copy of ARGS in which the value of every secret option (--password, -w, --token,
// --http-proxy-password, -base64) reads "***": the argument after the option, the text after
// "=" in the attached form "--password=value", and the text after "-w" in "-wvalue". The
// argument after a shell's "-c" (alone or among short options, as "-ec"), or after the "--"
// that follows it, is a script and is masked as a command line. For the command-line texts
// carried by errors and logs. Never fails.
std::vector<std::string> MaskSecretArguments(const std::vector<std::string>& args);
std::vector<std::u16string> MaskSecretArguments(const std::vector<std::u16string>& args);
// LINE with the same values masked, its words found as the shell splits them (at blanks and at
// the operators ; & | ( ) < > outside quotes), a script after "-c" masked as a line of its own
// and then written back in single quotes; the rest of the text is kept as it is. Never fails.
std::string MaskSecretsInCommandLine(std::string_view line);
std::u16string MaskSecretsInCommandLine(std::u16string_view line);

// The command line an error record carries, with its secrets masked; every launch error of
// child processes goes through these. For ARGUMENTS: their masked texts joined with ","
// between "[" and "]", as in "[/bin/bash,-c,tool --password ***]". For LINE: the line
// masked. Never fails.
std::u16string CommandLineForError(const std::vector<std::u16string>& arguments);
std::u16string CommandLineForError(std::u16string_view line);

// The full path of the first executable PROGRAM in "/sbin/", "/usr/sbin/", "/usr/local/sbin/",
// "/bin/", "/usr/bin/", "/usr/local/bin/", "/lib/udev/" and then the absolute directories of PATH
// up to its first empty element; answers are cached. Empty when not found.
std::string FindProgram(const std::string& program);

// A copy of one entry of the password database (the password itself is never copied).
struct UserInfo {
    int32_t uid = -1;  // -1: no entry
    int32_t gid = -1;  // -1: no entry
    std::string name;
    std::string password;  // always empty
    std::string gecos;
    std::string homeDirectory;
    std::string shell;
};

// Fills OUT with the entry of UID, from a cache refreshed after 20 seconds or when FORCE is set.
// Returns true when the user was found; false (OUT empty, ids -1) otherwise.
bool GetUserInfo(uint32_t uid, UserInfo& out, bool force = false);

// The lower-case name of a statfs f_type magic number, or "" for a number it does not know.
const char* GetFileSystemName(uint32_t magic);

// Turns the trailing "X"s of TEMPLATE into a name made of the process id and a rolling letter
// pair, and creates that directory with mode 0700, trying the next name while it exists.
// Returns TEMPLATE, now naming the directory, or null with errno (the parent's stat error,
// ENOTDIR, the mkdir error, or EEXIST when the names ran out).
char* MakeTempDirectory(char* templ);

// Fills PIDS with the processes whose /proc/<pid>/exe link reads exactly PATH, in the order of
// /proc; empty when there are none or /proc cannot be read.
void FindProcessesByExecutable(const std::string& path, std::vector<int32_t>& pids);

}  // namespace Common
