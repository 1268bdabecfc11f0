#include "core/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/assertion.h"
#include "core/child_groups.h"

#if defined(__SANITIZE_THREAD__)
#define AGENT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AGENT_THREAD_SANITIZER 1
#endif
#endif
#ifndef AGENT_THREAD_SANITIZER
#define AGENT_THREAD_SANITIZER 0
#endif

namespace Common {
namespace {

using CloseFunction = int (*)(int);
using FcloseFunction = int (*)(FILE*);

CloseGuardMode ReadCloseGuardMode() noexcept {
    const char* value = getenv("VELTRANO_SAFE_CLOSE");
    if (value == nullptr) return kCloseGuardAbort;
    if (strstr(value, "break") != nullptr) return kCloseGuardBreak;
    if (strstr(value, "abort") != nullptr) return kCloseGuardAbort;
    return kCloseGuardIgnore;
}

// Read before main; the guarded close may also be used by other modules' static initialisers,
// hence the function-local static behind it.
const CloseGuardMode g_initialCloseGuardMode = GetCloseGuardMode();

// Written only in a freshly forked child, between fork and exec.
std::atomic<int> g_closeChecksDisabled{0};

// Resolved once; atomics only so that two first uses on different threads do not race.
std::atomic<CloseFunction> g_close{nullptr};
std::atomic<FcloseFunction> g_fclose{nullptr};

// Looks SYMBOL up in the C library itself, bypassing any interposed definition; null when the
// library or the symbol cannot be found.
[[maybe_unused]] void* ResolveLibcSymbol(const char* symbol) noexcept {
    void* library = dlopen("libc.so.6", RTLD_NOW);
    if (library == nullptr) return nullptr;
    void* address = dlsym(library, symbol);
    if (address == nullptr) dlclose(library);
    return address;
}

CloseFunction ResolveClose() noexcept {
    CloseFunction function = g_close.load(std::memory_order_acquire);
    if (function == nullptr) {
#if AGENT_THREAD_SANITIZER
        // ThreadSanitizer follows descriptors through its own close: a close it never saw makes
        // the number's next use in another thread look like a race.
        function = &::close;
#else
        function = reinterpret_cast<CloseFunction>(ResolveLibcSymbol("close"));
#endif
        if (function != nullptr) g_close.store(function, std::memory_order_release);
    }
    return function;
}

FcloseFunction ResolveFclose() noexcept {
    FcloseFunction function = g_fclose.load(std::memory_order_acquire);
    if (function == nullptr) {
#if AGENT_THREAD_SANITIZER
        function = &::fclose;
#else
        function = reinterpret_cast<FcloseFunction>(ResolveLibcSymbol("fclose"));
#endif
        if (function != nullptr) g_fclose.store(function, std::memory_order_release);
    }
    return function;
}

[[noreturn]] void StopWithoutCloseFunction() noexcept {
    if (GetCloseGuardMode() == kCloseGuardBreak) raise(SIGTRAP);
    abort();
}

// Applies the mode to a close that failed with errno; returns RESULT when the program goes on.
int CheckCloseResult(int result) noexcept {
    if (result == 0 || g_closeChecksDisabled.load(std::memory_order_relaxed) != 0) return result;
    const int savedErrno = errno;
    if (savedErrno != EBADF) return result;
    switch (GetCloseGuardMode()) {
        case kCloseGuardBreak:
            raise(SIGTRAP);
            errno = savedErrno;
            return result;
        case kCloseGuardAbort:
            abort();
        case kCloseGuardIgnore:
            break;
    }
    return result;
}

// Name length of an environment edit or entry: the text before its first "=".
size_t NameLength(const char* entry) noexcept {
    const char* equals = strchr(entry, '=');
    return equals != nullptr ? static_cast<size_t>(equals - entry) : strlen(entry);
}

bool IsRetriedExecError(int error) noexcept {
    return error == ENOENT || error == ENODEV || error == ENOTDIR || error == ETIMEDOUT ||
           error == ESTALE;
}

// Moves FD to a number above LIMIT; returns the new descriptor or -1.
int32_t MoveAbove(int32_t fd, int32_t limit) noexcept {
    const int moved = fcntl(fd, F_DUPFD, limit + 1);
    if (moved < 0) return -1;
    close(fd);
    return moved;
}

}  // namespace

void CloseDescriptorsExcept(int32_t first, const int32_t* keep, size_t n) noexcept {
    bool haveCloseRange = true;
    unsigned from = static_cast<unsigned>(first);
    for (size_t i = 0; i < n && haveCloseRange; ++i) {
        const unsigned kept = static_cast<unsigned>(keep[i]);
        if (kept > from && close_range(from, kept - 1, 0) != 0) haveCloseRange = false;
        from = std::max(from, kept + 1);
    }
    if (haveCloseRange && close_range(from, ~0u, 0) == 0) return;

    // Kernels before 5.9: every possible number below the descriptor limit.
    const long limit = sysconf(_SC_OPEN_MAX);
    size_t next = 0;
    for (long fd = first; fd < limit; ++fd) {
        while (next < n && keep[next] < fd) ++next;
        if (next < n && keep[next] == fd) continue;
        SafeClose(static_cast<int>(fd));
    }
}

CloseGuardMode GetCloseGuardMode() noexcept {
    static const CloseGuardMode mode = ReadCloseGuardMode();
    return mode;
}

int SafeClose(int fd) noexcept {
    const CloseFunction function = ResolveClose();
    if (function == nullptr) StopWithoutCloseFunction();
    return CheckCloseResult(function(fd));
}

int SafeFclose(FILE* stream) noexcept {
    const FcloseFunction function = ResolveFclose();
    if (function == nullptr) StopWithoutCloseFunction();
    return CheckCloseResult(function(stream));
}

void DisableCloseChecks() noexcept {
    g_closeChecksDisabled.store(1, std::memory_order_relaxed);
}

void EnableCloseChecks() noexcept {
    g_closeChecksDisabled.store(0, std::memory_order_relaxed);
}

void PrepareSafeClose() noexcept {
    static_cast<void>(g_initialCloseGuardMode);
    if (ResolveClose() == nullptr) {
        if (GetCloseGuardMode() == kCloseGuardBreak) raise(SIGTRAP);
        if (GetCloseGuardMode() == kCloseGuardAbort) abort();
    }
    if (ResolveFclose() == nullptr) {
        if (GetCloseGuardMode() == kCloseGuardBreak) raise(SIGTRAP);
        if (GetCloseGuardMode() == kCloseGuardAbort) abort();
    }
}

int WaitProcess(pid_t pid) noexcept {
    int status = 0;
    const pid_t result = ReapChild(pid, &status, 0);
    if (result != pid || result == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Calls TRY with each place of FILE in the absolute directories of PATH (confstr(_CS_PATH) when
// PATH is unset), in order, until it answers true; empty and relative elements are never tried,
// so a program dropped into the working directory cannot stand in for a tool. Allocates
// nothing: a forked child searches with it too.
template <typename Try>
void ForEachPathCandidate(const char* file, Try&& attempt) noexcept {
    char defaultPath[1024];
    const char* path = getenv("PATH");
    if (path == nullptr) {
        const size_t n = confstr(_CS_PATH, defaultPath, sizeof defaultPath);
        if (n == 0 || n > sizeof defaultPath) strcpy(defaultPath, "/bin:/usr/bin");
        path = defaultPath;
    }
    const size_t fileLength = strlen(file);
    char candidate[4096];
    for (const char* element = path;;) {
        const char* colon = strchrnul(element, ':');
        const size_t length = static_cast<size_t>(colon - element);
        if (length > 0 && element[0] == '/' && length + 1 + fileLength < sizeof candidate) {
            memcpy(candidate, element, length);
            candidate[length] = '/';
            memcpy(candidate + length + 1, file, fileLength + 1);
            if (attempt(static_cast<const char*>(candidate))) return;
        }
        if (*colon == '\0') return;
        element = colon + 1;
    }
}

}  // namespace

int ExecWithPathSearch(const char* file, char* const argv[], char* const envp[]) noexcept {
    if (file == nullptr || *file == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (strchr(file, '/') != nullptr) {
        execve(file, argv, envp);
        return -1;
    }
    bool sawAccessDenied = false;
    int lastError = ENOENT;
    bool stopped = false;
    ForEachPathCandidate(file, [&](const char* candidate) {
        execve(candidate, argv, envp);
        lastError = errno;
        if (lastError == EACCES) {
            sawAccessDenied = true;
        } else if (!IsRetriedExecError(lastError)) {
            stopped = true;
        }
        return stopped;
    });
    if (stopped) return -1;
    errno = sawAccessDenied ? EACCES : lastError;
    return -1;
}

std::string FindInPath(const char* file) {
    std::string found;
    if (file == nullptr || *file == '\0' || strchr(file, '/') != nullptr) return found;
    ForEachPathCandidate(file, [&](const char* candidate) {
        struct stat info {};
        if (stat(candidate, &info) != 0 || !S_ISREG(info.st_mode) ||
            faccessat(AT_FDCWD, candidate, X_OK, AT_EACCESS) != 0)
            return false;
        found = candidate;
        return true;
    });
    return found;
}

void ClosePipe(PipeRecord& record) noexcept {
    auto closeEnd = [](int32_t& end) {
        if (end != -1) SafeClose(end);
        end = -1;
    };
    switch (record.forkStatus) {
        case FORK_STATUS_BEFORE:
            closeEnd(record.readEnd);
            closeEnd(record.writeEnd);
            if (record.parentEnd != nullptr) *record.parentEnd = -1;
            break;
        case FORK_STATUS_PARENT:
            closeEnd(record.direction == kPipeInput ? record.readEnd : record.writeEnd);
            break;
        case FORK_STATUS_CHILD:
            closeEnd(record.direction == kPipeInput ? record.writeEnd : record.readEnd);
            break;
        default:
            SAFE_ASSERT(!"Unknown status");
            break;
    }
}

std::vector<const char*> BuildChildEnvironment(char* const* parentEnvironment, bool inherit,
                                               const std::vector<const char*>& edits) {
    std::vector<const char*> result;
    std::vector<bool> used(edits.size(), false);
    if (inherit && parentEnvironment != nullptr && parentEnvironment[0] != nullptr) {
        for (char* const* entry = parentEnvironment; *entry != nullptr; ++entry) {
            const char* equals = strchr(*entry, '=');
            if (equals == nullptr) continue;
            const size_t nameLength = static_cast<size_t>(equals - *entry);
            const char* replacement = *entry;
            for (size_t i = 0; i < edits.size(); ++i) {
                if (used[i] || NameLength(edits[i]) != nameLength ||
                    memcmp(edits[i], *entry, nameLength) != 0)
                    continue;
                used[i] = true;
                replacement = edits[i][nameLength] == '=' ? edits[i] : nullptr;
                break;
            }
            if (replacement != nullptr) result.push_back(replacement);
        }
    }
    for (size_t i = 0; i < edits.size(); ++i) {
        if (!used[i] && edits[i][0] != '=' && strchr(edits[i], '=') != nullptr)
            result.push_back(edits[i]);
    }
    result.push_back(nullptr);
    return result;
}

LinuxProcess::~LinuxProcess() {
    if (mustWait_ && pid_ != -1) {
        SAFE_ASSERT(!"Wait() method is not called");
        WaitProcess(pid_);
        pid_ = -1;
    }
    if (errorReportFd_ != -1) {
        unlink(errorReportPath_.c_str());
        SafeClose(errorReportFd_);
        errorReportFd_ = -1;
    }
    for (auto& [fd, record] : pipes_) ClosePipe(record);
}

bool LinuxProcess::HoldsNul() const {
    const auto holds = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    return holds(commandLine_) || holds(workingDirectory_) ||
           std::any_of(arguments_.begin(), arguments_.end(), holds) ||
           std::any_of(environmentEdits_.begin(), environmentEdits_.end(), holds);
}

void LinuxProcess::SetEnv(const std::string& entry) {
    const size_t nameLength = NameLength(entry.c_str());
    for (std::string& edit : environmentEdits_) {
        if (NameLength(edit.c_str()) == nameLength &&
            edit.compare(0, nameLength, entry, 0, nameLength) == 0) {
            edit = entry;
            return;
        }
    }
    environmentEdits_.push_back(entry);
}

void LinuxProcess::AddPipe(int32_t childFd, int32_t* parentEnd, bool direction) {
    if (parentEnd == nullptr) {
        SAFE_ASSERT(!"NewFd");
        return;
    }
    if (childFd < 0) AssertionFailed("Fd >= 0", __FILE__, __LINE__);
    PipeRecord record;
    record.childFd = childFd;
    record.parentEnd = parentEnd;
    record.direction = direction;
    pipes_.emplace(childFd, record);
    *parentEnd = -1;
}

pid_t LinuxProcess::Start() {
    if (pid_ != -1) {
        SAFE_ASSERT(!"process already running");
        return pid_;
    }
    if (commandLine_.empty() == arguments_.empty()) {
        SAFE_ASSERT(!"both cmdline and args is set or empty");
        errno = EINVAL;
        return -1;
    }
    if (HoldsNul()) {
        errno = EINVAL;
        return -1;
    }
    PrepareSafeClose();

    for (auto& [fd, record] : pipes_) {
        if (record.forkStatus != FORK_STATUS_BEFORE)
            AssertionFailed("Status == FORK_STATUS_BEFORE", __FILE__, __LINE__);
        if (record.readEnd != -1 || record.writeEnd != -1)
            AssertionFailed("Pipe[0] == -1 && Pipe[1] == -1", __FILE__, __LINE__);
        int ends[2];
        if (pipe(ends) != 0) {
            const int savedErrno = errno;
            for (auto& [otherFd, other] : pipes_) ClosePipe(other);
            errno = savedErrno;
            return -1;
        }
        record.readEnd = ends[0];
        record.writeEnd = ends[1];
        *record.parentEnd = record.direction == kPipeInput ? record.writeEnd : record.readEnd;
    }

    std::string reportEntry;
    if (useErrorReportFile_) {
        char reportTemplate[] = "/tmp/.veltrano_report.XXXXXX";
        const int fd = mkstemp(reportTemplate);
        if (fd >= 0) {
            errorReportFd_ = fd;
            errorReportPath_ = reportTemplate;
            reportEntry = "VELTRANO_ERROR_REPORT_FILE=" + errorReportPath_;
        }
    } else if (getenv("VELTRANO_ERROR_REPORT_FILE") != nullptr) {
        reportEntry = "VELTRANO_ERROR_REPORT_FILE";
    }

    // Everything the child needs is built here: between fork and exec it touches only its stack
    // and these prepared blocks.
    std::vector<const char*> edits;
    edits.reserve(environmentEdits_.size() + 1);
    for (const std::string& edit : environmentEdits_) edits.push_back(edit.c_str());
    if (!reportEntry.empty()) edits.push_back(reportEntry.c_str());
    std::vector<const char*> envp = BuildChildEnvironment(environ, inheritEnvironment_, edits);

    std::vector<const char*> argv;
    if (!commandLine_.empty()) {
        argv = {"/bin/bash", "-c", commandLine_.c_str(), nullptr};
    } else {
        for (const std::string& argument : arguments_) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
    }
    std::vector<int32_t> keep(pipes_.size() + 1, -1);

    // The child leads a group of its own, entered in the table before a signal may come.
    ChildStartGuard signalsHeld;
    pid_ = Spawn(const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    if (pid_ != -1) {
        EnterChildGroup(pid_);
        for (auto& [fd, record] : pipes_) {
            record.forkStatus = FORK_STATUS_PARENT;
            ClosePipe(record);
        }
        return pid_;
    }

    pid_ = fork();
    if (pid_ == -1) {
        const int savedErrno = errno;
        for (auto& [fd, record] : pipes_) ClosePipe(record);
        errno = savedErrno;
        return -1;
    }
    for (auto& [fd, record] : pipes_)
        record.forkStatus = pid_ == 0 ? FORK_STATUS_CHILD : FORK_STATUS_PARENT;
    if (pid_ == 0)
        RunChild(const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()),
                 keep.data(), keep.size());

    // Also here, so the group exists whichever side runs first.
    setpgid(pid_, pid_);
    EnterChildGroup(pid_);
    for (auto& [fd, record] : pipes_) ClosePipe(record);
    return pid_;
}

pid_t LinuxProcess::Spawn(char* const* argv, char* const* envp) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // A fork copies the page tables of the whole program, which is large and starts dozens of
    // tools; the C library's spawn shares them until the exec. It takes the usual case only:
    // a program found on its path or in PATH, pipes onto the standard handles from descriptors
    // above them. Anything else, or a spawn that fails, goes the fork's way, which also gives a
    // program that cannot run its exit status 127.
    // A bare name is looked up here as the child's search would; the spawned child then runs
    // that file, and where it cannot (a script without its interpreter line, a file changed in
    // between) the fork's search decides as it always did.
    std::string found;
    const char* program = "/bin/bash";
    if (commandLine_.empty()) {
        if (argv[0] == nullptr) return -1;
        if (strchr(argv[0], '/') == nullptr) {
            found = FindInPath(argv[0]);
            if (found.empty()) return -1;
            program = found.c_str();
        } else {
            program = argv[0];
        }
    }
    for (const auto& [fd, record] : pipes_) {
        const int32_t childEnd = record.direction == kPipeInput ? record.readEnd : record.writeEnd;
        if (fd > 2 || childEnd <= 2 || record.readEnd <= 2 || record.writeEnd <= 2) return -1;
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none;
    sigemptyset(&none);
    bool ready =
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setpgroup(&attributes, 0) == 0;
    if (ready && !workingDirectory_.empty())
        ready = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory_.c_str()) == 0;
    for (const auto& [fd, record] : pipes_) {
        const int32_t childEnd = record.direction == kPipeInput ? record.readEnd : record.writeEnd;
        if (ready) ready = posix_spawn_file_actions_adddup2(&actions, childEnd, fd) == 0;
    }
    for (int fd = 0; ready && fd <= 2; ++fd) {
        if (pipes_.count(fd) == 0 && (!keepStandardHandles_ || (nullHandles_ & (1u << fd)) != 0))
            ready = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0) == 0;
    }
    if (ready && stderrToStdout_) ready = posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0;
    if (ready) ready = posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    pid_t pid = -1;
    if (ready && posix_spawn(&pid, program, &actions, &attributes, argv, envp) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
#else
    (void)argv;
    (void)envp;
    return -1;
#endif
}

void LinuxProcess::RunChild(char* const* argv, char* const* envp, int32_t* keep,
                            size_t keepCapacity) {
    setpgid(0, 0);
    if (!workingDirectory_.empty() && chdir(workingDirectory_.c_str()) != 0) _exit(127);

    // The parent's ends go first, and a child end whose number another record's target
    // descriptor needs is moved out of the way, so that no dup2 below overwrites a pipe that is
    // still to be connected (possible when the parent runs with some of 0-2 closed).
    int32_t highestTarget = 2;
    for (auto& [fd, record] : pipes_) highestTarget = std::max(highestTarget, fd);
    for (auto& [fd, record] : pipes_) ClosePipe(record);
    for (auto& [fd, record] : pipes_) {
        int32_t& childEnd = record.direction == kPipeInput ? record.readEnd : record.writeEnd;
        if (childEnd != fd && pipes_.count(childEnd) != 0) {
            childEnd = MoveAbove(childEnd, highestTarget);
            if (childEnd < 0) _exit(127);
        }
    }
    size_t kept = 0;
    for (auto& [fd, record] : pipes_) {
        const int32_t childEnd = record.direction == kPipeInput ? record.readEnd : record.writeEnd;
        if (dup2(childEnd, fd) < 0) _exit(127);
        if (kept < keepCapacity) keep[kept++] = fd;
    }

    {
        int nullFd = -1;
        for (int fd = 0; fd <= 2; ++fd) {
            if (pipes_.count(fd) != 0) continue;
            if (keepStandardHandles_ && (nullHandles_ & (1u << fd)) == 0) continue;
            if (nullFd == -1) {
                nullFd = open("/dev/null", O_RDWR);
                if (nullFd < 0) _exit(127);
            }
            if (dup2(nullFd, fd) < 0) _exit(127);
        }
        // The "/dev/null" descriptor itself is not kept: the program is given 0-2 only.
    }
    if (stderrToStdout_ && dup2(1, 2) < 0) _exit(127);

    // Sorted, descriptors above 2 only, for the close loop.
    std::sort(keep, keep + kept);
    size_t firstAbove = 0;
    while (firstAbove < kept && keep[firstAbove] < 3) ++firstAbove;
    DisableCloseChecks();
    CloseDescriptorsExcept(3, keep + firstAbove, kept - firstAbove);

    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);

    if (!commandLine_.empty()) {
        execve("/bin/bash", argv, envp);
    } else if (argv[0] != nullptr) {
        ExecWithPathSearch(argv[0], argv, envp);
    }
    _exit(127);
}

}  // namespace Common
