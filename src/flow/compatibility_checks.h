#pragma once

// Known trouble of the system the setup program runs on, told to the user once before an
// install: kernel releases with known defects, disk nodes missing from /dev or not matching
// /proc/partitions, a missing UTF-8 file-name module, a compiler other than the kernel's. None
// of it stops the install. Beside them the question asked before older software is upgraded
// and the small Virtuozzo predicates the feature rules use. Nothing here throws or stops the
// program: a file, command or number that cannot be read gives no finding (an empty text).
// Findings are catalogue texts in the terminal's code page.

#include <string>

#include "setup/product_discovery.h"

// Collects the findings and, when there are any, logs them at warning level and shows them
// in a "Warning" box with "OK" (unattended: printed to standard output).
void ShowSystemIssues();
// The findings of the nine checks below in their order, each as "* <finding>\n"; empty when
// nothing was found.
std::string CollectSystemIssues();

// The kernel-release rules, each a function of the release text (uname's release field; an
// empty text finds nothing); the forms without argument ask GetKernelRelease.
// 2.6.32-71 to 2.6.32-278.
std::string CheckKernel2632(const std::string& release);
std::string CheckKernel2632();
// 2.6.18-N up to 178, except 164 without a further number or with one of at most 1.
std::string CheckKernel2618(const std::string& release);
std::string CheckKernel2618();
// 2.6.18-128 to 2.6.18-164.
std::string CheckKernel2618Range(const std::string& release);
std::string CheckKernel2618Range();
// 3.10.0-514.21.2.
std::string CheckKernel310514(const std::string& release);
std::string CheckKernel310514();
// 3.10.0-862.el7, -862.1.el7, -862.2.1.el7 and -862.2.2.el7 booted through UEFI
// ("/sys/firmware/efi" exists).
std::string CheckKernel310862Uefi(const std::string& release);
std::string CheckKernel310862Uefi();
// The UEK releases 3.8.13-118.14.2.el6uek and 3.8.13-44.1.3.el6uek.
std::string CheckKernelUek(const std::string& release);
std::string CheckKernelUek();

// The "sd" disks of /proc/partitions without a node in /dev, then those whose node has other
// numbers, as two blocks of lines "name(major,minor)" and "name(major,minor) ->
// /dev/name(major,minor)".
std::string CheckPartitionDevices();
// With LV_UTF8_CHECK and an lsb_release above 12.3: the running kernel has no nls_utf8 module
// file (plain, .zst, .xz or .gz).
std::string CheckUtf8Module();
// The running kernel comes from a "kernel-lt" or "kernel-ml" package and the installed gcc is
// not the one it was built with (a version not found reads as empty).
std::string CheckMainlineKernelGcc();

// The word after the key and one further character in the first line of "/proc/version", up
// to the next blank; empty without the key or a blank after the word.
std::string GetProcVersionWord(const std::string& key);
// The compiler version of the running kernel ("gcc version X" or "(GCC) X"); empty when none.
std::string GetKernelGccVersion();
// The version "gcc -v" names; empty when gcc cannot be run or names none.
std::string GetInstalledGccVersion();
// Both versions found and equal; kernelVersion and installedVersion receive them in every
// case. A difference or a version not found is logged at warning level.
bool CompareGccVersions(std::string& kernelVersion, std::string& installedVersion);
// With LV_USE_YUM_INSTALL: the name of the RPM package owning the running kernel's module
// directory, as "rpm -q -f" tells it; empty otherwise.
std::string get_kernel_package_rpm();
// The pattern with "{0}" replaced by a and "{1}" by b; null texts count as empty.
std::string FormatTwoArgs(const std::string& pattern, const char* a, const char* b);

// Asks whether the installed older product may be upgraded: true to go on, false for "Exit".
// Unattended the question is not shown and the answer is true.
bool WarnUpgradeOfOlderSoftware(const ProductInfo& installed);

// The distribution is flagged LV_VIRTUOZZO or LV_VIRTUOZZO_LINUX.
bool IsVirtuozzoSystem();
// The virtualization SDK counts as outdated: true on Virtuozzo unless yum's version of
// "parallels-virtualization-sdk.x86_64" is a 6.x from 6.10 or a 7.x from 7.13; false off
// Virtuozzo and when yum does not know the package ("... is missing" logged).
bool CheckVirtualizationSdk();
