#include "files/change_notification.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "core/assertion.h"
#include "files/posix_dir.h"

// One watched directory object (and the temporary directories of its listener calls).
struct DirWatch {
    std::string path;  // the watched directory's system path
    ChangeListener* listener = nullptr;
    int64_t lastSeconds = 0;
    int64_t lastNanoseconds = -1;  // (0, -1): never looked at; (0, -2): could not be examined
    bool inRing = false;
    int32_t references = 1;
    DirWatch* previous = nullptr;
    DirWatch* next = nullptr;
};

namespace {

constexpr int64_t kNeverObserved = -1;
constexpr int64_t kNotExaminable = -2;

// Everything below is guarded by g_mutex.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake;
bool g_wakeReady = false;
bool g_stop = false;
pthread_t g_thread{};
bool g_threadStarted = false;
DirWatch* g_currentNotification = nullptr;
uint32_t g_notificationCount = 0;

// The condition variable times its waits on the monotonic clock, so a wall-clock jump does not
// stretch or shorten a tick. Made once, before the thread starts.
void InitWake() {
    if (g_wakeReady) return;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&g_wake, &attributes);
    pthread_condattr_destroy(&attributes);
    g_wakeReady = true;
}

void QueueWatch(DirWatch* watch) {
    if (watch->inRing) return;
    watch->inRing = true;
    ++g_notificationCount;
    if (!g_currentNotification) {
        watch->previous = watch->next = watch;
        g_currentNotification = watch;
        pthread_cond_signal(&g_wake);
        return;
    }
    // Just before the current position: polled last in this round.
    watch->next = g_currentNotification;
    watch->previous = g_currentNotification->previous;
    watch->previous->next = watch;
    g_currentNotification->previous = watch;
}

void UnqueueWatch(DirWatch* watch) {
    watch->inRing = false;
    --g_notificationCount;
    if (watch->next == watch) {
        g_currentNotification = nullptr;
    } else {
        watch->previous->next = watch->next;
        watch->next->previous = watch->previous;
        if (g_currentNotification == watch) g_currentNotification = watch->next;
    }
    watch->previous = watch->next = nullptr;
}

// Waits until the tick that follows now ends (or the thread is woken).
void WaitTick() {
    const uint32_t tick =
        std::max<uint32_t>(100, 1000 / std::max<uint32_t>(g_notificationCount, 1));
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += tick / 1000;
    deadline.tv_nsec += static_cast<long>(tick % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        ++deadline.tv_sec;
    }
    pthread_cond_timedwait(&g_wake, &g_mutex, &deadline);
}

void* NotificationThreadMain(void*);

// Registered before main, so that the watcher is stopped at exit.
const int g_stopAtExit = std::atexit(StopNotificationThread);

}  // namespace

// The watcher's access to the directory's watch pointer.
struct NotificationModule {
    // Calls the listener of watch (which has just changed) with a temporary directory sharing
    // the watch. Entered and left with the mutex held; the call itself runs without it.
    static void Report(DirWatch* watch) {
        posix_dir* temporary = new (std::nothrow) posix_dir(watch->path);
        if (!temporary) return;
        temporary->watch_ = watch;
        ++watch->references;
        ChangeListener* listener = watch->listener;
        listener->AddRef();
        pthread_mutex_unlock(&g_mutex);
        listener->OnChange(temporary);
        listener->Release();
        delete temporary;  // drops its reference again
        pthread_mutex_lock(&g_mutex);
    }
};

namespace {

void* NotificationThreadMain(void*) {
    pthread_mutex_lock(&g_mutex);
    while (!g_stop) {
        if (!g_currentNotification) {
            pthread_cond_wait(&g_wake, &g_mutex);
            continue;
        }
        DirWatch* watch = g_currentNotification;
        g_currentNotification = watch->next;

        struct stat64 status;
        int64_t seconds = 0, nanoseconds = kNotExaminable;
        if (stat64(watch->path.c_str(), &status) == 0) {
            seconds = status.st_mtim.tv_sec;
            nanoseconds = status.st_mtim.tv_nsec;
        }
        if (seconds != watch->lastSeconds || nanoseconds != watch->lastNanoseconds) {
            const bool firstLook =
                watch->lastSeconds == 0 && watch->lastNanoseconds == kNeverObserved;
            watch->lastSeconds = seconds;
            watch->lastNanoseconds = nanoseconds;
            if (!firstLook) {
                if (watch->inRing) UnqueueWatch(watch);
                NotificationModule::Report(watch);
                if (g_stop) break;
                if (!g_currentNotification) continue;
            }
        }
        WaitTick();
    }
    pthread_mutex_unlock(&g_mutex);
    return nullptr;
}

}  // namespace

int64_t GetTimeMilliseconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

void StopNotificationThread() {
    static_cast<void>(g_stopAtExit);
    pthread_mutex_lock(&g_mutex);
    if (!g_threadStarted) {
        pthread_mutex_unlock(&g_mutex);
        return;
    }
    SAFE_ASSERT(g_currentNotification == 0);
    SAFE_ASSERT(g_notificationCount == 0);
    g_stop = true;
    g_threadStarted = false;
    const pthread_t thread = g_thread;
    g_thread = pthread_t{};
    pthread_cond_signal(&g_wake);
    pthread_mutex_unlock(&g_mutex);
    const int res = pthread_join(thread, nullptr);
    SAFE_ASSERT(!res);
}

void posix_dir::EnableNotification(ChangeListener* listener) {
    // Made before the lock is taken, so that an allocation failure cannot leave it held.
    std::unique_ptr<DirWatch> fresh;
    if (listener && !watch_) {
        fresh = std::make_unique<DirWatch>();
        fresh->path = path_;
    }
    // Released after the lock is given back: a listener's destructor may use directories.
    ChangeListener* released = nullptr;

    pthread_mutex_lock(&g_mutex);
    if (listener) {
        if (watch_) {
            released = watch_->listener;
        } else {
            // The thread is started once, with the first watch, and never again after a stop.
            if (!g_threadStarted && !g_stop) {
                InitWake();
                if (pthread_create(&g_thread, nullptr, NotificationThreadMain, nullptr) != 0) {
                    pthread_mutex_unlock(&g_mutex);
                    SetError(MakeFileError(FileErrorCode::OpenFailed, ERROR_LOCATION()));
                    return;
                }
                g_threadStarted = true;
            }
            watch_ = fresh.release();
        }
        listener->AddRef();
        watch_->listener = listener;
        QueueWatch(watch_);
    } else if (watch_) {
        if (--watch_->references == 0) {
            if (watch_->inRing) UnqueueWatch(watch_);
            released = watch_->listener;
            delete watch_;
        }
        watch_ = nullptr;
    }
    pthread_mutex_unlock(&g_mutex);
    if (released) released->Release();
    SetError(Common::Error());
}

void posix_dir::ResumeNotification() {
    pthread_mutex_lock(&g_mutex);
    if (watch_) QueueWatch(watch_);
    pthread_mutex_unlock(&g_mutex);
}
