#pragma once

// One module set of the product installed for the running kernel with the system's dkms: the
// install command with its recoveries (an older version installed, a stale build, missing
// headers answered by a build, a missing source loaded from the set's tarball), the build with
// its progress window, the kernel-source options of SUSE-like systems, and two side questions of
// the installer. Failures are shown in an error box (code 0x2E40002) and answered false; nothing
// raises.

#include <string>

// Installs the set (NAME, VERSION) with dkms. True when dkms installed it, or when the kernel
// has no module support (nothing to install). The set's module, when loaded, is taken out of
// the kernel first, and loaded again when the install fails.
bool install_kernel_module(const char* name, const char* version);
// Appends the dkms options of the distribution's kernel-source layout to EXTRA (each ending in a
// blank). False, with the error shown, when a required kernel-source location is missing.
bool getPreparedSuseKernelSourcePath(std::string& extra);
// Builds the set with "dkms build" behind a progress window. True when the build succeeded.
bool compileModule(const char* name, const char* version);
// The advice to install the compiler the kernel was built with, when the set's make.log says the
// compilers differ; empty otherwise.
std::string GetBuildErrorMessage(const char* name, const char* version);
// Whether the file-protection set takes part in the installation (options, distribution, then
// the product's control script); worked out once per process.
bool IsFsguardBuildAllowed();
