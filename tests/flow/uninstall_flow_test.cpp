// The uninstall flow in the sandbox: the driver installs signed rpmbuild-made packages with the
// real rpm into the product's own database, the test lays out the product's directories, data
// files and lock files, and the driver removes it all again. The product's own programs
// (veltcmd, post_mount.py, the registration tool, the init scripts) are recording stand-ins.

#include "flow/uninstall_flow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "installer_fixture.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "support/shell.h"

namespace {

using namespace InstallerTest;
using Names = std::vector<std::string>;

const std::string kKey = std::string(FEATURE_PACKAGES) + ".key";
constexpr char kOwnDb[] = "/var/lib/Veltrano/.rpmdb";
constexpr char16_t kValueKey[] = u"Software\\Veltrano\\UninstallTest";
constexpr char kRegYml[] = "/opt/veltrano/management_agent/var/vantel/reg.yml";
constexpr char kAccountDb[] = "/var/lib/Veltrano/AccountServer/account_server.db";

const std::string kFeatures =
    "\t<feature_def name=\"RestorviaAgent\"><reg-value><root>LOCAL_MACHINE</root>"
    "<key>Software\\Veltrano\\UninstallTest</key><name>Version</name><value>1</value>"
    "</reg-value></feature_def>\n"
    "\t<feature_def name=\"StorageServer\"/>\n"
    "\t<feature_def name=\"AgentLib\" basefeature=\"1\"/>\n";

// The brand's directories, each followed by the brand; then the whole directories.
const Names kBrandDirs = {"/root/.Veltrano",   "/usr/lib/Veltrano", "/var/lib/Veltrano",
                          "/var/log/Veltrano", "/var/run/Veltrano", "/var/cache/Veltrano"};
const Names kWholeDirs = {"/opt/veltrano", "/var/log/veltrano"};
const Names kLockFiles = {"/tmp/veltrano_secenv.lock", "/tmp/.SharedMutex_veltrano_tape_db",
                          "/tmp/.SharedMutex_Veltrano Scheduler2 LogFlagsSharedMutex"};
const Names kServices = {"veltrano_rsm",     "veltrano_storageserver", "veltrano_vad",
                         "vantel",           "active-protection",      "emergency-updater",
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
    return Sh("rpm -qa --dbpath " + std::string(kOwnDb) + " 2>/dev/null || true");
}

bool ValuePresent() {
    Common::RegistryValueVariant data;
    return Common::ReadRegistryValue(Common::HKEY_LOCAL_MACHINE, kValueKey, u"Version", data)
        .IsSuccess();
}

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
        for (const Names* list : {&kBrandDirs, &kWholeDirs, &kLockFiles})
            for (const std::string& path : *list) fs::remove_all(path);
        fs::remove_all("/etc/Veltrano");
        fs::remove("/usr/local/bin/veltcmd");
        fs::create_directories(fakes_);
        fs::create_directories("/etc/init.d");
        for (const std::string& service : kServices) Fake("/etc/init.d/" + service);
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
    static std::set<std::string> Listing(const std::string& directory) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The features installed by the driver, the registration tool stand-in in place, and the
    // product's directories, data files and lock files laid out.
    void InstallProduct(const std::string& ids = "RestorviaAgent,StorageServer,AgentLib") {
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
        for (const std::string& path : kLockFiles) WriteText(path, "");
        WriteText(kRegYml, "registration: data\n");
        WriteText(kAccountDb, std::string("account\0db\n", 11));
    }

    ProbeRun Uninstall(Env more = {}) {
        more.emplace_back("HOME", "/root");
        more.emplace_back("FAKE_TOOL_DIR", fakes_);
        more.emplace_back("REGISTER_AGENT_FAKE_DIR", fakes_ + "/register");
        ProbeRun run = RunProbe(MakeProbe(InstallXml(kFeatures)), "uninstall", Inputs("", more));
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

    std::string fakes_ = dir_.Path() + "/fakes";
    std::set<std::string> varTmp_;
};

TEST_F(UninstallFlowTest, AnUnattendedUninstallPurgesTheProduct) {
    InstallProduct();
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
    // Stopped in the product's order, then the recovery service started again.
    Names services;
    for (const std::string& line : Lines(ReadText(fakes_ + "/calls.log")))
        if (line.rfind("post_mount.py", 0) != 0) services.push_back(line);
    EXPECT_EQ(services,
              (Names{"veltrano_rsm stop", "veltrano_storageserver stop", "veltrano_vad stop",
                     "vantel stop", "active-protection stop", "emergency-updater stop",
                     "veltrano_schedule stop", "veltrano_rsm start", "veltrano_rsm status"}));
    ExpectVarTmpUnchanged();
}

}  // namespace
