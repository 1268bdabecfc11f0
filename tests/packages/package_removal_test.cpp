// Package removal with Debian's real rpm on the program's own database, in the sandbox (rpm,
// the registry below /etc and the brand directory are the real ones there): the packages are
// rpmbuild-made, recorded into the database with rpm itself, and removed through the rpm method.
// Where a case needs the system's database, rpm's database of the test's HOME stands in for it.
// Each case runs in a child, since the method's choices are made once per process.
#include "packages/package_removal.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packages/install_method_rpm.h"
#include "packages/install_transaction.h"
#include "packages/package_rpm.h"
#include "packages_test_support.h"
#include "registry/helpers.h"
#include "setup/command_line_options.h"
#include "setup/distro_detection.h"
#include "setup/log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "transaction_fakes.h"

namespace PackagesTest {
namespace {

using Common::QuoteShellArgument;

const std::string kOwnDb = "/var/lib/Veltrano/.rpmdb";
const std::string kUninstallDir = "/usr/lib/Veltrano/Restorvia/uninstall";

std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
}

bool Exists(const std::string& path) {
    return RegistryTest::Status(path).st_ino != 0;
}

class PackageRemovalTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TestSupport::ScratchDir("removal-packages");
        const std::string command =
            std::string(MAKE_PACKAGES) + " " + REMOVAL_SPECS + " " + dir_->Path() + "/rpms";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // Two packages named dkms, each in a directory of its own.
        for (const char* build : {"product", "distribution"}) {
            const std::string dkms = std::string(MAKE_PACKAGES) + " " + DKMS_SPECS + "/" + build +
                                     " " + dir_->Path() + "/dkms-" + build;
            ASSERT_EQ(std::system(dkms.c_str()), 0);
        }
        setenv("HOME", dir_->Path().c_str(), 1);  // rpm reads no one's ~/.rpmmacros
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
            << "installs packages and writes /etc: run it in the sandbox";
        ::umask(022);
        Sh("rm -rf /var/lib/Veltrano /usr/lib/Veltrano /etc/Veltrano");
        Archive("");
    }

    static std::string File(const std::string& name) {
        return dir_->Path() + "/rpms/" + name + ".rpm";
    }
    // Records the packages into the own database with rpm itself, as an install would have.
    static void Record(const std::vector<std::string>& names) {
        std::string files;
        for (const std::string& name : names) files += " " + QuoteShellArgument(File(name));
        Sh("mkdir -p " + kOwnDb + " && rpm -i --force-debian --nodeps --dbpath " + kOwnDb + files);
    }
    static std::string Installed() {
        return Sh("rpm -qa --dbpath " + kOwnDb + " --queryformat '%{NAME} ' | tr ' ' '\\n' | sort | "
                  "tr '\\n' ' '");
    }
    // The program's archive: a distribution table when one is given.
    void Archive(const std::string& distributions) {
        std::map<std::string, std::string> members = {
            {"resource.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource/>\n"}};
        if (!distributions.empty()) members["def_config"] = distributions;
        archive_ = MakeArchive(scratch_.Path() + "/archive" + std::to_string(archives_++), members);
    }
    // The built dkms of the product or of the distribution.
    static std::string DkmsFile(const std::string& build) {
        return dir_->Path() + "/dkms-" + build + "/dkms.rpm";
    }
    // A product package over a copy of the built file, which the package deletes.
    PackageImpl* Load(PackageManager& manager, const std::string& name) {
        return LoadFile(manager, File(name));
    }
    PackageImpl* LoadFile(PackageManager& manager, const std::string& file) {
        const std::string copy = scratch_.Path() + "/" + std::to_string(copies_++) +
                                 std::filesystem::path(file).filename().string();
        std::filesystem::copy_file(file, copy);
        manager.packages.push_back(new PackageRPM(copy));
        return manager.packages.back();
    }
    // Runs the body in a child with the archive and a log capture; the log's messages.
    std::vector<std::string> InChild(const std::function<void()>& body) {
        const std::string out = scratch_.Path() + "/log.txt";
        TestSupport::ExpectCleanChild([&] {
            alarm(120);  // a hanging rpm run fails the case instead of the whole suite
            SetupTest::LogCapture log;
            UseArchive(archive_);
            body();
            RegistryTest::WriteFile(out, log.Text());
        });
        std::vector<std::string> lines;
        const std::string text = RegistryTest::ReadFile(out);
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    // Places a custom file's target, as the install did, and registers it.
    static void PlaceCustomFile(InstallTransaction& transaction, const std::string& dir,
                                const std::string& name) {
        Sh("mkdir -p " + dir + " && touch " + dir + "/" + name);
        transaction.AddCustomFile(std::make_unique<CustomFile>(S(dir), S(name)));
    }
    static void AgentSubkey(const std::u16string& name, const std::u16string& value,
                            const std::u16string& text) {
        ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE,
                                               std::u16string(kAgentInfoKey) + u"\\" + name, value,
                                               Common::TString(text))
                        .IsSuccess());
    }
    static bool HasAgentSubkey(const std::u16string& name) {
        std::unique_ptr<Common::RegKey> key;
        return Common::OpenRegistryKey(Common::HKEY_LOCAL_MACHINE,
                                       std::u16string(kAgentInfoKey) + u"\\" + name, key)
            .IsSuccess();
    }

    static TestSupport::ScratchDir* dir_;
    TestSupport::ScratchDir scratch_{"removal"};
    std::string archive_;
    int archives_ = 0;
    int copies_ = 0;
};
TestSupport::ScratchDir* PackageRemovalTest::dir_ = nullptr;

TEST_F(PackageRemovalTest, DependentsGoFirstWithTheirAgentKeyThenTheFilesDeepestFirst) {
    Record({"RemApp", "RemLib"});
    // The summary stands in the second subkey's "DisplayName" only; the first holds it in
    // another value.
    AgentSubkey(u"Alpha", u"DisplayName", u"Veltrano Other Component");
    AgentSubkey(u"Alpha", u"Description", u"Removal test application");
    AgentSubkey(u"Beta", u"DisplayName", u"Restorvia Agent: Removal test application (x64)");
    AgentSubkey(u"Gamma", u"DisplayName", u"Removal test app");
    const std::vector<std::string> log = InChild([&] {
        auto manager = std::make_shared<PackageManager>();
        PackageImpl* app = Load(*manager, "RemApp");
        // As read back from the uninstall records: no summary.
        manager->packages.push_back(
            CreatePackageDescr(*ParseXml("<package name=\"RemLib\" version=\"1.0\" "
                                         "release=\"1\"/>"))
                .release());
        PackageImpl* lib = manager->packages.back();
        InstallTransaction transaction(manager, std::make_shared<InstallMethodRPM>());
        transaction.AddPackage(lib);
        transaction.AddPackage(app);
        transaction.SortByDependencies();
        PlaceCustomFile(transaction, kUninstallDir, "uninstall.xml");
        PlaceCustomFile(transaction, kUninstallDir + "/lib", "libssl.so.3");
        PlaceCustomFile(transaction, kUninstallDir, "uninstall-bin");
        PlaceCustomFile(transaction, kUninstallDir + "/lib", "libcrypto.so.3");
        // A directory that someone else also uses stays.
        PlaceCustomFile(transaction, "/usr/lib/Veltrano/Restorvia/shared", "mine");
        Sh("touch /usr/lib/Veltrano/Restorvia/shared/theirs");
        RecordingProgress progress;
        transaction.SetProgress(&progress);
        transaction.RemoveInstallListPackages();
        EXPECT_EQ(progress.events,
                  (std::vector<std::string>{"start 0 RemApp-1.0-1 / Removal test application",
                                            "start 0 RemLib-1.0-1 / "}));
        EXPECT_TRUE(app->processed && lib->processed);
        EXPECT_FALSE(Exists(kUninstallDir)) << "the subdirectory went before its parent";
        EXPECT_TRUE(Exists("/usr/lib/Veltrano/Restorvia/shared/theirs"));
        EXPECT_FALSE(Exists("/usr/lib/Veltrano/Restorvia/shared/mine"));

        // Again: no package twice and no registry line, but the files once more.
        PlaceCustomFile(transaction, kUninstallDir, "uninstall.xml");
        SetupLog::Info("second pass");
        transaction.RemoveInstallListPackages();
        EXPECT_FALSE(Exists(kUninstallDir));
    });
    EXPECT_EQ(Installed(), "");
    EXPECT_TRUE(HasAgentSubkey(u"Alpha"));
    EXPECT_FALSE(HasAgentSubkey(u"Beta"));
    EXPECT_TRUE(HasAgentSubkey(u"Gamma"));

    const std::vector<std::string> removals = LinesWith(log, "Running 'rpm -e");
    ASSERT_EQ(removals.size(), 2u);
    EXPECT_NE(removals[0].find("'RemApp-1.0-1'"), std::string::npos) << removals[0];
    EXPECT_NE(removals[1].find("'RemLib-1.0-1'"), std::string::npos) << removals[1];
    EXPECT_EQ(LinesWith(log, "Delete agent registry key successful: ").size(), 1u);
    EXPECT_EQ(LinesWith(log, "Agent registry key is not found: ").size(), 1u);
    const std::string expected[] = {
        "Delete agent registry key successful: "
        "SOFTWARE\\Veltrano\\Restorvia\\Settings\\MachineManager\\AgentInfo\\Beta",
        "Agent registry key is not found: "};
    for (const std::string& line : expected) {
        bool seen = false;
        for (const std::string& logged : log)
            seen = seen || (logged.size() >= line.size() &&
                            logged.compare(logged.size() - line.size(), line.size(), line) == 0);
        EXPECT_TRUE(seen) << line;
    }
    const auto second = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("second pass") != std::string::npos;
    });
    ASSERT_NE(second, log.end());
    EXPECT_EQ(std::count_if(second, log.end(),
                            [](const std::string& line) {
                                return line.find("rpm -e") != std::string::npos ||
                                       line.find("registry") != std::string::npos;
                            }),
              0);
}

TEST_F(PackageRemovalTest, FailedSharedPackageIsLoggedAndAnotherFailureStopsThePass) {
    SystemDkms(false);
    Record({"dkms", "RemStuck", "RemLib"});
    const std::vector<std::string> log = InChild([&] {
        auto manager = std::make_shared<PackageManager>();
        InstallTransaction transaction(manager, std::make_shared<InstallMethodRPM>());
        for (const char* name : {"dkms", "RemStuck", "RemLib"})
            transaction.AddPackage(Load(*manager, name));
        PlaceCustomFile(transaction, kUninstallDir, "uninstall.xml");
        EXPECT_TRUE(IsSharedPackage(*manager->packages[0]));
        EXPECT_FALSE(IsSharedPackage(*manager->packages[1]));
        std::string rpmOutput = "<not thrown>";
        try {
            transaction.RemoveInstallListPackages();
        } catch (const TransactionError& error) {
            rpmOutput.clear();
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, error.Stream())) > 0)
                rpmOutput.append(buffer, n);
            std::fclose(error.Stream());
        }
        EXPECT_NE(rpmOutput.find("pre-uninstall of RemStuck refuses"), std::string::npos)
            << rpmOutput;
        EXPECT_TRUE(Exists(kUninstallDir + "/uninstall.xml")) << "no custom file after a failure";
        EXPECT_FALSE(manager->packages[0]->processed);
    });
    EXPECT_EQ(Installed(), "RemLib RemStuck dkms ");
    bool logged = false;
    for (const std::string& line : log)
        logged = logged || line.ends_with("Removal of shared package 'dkms-1.0-1' is skipped: .");
    EXPECT_TRUE(logged);
    EXPECT_EQ(LinesWith(log, "Running 'rpm -e").size(), 2u);
}

// Where dpkg has a dkms of its own the product's recorded dkms is never removed: rpm would take
// the system's /usr/sbin/dkms with it. The requirement counts as met; without dpkg's package
// it does not, and the product's shared package is the product's again.
TEST_F(PackageRemovalTest, TheSystemsOwnDkmsStays) {
    SystemDkms(true);
    const std::string before = Sh("dpkg -V dkms; md5sum /usr/sbin/dkms");
    Record({"RemLib"});
    // The product's record of dkms, as an earlier install left it: the own database knows it,
    // and the files stay the system's.
    Sh("rpm -i --force-debian --nodeps --justdb --dbpath " + kOwnDb + " " +
       QuoteShellArgument(File("dkms")));
    std::vector<std::string> log = InChild([&] {
        auto manager = std::make_shared<PackageManager>();
        auto method = std::make_shared<InstallMethodRPM>();
        ASSERT_TRUE(UseOwnRpmDb());
        InstallTransaction transaction(manager, method);
        for (const char* name : {"dkms", "RemLib"}) transaction.AddPackage(Load(*manager, name));
        EXPECT_TRUE(SystemOwnsSharedPackage(*manager->packages[0]));
        EXPECT_FALSE(SystemOwnsSharedPackage(*manager->packages[1]));
        EXPECT_TRUE(method->IsInstalled("dkms"));
        transaction.RemoveInstallListPackages();
        EXPECT_TRUE(manager->packages[0]->processed);
    });
    EXPECT_EQ(Installed(), "dkms ");
    EXPECT_TRUE(LinesWith(log, "'dkms-1.0-1'").empty());
    EXPECT_EQ(LinesWith(log, "Running 'rpm -e").size(), 1u);
    EXPECT_EQ(LinesWith(log, "The system's own package 'dkms' stays installed").size(), 1u);
    EXPECT_EQ(Sh("dpkg -V dkms; md5sum /usr/sbin/dkms"), before);

    SystemDkms(false);
    log = InChild([&] {
        auto manager = std::make_shared<PackageManager>();
        auto method = std::make_shared<InstallMethodRPM>();
        EXPECT_FALSE(SystemOwnsSharedPackage(*Load(*manager, "dkms")));
        EXPECT_TRUE(method->IsInstalled("dkms"));  // the product's record in the own database
    });
}

// Where the system's rpm database is the product's too (the RPM family), an installed dkms is the
// product's only when it is the copy the product put there: by vendor for a package file, by
// version and release for a package known only from the uninstall records. A distribution's
// dkms that the admin put in after the install stays with its files; the product's goes.
TEST_F(PackageRemovalTest, OnTheSystemsDatabaseOnlyTheProductsDkmsGoes) {
    struct Case {
        const char* installed;  // the build in the system's database
        bool recorded;          // the product's dkms as the uninstall records know it
        bool removed;
    };
    const Case cases[] = {
        {"product", true, true},
        {"distribution", true, false},
        {"product", false, true},
        {"distribution", false, false},
    };
    const std::string systemDb = dir_->Path() + "/.rpmdb";  // rpm's database of this HOME
    const std::string state =
        "rpm -q --qf '%{VENDOR} %{VERSION}-%{RELEASE}\\n' dkms; rpm -V dkms; md5sum /usr/sbin/dkms";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.installed) + (c.recorded ? " / recorded" : " / package file"));
        SystemDkms(false);
        Sh("rm -rf " + QuoteShellArgument(systemDb) + " /usr/sbin/dkms");
        Sh("rpm -i --force-debian --nodeps " + QuoteShellArgument(DkmsFile(c.installed)));
        const std::string before = Sh(state);
        const std::vector<std::string> log = InChild([&] {
            Options::ForceSystemRpmDb = 1;
            auto manager = std::make_shared<PackageManager>();
            auto method = std::make_shared<InstallMethodRPM>();
            ASSERT_FALSE(UseOwnRpmDb());
            PackageImpl* dkms = nullptr;
            if (c.recorded) {
                manager->packages.push_back(
                    CreatePackageDescr(*ParseXml("<package name=\"dkms\" version=\"3.0.3.3\" "
                                                 "release=\"99\"/>"))
                        .release());
                dkms = manager->packages.back();
            } else {
                dkms = LoadFile(*manager, DkmsFile("product"));
            }
            EXPECT_EQ(SystemOwnsSharedPackage(*dkms), !c.removed);
            InstallTransaction transaction(manager, method);
            transaction.AddPackage(dkms);
            transaction.RemoveInstallListPackages();
            EXPECT_TRUE(dkms->processed);
        });
        const std::vector<std::string> removals = LinesWith(log, "Running 'rpm -e");
        EXPECT_EQ(LinesWith(log, "The system's own package 'dkms' stays installed").size(),
                  c.removed ? 0u : 1u);
        EXPECT_TRUE(LinesWith(log, "Removal of shared package").empty());
        if (c.removed) {
            ASSERT_EQ(removals.size(), 1u);
            EXPECT_NE(removals[0].find("'dkms-3.0.3.3-99'"), std::string::npos) << removals[0];
            EXPECT_EQ(ShLine("rpm -q dkms || true"), "package dkms is not installed");
            EXPECT_FALSE(Exists("/usr/sbin/dkms"));
        } else {
            EXPECT_TRUE(removals.empty());
            EXPECT_EQ(Sh(state), before);
        }
    }
    Sh("rm -rf " + QuoteShellArgument(systemDb) + " /usr/sbin/dkms");
}

// dpkg's dkms left in a state: "none" purges it; "installed", "unpacked" (unpacked only),
// "half-configured" (its postinst fails) and "config-files" (removed, its conffile kept) come
// from a stand-in package with a conffile, whose /usr/sbin/dkms prints "dkms-1".
void DpkgDkms(const std::string& state) {
    Sh("dpkg --purge --force-all dkms >/dev/null 2>&1; rm -f /usr/sbin/dkms; true");
    if (state == "none") return;
    const std::string postinst = state == "half-configured" ? "exit 1" : "exit 0";
    const std::string install = state == "unpacked" ? "dpkg --unpack" : "dpkg -i";
    Sh("d=$(mktemp -d) && mkdir -p $d/DEBIAN $d/usr/sbin $d/etc/dkms && "
       "printf '#!/bin/sh\\necho dkms-1\\n' >$d/usr/sbin/dkms && chmod 755 $d/usr/sbin/dkms && "
       "echo keep >$d/etc/dkms/framework.conf && echo /etc/dkms/framework.conf >$d/DEBIAN/conffiles && "
       "printf '#!/bin/sh\\n" + postinst + "\\n' >$d/DEBIAN/postinst && chmod 755 $d/DEBIAN/postinst && "
       "printf 'Package: dkms\\nVersion: 1\\nArchitecture: all\\nMaintainer: Tests <root@localhost>\\n"
       "Description: stand-in\\n' >$d/DEBIAN/control && "
       "dpkg-deb --build --root-owner-group $d $d.deb >/dev/null && " + install +
       " $d.deb >/dev/null 2>&1; rm -rf $d $d.deb; true");
    if (state == "config-files") Sh("dpkg -r dkms >/dev/null 2>&1; true");
    ASSERT_EQ(Sh("dpkg-query -W -f='${db:Status-Status}' dkms"), state);
}

// dpkg's dkms is the system's in every state that leaves its files: one whose postinst failed
// is neither installed over nor removed, and meets the product's requirement of dkms. Only a
// package dpkg has removed (its conffiles kept) or never had leaves the place to the product.
TEST_F(PackageRemovalTest, DpkgsDkmsIsTheSystemsInEveryStateThatKeepsItsFiles) {
    struct Case {
        const char* state;
        bool systems;
    };
    const Case cases[] = {
        {"installed", true},      {"half-configured", true}, {"unpacked", true},
        {"config-files", false},  {"none", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        Sh("rm -rf " + kOwnDb);
        Record({"RemLib"});
        DpkgDkms(c.state);
        const std::string before = Sh("md5sum /usr/sbin/dkms 2>&1; ls /etc/dkms 2>&1; true");
        const std::vector<std::string> log = InChild([&] {
            auto manager = std::make_shared<PackageManager>();
            auto method = std::make_shared<InstallMethodRPM>();
            ASSERT_TRUE(UseOwnRpmDb());
            PackageImpl* dkms = LoadFile(*manager, DkmsFile("product"));
            EXPECT_EQ(DpkgHasInstalled("dkms"), c.systems);
            EXPECT_EQ(SystemOwnsSharedPackage(*dkms), c.systems);
            EXPECT_EQ(method->IsInstalled("dkms"), c.systems);
            InstallTransaction transaction(manager, method);
            transaction.AddPackage(dkms);
            transaction.ExcludeSystemOwnedPackages();
            EXPECT_EQ(transaction.InstallList().packages.size(), c.systems ? 0u : 1u);
            // The uninstall of an install that recorded dkms: the system's stays untouched.
            InstallTransaction removal(manager, method);
            removal.AddPackage(dkms);
            removal.RemoveInstallListPackages();
        });
        EXPECT_EQ(LinesWith(log, "The system's own package 'dkms' stays installed").size(),
                  c.systems ? 1u : 0u);
        if (c.systems) {
            EXPECT_TRUE(LinesWith(log, "Running 'rpm -e").empty());
        }
        EXPECT_EQ(Sh("md5sum /usr/sbin/dkms 2>&1; ls /etc/dkms 2>&1; true"), before);
    }
    DpkgDkms("none");
}

// A /usr/sbin/dkms that no package of either database holds (built from source) is the
// system's on both families: the product's dkms neither goes over it nor takes it away. Once
// the product's own copy is in the database in use, the file is that copy's.
TEST_F(PackageRemovalTest, AnUnownedDkmsFileIsTheSystems) {
    const std::string systemDb = dir_->Path() + "/.rpmdb";  // rpm's database of this HOME
    struct Case {
        const char* name;
        bool ownDb;
        bool file;
        bool productsCopyRecorded;
        bool systems;
    };
    const Case cases[] = {
        {"own database, unowned file", true, true, false, true},
        {"own database, no file", true, false, false, false},
        {"own database, the product's copy", true, true, true, false},
        {"system database, unowned file", false, true, false, true},
        {"system database, no file", false, false, false, false},
        {"system database, the product's copy", false, true, true, false},
    };
    DpkgDkms("none");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sh("rm -rf " + kOwnDb + " " + QuoteShellArgument(systemDb) + " /usr/sbin/dkms");
        if (c.ownDb) Record({"RemLib"});
        if (c.file) Sh("printf '#!/bin/sh\\necho dkms-from-source\\n' >/usr/sbin/dkms && chmod 755 /usr/sbin/dkms");
        if (c.productsCopyRecorded)
            Sh("rpm -i --force-debian --nodeps --justdb " +
               (c.ownDb ? "--dbpath " + kOwnDb + " " : std::string()) +
               QuoteShellArgument(DkmsFile("product")));
        const std::string before = Sh("md5sum /usr/sbin/dkms 2>&1; true");
        const std::vector<std::string> log = InChild([&] {
            if (!c.ownDb) Options::ForceSystemRpmDb = 1;
            auto manager = std::make_shared<PackageManager>();
            auto method = std::make_shared<InstallMethodRPM>();
            ASSERT_EQ(UseOwnRpmDb(), c.ownDb);
            PackageImpl* dkms = LoadFile(*manager, DkmsFile("product"));
            EXPECT_EQ(SystemOwnsSharedPackage(*dkms), c.systems);
            InstallTransaction transaction(manager, method);
            transaction.AddPackage(dkms);
            transaction.ExcludeSystemOwnedPackages();
            EXPECT_EQ(transaction.InstallList().packages.size(), c.systems ? 0u : 1u);
            if (c.systems) {
                InstallTransaction removal(manager, method);
                removal.AddPackage(dkms);
                removal.RemoveInstallListPackages();
            }
        });
        if (c.systems) {
            EXPECT_FALSE(LinesWith(log, "/usr/sbin/dkms of the shared package 'dkms' is there and "
                                        "not the product's")
                             .empty());
            EXPECT_TRUE(LinesWith(log, "Running 'rpm -e").empty());
            EXPECT_EQ(Sh("md5sum /usr/sbin/dkms 2>&1; true"), before);
        }
    }
    Sh("rm -rf " + QuoteShellArgument(systemDb) + " /usr/sbin/dkms");
}

TEST_F(PackageRemovalTest, FlaggedSystemsKeepDkmsAndInstallRunsKeepTheUninstaller) {
    Record({"dkms", "RemLib", "RemApp"});
    // A distribution record that matches every machine.
    Archive("cloud.file=/proc/self/status\ncloud.substr=Name\ncloud.flags=LV_NO_DKMS_CLOUD_LINUX\n");
    const std::vector<std::string> log = InChild([&] {
        ASSERT_TRUE(HasLinuxFlag(LV_NO_DKMS_CLOUD_LINUX));
        auto manager = std::make_shared<PackageManager>();
        InstallTransaction transaction(manager, std::make_shared<InstallMethodRPM>());
        // The packages of a deselected feature, in an install run whose uninstaller is placed.
        for (const char* name : {"RemApp", "dkms", "RemLib"})
            transaction.RemovalList().packages.push_back(Load(*manager, name));
        for (const char* name : {"uninstall.xml", "uninstall-bin", "uninstall"})
            PlaceCustomFile(transaction, kUninstallDir, name);
        transaction.RemoveRemovalListPackages();
        for (const char* name : {"uninstall.xml", "uninstall-bin", "uninstall"})
            EXPECT_TRUE(Exists(kUninstallDir + "/" + name)) << name;
    });
    EXPECT_EQ(Installed(), "dkms ");
    EXPECT_TRUE(LinesWith(log, "'dkms-1.0-1'").empty());
}

}  // namespace
}  // namespace PackagesTest
