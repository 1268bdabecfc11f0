#pragma once

// The end of an install: the final screen, which tells how the install went (the problems kept
// in InstallStatus, the kernel modules' report, the firewall, R1Soft and Java notes, what Secure
// Boot asks for, the warnings of the report) and in the text interface offers the restart that enrols the module-signing
// key; and the free space of the system directories in the setup log.

#include <string>
#include <vector>

class InstallTransaction;

// The warnings of the report as lines of the final text, "- <warning>" each, in the terminal's
// code page; empty for none.
std::string WarningLines(const std::vector<std::string>& warnings);

// Shows or prints the outcome. Only the Secure Boot state changes: 7 and 8 become 10 when the
// user chose "Restart", 11 otherwise (always 11 without the text interface). Never throws by
// itself.
void ShowFinalScreen(InstallTransaction& transaction);

// Logs the free space of /usr/lib, /var/lib, /tmp, /var/tmp and /opt ("?" where df fails).
void LogAvailableSpace();
