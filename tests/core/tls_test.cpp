/*
 * Checks thread-local slots by storing string pointers in short-lived threads and then reading
 * which strings the slot destructor logged. Destroy appends to a shared log under a mutex and
 * TakeDestroyed empties it, so tests that read the log begin with a TakeDestroyed call to drop
 * leftovers. The two namespace-scope slots are shared between tests. Cases that shut the slots
 * down or wait for process exit run in a child process, which keeps the slots of the test process
 * usable.
 */
#include "core/tls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/assertion_recorder.h"
#include "core/thread.h"
#include "support/run_in_child.h"

namespace Common {
namespace {

using TestSupport::AssertionRecorder;

// What the slot destructors saw, in order.
Mutex g_logMutex;
std::vector<std::string> g_destroyed;

void Destroy(void* value) {
    MutexGuard guard(g_logMutex);
    g_destroyed.push_back(static_cast<const char*>(value));
}

// Swapping under the lock hands over the log and clears it in one step, so the next call returns
// just what was destroyed in between.
std::vector<std::string> TakeDestroyed() {
    MutexGuard guard(g_logMutex);
    std::vector<std::string> result;
    result.swap(g_destroyed);
    return result;
}

char kA[] = "a";
char kB[] = "b";
char kFirst[] = "first";
char kSecond[] = "second";
char kMain[] = "main";

// Dynamic initialization follows the order of definition, so g_slot is made before g_later;
// SlotsAreDestroyedInSlotOrder depends on this order.
TlsObject g_slot(Destroy, nullptr);
TlsObject g_later(Destroy, nullptr);

TEST(TlsObjectTest, ValuesOfEachThreadAreDestroyedOnceWhenItEnds) {
    TakeDestroyed();
    // The exit code tells the test thread which check failed: 1 for a stale value, 2 for a failed
    // Set, 3 for a wrong read.
    auto setAndEnd = [](void* value) -> uint32_t {
        if (g_slot.Get() != nullptr) return 1;  // a new thread starts empty
        if (!g_slot.Set(value)) return 2;
        return g_slot.Get() == value ? 0 : 3;
    };
    Thread a(setAndEnd, kA);
    a.Wait();
    EXPECT_EQ(a.GetExitCode(), 0u);
    EXPECT_EQ(TakeDestroyed(), std::vector<std::string>{"a"});
    Thread b(setAndEnd, kB);
    b.Wait();
    EXPECT_EQ(b.GetExitCode(), 0u);
    EXPECT_EQ(TakeDestroyed(), std::vector<std::string>{"b"});
    EXPECT_EQ(g_slot.Get(), nullptr);  // this thread's value is its own
}

TEST(TlsObjectTest, SetTwiceKeepsOnlyTheSecondValue) {
    TakeDestroyed();
    Thread thread(
        [](void*) -> uint32_t {
            // Overwriting a value is expected not to destroy it: "first" must be missing from the
            // log.
            g_slot.Set(kFirst);
            g_slot.Set(kSecond);
            return 0;
        },
        nullptr);
    thread.Wait();
    EXPECT_EQ(TakeDestroyed(), std::vector<std::string>{"second"});
}

TEST(TlsObjectTest, SlotsAreDestroyedInSlotOrder) {
    TakeDestroyed();
    Thread thread(
        [](void*) -> uint32_t {
            // The slots are filled in reverse, so the expected "a", "b" cannot come from the order
            // of the Set calls.
            g_later.Set(kB);
            g_slot.Set(kA);
            return 0;
        },
        nullptr);
    thread.Wait();
    EXPECT_EQ(TakeDestroyed(), (std::vector<std::string>{"a", "b"}));
}

TEST(TlsObjectTest, ReleaseDestroysAndRemovesTheValue) {
    TakeDestroyed();
    Thread thread(
        [](void*) -> uint32_t {
            g_slot.Set(kA);
            if (!g_slot.Release()) return 1;
            if (g_slot.Get() != nullptr) return 2;
            return g_slot.Release() ? 0 : 3;  // nothing left: still true
        },
        nullptr);
    thread.Wait();
    EXPECT_EQ(thread.GetExitCode(), 0u);
    EXPECT_EQ(TakeDestroyed(), std::vector<std::string>{"a"});  // once, not again at the end
}

TEST(TlsObjectTest, SlotWithoutDestructorKeepsValues) {
    TlsObject plain(nullptr, kMain);  // a new slot each time
    EXPECT_EQ(plain.Get(), kMain);
    EXPECT_TRUE(plain.Release());
    EXPECT_EQ(plain.Get(), nullptr);
}

TEST(TlsObjectTest, ShutDownDestroysTheMainThreadsValuesAndStopsEverySlotInChild) {
    const auto result = TestSupport::RunInChild([] {
        TakeDestroyed();
        TlsObject slot(Destroy, kMain);
        EXPECT_EQ(slot.Get(), kMain);
        ShutDownThreadLocalSlots();
        EXPECT_EQ(TakeDestroyed(), std::vector<std::string>{"main"});
        EXPECT_EQ(slot.Get(), nullptr);
        EXPECT_FALSE(slot.Set(kA));
        EXPECT_FALSE(slot.Release());
        ShutDownThreadLocalSlots();  // once only
        // The log was emptied above, so an entry here could only come from the second shut-down.
        EXPECT_TRUE(TakeDestroyed().empty());
        try {
            TlsObject late(Destroy, kA);
            ADD_FAILURE() << "a slot made after shut-down did not throw";
        } catch (const Error& error) {
            EXPECT_EQ(error.Code(), kTlsCreationFailedCode);
            EXPECT_EQ(error.Text(), u"Creation has failed.");
            EXPECT_STREQ(error.Record()->location.function, "TlsObject");
        }
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// Writes to standard output because the parent can check the child's output after its exit, but
// not its memory.
void PrintDestroyed(void* value) {
    std::printf("destroyed %s\n", static_cast<const char*>(value));
}

TEST(TlsObjectTest, MainThreadValuesAreDestroyedAtExitInChild) {
    TestSupport::ChildOptions options;
    options.runExitHandlers = true;
    const auto result = TestSupport::RunInChild(
        [] {
            // Static, so that the slot still exists when the exit handlers run after the lambda
            // has returned.
            static TlsObject slot(PrintDestroyed, kMain);
            return 0;
        },
        options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "destroyed main\n");
}

TEST(TlsKeyTest, PlainKeys) {
    const int key = Tls::CreateKey(nullptr);
    ASSERT_NE(key, Tls::OUT_OF_INDEXES);
    EXPECT_EQ(Tls::GetValue(key), nullptr);
    EXPECT_TRUE(Tls::SetValue(key, kA));
    EXPECT_EQ(Tls::GetValue(key), kA);
    EXPECT_TRUE(Tls::DeleteKey(key));
}

TEST(TlsKeyTest, MissingKeyIsReported) {
    AssertionRecorder recorder;
    EXPECT_FALSE(Tls::SetValue(Tls::OUT_OF_INDEXES, kA));
    EXPECT_FALSE(Tls::DeleteKey(Tls::OUT_OF_INDEXES));
    // One failed assertion for SetValue and one for DeleteKey.
    EXPECT_EQ(recorder.Count("key != Common::Tls::OUT_OF_INDEXES"), 2u);
}

}  // namespace
}  // namespace Common
