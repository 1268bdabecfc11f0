#pragma once

// Distribution packages through APT on the Debian family: the install method of the second
// transaction (apt-get install with dpkg's reading-database line as progress) and the helpers
// that get one required package (kernel headers, Java, rpm). One consent answer, asked at most
// once per process, serves every caller; unattended runs take it as given.

#include <string>

#include "packages/install_method.h"
#include "setup/installer_error.h"

// An APT installation failed; the description says which package.
class AptError : public Error {
  public:
    AptError() = default;
    ~AptError() override;
    AptError(const AptError&) = default;
    AptError& operator=(const AptError&) = default;
};

class InstallMethodAPT : public InstallMethod {
  public:
    InstallMethodAPT() = default;
    ~InstallMethodAPT() override;

    // apt-get install of the package's name after the consent, reporting dpkg's database
    // reading as progress (n% as n - 5 of 100) and 100 of 100 at the end. A refused consent
    // only logs. A failed run asks (or, unattended, prints) the failure text and throws
    // ExitError 1 for "Exit", AptError otherwise; InternalError for a null or RPM package.
    void Install(Package* package, rpmProgress* progress, bool* dependenciesMet) override;
    // Does nothing.
    void Remove(Package* package) override;
    // Whether "dpkg -s" knows the name (its exit status alone). InternalError for no name.
    bool IsInstalled(const std::string& name) override;
    // Does nothing.
    void PrepareDatabase() override;
};

// The consent to install through APT, asked once per process (with the package's name when
// one is given; null: several packages); unattended runs print a line and consent.
bool AskAptConsent(const char* name);
// True when the consent was asked and given; never asks.
bool AptConsentGiven();
// True when the package is installed ("dpkg -s" reports it installed) or was installed now by
// apt-get after the consent; false after a refusal or a failure (logged).
bool InstallRequiredPackageAPT(const std::string& name);
// The query InstallRequiredPackageAPT asks first (its output read, the environment unchanged).
std::string RequiredPackageQuery(const std::string& name);
// InstallRequiredPackageAPT of "rpm"; throws AptError when that fails.
void EnsureRpmToolViaApt();
// After a failed installation: true when the user chooses to leave the setup ("Exit");
// unattended, prints the failure text to standard error and answers false.
bool AskAptFailureAction(const std::string& name);
