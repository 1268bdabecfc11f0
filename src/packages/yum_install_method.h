#pragma once

// Distribution packages through YUM on the RPM family: the install method of the second
// transaction ("yum -y install" with a pseudo progress over yum's output lines) and the helper
// that gets one required package. Its consent answer is asked at most once per process and is
// independent of APT's.

#include <array>
#include <string>

#include "packages/install_method.h"
#include "setup/installer_error.h"

// A YUM installation failed or was refused; the description says which package.
class YumError : public Error {
  public:
    YumError() = default;
    ~YumError() override;
    YumError(const YumError&) = default;
    YumError& operator=(const YumError&) = default;
};

// The yum verbs and options the package queries are built from, by index.
inline constexpr std::array<const char*, 5> YumVerbs = {"info", "info installed",
                                                        "info available", "install",
                                                        "whatprovides"};
inline constexpr std::array<const char*, 4> YumOptions = {"", "-y", "-C", "-q"};

class InstallMethodYUM : public InstallMethod {
  public:
    InstallMethodYUM() = default;
    ~InstallMethodYUM() override;

    // "yum -y install" of the package's install target after the consent; a package rpm
    // already knows is skipped with a warning. Throws YumError when the consent is refused or
    // yum fails (after asking, or unattended printing, the failure text), ExitError 1 when the
    // user chooses "Exit", InternalError for a null or RPM package.
    void Install(Package* package, rpmProgress* progress, bool* dependenciesMet) override;
    // Does nothing.
    void Remove(Package* package) override;
    // Whether "rpm -q" knows the name.
    bool IsInstalled(const std::string& name) override;
    // Does nothing.
    void PrepareDatabase() override;
};

// Runs the command line (LANG=C, without the loader variables, in a process group of its own)
// and turns each output line into pseudo progress of 100000. A "Trying other mirror" line asks
// whether to go on (unattended: prints the failure text and stops); stopping ends yum's whole
// process group, never any other yum. 0 on success, 1 when yum could not run, was stopped or
// ended through a signal, otherwise yum's exit code.
int RunYumCommand(const std::string& commandLine, rpmProgress* progress);
// The consent to install through YUM, asked once per process (with the package's name when
// given; null: several packages); unattended runs print a line and consent.
bool AskYumConsent(const char* name);
// True when the consent was asked and given; never asks.
bool YumConsentGiven();
// True when rpm knows the package or yum installed it now after the consent.
bool InstallRequiredPackageYUM(const std::string& name);
// The template with "{0}" and "{1}" replaced by the texts.
std::string FormatWithTwoArguments(const std::string& pattern, const std::string& first,
                                   const std::string& second);
