#include "kmod/system_facts.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "setup/uname_record.h"

namespace Kmod {
namespace {

std::mutex& DistroMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<DistroForTests>& CurrentDistro() {
    static std::optional<DistroForTests> distro;
    return distro;
}

}  // namespace

std::string KernelRelease() {
    UnameRecord record;
    return ReadUname(record) ? record.release : std::string();
}

std::string MachineName() {
    UnameRecord record;
    return ReadUname(record) ? record.machine : std::string();
}

int KernelVersionCode() {
    const std::string release = KernelRelease();
    int major = 0, minor = 0, patch = 0;
    if (std::sscanf(release.c_str(), "%i.%i.%i", &major, &minor, &patch) == 3)
        return major * 65536 + minor * 256 + patch;
    if (std::sscanf(release.c_str(), "%i.%i", &major, &minor) == 2)
        return major * 65536 + minor * 256;
    return 0;
}

bool HasDistroFlag(uint32_t mask) {
    std::lock_guard<std::mutex> guard(DistroMutex());
    return CurrentDistro() && (CurrentDistro()->flags & mask) != 0;
}

std::optional<std::string> DistroId() {
    std::lock_guard<std::mutex> guard(DistroMutex());
    if (!CurrentDistro()) return std::nullopt;
    return CurrentDistro()->id;
}

void SetDistroForTests(std::optional<DistroForTests> distro) {
    std::lock_guard<std::mutex> guard(DistroMutex());
    CurrentDistro() = std::move(distro);
}

}  // namespace Kmod
