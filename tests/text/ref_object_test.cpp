/*
 * Checks counted objects and what is built on the count: links that can notice their target's
 * death, the registry of live objects, and an object with its own mutex. A RefObject starts with
 * one reference and is destroyed at the last Release, which Counted makes visible through
 * g_destroyed. An ObjectLink reaches its owner through a callback; a watching link also holds a
 * counted proxy, shared with the target's weak cell, that is marked dead when the cell goes. Cases
 * that change process-wide state, such as the initialised flag, run in a child process.
 */
#include "text/ref_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/assertion.h"
#include "core/thread.h"
#include "support/assert_reports.h"
#include "support/run_in_child.h"

namespace Processor {
namespace {

using TestSupport::RunInChild;

using TestSupport::AssertReports;

// Other cases raise this too, so a test that checks it sets it to 0 first. A plain int is enough
// because no thread but the test's own performs a final Release.
int g_destroyed = 0;

class Counted : public RefObject {
  public:
    ~Counted() override { ++g_destroyed; }
};

// The owner structure of a test link: the target it stores and reads back.
struct Holder {
    // Holds no reference, so it goes on pointing at a dead target.
    RefObject* target = nullptr;

    // The meaning of argument depends on request: for a store it is the new target itself, for a
    // read the address of a pointer to fill.
    static void Callback(void* owner, int request, void* argument) {
        auto* self = static_cast<Holder*>(owner);
        if (request == kLinkStore) self->target = static_cast<RefObject*>(argument);
        if (request == kLinkRead) *static_cast<RefObject**>(argument) = self->target;
    }
};

TEST(RefObjectTest, CountsAndFinalRelease) {
    g_destroyed = 0;
    auto* object = new Counted;
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_EQ(object->GetGCData(), nullptr);
    object->AddRef();
    EXPECT_EQ(object->RefCount(), 2);
    object->Release();
    EXPECT_EQ(g_destroyed, 0);
    object->Release();
    EXPECT_EQ(g_destroyed, 1);

    // AddRefUnlessZero refuses a count that reached 0.
    auto* other = new Counted;
    EXPECT_TRUE(other->AddRefUnlessZero());
    EXPECT_EQ(other->RefCount(), 2);
    other->Release();
    other->Release();
    EXPECT_EQ(g_destroyed, 2);
}

TEST(RefObjectTest, ConcurrentCountsAreExact) {
    auto* object = new Counted;
    constexpr int kThreads = 8;
    constexpr int kRounds = 100000;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int k = 0; k < kRounds; ++k) object->AddRef();
            // Each thread gives back only what it took, so the first reference keeps the object
            // alive throughout.
            for (int k = 0; k < kRounds; ++k) object->Release();
            object->AddRef();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(object->RefCount(), 1 + kThreads);
    g_destroyed = 0;
    // Nine releases, one for the creator and one left by each of the 8 threads; only the last
    // destroys.
    for (int i = 0; i <= kThreads; ++i) object->Release();
    EXPECT_EQ(g_destroyed, 1);
}

TEST(RefObjectTest, AllocateSetsTheInitialisedFlag) {
    auto result = RunInChild([] {
        // Earlier cases in this process may have set it.
        detail::ClearInitialized();
        EXPECT_FALSE(IsInitialized());
        void* memory = Allocate(16);
        EXPECT_TRUE(IsInitialized());
        Free(memory);
        detail::ClearInitialized();
        // Objects come from Allocate too.
        auto* object = new Counted;
        EXPECT_TRUE(IsInitialized());
        object->Release();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(ObjectLinkTest, PlainLinkKeepsAnsweringWatchingLinkStopsWhenTargetDies) {
    auto* target = new Counted;
    Holder plainOwner, watchingOwner;
    ObjectLink* plain = CreateObjectLink(nullptr, kLinkPlain, &plainOwner, Holder::Callback);
    ObjectLink* watching =
        CreateObjectLink(nullptr, kLinkWatching, &watchingOwner, Holder::Callback);
    ObjectLink::Set(plain, target, target);
    ObjectLink::Set(watching, target, target);
    // Both found or made the target's weak cell; only the watching link holds its proxy.
    GCData* cell = target->GetGCData();
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(plain->proxy, nullptr);
    ASSERT_NE(watching->proxy, nullptr);
    // One reference belongs to the link and one to the target's weak cell.
    EXPECT_EQ(watching->proxy->GetRefCount(), 2);

    RefObject* read = nullptr;
    ObjectLink::Get(watching, &read);
    EXPECT_EQ(read, target);

    // Kept only for comparing; the object is gone after the next line and must not be
    // dereferenced.
    const void* address = target;
    target->Release();  // the target dies; its proxy is marked dead
    ASSERT_NE(watching->proxy, nullptr);
    EXPECT_EQ(watching->proxy->dead.load(), 1u);
    EXPECT_EQ(watching->proxy->GetRefCount(), 1);

    read = nullptr;
    ObjectLink::Get(plain, &read);
    EXPECT_EQ(static_cast<const void*>(read), address);
    // A made-up non-null value, never dereferenced, shows that Get leaves the variable alone for a
    // dead target instead of writing null.
    RefObject* const untouched = reinterpret_cast<RefObject*>(0x1234);
    read = untouched;
    ObjectLink::Get(watching, &read);
    EXPECT_EQ(read, untouched);

    // A new target makes the watching link answer again.
    auto* next = new Counted;
    ObjectLink::Set(watching, next, next);
    read = nullptr;
    ObjectLink::Get(watching, &read);
    EXPECT_EQ(read, next);
    // Stores without a target drop the proxy.
    ObjectLink::Set(watching, nullptr, nullptr);
    EXPECT_EQ(watching->proxy, nullptr);
    next->Release();

    DestroyObjectLink(plain);
    DestroyObjectLink(watching);
}

TEST(ObjectLinkTest, WatchingLinkMadeWithATarget) {
    auto* target = new Counted;
    Holder owner{target};
    ObjectLink* link = CreateObjectLink(target, kLinkWatching, &owner, Holder::Callback);
    ASSERT_NE(link->proxy, nullptr);
    EXPECT_EQ(link->proxy, GetObjectProxy(target->GetGCData()));
    target->Release();
    RefObject* read = nullptr;
    ObjectLink::Get(link, &read);
    EXPECT_EQ(read, nullptr);
    // The link's reference keeps the dead proxy until the link goes.
    DestroyObjectLink(link);
}

TEST(ObjectLinkTest, MisuseIsReported) {
    AssertReports reports;
    ObjectLink::Set(nullptr, nullptr, nullptr);
    RefObject* read = nullptr;
    ObjectLink::Get(nullptr, &read);
    DetachGCData(nullptr, true);
    EXPECT_TRUE(reports.Are({"ref != 0", "ref != 0", "object != 0"}));

    // A link without a callback stores nothing and goes on.
    auto* target = new Counted;
    ObjectLink* link = CreateObjectLink(nullptr, kLinkWatching, nullptr, nullptr);
    AssertReports more;
    ObjectLink::Set(link, target, target);
    EXPECT_TRUE(more.Are({"Callback != 0"}));
    // The link takes the proxy even though no callback could store the target.
    EXPECT_NE(link->proxy, nullptr);
    DestroyObjectLink(link);

    // A second cell for the same slot.
    std::atomic<GCData*> slot{nullptr};
    GCData* first = CreateGCData(&slot);
    AssertReports again;
    GCData* second = CreateGCData(&slot);
    EXPECT_TRUE(again.Are({"_GCData == 0"}));
    // The second cell replaces the first in the slot despite the report, so both are deleted by
    // hand here.
    EXPECT_EQ(slot.load(), second);
    delete first;
    delete second;
    target->Release();
}

TEST(ObjectLinkTest, ProxyOutlivesTheCellUntilTheLastLinkLetsGo) {
    auto* target = new Counted;
    Holder a, b;
    ObjectLink* first = CreateObjectLink(target, kLinkWatching, &a, Holder::Callback);
    ObjectLink* second = CreateObjectLink(target, kLinkWatching, &b, Holder::Callback);
    ObjectProxy* proxy = first->proxy;
    EXPECT_EQ(second->proxy, proxy);
    // One reference for the cell and one for each of the two links.
    EXPECT_EQ(proxy->GetRefCount(), 3);
    // Gives up the cell while the target is still alive; the proxy is marked dead all the same and
    // loses the cell's reference.
    target->ReleaseGCData(false);
    EXPECT_EQ(proxy->GetRefCount(), 2);
    EXPECT_EQ(proxy->dead.load(), 1u);
    DestroyObjectLink(first);
    EXPECT_EQ(proxy->GetRefCount(), 1);
    DestroyObjectLink(second);  // frees the proxy (the sanitizer build would see a leak)
    target->Release();
}

// ---- Registry of live objects ----------------------------------------------------------------

TEST(LiveObjectRegistryTest, OffByDefaultRecordsWhenTurnedOn) {
    auto result = RunInChild([] {
        auto* object = new Counted;
        EXPECT_EQ(detail::LiveObjectCount(), 0u);
        object->Release();
        EXPECT_EQ(detail::LiveObjectCount(), 0u);

        detail::SetLiveObjectMode(1);
        auto* first = new Counted;
        EXPECT_EQ(detail::LiveObjectCount(), 1u);
        // Mode 1 records the address without any text; mode 2 below adds the call stack.
        EXPECT_EQ(detail::LiveObjectText(first), "");
        first->Release();
        EXPECT_EQ(detail::LiveObjectCount(), 0u);

        detail::SetLiveObjectMode(2);
        auto* second = new Counted;
        const std::string stack = detail::LiveObjectText(second);
        EXPECT_FALSE(stack.empty());
        size_t start = 0;
        int lines = 0;
        // Lines are separated, not ended, by a newline, so <= lets the last one count: for ab,
        // newline, cd the size is 5, the lines start at 0 and 3, and start then becomes 6 and ends
        // the loop.
        while (start <= stack.size()) {
            size_t end = stack.find('\n', start);
            if (end == std::string::npos) end = stack.size();
            EXPECT_LE(end - start, 256u);
            ++lines;
            start = end + 1;
        }
        // Skipped levels give no line, and level 4 is the first that the call stack case below
        // expects as text.
        EXPECT_LE(lines, 32 - 4);
        // An address already recorded keeps its text.
        TrackObject(second);
        EXPECT_EQ(detail::LiveObjectText(second), stack);
        second->Release();
        EXPECT_EQ(detail::LiveObjectCount(), 0u);
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(LiveObjectRegistryTest, CallStackLinesAreCutAndJoined) {
    std::string text;
    // A skipped level still returns true and leaves the text as it is.
    EXPECT_TRUE(AppendCallStackLine(0, "walk", &text));
    EXPECT_TRUE(AppendCallStackLine(3, "walk", &text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(AppendCallStackLine(4, "first", &text));
    const std::string longLine(300, 'x');
    EXPECT_TRUE(AppendCallStackLine(5, longLine.c_str(), &text));
    EXPECT_EQ(text, "first\n" + std::string(256, 'x'));
}

// ---- ProtectedObject -------------------------------------------------------------------------

class Guarded : public ProtectedObject {
  public:
    // Not atomic: the total of 160000 is exact only if the mutex keeps the threads apart.
    int64_t value = 0;
};

TEST(ProtectedObjectTest, OwnsARecursiveMutex) {
    Guarded guarded;
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                Common::MutexGuard outer(guarded.GetMutex());
                // The same thread locks a second time; a mutex that is not recursive could block
                // here for good.
                Common::MutexGuard inner(guarded.GetMutex());
                ++guarded.value;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(guarded.value, kThreads * 20000);
}

}  // namespace
}  // namespace Processor
