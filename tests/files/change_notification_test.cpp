#include "files/change_notification.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread.h"
#include "files/posix_dir.h"
#include "files/posix_test_support.h"

namespace {

using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::U8;

// Each poll looks at one directory about once a second: a change is reported within 2 s.
constexpr uint32_t kReportWithin = 2000;
// Longer than a round of polls, for the cases where nothing may be reported.
constexpr uint32_t kQuietFor = 1500;

// Counts its calls and, when asked, resumes the watch from inside the call.
class RecordingListener : public ChangeListener {
  public:
    explicit RecordingListener(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~RecordingListener() override {
        if (destroyed_) ++*destroyed_;
    }

    void OnChange(i_dir* directory) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            paths_.push_back(U8(directory->GetFullPath()));
        }
        if (block) {
            entered.Set();
            release.Wait(Common::kInfinite);
        }
        if (resumeInCall) directory->ResumeNotification();
        called.Set();
    }

    // The paths of the calls so far.
    std::vector<std::string> Paths() {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }

    Common::Event called{false, false};
    Common::Event entered{false, false};
    Common::Event release{true, false};
    std::atomic<bool> resumeInCall{false};
    std::atomic<bool> block{false};

  private:
    std::atomic<int>* destroyed_;
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

// A listener held by the test for its whole scope.
struct HeldListener {
    RecordingListener* listener = new RecordingListener;
    ~HeldListener() { listener->Release(); }
    RecordingListener* operator->() const { return listener; }
};

TEST(ChangeNotificationTest, ChangeIsReportedOnceUntilResumed) {
    ScratchDir scratch;
    HeldListener listener;
    std::unique_ptr<posix_dir> dir(new posix_dir(scratch.Path()));
    dir->SetError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
    dir->EnableNotification(listener.listener);
    EXPECT_FALSE(dir->Bad());
    Common::SleepMs(200);  // the first look only records the time

    Sh("touch first", scratch.Path());
    ASSERT_TRUE(listener->called.Wait(kReportWithin));
    EXPECT_EQ(listener->Paths(), std::vector<std::string>{scratch.Path() + "/"});

    // Resting: more changes are not reported...
    Sh("touch second", scratch.Path());
    EXPECT_FALSE(listener->called.Wait(kQuietFor));
    // ...until the watch is resumed.
    dir->ResumeNotification();
    ASSERT_TRUE(listener->called.Wait(kReportWithin));
    EXPECT_EQ(listener->Paths().size(), 2u);

    dir->EnableNotification(nullptr);
    EXPECT_FALSE(dir->Bad());
}

TEST(ChangeNotificationTest, RemovalAndReturnOfTheDirectoryAreChanges) {
    ScratchDir scratch;
    const std::string watched = scratch / "watched";
    Sh("mkdir watched", scratch.Path());
    HeldListener listener;
    listener->resumeInCall = true;
    posix_dir dir(watched);
    dir.EnableNotification(listener.listener);
    Common::SleepMs(200);

    Sh("rmdir watched", scratch.Path());
    ASSERT_TRUE(listener->called.Wait(kReportWithin));
    Sh("mkdir watched", scratch.Path());
    ASSERT_TRUE(listener->called.Wait(kReportWithin));
    EXPECT_EQ(listener->Paths().size(), 2u);
    dir.EnableNotification(nullptr);
}

TEST(ChangeNotificationTest, NewListenerReplacesTheOld) {
    ScratchDir scratch;
    std::atomic<int> destroyed{0};
    auto* first = new RecordingListener(&destroyed);
    auto* second = new RecordingListener(&destroyed);
    {
        posix_dir dir(scratch.Path());
        dir.EnableNotification(first);
        first->Release();  // the watch holds it now
        EXPECT_EQ(destroyed.load(), 0);
        dir.EnableNotification(second);
        EXPECT_EQ(destroyed.load(), 1);  // the old listener was released
        // The watcher takes the directory's first time on its next round, which a loaded machine
        // may delay past a single change: change it again until the new listener hears.
        bool heard = false;
        for (int i = 0; i < 10 && !heard; ++i) {
            Common::SleepMs(200);
            Sh("touch file" + std::to_string(i), scratch.Path());
            heard = second->called.Wait(kReportWithin);
        }
        ASSERT_TRUE(heard);
    }
    // Destroying the directory ended the watch and released the listener's last holder but one.
    EXPECT_EQ(destroyed.load(), 1);
    second->Release();
    // The watcher lets go of its own hold once the call that was heard has returned, which may
    // be just after the test woke.
    for (int waited = 0; destroyed.load() != 2 && waited < static_cast<int>(kReportWithin); waited += 10) Common::SleepMs(10);
    EXPECT_EQ(destroyed.load(), 2);
}

TEST(ChangeNotificationTest, DirectoryDestroyedDuringTheCallKeepsTheWatchUntilItEnds) {
    ScratchDir scratch;
    std::atomic<int> destroyed{0};
    auto* listener = new RecordingListener(&destroyed);
    listener->block = true;
    listener->resumeInCall = true;  // resumes through the temporary directory
    auto* dir = new posix_dir(scratch.Path());
    dir->EnableNotification(listener);  // the test keeps its own reference meanwhile
    Common::SleepMs(200);

    Sh("touch file", scratch.Path());
    ASSERT_TRUE(listener->entered.Wait(kReportWithin));
    delete dir;  // the call still runs on the watcher thread
    listener->release.Set();
    ASSERT_TRUE(listener->called.Wait(kReportWithin));
    listener->Release();
    // The temporary directory is destroyed right after the call: the watch and its listener go.
    for (int i = 0; i < 100 && destroyed.load() == 0; ++i) Common::SleepMs(10);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ChangeNotificationTest, DisablingAnUnwatchedDirectoryOnlyClearsItsError) {
    ScratchDir scratch;
    posix_dir dir(scratch.Path());
    dir.SetError(MakeFileError(FileErrorCode::ReadFailed, ERROR_LOCATION()));
    dir.EnableNotification(nullptr);
    EXPECT_FALSE(dir.Bad());
    dir.ResumeNotification();
    EXPECT_FALSE(dir.Bad());
}

TEST(ChangeNotificationTest, ManyWatchesAreEachReported) {
    ScratchDir scratch;
    constexpr int kWatches = 12;  // more than ten: ticks of 100 ms
    HeldListener listener;
    listener->resumeInCall = true;
    std::vector<std::unique_ptr<posix_dir>> dirs;
    for (int i = 0; i < kWatches; ++i) {
        Sh("mkdir d" + std::to_string(i), scratch.Path());
        dirs.emplace_back(new posix_dir(scratch / ("d" + std::to_string(i))));
        dirs.back()->EnableNotification(listener.listener);
    }
    // The tick running when the watches came was the 1000 ms tick of a single watch.
    Common::SleepMs(1000 + kWatches * 100 + 500);  // every watch has had its first look
    Sh("for i in $(seq 0 11); do touch d$i/f; done", scratch.Path());
    // One watch is polled per 100 ms tick.
    for (int i = 0; i < kWatches * 10 + 150 && listener->Paths().size() < kWatches; ++i)
        Common::SleepMs(10);
    std::vector<std::string> paths = listener->Paths();
    ASSERT_EQ(paths.size(), static_cast<size_t>(kWatches));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::unique(paths.begin(), paths.end()) - paths.begin(), kWatches);
    dirs.clear();
}

TEST(ChangeNotificationTest, WallClockMilliseconds) {
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    const int64_t now = GetTimeMilliseconds();
    gettimeofday(&after, nullptr);
    EXPECT_GE(now, static_cast<int64_t>(before.tv_sec) * 1000 + before.tv_usec / 1000);
    EXPECT_LE(now, static_cast<int64_t>(after.tv_sec) * 1000 + after.tv_usec / 1000);
}

}  // namespace
