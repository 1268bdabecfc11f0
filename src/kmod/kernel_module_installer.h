#pragma once

// The kernel-module installer of the install flow: the product's module sets that the install
// brings (the snapshot set of package "blinkio26_modules", the file-protection set of package
// "fsguard"), installed for the running kernel through the weak-modules script, a precompiled
// tarball or a DKMS build, checked with the kernel's load check and signed under Secure Boot;
// plus the distribution packages a build needs and the text of the module problems for the
// final screen. One process-wide object.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class InstallTransaction;

// One module set.
struct KernelModuleHolder {
    // Logs the holder's fields and modules. IsBinary clears IsForceWeakInstall.
    KernelModuleHolder(std::string name, std::string version, std::vector<std::string> modules,
                       bool isForceWeakInstall, bool isBinary, bool isInstalled);

    std::string Name;                  // the module family passed to dkms and shown
    std::string Version;               // the set package's version
    std::vector<std::string> modules;  // checked and signed in this order
    bool IsForceWeakInstall;           // only through the weak-modules script
    bool IsBinary;                     // precompiled modules ship for the running kernel
    bool IsInstalled;
    bool IsChecked = false;  // every module passed the load check
    bool IsSigned = false;   // every module was signed for Secure Boot
};

// The result code of a run that asked for a module set and did not install it.
inline constexpr uint32_t kKernelModuleNotInstalledCode = 0x2E40005;

// The keys of the two sets.
inline constexpr char kBlinkioSetKey[] = "blinkio26_modules";
inline constexpr char kFsguardSetKey[] = "fsguard";

class KernelModuleInstaller {
  public:
    // Makes the sets of the module packages in the transaction's install list (the map is
    // emptied first).
    virtual void Init(InstallTransaction& transaction) = 0;
    // The set's flags; a key not in the map raises a Common::Error (0x2E40002).
    virtual bool IsInstalled(const std::string& key) = 0;
    virtual bool IsChecked(const std::string& key) = 0;
    virtual bool IsSigned(const std::string& key) = 0;
    // Appends the distribution packages a module build needs (nothing without sets).
    virtual void GetRequiredPackages(std::vector<std::string>& packages) = 0;
    // Appends the module problems for the final screen (UTF-8).
    virtual void GetStatusMessage(std::string& text) = 0;
    // Appends the names (the module family, as shown) of the sets that were asked for and are
    // not installed, in walking order. After InstallModules a name here is a failed install
    // under --strict, reported with kKernelModuleNotInstalledCode.
    virtual void GetNotInstalledSets(std::vector<std::string>& names) = 0;
    // Installs, checks and signs every set; raises only what the signing step raises.
    virtual void InstallModules() = 0;

    // The process-wide installer, made on the first call.
    static KernelModuleInstaller& Instance();

  protected:
    ~KernelModuleInstaller() = default;
};

class KernelModuleInstallerImpl final : public KernelModuleInstaller {
  public:
    void Init(InstallTransaction& transaction) override;
    bool IsInstalled(const std::string& key) override;
    bool IsChecked(const std::string& key) override;
    bool IsSigned(const std::string& key) override;
    void GetRequiredPackages(std::vector<std::string>& packages) override;
    void GetStatusMessage(std::string& text) override;
    void GetNotInstalledSets(std::vector<std::string>& names) override;
    void InstallModules() override;

    ~KernelModuleInstallerImpl() = default;

  private:
    // The sets in walking order: file protection before snapshot.
    std::vector<KernelModuleHolder*> Sets();
    void InstallSet(KernelModuleHolder& set);

    std::map<std::string, KernelModuleHolder> sets_;
};
