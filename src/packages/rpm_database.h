#pragma once

// Which RPM database rpm works on. On a system whose own package manager is not rpm the
// system's database knows nothing, so rpm gets the program's own database
// "/var/lib/Veltrano/.rpmdb"; before any rpm command runs, when that database is missing, one
// holding the product that an earlier setup left in root's home is copied there. Rpm later
// runs scriptlets stored in that database as root, so only root's own, root-owned databases
// are taken. The own database directory is root's alone (0700): a user who could open its
// transaction lock could hold it and stop every install. Only the choice throws, for a
// database rpm cannot open; every step is logged.

#include <sys/types.h>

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

// Asks rpm for "sed" and logs the answer: true (the own database) when rpm says "package sed
// is not installed", or names a database it cannot open that is no directory or an empty one
// (a system without rpm's database at all); false when rpm knows sed, or when
// --force-system-rpm-db is given. Logs "Will use custom/system RPM DB". Throws FatalError
// (RpmDbCannotOpen, naming the database) for a database that is there and rpm cannot open, or
// any other failed answer, unless forced.
bool ChooseOwnRpmDatabase();
// The query ChooseOwnRpmDatabase runs (with the loader variables removed, its output read).
inline constexpr char kSystemRpmDbQuery[] = "rpm -q sed 2>&1";

// The process holding a write or read lock on rpm's transaction lock file, or 0 when none
// does (or the file is not there: no transaction ever ran on the database).
pid_t RpmLockHolder(const std::string& lockFile);

// Makes the own database directory, root's with mode 0700, when it is not there (its home made
// too), and tightens one an older version left open to others: then a transaction lock file
// that a process of another user may hold open is replaced by rpm's next run. A link or a
// directory that is not root's is left alone (logged). Never throws.
void MakeOwnRpmDbDirectory();

// Makes sure the own database is in place: when there is none (no directory, or an empty
// one), the first root home whose database holds the product is copied there as a whole (the
// copy is root's, modes and times kept). An own database that is there stays, whatever it
// holds. A failed copy or a database found nowhere is logged at error level. A database in
// place (found or copied) is tightened as MakeOwnRpmDbDirectory does.
void PrepareOwnRpmDatabase();
