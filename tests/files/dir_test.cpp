/*
 * Exercises the behaviour that the directory and iterator interfaces supply by themselves, and the
 * reference counting of change listeners. Fakes with trivial bodies stand in for real directories,
 * so the results checked come from the interface defaults. The tests look at three things after a
 * call: the returned value, the error left in the directory, and counters outside the objects that
 * tell how many are still alive. Those counters must outlive the objects that point to them, so
 * they are declared first.
 */
#include "files/dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fakes.h"

namespace {

using FilesTest::FakeArchiveDir;
using FilesTest::FakeDir;
using FilesTest::FakeIdentifier;
using FilesTest::FakeIterator;

// Names the function recorded in the error's location. An error without a record, or a record
// without a function name, gives an empty string, because building a std::string from a null
// pointer is undefined.
std::string Function(const Common::Error& error) {
    return error.Record() && error.Record()->location.function ? error.Record()->location.function
                                                               : "";
}

// The directory defaults store 0x4000E whatever error is pending.
TEST(DirDefaultsTest, UnsupportedDefaultsReplaceAPendingError) {
    // The lambdas below capture these by reference and run more than once, so those that use them
    // set their starting values again first.
    uint64_t total = 1, free = 1, available = 1;
    char16_t label[4] = {u'x', u'y', 0, 0};
    const struct {
        const char* function;
        std::function<void(FakeDir&)> call;
    } cases[] = {
        {"IOCTL",
         [](FakeDir& d) {
             IoctlRequest request{IoctlCode("GSEC")};
             // The cast sends the request through the reading interface; the next case does the
             // same through the writing one.
             static_cast<i_dir&>(d).IOCTL(request);
         }},
        {"IOCTL",
         [](FakeDir& d) {
             IoctlRequest request{IoctlCode("SMFN")};
             static_cast<o_dir&>(d).IOCTL(request);
         }},
        {"OpenSpecialDir", [](FakeDir& d) { EXPECT_EQ(d.OpenSpecialDir(143), nullptr); }},
        {"OpenSpecialDir",
         [](FakeDir& d) { EXPECT_EQ(static_cast<i_dir&>(d).OpenSpecialDir(149), nullptr); }},
        {"GetDriveSize",
         [&](FakeDir& d) {
             // Set again on each run: the zeros left by the previous run would otherwise satisfy
             // the check even if the call wrote nothing.
             total = free = available = 1;
             d.GetDriveSize(total, free, available);
             EXPECT_EQ(total + free + available, 0u);
         }},
        {"GetVolumeLabel",
         [&](FakeDir& d) {
             label[0] = u'x';
             d.GetVolumeLabel(label, 4);
             EXPECT_EQ(label[0], 0);
             // The second character survives, so just the terminator is written and the rest of
             // the buffer is not cleared.
             EXPECT_EQ(label[1], u'y');
         }},
        {"GetVolumeLabel",
         [&](FakeDir& d) {
             label[0] = u'x';
             d.GetVolumeLabel(label, 0);
             EXPECT_EQ(label[0], u'x');  // a zero length leaves the buffer alone
         }},
        {"EnableNotification", [](FakeDir& d) { d.EnableNotification(nullptr); }},
        {"CreateHardLink", [](FakeDir& d) { d.CreateHardLink(u"a", u"b"); }},
        {"CreateSymLink", [](FakeDir& d) { d.CreateSymLink(u"a", u"b"); }},
        {"SetAccessRights",
         [](FakeDir& d) {
             const AccessRights rights{0, 0644};
             d.SetAccessRights(u"a", &rights);
         }},
        {"SetDOSAttributes", [](FakeDir& d) { d.SetDOSAttributes(u"a", 1); }},
        {"SetUnixPermissions", [](FakeDir& d) { d.SetUnixPermissions(u"a", 0600); }},
        {"SetUnixOwner", [](FakeDir& d) { d.SetUnixOwner(u"a", 0, 0); }},
        {"CreateDeviceNode", [](FakeDir& d) { d.CreateDeviceNode(u"a", 3, 0600, 0, 0); }},
    };
    for (const auto& c : cases) {
        // Each case runs twice, on a clean directory and on one that already holds ReadFailed. The
        // second run proves that the default overwrites an earlier error instead of keeping the
        // first one.
        for (const bool pending : {false, true}) {
            SCOPED_TRACE(std::string(c.function) + (pending ? " with an error pending" : ""));
            // A new directory per run, so that an error stored by one case cannot satisfy the
            // checks of the next.
            FakeDir dir;
            if (pending) dir.SetError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
            c.call(dir);
            EXPECT_TRUE(dir.LastError().Code() == FileErrorCode::NotSupported);
            EXPECT_EQ(dir.LastError().Text(), u"The operation is not supported.");
            // The recorded location must name the default itself, which tells apart operations
            // that all store the same code and text.
            EXPECT_EQ(Function(dir.LastError()), c.function);
        }
    }
}

TEST(DirDefaultsTest, ArchiveDirectoryKeepsTheDefaults) {
    FakeArchiveDir dir;
    // A different error is stored first, so the NotSupported found below must come from
    // OpenSpecialDir.
    dir.SetError(MakeFileError(FileErrorCode::NotFound, ERROR_LOCATION()));
    si_dir* special = dir.OpenSpecialDir(143);
    EXPECT_EQ(special, nullptr);
    EXPECT_TRUE(dir.LastError().Code() == FileErrorCode::NotSupported);

    uint64_t total = 7, free = 7, available = 7;
    dir.GetDriveSize(total, free, available);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(available, 0u);
    EXPECT_TRUE(dir.LastError().Code() == FileErrorCode::NotSupported);

    EXPECT_EQ(dir.OpenSelf(), nullptr);
    EXPECT_EQ(dir.GetFullPath(), nullptr);
    EXPECT_EQ(dir.GetCapabilityFlags(), 137u);
    // Both slashes are accepted when a path is taken apart, while GetSeparator gives the backslash
    // alone.
    EXPECT_TRUE(dir.IsSeparator(u'/'));
    EXPECT_TRUE(dir.IsSeparator(u'\\'));
    EXPECT_FALSE(dir.IsSeparator(u':'));
    EXPECT_EQ(dir.GetSeparator(), u'\\');
    EXPECT_FALSE(dir.IsCaseSensitive());
    dir.ResumeNotification();
}

TEST(DirDefaultsTest, ReadWriteDirectoryOpensItselfAsDot) {
    int live = 0;
    // The directory counts itself, so live is 1 here. OpenSelf goes through OpenDir, which makes a
    // second FakeDir on the same counter and brings it to 2.
    FakeDir dir(&live);
    std::unique_ptr<i_dir> self(dir.OpenSelf());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(live, 2);
    EXPECT_EQ(dir.openedNames, std::vector<std::u16string>{u"."});
    // The writable view of OpenDir is the same operation.
    std::unique_ptr<o_dir> sub(static_cast<o_dir&>(dir).OpenDir(u"sub"));
    EXPECT_NE(sub, nullptr);
    EXPECT_EQ(dir.openedNames.back(), u"sub");
}

TEST(DirDefaultsTest, ResolveSymLinks) {
    int dirs = 0, ids = 0;
    {
        // No identifier: the reopened directory alone.
        FakeDir dir(&dirs);
        // Both results are raw pointers that the caller must delete, hence the unique_ptr
        // wrappers; a directory left undeleted would show in the final count of dirs.
        auto [resolved, id] = dir.ResolveSymLinks(nullptr);
        std::unique_ptr<i_dir> owned(resolved);
        EXPECT_NE(resolved, nullptr);
        EXPECT_EQ(id, nullptr);
        EXPECT_EQ(dir.openedNames, std::vector<std::u16string>{u"."});
        EXPECT_FALSE(dir.Bad());
    }
    {
        // An identifier: a second, independent one.
        FakeDir dir(&dirs);
        // Held by pointer so that it can be destroyed before its copy. Original and copy make ids
        // 2; after the reset the copy alone keeps it at 1, which shows that it does not depend on
        // the original's lifetime.
        auto original = std::make_unique<FakeIdentifier>(&ids);
        auto [resolved, id] = dir.ResolveSymLinks(original.get());
        std::unique_ptr<i_dir> ownedDir(resolved);
        std::unique_ptr<file_identifier> ownedId(id);
        ASSERT_NE(id, nullptr);
        EXPECT_NE(id, original.get());
        EXPECT_EQ(ids, 2);
        original.reset();
        EXPECT_EQ(ids, 1);
    }
    {
        // The copy fails: the reopened directory is destroyed and both results are null.
        FakeDir dir(&dirs);
        // The second argument makes Clone return null, which ResolveSymLinks reports as NoMemory.
        FakeIdentifier failing(&ids, true);
        auto [resolved, id] = dir.ResolveSymLinks(&failing);
        EXPECT_EQ(resolved, nullptr);
        EXPECT_EQ(id, nullptr);
        // Just the local directory is left; a count of 2 would mean that the reopened one leaked.
        EXPECT_EQ(dirs, 1);
        EXPECT_TRUE(dir.LastError().Code() == FileErrorCode::NoMemory);
        EXPECT_EQ(dir.LastError().Text(), u"Not enough memory to complete the operation.");
        EXPECT_EQ(Function(dir.LastError()), "ResolveSymLinks");
    }
    {
        // The reopening fails: no identifier is copied and the error stays.
        FakeDir dir(&dirs);
        dir.failOpen = true;
        FakeIdentifier original(&ids);
        auto [resolved, id] = dir.ResolveSymLinks(&original);
        EXPECT_EQ(resolved, nullptr);
        EXPECT_EQ(id, nullptr);
        EXPECT_EQ(ids, 1);
        // The code set by the failed OpenDir is still there, so ResolveSymLinks adds no error of
        // its own on this path.
        EXPECT_TRUE(dir.LastError().Code() == FileErrorCode::OpenFailed);
    }
    // Each block has destroyed its objects by now. A leak would leave a positive count, a double
    // deletion a negative one.
    EXPECT_EQ(dirs, 0);
    EXPECT_EQ(ids, 0);
}

TEST(DirDefaultsTest, IteratorDefaults) {
    FakeIterator it;
    // FakeIterator reports 4242 from GetSize, and the default allocated size follows it.
    EXPECT_EQ(it.GetAllocatedSize(), 4242u);
    EXPECT_EQ(it.GetModifyTime(), 0);
    EXPECT_EQ(it.GetChangeTime(), 0);
    EXPECT_EQ(it.GetAccessTime(), 0);
    EXPECT_EQ(it.GetUnixMode(), 0xFFFFFFFFu);
    EXPECT_FALSE(it.IsHidden());
    EXPECT_EQ(it.GetUnixOwner(), -1);
    EXPECT_EQ(it.GetUnixGroup(), -1);
    EXPECT_EQ(it.GetLinkCount(), 1u);
    EXPECT_EQ(it.GetDeviceMajor(), 0u);
    EXPECT_EQ(it.GetDeviceMinor(), 0u);
    EXPECT_EQ(it.GetFileId(), 0u);
    EXPECT_EQ(it.GetLinkTarget(), nullptr);
}

// Reports its destruction through a counter owned by the test, since the object itself can no
// longer be asked once it is gone.
class CountingListener : public ChangeListener {
  public:
    explicit CountingListener(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    ~CountingListener() override { destroyed_->fetch_add(1); }
    void OnChange(i_dir*) override {}

  private:
    std::atomic<int>* destroyed_;
};

TEST(ChangeListenerTest, LastReleaseDeletesOnce) {
    std::atomic<int> destroyed{0};
    auto* listener = new CountingListener(&destroyed);  // the creator's reference
    listener->AddRef();
    // The count goes from 2 to 1, so the listener must survive; the next Release takes it to 0 and
    // the pointer is dead from then on.
    listener->Release();
    EXPECT_EQ(destroyed.load(), 0);
    listener->Release();
    EXPECT_EQ(destroyed.load(), 1);
}

// Two releases racing on a count of 2 destroy the listener exactly once.
TEST(ChangeListenerTest, RacingReleases) {
    // Whether the two releases really overlap depends on scheduling, so the race is repeated many
    // times.
    constexpr int kRounds = 2000;
    std::atomic<int> destroyed{0};
    for (int round = 0; round < kRounds; ++round) {
        auto* listener = new CountingListener(&destroyed);
        listener->AddRef();
        // Holds both threads in a spin loop until they are let go together, which makes the two
        // Release calls likelier to collide.
        std::atomic<bool> go{false};
        auto release = [&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            listener->Release();
        };
        // The threads get copies of the lambda, but these refer to this round's go and listener,
        // so both must be joined before the round ends.
        std::thread a(release), b(release);
        go.store(true, std::memory_order_release);
        a.join();
        b.join();
        // The counter runs across rounds: after round 0 it must be 1, after round 1 it must be 2.
        // A smaller value means a leak, a larger one a double deletion.
        ASSERT_EQ(destroyed.load(), round + 1);
    }
}

}  // namespace
