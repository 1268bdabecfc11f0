#pragma once

// The retry loop around the operations of a client: connection failures and certain HTTP
// failures are tried again on their own, others go to the policy's callback; waits grow from
// 500 ms up to a cap, or last what the server asked for, within the policy's budget. Every
// attempt in flight can be aborted.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "agentcore/errors.h"
#include "agentcore/records.h"

namespace Tav {

class InFlightRegistry;

// One run of the retry loop.
class RetryAttempt {
  public:
    explicit RetryAttempt(uint64_t budget);
    // Sleeps `requested` ms (the server's Retry-After) or, when it is 0 or less, the next
    // back-off delay; never longer than `remaining`. True when aborted.
    bool Wait(int64_t requested, int64_t remaining);
    bool HasWaited();
    void Abort();

  private:
    std::mutex lock_;
    std::condition_variable wakeUp_;
    bool aborted_ = false;
    int64_t delay_ = 500;
    int64_t maxDelay_;
    bool waited_ = false;
};

// The attempts in flight of one client.
class InFlightRegistry {
  public:
    void Add(RetryAttempt* attempt);
    void Remove(RetryAttempt* attempt);
    void AbortAll();

  private:
    std::mutex mutex_;
    std::set<RetryAttempt*> attempts_;
};

// True for failures with a status that are retried without asking: 429, and 5xx other than
// 501 and 505 from the service's own domains.
bool IsRetryableError(const TavErrorException& error);

// Runs the operation until it succeeds or the final failure is raised.
void RunWithRetries(const std::function<void()>& operation, const RetryPolicy& policy,
                    InFlightRegistry& registry);

}  // namespace Tav
