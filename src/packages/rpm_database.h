#pragma once

// Which RPM database rpm works on. On a system whose own package manager is not rpm the
// system's database knows nothing, so rpm gets the program's own database
// "/var/lib/Veltrano/.rpmdb"; before any rpm command runs, when that database is missing, one
// holding the product that an earlier setup left in root's home is copied there. Rpm later
// runs scriptlets stored in that database as root, so only root's own, root-owned databases
// are taken. Nothing here throws; every step is logged.

#include <set>
#include <string>

// The home of the own database and the directory the product's packages own.
inline constexpr char kRpmDbHome[] = "/var/lib/Veltrano";
inline constexpr char kRpmDbProductDirectory[] = "/usr/lib/Veltrano";

// The directory, "/" unless it is empty or ends with one, and ".rpmdb".
std::string RpmDbPathIn(const std::string& directory);

// The own database directory: "/var/lib/Veltrano/.rpmdb".
std::string OwnRpmDbDirectory();

// True when the directory's database is a real directory owned by root, writable by nobody
// else, the product directory exists and rpm asked with that database names a package owning
// it.
bool HasRpmDbIn(const std::string& directory);

// The home directories of the accounts with uid 0, each once, in byte order.
std::set<std::string> CollectHomeDirectories();

// Asks rpm for "sed" and logs the answer: true (the own database) when the system's database
// does not know it, unless --force-system-rpm-db is given. Logs "Will use custom/system RPM DB".
bool ChooseOwnRpmDatabase();

// Makes sure the own database is in place: when there is none (no directory, or an empty
// one), the first root home whose database holds the product is copied there as a whole (the
// copy is root's, modes and times kept). An own database that is there stays, whatever it
// holds. A failed copy or a database found nowhere is logged at error level.
void PrepareOwnRpmDatabase();
