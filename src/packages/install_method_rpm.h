#pragma once

// The rpm install method: installs the product's own packages with rpm, against the system's
// RPM database or the program's own (rpm_database.h), and asks rpm what the system provides.

#include <cstdio>
#include <optional>
#include <set>
#include <chrono>
#include <string>
#include <vector>

#include "packages/install_method.h"

// The rpm method. The first object of the process chooses the database and probes rpm; every
// construction prepares the own database when it is in use.
class InstallMethodRPM : public InstallMethod {
  public:
    InstallMethodRPM();
    ~InstallMethodRPM() override;

    // "rpm -U" of the package's extracted file, after "rpm -e" of each conflicting package;
    // the packages' key is imported into the database in use before the first install, and
    // rpm is told to accept only packages it signed. InternalError "Trying to install non-rpm
    // package" for a null or non-RPM package; TransactionError when rpm fails.
    void Install(Package* package, rpmProgress* progress, bool* dependenciesMet) override;
    // "rpm -e" of the package's full name; TransactionError when rpm fails.
    void Remove(Package* package) override;
    // IsInstalledWithOwnDb with the own database, RpmProvides otherwise.
    bool IsInstalled(const std::string& name) override;
    // The own database's preparation (rpm_database.h); nothing with the system's.
    void PrepareDatabase() override;
};

// The process-wide choices of the first InstallMethodRPM (false before it).
bool UseOwnRpmDb();
bool RpmHasForceDebian();
bool IsEsx25();
// Whether the first InstallMethodRPM is still to ask rpm its choices (kSystemRpmDbQuery and
// kRpmOptionsProbe, read with the loader variables removed).
bool RpmChoicesPending();
inline constexpr char kRpmOptionsProbe[] = "rpm 2>&1";

// Runs the rpm command line with standard error going into errorStream, reporting rpm's
// "%% <n>" lines to progress (may be null) and logging the error output afterwards; reading
// ends when rpm's output ends, or at a 10-second silence once progress is complete or without
// progress (the rest of the output is then read and dropped, so rpm never blocks on a full
// pipe). Returns the wait status (0 on success, -1 when it could not be started).
int RunRpmWithProgress(FILE* errorStream, const std::string& commandLine, rpmProgress* progress);

// Waits, until the deadline, while a live process holds the transaction lock of the database
// the run uses (an administrator's rpm, the orphaned rpm of a killed run), saying so in the log;
// true when the lock is free at the end. What the database holds may have changed meanwhile.
bool WaitForRpmTransactionLock(std::chrono::steady_clock::time_point deadline);
// The same within the run's bound of 120 seconds.
bool WaitForRpmTransactionLock();

// Whether rpm's database in use names a package that provides the name.
bool RpmProvides(const std::string& name);
// The own database's answer: the system's basic libraries and tools by name, libpam by the
// libraries "/bin/login" links, a shared package by dpkg's database or else RpmProvides,
// everything else through RpmProvides.
bool IsInstalledWithOwnDb(const std::string& name);

// One package as rpm's database in use lists it.
struct InstalledRpm {
    std::string name;
    std::string version;
    std::string release;
    std::string vendor;                 // "(none)" when the package names none
    std::vector<std::string> required;  // the names it requires, as rpm lists them

    // "name-version-release", as rpm takes it to erase exactly this package.
    std::string FullName() const { return name + "-" + version + "-" + release; }
};

// The installed packages of the given names, every installed version of each, from the
// database in use (the own one when it is chosen, none then when its directory is missing):
// nullopt when rpm cannot be asked or its answer does not read. Logs what it found.
std::optional<std::vector<InstalledRpm>> ListInstalledRpms(const std::set<std::string>& names);
// The query ListInstalledRpms runs (its output read, the loader variables removed); none where
// it runs none (the own database is not there).
std::optional<std::string> InstalledRpmsQuery();

// The answer of rpm to the query ListInstalledRpms makes: lines of a name, version, release,
// vendor and the required names, separated by tabs (the names by blanks). Another line reads as
// nothing but makes the whole answer unreadable (nullopt); an empty answer lists nothing.
std::optional<std::vector<InstalledRpm>> ParseInstalledRpms(const std::string& text);
