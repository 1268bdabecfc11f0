#pragma once

// Small services of the setup program's driver: running shell commands with a log line,
// removing, copying and moving paths, symbolic links, scans of the argument vector (presence of
// an option, masking of secrets, mutually exclusive options), the probe for packet-filter
// tables, the clean-up of the libraries extracted at start-up, and the start of the settings
// library. Only CheckExclusiveOptions and StartSettings throw.

#include <cstdint>
#include <functional>
#include <chrono>
#include <string>
#include <vector>

// Runs the command line (bash -c, or its program alone when the line is one simple command),
// appends its standard output to output and logs the command (secrets masked) and the result.
// The exit status, or -1 when it did not run to an exit.
int RunCommand(const std::string& commandLine, std::string& output);

// Called with a command's index, exit status and output right after its log lines.
using CommandResultStep = std::function<void(size_t, int, const std::string&)>;

// RunCommand of every command line, all started at once so that their waits do not add up:
// output i gets command i's standard output, the log holds each command and its result in
// their order, as RunCommand writes them, each followed by what step logs for it. Their exit
// statuses, in the same order.
std::vector<int> RunCommands(const std::vector<std::string>& commandLines,
                             std::vector<std::string>& outputs,
                             const CommandResultStep& step = {});

// A command that needs no shell: its argument vector (a program name without "/" is looked up
// in PATH), the line the log shows for it, and whether its output is only its last line, as
// "| tail -1" would leave it.
struct DirectCommand {
    std::vector<std::string> args;
    std::string shown;
    bool keepLastLine = false;
};
// RunCommands for commands started without a shell: the same log lines (the shown line, secrets
// masked, for the command), outputs and exit statuses (127 for a program that cannot be run).
std::vector<int> RunDirectCommands(const std::vector<DirectCommand>& commands,
                                   std::vector<std::string>& outputs,
                                   const CommandResultStep& step = {});

// Logs a command's run as RunCommand does (its line, secrets masked, then its exit status and
// output), for a result that was read without running the command itself.
void LogCommandRun(const std::string& shown, int status, const std::string& output);

// The text's last line with its line feed, or the text after the last line feed when it has
// one, as "tail -1" prints it; empty for an empty text.
std::string LastLine(const std::string& text);

// Runs the command line through the C library's shell call and logs "Launched '<command>', exit
// status <status>"; returns the raw wait status (256 for "exit 1"), or -1 when no shell ran.
int RunShell(const std::string& commandLine);

// RunShell for a service tool (an init script, systemctl, chkconfig), with its standard handles
// and the same log line, bounded: a tool still running after the bound (300 seconds) is ended
// with everything it started, an error line says so, and the status is -1.
int RunServiceTool(const std::string& commandLine);
// The bound of RunServiceTool, for tests. Returns nothing.
void SetServiceToolTimeout(std::chrono::milliseconds timeout);

// RunShell of the verb ("rm -rf ") followed by the path as one shell word.
int RunOnPath(const char* verb, const std::string& path);
// RunShell of the verb ("cp ", "mv "), the source and the target, each path one shell word.
int RunOnTwoPaths(const char* verb, const std::string& source, const std::string& target);

// Makes link a symbolic link to target, replacing whatever link stood there (a new link under a
// temporary name in the link's directory, renamed over it, as `ln -sf` does), with the log
// lines of the change. 0 on success, 1 on failure.
int CreateSymlink(const std::string& target, const std::string& link);

// True when any argument, the program name included, begins with the prefix.
bool HasArgument(int argc, char* const* argv, const char* prefix);

// True when the option parser would read the option of that long name (without dashes) in the
// vector, in any of its spellings: its long name, its short letter alone or inside a cluster of
// short options ("-au"), but not a letter that is the value of an earlier one ("-wu").
bool HasParsedOption(int argc, char** argv, const char* longName);

// Overwrites, with 'X' of the same length, every argument value that carries a secret: after
// "<pattern>=" in an argument holding the pattern, the argument after one that ends with it,
// the argument after "-w", the rest of "-w<secret>", and every value the option parser would
// take for --password/-w, --token, --http-proxy-password and --qms-password (also inside
// clusters of short options such as "-aw <secret>" and "-aw<secret>").
void HideSecretArguments(int argc, char** argv, const char* pattern);

// Throws FatalError "Options '<option>' and '--token' are mutually exclusive.".
[[noreturn]] void CheckExclusiveOptions(const char* option);

// True when the kernel's table list (ip6_tables_names with the switch, else ip_tables_names)
// can be opened and its first line is not empty.
bool IsIptablesActive(bool ipv6);

// A library extracted at start-up and loaded: its path ("" for none) and whether it is an
// installed copy, which is never deleted.
struct ExtractedFile {
    std::string path;
    bool installed = false;
};
using ExtractedFiles = std::vector<ExtractedFile>;

// Deletes every extracted copy that is no installed one (logging "unlink <path>") and empties
// the list.
void UnlinkFile(ExtractedFiles& files);

// Starts the settings library; throws its Common::Error when that fails.
void StartSettings();

// Read-only questions a step asks of the system one after another, started together at the
// step's beginning (Common::StartAhead) so that none waits for the ones before it; each is still
// run, taken and logged where the step asks it. Those not taken by the end of the scope are
// ended and logged then (DropQueriesAhead).
class QueriesAhead {
  public:
    QueriesAhead() = default;
    ~QueriesAhead();
    QueriesAhead(const QueriesAhead&) = delete;
    QueriesAhead& operator=(const QueriesAhead&) = delete;

    // Common::StartAhead of COMMANDLINE.
    void Start(const std::string& commandLine, bool stripLoaderVariables, bool output);
};

// Ends every query started ahead and not taken, logging "Started ahead and not needed: '<line>'"
// for each: where a step is about to change what they would answer.
void DropQueriesAhead();
