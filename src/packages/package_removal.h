#pragma once

// Package removal (the InstallTransaction operations RemovePackages and RemovePackage, declared
// with the transaction): packages leave through the transaction's install method, each with
// the agent registry key that describes it; then the custom files and their directories go.

#include <string>

#include "packages/package.h"

// The registry key (below HKEY_LOCAL_MACHINE) whose subkeys describe the agent's components.
inline constexpr char16_t kAgentInfoKey[] =
    u"SOFTWARE\\Veltrano\\Restorvia\\Settings\\MachineManager\\AgentInfo";

// True when the package's name, in the terminal code page, is one of the packages other
// products share ("dkms"), whose failed removal does not stop a removal pass.
bool IsSharedPackage(Package& package);
// The same test on a package or capability name, as rpm lists it.
bool IsSharedPackageName(const std::string& name);
// True when dpkg's database has the package NAME in any state but absent, "not-installed" or
// "config-files" (half installed or configured counts: its files are dpkg's); false without
// dpkg. Never throws.
bool DpkgHasInstalled(const std::string& name);
// True when the package is a shared one and the system already has its own copy: where the
// product keeps its own rpm database, dpkg's package of that name (DpkgHasInstalled); else an
// installed rpm package of that name from another vendor than the package's or, for a package
// known only from the uninstall records (which keep no vendor), at another version-release
// than the recorded one. With no copy in the database in use, a package file one of whose
// non-directory paths is already taken (by another package's file or one of nobody's, as a
// dkms built from source) is the system's too. Such a package is neither installed over the
// system's nor removed: the files belong to the system. Never throws.
bool SystemOwnsSharedPackage(Package& package);
