#pragma once

// The kernel interfaces that the kernel-module code reads and that a test machine may lack and a
// sandbox cannot make: the module table, the mount table (for efivarfs), the kernel symbol table
// and the snapshot control device, plus the two system calls no fixture can steer (statfs of
// selinuxfs and the snapshot module's state request). Production code always goes through
// these, so a test can point them into a fixture tree or replace the call; commands and log
// lines show the path in force.

#include <sys/vfs.h>

#include <string>

namespace KernelInterfaces {

// The paths of the kernel interfaces.
struct Paths {
    std::string modules = "/proc/modules";
    std::string mounts = "/proc/mounts";
    std::string kallsyms = "/proc/kallsyms";
    std::string snapctl = "/dev/snapctl";
};

// The paths in force (the kernel's own until a test sets others).
Paths GetPaths();
// Makes PATHS the ones in force and returns the previous ones. For tests, before the code under
// test first reads them.
Paths SetPaths(Paths paths);

// statfs(2) as the SELinux test calls it: 0 or -1 with errno.
using StatfsFunction = int (*)(const char* path, struct statfs* out);
int Statfs(const char* path, struct statfs* out);
// Replaces the statfs call (null: the system's again) and returns the previous replacement.
StatfsFunction SetStatfsFunction(StatfsFunction function);

// ioctl(2) on the snapshot control device: the ioctl's result, -1 with errno on failure.
using IoctlFunction = int (*)(int fd, unsigned long request, void* argument);
int SnapctlIoctl(int fd, unsigned long request, void* argument);
// Replaces the ioctl call (null: the system's again) and returns the previous replacement.
IoctlFunction SetSnapctlIoctl(IoctlFunction function);

}  // namespace KernelInterfaces
