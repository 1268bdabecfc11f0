// The transaction run and the product's uninstall record, in the sandbox with the real rpm: the
// probe installs a v1 and then a v2 of a small product built and signed by the container's
// build script (v2 changes a version, adds a package, drops some, obsoletes one), and removes it.

#include "flow/transaction_run.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "files/xml_test_support.h"
#include "installer_fixture.h"
#include "packages/package_list.h"
#include "registry/helpers.h"
#include "registry/root_key.h"

#ifndef UPGRADE_PACKAGES
#error UPGRADE_PACKAGES must name the directory of the upgrade packages
#endif

namespace {

using namespace InstallerTest;
using Names = std::vector<std::string>;
using XmlTest::ParseXml;

constexpr char kOwnDb[] = "/var/lib/Veltrano/.rpmdb";
const std::string kRecord = std::string(kUninstallDir) + "/uninstall.xml";
constexpr char16_t kEsxKey[] =
    u"Software\\Veltrano\\Restorvia\\Settings\\MachineManager\\AgentInfo\\"
    u"{EC3CF038-C08A-4341-82DF-F75133705F63}";

const std::string kV1Features =
    "\t<feature_def name=\"RestorviaAgent\"><package name=\"AgentLib\"/>"
    "<package name=\"AgentOld\"/><package name=\"AgentLegacy\"/>"
    "<package name=\"AgentLegacyLib\"/><package name=\"VeltranoESXSupport\"/>"
    "<reg-value><root>LOCAL_MACHINE</root><key>Software\\Veltrano\\UpgradeTest</key>"
    "<name>Version</name><value>1</value></reg-value></feature_def>\n";
const std::string kV2Features =
    "\t<feature_def name=\"RestorviaAgent\"><package name=\"AgentLib\"/>"
    "<package name=\"AgentNew\"/></feature_def>\n";

bool Installed(const std::string& name) {
    return std::system(("rpm -q --dbpath " + std::string(kOwnDb) + " " + name + " >/dev/null 2>&1")
                           .c_str()) == 0;
}

std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The record's package elements as "name-version" in document order.
Names RecordedPackages() {
    const std::string text = Output("xmllint --xpath '//package' " + kRecord +
                                    " 2>/dev/null | grep -o '<package [^>]*'");
    Names names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto attribute = [&](const std::string& name) {
            const size_t at = line.find(" " + name + "=\"");
            if (at == std::string::npos) return std::string();
            const size_t start = at + name.size() + 3;
            return line.substr(start, line.find('"', start) - start);
        };
        names.push_back(attribute("name") + "-" + attribute("version"));
    }
    return names;
}

class TransactionRunTest : public Fixture {
  protected:
    // One run of the install over a package set of the upgrade packages.
    ProbeRun Install(const std::string& set, const std::string& features, Env more = {},
                     const std::string& flags = {}) {
        const std::string probe = MakeProbe(InstallXml(features), flags,
                                            std::string(UPGRADE_PACKAGES) + "/" + set + ".key");
        more.emplace_back("PROBE_IDS", "RestorviaAgent");
        // The product's packages bring its uninstall directory.
        fs::create_directories(kUninstallDir);
        ProbeRun run =
            RunProbe(probe, "install",
                     Inputs(MakeBundle({}, std::string(UPGRADE_PACKAGES) + "/" + set), more));
        run.log += "\n--- output ---\n" + ReadText(dir_.Path() + "/out");
        return run;
    }
    // The installed v1 turned into an installed product of an older version.
    void MarkInstalled() {
        fs::copy_file(std::string(FAKES_DIR) + "/uninstall",
                      std::string(kUninstallDir) + "/uninstall",
                      fs::copy_options::overwrite_existing);
        WriteText(std::string(kUninstallDir) + "/product-info.out",
                  "AB_CLOUD 24.10.38801 VENDOR_VELTRANO\n");
    }
};

TEST_F(TransactionRunTest, AFirstInstallRecordsTheWholeTransaction) {
    const ProbeRun run = Install("v1", kV1Features);
    ASSERT_EQ(run.result, 0) << run.All();
    for (const char* name : {"RestorviaAgent", "AgentLib", "AgentOld", "AgentLegacy",
                             "AgentLegacyLib", "VeltranoESXSupport"})
        EXPECT_TRUE(Installed(name)) << name;
    EXPECT_EQ(std::system(("xmllint --noout " + kRecord).c_str()), 0);
    struct stat status {};
    ASSERT_EQ(::stat(kRecord.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    const Names recorded = RecordedPackages();
    EXPECT_EQ(std::multiset<std::string>(recorded.begin(), recorded.end()),
              (std::multiset<std::string>{"RestorviaAgent-1.0", "AgentLib-1.0", "AgentOld-1.0",
                                          "AgentLegacy-1.0", "AgentLegacyLib-1.0",
                                          "VeltranoESXSupport-1.0"}));
    // The transaction applies its registry values and lets them go before it is recorded.
    EXPECT_EQ(ReadText(kRecord).find("reg-value"), std::string::npos) << ReadText(kRecord);
}

TEST_F(TransactionRunTest, AnUpgradeRemovesWhatV2NoLongerHasAndMergesTheRecord) {
    ASSERT_EQ(Install("v1", kV1Features).result, 0);
    const Names before = RecordedPackages();
    MarkInstalled();
    std::unique_ptr<Common::RegKey> created;
    ASSERT_TRUE(
        Common::CreateRegistryKey(Common::HKEY_LOCAL_MACHINE, kEsxKey, created).IsSuccess());
    created.reset();

    const ProbeRun run = Install("v2", kV2Features);
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_TRUE(Installed("RestorviaAgent-2.0"));
    EXPECT_TRUE(Installed("AgentNew"));
    EXPECT_TRUE(Installed("AgentLib"));
    for (const char* name : {"AgentOld", "AgentLegacy", "AgentLegacyLib", "VeltranoESXSupport"})
        EXPECT_FALSE(Installed(name)) << name;
    EXPECT_NE(run.log.find("Scheduling removal of superfluous packages: <"), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("Obsoleted package NeverInstalled is not mentioned in uninstall.xml, "
                           "skipping."),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("Package AgentLegacy was obsoleted, removing reference from "
                           "uninstall.xml"),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("Cleaning up after VeltranoESXSupport: deleting reg key "
                           "'Software\\Veltrano\\Restorvia\\Settings\\MachineManager\\AgentInfo\\"
                           "{EC3CF038-C08A-4341-82DF-F75133705F63}' Result: OK"),
              std::string::npos)
        << run.log;
    std::unique_ptr<Common::RegKey> key;
    EXPECT_FALSE(Common::OpenRegistryKey(Common::HKEY_LOCAL_MACHINE, kEsxKey, key).IsSuccess());
    // Unattended: the superfluous removal is a list on the console.
    EXPECT_NE(run.log.find("Uninstalling obsolete Veltrano packages\n"), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("AgentOld-1.0-1...Done"), std::string::npos) << run.log;

    // The record: AgentNew first, RestorviaAgent replaced where it stood, AgentLib's old
    // element kept (same version and release, though v2's AgentLib requires /bin/sh).
    Names expected = {"AgentNew-1.0"};
    for (const std::string& entry : before) {
        if (entry == "RestorviaAgent-1.0") expected.push_back("RestorviaAgent-2.0");
        if (entry == "AgentLib-1.0") expected.push_back(entry);
    }
    EXPECT_EQ(RecordedPackages(), expected) << ReadText(kRecord);
    EXPECT_EQ(ReadText(kRecord).find("/bin/sh"), std::string::npos) << ReadText(kRecord);
}

// A new release of the same version is a change: its element replaces the recorded one.
TEST_F(TransactionRunTest, ANewReleaseAloneReplacesTheRecordedElement) {
    ASSERT_EQ(Install("v1", kV1Features).result, 0);
    MarkInstalled();
    const ProbeRun run = Install("v1r2", kV1Features);
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_TRUE(Installed("RestorviaAgent-1.0-2"));
    const std::string record = ReadText(kRecord);
    const size_t element = record.find("<package name=\"RestorviaAgent\"");
    ASSERT_NE(element, std::string::npos) << record;
    const std::string tag = record.substr(element, record.find('>', element) - element);
    EXPECT_NE(tag.find(" release=\"2\""), std::string::npos) << tag;
    EXPECT_EQ(record.find("<package name=\"RestorviaAgent\"", element + 1), std::string::npos)
        << record;
}

TEST_F(TransactionRunTest, AnOlderVersionWithNothingSuperfluousLeavesTheRecordToTheMerge) {
    ASSERT_EQ(Install("v1", kV1Features).result, 0);
    MarkInstalled();
    const std::string record = ReadText(kRecord);
    const ProbeRun run = Install("v1", kV1Features);
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_NE(run.log.find("ScheduleSuperfluousPackagesRemoval: no packages were marked as "
                           "superfluous."),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("No packages were obsoleted by current transaction."), std::string::npos)
        << run.log;
    EXPECT_EQ(ReadText(kRecord), record);
}

TEST_F(TransactionRunTest, AFailingScriptletStopsBeforeAnythingSuperfluousGoes) {
    ASSERT_EQ(Install("v1", kV1Features).result, 0);
    MarkInstalled();
    const std::string record = ReadText(kRecord);
    const ProbeRun run = Install("v2fail", kV2Features);
    EXPECT_EQ(run.result, 1) << run.All();
    EXPECT_TRUE(run.Has("transaction-error")) << run.All();
    EXPECT_TRUE(Installed("AgentOld"));
    EXPECT_TRUE(Installed("RestorviaAgent-1.0"));
    EXPECT_EQ(ReadText(kRecord), record);
}

// A clean-up that fails after the new packages are in still leaves a record of what rpm now
// holds: the new versions and what the failed removal left.
TEST_F(TransactionRunTest, AFailingSuperfluousRemovalStillRecordsTheNewPackages) {
    ASSERT_EQ(Install("v1", kV1Features).result, 0);
    MarkInstalled();
    // An administrator's package needs AgentOld, which v2 no longer has.
    const std::string admin = Output("ls " + std::string(UPGRADE_PACKAGES) + "/admin/*.rpm");
    ASSERT_EQ(std::system(("rpm -i --nosignature --force-debian --dbpath " + std::string(kOwnDb) +
                           " " + admin)
                              .c_str()),
              0)
        << admin;

    const ProbeRun run = Install("v2", kV2Features);
    EXPECT_EQ(run.result, 1) << run.All();
    EXPECT_NE(run.log.find("AgentOld"), std::string::npos) << run.log;
    EXPECT_TRUE(Installed("RestorviaAgent-2.0"));
    EXPECT_TRUE(Installed("AgentNew"));
    EXPECT_TRUE(Installed("AgentOld"));
    const Names recorded = RecordedPackages();
    for (const char* entry : {"RestorviaAgent-2.0", "AgentNew-1.0", "AgentLib-1.0", "AgentOld-1.0"})
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), entry), 1) << entry << "\n"
                                                                          << ReadText(kRecord);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "RestorviaAgent-1.0"), 0)
        << ReadText(kRecord);
}

// A custom file that fills the disk comes after rpm took the packages in: the record still names
// what rpm holds, and the failure names the file and the system's reason.
TEST_F(TransactionRunTest, AFullDiskAtTheCustomFilesStillRecordsWhatRpmHolds) {
    // A small file system on the uninstall directory with 64 KiB left: the record fits, an
    // install.xml of 128 KiB does not.
    fs::create_directories(kUninstallDir);
    const std::string dir = kUninstallDir;
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k"), 0);
    ASSERT_EQ(std::system(("dd if=/dev/zero of=" + dir + "/.hold bs=4k count=16 2>/dev/null; dd "
                           "if=/dev/zero of=" + dir + "/.fill bs=4k 2>/dev/null; rm " + dir +
                           "/.hold")
                              .c_str()),
              0);
    const std::string padded = kV1Features + "<!--" + std::string(128 * 1024, 'x') + "-->\n";
    const ProbeRun run = Install("v1", padded, {{"PROBE_CUSTOM", dir + "/install.xml"}});
    const Names recorded = RecordedPackages();
    const std::string record = ReadText(kRecord);
    umount(dir.c_str());
    EXPECT_EQ(run.result, 1) << run.All();
    EXPECT_EQ(run.Error(), "Cannot write the file " + dir + "/install.xml: No space left on device")
        << run.All();
    const std::vector<std::string> expected = {"RestorviaAgent", "AgentLib",    "AgentOld",
                                               "AgentLegacy",    "AgentLegacyLib",
                                               "VeltranoESXSupport"};
    std::multiset<std::string> held;
    for (const std::string& name : expected) {
        EXPECT_TRUE(Installed(name)) << name;
        held.insert(name + "-1.0");
    }
    EXPECT_EQ(std::multiset<std::string>(recorded.begin(), recorded.end()), held) << record;
}

// A package the removal pass skipped as not installed is passed over by the install too: the
// record names what rpm holds, not what the transaction listed.
TEST_F(TransactionRunTest, APackageSkippedByTheRunIsNotRecorded) {
    const ProbeRun run =
        Install("v1", kV1Features + "\t<feature_def name=\"AgentOld\"/>\n", {{"PROBE_UD", "AgentOld"}});
    ASSERT_EQ(run.result, 0) << run.All();
    ASSERT_FALSE(Installed("AgentOld"));
    const Names recorded = RecordedPackages();
    EXPECT_EQ(std::multiset<std::string>(recorded.begin(), recorded.end()),
              (std::multiset<std::string>{"RestorviaAgent-1.0", "AgentLib-1.0", "AgentLegacy-1.0",
                                          "AgentLegacyLib-1.0", "VeltranoESXSupport-1.0"}))
        << ReadText(kRecord);
}

TEST_F(TransactionRunTest, AnUnreadableRecordIsKeptAsideAndWrittenAnew) {
    const std::string broken = "<install-transaction><package name=\"Lost\"";
    WriteText(kRecord, broken);
    const ProbeRun run = Install("v1", kV1Features);
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_EQ(ReadText(kRecord + ".bak"), broken);
    EXPECT_EQ(RecordedPackages().size(), 6u) << ReadText(kRecord);
    EXPECT_NE(run.log.find("uninstall.xml.bak"), std::string::npos) << run.log;
}

TEST_F(TransactionRunTest, AFailingDistributionTransactionIsOnlyAWarning) {
    ASSERT_EQ(std::system((std::string(MAKE_RPM_REPO) + " /srv/agenttest-repo empty").c_str()), 0);
    const ProbeRun run =
        Install("v1", kV1Features, {{"PROBE_PLAN", "agenttest-missing"}}, "LV_USE_APT_INSTALL");
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_NE(run.log.find("Failed to install the required packages by using APT"),
              std::string::npos)
        << run.log;
    EXPECT_TRUE(Installed("RestorviaAgent"));
    EXPECT_EQ(RecordedPackages().size(), 6u);
}

TEST_F(TransactionRunTest, AnUninstallRemovesWhatNoOtherProductRecords) {
    ASSERT_EQ(Install("v1", kV1Features).result, 0);
    MarkInstalled();
    InstallProduct("Other", "AB_CLOUD 24.10.38801 VENDOR_VELTRANO", {"AgentLib"});
    const std::string record = ReadText(kRecord);
    const Env uninstall = Inputs("", {{"PROBE_UNINSTALL", "1"}});

    // A cleanser that cannot be made (install.xml declares a value without root) stops the
    // removal before it starts.
    const std::string spoilt =
        "\t<feature_def name=\"RestorviaAgent\"><reg-value><key>K</key>"
        "</reg-value></feature_def>\n";
    ProbeRun run = RunProbe(MakeProbe(InstallXml(spoilt)), "install", uninstall);
    EXPECT_EQ(run.result, 1) << run.All();
    EXPECT_EQ(run.With("common-error").size(), 1u) << run.All();
    EXPECT_TRUE(Installed("RestorviaAgent"));

    run = RunProbe(MakeProbe(InstallXml(kV1Features)), "install", uninstall);
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_TRUE(Installed("AgentLib"));
    for (const char* name :
         {"RestorviaAgent", "AgentOld", "AgentLegacy", "AgentLegacyLib", "VeltranoESXSupport"})
        EXPECT_FALSE(Installed(name)) << name;
    // What requires a package goes first.
    const size_t legacy = run.log.find("'AgentLegacy-1.0-1'");
    const size_t library = run.log.find("'AgentLegacyLib-1.0-1'");
    EXPECT_NE(legacy, std::string::npos) << run.log;
    EXPECT_LT(legacy, library) << run.log;
    EXPECT_EQ(ReadText(kRecord), record);
}

// ---- the record's split, on documents ----

Names ChildNames(const xml_tag& element) {
    Names names;
    for (const auto& child : element.Children)
        names.push_back(child->Name + ":" + child->GetAttributeA("name"));
    return names;
}

TEST(SplitTransactionXmlTest, NeededPackagesGoAlongAndTheRestStaysInOrder) {
    const std::unique_ptr<xml_tag> root = ParseXml(
        "<install-transaction kind=\"x\">"
        "<package name=\"A\" version=\"1\"><dependency name=\"B\"/></package>"
        "<reg-value name=\"r\"/><package name=\"B\" version=\"1\"/>"
        "<package name=\"C\" version=\"1\"/><custom-file name=\"f\"/></install-transaction>");
    PackageManager recorded;
    recorded.LoadDescriptions(*root);
    struct Case {
        Names list;
        Names split;
        Names kept;
    };
    const std::vector<Case> cases = {
        // A needs B: both go; C stays, and so do the registry value and the custom file.
        {{"A"}, {"package:A", "package:B"}, {"package:C", "reg-value:r", "custom-file:f"}},
        // Every package goes: the registry value and the custom file go with them.
        {{"A", "C"}, {"package:A", "reg-value:r", "package:B", "package:C", "custom-file:f"}, {}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<xml_tag> source = std::make_unique<xml_tag>(*root);
        PackageList list;
        for (const std::string& name : c.list) list.packages.push_back(recorded.FindPackage(name));
        const std::unique_ptr<xml_tag> split = SplitTransactionXml(*source, list, recorded);
        EXPECT_EQ(ChildNames(*split), c.split);
        EXPECT_EQ(ChildNames(*source), c.kept);
        EXPECT_EQ(source->Name, "install-transaction");
        EXPECT_EQ(source->GetAttributeA("kind"), "x");
        EXPECT_EQ(source->Text.size(), source->Children.size() + 1);
    }
}

}  // namespace
