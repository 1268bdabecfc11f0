#include "setup/system_helpers.h"

#include <libgen.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/process.h"
#include "registry/settings.h"
#include "setup/command_line_options.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"

namespace {

constexpr char kMask = 'X';

void MaskText(char* text) {
    if (text != nullptr) std::memset(text, kMask, std::strlen(text));
}

// Each option of the table in the vector as the option parser reads it, with the value it would
// take (null for one without a value): long options with "--" or one dash, "=value" or the next
// argument, and clusters of short options, where the first that takes a value takes the rest of
// the argument, or the next argument when nothing is left. Stops at "--"; an unknown option
// ends its argument, as the parser refuses it.
template <typename Visit>
void ForEachParsedOption(int argc, char** argv, Visit visit) {
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (arg == nullptr || arg[0] != '-' || arg[1] == '\0') continue;  // a word or "-"
        if (std::strcmp(arg, "--") == 0) return;                          // the rest are no options
        const bool doubleDash = arg[1] == '-';
        char* name = arg + (doubleDash ? 2 : 1);
        char* equals = std::strchr(name, '=');
        const std::string longName(name,
                                   equals ? static_cast<size_t>(equals - name) : std::strlen(name));
        if (const OptionShape* shape = FindLongOption(longName.c_str());
            shape != nullptr && (doubleDash || longName.size() > 1)) {
            char* value = nullptr;
            if (shape->takesValue) {
                if (equals != nullptr) {
                    value = equals + 1;
                } else if (i + 1 < argc) {
                    value = argv[i + 1];
                    ++i;  // the value is no option
                }
            }
            visit(*shape, value);
            continue;
        }
        if (doubleDash) continue;  // unknown: the parser refuses it
        for (char* p = name; *p != '\0'; ++p) {
            const OptionShape* shape = FindShortOption(*p);
            if (shape == nullptr) break;
            if (!shape->takesValue) {
                visit(*shape, nullptr);
                continue;
            }
            char* value = nullptr;
            if (p[1] != '\0') {
                value = p + 1;
            } else if (i + 1 < argc) {
                value = argv[i + 1];
                ++i;
            }
            visit(*shape, value);
            break;
        }
    }
}

// The password of an address's user information ("[scheme://]user:password@host"), which a
// value such as a proxy host or a server address can hold.
void MaskUserInfoPassword(char* value) {
    if (value == nullptr) return;
    char* start = std::strstr(value, "://");
    start = start != nullptr ? start + 3 : value;
    char* at = std::strchr(start, '@');
    if (at == nullptr) return;
    const char* slash = std::strchr(start, '/');
    if (slash != nullptr && slash < at) return;
    char* colon = static_cast<char*>(std::memchr(start, ':', static_cast<size_t>(at - start)));
    if (colon != nullptr) std::memset(colon + 1, kMask, static_cast<size_t>(at - colon - 1));
}

// The value masks the option parser's own reading of the vector calls for: the values of the
// secret options in every form the parser accepts, and the passwords other values may hold.
void MaskParsedSecrets(int argc, char** argv) {
    ForEachParsedOption(argc, argv, [](const OptionShape& shape, char* value) {
        if (shape.secret)
            MaskText(value);
        else
            MaskUserInfoPassword(value);
    });
}

struct Started {
    pid_t pid;
    int32_t fd;
};

// Waits for the started commands in their order and logs each as RunCommand does. The log
// reads as if they had run one after the other: a command that hangs shows as the last one
// tried.
std::vector<int> CollectCommands(const std::vector<Started>& started,
                                 const std::vector<std::string>& shownLines,
                                 const std::vector<bool>& keepLastLine,
                                 std::vector<std::string>& outputs, const CommandResultStep& step) {
    outputs.resize(started.size());
    std::vector<int> statuses;
    for (size_t i = 0; i < started.size(); ++i) {
        const std::string shown = Common::MaskSecretsInCommandLine(shownLines[i]);
        SetupLog::Info("Try to run command: %s", shown.c_str());
        std::string read;
        const int status =
            started[i].pid == -1 ? -1 : Common::CollectOutput(started[i].pid, started[i].fd, read);
        if (keepLastLine[i]) read = LastLine(read);
        outputs[i] += read;
        SetupLog::Info("ret: %d\nOutput: %s", status, read.c_str());
        statuses.push_back(status);
        if (step) step(i, status, read);
    }
    return statuses;
}

}  // namespace

std::vector<int> RunCommands(const std::vector<std::string>& commandLines,
                             std::vector<std::string>& outputs, const CommandResultStep& step) {
    std::vector<Started> started;
    started.reserve(commandLines.size());
    for (const std::string& line : commandLines) {
        int32_t fd = 1;
        const pid_t pid = line.find('\0') == std::string::npos
                              ? Common::StartProcess(line.c_str(), false, nullptr, &fd, nullptr)
                              : -1;
        started.push_back({pid, pid == -1 ? -1 : fd});
    }
    return CollectCommands(started, commandLines, std::vector<bool>(commandLines.size(), false),
                           outputs, step);
}

std::vector<int> RunDirectCommands(const std::vector<DirectCommand>& commands,
                                   std::vector<std::string>& outputs,
                                   const CommandResultStep& step) {
    std::vector<Started> started;
    std::vector<std::string> shown;
    std::vector<bool> keepLastLine;
    for (const DirectCommand& command : commands) {
        int32_t fd = 1;
        const pid_t pid = Common::StartProcessArgv(command.args, false, nullptr, &fd, nullptr);
        started.push_back({pid, pid == -1 ? -1 : fd});
        shown.push_back(command.shown);
        keepLastLine.push_back(command.keepLastLine);
    }
    return CollectCommands(started, shown, keepLastLine, outputs, step);
}

void LogCommandRun(const std::string& shown, int status, const std::string& output) {
    SetupLog::Info("Try to run command: %s", Common::MaskSecretsInCommandLine(shown).c_str());
    SetupLog::Info("ret: %d\nOutput: %s", status, output.c_str());
}

std::string LastLine(const std::string& text) {
    if (text.size() < 2) return text;
    // The line feed that ends the text belongs to its last line.
    const size_t before = text.rfind('\n', text.size() - 2);
    return before == std::string::npos ? text : text.substr(before + 1);
}

int RunCommand(const std::string& commandLine, std::string& output) {
    std::vector<std::string> outputs;
    const int status = RunCommands({commandLine}, outputs).front();
    output += outputs.front();
    return status;
}

int RunShell(const std::string& commandLine) {
    const int status = std::system(commandLine.c_str());
    const std::string shown = Common::MaskSecretsInCommandLine(commandLine);
    SetupLog::Info("Launched '%s', exit status %d", shown.c_str(), status);
    return status;
}

namespace {

std::chrono::milliseconds& ServiceToolTimeout() {
    static std::chrono::milliseconds timeout = std::chrono::seconds(300);
    return timeout;
}

}  // namespace

void SetServiceToolTimeout(std::chrono::milliseconds timeout) { ServiceToolTimeout() = timeout; }

int RunServiceTool(const std::string& commandLine) {
    const std::string shown = Common::MaskSecretsInCommandLine(commandLine);
    Common::LinuxProcess process;
    // A line like "tool arg >/dev/null 2>&1" runs the tool itself, its output on /dev/null.
    for (const std::string& entry : Common::SetCommandOf(process, commandLine, {}, nullptr, {0, 1, 2}))
        process.SetEnv(entry);
    process.SetKeepStandardHandles(true);
    process.SetMustWait(false);
    const pid_t pid = process.Start();
    int status = -1;
    if (pid > 0 && !Common::WaitProcessWithin(pid, ServiceToolTimeout(), status)) {
        SetupLog::Error("'%s' did not end within %lld ms and was stopped.", shown.c_str(),
                        static_cast<long long>(ServiceToolTimeout().count()));
        status = -1;
    }
    process.ClearPid();
    SetupLog::Info("Launched '%s', exit status %d", shown.c_str(), status);
    return status;
}

int RunOnPath(const char* verb, const std::string& path) {
    return RunShell(std::string(verb) + Common::QuoteShellArgument(path));
}

int RunOnTwoPaths(const char* verb, const std::string& source, const std::string& target) {
    return RunShell(std::string(verb) + Common::QuoteShellArgument(source) + " " +
                    Common::QuoteShellArgument(target));
}

int CreateSymlink(const std::string& target, const std::string& link) {
    SetupLog::Info("Creating symbolic link %s -> %s ...", Common::QuoteShellArgument(link).c_str(),
                   Common::QuoteShellArgument(target).c_str());
    std::string directory = link;
    directory = dirname(directory.data());
    int status = 1;
    for (int attempt = 0; attempt < 100 && status != 0; ++attempt) {
        const std::string temporary = directory + "/.agentsetup-link." + std::to_string(getpid()) +
                                      "." + std::to_string(attempt);
        if (symlink(target.c_str(), temporary.c_str()) != 0) {
            if (errno == EEXIST) continue;
            break;
        }
        if (rename(temporary.c_str(), link.c_str()) == 0) {
            status = 0;
        } else {
            unlink(temporary.c_str());
            break;
        }
    }
    SetupLog::Info("The link creation status: %d", status);
    return status;
}

bool HasParsedOption(int argc, char** argv, const char* longName) {
    const OptionShape* wanted = FindLongOption(longName);
    bool seen = false;
    ForEachParsedOption(argc, argv, [&](const OptionShape& shape, char*) {
        if (&shape == wanted) seen = true;
    });
    return wanted != nullptr && seen;
}

bool HasArgument(int argc, char* const* argv, const char* prefix) {
    const size_t length = std::strlen(prefix);
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr && std::strncmp(argv[i], prefix, length) == 0) return true;
    return false;
}

void HideSecretArguments(int argc, char** argv, const char* pattern) {
    const size_t length = pattern != nullptr ? std::strlen(pattern) : 0;
    for (int i = 0; i < argc; ++i) {
        char* arg = argv[i];
        if (arg == nullptr) continue;
        char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (length > 0) {
            if (char* found = std::strstr(arg, pattern)) {
                if (found[length] == '=') MaskText(found + length + 1);
                if (found[length] == '\0') MaskText(next);
            }
        }
        if (std::strcmp(arg, "-w") == 0) {
            MaskText(next);
        } else if (std::strncmp(arg, "-w", 2) == 0) {
            MaskText(arg + 2);
        }
    }
    MaskParsedSecrets(argc, argv);
}

void CheckExclusiveOptions(const char* option) {
    FatalError error;
    error.FormatText(Common::GetMessageText(Common::Msg::OptionsMutuallyExclusive), option,
                     "--token");
    throw error;
}

bool IsIptablesActive(bool ipv6) {
    FILE* file = std::fopen(ipv6 ? "/proc/net/ip6_tables_names" : "/proc/net/ip_tables_names", "r");
    if (file == nullptr) return false;
    char line[1024];
    const bool active =
        std::fgets(line, sizeof line, file) != nullptr && line[0] != '\0' && line[0] != '\n';
    std::fclose(file);
    return active;
}

void UnlinkFile(ExtractedFiles& files) {
    for (const ExtractedFile& file : files) {
        if (file.path.empty() || file.installed) continue;
        SetupLog::Info("unlink %s", file.path.c_str());
        unlink(file.path.c_str());
    }
    files.clear();
}

void StartSettings() {
    Common::Error error;
    if (Settings::Initialize(error) != 0) throw error;
}

QueriesAhead::~QueriesAhead() {
    DropQueriesAhead();
}

void QueriesAhead::Start(const std::string& commandLine, bool stripLoaderVariables, bool output) {
    Common::StartAhead(commandLine, stripLoaderVariables, output);
}

void DropQueriesAhead() {
    for (const std::string& line : Common::DropStartedAhead())
        SetupLog::Info("Started ahead and not needed: '%s'",
                       Common::MaskSecretsInCommandLine(line).c_str());
}
