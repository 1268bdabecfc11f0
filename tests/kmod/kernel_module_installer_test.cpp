// The kernel-module installer's sets, required packages and status text. The kernel lists come
// from a stand-in extraction of the installer data; the load check's depmod and modprobe are
// recording fakes first on PATH. Every case runs in a child (the installer and its answers are
// process-wide).

#include "kmod/kernel_module_installer.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/library_loader.h"
#include "core/text_conversion.h"
#include "kmod/kernel_build_checks.h"
#include "kmod/kernel_module_utils.h"
#include "kmod/secure_boot_signing.h"
#include "kmod_test_support.h"
#include "packages/install_transaction.h"
#include "packages/package_list.h"
#include "packages/package_rpm.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/install_paths.h"
#include "setup/packages_bundle.h"
#include "support/shell.h"
#include "uefi_test_support.h"

namespace {

using KmodTest::FakeTools;
using KmodTest::InChild;
using KmodTest::UseDistro;
using KmodTest::UseKernel;
using SetupTest::LogCapture;

// UseMachine makes this the running release, and some cases also hand it out as the blinkio kernel
// list. It matters to the package names as well: in RequiredPackagesByFamily this 4.18 el8 release
// asks for elfutils-libelf-devel, while a 4.14 el8 release does not.
constexpr char kRelease[] = "4.18.0-305.el8.x86_64";

// The temporary root of every case, made by the test program itself: a case's child ends
// without running destructors, so a directory it made first would stay behind.
TestSupport::ScratchDir gTempRoot("kmod-temp");

// The kernel lists the stand-in extraction hands out.
std::string gBlinkioList;
// Matches the callback that SetDataFileExtractor takes. It is a plain function and cannot carry a
// list of its own, so the content comes through gBlinkioList. A member other than the blinkio list
// gets an empty file, which leaves the fsguard set without a kernel match.
std::string ExtractList(const std::string& directory, const std::string& member) {
    const std::string path = directory + "/" + member;
    KmodTest::WriteText(path, member == "blinkio26_modules.lst" ? gBlinkioList : "");
    return path;
}

// A machine with the kernel, the distribution and the lists, tools on PATH recorded.
void UseMachine(const FakeTools& fakes, const std::string& list, uint32_t flags,
                const char* id = "rhel8") {
    UseKernel(kRelease);
    UseDistro(id, flags);
    // The list has to be in place before a case calls Init, because Init is where a set is marked
    // as precompiled or not.
    gBlinkioList = list;
    SetTempRoot(gTempRoot.Path().c_str());
    SetDataFileExtractor(ExtractList);
    // With the fakes ahead of the system's directories, the depmod and modprobe runs of the load
    // check end up in fakes.Calls(), and the machine's own module tree is not touched.
    fakes.PrependBinToPath();
    fakes.InstallInBin("depmod");
    fakes.InstallInBin("modprobe");
}

// An install transaction over recorded packages of the given names, versions and releases.
class Transaction {
  public:
    // The inner transaction is made without a package manager, so this class has to own the
    // descriptors. AddPackage gets a raw pointer; holding the descriptors by unique_ptr keeps
    // those pointers valid when the vector grows and moves its elements.
    explicit Transaction(std::initializer_list<std::array<const char*, 3>> packages)
        : transaction_(nullptr, nullptr) {
        for (const auto& [name, version, release] : packages) {
            owned_.push_back(std::make_unique<PackageDescr>(
                Processor::String::FromNarrow(name), Processor::String::FromNarrow(version),
                Processor::String::FromNarrow(release), DependencyList{}));
            transaction_.AddPackage(owned_.back().get());
        }
    }
    // Lets a case write Init(SnapshotOnly()). That temporary, packages included, is destroyed at
    // the end of the statement, so whatever the installer needs in InstallModules or
    // GetStatusMessage must have been taken from it during Init.
    operator InstallTransaction&() { return transaction_; }

  private:
    // Declared before transaction_, because members are destroyed in reverse order: the
    // transaction goes first, while the descriptors it points to still exist.
    std::vector<std::unique_ptr<PackageDescr>> owned_;
    InstallTransaction transaction_;
};

// The two module packages have different releases on purpose. The blinkio set reports plain 1.0.5,
// while the fsguard set joins version and release to 2.1-7. The agent package belongs to no module
// set.
Transaction Both() {
    return Transaction{{"RestorviaAgent", "24.10.38801", "1"},
                       {"blinkio26_modules", "1.0.5", "1"},
                       {"fsguard", "2.1", "7"}};
}
Transaction SnapshotOnly() {
    return Transaction{{"RestorviaAgent", "24.10.38801", "1"}, {"blinkio26_modules", "1.0.5", "1"}};
}

// Neither the agent nor dkms is a module package, so Init makes no set and the later calls leave
// their outputs as they were. The kernel list does name the running release here, which shows that
// a matching list alone does not bring a set into being.
TEST(KernelModuleInstallerTest, WithoutModulePackagesNothingHappensAnywhere) {
    InChild([] {
        FakeTools fakes;
        UseMachine(fakes, kRelease, LV_USE_YUM_INSTALL);
        KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
        Transaction none{{"RestorviaAgent", "24.10.38801", "1"}, {"dkms", "3.0.3.3", "99"}};
        installer.Init(none);
        installer.InstallModules();
        std::vector<std::string> packages;
        installer.GetRequiredPackages(packages);
        std::string status;
        installer.GetStatusMessage(status);
        EXPECT_TRUE(packages.empty());
        EXPECT_EQ(status, "");
        // Even the depmod run of the load check must be absent when there is no set to check.
        EXPECT_EQ(fakes.Calls(), "");
        std::vector<std::string> missing;
        installer.GetNotInstalledSets(missing);
        EXPECT_TRUE(missing.empty());  // nothing was asked for
    });
}

// A list line must equal the whole release. A trailing blank breaks the match, while a CR before
// the line feed is dropped. In the third case the list matches and the weak install is forced, and
// the result is IsForceWeakInstall=0: the option takes effect only where no precompiled module
// exists, as in the fourth case.
TEST(KernelModuleInstallerTest, TheKernelListMarksPrecompiledSetsByExactLines) {
    const struct {
        std::string list;
        bool forceWeak;
        const char* logged;
    } cases[] = {
        {std::string("3.10.0-1160.el7.x86_64\n") + kRelease + "\n", false,
         "IsForceWeakInstall=0 IsBinary=1"},
        {std::string(kRelease) + " \n", false, "IsForceWeakInstall=0 IsBinary=0"},
        {std::string(kRelease) + "\r\n", true, "IsForceWeakInstall=0 IsBinary=1"},
        {"", true, "IsForceWeakInstall=1 IsBinary=0"},
    };
    for (const auto& c : cases) {
        InChild([&c] {
            FakeTools fakes;
            UseMachine(fakes, c.list, LV_USE_YUM_INSTALL);
            // Set inside the child, so the value ends with it and the next case starts from the
            // defaults.
            Options::ForceWeakBlinkio = c.forceWeak ? 1 : 0;
            LogCapture log;
            KernelModuleInstaller::Instance().Init(SnapshotOnly());
            EXPECT_NE(log.Text().find("KernelModuleHolder: Name=<blinkio26> Version=<1.0.5> " +
                                      std::string(c.logged) +
                                      " IsInstalled=0 IsChecked=0 IsSigned=0"),
                      std::string::npos)
                << log.Text();
            // The set holds two modules under one name: index 0 is blinkio26 and index 1 is
            // kestbd26. Install, check and sign results are kept for the set, not per module.
            EXPECT_NE(log.Text().find("KernelModuleHolder: blinkio26 modules[1]=<kestbd26>"),
                      std::string::npos);
        });
    }
}

// A set is looked up by its package name and not by its own name: blinkio26_modules is found and
// blinkio26 is not. The expected text speaks of a started module although the method asked is
// IsChecked, so a change of either wording shows up here.
TEST(KernelModuleInstallerTest, AnUnknownKeyRaisesTheStartedError) {
    InChild([] {
        FakeTools fakes;
        UseMachine(fakes, "", 0);
        KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
        installer.Init(SnapshotOnly());
        EXPECT_FALSE(installer.IsInstalled("blinkio26_modules"));
        try {
            installer.IsChecked("blinkio26");
            // Reached only when IsChecked returns normally. Without it a lookup that stopped
            // throwing would pass the case unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.Code(), 0x2E40002u);
            std::string text;
            Common::Utf16ToUtf8(text, error.Text().c_str());
            EXPECT_EQ(text, "Failed to check is kernel module started: 'blinkio26' not found");
            // The error records the function that raised it, so moving the lookup into a shared
            // helper would change this name and fail the case.
            EXPECT_STREQ(error.Record()->location.function, "IsChecked");
        }
    });
}

TEST(KernelModuleInstallerTest, VirtuozzoOnlyChecksAndSigns) {
    InChild([] {
        FakeTools fakes;
        UseMachine(fakes, "", LV_VIRTUOZZO | LV_USE_YUM_INSTALL, "virtuozzo");
        KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
        installer.Init(SnapshotOnly());
        // Asked before InstallModules: on this distribution Init already counts the set as
        // installed. InstallModules is then left with the load check and the signing, which is why
        // no build or package tool appears among the calls below.
        EXPECT_TRUE(installer.IsInstalled(kBlinkioSetKey));
        installer.InstallModules();
        EXPECT_TRUE(installer.IsChecked(kBlinkioSetKey));
        EXPECT_FALSE(installer.IsSigned(kBlinkioSetKey));  // no Secure Boot here
        EXPECT_EQ(GetSecureBootState(), kSecureBootOff);
        // The comparison is exact, so it fixes the order too. depmod has to come first because
        // modprobe resolves modules through the index depmod writes, and a single depmod run
        // serves both modules of the set.
        EXPECT_EQ(fakes.Calls(), "depmod -a\nmodprobe -n blinkio26\nmodprobe -n kestbd26\n");
        std::string status;
        installer.GetStatusMessage(status);
        // The set is unsigned, yet the text stays empty: a missing signature is reported only when
        // Secure Boot is on.
        EXPECT_EQ(status, "");
        std::vector<std::string> missing;
        installer.GetNotInstalledSets(missing);
        EXPECT_TRUE(missing.empty());
    });
}

TEST(KernelModuleInstallerTest, ThePrerequisiteCheckRunsOnceForBothSets) {
    InChild([] {
        FakeTools fakes;
        UseMachine(fakes, "", LV_USE_YUM_INSTALL);
        // The fsguard package in the transaction is not enough by itself. Without this option Init
        // makes no fsguard set, and the checks on kFsguardSetKey below would throw.
        Options::ForceFsguard = 1;
        LogCapture log;
        KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
        installer.Init(Both());
        // Two sets and two InstallModules calls give four occasions to run the prerequisite check.
        // The count of one below shows that the first outcome is remembered, a failed one
        // included.
        installer.InstallModules();  // no build directory for the release: the check fails
        installer.InstallModules();
        EXPECT_EQ(KmodTest::CountOf(log.Text(),
                                    "Checking required packages for installing Kernel Modules"),
                  1u);
        // The file-protection set's version joins the package's version and release.
        EXPECT_NE(log.Text().find("KernelModuleHolder: Name=<fsguard> Version=<2.1-7> "),
                  std::string::npos);
        EXPECT_FALSE(installer.IsInstalled(kBlinkioSetKey));
        EXPECT_FALSE(installer.IsInstalled(kFsguardSetKey));
        // The failed check stops both sets before the load check, so depmod and modprobe do not
        // run either.
        EXPECT_EQ(fakes.Calls(), "");
        // Both sets were asked for and neither is there: a failed install under --strict.
        std::vector<std::string> missing;
        installer.GetNotInstalledSets(missing);
        // The result holds set names, not package keys, with fsguard first although Both() adds
        // the blinkio package before it. The comparison is sensitive to that order.
        EXPECT_EQ(missing, (std::vector<std::string>{"fsguard", "blinkio26"}));
    });
}

// The rows differ in the header package and in the extras around it. The apt family asks for
// linux-headers and the yum family for kernel-devel, both followed by the release. With
// LV_NO_DKMS_CLOUD_LINUX, dkms takes the place of gcc and make, and bzip2 is dropped. With no
// family flag the header entry is an empty string that keeps its place.
TEST(KernelModuleInstallerTest, RequiredPackagesByFamily) {
    const struct {
        uint32_t flags;
        const char* release;
        std::vector<std::string> packages;
    } cases[] = {
        {LV_USE_APT_INSTALL, "6.1.0-18-amd64",
         {"gcc", "make", "linux-headers-6.1.0-18-amd64", "bzip2"}},
        {LV_USE_APT_INSTALL | LV_NO_DKMS_CLOUD_LINUX, "6.1.0-18-amd64",
         {"dkms", "linux-headers-6.1.0-18-amd64"}},
        {LV_USE_YUM_INSTALL, kRelease,
         {"gcc", "make", std::string("kernel-devel-") + kRelease, "elfutils-libelf-devel",
          "bzip2"}},
        {LV_USE_YUM_INSTALL, "4.14.0-1.el8.x86_64",
         {"gcc", "make", "kernel-devel-4.14.0-1.el8.x86_64", "bzip2"}},
        {0, "6.1.0-18-amd64", {"gcc", "make", "", "bzip2"}},
    };
    for (const auto& c : cases) {
        InChild([&c] {
            FakeTools fakes;
            UseMachine(fakes, "", c.flags);
            // Must follow UseMachine, which has just set kRelease as the running kernel; in the
            // other order each row would be tested with the same release.
            UseKernel(c.release);
            KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
            installer.Init(SnapshotOnly());
            // GetRequiredPackages appends to the caller's list. The entry put in beforehand has to
            // survive at the front, and expected is built the same way.
            std::vector<std::string> packages{"already"};
            installer.GetRequiredPackages(packages);
            std::vector<std::string> expected{"already"};
            expected.insert(expected.end(), c.packages.begin(), c.packages.end());
            EXPECT_EQ(packages, expected) << c.release;
        });
    }
    // mokutil only when it is missing and Secure Boot is on.
    UefiTest::EfivarfsTree tree;
    // The value byte 01 means that Secure Boot is on. The tree is made in the parent, and the
    // child only points its reads at it through tree.Use().
    tree.Put("SecureBoot", 6, UefiTest::Hex("01"));
    InChild([&tree] {
        FakeTools fakes;
        UseMachine(fakes, "", LV_USE_APT_INSTALL);
        UseKernel("6.1.0-18-amd64");
        tree.Use();
        KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
        // mokutil is not among the fakes, so it counts as missing as long as the machine running
        // the test has none on its path. Both module packages are in the transaction, yet each
        // requirement is listed once, with mokutil between the headers and bzip2.
        installer.Init(Both());
        std::vector<std::string> packages;
        installer.GetRequiredPackages(packages);
        EXPECT_EQ(packages, (std::vector<std::string>{"gcc", "make",
                                                      "linux-headers-6.1.0-18-amd64", "mokutil",
                                                      "bzip2"}));
    });
}

TEST(KernelModuleInstallerTest, TheStatusTexts) {
    // Not installed: both paragraphs of the snapshot set on a non-standard kernel.
    InChild([] {
        FakeTools fakes;
        UseMachine(fakes, "", LV_USE_YUM_INSTALL, "rhel7");
        KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
        // InstallModules is left out on purpose: the set keeps the not-installed state from Init,
        // and that is enough for the failure text. The second paragraph depends on the machine,
        // since rhel7 goes with a 3.10 kernel and kRelease is 4.18.
        installer.Init(SnapshotOnly());
        // The text is appended to what the caller passes in, so the prefix must still be there at
        // the start of the result.
        std::string status = "> ";
        installer.GetStatusMessage(status);
        EXPECT_EQ(status,
                  "> - failed to install the 'blinkio26' kernel module.\n"
                  "Operations with disk-level backups are not available.\nRefer to "
                  "https://kb.veltrano.com/content/56167 for more details.\n"
                  "Failed to compile the Blinkio kernel module. You might be using a non-standard "
                  "kernel.\n For more information on how to resolve this issue, see "
                  "https://kb.veltrano.com/content/59107.\n");
    });
    // Not loaded.
    InChild([] {
        FakeTools fakes;
        UseMachine(fakes, "", LV_VIRTUOZZO, "virtuozzo");
        // Replaces the plain modprobe from UseMachine. The module name is the second argument,
        // after -n. One unloadable module is enough to fail the set, and the message then names
        // the set blinkio26, not the module kestbd26.
        fakes.InstallInBin("modprobe", "[[ $2 == kestbd26 ]] && exit 1");
        KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
        installer.Init(SnapshotOnly());
        installer.InstallModules();
        std::string status;
        installer.GetStatusMessage(status);
        EXPECT_EQ(status, "- failed to load the 'blinkio26' kernel module.\n");
    });
    // Not signed, on an Oracle Linux UEK kernel.
    InChild([] {
        FakeTools fakes;
        UseMachine(fakes, "", LV_VIRTUOZZO, "virtuozzo");
        KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
        installer.Init(SnapshotOnly());
        installer.InstallModules();
        // Set after InstallModules, so the signing step has already passed with Secure Boot off
        // and left the set unsigned. The status text is made when it is asked for and combines
        // that flag with the state set here.
        SetSecureBootState(kSecureBootOracleUek);
        std::string status;
        installer.GetStatusMessage(status);
        EXPECT_EQ(status,
                  "- failed to sign the 'blinkio26' kernel module.\n"
                  "The secure boot mode has been detected on the system.\nTo complete the "
                  "installation, sign the kernel modules with your certificates. Refer to  "
                  "https://kb.veltrano.com/content/60453 for more details.\n");
    });
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Answers the package query with yes for whatever name is asked, so that the prerequisites count
// as present and no package has to be installed in the case.
bool Installed(const std::string&) { return true; }

// The container's stand-in packages, loaded as the setup program loads them, in an install
// transaction of all of them. The kernel lists come from the container too.
class ContainerTransaction {
  public:
    ContainerTransaction() : manager_(std::make_shared<PackageManager>()) {
        Options::PackagesBundle = AGENTPAYLOAD_PATH;
        SetDataFileExtractor(nullptr);
        const std::unique_ptr<i_dir> bundle(OpenBundleArchive(AGENTPAYLOAD_PATH, false));
        if (bundle == nullptr || !manager_->LoadRpmFiles(*bundle)) {
            // ADD_FAILURE and a return are used because the ASSERT macros return from the
            // enclosing function with a void expression, which a constructor does not allow.
            ADD_FAILURE() << "cannot load the packages of " << AGENTPAYLOAD_PATH;
            return;
        }
        transaction_ = std::make_unique<InstallTransaction>(manager_, nullptr);
        // The transaction gets raw pointers to packages the manager loaded, so the manager has to
        // stay alive as long as the transaction is in use.
        for (PackageImpl* package : manager_->packages) transaction_->AddPackage(package);
    }
    operator InstallTransaction&() { return *transaction_; }

  private:
    // Comes before transaction_ so that it is destroyed after it.
    std::shared_ptr<PackageManager> manager_;
    std::unique_ptr<InstallTransaction> transaction_;
};

// Where the container's packages come from: the running kernel, a temporary root of the test's.
void UseContainerMachine(const std::string& release, uint32_t flags) {
    // Unlike UseMachine this sets up no fakes and no kernel list: ContainerTransaction resets the
    // extractor, and a case that needs fake tools installs them itself. It has to run before Init,
    // which compares the release with the lists.
    UseKernel(release);
    UseDistro("rhel7", flags);
    SetTempRoot(gTempRoot.Path().c_str());
    Options::Auto = 1;
}

TEST(KernelModuleInstallerContainerTest, HoldersOfTheContainersPackagesAndKernelLists) {
    // A kernel both lists name: precompiled modules win over the forced weak install.
    KmodTest::InChild([] {
        UseContainerMachine("3.10.0-123.el7.x86_64", LV_USE_YUM_INSTALL);
        Options::ForceFsguard = 1;
        Options::ForceWeakBlinkio = 1;
        LogCapture log;
        ContainerTransaction transaction;
        KernelModuleInstaller::Instance().Init(transaction);
        // Each line must occur exactly once, which also catches a set that is created twice. The
        // versions show both forms again: 1.1-1538 with the release for fsguard, 0.8.42 without it
        // for blinkio26.
        for (const char* line :
             {"KernelModuleHolder: Name=<fsguard> Version=<1.1-1538> IsForceWeakInstall=0 "
              "IsBinary=1 IsInstalled=0 IsChecked=0 IsSigned=0",
              "KernelModuleHolder: fsguard modules[0]=<fsguard>",
              "KernelModuleHolder: Name=<blinkio26> Version=<0.8.42> IsForceWeakInstall=0 "
              "IsBinary=1 IsInstalled=0 IsChecked=0 IsSigned=0",
              "KernelModuleHolder: blinkio26 modules[0]=<blinkio26>",
              "KernelModuleHolder: blinkio26 modules[1]=<kestbd26>"})
            EXPECT_EQ(KmodTest::CountOf(log.Text(), line), 1u) << line << "\n" << log.Text();
    });
    // A kernel no list names; without the file-protection decision only the snapshot set.
    KmodTest::InChild([] {
        UseContainerMachine("6.1.0-18-amd64", LV_USE_APT_INSTALL);
        Options::ForceWeakBlinkio = 1;
        LogCapture log;
        ContainerTransaction transaction;
        KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
        installer.Init(transaction);
        EXPECT_NE(log.Text().find("Name=<blinkio26> Version=<0.8.42> IsForceWeakInstall=1 "
                                  "IsBinary=0"),
                  std::string::npos)
            << log.Text();
        EXPECT_EQ(log.Text().find("Name=<fsguard>"), std::string::npos);
        // The container does hold an fsguard package, but without ForceFsguard no set is made for
        // it, and a key without a set raises an error instead of answering false.
        EXPECT_THROW(installer.IsInstalled(kFsguardSetKey), Common::Error);
    });
}

// Both DKMS installs fail (a dkms that always fails): the prerequisites are checked once and the
// weak-modules answer, given once, serves both sets.
TEST(KernelModuleInstallerContainerSandboxTest, FailingBuildsAskOnceEach) {
    // The fakes below go to the real system paths of dkms and weak-modules, so the case must not
    // go on outside the sandbox.
    ASSERT_TRUE(KmodTest::InSandbox());
    FakeTools fakes;
    fakes.Install("/usr/sbin/dkms", "echo 'Error! Bad return status for module build'; exit 10");
    fakes.Install("/sbin/weak-modules", "exit 1");
    KmodTest::InChild([&fakes] {
        UseContainerMachine("6.1.0-18-amd64", LV_USE_APT_INSTALL);
        Options::ForceFsguard = 1;
        Options::SkipPrereqCheck = 1;
        SetRequiredPackageInstallers({nullptr, nullptr, Installed, nullptr});
        fakes.PrependBinToPath();
        fakes.InstallInBin("depmod");
        fakes.InstallInBin("modprobe");
        // A table that lists neither blinkio26 nor kestbd26, so the install finds no old module to
        // unload and the host's own table plays no part.
        KmodTest::UseModuleTable(fakes.Dir() + "/modules", "nf_tables 258048 0 - Live 0x0\n");
        LogCapture log;
        ContainerTransaction transaction;
        KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
        installer.Init(transaction);
        installer.InstallModules();
        const std::string text = log.Text();
        EXPECT_EQ(KmodTest::CountOf(text, "Checking required packages for installing Kernel Modules"),
                  1u)
            << text;
        // Reaching weak-modules shows that a failed dkms install is followed by a second attempt
        // that way. The fake weak-modules fails too, which leaves both sets uninstalled. One line
        // per set means the attempt is not repeated.
        EXPECT_EQ(KmodTest::CountOf(text, "Installing Kernel Module fsguard 1.1-1538 via Weak-Modules"),
                  1u)
            << text;
        EXPECT_EQ(KmodTest::CountOf(text, "Installing Kernel Module blinkio26 0.8.42 via Weak-Modules"),
                  1u)
            << text;
        EXPECT_FALSE(installer.IsInstalled(kFsguardSetKey));
        EXPECT_FALSE(installer.IsInstalled(kBlinkioSetKey));
        std::string status;
        installer.GetStatusMessage(status);
        // Position 0 is required: the fsguard paragraph opens the text and the blinkio26 one comes
        // somewhere after it.
        EXPECT_EQ(status.find("- failed to install the 'fsguard' kernel module.\n"), 0u) << status;
        EXPECT_NE(status.find("- failed to install the 'blinkio26' kernel module.\n"),
                  std::string::npos);
    });
    // Each set went to dkms for its own module.
    const std::string calls = fakes.Calls();
    // The fakes were made in the parent, so the calls recorded in the child can still be read here
    // after it has ended.
    EXPECT_NE(calls.find("dkms install -m fsguard -v 1.1-1538"), std::string::npos) << calls;
    EXPECT_NE(calls.find("dkms install -m blinkio26 -v 0.8.42"), std::string::npos) << calls;
}

// The whole route on the real dkms, in the sandbox, for the container's snapshot package: the
// test package of the two snapshot modules (at that package's version) is built, installed,
// found loadable by the real depmod and modprobe (the running release's module tree is the
// headers' one) and, under Secure Boot, signed.
class RealInstallSandboxTest : public ::testing::Test {
  protected:
    static constexpr char kVersion[] = "0.8.42";
    void SetUp() override {
        ASSERT_TRUE(KmodTest::InSandbox());
        ASSERT_TRUE(Common::try_load("libcrypto.so.3"));
        release_ = KmodTest::HeadersRelease();
        ASSERT_FALSE(release_.empty());
        KmodTest::AddTestDkmsPackage(fakes_, release_, kVersion);
        UnameRecord running;
        ASSERT_TRUE(ReadUname(running));
        // depmod without a release argument works on the running kernel's directory, while the
        // module is built for the release of the installed headers. The link joins the two. It is
        // made only if nothing stands there, since TearDown leaves it in place for the next test.
        if (running.release != release_ && !fs::exists("/lib/modules/" + running.release))
            fs::create_directory_symlink("/lib/modules/" + release_,
                                         "/lib/modules/" + running.release);
    }
    void TearDown() override {
        // The package and this directory lie outside the scratch directories, so they would
        // otherwise carry over into the next test of the fixture.
        KmodTest::RemoveTestDkmsPackage(kVersion);
        fs::remove_all("/var/lib/sb");
    }
    // Installs the snapshot set; the installer's flags and status text.
    void Install(bool secureBoot, bool& installed, bool& checked, bool& isSigned,
                 std::string& status) {
        TestSupport::ScratchDir dir;
        // The installer runs in a child whose memory is lost to the parent, so the results travel
        // through this file. Its directory is made in the parent and therefore still exists when
        // the file is read.
        const std::string out = dir.Path() + "/flags";
        FakeTools mokutil;
        if (secureBoot)
            mokutil.Install("/usr/local/sbin/mokutil",
                            "case $1 in --sb-state) echo 'SecureBoot enabled';; "
                            "--test-key) echo 'not enrolled';; --import) " +
                                importAnswer_ + ";; esac");
        KmodTest::InChild([&] {
            UseContainerMachine(release_, LV_USE_APT_INSTALL);
            // Replaces the rhel7 that UseContainerMachine has just set; the real build runs as an
            // apt system.
            UseDistro("deb", LV_USE_APT_INSTALL);
            SetRequiredPackageInstallers({nullptr, nullptr, Installed, nullptr});
            KmodTest::UseModuleTable(fakes_.Dir() + "/modules", "nf_tables 258048 0 - Live 0x0\n");
            LogCapture log;
            ContainerTransaction transaction;
            KernelModuleInstaller& installer = KernelModuleInstaller::Instance();
            installer.Init(transaction);
            installer.InstallModules();
            if (!installer.IsChecked(kBlinkioSetKey)) ADD_FAILURE() << log.Text();
            // A missing signature is unexpected only if the key import was set to succeed. With
            // importAnswer_ filled in, the caller wants the set unsigned and checks that itself.
            if (secureBoot && importAnswer_.empty() && !installer.IsSigned(kBlinkioSetKey))
                ADD_FAILURE() << log.Text();
            std::string text;
            installer.GetStatusMessage(text);
            // Each warning is preceded by the byte 0x1f, which the status texts do not contain, so
            // the parent can tell the two apart.
            for (const std::string& warning : FileReport::Instance().Warnings())
                text += "\x1f" + warning;
            // Three digits for installed, checked and signed, then the text. A signed set without
            // complaints gives just 111; one left unsigned gives 110, the status text, 0x1f and
            // the warning.
            KmodTest::WriteText(out, std::string(installer.IsInstalled(kBlinkioSetKey) ? "1" : "0") +
                                         (installer.IsChecked(kBlinkioSetKey) ? "1" : "0") +
                                         (installer.IsSigned(kBlinkioSetKey) ? "1" : "0") + text);
        });
        const std::string flags = KmodTest::ReadText(out);
        // A child that ended early leaves too little in the file. The check stops here before the
        // three digits are read.
        ASSERT_GE(flags.size(), 3u);
        installed = flags[0] == '1';
        checked = flags[1] == '1';
        isSigned = flags[2] == '1';
        status = flags.substr(3);
        const size_t warnings = status.find('\x1f');
        // Cuts at the first separator only. A second warning would stay in warnings_ together with
        // its 0x1f, so the exact comparisons in the tests also prove that there was no more than
        // one.
        warnings_ = warnings == std::string::npos ? "" : status.substr(warnings + 1);
        status = status.substr(0, warnings);
    }
    std::string release_;
    // What the fake mokutil does for --import; empty: it succeeds.
    std::string importAnswer_;
    std::string warnings_;
    FakeTools fakes_;
};

TEST_F(RealInstallSandboxTest, BuiltCheckedAndSignedUnderSecureBoot) {
    // isSigned starts as true and the other two as false, the opposite of what the first run
    // should give, so a value that Install did not write cannot pass for a result.
    bool installed = false, checked = false, isSigned = true;
    std::string status;
    Install(false, installed, checked, isSigned, status);
    EXPECT_TRUE(installed);
    EXPECT_TRUE(checked);
    EXPECT_FALSE(isSigned);
    EXPECT_EQ(status, "");

    // Runs on top of the first install, which TearDown has not yet removed: a set already in place
    // must still get its signature once Secure Boot is on.
    Install(true, installed, checked, isSigned, status);
    EXPECT_TRUE(installed);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(isSigned);
    std::string module;
    // Matching the start of the file name also accepts a compressed module such as
    // blinkio26.ko.xz. The signer is then read from the installed file itself, independently of
    // the installer's own flag.
    for (const auto& entry : fs::recursive_directory_iterator("/lib/modules/" + release_ + "/updates"))
        if (entry.path().filename().string().rfind("blinkio26.ko", 0) == 0) module = entry.path();
    ASSERT_FALSE(module.empty());
    EXPECT_EQ(TestSupport::ShellOutput("modinfo -F signer " + module), "Kernel Modules' MOK key\n");
    EXPECT_EQ(warnings_, "");
}

// A set that Secure Boot would not load is told in the report, so --strict fails on it.
TEST_F(RealInstallSandboxTest, ASetLeftUnsignedUnderSecureBootIsAWarning) {
    // Makes the fake mokutil refuse the key import. The module is built and installed all the
    // same, so only the signed flag, the status text and the warning tell of the failure.
    importAnswer_ = "exit 1";
    bool installed = false, checked = false, isSigned = true;
    std::string status;
    Install(true, installed, checked, isSigned, status);
    EXPECT_TRUE(installed);
    EXPECT_FALSE(isSigned);
    EXPECT_NE(status.find("- failed to sign the 'blinkio26' kernel module.\n"), std::string::npos)
        << status;
    EXPECT_EQ(
        warnings_,
        "The kernel module set blinkio26 was not signed, so it does not load while Secure Boot "
        "is on.")
        << status;
}

}  // namespace
