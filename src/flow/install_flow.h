#pragma once

// The road of one install, from the choice of features to the last registration update: the
// transaction is completed and run, the services are stopped and started around it, the kernel
// modules, proxy, environment file, white-labelling, group, upgrade tool and FIPS switch are
// set up, and the new roles are registered. What went wrong without stopping the install is
// left in InstallStatus for the final screen; what makes the install meaningless leaves as the
// installer's exceptions (ExitError, FatalError) or the called steps' own errors.

#include <cstdint>
#include <string>
#include <vector>

class Installer;

// A role that can be registered with the management server.
struct RegistrationRole {
    std::string code;          // the registration tool's role argument
    std::string feature;       // the feature whose installation makes the role present
    std::string progressText;  // shown while the role registers (terminal code page)
    uint32_t statusBit;        // the bit of InstallStatus that records its registration
};

// The roles "vad" (the agent) and "qsn" (the storage node), in that order.
std::vector<RegistrationRole> CollectRegistrationRoles();

// Runs the install over the installer state. Throws ExitError 0 when the feature dialog is
// cancelled and ExitError 1 after a failed package transaction (its error shown first),
// FatalError when a role cannot be registered for lack of credentials or an address, or when
// the old block-device module cannot be unloaded, and lets the called steps' errors through.
void RunInstall(Installer& installer);

// Writes the appliance's pending marker (a name such as "/.accomplish_update") below the
// appliance directory with the content, mode 0644, written beside and renamed over the name;
// upgradeTool picks the log texts. True when written, or when the directory does not exist
// (nothing is wanted then); false, with a warning of the report, when it cannot be written.
bool WritePendingMarker(const char* name, const std::string& content, bool upgradeTool);

// The uninstall wrapper below the directory: a bash script that runs the directory's
// uninstall-bin with "-u" and every argument as given. False (logged) when it cannot be written.
bool WriteUninstallWrapper(const std::string& directory);

// Creates the product group, retrying while "/etc/group.lock" is held: once after a second,
// and once more after removing the lock file when no running process holds it any longer.
void CreateProductGroup();
