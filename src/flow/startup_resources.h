#pragma once

// The uninstaller's files: an uninstall run must work after the packages bundle and the setup
// program's archive are gone, so the install places the start-up files (rpm configuration,
// distribution table, text-interface and OpenSSL libraries with the FIPS provider, the openssl
// program) and a copy of the setup program itself into the product's uninstall directory, as
// custom files of the main transaction, and records the uninstall wrapper and "uninstall.xml"
// for removal.

#include <string>

#include "packages/install_transaction.h"

// Appends the sixteen uninstaller files to the transaction's custom files, all in the uninstall
// directory: the archive members "rpmrc", "macros", "def_config", the five libraries, the FIPS
// module and the three OpenSSL configurations (names from "resource.xml", shipped names when it
// lacks them); the running setup program as "uninstall-bin"; the openssl program extracted into
// the run's private directory; and the plain entries "uninstall" and "uninstall.xml". Nothing is
// written here: the transaction writes them when it runs. Never fails.
void ExtractStartupResources(InstallTransaction& transaction, const std::string& uninstallDir);
