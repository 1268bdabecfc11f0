#pragma once

// Before a module set can be built with DKMS: the running kernel must be recent enough, a
// compiler must build a module against the kernel's build directory, "make" and "perl" must be
// there; and the distribution package that holds the running kernel's headers is named and, when
// needed, installed. The checks return their reason as a Common::Error (code 0x2E40002); only
// check_kernel_version raises.

#include <string>

#include "core/error.h"

// Raises a FatalError for a kernel older than 2.6.9.
void check_kernel_version();
// Runs check_gcc and check_package for "make" and "perl" behind information windows; the first
// failure is shown in an error box and gives false.
bool CheckKernelBuildPrerequisites();
// Success (at once with --skip-prereq-check), or why no test module could be built against
// "/lib/modules/<release>/build". A failed compile keeps its directory with test.c and test.log.
Common::Error check_gcc();
// Success when "<name> --version" exits with 0; the error names the package otherwise.
Common::Error check_package(const std::string& name);
// The package of the running kernel's headers: the RPM of get_kernel_headers_rpm on a YUM
// family, linux-headers-<release> (proxmox-headers-<release> for a Proxmox "-pve" kernel) on an
// APT family, empty otherwise.
std::string get_kernel_headers_package();
// "<owner>-devel-<release>" for the package rpm names as the owner of the running kernel's
// module tree (kernel-devel-<release> for the plain kernel and whenever rpm cannot tell;
// kernel-devel when the release is unknown). Never fails.
std::string get_kernel_headers_rpm();
// Installs the headers package through the YUM or APT method; true when it is installed or
// nothing was to be done. A failure is shown in an error box only when the user had agreed to
// installing required packages.
bool install_kernel_headers();

// The install methods' installers of required packages and their consent answers, which
// install_kernel_headers calls.
struct RequiredPackageInstallers {
    bool (*installYum)(const std::string& package) = nullptr;
    bool (*yumConsentGiven)() = nullptr;
    bool (*installApt)(const std::string& package) = nullptr;
    bool (*aptConsentGiven)() = nullptr;
};
// Makes INSTALLERS the ones install_kernel_headers calls (a null member counts as a failure or
// a consent not given).
void SetRequiredPackageInstallers(const RequiredPackageInstallers& installers);
