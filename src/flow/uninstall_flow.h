#pragma once

// Removal of the product: boot-time recovery off and the protected partition offered for
// deletion through the product's command-line tool "veltcmd", the confirmation and purge choice,
// unregistration per role, the services stopped, the recorded packages and the features'
// registry values removed and, when no other product of the maker is left, the product's
// directories and lock files removed. Without purging, two data files survive that removal.

class Installer;

// Runs the uninstall over the installer state made in uninstall mode (its main transaction
// ordered already). Throws ExitError 0 when the user cancels the confirmation; lets through
// what the package removal throws (TransactionError, the registry cleanser's Common::Error).
void RunUninstall(Installer& installer);

// True when "veltcmd" is found and "list disks" exits with 0 naming a protected partition.
bool ListDisks();
