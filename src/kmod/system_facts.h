#pragma once

// What the kernel-module code asks about the system it runs on: the running kernel's release,
// machine name and version code, and the detected distribution's id and LV_* flags (the setup
// library's detection). One place, so that a test can put a distribution of its choosing in
// front of the code under test without a distribution table of its own.

#include <cstdint>
#include <optional>
#include <string>

#include "setup/distro_detection.h"

namespace Kmod {

// The running kernel's release; empty when uname fails.
std::string KernelRelease();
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
// Makes the queries answer DISTRO (nullopt: no distribution detected) instead of the detection.
void SetDistroForTests(std::optional<DistroForTests> distro);

}  // namespace Kmod
