/*
 * Repeats an operation until it succeeds, fails in a way not worth another try, runs out of budget
 * or is aborted. RunWithRetries keeps one RetryAttempt on its stack and lists it in the client's
 * registry, so that AbortAll can reach it from another thread. A failure is judged by its code, by
 * IsRetryableError or by the policy's callback, and then passes to WaitBeforeRetry, which sleeps
 * in Wait. AbortAll takes the registry's mutex before an attempt's own lock, so code holding the
 * latter must not call into the registry.
 */
#include "agentcore/retry.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "agentcore/library.h"

namespace Tav {

RetryAttempt::RetryAttempt(uint64_t budget)
    : maxDelay_(std::max<int64_t>(500, std::min<int64_t>(static_cast<int64_t>(budget), 32000))) {}

bool RetryAttempt::Wait(int64_t requested, int64_t remaining) {
    std::unique_lock<std::mutex> lock(lock_);
    // An abort that came while the operation was running is noticed here, before any sleep;
    // aborted_ is not reset, so it holds for the rest of the run.
    if (aborted_) return true;
    int64_t wait;
    // With a budget of 10000 and operations that fail at once, the waits are about 500, 1000,
    // 2000, 4000 and then 2500, the rest of the budget. A wait set by the server leaves delay_
    // unchanged.
    if (requested <= 0) {
        wait = std::min(delay_, remaining);
        delay_ = std::min(2 * delay_, maxDelay_);
    } else {
        // What the server asks for never stretches the call past its budget.
        wait = std::min(requested, remaining);
    }
    wait = std::max<int64_t>(wait, 0);
    waited_ = true;
    // A monotonic deadline: a clock step must not stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    // The lock is released during the sleep, which lets Abort in; the predicate keeps a spurious
    // wake-up from ending the wait early.
    wakeUp_.wait_until(lock, deadline, [this] { return aborted_; });
    return aborted_;
}

bool RetryAttempt::HasWaited() {
    std::lock_guard<std::mutex> lock(lock_);
    return waited_;
}

void RetryAttempt::Abort() {
    std::lock_guard<std::mutex> lock(lock_);
    aborted_ = true;
    wakeUp_.notify_all();
}

void InFlightRegistry::Add(RetryAttempt* attempt) {
    std::lock_guard<std::mutex> lock(mutex_);
    attempts_.insert(attempt);
}

void InFlightRegistry::Remove(RetryAttempt* attempt) {
    std::lock_guard<std::mutex> lock(mutex_);
    attempts_.erase(attempt);
}

void InFlightRegistry::AbortAll() {
    // Held over the whole loop: Remove has to wait for it, so no listed attempt can be destroyed
    // while it is being aborted.
    std::lock_guard<std::mutex> lock(mutex_);
    for (RetryAttempt* attempt : attempts_) attempt->Abort();
}

bool IsRetryableError(const TavErrorException& error) {
    const int32_t status = error.httpStatus();
    if (status == 0 || status == 501 || status == 505) return false;
    if (status < 500 || status > 599) return status == 429;
    return IsServiceDomain(error.domain());
}

namespace {

void WaitBeforeRetry(const TavErrorException& error, int64_t elapsed, RetryAttempt& attempt,
                     const RetryPolicy& policy) {
    const int64_t budget = static_cast<int64_t>(
        std::min<uint64_t>(policy.budget, std::numeric_limits<int64_t>::max()));
    // Once the budget is spent the caller gets the operation's last failure, not a timeout of its
    // own; a budget of 0 therefore means no retry.
    if (budget <= elapsed) throw TavErrorException(error);
    if (attempt.Wait(error.retryAfter(), budget - elapsed))
        throw TavErrorException(kAborted, "the request is aborted by client");
}

}  // namespace

void RunWithRetries(const std::function<void()>& operation, const RetryPolicy& policy,
                    InFlightRegistry& registry) {
    RetryAttempt attempt(policy.budget);
    registry.Add(&attempt);
    // Declared after the attempt and so destroyed before it, on return and on throw alike: the
    // registry does not keep a pointer to a dead attempt.
    struct Deregister {
        InFlightRegistry& registry;
        RetryAttempt* attempt;
        ~Deregister() { registry.Remove(attempt); }
    } deregister{registry, &attempt};
    const auto start = std::chrono::steady_clock::now();
    auto elapsedMs = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    for (;;) {
        try {
            operation();
            return;
        } catch (const TavErrorException& error) {
            int64_t elapsed;
            const bool connection =
                error.code() == kConnectionError || error.code() == kUnsupportedProtocol;
            if (connection || (error.httpStatus() != 0 && IsRetryableError(error))) {
                elapsed = elapsedMs();
            } else {
                elapsed = elapsedMs();
                bool retry = false;
                if (policy.callback) {
                    tav_error_t* record = ToTavError(error);
                    // The record belongs to this loop and is freed on both ways out, even when the
                    // callback throws.
                    try {
                        retry = policy.callback(record, static_cast<uint32_t>(elapsed),
                                                policy.userData);
                    } catch (...) {
                        tav_error_free(record);
                        throw;
                    }
                    tav_error_free(record);
                }
                if (!retry) throw;
            }
            // A yes from the callback is still bound by the budget and by an abort.
            WaitBeforeRetry(error, elapsed, attempt, policy);
            LibraryLog(kLogWarning, "retrying operation after " + std::to_string(elapsed) +
                                        " ms, reason " + error.what());
        }
    }
}

}  // namespace Tav
