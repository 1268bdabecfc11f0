#pragma once

// The children the program runs, each the leader of a process group of its own, so that what a
// child starts in turn (rpm's scriptlets, a tool's helpers) is reached through that group. A
// signal that ends the program is passed on to every group it runs, and the program waits for
// them within a bound before it goes: the run started next finds nothing of this one still at
// work. The table holds at most kMaxChildGroups children at a time; a child past that is run and
// waited for as before, only not reached by a passed-on signal.

#include <signal.h>
#include <sys/types.h>

#include <chrono>

namespace Common {

inline constexpr int kMaxChildGroups = 64;

// How long a runner still reads a child's output once the child has ended: what the child wrote
// is in the pipe by then, and a descendant that keeps the pipe open must not hold the run up.
inline constexpr std::chrono::milliseconds kOutputDrain{200};
// How long a group that is ended has after SIGTERM before SIGKILL, and how long the child is then
// waited for.
inline constexpr std::chrono::milliseconds kTerminationGrace{1000};
inline constexpr std::chrono::milliseconds kKillWait{5000};

// Enters PID, a child just started in a group of its own, into the table. Never fails.
void EnterChildGroup(pid_t pid) noexcept;
// Takes PID out of the table, once it has been reaped. Never fails.
void LeaveChildGroup(pid_t pid) noexcept;

// waitpid (retrying EINTR) that takes the child out of the table when it reaped it: waitpid's
// result.
pid_t ReapChild(pid_t pid, int* status, int options) noexcept;

// Blocks the signals that end the program while a child is started and entered, so none comes
// between the two; the destructor restores the mask.
class ChildStartGuard {
  public:
    ChildStartGuard() noexcept;
    ~ChildStartGuard();
    ChildStartGuard(const ChildStartGuard&) = delete;
    ChildStartGuard& operator=(const ChildStartGuard&) = delete;

  private:
    sigset_t previous_;
};

// Sends SIGNAL to the group of every child in the table. Async-signal-safe.
void SignalChildGroups(int signal) noexcept;

// Sends SIGNAL to every group of the table, waits up to GRACE for each child to end and its
// group to empty, then kills (SIGKILL) the groups still there and waits up to KILLWAIT for them.
// Reaps the children. Async-signal-safe: for a signal handler that ends the program.
void EndChildGroups(int signal, std::chrono::milliseconds grace,
                    std::chrono::milliseconds killWait) noexcept;

// Kills the group of PID (SIGNAL, then SIGKILL after GRACE if a member is left) and waits up to
// KILLWAIT for the child itself to end; reaps it and gives its waitpid status, or -1 when it was
// not reaped. Never fails.
int EndChildGroup(pid_t pid, int signal, std::chrono::milliseconds grace,
                  std::chrono::milliseconds killWait) noexcept;

// Ends what is left of the group of PID, a child that has ended (reaped already, or not yet:
// then it is reaped): SIGTERM, and SIGKILL after kTerminationGrace for a member still there,
// waiting at most kKillWait. Gives the child's waitpid status when this call reaped it, or -1.
// Nothing is sent when the group is empty. Never fails.
int EndGroupLeftBehind(pid_t pid) noexcept;

}  // namespace Common
