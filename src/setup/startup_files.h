#pragma once

// What the setup program needs before anything else: the start-up libraries it loads (taken
// from its archive in a setup run, from the installed uninstaller's directory in an uninstall
// run, when the archive is gone), the version that names the runtime-library directory, and
// the product's system group.

#include <string>

// The runtime-library version "8.2.1": the sub-directory of the system_libs directory that the
// uninstall wrapper and the FIPS switch put on the library path.
std::string GetRuntimeLibsVersion();

// The directory of the installed uninstaller's files: the brand directory, '/', the resource
// string "product_short_name" (else "RestorviaAgent") and "/uninstall". Computed once.
std::string GetInstalledStartupDir();

// The file to load for a start-up library. With installedFiles, GetInstalledStartupDir, '/'
// and the name, whether or not it exists. Otherwise the archive member (memberName, else the
// name) extracted as the name into the run's private directory (GetHomeDir, made by root with
// mode 0700, never below $HOME), whose path is returned; a missing member ends the program as
// ExtractResource does. A null name is reported as an assertion and gives an empty path.
std::string GetInstallSO(const char* name, bool installedFiles, const char* memberName);

// Creates the product's system group with "groupadd -f veltrano"; output receives what the tool
// printed (emptied first). True when it exited with status 0. Never throws.
bool CreateGroup(std::string& output);
