#include "core/child_groups.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Common {

namespace {

// Free slots hold 0. Read by a signal handler, so lock-free atomics only.
std::atomic<pid_t> g_children[kMaxChildGroups];

int64_t NowMilliseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void PauseMilliseconds(long milliseconds) noexcept {
    timespec pause{0, milliseconds * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Still a child of ours that nobody reaped (running or a zombie). One that was reaped is not
// signalled: its number may be another process's by now.
bool Unreaped(pid_t pid) noexcept {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Some process of the group is left (a stopped or unkillable one answers EPERM only for
// another user's, which a group of ours would not hold).
bool GroupLeft(pid_t pid) noexcept {
    const int saved = errno;
    const bool left = kill(-pid, 0) == 0;
    errno = saved;
    return left;
}

void SignalGroup(pid_t pid, int signal) noexcept {
    const int saved = errno;
    kill(-pid, signal);
    // A stopped member takes the signal only once it runs again.
    if (signal != SIGKILL && signal != SIGCONT) kill(-pid, SIGCONT);
    errno = saved;
}

// Reaps the children that ended and tells whether any of them, or of their groups, is left.
bool AnyLeft(const pid_t* pids, bool* reaped, int count, int* lastStatus) noexcept {
    bool left = false;
    for (int i = 0; i < count; ++i) {
        if (!reaped[i]) {
            int status = 0;
            const pid_t result = waitpid(pids[i], &status, WNOHANG);
            if (result == pids[i] || (result < 0 && errno == ECHILD)) {
                reaped[i] = true;
                if (result == pids[i] && lastStatus != nullptr) *lastStatus = status;
                LeaveChildGroup(pids[i]);
            }
        }
        if (!reaped[i] || GroupLeft(pids[i])) left = true;
    }
    return left;
}

// Waits until nothing of the children is left or the time is up: true when nothing is left.
bool SettleWithin(const pid_t* pids, bool* reaped, int count, int64_t milliseconds,
                  int* lastStatus) noexcept {
    const int64_t deadline = NowMilliseconds() + milliseconds;
    for (;;) {
        if (!AnyLeft(pids, reaped, count, lastStatus)) return true;
        if (NowMilliseconds() >= deadline) return false;
        PauseMilliseconds(20);
    }
}

// The signal, a bounded wait, then SIGKILL for what is left and a bounded wait again.
void EndGroups(const pid_t* pids, bool* reaped, int count, int signal,
               std::chrono::milliseconds grace, std::chrono::milliseconds killWait,
               int* lastStatus) noexcept {
    for (int i = 0; i < count; ++i) SignalGroup(pids[i], signal);
    if (SettleWithin(pids, reaped, count, grace.count(), lastStatus)) return;
    for (int i = 0; i < count; ++i)
        if (!reaped[i] || GroupLeft(pids[i])) SignalGroup(pids[i], SIGKILL);
    SettleWithin(pids, reaped, count, killWait.count(), lastStatus);
}

}  // namespace

void EnterChildGroup(pid_t pid) noexcept {
    if (pid <= 0) return;
    for (std::atomic<pid_t>& slot : g_children) {
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, pid)) return;
    }
}

void LeaveChildGroup(pid_t pid) noexcept {
    if (pid <= 0) return;
    for (std::atomic<pid_t>& slot : g_children) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

pid_t ReapChild(pid_t pid, int* status, int options) noexcept {
    pid_t result;
    do {
        result = waitpid(pid, status, options);
    } while (result == -1 && errno == EINTR);
    if (result > 0) LeaveChildGroup(result);
    return result;
}

ChildStartGuard::ChildStartGuard() noexcept {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, &previous_);
}

ChildStartGuard::~ChildStartGuard() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void SignalChildGroups(int signal) noexcept {
    for (std::atomic<pid_t>& slot : g_children) {
        const pid_t pid = slot.load();
        if (pid > 0 && Unreaped(pid)) SignalGroup(pid, signal);
    }
}

void EndChildGroups(int signal, std::chrono::milliseconds grace,
                    std::chrono::milliseconds killWait) noexcept {
    pid_t pids[kMaxChildGroups];
    bool reaped[kMaxChildGroups];
    int count = 0;
    for (std::atomic<pid_t>& slot : g_children) {
        const pid_t pid = slot.load();
        if (pid > 0 && Unreaped(pid)) {
            pids[count] = pid;
            reaped[count] = false;
            ++count;
        }
    }
    if (count > 0) EndGroups(pids, reaped, count, signal, grace, killWait, nullptr);
}

int EndChildGroup(pid_t pid, int signal, std::chrono::milliseconds grace,
                  std::chrono::milliseconds killWait) noexcept {
    if (pid <= 0) return -1;
    bool reaped = false;
    int status = -1;
    EndGroups(&pid, &reaped, 1, signal, grace, killWait, &status);
    return reaped ? status : -1;
}

int EndGroupLeftBehind(pid_t pid) noexcept {
    if (pid <= 0) return -1;
    if (!GroupLeft(pid)) {
        int status = -1;
        return ReapChild(pid, &status, WNOHANG) == pid ? status : -1;
    }
    return EndChildGroup(pid, SIGTERM, kTerminationGrace, kKillWait);
}

}  // namespace Common
