#include "support/run_in_child.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace TestSupport {
namespace {

// Writes text to fd completely; returns false on a write error.
bool WriteFd(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns n bytes of a pattern that differs per seed and shows misplaced or lost chunks.
std::string Pattern(size_t n, char seed) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        text[i] = static_cast<char>(seed + static_cast<char>((i / 4093 + i) % 61));
    }
    return text;
}

TEST(RunInChildTest, PassesTheExitCodeThrough) {
    for (int code : {0, 3, 42, 255}) {
        ChildResult r = RunInChild([code] { return code; });
        EXPECT_EQ(r.exitCode, code);
        EXPECT_EQ(r.signal, 0);
    }
}

TEST(RunInChildTest, ReportsTheKillingSignal) {
    for (int sig : {SIGTERM, SIGKILL, SIGSEGV}) {
        ChildResult r = RunInChild([sig] {
            signal(sig, SIG_DFL);
            raise(sig);
            return 0;
        });
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.exitCode, -1);
    }
}

// More than a pipe holds on both streams, interleaved: a parent that drained one stream after
// the other would dead-lock here.
TEST(RunInChildTest, CapturesLargeOutputOnBothStreams) {
    const std::string out = Pattern(3 * 1024 * 1024 + 17, 'A');
    const std::string err = Pattern(2 * 1024 * 1024 + 5, 'a');
    ChildResult r = RunInChild([&] {
        const size_t chunk = 4096;
        for (size_t i = 0; i * chunk < out.size() || i * chunk < err.size(); ++i) {
            if (i * chunk < out.size() && !WriteFd(1, out.substr(i * chunk, chunk))) return 1;
            if (i * chunk < err.size() && !WriteFd(2, err.substr(i * chunk, chunk))) return 2;
        }
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.size(), out.size());
    EXPECT_TRUE(r.out == out);
    EXPECT_EQ(r.err.size(), err.size());
    EXPECT_TRUE(r.err == err);
}

// The child echoes stdin while the parent is still writing it: stdin has to be fed while the
// output is drained.
TEST(RunInChildTest, FeedsStdinWhileDrainingOutput) {
    ChildOptions options;
    options.stdinText = Pattern(2 * 1024 * 1024 + 3, '0');
    ChildResult r = RunInChild(
        [] {
            char buffer[8192];
            ssize_t n;
            while ((n = read(0, buffer, sizeof buffer)) > 0) {
                if (!WriteFd(1, std::string(buffer, static_cast<size_t>(n)))) return 1;
            }
            return n == 0 ? 0 : 2;
        },
        options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.size(), options.stdinText.size());
    EXPECT_TRUE(r.out == options.stdinText);
}

TEST(RunInChildTest, StdinIsAtEndOfFileWithoutText) {
    ChildResult r = RunInChild([] {
        char c;
        return static_cast<int>(read(0, &c, 1));
    });
    EXPECT_EQ(r.exitCode, 0);
}

// A child that never reads a large stdin and exits must not hurt the parent (SIGPIPE).
TEST(RunInChildTest, SurvivesAChildThatIgnoresStdin) {
    ChildOptions options;
    options.stdinText = Pattern(1024 * 1024, 'x');
    ChildResult r = RunInChild([] { return 5; }, options);
    EXPECT_EQ(r.exitCode, 5);
}

// A background process the child leaves behind holding the output pipes open must not keep
// RunInChild waiting: it returns when the child itself has ended.
TEST(RunInChildTest, ReturnsWhenTheChildEndsDespiteALingeringGrandchild) {
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    ChildResult r = RunInChild([&release] {
        if (fork() == 0) {
            close(release[1]);
            char c;
            ssize_t ignored = read(release[0], &c, 1);  // until the test lets it go
            _exit(static_cast<int>(ignored));
        }
        std::fputs("child done", stdout);
        return 6;
    });
    close(release[1]);
    close(release[0]);
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_EQ(r.out, "child done");
}

TEST(RunInChildTest, SetsAndUnsetsEnvironmentOnlyInTheChild) {
    ASSERT_EQ(setenv("RUN_IN_CHILD_TEST_GONE", "present", 1), 0);
    ASSERT_EQ(unsetenv("RUN_IN_CHILD_TEST_NEW"), 0);
    ChildOptions options;
    options.env = {{"RUN_IN_CHILD_TEST_NEW", "a value=with spaces"},
                   {"RUN_IN_CHILD_TEST_GONE", std::nullopt}};
    ChildResult r = RunInChild(
        [] {
            const char* added = getenv("RUN_IN_CHILD_TEST_NEW");
            const char* removed = getenv("RUN_IN_CHILD_TEST_GONE");
            std::printf("new=[%s] gone=%s", added ? added : "(unset)",
                        removed ? removed : "(unset)");
            return 0;
        },
        options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "new=[a value=with spaces] gone=(unset)");
    EXPECT_STREQ(getenv("RUN_IN_CHILD_TEST_GONE"), "present");
    EXPECT_EQ(getenv("RUN_IN_CHILD_TEST_NEW"), nullptr);
    unsetenv("RUN_IN_CHILD_TEST_GONE");
}

void SayGoodbye() {
    std::fputs(" atexit ran", stdout);
}

TEST(RunInChildTest, RunsExitHandlersOnlyWhenAsked) {
    for (bool runExitHandlers : {false, true}) {
        ChildOptions options;
        options.runExitHandlers = runExitHandlers;
        ChildResult r = RunInChild(
            [] {
                std::atexit(SayGoodbye);
                std::fputs("buffered", stdout);  // no newline: must still be flushed
                return 4;
            },
            options);
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_EQ(r.out, runExitHandlers ? "buffered atexit ran" : "buffered");
    }
}

// Failures inside the child reach the parent test with their location, from the body's thread
// and from threads it starts, and so do exceptions; the exit code says the child failed.
TEST(RunInChildTest, ReportsChildFailuresInTheParent) {
    const int expectLine = __LINE__ + 2;
    auto body = [] {
        EXPECT_EQ(1 + 1, 3) << "body marker";
        std::thread([] { ADD_FAILURE() << "thread marker"; }).join();
        std::puts("still ran");
        return 0;
    };
    ChildResult r;
    ::testing::TestPartResultArray parts;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &parts);
        r = RunInChild(body);
    }
    EXPECT_EQ(r.exitCode, kChildFailedExitCode);
    EXPECT_EQ(r.out, "still ran\n");
    ASSERT_EQ(parts.size(), 2);
    EXPECT_TRUE(parts.GetTestPartResult(0).nonfatally_failed());
    EXPECT_THAT(parts.GetTestPartResult(0).message(), ::testing::HasSubstr("body marker"));
    EXPECT_THAT(parts.GetTestPartResult(0).file_name(),
                ::testing::EndsWith("run_in_child_test.cpp"));
    EXPECT_EQ(parts.GetTestPartResult(0).line_number(), expectLine);
    EXPECT_THAT(parts.GetTestPartResult(1).message(), ::testing::HasSubstr("thread marker"));

    int code = 0;
    EXPECT_NONFATAL_FAILURE(
        code = RunInChild([]() -> int { throw std::runtime_error("thrown marker"); }).exitCode,
        "thrown marker");
    EXPECT_EQ(code, kChildFailedExitCode);
}

TEST(RunInChildTest, PassingChildAddsNoFailure) {
    ::testing::TestPartResultArray parts;
    ChildResult r;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &parts);
        r = RunInChild([] {
            EXPECT_EQ(2, 1 + 1);
            return 0;
        });
    }
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(parts.size(), 0);
}

}  // namespace
}  // namespace TestSupport
