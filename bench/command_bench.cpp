// Cost of RunAndWait("true") at a small and a huge descriptor limit, and against a bare
// fork + exec of "/bin/bash" "-c" "true" measured in the same run: the spawn must not grow with
// the limit, since the child closes its inherited descriptors with close_range.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/command.h"

namespace {

constexpr int kCallsPerRound = 100;
constexpr int kRounds = 9;

// Sets the soft descriptor limit below the hard one HARD; false when the system refuses.
bool SetDescriptorLimit(rlim_t soft, rlim_t hard) {
    const rlimit value{soft, hard};
    return setrlimit(RLIMIT_NOFILE, &value) == 0;
}

bool OurRun() {
    return Common::RunAndWait("true") == 0;
}

bool BareRun() {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execl("/bin/bash", "/bin/bash", "-c", "true", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Microseconds per call of one round of BODY; -1 when a call failed.
double RoundMicroseconds(bool (*body)()) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) {
        if (!body()) return -1;
    }
    const std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    return elapsed.count() / kCallsPerRound;
}

// The best round of each runner at each limit. The four kinds take turns round by round, so
// that a change in the machine's load during the run hits all of them alike.
struct Timings {
    double ours[2] = {1e30, 1e30};
    double bare[2] = {1e30, 1e30};
};

bool Measure(const rlim_t limits[2], Timings& timings) {
    const rlim_t hard = std::max(limits[0], limits[1]);
    for (int round = 0; round <= kRounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            if (!SetDescriptorLimit(limits[which], hard)) return false;
            const double ours = RoundMicroseconds(OurRun);
            const double bare = RoundMicroseconds(BareRun);
            if (ours < 0 || bare < 0) return false;
            if (round == 0) continue;  // warming up
            timings.ours[which] = std::min(timings.ours[which], ours);
            timings.bare[which] = std::min(timings.bare[which], bare);
        }
    }
    return true;
}

}  // namespace

int main() {
    rlimit original{};
    getrlimit(RLIMIT_NOFILE, &original);

    // Without the privilege to raise the hard limit to 1,048,576, the highest one we may use.
    rlim_t limits[2] = {1024, 1048576};
    if (!SetDescriptorLimit(limits[1], limits[1])) limits[1] = original.rlim_max;
    Timings timings;
    const bool measured = Measure(limits, timings);
    setrlimit(RLIMIT_NOFILE, &original);
    if (!measured) {
        fprintf(stderr, "command: a run of \"true\" failed or a limit could not be set\n");
        return 1;
    }

    printf(
        "command: RunAndWait(\"true\") %.0f us at ulimit -n %lu, %.0f us at %lu: ratio %.2f "
        "(goal <= 1.1)\n",
        timings.ours[0], static_cast<unsigned long>(limits[0]), timings.ours[1],
        static_cast<unsigned long>(limits[1]), timings.ours[1] / timings.ours[0]);
    printf(
        "command: bare fork+exec of /bin/bash -c true %.0f us / %.0f us; RunAndWait over bare "
        "%.2f / %.2f\n",
        timings.bare[0], timings.bare[1], timings.ours[0] / timings.bare[0],
        timings.ours[1] / timings.bare[1]);
    return 0;
}
