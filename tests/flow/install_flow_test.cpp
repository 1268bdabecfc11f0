// Whole installs through the install flow, in the sandbox: the driver runs the flow as the setup
// program does, with the program archive (install.xml, resource.xml, def_config, the start-up
// files and the packages' key; members replaced per case) in a copy's ".zip" section, over the
// package container with the product's signed stand-in packages, the real rpm with its own
// database, the real groupadd, and the stand-ins of tests/fakes for the upgrade tool, systemctl
// and the services' init scripts.

#include "flow/install_flow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/text_conversion.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "screen_pane.h"
#include "support/scratch_dir.h"

#ifndef INSTALL_DRIVER
#error INSTALL_DRIVER must name the install flow driver
#endif
#ifndef SETUP_ARCHIVE
#error SETUP_ARCHIVE must name the setup program archive
#endif
#ifndef PAYLOAD
#error PAYLOAD must name the package container
#endif
#ifndef FAKES_DIR
#error FAKES_DIR must name tests/fakes
#endif
#ifndef UPGRADE_PACKAGES
#error UPGRADE_PACKAGES must name the directory of the upgrade packages
#endif
#ifndef MAKE_BUNDLE
#error MAKE_BUNDLE must name tests/setup/make_bundle.sh
#endif

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using ScreenTest::Quote;

constexpr char kUninstallDir[] = "/usr/lib/Veltrano/Restorvia/uninstall";
constexpr char kOwnDb[] = "/var/lib/Veltrano/.rpmdb";
constexpr char kReport[] = "/var/log/VeltranoRemoteInstall/ruvarari2_bootstrap.out";
constexpr char kEnvFile[] = "/usr/lib/Veltrano/system_libs/config";
constexpr char kAppliance[] = "/var/lib/Veltrano/Appliance";
constexpr char16_t kToolKey[] = u"Software\\Veltrano\\UpgradeTool";

std::string ReadText(const std::string& path) {
    return ScreenTest::ReadFile(path);
}

void WriteText(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

bool Installed(const std::string& name) {
    return std::system(("rpm -q --dbpath " + std::string(kOwnDb) + " " + name + " >/dev/null 2>&1")
                           .c_str()) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string Mode(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return "<none>";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", status.st_mode & 07777);
    return text;
}

std::u16string U16(const std::string& text) {
    std::u16string out;
    Common::Utf8ToUtf16(out, text.c_str());
    return out;
}

// One run of the driver: its facts, exit status, output and setup log.
struct DriverRun {
    int result = -100;
    std::map<std::string, std::string> facts;
    std::string output;
    std::string log;

    std::string Fact(const std::string& name) const {
        const auto found = facts.find(name);
        return found == facts.end() ? "<none>" : found->second;
    }
    std::string All() const {
        std::string text;
        for (const auto& [name, value] : facts) text += name + " " + value + "\n";
        return text + "--- output ---\n" + output + "--- log ---\n" + log;
    }
};

// An install.xml of the product with the feature elements.
[[maybe_unused]] std::string InstallXml(const std::string& features) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msidb>\n"
           "\t<manufacturer>Veltrano</manufacturer>\n"
           "\t<product>Veltrano Restorvia Agent for Linux</product>\n"
           "\t<product_short>Restorvia</product_short>\n"
           "\t<version>25.5.40077</version>\n" +
           features + "</msidb>\n";
}

class InstallFlowTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "installs packages: run it in the sandbox";
        for (const char* path : {"/usr/lib/Veltrano", "/var/lib/Veltrano", "/opt/veltrano",
                                 "/root/.rpmdb", "/var/log/VeltranoRemoteInstall"})
            fs::remove_all(path);
        std::system("groupdel veltrano >/dev/null 2>&1");
        // The product's packages bring the directory of the environment file.
        fs::create_directories(fs::path(kEnvFile).parent_path());
        WriteText(kReport, "");
        fs::create_directories(bin_);
        fs::create_directories(tmp_);
        fs::copy_file(std::string(FAKES_DIR) + "/systemctl", bin_ + "/systemctl");
        WriteText(dir_.Path() + "/release", "AgentTest release\n");
        ASSERT_TRUE(Common::WriteRegistryValue(
                        Common::HKEY_LOCAL_MACHINE, kToolKey, u"executable",
                        Common::RegistryValueVariant(U16(std::string(FAKES_DIR) + "/upgrade_tool")))
                        .IsSuccess());
        fs::create_directories(upgradeState_);
    }

    // A driver whose archive is the setup program's with the members replaced (name, text), a
    // def_config detecting this machine with the flags among them.
    std::string MakeDriver(const std::string& flags,
                           const std::vector<std::pair<std::string, std::string>>& members = {}) {
        const std::string name = "driver" + std::to_string(++drivers_);
        const std::string staging = dir_.Path() + "/" + name + ".members";
        fs::create_directories(staging);
        WriteText(staging + "/def_config", "agenttest.file=" + dir_.Path() +
                                               "/release\nagenttest.substr=AgentTest\n"
                                               "agenttest.flags=" + flags + "\n");
        for (const auto& [member, text] : members) WriteText(staging + "/" + member, text);
        const std::string archive = dir_.Path() + "/" + name + ".zip";
        const std::string driver = dir_.Path() + "/" + name;
        fs::copy_file(SETUP_ARCHIVE, archive);
        fs::copy_file(INSTALL_DRIVER, driver);
        const std::string command = "cd " + Quote(staging) + " && zip -q -D -X " + Quote(archive) +
                                    " * && objcopy --add-section .zip=" + Quote(archive) + " " +
                                    Quote(driver);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return driver;
    }

    // A copy of the container with a block of injected parameters at its end.
    std::string InjectedBundle(const std::vector<std::string>& parameters) {
        const std::string bundle = dir_.Path() + "/injected.bin";
        fs::copy_file(PAYLOAD, bundle, fs::copy_options::overwrite_existing);
        std::string data;
        for (const std::string& parameter : parameters) {
            if (!data.empty()) data += "~";
            data += Output("printf %s " + Quote(parameter) + " | basenc --base64url -w0");
        }
        std::string block = "DOVIRORUVEDEVEDE" + data + "VELTRANOENDINJ";
        block.resize(4096, '\0');
        std::ofstream(bundle, std::ios::binary | std::ios::app) << block;
        return bundle;
    }

    Env Environment(const Env& more) const {
        Env env = {{"PATH", bin_ + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                   {"HOME", home_},
                   {"FAKE_SYSTEMCTL_LOG", dir_.Path() + "/systemctl.log"},
                   {"FAKE_TOOL_DIR", dir_.Path()},
                   {"AGENT_FAKE_UPGRADE_STATE", upgradeState_},
                   {"SETUP_LOG", dir_.Path() + "/setup.log"}};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    // The options; the packages bundle and the temporary root unless given.
    std::string Options(const std::string& options) const {
        std::string all = options;
        if (all.find("--packages-bundle") == std::string::npos)
            all += " --packages-bundle " + Quote(PAYLOAD);
        return all + " --tmp-dir " + Quote(tmp_);
    }

    DriverRun RunDriver(const std::string& driver, const std::string& options, const Env& more = {}) {
        const std::string results = dir_.Path() + "/results";
        const std::string log = dir_.Path() + "/setup.log";
        fs::remove(results);
        fs::remove(log);
        fs::create_directories(home_);
        std::string command = "env -i";
        for (const auto& [name, value] : Environment(more)) command += " " + Quote(name + "=" + value);
        command += " " + Quote(driver) + " " + Quote(results) + " " + Options(options) +
                   " </dev/null >" + Quote(dir_.Path() + "/out") + " 2>&1";
        std::system(command.c_str());
        return Read(results, log);
    }

    DriverRun Read(const std::string& results, const std::string& log) const {
        DriverRun run;
        for (const std::string& line : Lines(ReadText(results))) {
            const size_t space = line.find(' ');
            const std::string name = line.substr(0, space);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (name == "result")
                run.result = std::atoi(value.c_str());
            else
                run.facts[name] = value;
        }
        run.output = ReadText(dir_.Path() + "/out");
        run.log = ReadText(log);
        EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Assertion failed"), std::string::npos) << run.output;
        return run;
    }

    // An init script of the service: "start" succeeds, "status" exits with the status; every
    // call is recorded in calls.log.
    void InitScript(const std::string& service, int status) {
        WriteText("/etc/init.d/" + service,
                  "#!/bin/bash\necho \"" + service + " $*\" >>" + Quote(dir_.Path() + "/calls.log") +
                      "\n[[ $1 == status ]] && exit " + std::to_string(status) + "\nexit 0\n",
                  fs::perms(0755));
    }

    std::string Calls() const { return ReadText(dir_.Path() + "/calls.log"); }

    TestSupport::ScratchDir dir_{"install-flow"};
    std::string bin_ = dir_.Path() + "/bin";
    std::string tmp_ = dir_.Path() + "/tmp";
    std::string home_ = dir_.Path() + "/home";
    std::string upgradeState_ = dir_.Path() + "/upgrade";
    int drivers_ = 0;
};

constexpr char kFlags[] = "LV_NO_VANTEL | LV_BROKEN_GLIBC_RESOLVE";

TEST_F(InstallFlowTest, AnUnattendedInstallInstallsRecordsAndSetsUpTheProduct) {
    const std::string driver = MakeDriver(kFlags);
    const DriverRun run = RunDriver(driver, "--auto --skip-registration");
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_EQ(run.Fact("status"), "0xFFFFFFFF") << run.All();
    EXPECT_TRUE(Installed("RestorviaAgent"));
    EXPECT_EQ(std::system("getent group veltrano >/dev/null"), 0);

    // The wrapper passes every argument on as it was given.
    const std::string wrapper = std::string(kUninstallDir) + "/uninstall";
    EXPECT_EQ(Mode(wrapper), "0750");
    EXPECT_EQ(ReadText(wrapper),
              "#!/bin/bash\n"
              "export LD_LIBRARY_PATH='/usr/lib/Veltrano/system_libs/8.2.1:"
              "/usr/lib/Veltrano/Restorvia/Common'\n"
              "export VELTRANO_UNINSTALLER=1\n"
              "'/usr/lib/Veltrano/Restorvia/uninstall/uninstall-bin' -u \"$@\"\n");
    WriteText(std::string(kUninstallDir) + "/uninstall-bin",
              "#!/bin/bash\nprintf '<%s>\\n' \"$@\" >" + Quote(dir_.Path() + "/argv") + "\n",
              fs::perms(0755));
    ASSERT_EQ(std::system((Quote(wrapper) + " a \"b c\" '*'").c_str()), 0);
    EXPECT_EQ(ReadText(dir_.Path() + "/argv"), "<-u>\n<a>\n<b c>\n<*>\n");

    // The record: the packages, then the sixteen files of the uninstaller.
    const std::string record = ReadText(std::string(kUninstallDir) + "/uninstall.xml");
    EXPECT_NE(record.find("<package name=\"RestorviaAgent\""), std::string::npos) << record;
    EXPECT_EQ(Count(record, "<custom-file"), 16u) << record;
    EXPECT_LT(record.rfind("<package "), record.find("<custom-file")) << record;

    // The bootstrap report's stage 3 rises from 5 to 95 (and closes at 100).
    std::vector<int> progress;
    for (const std::string& line : Lines(ReadText(kReport)))
        if (line.rfind("[Install] [Progress] ", 0) == 0) progress.push_back(std::atoi(line.c_str() + 21));
    EXPECT_EQ(progress, (std::vector<int>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 70, 75, 80,
                                          85, 90, 95, 100}))
        << ReadText(kReport);

    // The environment file gets its lines once, however often the install runs.
    const std::string lines = "export VTL_SERVERLESS=1\nexport RTLD_DEEPBIND=0\n";
    EXPECT_EQ(ReadText(kEnvFile), lines);
    const DriverRun again = RunDriver(driver, "--auto --skip-registration");
    ASSERT_EQ(again.result, 0) << again.All();
    EXPECT_EQ(ReadText(kEnvFile), lines);
    EXPECT_NE(again.output.find("Congratulations"), std::string::npos) << again.All();
}

}  // namespace
