/*
 * Answers questions about the running kernel and distribution by passing them to the setup
 * library, unless a test has set a distribution of its own. That setting is process-wide and
 * guarded by one mutex; the kernel queries do not look at it.
 */
#include "kmod/system_facts.h"

#include <mutex>
#include <utility>

#include "setup/uname_record.h"

namespace Kmod {
namespace {

std::mutex& DistroMutex() {
    static std::mutex mutex;
    return mutex;
}

// The distribution put in place of the detection; the outer none means the detection answers.
std::optional<std::optional<DistroForTests>>& CurrentDistro() {
    static std::optional<std::optional<DistroForTests>> distro;
    return distro;
}

}  // namespace

std::string KernelRelease() { return GetKernelRelease(); }

int KernelVersionCode() { return GetKernelVersionCode(); }

bool HasDistroFlag(uint32_t mask) {
    {
        // The lock ends with the inner block, so the detection runs outside it.
        std::lock_guard<std::mutex> guard(DistroMutex());
        if (CurrentDistro()) return *CurrentDistro() && ((*CurrentDistro())->flags & mask) != 0;
    }
    return HasLinuxFlag(mask);
}

std::optional<std::string> DistroId() {
    {
        std::lock_guard<std::mutex> guard(DistroMutex());
        if (CurrentDistro()) {
            // Set but empty means that no distribution is detected.
            if (!*CurrentDistro()) return std::nullopt;
            return (*CurrentDistro())->id;
        }
    }
    return GetLinuxSystemId();
}

void SetDistroForTests(std::optional<DistroForTests> distro) {
    std::lock_guard<std::mutex> guard(DistroMutex());
    CurrentDistro() = std::move(distro);
}

}  // namespace Kmod
