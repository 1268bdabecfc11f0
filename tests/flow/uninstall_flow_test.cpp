// The uninstall flow in the sandbox: the installer probe installs signed rpmbuild-made packages
// with the real rpm into the product's own database, the test lays out the product's
// directories, data files and lock files, and the probe removes it all again. The product's own
// programs (veltcmd, post_mount.py, the registration tool, the init scripts) are recording
// stand-ins.

#include "flow/uninstall_flow.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dkms_record.h"
#include "flow/dkms_autoinstaller.h"
#include "installer_fixture.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "support/lock_holder.h"
#include "support/shell.h"

namespace {

using namespace InstallerTest;
using Names = std::vector<std::string>;

const std::string kKey = std::string(FEATURE_PACKAGES) + ".key";
constexpr char kOwnDb[] = "/var/lib/Veltrano/.rpmdb";
constexpr char16_t kValueKey[] = u"Software\\Veltrano\\UninstallTest";
constexpr char kRegYml[] = "/opt/veltrano/management_agent/var/vantel/reg.yml";
constexpr char kAccountDb[] = "/var/lib/Veltrano/AccountServer/account_server.db";
constexpr char kNotInstalled[] =
    "Tarvellion Agent is not installed on this system, so there is nothing to uninstall.";

const std::string kFeatures =
    "\t<feature_def name=\"RestorviaAgent\"><reg-value><root>LOCAL_MACHINE</root>"
    "<key>Software\\Veltrano\\UninstallTest</key><name>Version</name><value>1</value>"
    "</reg-value></feature_def>\n"
    "\t<feature_def name=\"StorageServer\"/>\n"
    "\t<feature_def name=\"VeltranoCentralizedManagementServer\"/>\n"
    "\t<feature_def name=\"AgentLib\" basefeature=\"1\"/>\n";

// The brand's directories, each followed by the brand; then the whole directories.
const Names kBrandDirs = {"/root/.Veltrano",   "/usr/lib/Veltrano", "/var/lib/Veltrano",
                          "/var/log/Veltrano", "/var/run/Veltrano", "/var/cache/Veltrano"};
// The module-signing key's directory as a signing run leaves it: the key in plain and stored
// form, the store's lock, the enrolment password's hash and the public certificate MOK.2.
constexpr char kKeyDir[] = "/var/lib/sb";
const std::set<std::string> kKeyFiles = {"MOK.1",       "MOK.2",       "MOK.secdata",
                                         "MOK.secmeta", "MOK.seclock", "f.hh"};
const Names kWholeDirs = {"/opt/veltrano", "/var/log/veltrano"};
const Names kLockFiles = {"/tmp/veltrano_secenv.lock", "/tmp/.SharedMutex_veltrano_tape_db",
                          "/tmp/.SharedMutex_Veltrano Scheduler2 LogFlagsSharedMutex"};
// The product's services, in the order the flow stops them with every feature installed.
const Names kServices = {"veltrano_rsm",
                         "veltrano_storageserver",
                         "veltrano_monitoring_service",
                         "veltrano_web_service",
                         "veltrano_zmqgw",
                         "veltrano_qms",
                         "veltrano_qsm",
                         "management_vantel",
                         "veltrano_vad",
                         "vantel",
                         "active-protection",
                         "emergency-updater",
                         "veltrano_schedule"};

bool Exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string Sh(const std::string& command) {
    return TestSupport::ShellOutput(command);
}

// The product packages the own database lists.
std::string ProductPackages() {
    return Sh("rpm -qa --dbpath " + std::string(kOwnDb) +
              " 2>/dev/null | grep -v '^gpg-pubkey-' || true");
}

bool ValuePresent() {
    Common::RegistryValueVariant data;
    return Common::ReadRegistryValue(Common::HKEY_LOCAL_MACHINE, kValueKey, u"Version", data)
        .IsSuccess();
}

using FlowTest::DkmsRecord;
using FlowTest::WriteDkmsRecord;

Names Lines(const std::string& text) {
    Names lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class UninstallFlowTest : public Fixture {
  protected:
    void SetUp() override {
        Fixture::SetUp();
        // Outside the sandbox nothing below may run: it writes /etc, /opt and /var.
        if (HasFatalFailure()) return;
        for (const Names* list : {&kBrandDirs, &kWholeDirs, &kLockFiles})
            for (const std::string& path : *list) fs::remove_all(path);
        fs::remove_all("/etc/Veltrano");
        fs::remove("/usr/local/bin/veltcmd");
        fs::create_directories(fakes_);
        fs::create_directories("/etc/init.d");
        for (const std::string& service : kServices) Fake("/etc/init.d/" + service);
        // The sandbox's /var/tmp is this program's alone: only the cases change its listing.
        varTmp_ = Listing("/var/tmp");
    }

    // A recording stand-in at the path (its calls in calls.log).
    void Fake(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(std::string(FAKES_DIR) + "/recording_tool", path,
                      fs::copy_options::overwrite_existing);
    }
    void Answer(const std::string& tool, const std::string& fragment) {
        WriteText(fakes_ + "/" + tool + ".answer", fragment);
    }
    Names Calls(const std::string& tool) const {
        Names calls;
        for (const std::string& line : Lines(ReadText(fakes_ + "/calls.log")))
            if (line.rfind(tool + " ", 0) == 0 || line == tool) calls.push_back(line);
        return calls;
    }
    static std::set<std::string> KeyFiles() {
        return Exists(kKeyDir) ? Listing(kKeyDir) : std::set<std::string>{};
    }
    static std::set<std::string> Listing(const std::string& directory) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The features installed by the probe, the registration tool stand-in in place, and the
    // product's directories, data files and lock files laid out.
    void InstallAgent(const std::string& ids = "RestorviaAgent,StorageServer,AgentLib") {
        // The product's packages bring its uninstall directory.
        fs::create_directories(kUninstallDir);
        const ProbeRun run = RunProbe(MakeProbe(InstallXml(kFeatures), {}, kKey), "install",
                                      Inputs(MakeBundle(), {{"PROBE_IDS", ids}}));
        ASSERT_EQ(run.result, 0) << run.All() << ReadText(dir_.Path() + "/out");
        ASSERT_NE(ProductPackages().find("RestorviaAgent"), std::string::npos);
        ASSERT_TRUE(ValuePresent());
        fs::create_directories("/usr/lib/Veltrano/RegisterAgentTool");
        fs::copy_file(std::string(FAKES_DIR) + "/RegisterAgent",
                      "/usr/lib/Veltrano/RegisterAgentTool/RegisterAgent",
                      fs::copy_options::overwrite_existing);
        for (const Names* list : {&kBrandDirs, &kWholeDirs})
            for (const std::string& path : *list) WriteText(path + "/file", "x");
        WriteText("/etc/Veltrano/file", "x");
        for (const std::string& name : kKeyFiles) WriteText(std::string(kKeyDir) + "/" + name, "k");
        for (const std::string& path : kLockFiles) WriteText(path, "");
        WriteText(kRegYml, "registration: data\n");
        WriteText(kAccountDb, std::string("account\0db\n", 11));
    }

    ProbeRun Uninstall(Env more = {}, const std::string& flags = {}) {
        more.emplace_back("HOME", "/root");
        more.emplace_back("FAKE_TOOL_DIR", fakes_);
        more.emplace_back("REGISTER_AGENT_FAKE_DIR", fakes_ + "/register");
        ProbeRun run =
            RunProbe(MakeProbe(InstallXml(kFeatures), flags), "uninstall", Inputs("", more));
        run.log += "\n--- output ---\n" + Output();
        return run;
    }
    std::string Output() const { return ReadText(dir_.Path() + "/out"); }
    Names Roles() const {
        Names roles;
        for (const std::string& line : Lines(ReadText(fakes_ + "/register/runs.log"))) {
            const size_t at = line.find("\"-s\", \"");
            if (at != std::string::npos)
                roles.push_back(line.substr(at + 7, line.find('"', at + 7) - at - 7));
        }
        return roles;
    }
    void ExpectVarTmpUnchanged() const { EXPECT_EQ(Listing("/var/tmp"), varTmp_); }
    // The paths the setup log shows given to "rm -rf", in order.
    Names Removed(const ProbeRun& run) const {
        Names paths;
        const std::string mark = "Launched 'rm -rf '";
        for (const std::string& line : Lines(run.log)) {
            const size_t at = line.find(mark);
            // The staging directory is checked by the listing of /var/tmp.
            if (at != std::string::npos && line.find(mark + "/var/tmp/") == std::string::npos)
                paths.push_back(
                    line.substr(at + mark.size(), line.find("'', exit", at) - at - mark.size()));
        }
        return paths;
    }
    // The kept files hold what the install laid out.
    void ExpectKeptFiles() const {
        EXPECT_EQ(ReadText(kRegYml), "registration: data\n");
        EXPECT_EQ(ReadText(kAccountDb), std::string("account\0db\n", 11));
    }

    std::string fakes_ = dir_.Path() + "/fakes";
    std::set<std::string> varTmp_;
};

TEST_F(UninstallFlowTest, AnUnattendedUninstallPurgesTheProduct) {
    InstallAgent("RestorviaAgent,StorageServer,VeltranoCentralizedManagementServer,AgentLib");
    Fake("/usr/lib/Veltrano/Restorvia/post_mount.py");
    const ProbeRun run = Uninstall();
    ASSERT_EQ(run.result, 0) << run.All();
    for (const Names* list : {&kBrandDirs, &kWholeDirs, &kLockFiles})
        for (const std::string& path : *list) EXPECT_FALSE(Exists(path)) << path;
    EXPECT_FALSE(Exists("/etc/Veltrano"));
    // Asked last: the queries make the database's and the registry's directories again.
    EXPECT_EQ(ProductPackages(), "");
    EXPECT_FALSE(ValuePresent());
    EXPECT_NE(Output().find("Tarvellion Agent has been successfully removed from the system.\n"),
              std::string::npos)
        << Output();
    EXPECT_NE(run.log.find("Purge mode selected, configuration files will be erased"),
              std::string::npos);
    EXPECT_EQ(Roles(), (Names{"vad", "qsn"}));
    EXPECT_EQ(Calls("post_mount.py"), Names{"post_mount.py --purge"});
    // The signing key goes; the certificate stays for taking the key out of the firmware.
    EXPECT_EQ(KeyFiles(), std::set<std::string>{"MOK.2"});
    EXPECT_NE(Output().find("run 'mokutil --delete /var/lib/sb/MOK.2'"), std::string::npos)
        << Output();
    // Stopped in the product's order, then the recovery service started again.
    Names services;
    for (const std::string& line : Lines(ReadText(fakes_ + "/calls.log")))
        if (line.rfind("post_mount.py", 0) != 0) services.push_back(line);
    Names expected;
    for (const std::string& service : kServices) expected.push_back(service + " stop");
    expected.insert(expected.end(), {"veltrano_rsm start", "veltrano_rsm status"});
    EXPECT_EQ(services, expected);
    ExpectVarTmpUnchanged();
}

// A private key the purge could not take is a warning of the report: --strict fails on it.
TEST_F(UninstallFlowTest, ASigningKeyThePurgeCannotRemoveIsAWarningOfTheReport) {
    InstallAgent();
    const std::string report = "/var/log/VeltranoRemoteInstall/ruvarari2_bootstrap.out";
    fs::remove_all(fs::path(report).parent_path());
    fs::create_directories(fs::path(report).parent_path());
    // The key's stored form cannot be unlinked: a directory with something in it holds its name.
    const std::string stored = std::string(kKeyDir) + "/MOK.secdata";
    fs::remove(stored);
    WriteText(stored + "/inside", "k");
    const ProbeRun run = Uninstall();
    ASSERT_EQ(run.result, 0) << run.All();
    const Names lines = Lines(ReadText(report));
    ASSERT_FALSE(lines.empty()) << run.All();
    EXPECT_NE(lines.back().find("Warning: The product's module-signing key could not be removed"),
              std::string::npos)
        << lines.back();
    EXPECT_NE(run.log.find("Cannot remove /var/lib/sb/MOK.secdata"), std::string::npos)
        << run.All();
}

// Whatever the uninstall meant to do and could not is told: a warning of the run (the report
// of the probe, which never switches reporting off) and a line of the final text, which then
// does not say the product was removed successfully.
TEST_F(UninstallFlowTest, WhatTheUninstallCouldNotDoIsToldInItsFinalText) {
    const std::string stuck = "/opt/veltrano/stuck";
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string warning;
    } cases[] = {
        {"a signing key that stays",
         [] {
             const std::string stored = std::string(kKeyDir) + "/MOK.secdata";
             Sh("rm -rf " + stored);
             WriteText(stored + "/inside", "k");
         },
         "The product's module-signing key could not be removed completely"},
        {"a failed unregistration",
         [this] { WriteText(fakes_ + "/register/answers.json", R"([{"status": 1}])"); },
         "The vad registration could not be removed from the management server."},
        // A read-only mount below the directory: rm -rf cannot take it.
        {"a directory that stays",
         [&stuck] {
             WriteText(stuck + "/file", "x");
             ASSERT_EQ(mount(stuck.c_str(), stuck.c_str(), nullptr, MS_BIND, nullptr), 0);
             ASSERT_EQ(mount(nullptr, stuck.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                             nullptr),
                       0);
         },
         "'/opt/veltrano' stays: rm -rf left it"},
    };
    const std::string report = "/var/log/VeltranoRemoteInstall/ruvarari2_bootstrap.out";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sh("rm -rf " + std::string(kKeyDir));
        InstallAgent();
        fs::remove_all(fs::path(report).parent_path());
        fs::create_directories(fs::path(report).parent_path());
        fs::remove_all(fakes_ + "/register");
        c.arrange();
        const ProbeRun run = Uninstall();
        umount(stuck.c_str());
        fs::remove_all("/opt/veltrano");
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(Output().find("successfully removed"), std::string::npos) << Output();
        EXPECT_NE(Output().find("Tarvellion Agent has been removed from the system, but the "
                                "following problems occurred:\n"),
                  std::string::npos)
            << Output();
        EXPECT_NE(Output().find("- " + c.warning), std::string::npos) << Output();
        const Names lines = Lines(ReadText(report));
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.warning), std::string::npos) << lines.back();
        EXPECT_EQ(ProductPackages(), "");
    }
}

TEST_F(UninstallFlowTest, WithoutPurgeTheDataFilesComeBackAndAUsersFileIsLeftAlone) {
    InstallAgent();
    // A user's file under the data file's own name in /var/tmp.
    WriteText("/var/tmp/reg.yml", "the user's own\n");
    ASSERT_EQ(::chown("/var/tmp/reg.yml", 1000, 1000), 0);
    varTmp_ = Listing("/var/tmp");
    const ProbeRun run = Uninstall({{"PROBE_NO_PURGE", "1"}});
    ASSERT_EQ(run.result, 0) << run.All();
    ExpectKeptFiles();
    EXPECT_FALSE(Exists("/opt/veltrano/file"));
    EXPECT_FALSE(Exists("/var/lib/Veltrano/file"));
    EXPECT_TRUE(Exists("/etc/Veltrano/file"));
    EXPECT_EQ(run.log.find("Purge mode selected"), std::string::npos);
    EXPECT_EQ(KeyFiles(), kKeyFiles);
    EXPECT_EQ(Output().find("mokutil"), std::string::npos) << Output();
    EXPECT_EQ(ReadText("/var/tmp/reg.yml"), "the user's own\n");
    struct stat status {};
    ASSERT_EQ(::stat("/var/tmp/reg.yml", &status), 0);
    EXPECT_EQ(status.st_uid, 1000u);
    ExpectVarTmpUnchanged();
    EXPECT_FALSE(ValuePresent());
    EXPECT_EQ(ProductPackages(), "");
}

// The agent's directory moved to another disk and linked back: the uninstall that keeps the
// configuration keeps the link and everything behind it, as the purge, which takes the link
// alone, leaves what it led to.
TEST_F(UninstallFlowTest, AnAgentDirectoryBehindALinkIsNotSortedThrough) {
    for (const bool purge : {false, true}) {
        SCOPED_TRACE(purge ? "purge" : "no purge");
        InstallAgent();
        Sh("rm -rf /srv/ma && mkdir -p /srv && mv /opt/veltrano/management_agent /srv/ma && "
           "ln -s /srv/ma /opt/veltrano/management_agent && mkdir -p /srv/ma/logs && "
           "echo log > /srv/ma/logs/a.log && echo other > /srv/ma/var/vantel/other.yml");
        const ProbeRun run = purge ? Uninstall({}) : Uninstall({{"PROBE_NO_PURGE", "1"}});
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(ReadText("/srv/ma/logs/a.log"), "log\n");
        EXPECT_EQ(ReadText("/srv/ma/var/vantel/other.yml"), "other\n");
        EXPECT_EQ(ReadText("/srv/ma/var/vantel/reg.yml"), "registration: data\n");
        if (!purge) ExpectKeptFiles();
        Sh("rm -rf /srv/ma /opt/veltrano/management_agent");
    }
}

// The kept files never leave their places: a full /var/tmp does not matter, the directories
// around them go, and an uninstall killed half-way loses none of them; the next one finishes.
TEST_F(UninstallFlowTest, TheKeptFilesStayInPlaceWhateverHappens) {
    InstallAgent();
    // /var/tmp full: a small tmpfs filled up.
    Sh("mount -t tmpfs -o size=64k uninstall-test /var/tmp && "
       "{ dd if=/dev/zero of=/var/tmp/fill bs=4k 2>/dev/null || true; }");
    const ProbeRun run = Uninstall({{"PROBE_NO_PURGE", "1"}});
    const std::set<std::string> left = Listing("/var/tmp");
    Sh("umount /var/tmp");
    ASSERT_EQ(run.result, 0) << run.All();
    ExpectKeptFiles();
    EXPECT_EQ(left, std::set<std::string>{"fill"});
    for (const char* path : {"/opt/veltrano/file", "/var/lib/Veltrano/file", "/var/log/veltrano",
                             "/usr/lib/Veltrano", "/var/log/Veltrano"})
        EXPECT_FALSE(Exists(path)) << path;
    // Only what leads to a kept file stays of its directories.
    EXPECT_EQ(Listing("/opt/veltrano"), std::set<std::string>{"management_agent"});
    EXPECT_EQ(Listing("/var/lib/Veltrano"), std::set<std::string>{"AccountServer"});
    EXPECT_EQ(Listing("/var/lib/Veltrano/AccountServer"),
              std::set<std::string>{"account_server.db"});
    EXPECT_EQ(Output().find("could not be saved"), std::string::npos) << Output();

    // Killed as it removes /opt/veltrano (after /var/lib/Veltrano): the kept files are in
    // place, and the uninstall run again removes the rest.
    InstallAgent();
    const std::string bin = dir_.Path() + "/bin";
    WriteText(bin + "/rm",
              "#!/bin/bash\nif [[ $* == *' /opt/veltrano'* ]]; then\n"
              "    kill -KILL \"$(ps -o ppid= $PPID)\"\n    exit 1\nfi\nexec /bin/rm \"$@\"\n");
    fs::permissions(bin + "/rm", fs::perms(0755));
    const ProbeRun killed =
        Uninstall({{"PROBE_NO_PURGE", "1"}, {"PATH", bin + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
    EXPECT_NE(killed.result, 0) << killed.All();
    EXPECT_TRUE(Exists("/opt/veltrano/file")) << "not killed in the removal of /opt/veltrano";
    ExpectKeptFiles();
    const ProbeRun again = Uninstall({{"PROBE_NO_PURGE", "1"}});
    ASSERT_EQ(again.result, 0) << again.All();
    ExpectKeptFiles();
    EXPECT_FALSE(Exists("/opt/veltrano/file"));
    EXPECT_EQ(ProductPackages(), "");
}

// Whatever the records say or fail to say, the purge removes what the product's layout names:
// the records deleted (a first install killed before it wrote them), or a directory in their
// place, which is set aside and never stops the uninstall. The product's own uninstall
// directory, with its uninstaller still in it, is no other product's.
TEST_F(UninstallFlowTest, APurgeWithoutReadableRecordsRemovesTheWholeProduct) {
    const std::string record = std::string(kUninstallDir) + "/uninstall.xml";
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"no records", [&] { fs::remove(record); }},
        {"a directory for the records",
         [&] {
             fs::remove(record);
             WriteText(record + "/inside", "x");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallAgent();
        fs::copy_file(std::string(FAKES_DIR) + "/uninstall", std::string(kUninstallDir) + "/uninstall",
                      fs::copy_options::overwrite_existing);
        c.arrange();
        const ProbeRun run = Uninstall();
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(run.Error(), "");
        for (const Names* list : {&kBrandDirs, &kWholeDirs, &kLockFiles})
            for (const std::string& path : *list) EXPECT_FALSE(Exists(path)) << path;
        EXPECT_FALSE(Exists("/etc/Veltrano"));
        EXPECT_EQ(run.log.find("Other products are installed"), std::string::npos) << run.log;
        EXPECT_EQ(run.All().find(".cpp:"), std::string::npos) << run.All();
        EXPECT_NE(Output().find("Tarvellion Agent has been successfully removed from the system.\n"),
                  std::string::npos)
            << Output();
        EXPECT_EQ(ProductPackages(), "");
    }
}

// Two uninstalls at once: the private directory of the other live run stays, as it must, and is
// nothing this uninstall left behind.
TEST_F(UninstallFlowTest, AnotherLiveRunsPrivateDirectoryIsNoWarning) {
    InstallAgent();
    const std::string live = "/var/lib/Veltrano/Temp/agentsetup.abcdef";
    fs::create_directories(live);
    ASSERT_EQ(::chmod(live.c_str(), 0700), 0);
    TestSupport::LockHolder holder(live, 0, TestSupport::LockKind::FlockExclusive);
    ASSERT_TRUE(holder.Held());
    const ProbeRun run = Uninstall();
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_TRUE(Exists(live));
    EXPECT_FALSE(Exists("/var/lib/Veltrano/file"));
    EXPECT_NE(Output().find("Tarvellion Agent has been successfully removed from the system.\n"),
              std::string::npos)
        << Output();
    holder.Release();
}

// A run that makes its private directory while the purge is under way (after the purge looked
// for live runs) keeps it: the directories where runs make theirs go entry by entry, never with
// one "rm -rf" of them or of what holds them.
TEST_F(UninstallFlowTest, ARunDirectoryMadeDuringThePurgeStays) {
    InstallAgent();
    WriteText("/var/lib/Veltrano/file", "");
    const std::string live = "/var/lib/Veltrano/Temp/agentsetup.ghijkl";
    const std::string held = dir_.Path() + "/held";
    const std::string bin = dir_.Path() + "/bin";
    // The first removal under /var/lib/Veltrano makes a run's directory and has it locked by a
    // process of its own (as a starting run would), then goes on.
    WriteText(bin + "/rm",
              "#!/bin/bash\n"
              "if [[ $* == *' /var/lib/Veltrano'* && ! -e " + held + " ]]; then\n"
              "    mkdir -p -m 0700 " + live + " && chmod 0700 " + live + "\n"
              "    flock -x " + live + " sleep 60 >/dev/null 2>&1 </dev/null &\n"
              "    echo $! >" + held + "\n"
              "    for i in $(seq 100); do flock -n -x " + live + " true || break; sleep 0.05; done\n"
              "fi\n"
              "exec /bin/rm \"$@\"\n");
    fs::permissions(bin + "/rm", fs::perms(0755));
    const ProbeRun run = Uninstall({{"PATH", bin + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
    const pid_t holder = static_cast<pid_t>(std::atoi(ReadText(held).c_str()));
    EXPECT_GT(holder, 0) << run.All();
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_TRUE(Exists(live)) << run.log;
    EXPECT_FALSE(Exists("/var/lib/Veltrano/file"));
    EXPECT_NE(Output().find("Tarvellion Agent has been successfully removed from the system.\n"),
              std::string::npos)
        << Output();
    if (holder > 0) ::kill(holder, SIGKILL);
    fs::remove_all("/var/lib/Veltrano");
}

TEST_F(UninstallFlowTest, WithAnotherProductOnlyThePackagesGo) {
    InstallAgent("RestorviaAgent,AgentLib");
    InstallerTest::InstallProduct("Other", "AB_CLOUD 24.10.38801 VENDOR_VELTRANO", {});
    WriteText("/usr/lib/Veltrano/Restorvia/role_is_dms", "");
    // Not executable: not run.
    WriteText("/usr/lib/Veltrano/Restorvia/post_mount.py", "#!/bin/sh\n");
    // A system without the agent-core service: its two services are left alone.
    const ProbeRun run = Uninstall({{"PROBE_DMS", "1"}}, "LV_NO_VANTEL");
    ASSERT_EQ(run.result, 0) << run.All();
    for (const Names* list : {&kBrandDirs, &kWholeDirs, &kLockFiles})
        for (const std::string& path : *list) EXPECT_TRUE(Exists(path)) << path;
    EXPECT_TRUE(Removed(run).empty()) << run.log;
    ExpectKeptFiles();
    EXPECT_FALSE(Exists("/usr/lib/Veltrano/Restorvia/role_is_dms"));
    EXPECT_TRUE(Calls("post_mount.py").empty());
    EXPECT_EQ(Roles(), Names{"vad"});
    EXPECT_EQ(Calls("veltrano_rsm"),
              (Names{"veltrano_rsm stop", "veltrano_rsm start", "veltrano_rsm status"}));
    for (const char* service : {"veltrano_storageserver", "vantel", "active-protection"})
        EXPECT_TRUE(Calls(service).empty()) << service;
    EXPECT_EQ(Calls("veltrano_vad"), Names{"veltrano_vad stop"});
    EXPECT_EQ(ProductPackages(), "");
    // The other product's modules may be signed by the same key.
    EXPECT_EQ(KeyFiles(), kKeyFiles);
    // What the purge keeps for it is told.
    EXPECT_NE(Output().find("- '/etc/Veltrano' stays: another product "
                            "(/usr/lib/Veltrano/Other/uninstall) uses it"),
              std::string::npos)
        << Output();
}

TEST_F(UninstallFlowTest, AnEmptyBrandRemovesOnlyTheWholeDirectoriesAndLocks) {
    const std::string probe = MakeProbe(InstallXml(kFeatures));
    // The same program with a resource.xml whose brand is empty.
    const std::string resources = probe + ".members/resource.xml";
    std::string text = ReadText(resources);
    const std::string brand = "<string name=\"brand_name\">Veltrano</string>";
    ASSERT_NE(text.find(brand), std::string::npos) << text;
    text.replace(text.find(brand), brand.size(), "<string name=\"brand_name\"></string>");
    WriteText(resources, text);
    Sh("cd " + ScreenTest::Quote(probe + ".members") + " && rm -f ../archive.zip && " +
       "zip -q -r -D -X ../archive.zip . && objcopy --update-section .zip=../archive.zip " +
       ScreenTest::Quote(probe));
    fs::create_directories("/usr/lib/Restorvia/uninstall");
    fs::create_directories(kUninstallDir);
    for (const Names* list : {&kWholeDirs, &kLockFiles})
        for (const std::string& path : *list)
            WriteText(path + (list == &kWholeDirs ? "/f" : ""), "");
    ProbeRun run =
        RunProbe(probe, "uninstall", Inputs("", {{"HOME", "/root"}, {"FAKE_TOOL_DIR", fakes_}}));
    ASSERT_EQ(run.result, 0) << run.All() << Output();
    EXPECT_EQ(Removed(run), kWholeDirs) << run.log;
    for (const Names* list : {&kWholeDirs, &kLockFiles})
        for (const std::string& path : *list) EXPECT_FALSE(Exists(path)) << path;
    EXPECT_TRUE(Exists("/usr/lib"));
}

// A removal that fails (rpm refuses to erase) leaves the product installed and its services
// running again, started in the order they were stopped.
// A read-only /etc: the registry values cannot be deleted, and the failure names the settings
// file and the system's reason.
TEST_F(UninstallFlowTest, AReadOnlyEtcIsNamedWithItsReason) {
    InstallAgent();
    const char* settings = "/etc/Veltrano";
    ASSERT_EQ(mount(settings, settings, nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, settings, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const ProbeRun run = Uninstall();
    umount(settings);
    EXPECT_EQ(run.result, 1) << run.All();
    const std::vector<std::string> places = run.With("common-error-place");
    ASSERT_EQ(places.size(), 1u) << run.All();
    EXPECT_EQ(places[0].rfind("/etc/Veltrano/", 0), 0u) << places[0];
    EXPECT_NE(places[0].find(": Read-only file system"), std::string::npos) << places[0];
}

TEST_F(UninstallFlowTest, AFailedRemovalStartsTheStoppedServicesAgain) {
    InstallAgent();
    fs::rename("/usr/bin/rpm", "/usr/bin/rpm.real");
    WriteText("/usr/bin/rpm",
              "#!/bin/bash\n[[ \" $* \" == *' -e '* ]] && exit 1\nexec /usr/bin/rpm.real \"$@\"\n");
    fs::permissions("/usr/bin/rpm", fs::perms(0755));
    const ProbeRun run = Uninstall();
    fs::rename("/usr/bin/rpm.real", "/usr/bin/rpm");
    EXPECT_EQ(run.result, 1) << run.All();
    EXPECT_TRUE(run.Has("transaction-error")) << run.All();
    EXPECT_NE(ProductPackages().find("RestorviaAgent"), std::string::npos);
    const Names stopped = {"veltrano_rsm",      "veltrano_storageserver", "veltrano_vad",
                           "vantel",            "active-protection",      "emergency-updater",
                           "veltrano_schedule"};
    Names expected;
    for (const std::string& service : stopped) expected.push_back(service + " stop");
    for (const std::string& service : stopped) {
        expected.push_back(service + " start");
        expected.push_back(service + " status");
    }
    EXPECT_EQ(Lines(ReadText(fakes_ + "/calls.log")), expected) << run.log;
}

// The dkms autoinstaller the install switched off (its record in the registry) is switched on
// again, and the record dropped, when the vendor's last product goes; a kill right after the
// switch leaves the record, and the uninstall run again switches it once more and finishes.
TEST_F(UninstallFlowTest, TheDkmsAutoinstallerTheInstallSwitchedOffIsSwitchedOnAgain) {
    Fake("/sbin/chkconfig");
    const Names on = {"chkconfig dkms_autoinstaller on"};
    {
        SCOPED_TRACE("recorded");
        InstallAgent();
        WriteDkmsRecord();
        const ProbeRun run = Uninstall();
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(Calls("chkconfig"), on);
        EXPECT_FALSE(DkmsRecord());
        EXPECT_EQ(ProductPackages(), "");
    }
    {
        // The settings stay, so the record would outlive the switch it stands for.
        SCOPED_TRACE("recorded, the configuration kept");
        fs::remove(fakes_ + "/calls.log");
        InstallAgent();
        WriteDkmsRecord();
        const ProbeRun run = Uninstall({{"PROBE_NO_PURGE", "1"}});
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(Calls("chkconfig"), on);
        EXPECT_FALSE(DkmsRecord());
        EXPECT_EQ(ProductPackages(), "");
    }
    {
        SCOPED_TRACE("not recorded");
        fs::remove(fakes_ + "/calls.log");
        InstallAgent();
        const ProbeRun run = Uninstall();
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_TRUE(Calls("chkconfig").empty());
    }
    {
        SCOPED_TRACE("killed right after the switch");
        fs::remove(fakes_ + "/calls.log");
        InstallAgent();
        WriteDkmsRecord();
        // chkconfig is the probe's child (or a shell's, where the line needs one): the probe
        // is killed.
        Answer("chkconfig",
               "if [[ $* == 'dkms_autoinstaller on' ]]; then\n"
               "    p=$PPID; [[ $(ps -o comm= -p $p) == bash ]] && p=$(ps -o ppid= -p $p)\n"
               "    kill -KILL $p\nfi\n");
        const ProbeRun killed = Uninstall();
        EXPECT_NE(killed.result, 0) << killed.All();
        EXPECT_EQ(Calls("chkconfig"), on);
        EXPECT_TRUE(DkmsRecord());
        Answer("chkconfig", "");
        const ProbeRun again = Uninstall();
        ASSERT_EQ(again.result, 0) << again.All();
        EXPECT_EQ(Calls("chkconfig"), (Names{on[0], on[0]}));
        EXPECT_FALSE(DkmsRecord());
        EXPECT_FALSE(Exists("/usr/lib/Veltrano"));
    }
    {
        SCOPED_TRACE("another product stays");
        fs::remove(fakes_ + "/calls.log");
        InstallAgent("RestorviaAgent,AgentLib");
        InstallerTest::InstallProduct("Other", "AB_CLOUD 24.10.38801 VENDOR_VELTRANO", {});
        WriteDkmsRecord();
        const ProbeRun run = Uninstall();
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_TRUE(Calls("chkconfig").empty());
        EXPECT_TRUE(DkmsRecord());
    }
    fs::remove("/sbin/chkconfig");
}

// veltcmd's answers by its arguments: "state qsrm", "deactivate qsrm", "list disks", "--delete
// qsz".
std::string Veltcmd(const std::string& state, const std::string& deactivate,
                    const std::string& disks, const std::string& remove) {
    const std::pair<const char*, const std::string*> branches[] = {
        {"state qsrm", &state},
        {"deactivate qsrm", &deactivate},
        {"list disks", &disks},
        {"--delete qsz", &remove},
    };
    std::string text = "case \"$*\" in\n";
    for (const auto& [words, body] : branches)
        text += "'" + std::string(words) + "') " + *body + " ;;\n";
    return text + "esac\n";
}

TEST_F(UninstallFlowTest, TheCommandLineToolDeactivatesRecoveryAndDeletesThePartition) {
    struct Case {
        const char* name;
        std::string answer;
        size_t deactivations;
        bool deleted;
        const char* message;
    };
    const char* kDeleted = "Kelzone has been successfully deleted.";
    const char* kNotDeleted = "Kelzone has not been deleted, because it is an active partition.";
    const std::vector<Case> cases = {
        {"deactivation failing five times",
         Veltcmd("echo Activated", "exit 1", "echo disk 1", "exit 0"), 5, false, nullptr},
        {"failure status but deactivated",
         Veltcmd("echo Activated", "echo Veltrano Bootmend deactivated; exit 3", "exit 0", ""), 1,
         false, nullptr},
        {"recovery not active", Veltcmd("echo Deactivated", "", "", ""), 0, false, nullptr},
        {"state query failing", Veltcmd("echo Activated; exit 1", "", "", ""), 0, false, nullptr},
        {"partition deleted", Veltcmd("", "", "echo 'disk 2 VELTRANO QX'", "exit 0"), 0, true,
         kDeleted},
        {"partition not deleted", Veltcmd("", "", "echo 'disk 2 VELTRANO QX'", "exit 4"), 0, true,
         kNotDeleted},
        {"listing failing", Veltcmd("", "", "echo 'VELTRANO QX'; exit 2", ""), 0, false, nullptr},
    };
    Fake("/usr/local/bin/veltcmd");
    fs::create_directories(kUninstallDir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(fakes_ + "/calls.log");
        Answer("veltcmd", c.answer);
        const ProbeRun run = Uninstall();
        ASSERT_EQ(run.result, 0) << run.All();
        const Names calls = Calls("veltcmd");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "veltcmd deactivate qsrm"),
                  static_cast<long>(c.deactivations))
            << run.log;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "veltcmd --delete qsz"),
                  c.deleted ? 1 : 0);
        EXPECT_EQ(calls.front(), "veltcmd state qsrm");
        for (const char* message : {kDeleted, kNotDeleted})
            EXPECT_EQ(Output().find(message) != std::string::npos,
                      c.message != nullptr && std::string(c.message) == message)
                << Output();
        if (c.deactivations > 0) {
            const bool succeeded = c.deactivations < 5;
            EXPECT_EQ(run.log.find("QSRM was successfully deactivated") != std::string::npos,
                      succeeded);
        }
        fs::create_directories(kUninstallDir);
    }
    // Without the tool both steps are passed over without a word.
    fs::remove("/usr/local/bin/veltcmd");
    fs::remove(fakes_ + "/calls.log");
    const ProbeRun run = Uninstall();
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_TRUE(Calls("veltcmd").empty());
    EXPECT_EQ(Output().find("Kelzone"), std::string::npos) << Output();
}

// A machine without the product: a plain message and status 0; nothing is asked, stopped or
// removed, not even what a product left behind.
TEST_F(UninstallFlowTest, NothingInstalledIsSaidAndNothingIsTouched) {
    Fake("/usr/local/bin/veltcmd");
    Answer("veltcmd", Veltcmd("echo Activated", "exit 0", "echo 'disk 2 VELTRANO QX'", "exit 0"));
    for (const std::string& path : kWholeDirs) WriteText(path + "/file", "x");
    for (const std::string& path : kLockFiles) WriteText(path, "");
    const ProbeRun run = Uninstall();
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_NE(Output().find(kNotInstalled), std::string::npos) << Output();
    EXPECT_EQ(Output().find("successfully removed"), std::string::npos) << Output();
    EXPECT_NE(run.log.find(std::string("Nothing to uninstall: '") + kUninstallDir + "'"),
              std::string::npos)
        << run.log;
    EXPECT_EQ(run.log.find("Registry cleanup"), std::string::npos) << run.log;
    EXPECT_EQ(ReadText(fakes_ + "/calls.log"), "");
    EXPECT_TRUE(Removed(run).empty()) << run.log;
    for (const Names* list : {&kWholeDirs, &kLockFiles})
        for (const std::string& path : *list) EXPECT_TRUE(Exists(path)) << path;
    // Only an empty settings' directory goes (the one the run's start made: the end-to-end
    // install test shows that); one that holds something other than a settings file, which
    // would be a trace of an install, stays as it is.
    fs::create_directories("/etc/Veltrano/kept");
    const ProbeRun again = Uninstall();
    ASSERT_EQ(again.result, 0) << again.All();
    EXPECT_NE(Output().find(kNotInstalled), std::string::npos) << Output();
    EXPECT_TRUE(Exists("/etc/Veltrano/kept"));
}

// ---- on a terminal ----

class UninstallScreenTest : public UninstallFlowTest {
  protected:
    // The flow in a pane, waiting for the confirmation unless told otherwise.
    std::unique_ptr<ScreenTest::Pane> Open(bool confirmation = true) {
        Env env = Inputs("", {{"PROBE_NEWT", "1"},
                              {"HOME", "/root"},
                              {"FAKE_TOOL_DIR", fakes_},
                              {"REGISTER_AGENT_FAKE_DIR", fakes_ + "/register"}});
        auto pane =
            std::make_unique<ScreenTest::Pane>(MakeProbe(InstallXml(kFeatures)), "uninstall", env);
        if (confirmation) {
            EXPECT_TRUE(pane->WaitFor("Are you sure that you want to continue?")) << pane->Screen();
        }
        return pane;
    }
};

TEST_F(UninstallScreenTest, ClearingTheCheckboxKeepsTheConfiguration) {
    InstallAgent();
    auto pane = Open();
    ASSERT_NE(pane->RowWith("[*]"), "") << pane->Screen();
    pane->Keys("BTab");
    pane->Keys("Space");
    ASSERT_TRUE(pane->WaitFor("[ ]")) << pane->Screen();
    pane->Keys("Tab");
    pane->Keys("Enter");
    ASSERT_TRUE(pane->WaitFor("has been successfully removed")) << pane->Screen() << pane->Log();
    pane->Keys("Enter");
    ASSERT_EQ(pane->Result(), 0) << pane->Results() << pane->Log();
    ExpectKeptFiles();
    EXPECT_TRUE(Exists("/etc/Veltrano/file"));
    EXPECT_FALSE(Exists("/opt/veltrano/file"));
    ExpectVarTmpUnchanged();
    EXPECT_EQ(ProductPackages(), "");
}

TEST_F(UninstallScreenTest, CancelEndsWithStatusZeroAndRemovesNothing) {
    InstallAgent();
    // The partition question comes first, its focus on "Do not delete".
    Fake("/usr/local/bin/veltcmd");
    Answer("veltcmd", Veltcmd("", "", "echo 'VELTRANO QX'", ""));
    auto pane = Open(false);
    ASSERT_TRUE(pane->WaitFor("Kelzone is detected.")) << pane->Screen();
    pane->Keys("Enter");
    ASSERT_TRUE(pane->WaitFor("Are you sure that you want to continue?")) << pane->Screen();
    EXPECT_EQ(Calls("veltcmd"), (Names{"veltcmd state qsrm", "veltcmd list disks"}));
    pane->Keys("Tab");
    pane->Keys("Enter");
    ASSERT_EQ(pane->Result(), 0) << pane->Results() << pane->Log();
    EXPECT_NE(pane->Results().find("exit 0\n"), std::string::npos) << pane->Results();
    EXPECT_NE(ProductPackages().find("RestorviaAgent"), std::string::npos);
    EXPECT_TRUE(Exists("/opt/veltrano/file"));
    EXPECT_TRUE(Calls("veltrano_rsm").empty());
}

TEST_F(UninstallScreenTest, NothingInstalledShowsTheMessageInsteadOfTheQuestion) {
    auto pane = Open(false);
    ASSERT_TRUE(pane->WaitFor("is not installed on this system")) << pane->Screen();
    EXPECT_EQ(pane->Screen().find("Are you sure"), std::string::npos) << pane->Screen();
    pane->Keys("Enter");
    ASSERT_EQ(pane->Result(), 0) << pane->Results() << pane->Log();
}

}  // namespace
