#pragma once

// What the kernel-module code asks about the system it runs on: the running kernel's release,
// machine name and version code, and the detected distribution's id and LV_* flags. One place,
// so that a test can put a distribution of its choosing in front of the code under test.

#include <cstdint>
#include <optional>
#include <string>

namespace Kmod {

// The distribution flags the kernel-module code reads (the values of the distribution table).
inline constexpr uint32_t kLvManual = 0x1;
inline constexpr uint32_t kLvVirtuozzo = 0x4;
inline constexpr uint32_t kLvConfigFromBoot = 0x10;
inline constexpr uint32_t kLvDkmsNoCleanKernel = 0x80;
inline constexpr uint32_t kLvKernelSrcInSource = 0x100;
inline constexpr uint32_t kLvUseYumInstall = 0x400;
inline constexpr uint32_t kLvVirtuozzoLinux = 0x4000;
inline constexpr uint32_t kLvUseAptInstall = 0x8000;
inline constexpr uint32_t kLvTryToBuildFsguard = 0x100000;
inline constexpr uint32_t kLvNoDkmsCloudLinux = 0x200000;
inline constexpr uint32_t kLvCertExtendedKey = 0x400000;
inline constexpr uint32_t kLvDebian11Linux = 0x800000;
inline constexpr uint32_t kLvProxmoxVirtualEnvironment = 0x1000000;

// The running kernel's release; empty when uname fails.
std::string KernelRelease();
// The running machine's name as uname gives it ("x86_64"); empty when uname fails.
std::string MachineName();
// The release read as "%i.%i.%i" (major * 65536 + minor * 256 + patch), else "%i.%i", else 0.
int KernelVersionCode();

// True when a distribution is detected and its flags share a bit with MASK.
bool HasDistroFlag(uint32_t mask);
// The detected distribution's id; none when none is detected.
std::optional<std::string> DistroId();

// A detected distribution put in place of the detection, for tests.
struct DistroForTests {
    std::string id;
    uint32_t flags = 0;
};
// Makes the queries answer DISTRO (nullopt: no distribution detected).
void SetDistroForTests(std::optional<DistroForTests> distro);

}  // namespace Kmod
