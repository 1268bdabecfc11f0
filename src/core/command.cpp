#include "core/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <utility>

#include "core/assertion.h"
#include "core/child_groups.h"
#include "core/process.h"
#include "core/simple_command.h"
#include "core/thread.h"

namespace Common {
namespace {

// ---- runners -------------------------------------------------------------------------------

// True when a program started without the shell is found where the shell would find it: the
// search uses this process's PATH, which the shell has too unless it is unset (the shell then
// searches its own default) or the child's environment edits change it.
bool LooksUpAsTheShell(const char* const* extraEnvironment) {
    if (getenv("PATH") == nullptr) return false;
    for (const char* const* entry = extraEnvironment; entry != nullptr && *entry != nullptr;
         ++entry)
        if (std::strncmp(*entry, "PATH", 4) == 0 && ((*entry)[4] == '=' || (*entry)[4] == '\0'))
            return false;
    return true;
}

// Whether a line's "cd DIRECTORY" would succeed (true without one): where it would not, the line
// goes to the shell, which fails it with the shell's own status and skips the command.
bool CanEnter(const std::string& directory) {
    if (directory.empty()) return true;
    struct stat info{};
    return stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           access(directory.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> SetCommandOf(LinuxProcess& process, const std::string& commandLine,
                                      const std::vector<int>& piped,
                                      const char* const* extraEnvironment,
                                      const std::vector<int>& kept) {
    // A line that is one simple command runs without the shell: the same program, arguments,
    // environment and handles, one program fewer.
    SimpleCommand simple;
    if (!LooksUpAsTheShell(extraEnvironment) || !ParseSimpleCommand(commandLine, piped, simple, kept) ||
        !CanEnter(simple.directory)) {
        process.SetCommandLine(commandLine);
        return {};
    }
    process.SetArguments(std::move(simple.args));
    process.SetStderrToStdout(simple.stderrToStdout);
    for (const int fd : simple.toNull) process.SetNullHandle(fd);
    if (!simple.directory.empty()) {
        process.SetWorkingDirectory(simple.directory);
        // The shell's "cd" sets it for the command after it.
        simple.environment.insert(simple.environment.begin(), "PWD=" + simple.directory);
    }
    return std::move(simple.environment);
}

namespace {

// Starts a child for StartProcess and StartProcessArgv: exactly one of COMMANDLINE and ARGS
// is given (an empty one is refused by the process object).
pid_t StartChild(const char* commandLine, const std::vector<std::string>* args,
                 bool stripLoaderVariables, int32_t* input, int32_t* output,
                 const char* const* extraEnvironment) {
    // The child would get the argument cut at its NUL and run something other than was asked;
    // refused here, before the pipes are set up, so the caller's descriptors stay as they were.
    if (args != nullptr) {
        for (const std::string& arg : *args) {
            if (arg.find('\0') != std::string::npos) {
                errno = EINVAL;
                return -1;
            }
        }
    }
    LinuxProcess process;
    process.SetMustWait(false);
    std::vector<std::string> assignments;
    if (args != nullptr) {
        process.SetArguments(*args);
    } else {
        std::vector<int> piped;
        if (input != nullptr) piped.push_back(*input);
        if (output != nullptr) piped.push_back(*output);
        assignments = SetCommandOf(process, commandLine != nullptr ? commandLine : "", piped,
                                   extraEnvironment);
    }
    if (stripLoaderVariables) {
        process.SetEnv("LD_LIBRARY_PATH");
        process.SetEnv("LD_PRELOAD");
    }
    if (extraEnvironment != nullptr) {
        for (const char* const* entry = extraEnvironment; *entry != nullptr; ++entry)
            process.SetEnv(*entry);
    }
    // The line's own assignments come last, as the shell would apply them to its environment.
    for (const std::string& entry : assignments) process.SetEnv(entry);
    process.SetUseErrorReportFile(false);
    process.SetKeepStandardHandles(false);
    if (input != nullptr && output != nullptr && *input == *output) {
        SAFE_ASSERT(!"fd of input and output should be different");
        return -1;
    }
    if (input != nullptr) process.AddPipe(*input, input, kPipeInput);
    if (output != nullptr) process.AddPipe(*output, output, kPipeOutput);
    return process.Start();
}

// StartProcess for a command line held in a string, refused (EINVAL) when it holds a NUL: the
// shell would get only the text before it.
pid_t StartLine(const std::string& commandLine, bool stripLoaderVariables, int32_t* input,
                int32_t* output, const char* const* extraEnvironment) {
    if (commandLine.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return StartChild(commandLine.c_str(), nullptr, stripLoaderVariables, input, output,
                      extraEnvironment);
}

// A sink of ReadChildOutput that appends to OUTPUT up to kMaxCommandOutput: a child that never
// stops writing must not fill the memory, and the caller must not take a cut text for the whole.
std::function<bool(std::string_view)> AppendKept(std::string& output) {
    return [&output](std::string_view data) {
        const size_t room = kMaxCommandOutput - std::min(output.size(), kMaxCommandOutput);
        output.append(data.substr(0, room));
        return data.size() <= room;
    };
}

// Whether PID has ended. It stays unreaped (WNOWAIT), so its number, and with it the id of its
// group, cannot be taken by another process while the group may still be signalled. LOST is set
// when it is no child of ours any more.
bool ChildEnded(pid_t pid, bool& lost) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno == EINTR) continue;
        lost = true;
        return true;
    }
}

// A descriptor that becomes readable when the child PID ends, so a wait sees the end at once
// instead of at its next look; -1 where the kernel has none (the waits then look in slices).
int OpenPidDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return static_cast<int>(fd);
#endif
    return -1;
}

// Sleeps up to SLICE milliseconds, or until PIDFD says its child ended.
void AwaitChildEnd(int pidFd, int slice) {
    if (pidFd < 0) {
        poll(nullptr, 0, std::min(slice, 20));
        return;
    }
    pollfd entry{pidFd, POLLIN, 0};
    poll(&entry, 1, slice);
}

// The one reading loop of the runners: hands what the child PID writes to FD to ONDATA until the
// child has ended and the pipe is at its end, or kOutputDrain after the child's end while
// something it started keeps the pipe open; what is left of its group is ended then. A child
// still running at DEADLINE has its whole group ended and TIMEDOUT set. FD is closed and the
// child reaped. The exit status, or -1: ended by a signal, timed out, a failed read, or ONDATA
// refused a piece (returned false; the pipe is closed at once so the writer gets no more room).
int ReadChildOutput(pid_t pid, int32_t fd, const std::function<bool(std::string_view)>& onData,
                    std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    using Clock = std::chrono::steady_clock;
    timedOut = false;
    Clock::time_point drainEnd = deadline;
    bool open = true;
    bool whole = true;
    bool exited = false;
    bool lost = false;
    char buffer[4096];
    const int pidFd = OpenPidDescriptor(pid);
    for (;;) {
        if (!exited && ChildEnded(pid, lost)) {
            exited = true;
            drainEnd = Clock::now() + kOutputDrain;
        }
        if (!open && exited) break;
        const Clock::time_point now = Clock::now();
        if (!exited && now >= deadline) {
            timedOut = true;
            break;
        }
        if (exited && now >= drainEnd) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            (exited ? drainEnd : deadline) - now);
        // In slices, so that the child's end is seen while its output stays open; with the
        // child's descriptor among those polled, at once.
        const int slice =
            static_cast<int>(std::min<int64_t>(left.count() + 1, pidFd >= 0 ? 1000 : 20));
        if (!open) {
            AwaitChildEnd(pidFd, slice);
            continue;
        }
        pollfd entries[2] = {{fd, POLLIN, 0}, {pidFd, POLLIN, 0}};
        const int ready = poll(entries, pidFd >= 0 && !exited ? 2 : 1, slice);
        if (ready < 0 && errno != EINTR) {
            open = false;
            whole = false;
            continue;
        }
        if (ready <= 0 || entries[0].revents == 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (!onData(std::string_view(buffer, static_cast<size_t>(n)))) {
                whole = false;
                break;
            }
        } else if (n == 0) {
            open = false;
        } else if (errno != EINTR) {
            open = false;
            whole = false;
        }
    }
    SafeClose(fd);
    if (pidFd >= 0) close(pidFd);
    if (!exited) {
        // The whole group goes: a hung tool's own children would run on otherwise.
        EndChildGroup(pid, SIGTERM, kTerminationGrace, kKillWait);
        return -1;
    }
    if (lost) return -1;
    // A descendant still holding the pipe is ended with the rest of the group; the child itself
    // is reaped here in either case.
    int status = 0;
    if (open) {
        status = EndGroupLeftBehind(pid);
    } else if (ReapChild(pid, &status, 0) != pid) {
        return -1;
    }
    if (!whole || status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- commands started ahead -----------------------------------------------------------------

// What a later run would start, and the child that stands for it: taken only where that run
// would be the same (line, loader variables, handles, the program's environment and working
// directory).
struct StartedAhead {
    std::string commandLine;
    bool stripLoaderVariables = false;
    bool output = false;
    std::string environment;
    std::string directory;
    pid_t pid = -1;
    int32_t fd = -1;
};

Mutex g_aheadMutex;
std::vector<StartedAhead> g_startedAhead;

// The program's environment as one text, entries in order: any change (a setenv between the
// start and the run) makes the child started ahead another one than the run would start.
std::string EnvironmentText() {
    std::string text;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        text += *entry;
        text += '\n';
    }
    return text;
}

std::string WorkingDirectoryText() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

// The child started ahead for a run of COMMANDLINE with these settings (its OUTPUT end in FD),
// out of the table, or -1.
pid_t TakeStartedAhead(const std::string& commandLine, bool stripLoaderVariables, bool output,
                       const char* const* extraEnvironment, int32_t* fd) {
    if (extraEnvironment != nullptr) return -1;
    MutexGuard guard(g_aheadMutex);
    if (g_startedAhead.empty()) return -1;
    const std::string environment = EnvironmentText();
    const std::string directory = WorkingDirectoryText();
    for (auto entry = g_startedAhead.begin(); entry != g_startedAhead.end(); ++entry) {
        if (entry->commandLine != commandLine || entry->stripLoaderVariables != stripLoaderVariables ||
            entry->output != output || entry->environment != environment ||
            entry->directory != directory)
            continue;
        const pid_t pid = entry->pid;
        if (fd != nullptr) *fd = entry->fd;
        g_startedAhead.erase(entry);
        return pid;
    }
    return -1;
}

// StartLine for a runner: a matching child started ahead, or a new one.
pid_t StartOrTake(const std::string& commandLine, bool stripLoaderVariables, int32_t* output,
                  const char* const* extraEnvironment) {
    const pid_t taken = TakeStartedAhead(commandLine, stripLoaderVariables, output != nullptr,
                                         extraEnvironment, output);
    if (taken != -1) return taken;
    return StartLine(commandLine, stripLoaderVariables, nullptr, output, extraEnvironment);
}

Mutex g_popenMutex;
std::map<FILE*, pid_t> g_popenRegistry;

FILE* OpenStream(pid_t pid, int32_t fd) {
    if (pid == -1) return nullptr;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        SafeClose(fd);
        WaitProcessIfStarted(pid);
        return nullptr;
    }
    MutexGuard guard(g_popenMutex);
    g_popenRegistry[stream] = pid;
    return stream;
}

// ---- masking -------------------------------------------------------------------------------

// Options whose value is secret; a value attached with "=" is masked as well.
constexpr const char* kSecretOptions[] = {"--password", "-w", "--token", "--http-proxy-password",
                                          "-base64"};
constexpr const char kShortPasswordOption[] = "-w";
// What ends a shell's options: the script follows it.
template <class Char>
constexpr Char kEndOfOptions[] = {'-', '-', 0};

template <class Char>
bool StartsWithAscii(std::basic_string_view<Char> text, const char* prefix, size_t* length) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= text.size() || text[i] != static_cast<Char>(prefix[i])) return false;
    }
    *length = i;
    return true;
}

template <class Char>
std::basic_string<Char> Stars() {
    return std::basic_string<Char>(3, static_cast<Char>('*'));
}

// How one argument stands to the masking.
enum class SecretKind { kNone, kValueFollows, kValueAttached };

// Whether ARG is a secret option alone, one with its value attached (then *KEEP is the length
// of the part shown), or neither.
template <class Char>
SecretKind ClassifyArgument(std::basic_string_view<Char> arg, size_t* keep) {
    for (const char* option : kSecretOptions) {
        size_t length = 0;
        if (!StartsWithAscii(arg, option, &length)) continue;
        if (arg.size() == length) return SecretKind::kValueFollows;
        if (arg[length] == static_cast<Char>('=')) {
            *keep = length + 1;
            return SecretKind::kValueAttached;
        }
    }
    size_t length = 0;
    if (StartsWithAscii(arg, kShortPasswordOption, &length) && arg.size() > length) {
        *keep = length;
        return SecretKind::kValueAttached;
    }
    return SecretKind::kNone;
}

// Whether ARG is the option "-c" of a shell (also among other short options, as in "-ec"):
// the argument after it is a script, a command line of its own.
template <class Char>
bool IsScriptOption(std::basic_string_view<Char> arg) {
    if (arg.size() < 2 || arg[0] != static_cast<Char>('-')) return false;
    bool script = false;
    for (size_t i = 1; i < arg.size(); ++i) {
        const Char c = arg[i];
        const bool letter = (c >= static_cast<Char>('a') && c <= static_cast<Char>('z')) ||
                            (c >= static_cast<Char>('A') && c <= static_cast<Char>('Z'));
        if (!letter) return false;
        script = script || c == static_cast<Char>('c');
    }
    return script;
}

// Where the script of the shell option at I stands among the COUNT words (the one after it, or
// the one after a "--" that ends the options), or COUNT when there is none.
template <class Char, class Text>
size_t ScriptPosition(size_t i, size_t count, Text textAt) {
    if (i + 1 < count && textAt(i + 1) == std::basic_string_view<Char>(kEndOfOptions<Char>)) ++i;
    return i + 1 < count ? i + 1 : count;
}

template <class Char>
std::basic_string<Char> MaskLine(std::basic_string_view<Char> line);

template <class Char>
std::vector<std::basic_string<Char>> MaskArguments(
    const std::vector<std::basic_string<Char>>& args) {
    std::vector<std::basic_string<Char>> result = args;
    const auto textAt = [&result](size_t at) { return std::basic_string_view<Char>(result[at]); };
    for (size_t i = 0; i < result.size(); ++i) {
        size_t keep = 0;
        const SecretKind kind = ClassifyArgument(std::basic_string_view<Char>(result[i]), &keep);
        const size_t script = ScriptPosition<Char>(i, result.size(), textAt);
        if (kind == SecretKind::kNone && script < result.size() &&
            IsScriptOption(std::basic_string_view<Char>(result[i]))) {
            i = script;
            result[i] = MaskLine(std::basic_string_view<Char>(result[i]));
            continue;
        }
        switch (kind) {
            case SecretKind::kValueFollows:
                if (i + 1 < result.size()) result[++i] = Stars<Char>();
                break;
            case SecretKind::kValueAttached:
                result[i] = result[i].substr(0, keep) + Stars<Char>();
                break;
            case SecretKind::kNone:
                break;
        }
    }
    return result;
}

template <class Char>
bool IsBlank(Char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// The shell's operators: a word ends at them, so an option after "tool;" is a word of its own.
template <class Char>
bool IsOperator(Char c) {
    return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

// One word of a command line: where it stands and its text with the quoting removed.
template <class Char>
struct Word {
    size_t begin;
    size_t end;
    std::basic_string<Char> text;
};

template <class Char>
std::vector<Word<Char>> SplitWords(std::basic_string_view<Char> line) {
    std::vector<Word<Char>> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (IsBlank(line[i]) || IsOperator(line[i]))) ++i;
        if (i == line.size()) break;
        Word<Char> word{i, i, {}};
        while (i < line.size() && !IsBlank(line[i]) && !IsOperator(line[i])) {
            const Char c = line[i++];
            if (c == '\\') {
                if (i < line.size()) word.text += line[i++];
            } else if (c == '\'') {
                while (i < line.size() && line[i] != '\'') word.text += line[i++];
                if (i < line.size()) ++i;
            } else if (c == '"') {
                while (i < line.size() && line[i] != '"') {
                    if (line[i] == '\\' && i + 1 < line.size()) ++i;
                    word.text += line[i++];
                }
                if (i < line.size()) ++i;
            } else {
                word.text += c;
            }
        }
        word.end = i;
        words.push_back(std::move(word));
    }
    return words;
}

// TEXT as one word for "/bin/bash": wrapped in single quotes, each ' written as '\''.
template <class Char>
std::basic_string<Char> QuoteWord(std::basic_string_view<Char> text) {
    std::basic_string<Char> quoted;
    quoted.reserve(text.size() + 2);
    quoted += static_cast<Char>('\'');
    for (const Char c : text) {
        if (c == static_cast<Char>('\'')) {
            for (const char q : std::string_view("'\\''")) quoted += static_cast<Char>(q);
        } else {
            quoted += c;
        }
    }
    quoted += static_cast<Char>('\'');
    return quoted;
}

template <class Char>
std::basic_string<Char> MaskLine(std::basic_string_view<Char> line) {
    const std::vector<Word<Char>> words = SplitWords(line);
    std::basic_string<Char> result;
    size_t copied = 0;
    auto replace = [&](const Word<Char>& word, const std::basic_string<Char>& text) {
        result.append(line.substr(copied, word.begin - copied));
        result += text;
        copied = word.end;
    };
    const auto textAt = [&words](size_t at) {
        return std::basic_string_view<Char>(words[at].text);
    };
    for (size_t i = 0; i < words.size(); ++i) {
        size_t keep = 0;
        const SecretKind kind =
            ClassifyArgument(std::basic_string_view<Char>(words[i].text), &keep);
        const size_t scriptAt = ScriptPosition<Char>(i, words.size(), textAt);
        if (kind == SecretKind::kNone && scriptAt < words.size() &&
            IsScriptOption(std::basic_string_view<Char>(words[i].text))) {
            // A script such as bash -c "tool --password x": masked as a line of its own, and
            // written back quoted only when something in it was masked.
            i = scriptAt;
            const Word<Char>& script = words[i];
            const std::basic_string<Char> masked =
                MaskLine(std::basic_string_view<Char>(script.text));
            if (masked != script.text)
                replace(script, QuoteWord(std::basic_string_view<Char>(masked)));
            continue;
        }
        switch (kind) {
            case SecretKind::kValueFollows:
                if (i + 1 < words.size()) replace(words[++i], Stars<Char>());
                break;
            case SecretKind::kValueAttached:
                replace(words[i], words[i].text.substr(0, keep) + Stars<Char>());
                break;
            case SecretKind::kNone:
                break;
        }
    }
    result.append(line.substr(copied));
    return result;
}

// ---- lookups -------------------------------------------------------------------------------

struct ProgramCache {
    Mutex mutex;
    std::map<std::string, std::string> paths;  // "" = not found last time
};

// Made before main and never destroyed, so lookups work during exit.
ProgramCache* const g_programCache = new ProgramCache;

constexpr const char* kProgramDirectories[] = {"/sbin/",    "/usr/sbin/", "/usr/local/sbin/",
                                               "/bin/",     "/usr/bin/",  "/usr/local/bin/",
                                               "/lib/udev/"};

std::atomic<bool> g_userCacheGone{false};

struct UserCache {
    struct Entry {
        UserInfo info;
        time_t readTime;
    };
    Mutex mutex;
    std::map<uint32_t, Entry> entries;
    ~UserCache() { g_userCacheGone.store(true); }
};

UserCache& GetUserCache() {
    static UserCache cache;
    return cache;
}

bool LookupUser(uint32_t uid, UserInfo& out) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (static_cast<unsigned long>(size - 1) >= 1048576) size = 16384;
    out = UserInfo();
    for (;;) {
        std::vector<char> buffer(static_cast<size_t>(size));
        passwd entry{};
        passwd* found = nullptr;
        const int result = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (result == ERANGE && size <= 1048576) {
            size *= 2;
            continue;
        }
        if (result != 0 || found != &entry) return false;
        out.uid = static_cast<int32_t>(entry.pw_uid);
        out.gid = static_cast<int32_t>(entry.pw_gid);
        out.name = entry.pw_name != nullptr ? entry.pw_name : "";
        out.gecos = entry.pw_gecos != nullptr ? entry.pw_gecos : "";
        out.homeDirectory = entry.pw_dir != nullptr ? entry.pw_dir : "";
        out.shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
        return true;
    }
}

struct FileSystemName {
    uint32_t magic;
    const char* name;
};

constexpr FileSystemName kFileSystemNames[] = {
    {0x2F, "qnx4fs"},          {0x1373, "devfs"},    {0x137D, "ext2"},     {0x137F, "minix"},
    {0x138F, "minix"},         {0x2468, "minix"},    {0x2478, "minix"},    {0x4244, "hfs"},
    {0x4D44, "vfat"},          {0x517B, "smbfs"},    {0x564C, "ncpfs"},    {0x6969, "nfs"},
    {0x7275, "romfs"},         {0x72B6, "jffs2"},    {0x9660, "isofs"},    {0x9FA0, "procfs"},
    {0x9FA1, "openprom"},      {0x9FA2, "usbfs"},    {0xADF5, "adfs"},     {0xADFF, "affs"},
    {0xEF51, "ext2"},          {0xEF53, "ext2"},     {0x11954, "ufs"},     {0x414A53, "efs"},
    {0x1021994, "tmpfs"},      {0x12FD16D, "xiafs"}, {0x12FF7B4, "xenix"}, {0x12FF7B5, "sysvfs"},
    {0x12FF7B6, "sysvfs"},     {0x12FF7B7, "coh"},   {0x15013346, "udf"},  {0x1BADFACE, "bfs"},
    {0x28CD3D45, "cramfs"},    {0x3153464A, "jfs"},  {0x42465331, "befs"}, {0x52654973, "reiserfs"},
    {0x5346544E, "ntfs"},      {0x58465342, "xfs"},  {0x73757245, "coda"}, {0x9123683E, "btrfs"},
    {0x958458F6, "hugetlbfs"}, {0xA501FCF5, "vxfs"}, {0xF995E849, "hpfs"}, {0xFF534D42, "cifs"},
};

// The rolling letters of temporary names; used on the driver's thread only.
char g_tempLetter1 = 'a';
char g_tempLetter2 = 'a';

void AdvanceTempLetters() {
    if (g_tempLetter1 != 'z') {
        ++g_tempLetter1;
        return;
    }
    g_tempLetter1 = 'a';
    g_tempLetter2 = g_tempLetter2 == 'z' ? 'a' : static_cast<char>(g_tempLetter2 + 1);
}

// The next name after an existing one: from the second character of the generated run on, a
// 'z' wraps to 'a' and carries to the right, a digit becomes 'a', anything else steps by one.
// False when the carry runs past the end.
bool NextTempName(char* templ, size_t runStart, size_t length) {
    for (size_t i = runStart + 1; i < length; ++i) {
        char& c = templ[i];
        if (c == 'z') {
            c = 'a';
            continue;
        }
        c = c >= '0' && c <= '9' ? 'a' : static_cast<char>(c + 1);
        return true;
    }
    return false;
}

}  // namespace

std::string QuoteShellArgument(std::string_view value) {
    return QuoteWord(value);
}

int CollectOutput(pid_t pid, int32_t fd, std::string& output) {
    return ReadOutputOf(pid, fd, AppendKept(output));
}

pid_t StartProcess(const char* commandLine, bool stripLoaderVariables, int32_t* input,
                   int32_t* output, const char* const* extraEnvironment) {
    return StartChild(commandLine, nullptr, stripLoaderVariables, input, output, extraEnvironment);
}

int RunAndWait(const std::string& commandLine, bool stripLoaderVariables,
               const char* const* extraEnvironment) {
    const pid_t pid = StartOrTake(commandLine, stripLoaderVariables, nullptr, extraEnvironment);
    return pid == -1 ? -1 : WaitProcess(pid);
}

int RunAndReadOutput(std::string& output, const std::string& commandLine, bool stripLoaderVariables,
                     const char* const* extraEnvironment) {
    output.clear();
    int32_t fd = 1;
    const pid_t pid = StartOrTake(commandLine, stripLoaderVariables, &fd, extraEnvironment);
    return pid == -1 ? -1 : CollectOutput(pid, fd, output);
}

FILE* POpen(const std::string& commandLine, const char* /*mode*/,
            const char* const* extraEnvironment) {
    int32_t fd = 1;
    const pid_t pid = StartOrTake(commandLine, true, &fd, extraEnvironment);
    return OpenStream(pid, fd);
}

void StartAhead(const std::string& commandLine, bool stripLoaderVariables, bool output) {
    StartedAhead entry;
    int32_t fd = 1;
    entry.pid = StartLine(commandLine, stripLoaderVariables, nullptr, output ? &fd : nullptr,
                          nullptr);
    if (entry.pid == -1) return;
    // Not inherited by the children started before it is taken.
    if (output) fcntl(fd, F_SETFD, FD_CLOEXEC);
    entry.commandLine = commandLine;
    entry.stripLoaderVariables = stripLoaderVariables;
    entry.output = output;
    entry.fd = output ? fd : -1;
    entry.environment = EnvironmentText();
    entry.directory = WorkingDirectoryText();
    MutexGuard guard(g_aheadMutex);
    g_startedAhead.push_back(std::move(entry));
}

std::vector<std::string> DropStartedAhead() {
    std::vector<StartedAhead> dropped;
    {
        MutexGuard guard(g_aheadMutex);
        dropped.swap(g_startedAhead);
    }
    std::vector<std::string> lines;
    for (StartedAhead& entry : dropped) {
        // Its output closed first: a child blocked on a full pipe then fails its write at once.
        if (entry.fd != -1) SafeClose(entry.fd);
        EndChildGroup(entry.pid, SIGTERM, kTerminationGrace, kKillWait);
        lines.push_back(std::move(entry.commandLine));
    }
    return lines;
}

int PClose(FILE* stream) {
    pid_t pid;
    {
        MutexGuard guard(g_popenMutex);
        const auto found = g_popenRegistry.find(stream);
        if (found == g_popenRegistry.end()) {
            SAFE_ASSERT(!"ERROR file descriptor was not created by POpen");
            return -1;
        }
        pid = found->second;
        g_popenRegistry.erase(found);
    }
    SafeFclose(stream);
    return WaitProcessIfStarted(pid);
}

int WaitProcessIfStarted(pid_t pid) {
    return pid == -1 ? -1 : WaitProcess(pid);
}

pid_t StartProcessArgv(const std::vector<std::string>& args, bool stripLoaderVariables,
                       int32_t* input, int32_t* output, const char* const* extraEnvironment) {
    return StartChild(nullptr, &args, stripLoaderVariables, input, output, extraEnvironment);
}

int RunAndWaitArgv(const std::vector<std::string>& args, bool stripLoaderVariables,
                   const char* const* extraEnvironment) {
    const pid_t pid =
        StartProcessArgv(args, stripLoaderVariables, nullptr, nullptr, extraEnvironment);
    return pid == -1 ? -1 : WaitProcess(pid);
}

int RunAndReadOutputArgv(std::string& output, const std::vector<std::string>& args,
                         bool stripLoaderVariables, const char* const* extraEnvironment) {
    output.clear();
    int32_t fd = 1;
    const pid_t pid = StartProcessArgv(args, stripLoaderVariables, nullptr, &fd, extraEnvironment);
    return pid == -1 ? -1 : CollectOutput(pid, fd, output);
}

int CollectOutputWithin(pid_t pid, int32_t fd, std::string& output,
                        std::chrono::milliseconds limit, bool& timedOut) {
    // A monotonic deadline: a clock set back while the child runs must not extend it.
    return ReadChildOutput(pid, fd, AppendKept(output), std::chrono::steady_clock::now() + limit,
                           timedOut);
}

int ReadOutputOf(pid_t pid, int32_t fd, const std::function<bool(std::string_view)>& onData) {
    bool timedOut = false;
    return ReadChildOutput(pid, fd, onData, std::chrono::steady_clock::time_point::max(),
                           timedOut);
}

bool WaitProcessWithin(pid_t pid, std::chrono::milliseconds limit, int& rawStatus) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int pidFd = OpenPidDescriptor(pid);
    for (;;) {
        const pid_t result = ReapChild(pid, &rawStatus, WNOHANG);
        if (result == pid || result == -1) {
            if (result == -1) rawStatus = -1;
            if (pidFd >= 0) close(pidFd);
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        AwaitChildEnd(pidFd, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    }
    if (pidFd >= 0) close(pidFd);
    EndChildGroup(pid, SIGTERM, kTerminationGrace, kKillWait);
    return false;
}

int RunAndReadOutputArgvWithin(std::string& output, const std::vector<std::string>& args,
                               bool stripLoaderVariables, std::chrono::milliseconds limit,
                               bool& timedOut) {
    output.clear();
    timedOut = false;
    int32_t fd = 1;
    const pid_t pid = StartProcessArgv(args, stripLoaderVariables, nullptr, &fd, nullptr);
    if (pid == -1) return -1;
    return CollectOutputWithin(pid, fd, output, limit, timedOut);
}

FILE* POpenArgv(const std::vector<std::string>& args, const char* const* extraEnvironment) {
    int32_t fd = 1;
    const pid_t pid = StartProcessArgv(args, true, nullptr, &fd, extraEnvironment);
    return OpenStream(pid, fd);
}

std::vector<std::string> MaskSecretArguments(const std::vector<std::string>& args) {
    return MaskArguments(args);
}

std::vector<std::u16string> MaskSecretArguments(const std::vector<std::u16string>& args) {
    return MaskArguments(args);
}

std::string MaskSecretsInCommandLine(std::string_view line) {
    return MaskLine(line);
}

std::u16string MaskSecretsInCommandLine(std::u16string_view line) {
    return MaskLine(line);
}

std::u16string CommandLineForError(const std::vector<std::u16string>& arguments) {
    std::u16string text = u"[";
    const std::vector<std::u16string> masked = MaskArguments(arguments);
    for (size_t i = 0; i < masked.size(); ++i) {
        if (i != 0) text += u',';
        text += masked[i];
    }
    text += u']';
    return text;
}

std::u16string CommandLineForError(std::u16string_view line) {
    return MaskLine(line);
}

std::string FindProgram(const std::string& program) {
    ProgramCache& cache = *g_programCache;
    MutexGuard guard(cache.mutex);
    const auto cached = cache.paths.find(program);
    if (cached != cache.paths.end()) {
        if (access(cached->second.c_str(), X_OK) == 0) return cached->second;
        cache.paths.erase(cached);
    }

    std::vector<std::string> candidates(std::begin(kProgramDirectories),
                                        std::end(kProgramDirectories));
    if (const char* path = getenv("PATH")) {
        std::string_view rest = path;
        for (;;) {
            const size_t colon = rest.find(':');
            std::string element(rest.substr(0, colon));
            if (element.empty()) break;
            // A relative element would make the answer depend on the working directory.
            if (element[0] == '/') {
                if (element.back() != '/') element += '/';
                bool known = false;
                for (const std::string& candidate : candidates)
                    known = known || candidate == element;
                if (!known) candidates.push_back(std::move(element));
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }

    std::string& result = cache.paths[program];
    result.clear();
    for (const std::string& candidate : candidates) {
        std::string full = candidate + program;
        if (access(full.c_str(), X_OK) == 0) {
            result = std::move(full);
            break;
        }
    }
    return result;
}

bool GetUserInfo(uint32_t uid, UserInfo& out, bool force) {
    if (g_userCacheGone.load()) {
        LookupUser(uid, out);
    } else {
        UserCache& cache = GetUserCache();
        MutexGuard guard(cache.mutex);
        const time_t now = time(nullptr);
        const auto found = cache.entries.find(uid);
        if (found == cache.entries.end() || force || found->second.readTime < now - 20) {
            LookupUser(uid, out);
            cache.entries[uid] = UserCache::Entry{out, now};
        } else {
            out = found->second.info;
        }
    }
    return out.uid != -1 || !out.name.empty();
}

const char* GetFileSystemName(uint32_t magic) {
    for (const FileSystemName& entry : kFileSystemNames) {
        if (entry.magic == magic) return entry.name;
    }
    return "";
}

char* MakeTempDirectory(char* templ) {
    const size_t length = strlen(templ);
    size_t xCount = 0;
    while (xCount < length && templ[length - 1 - xCount] == 'X') ++xCount;
    const size_t runStart = length - xCount;

    size_t digits = 0;
    if (xCount >= 1) templ[length - 1] = g_tempLetter1;
    if (xCount >= 7) {
        templ[length - 2] = g_tempLetter2;
        digits = xCount - 2;
    } else if (xCount >= 2) {
        digits = xCount - 1;
    }
    unsigned long id = static_cast<unsigned long>(getpid());
    for (size_t i = digits; i > 0; --i) {
        templ[runStart + i - 1] = static_cast<char>('0' + id % 10);
        id /= 10;
    }
    AdvanceTempLetters();

    const char* slash = nullptr;
    for (const char* p = templ; p < templ + runStart; ++p) {
        if (*p == '/') slash = p;
    }
    if (slash != nullptr) {
        const std::string parent =
            slash == templ ? "/" : std::string(templ, static_cast<size_t>(slash - templ));
        struct stat info;
        if (stat(parent.c_str(), &info) != 0) return nullptr;
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return nullptr;
        }
    }

    for (;;) {
        if (mkdir(templ, 0700) == 0) return templ;
        if (errno != EEXIST) return nullptr;
        if (xCount <= 1 || !NextTempName(templ, runStart, length)) {
            errno = EEXIST;
            return nullptr;
        }
    }
}

void FindProcessesByExecutable(const std::string& path, std::vector<int32_t>& pids) {
    pids.clear();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = readdir(proc)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        unsigned number = 0;
        if (sscanf(entry->d_name, "%u", &number) != 1) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        struct stat info;
        if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        char link[4096] = {};
        const std::string exe = dir + "/exe";
        if (readlink(exe.c_str(), link, sizeof link - 1) < 0) continue;
        if (path == link) pids.push_back(static_cast<int32_t>(number));
    }
    closedir(proc);
}

}  // namespace Common
