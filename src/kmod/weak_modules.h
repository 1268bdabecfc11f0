#pragma once

// Module sets that need no build on this machine: the product's dkms tarball of a set with
// modules prebuilt for the kernels its lists name, and, on Red Hat family systems, a module built
// for another kernel of the running kernel's release stream linked in through the distribution's
// weak-modules script. None of these raises; every failure is a false answer with its log lines.

#include <string>

#include "setup/uname_record.h"

// Loads "/usr/lib/Veltrano/kernel_modules/<name>-<version>-all.tar.gz" into the dkms tree with
// "dkms ldtarball" and logs its output (the head ReadWholeStream keeps). True when dkms exited
// with 0.
bool LoadDkmsTarball(const std::string& name, const std::string& version);
// True when the set's dkms tree (loaded from its tarball when missing) has an entry named exactly
// like the running kernel release.
bool CheckPrecompiledModule(const std::string& name, const std::string& version);
// False at once when "/sbin/weak-modules" is not executable; else the user's answer to the
// weak-modules question (true in unattended mode).
bool AskWeakModulesFallback();
// Links a build of the set for another kernel of the same base release into the running kernel's
// weak-updates through the weak-modules script, and tells the user the outcome.
bool InstallViaWeakModules(const std::string& name, const std::string& version);
// Runs the weak-modules script on the modules that dkms built for BUILDRELEASE and checks the
// link it left. True when the modules are linked for the running kernel.
bool do_install_from_weak(const std::string& buildRelease, const std::string& name,
                          const std::string& version, const UnameRecord& system);
// True when PATH is a symbolic link with a non-empty target (which gets the SELinux module
// label).
bool CheckWeakLink(const std::string& path, const std::string& buildRelease);
