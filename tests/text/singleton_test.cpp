#include "text/singleton.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_in_child.h"

namespace Processor {
namespace {

using TestSupport::ChildOptions;
using TestSupport::RunInChild;

// Every case runs in a child: the singleton list and the instances are process-wide.

// The old instance may be destroyed while another thread makes the next one.
std::mutex g_eventsLock;
std::string g_events;
std::atomic<int> g_constructed{0};

void Record(char sign, char name) {
    std::lock_guard<std::mutex> guard(g_eventsLock);
    g_events += sign;
    g_events += name;
}

// Writes straight to stdout, so that lines written during exit reach the parent too.
void Say(const char* text) {
    const size_t length = std::strlen(text);
    if (write(1, text, length) != static_cast<ssize_t>(length)) std::abort();
}

template <char kName>
class Named : public RefObject {
  public:
    Named() {
        ++g_constructed;
        Record('+', kName);
    }
    ~Named() override {
        Record('-', kName);
        const char line[] = {'~', kName, '\n', '\0'};
        Say(line);
    }
    int value = 42;
};

using A = Singleton<Named<'A'>>;
using B = Singleton<Named<'B'>>;
using C = Singleton<Named<'C'>>;

ChildOptions WithExitHandlers() {
    ChildOptions options;
    options.runExitHandlers = true;
    return options;
}

TEST(SingletonTest, ListKeepsAReleasedSingletonUntilShutdown) {
    auto result = RunInChild([] {
        Named<'A'>* first = A::Acquire();
        EXPECT_EQ(first->value, 42);
        Named<'A'>* again = A::Acquire();
        EXPECT_EQ(again, first);
        again->Release();
        first->Release();
        // Only the list holds it now, and one more use finds the same instance.
        EXPECT_EQ(g_events, "+A");
        Named<'A'>* third = A::Acquire();
        EXPECT_EQ(third, first);
        third->Release();
        EXPECT_EQ(g_constructed.load(), 1);

        ShutdownSingletons();
        EXPECT_EQ(g_events, "+A-A");
        EXPECT_EQ(A::Peek(), nullptr);

        // After shut-down a use makes a fresh instance that nothing lists.
        Named<'A'>* fresh = A::Acquire();
        EXPECT_EQ(g_events, "+A-A+A");
        EXPECT_EQ(fresh->RefCount(), 1);
        fresh->Release();
        EXPECT_EQ(g_events, "+A-A+A-A");
        EXPECT_EQ(A::Peek(), nullptr);

        // A second shut-down has nothing to do.
        Named<'A'>* held = A::Acquire();
        ShutdownSingletons();
        EXPECT_EQ(g_events, "+A-A+A-A+A");
        held->Release();
        EXPECT_EQ(g_events, "+A-A+A-A+A-A");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(SingletonTest, ShutdownDestroysNewestFirst) {
    auto result = RunInChild([] {
        A::Acquire()->Release();
        B::Acquire()->Release();
        C::Acquire()->Release();
        // Using an older one again does not make it newer.
        A::Acquire()->Release();
        EXPECT_EQ(g_events, "+A+B+C");
        ShutdownSingletons();
        EXPECT_EQ(g_events, "+A+B+C-C-B-A");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(SingletonTest, HeldSingletonOutlivesShutdownUntilReleased) {
    auto result = RunInChild([] {
        A::Acquire()->Release();
        Named<'B'>* held = B::Acquire();
        C::Acquire()->Release();
        ShutdownSingletons();
        EXPECT_EQ(g_events, "+A+B+C-C-A");
        EXPECT_EQ(held->value, 42);
        EXPECT_EQ(held->RefCount(), 1);
        // Still the instance: a use shares it rather than making another.
        Named<'B'>* shared = B::Acquire();
        EXPECT_EQ(shared, held);
        shared->Release();
        held->Release();
        EXPECT_EQ(g_events, "+A+B+C-C-A-B");
        EXPECT_EQ(B::Peek(), nullptr);
        B::Acquire()->Release();
        EXPECT_EQ(g_events, "+A+B+C-C-A-B+B-B");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(SingletonTest, ThreadsShareOneInstance) {
    auto result = RunInChild([] {
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        std::vector<Named<'A'>*> seen(kThreads);
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                for (int k = 0; k < 2000; ++k) {
                    Named<'A'>* a = A::Acquire();
                    if (k == 0) seen[i] = a;
                    a->Release();
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(g_constructed.load(), 1);
        for (Named<'A'>* a : seen) EXPECT_EQ(a, seen[0]);
        // The list's own references are all that is left.
        EXPECT_EQ(seen[0]->RefCount(), 1);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(SingletonTest, ReleaseRacingWithUseAfterShutdownKeepsOneLiveInstance) {
    auto result = RunInChild([] {
        ShutdownSingletons();
        // Unlisted instances die with their last user while other threads make new ones.
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int k = 0; k < 2000; ++k) {
                    Named<'A'>* a = A::Acquire();
                    EXPECT_EQ(a->value, 42);
                    a->Release();
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(A::Peek(), nullptr);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// ---- Exit ------------------------------------------------------------------------------------

void ObserveLibraryExit() {
    Say(IsInitialized() ? "library exit: still initialised\n" : "library exit\n");
}

void LateHandler() {
    Say(IsInitialized() ? "handler\n" : "handler after the library\n");
}

// Destroyed by the static destructors, which run before the library's handler.
struct StaticWitness {
    ~StaticWitness() {
        if (armed) Say(IsInitialized() ? "static\n" : "static after the library\n");
    }
    bool armed = false;
};
StaticWitness g_witness;

TEST(SingletonTest, ExitReleasesEverySingletonAndTheLibraryHandlerRunsLast) {
    auto result = RunInChild(
        [] {
            EnsureInitialized();
            detail::SetLibraryExitObserver(ObserveLibraryExit);
            g_witness.armed = true;
            std::atexit(LateHandler);
            A::Acquire()->Release();
            B::Acquire()->Release();
            return 0;
        },
        WithExitHandlers());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The list's handler was registered after LateHandler, so it runs first; the leak check
    // of the sanitizer build would fail the child if a singleton survived.
    EXPECT_EQ(result.out, "~B\n~A\nhandler\nstatic\nlibrary exit\n");
    EXPECT_EQ(result.err.find("LeakSanitizer"), std::string::npos) << result.err;
}

// Its destructor is registered before any singleton exists, so it runs after the list's
// handler.
struct LateUser {
    ~LateUser() {
        if (a == nullptr) return;
        Say("releasing\n");
        a->Release();
    }
    Named<'A'>* a = nullptr;
};
LateUser g_lateUser;

TEST(SingletonTest, SingletonHeldAtExitIsFreedByItsUser) {
    auto result = RunInChild(
        [] {
            EnsureInitialized();
            detail::SetLibraryExitObserver(ObserveLibraryExit);
            g_lateUser.a = A::Acquire();
            B::Acquire()->Release();
            return 0;
        },
        WithExitHandlers());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "~B\nreleasing\n~A\nlibrary exit\n");
    EXPECT_EQ(result.err.find("LeakSanitizer"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace Processor
