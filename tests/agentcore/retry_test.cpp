/*
 * Drives RunWithRetries with failures made on purpose and checks when each try starts and which
 * error comes out at the end. RunFailing throws the listed errors in turn and then succeeds;
 * ExpectNear compares the start times it recorded. With no Retry-After the waits are 500 ms and
 * then 1000 ms, and a wait that would pass the budget is cut to end with it, followed by one last
 * try. The clock is real, so the tests last as long as their waits.
 */
#include "agentcore/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "agentcore/connection.h"
#include "agentcore/library.h"
#include "support/scratch_dir.h"

namespace {

using namespace Tav;
using Clock = std::chrono::steady_clock;

int64_t Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Builds the error of a JSON reply. The delay is given in seconds but stored in milliseconds, and
// 0 stands for no Retry-After. The domain goes into the JSON unescaped, so it must be plain text.
TavErrorException ReplyError(int status, const std::string& domain, int retryAfterSeconds = 0) {
    TavResponse reply;
    reply.status = status;
    reply.headers = {"Content-Type: application/json"};
    reply.body = "{\"domain\":\"" + domain + "\"}";
    reply.retryAfter = retryAfterSeconds * 1000;
    return TavErrorException(reply);
}

// Runs `failures` (thrown in turn, then success) under the policy; the start times of the tries.
struct Outcome {
    // Milliseconds from the start of the run, one entry for each try, the successful one included.
    std::vector<int64_t> tries;
    // Stays 0 when the run ends in success.
    int code = 0;
    int64_t total = 0;
};

// Without a registry from the caller the run uses its own, which no one else can abort.
Outcome RunFailing(const std::vector<TavErrorException>& failures, const RetryPolicy& policy,
               InFlightRegistry* registry = nullptr) {
    InFlightRegistry own;
    Outcome run;
    const auto start = Clock::now();
    size_t next = 0;
    try {
        RunWithRetries(
            [&] {
                run.tries.push_back(Ms(Clock::now() - start));
                // Once the list is used up the operation returns normally, which ends the run.
                if (next < failures.size()) throw failures[next++];
            },
            policy, registry ? *registry : own);
    } catch (const TavErrorException& error) {
        run.code = error.code();
    }
    run.total = Ms(Clock::now() - start);
    return run;
}

void ExpectNear(const std::vector<int64_t>& got, const std::vector<int64_t>& expected) {
    // Leaves this function if the counts differ, so the loop cannot index past the shorter list.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // An expected 500 accepts 495 to 750: little slack for starting early, much for a busy
        // machine.
        EXPECT_GE(got[i], expected[i] - 5) << i;
        EXPECT_LE(got[i], expected[i] + 250) << i;
    }
}

TEST(RetryTest, ServiceDownUnderA2000msBudget) {
    TestSupport::ScratchDir home("retry");
    Settings().homePath = home.Path();
    // No socket exists at this path, so a try fails at once and the start times show almost only
    // the waits.
    TavConnectionImpl connection(home.Path() + "/absent.sock", 1);
    InFlightRegistry registry;
    std::vector<int64_t> tries;
    const auto start = Clock::now();
    int code = 0;
    try {
        RunWithRetries(
            [&] {
                tries.push_back(Ms(Clock::now() - start));
                TavRequest request;
                request.method = "GET";
                request.path = "/api/agent/v1/status";
                request.viaUnixSocket = 1;
                connection.Perform(request);
            },
            RetryPolicy{2000, {}, nullptr}, registry);
    } catch (const TavErrorException& error) {
        code = error.code();
    }
    // The settings are global; the scratch directory must not remain the home path for later
    // tests.
    Settings().homePath.clear();
    EXPECT_EQ(code, 3);
    // After the waits of 500 and 1000 ms only 500 ms of the budget are left, so the last try
    // starts at 2000.
    ExpectNear(tries, {0, 500, 1500, 2000});
}

TEST(RetryTest, RetryAfterWaits) {
    const Outcome one = RunFailing({ReplyError(503, "AGENT_CORE", 1)}, RetryPolicy{15000, {}, nullptr});
    EXPECT_EQ(one.code, 0);
    // The requested second takes the place of the usual 500 ms.
    ExpectNear(one.tries, {0, 1000});
    // A Retry-After longer than the budget is waited only to its end, then the budget is spent.
    const Outcome three = RunFailing({ReplyError(503, "AGENT_CORE", 3), ReplyError(503, "AGENT_CORE", 3)},
                                 RetryPolicy{2000, {}, nullptr});
    EXPECT_EQ(three.code, 15);
    ExpectNear(three.tries, {0, 2000});
    EXPECT_LT(three.total, 2300);
    // A request of a day or of more milliseconds than fit is no different.
    for (const int64_t requested : {int64_t{86400000}, std::numeric_limits<int64_t>::max()}) {
        TavResponse reply;
        reply.status = 503;
        reply.headers = {"Content-Type: application/json"};
        reply.body = "{\"domain\":\"AGENT_CORE\"}";
        // Added to a time as it stands, the largest value would overflow. Starts at 0 and 1000
        // show the wait held to the budget.
        reply.retryAfter = requested;
        const Outcome day = RunFailing({TavErrorException(reply), TavErrorException(reply)},
                                       RetryPolicy{1000, {}, nullptr});
        EXPECT_EQ(day.code, 15);
        ExpectNear(day.tries, {0, 1000});
    }
}

// A Retry-After in the past (or none) backs off as usual.
TEST(RetryTest, NegativeRetryAfterBacksOff) {
    TavResponse reply;
    reply.status = 503;
    reply.headers = {"Content-Type: application/json"};
    reply.body = "{\"domain\":\"AGENT_CORE\"}";
    reply.retryAfter = -5000;
    // Ten failures are more than the four tries can use up, so the run ends by its budget and not
    // by success.
    const Outcome run = RunFailing(std::vector<TavErrorException>(10, TavErrorException(reply)),
                                   RetryPolicy{1600, {}, nullptr});
    EXPECT_EQ(run.code, 15);
    ExpectNear(run.tries, {0, 500, 1500, 1600});
}

// The callback refuses each time, which separates the two groups: a failure it is asked about ends
// the run with that failure's own code, while one it is not asked about is retried after 500 ms
// all the same.
TEST(RetryTest, WhichFailuresAskTheCallback) {
    struct Case {
        TavErrorException error;
        bool asks;
    };
    const Case cases[] = {
        {ReplyError(429, "ELSEWHERE"), false}, {ReplyError(500, "ACCESS"), false},
        {ReplyError(501, "AGENT_CORE"), true}, {ReplyError(505, "AGENT_CORE"), true},
        {ReplyError(503, "UPSTREAM"), true},   {ReplyError(404, "AGENT_CORE"), true},
        {TavErrorException(4, ""), true},      {TavErrorException(13, ""), false},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int, uint32_t>> asked;
        RetryPolicy policy{5000, nullptr, nullptr};
        policy.callback = [&](const tav_error_t* record, uint32_t elapsed, void*) {
            asked.emplace_back(record->http_status, elapsed);
            return false;
        };
        const Outcome run = RunFailing({c.error}, policy);
        if (c.asks) {
            ASSERT_EQ(asked.size(), 1u) << c.error.what();
            EXPECT_EQ(asked[0].first, c.error.httpStatus());
            // The question comes straight after the failed try, before any wait.
            EXPECT_LE(asked[0].second, 50u);
            EXPECT_EQ(run.code, c.error.code());
        } else {
            EXPECT_TRUE(asked.empty()) << c.error.what();
            EXPECT_EQ(run.code, 0);
            ExpectNear(run.tries, {0, 500});
        }
    }
}

TEST(RetryTest, CallbackThatAlwaysSaysYesRetriesUntilTheBudget) {
    RetryPolicy policy{1600, nullptr, nullptr};
    int asked = 0;
    policy.callback = [&](const tav_error_t* record, uint32_t, void*) {
        EXPECT_EQ(record->code, 4);
        ++asked;
        return true;
    };
    std::vector<TavErrorException> failures(10, TavErrorException(4, ""));
    const Outcome run = RunFailing(failures, policy);
    EXPECT_EQ(run.code, 4);
    ExpectNear(run.tries, {0, 500, 1500, 1600});
    // Asked after the last try as well, at 1600 ms, where a yes no longer helps because the budget
    // is spent.
    EXPECT_EQ(asked, 4);
}

// Even with no budget the operation runs once, and its error is passed on unchanged.
TEST(RetryTest, BudgetZero) {
    const Outcome plain = RunFailing({TavErrorException(3, "down")}, RetryPolicy{0, {}, nullptr});
    EXPECT_EQ(plain.code, 3);
    EXPECT_EQ(plain.tries.size(), 1u);
    // Nor does a Retry-After make it wait: no wait outlasts the budget.
    const Outcome after = RunFailing({ReplyError(503, "AGENT_CORE", 1)}, RetryPolicy{0, {}, nullptr});
    EXPECT_EQ(after.code, 15);
    EXPECT_EQ(after.tries.size(), 1u);
}

TEST(RetryTest, AbortDuringAWait) {
    InFlightRegistry registry;
    Outcome run;
    std::thread worker([&] {
        run = RunFailing(std::vector<TavErrorException>(5, TavErrorException(3, "")),
                         RetryPolicy{100000, {}, nullptr}, &registry);
    });
    // The second wait lasts from 500 to 1500 ms, so about 800 ms of it are left when the abort
    // comes. Code 12 in place of 3, within 100 ms, shows that the wait was broken off.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // inside the second wait
    const auto abortAt = Clock::now();
    registry.AbortAll();
    worker.join();
    EXPECT_EQ(run.code, 12);
    EXPECT_LT(Ms(Clock::now() - abortAt), 100);
    // A try that succeeds after the abort returns normally.
    int code = 0;
    std::atomic<bool> ranAfterAbort{false};
    InFlightRegistry other;
    std::thread third([&] {
        try {
            int n = 0;
            // The first call fails to bring about a wait and a second call. That one aborts from
            // inside the operation, so the abort is sure to come before its success.
            RunWithRetries(
                [&] {
                    if (n++ == 0) throw TavErrorException(3, "");
                    other.AbortAll();
                    ranAfterAbort = true;
                },
                RetryPolicy{5000, {}, nullptr}, other);
        } catch (const TavErrorException& error) {
            code = error.code();
        }
    });
    third.join();
    EXPECT_TRUE(ranAfterAbort);
    EXPECT_EQ(code, 0);
}

}  // namespace
