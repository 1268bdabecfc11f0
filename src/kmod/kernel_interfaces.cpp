/*
 * Serves the paths of kernel files and two system calls, all replaceable at run time: the paths
 * are copied in and out under a mutex, while each call's replacement is an atomic pointer where
 * null means the real system call.
 */
#include "kmod/kernel_interfaces.h"

#include <sys/ioctl.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace KernelInterfaces {
namespace {

std::mutex& PathsMutex() {
    static std::mutex mutex;
    return mutex;
}

Paths& CurrentPaths() {
    static Paths paths;
    return paths;
}

std::atomic<StatfsFunction> statfsReplacement{nullptr};
std::atomic<IoctlFunction> ioctlReplacement{nullptr};

}  // namespace

Paths GetPaths() {
    std::lock_guard<std::mutex> guard(PathsMutex());
    return CurrentPaths();
}

Paths SetPaths(Paths paths) {
    std::lock_guard<std::mutex> guard(PathsMutex());
    return std::exchange(CurrentPaths(), std::move(paths));
}

int Statfs(const char* path, struct statfs* out) {
    // Loaded once, so the pointer tested is the pointer called even when another thread replaces
    // it in between.
    const StatfsFunction replacement = statfsReplacement.load();
    return replacement != nullptr ? replacement(path, out) : ::statfs(path, out);
}

StatfsFunction SetStatfsFunction(StatfsFunction function) {
    return statfsReplacement.exchange(function);
}

int SnapctlIoctl(int fd, unsigned long request, void* argument) {
    const IoctlFunction replacement = ioctlReplacement.load();
    return replacement != nullptr ? replacement(fd, request, argument)
                                  : ::ioctl(fd, request, argument);
}

IoctlFunction SetSnapctlIoctl(IoctlFunction function) {
    return ioctlReplacement.exchange(function);
}

}  // namespace KernelInterfaces
