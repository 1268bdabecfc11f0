#pragma once

// Runs a piece of a test in a forked child process, for code with process-wide one-shot state
// (initialised once per process) and for cases that depend on the environment.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// How the child ended and what it wrote.
struct ChildResult {
    int exitCode = -1;  // exit status, or -1 when the child was killed by a signal
    int signal = 0;     // the signal that killed the child, or 0 when it exited
    std::string out;    // everything the child wrote to stdout
    std::string err;    // everything the child wrote to stderr
};

struct ChildOptions {
    // Variables set (value) or unset (nullopt) in the child before the body runs.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // End the child with std::exit instead of _exit, so atexit handlers and static destructors
    // run (and their output is captured).
    bool runExitHandlers = false;
    // What the child reads on stdin; stdin is at end of file after it.
    std::string stdinText;
};

// Exit status of a child whose body had a test failure or threw an exception.
inline constexpr int kChildFailedExitCode = 99;

// Forks; the child reads stdinText on stdin, has stdout and stderr captured, applies the env
// changes, runs body and ends with its return value. Every gtest failure inside body (EXPECT_*,
// ADD_FAILURE; ASSERT_* only in a void helper) is reported again in the calling test with the
// child's file and line, and makes the exit code kChildFailedExitCode; so does an exception
// escaping body. Returns how the child ended; if the fork or the pipes fail, the failure is
// reported in the calling test and the result has exitCode -1 and signal 0.
// The child runs only the calling thread: body must not wait for locks other threads may hold.
ChildResult RunInChild(const std::function<int()>& body, const ChildOptions& options = {});

}  // namespace TestSupport

namespace TestSupport {

// Runs a void body in a child and expects it to end cleanly (exit code 0, no test failure).
inline void ExpectCleanChild(const std::function<void()>& body, const ChildOptions& options = {}) {
    const ChildResult result = RunInChild(
        [&] {
            body();
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace TestSupport
