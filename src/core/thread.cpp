#include "core/thread.h"

#include <cerrno>

#include "core/assertion.h"

namespace Common {

void Mutex::Init() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

int Mutex::Destroy() noexcept {
    return pthread_mutex_destroy(&mutex_);
}

int Mutex::Lock() noexcept {
    return pthread_mutex_lock(&mutex_);
}

int Mutex::Unlock() {
    const int ret = pthread_mutex_unlock(&mutex_);
    if (ret != 0) AssertionFailed("ret == 0 && \"Probably unlock from non-owner thread!\"", __FILE__, __LINE__);
    return ret;
}

void SleepMs(uint32_t milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

namespace detail {

timespec DeadlineAfter(const timeval& now, uint32_t milliseconds) noexcept {
    // Unsigned 32-bit is enough: below 1000 * 1000 + 999999.
    const uint32_t micro =
        (milliseconds % 1000) * 1000 + static_cast<uint32_t>(now.tv_usec);
    timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000) +
                      static_cast<time_t>(micro / 1000000);
    deadline.tv_nsec = static_cast<long>(micro % 1000000) * 1000L;
    return deadline;
}

}  // namespace detail
}  // namespace Common
