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
