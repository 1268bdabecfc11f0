// Whole installs through the install flow, in the sandbox: the driver runs the flow as the setup
// program does, with the program archive (install.xml, resource.xml, def_config, the start-up
// files and the packages' key; members replaced per case) in a copy's ".zip" section, over the
// package container with the product's signed stand-in packages, the real rpm with its own
// database, the real groupadd, and the stand-ins of tests/fakes for the upgrade tool, systemctl
// and the services' init scripts.

#include "flow/install_flow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/text_conversion.h"
#include "dkms_record.h"
#include "flow/dkms_autoinstaller.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "screen_pane.h"
#include "setup/fips_mode.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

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

// The tests work on the product's real absolute paths, not on copies in the scratch directory. The
// directories SetUp removes cover all five of these, so whatever a test finds under them was put
// there since its start.
constexpr char kUninstallDir[] = "/usr/lib/Veltrano/Restorvia/uninstall";
// The packages go into this rpm database rather than the machine's own, so a query without
// --dbpath would not see them. It lies under /var/lib/Veltrano and is emptied along with that
// tree.
constexpr char kOwnDb[] = "/var/lib/Veltrano/.rpmdb";
constexpr char kReport[] = "/var/log/VeltranoRemoteInstall/ruvarari2_bootstrap.out";
constexpr char kEnvFile[] = "/usr/lib/Veltrano/system_libs/config";
// SetUp does not create this directory after removing its parent. A test that wants pending
// markers has to make it first, because an install without it only logs that it creates none.
constexpr char kAppliance[] = "/var/lib/Veltrano/Appliance";

// The tests count on a missing file reading as empty text: calls.log, for example, is removed and
// then compared with "" to show that nothing was called.
std::string ReadText(const std::string& path) {
    return ScreenTest::ReadFile(path);
}

// Missing parent directories are made first. The stream is a temporary that closes at the end of
// its statement, so the text is on disk before the mode is set, and setting the mode explicitly
// keeps the umask out of it.
void WriteText(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// rpm -q exits with 0 only for a package that is in the database, and its output is thrown away.
// The name goes into the shell command unquoted, so it has to be a plain word.
bool Installed(const std::string& name) {
    return std::system(("rpm -q --dbpath " + std::string(kOwnDb) + " " + name + " >/dev/null 2>&1")
                           .c_str()) == 0;
}

// A final newline adds no empty element: "a\nb\n" gives two lines, and empty text gives an empty
// vector. That is why tests assert that the report is not empty before they take its back().
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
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

using FlowTest::ClearDkmsRecord;
using FlowTest::DkmsRecord;
using FlowTest::WriteDkmsRecord;

// One run of the driver: its facts, exit status, output and setup log.
struct DriverRun {
    // Stays at -100 when the driver ended before writing its "result" line, so a crash or an early
    // return can be taken neither for a success nor for an install that failed with 1.
    int result = -100;
    // A fact written twice keeps its last value.
    std::map<std::string, std::string> facts;
    std::string output;
    std::string log;

    std::string Fact(const std::string& name) const {
        const auto found = facts.find(name);
        return found == facts.end() ? "<none>" : found->second;
    }
    // Everything known of a run in one text, used as the message of failing checks so that the
    // cause can be read without repeating the install.
    std::string All() const {
        std::string text;
        for (const auto& [name, value] : facts) text += name + " " + value + "\n";
        return text + "--- output ---\n" + output + "--- log ---\n" + log;
    }
};

// An install.xml of the product with the feature elements.
std::string InstallXml(const std::string& features) {
    // The feature elements are placed unchanged inside the msidb element, so the caller has to
    // pass well-formed XML. The product lines around them are the same for each test that replaces
    // install.xml.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msidb>\n"
           "\t<manufacturer>Veltrano</manufacturer>\n"
           "\t<product>Veltrano Restorvia Agent for Linux</product>\n"
           "\t<product_short>Restorvia</product_short>\n"
           "\t<version>25.5.40077</version>\n" +
           features + "</msidb>\n";
}

// The tests change one shared machine: packages, init scripts, tools in /sbin and the registry.
// They cannot run side by side on it, and within a test each run of the driver starts from what
// the run before it left.
class InstallFlowTest : public testing::Test {
  protected:
    // The assertion comes first on purpose. Outside the sandbox it leaves SetUp before anything is
    // deleted, and gtest then does not run the test body.
    void SetUp() override {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "installs packages: run it in the sandbox";
        for (const char* path : {"/usr/lib/Veltrano", "/var/lib/Veltrano", "/opt/veltrano",
                                 "/root/.rpmdb", "/var/log/VeltranoRemoteInstall"})
            fs::remove_all(path);
        // The exit status is ignored because the group may not exist. With the group gone, finding
        // it after a run shows that the run created it.
        std::system("groupdel veltrano >/dev/null 2>&1");
        for (const char* service : {"veltrano_agent", "veltrano_vad"})
            fs::remove(std::string("/etc/init.d/") + service);
        // The product's packages bring the directory of the environment file.
        fs::create_directories(fs::path(kEnvFile).parent_path());
        // Brings back the log directory removed above, with an empty report in it, so a test reads
        // no line from an earlier install.
        WriteText(kReport, "");
        fs::create_directories(bin_);
        fs::create_directories(tmp_);
        fs::copy_file(std::string(FAKES_DIR) + "/systemctl", bin_ + "/systemctl");
        // The def_config that MakeDriver writes names this file and the text "AgentTest" in it.
        // That pair is how a driver recognises the machine and takes up the flags of the case.
        WriteText(dir_.Path() + "/release", "AgentTest release\n");
        fs::create_directories(upgradeState_);
        // The upgrade tool completes every stage: a failed stage is a problem the final text
        // tells, and the cases here install without one.
        WriteText(upgradeState_ + "/script.json",
                  R"({"runs": [{"stdout": ["{\"CtrlType\":1,\"CompletionStatus\":0}"], "exit": 0}]})");
    }

    // A driver whose archive is the setup program's with the members replaced (name, text), a
    // def_config detecting this machine with the flags among them.
    std::string MakeDriver(const std::string& flags,
                           const std::vector<std::pair<std::string, std::string>>& members = {}) {
        // The counter gives each driver of a test its own names (driver1, driver2 and so on). The
        // copies below need that, because copy_file without an overwrite option throws when its
        // target exists.
        const std::string name = "driver" + std::to_string(++drivers_);
        const std::string staging = dir_.Path() + "/" + name + ".members";
        fs::create_directories(staging);
        WriteText(staging + "/def_config", "agenttest.file=" + dir_.Path() +
                                               "/release\nagenttest.substr=AgentTest\n"
                                               "agenttest.flags=" +
                                               flags + "\n");
        // The members are written after def_config, so a member of that name would take its place,
        // and with it the flags.
        for (const auto& [member, text] : members) WriteText(staging + "/" + member, text);
        const std::string archive = dir_.Path() + "/" + name + ".zip";
        const std::string driver = dir_.Path() + "/" + name;
        fs::copy_file(SETUP_ARCHIVE, archive);
        fs::copy_file(INSTALL_DRIVER, driver);
        // zip runs inside the staging directory so that members are stored under their bare names
        // and replace the archive's entries of the same name. The pattern passes over names that
        // begin with a dot. objcopy has no output name here and so rewrites the driver copy in
        // place. With the && chain a failure at any step reaches the check below.
        const std::string command = "cd " + Quote(staging) + " && zip -q -D -X " + Quote(archive) +
                                    " * && objcopy --add-section .zip=" + Quote(archive) + " " +
                                    Quote(driver);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return driver;
    }

    // A copy of the container with a block of injected parameters at its end.
    std::string InjectedBundle(const std::vector<std::string>& parameters) {
        // The name is fixed, so a second call within a test replaces the first bundle. Use each
        // bundle before making the next.
        const std::string bundle = dir_.Path() + "/injected.bin";
        fs::copy_file(PAYLOAD, bundle, fs::copy_options::overwrite_existing);
        std::string data;
        for (const std::string& parameter : parameters) {
            // The separator depends on the text so far, not on the position, so the first
            // parameter must not be empty. A later empty one shows as two separators in a row: an
            // address, "" and "wl=1" become the encoded address, then "~~", then "d2w9MQ".
            if (!data.empty()) data += "~";
            // Each parameter is encoded as base64url on one line with its padding removed: "wl=1"
            // encodes to "d2w9MQ==" and is stored as "d2w9MQ". That alphabet has no "~", so the
            // separator cannot turn up inside a value.
            data += TestSupport::ShellOutput("printf %s " + Quote(parameter) +
                                             " | basenc --base64url -w0 | tr -d =");
        }
        std::string block = "DOVIRORUVEDEVEDE" + data + "VELTRANOENDINJ";
        // The block always has 4096 bytes, filled up with zeros. The two markers take 16 and 14 of
        // them, which leaves 4066 for the encoded parameters; longer data would be cut and lose
        // its end marker.
        block.resize(4096, '\0');
        // Opened for appending, so the container keeps its contents and the block becomes the last
        // 4096 bytes of the file.
        std::ofstream(bundle, std::ios::binary | std::ios::app) << block;
        return bundle;
    }

    // This is the whole environment of a driver started by RunDriver, since env -i passes nothing
    // else on. The additions of the case come last, and env applies assignments in order, so there
    // an addition wins over a default of the same name.
    Env Environment(const Env& more) const {
        Env env = {{"PATH", bin_ + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                   {"HOME", home_},
                   {"FAKE_SYSTEMCTL_LOG", dir_.Path() + "/systemctl.log"},
                   {"FAKE_TOOL_DIR", dir_.Path()},
                   {"AGENT_FAKE_UPGRADE_STATE", upgradeState_},
                   {"DRIVER_UPGRADE_TOOL", std::string(FAKES_DIR) + "/upgrade_tool"},
                   {"SETUP_LOG", dir_.Path() + "/setup.log"}};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    // The options; the packages bundle and the temporary root unless given.
    std::string Options(const std::string& options) const {
        // The options are shell text, which lets one string carry several of them; a path inside
        // has to be quoted by the caller. The default container is left out when the text names a
        // bundle, while --tmp-dir is added in every case.
        std::string all = options;
        if (all.find("--packages-bundle") == std::string::npos)
            all += " --packages-bundle " + Quote(PAYLOAD);
        return all + " --tmp-dir " + Quote(tmp_);
    }

    DriverRun RunDriver(const std::string& driver, const std::string& options,
                        const Env& more = {}) {
        const std::string results = dir_.Path() + "/results";
        const std::string log = dir_.Path() + "/setup.log";
        // Results and log of the previous run go first. If this driver dies early, Read then finds
        // no result instead of an old one. calls.log and systemctl.log are not touched here and
        // grow from run to run until a test removes them.
        fs::remove(results);
        fs::remove(log);
        fs::create_directories(home_);
        std::string command = "env -i";
        for (const auto& [name, value] : Environment(more))
            command += " " + Quote(name + "=" + value);
        // Input comes from /dev/null, so nothing can wait for an answer from the terminal. Normal
        // and error output share one file, which is truncated for each run.
        command += " " + Quote(driver) + " " + Quote(results) + " " + Options(options) +
                   " </dev/null >" + Quote(dir_.Path() + "/out") + " 2>&1";
        // The status of the command is of no use: the driver ends with 0 after a failed install
        // too, and the outcome is in its "result" line. Where it returns before the install it
        // writes no such line, and result stays -100.
        std::system(command.c_str());
        return Read(results, log);
    }

    DriverRun Read(const std::string& results, const std::string& log) const {
        DriverRun run;
        for (const std::string& line : Lines(ReadText(results))) {
            // Only the first space divides a line, so a description keeps its own spaces: "error
            // Unknown component id specified: Nope" is the fact "error" with the rest as its
            // value. A line without a space is a name with an empty value.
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
        // Checked on each run that RunDriver makes, whatever the test is about: a sanitizer report
        // or a failed assertion in the output fails the test even when the install came out as
        // expected.
        EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Assertion failed"), std::string::npos) << run.output;
        return run;
    }

    // An init script of the service: "start" succeeds, "status" exits with the status; every
    // call is recorded in calls.log.
    void InitScript(const std::string& service, int status) {
        // The status answer decides what the install sees: with 3, the usual answer of a stopped
        // service, it takes the service as not started although "start" itself succeeded. Writing
        // the script again for the same service replaces the earlier answer.
        WriteText("/etc/init.d/" + service,
                  "#!/bin/bash\necho \"" + service + " $*\" >>" +
                      Quote(dir_.Path() + "/calls.log") + "\n[[ $1 == status ]] && exit " +
                      std::to_string(status) + "\nexit 0\n",
                  fs::perms(0755));
    }

    std::string Calls() const { return ReadText(dir_.Path() + "/calls.log"); }

    // An older version of the product installed: its uninstall program answers the product
    // line, its record names the agent.
    void InstallOlderProduct() {
        // Only files are put in place and no package enters the rpm database, so Installed still
        // tells what the run itself installed. An install overwrites these files with its own,
        // which is why a test that needs the older version again has to call this again.
        fs::create_directories(kUninstallDir);
        fs::copy_file(std::string(FAKES_DIR) + "/uninstall",
                      std::string(kUninstallDir) + "/uninstall",
                      fs::copy_options::overwrite_existing);
        WriteText(std::string(kUninstallDir) + "/product-info.out",
                  "AB_CLOUD 24.10.38801 VENDOR_VELTRANO\n");
        WriteText(
            std::string(kUninstallDir) + "/uninstall.xml",
            "<install-transaction>\n\t<package name=\"RestorviaAgent\" version=\"24.10.38801\" "
            "release=\"1\"/>\n</install-transaction>\n");
    }

    // The driver in an 80x24 tmux pane, newt started; options as for RunDriver.
    std::unique_ptr<ScreenTest::Pane> Screen(const std::string& driver,
                                             const std::string& options) {
        // The setup.log path is dropped from the environment here. Tests of screen runs look at
        // the pane's own Log(), Result() and Results() instead of a DriverRun.
        Env env = Environment({{"DRIVER_NEWT", "1"}});
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [](const auto& pair) { return pair.first == "SETUP_LOG"; }),
                  env.end());
        fs::create_directories(home_);
        return std::make_unique<ScreenTest::Pane>(driver, Options(options), env);
    }

    // Must stay the first member. Members are initialised in the order of declaration, and the
    // paths below are built from this directory's path.
    TestSupport::ScratchDir dir_{"install-flow"};
    std::string bin_ = dir_.Path() + "/bin";
    std::string tmp_ = dir_.Path() + "/tmp";
    std::string home_ = dir_.Path() + "/home";
    std::string upgradeState_ = dir_.Path() + "/upgrade";
    int drivers_ = 0;
};

// The flags each driver of this fixture is built with. A test that needs one more appends it after
// " | ", as the dkms test does.
constexpr char kFlags[] = "LV_NO_VANTEL | LV_BROKEN_GLIBC_RESOLVE";

TEST_F(InstallFlowTest, AnUnattendedInstallInstallsRecordsAndSetsUpTheProduct) {
    const std::string driver = MakeDriver(kFlags);
    const DriverRun run = RunDriver(driver, "--auto --skip-registration");
    ASSERT_EQ(run.result, 0) << run.All();
    // The status starts with all bits set and a problem clears its bit, so 0xFFFFFFFF means that
    // none was noted. An agent that does not start, for example, clears bit 1 and leaves
    // 0xFFFFFFFD.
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
    // The real uninstaller is replaced by a script that writes each of its arguments in angle
    // brackets on a line of its own. This makes visible where one argument ends and the next
    // begins.
    WriteText(std::string(kUninstallDir) + "/uninstall-bin",
              "#!/bin/bash\nprintf '<%s>\\n' \"$@\" >" + Quote(dir_.Path() + "/argv") + "\n",
              fs::perms(0755));
    // The arguments are chosen to break with careless quoting: "b c" would become two arguments
    // and * would turn into file names if the wrapper used an unquoted $@. The expected output
    // also shows -u placed before them.
    ASSERT_EQ(std::system((Quote(wrapper) + " a \"b c\" '*'").c_str()), 0);
    EXPECT_EQ(ReadText(dir_.Path() + "/argv"), "<-u>\n<a>\n<b c>\n<*>\n");

    // The record: the packages, then the sixteen files of the uninstaller.
    const std::string record = ReadText(std::string(kUninstallDir) + "/uninstall.xml");
    EXPECT_NE(record.find("<package name=\"RestorviaAgent\""), std::string::npos) << record;
    EXPECT_EQ(Count(record, "<custom-file"), 16u) << record;
    // The last package stands before the first custom file, so no package follows any of the
    // files.
    EXPECT_LT(record.rfind("<package "), record.find("<custom-file")) << record;

    // The bootstrap report's stage 3 rises from 5 to 95 (and closes at 100).
    std::vector<int> progress;
    // The prefix has 21 characters, so atoi starts at the number and stops at whatever follows it.
    // rfind with position 0 is a test for the start of the line.
    for (const std::string& line : Lines(ReadText(kReport)))
        if (line.rfind("[Install] [Progress] ", 0) == 0)
            progress.push_back(std::atoi(line.c_str() + 21));
    // The comparison covers order and repetition, so a step reported twice fails as well. The
    // first 5 is the value the driver sets before the flow starts. Between 55 and 70 no step is
    // reported.
    EXPECT_EQ(progress, (std::vector<int>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 70, 75, 80, 85,
                                          90, 95, 100}))
        << ReadText(kReport);

    // The environment file gets its lines once, however often the install runs.
    const std::string lines = "export VTL_SERVERLESS=1\nexport RTLD_DEEPBIND=0\n";
    EXPECT_EQ(ReadText(kEnvFile), lines);
    // The second install goes over the first on the same machine. An environment file that was
    // simply appended to would now hold each line twice.
    const DriverRun again = RunDriver(driver, "--auto --skip-registration");
    ASSERT_EQ(again.result, 0) << again.All();
    EXPECT_EQ(ReadText(kEnvFile), lines);
    EXPECT_NE(again.output.find("Congratulations"), std::string::npos) << again.All();
}

TEST_F(InstallFlowTest, UnattendedFeatureChoice) {
    // The three blocks share the driver and the machine, and their order matters. The first
    // expects DudorOzeDudarar to be absent, which holds only before the second installs it.
    const std::string driver = MakeDriver(kFlags);
    const std::string alsoRequired = "The following components are also required to be installed:";
    {
        SCOPED_TRACE("without --id every selectable feature the rules allow");
        const DriverRun run = RunDriver(driver, "--auto --skip-registration");
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_TRUE(Installed("RestorviaAgent"));
        // None of these is required for the agent, and the rules keep them out on this machine
        // when no id is given. The second block shows that naming one of them with --id gets it
        // installed all the same.
        for (const char* feature : {"VeruzAzaVUV", "DudorOzeDudarar", "MySQLAgentFeature",
                                    "OracleAgentFeature", "RestorviaBootableComponents"})
            EXPECT_FALSE(Installed(feature)) << feature;
        EXPECT_EQ(run.output.find(alsoRequired), std::string::npos) << run.All();
    }
    {
        SCOPED_TRACE("--id unfiltered; the agent it requires is told");
        const DriverRun run = RunDriver(driver, "--auto --skip-registration --id DudorOzeDudarar");
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_TRUE(Installed("DudorOzeDudarar"));
        // The required feature is told by its display name on the line after the heading, not by
        // the package name RestorviaAgent.
        EXPECT_NE(run.output.find(alsoRequired + std::string("\nAgent for Linux\n")),
                  std::string::npos)
            << run.All();
    }
    {
        SCOPED_TRACE("an unknown id");
        const DriverRun run = RunDriver(driver, "--auto --skip-registration --id Nope");
        EXPECT_EQ(run.result, 1) << run.All();
        EXPECT_EQ(run.Fact("error"), "Unknown component id specified: Nope") << run.All();
    }
}

TEST_F(InstallFlowTest, OneSelectableFeatureNeedsNoDialog) {
    // Of the three features, two are marked basefeature="1". That leaves the agent as the only one
    // to choose, so there is no question to ask, yet all three are expected to be installed.
    const std::string driver = MakeDriver(
        kFlags,
        {{"install.xml", InstallXml("\t<feature_def name=\"RestorviaAgent\"/>\n"
                                    "\t<feature_def name=\"RestorviaBootableComponents\" "
                                    "basefeature=\"1\"/>\n"
                                    "\t<feature_def name=\"dkms20\" basefeature=\"1\"/>\n")}});
    const auto pane = Screen(driver, "--skip-registration");
    // No key reaches the pane before the final screen: a dialog would hold the install.
    ASSERT_TRUE(pane->WaitFor("Congratulations!")) << pane->Screen() << pane->Log();
    // The final screen waits for a key. Without this Enter the driver would not end and the pane
    // would have no result.
    pane->Keys("Enter");
    EXPECT_EQ(pane->Result(), 0) << pane->Screen() << pane->Results();
    for (const char* package : {"RestorviaAgent", "RestorviaBootableComponents", "dkms20"})
        EXPECT_TRUE(Installed(package)) << package;
}

TEST_F(InstallFlowTest, AFailingPackageShowsRpmsErrorAndLeavesWhatWasInstalled) {
    // The set is a directory of packages with its public key beside it as v2fail.key. The bundle
    // is made from the directory, and the key replaces the one in the archive, so that the driver
    // checks these packages against the key that belongs to them.
    const std::string set = std::string(UPGRADE_PACKAGES) + "/v2fail";
    const std::string bundle = dir_.Path() + "/v2fail.bin";
    ASSERT_EQ(std::system(
                  (std::string(MAKE_BUNDLE) + " elf " + Quote(bundle) + " " + Quote(set)).c_str()),
              0);
    const std::string driver = MakeDriver(
        kFlags, {{"install.xml", InstallXml("\t<feature_def name=\"RestorviaAgent\"><package "
                                            "name=\"AgentLib\"/><package name=\"AgentNew\"/>"
                                            "</feature_def>\n")},
                 {"RPM-GPG-KEY-Veltrano-2", ReadText(set + ".key")}});
    const auto pane = Screen(driver, "--skip-registration --packages-bundle " + Quote(bundle));
    // This text comes from the failing package by way of rpm, so seeing it on the screen shows
    // that rpm's own message reaches the user.
    ASSERT_TRUE(pane->WaitFor("refusing the upgrade")) << pane->Screen();
    pane->Keys("Enter");
    EXPECT_EQ(pane->Result(), 1) << pane->Screen() << pane->Results();
    EXPECT_NE(pane->Results().find("exit-error 1"), std::string::npos) << pane->Results();
    // Nothing is rolled back: the library that went in before the failure stays, while the agent's
    // package does not get in.
    EXPECT_TRUE(Installed("AgentLib"));
    EXPECT_FALSE(Installed("RestorviaAgent"));
}

TEST_F(InstallFlowTest, ServiceOutcomesBecomeStatusBits) {
    const std::string failed = "- failed to start service 'veltrano_agent'.";
    const std::string firewall = "Warning: A firewall has been detected in the system.";
    const std::string driver = MakeDriver(kFlags);
    {
        SCOPED_TRACE("the agent does not start");
        InitScript("veltrano_agent", 3);
        const DriverRun run = RunDriver(driver, "--auto --skip-registration");
        ASSERT_EQ(run.result, 0) << run.All();
        // 0xFFFFFFFD is all bits but bit 1. The install still ends with 0, because a service that
        // does not start is a problem for the final text and not a failure of the install.
        EXPECT_EQ(run.Fact("status"), "0xFFFFFFFD") << run.All();
        EXPECT_NE(run.output.find(failed), std::string::npos) << run.All();
        EXPECT_EQ(run.output.find(firewall), std::string::npos) << run.All();
        EXPECT_NE(Calls().find("veltrano_agent stop\n"), std::string::npos) << Calls();
    }
    {
        SCOPED_TRACE("the agent starts behind a packet filter");
        InitScript("veltrano_agent", 0);
        WriteText(bin_ + "/ufw", "#!/bin/bash\necho 'Status: active'\n", fs::perms(0755));
        const DriverRun run = RunDriver(driver, "--auto --skip-registration");
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(run.Fact("status"), "0xFFFFFFFF") << run.All();
        EXPECT_NE(run.output.find(firewall), std::string::npos) << run.All();
        // The running management service has the snapshot module asked.
        EXPECT_NE(run.log.find("IsBlinkIOMatchesKernel"), std::string::npos) << run.All();
        // The blocks after this one must meet neither the filter nor the agent's init script, so
        // that each status shows the effect of one cause alone.
        fs::remove(bin_ + "/ufw");
        fs::remove("/etc/init.d/veltrano_agent");
    }
    {
        SCOPED_TRACE("the snapshot module was built for another kernel");
        const std::string device = dir_.Path() + "/snapctl";
        // An empty file is enough as the device, because the driver answers the state request
        // itself with the flags given beside it. Flag value 1 makes the module report that it does
        // not match the kernel, which clears bit 17: 0xFFFDFFFF.
        WriteText(device, "");
        const DriverRun run =
            RunDriver(driver, "--auto --skip-registration",
                      {{"DRIVER_SNAPSHOT_DEVICE", device}, {"DRIVER_SNAPSHOT_FLAGS", "1"}});
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(run.Fact("status"), "0xFFFDFFFF") << run.All();
        EXPECT_NE(run.output.find("- the blinkio kernel module was built for another kernel"),
                  std::string::npos)
            << run.All();
    }
    {
        SCOPED_TRACE("the management service does not start");
        // The failing management service clears bit 5, which gives 0xFFFFFFDF. The module is then
        // not asked at all, so its name must be missing from the log.
        InitScript("veltrano_vad", 3);
        const DriverRun run = RunDriver(driver, "--auto --skip-registration");
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(run.Fact("status"), "0xFFFFFFDF") << run.All();
        EXPECT_EQ(run.log.find("IsBlinkIOMatchesKernel"), std::string::npos) << run.All();
    }
}

TEST_F(InstallFlowTest, InjectedDataAndRegistrationInputs) {
    const std::string driver = MakeDriver(kFlags);
    {
        SCOPED_TRACE("address and white-label marks");
        // Two marks that contradict each other: the later one counts, so the choice is 0, and the
        // registry holds the same value after the run. The address is taken up here because
        // --register-with-credentials wants one, even with the registration itself skipped.
        const std::string bundle = InjectedBundle({"https://cloud.example:8443", "wl=1", "wl=0"});
        const DriverRun run = RunDriver(driver,
                                        "--auto --skip-registration "
                                        "--register-with-credentials --packages-bundle " +
                                            Quote(bundle));
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(run.Fact("sorvane"), "https://cloud.example:8443");
        EXPECT_EQ(run.Fact("whitelabel"), "0") << run.All();
        EXPECT_EQ(run.Fact("stored-whitelabeling"), "0");
    }
    {
        SCOPED_TRACE("an empty parameter ends the list");
        // The parameter at index 1 is empty, so reading stops there and index 2 is never asked
        // for. The mark behind it has no effect and the choice stays at -1, which is none.
        const std::string bundle = InjectedBundle({"https://cloud.example:8443", "", "wl=1"});
        const DriverRun run =
            RunDriver(driver, "--auto --skip-registration --packages-bundle " + Quote(bundle));
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(run.Fact("whitelabel"), "-1");
        // Without a registration that wants it, the address is not taken.
        EXPECT_EQ(run.Fact("sorvane"), "");
        EXPECT_NE(run.log.find("GetInjectedParameter called for index 1"), std::string::npos);
        EXPECT_EQ(run.log.find("GetInjectedParameter called for index 2"), std::string::npos);
    }
    // Neither case gives enough for a registration: a login without its password, and a token
    // without the service to use it with. Both must be refused before the package phase announces
    // itself.
    const struct {
        const char* options;
        const char* error;
    } refused[] = {
        {"--auto --login admin",
         "Please specify an account under which the agent will be registered in the Tarvellion "
         "service."},
        {"--auto --token abc", "Please specify the Tarvellion service URL."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.options);
        const DriverRun run = RunDriver(driver, c.options);
        EXPECT_EQ(run.result, 1) << run.All();
        EXPECT_EQ(run.Fact("error"), c.error) << run.All();
        EXPECT_EQ(run.output.find("Installing Tarvellion Agent Packages"), std::string::npos);
    }
}

TEST_F(InstallFlowTest, SkippedServiceStartLeavesPendingMarkers) {
    const std::string driver = MakeDriver(kFlags);
    const std::string update = std::string(kAppliance) + "/.accomplish_update";
    const std::string tool = std::string(kAppliance) + "/.accomplish_upgrade_tool";
    // The script is there so that a call to the service would leave a trace. Without it the empty
    // call log below would prove nothing about --skip-svc-start.
    InitScript("veltrano_agent", 0);
    InstallOlderProduct();
    fs::create_directories(kAppliance);
    const DriverRun run = RunDriver(driver, "--auto --skip-registration --skip-svc-start --dms");
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_EQ(run.Fact("status"), "0xFFFFFFFF") << run.All();
    EXPECT_EQ(Calls(), "");
    // Only the firewall probe asks systemctl, for a status.
    for (const std::string& line : Lines(ReadText(dir_.Path() + "/systemctl.log")))
        EXPECT_EQ(line.rfind("status firewalld.service", 0), 0u) << line;
    EXPECT_EQ(Mode(update), "0644");
    EXPECT_EQ(ReadText(update), "");
    EXPECT_EQ(Mode(tool), "0644");
    // The marker holds the complete command for the upgrade tool to be run after the services
    // start. The previous version comes from the older product set up above, with ".0" added:
    // 24.10.38801 becomes 24.10.38801.0.
    EXPECT_EQ(ReadText(tool), std::string(FAKES_DIR) +
                                  "/upgrade_tool --workflow=vad --stage=after-start "
                                  "--previous-version=24.10.38801.0\n")
        << run.All();
    EXPECT_EQ(Mode("/usr/lib/Veltrano/Restorvia/role_is_dms"), "0600");

    // For the second half the directory is missing. The older product has to be set up again
    // because the first run put its own uninstaller and record in place.
    fs::remove_all(kAppliance);
    InstallOlderProduct();
    const DriverRun without = RunDriver(driver, "--auto --skip-registration --skip-svc-start");
    ASSERT_EQ(without.result, 0) << without.All();
    EXPECT_NE(without.log.find("Directory /var/lib/Veltrano/Appliance does not exist -> not "
                               "creating Appliance registration pending marker"),
              std::string::npos)
        << without.All();
    EXPECT_NE(without.log.find("Directory /var/lib/Veltrano/Appliance does not exist -> not "
                               "creating Appliance Upgrade Tool pending marker"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(kAppliance));
}

// A marker is written beside its name and renamed over it: a link at the name is replaced, not
// written through, and a marker that cannot be written leaves the update not done, which the
// report and the final text say.
TEST_F(InstallFlowTest, PendingMarkersAreWrittenWholeOrWarnedOf) {
    const std::string driver = MakeDriver(kFlags);
    const std::string update = std::string(kAppliance) + "/.accomplish_update";
    const std::string tool = std::string(kAppliance) + "/.accomplish_upgrade_tool";
    const std::string admin = dir_.Path() + "/admins-file";
    InitScript("veltrano_agent", 0);
    InstallOlderProduct();
    // A directory with something in it stands at the name of the first marker. A file cannot be
    // renamed over a directory, so writing this marker fails while the other one can still
    // succeed.
    fs::create_directories(update + "/in-the-way");
    WriteText(admin, "the admin's own\n");
    // A link at the second marker's name leads to a file of the administrator. Writing through the
    // link would destroy that file's text; a rename replaces the link alone.
    fs::create_symlink(admin, tool);
    const DriverRun run = RunDriver(driver, "--auto --skip-registration --skip-svc-start");
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_EQ(ReadText(admin), "the admin's own\n");
    EXPECT_FALSE(fs::is_symlink(tool));
    EXPECT_EQ(Mode(tool), "0644");
    EXPECT_NE(ReadText(tool).find("--stage=after-start"), std::string::npos) << ReadText(tool);
    // Nothing of the writes is left beside the markers.
    std::set<std::string> names;
    // The listing has to hold exactly the two names, so a temporary file left over from either the
    // failed or the successful write makes the comparison fail.
    for (const auto& entry : fs::directory_iterator(kAppliance))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".accomplish_update", ".accomplish_upgrade_tool"}));
    // The registration update is pending only when its marker is there.
    EXPECT_EQ(run.Fact("status"), "0xFFFFF7FF") << run.All();
    const std::string warning = "The pending marker " + update + " could not be written";
    const std::vector<std::string> report = Lines(ReadText(kReport));
    ASSERT_FALSE(report.empty());
    // Warnings are collected into the last line of the report, so the tests of warnings look at
    // back() rather than search the whole file.
    EXPECT_NE(report.back().find("Warning: " + warning), std::string::npos) << report.back();
    EXPECT_NE(run.output.find("- " + warning), std::string::npos) << run.All();
    EXPECT_EQ(run.output.find("Congratulations"), std::string::npos) << run.All();
}

// Connection settings the administrator gave that the run could not apply are warnings: the
// report's result and the final text name each option.
TEST_F(InstallFlowTest, AgentSettingsThatCannotBeAppliedAreWarnings) {
    const std::string driver = MakeDriver(kFlags);
    // The registration is skipped, so there is no agent connection for these settings to go into.
    // The install still ends with 0, and each option has to be named in a warning of its own.
    const DriverRun run = RunDriver(driver, "--auto --skip-registration --port 7780 --ssl 1");
    ASSERT_EQ(run.result, 0) << run.All();
    const std::vector<std::string> report = Lines(ReadText(kReport));
    ASSERT_FALSE(report.empty());
    for (const char* option : {"--port", "--ssl"}) {
        const std::string warning = std::string("The option ") + option + " was not applied";
        EXPECT_NE(report.back().find(warning), std::string::npos) << report.back();
        EXPECT_NE(run.output.find("- " + warning), std::string::npos) << run.All();
    }
    EXPECT_EQ(run.output.find("Congratulations"), std::string::npos) << run.All();
}

// A removal the same run would undo is refused before anything changes: the agent's own
// feature, and a feature both chosen and asked removed.
TEST_F(InstallFlowTest, ARemovalTheRunWouldUndoIsRefusedBeforeAnythingChanges) {
    const std::string driver = MakeDriver(kFlags);
    struct Case {
        const char* options;
        const char* error;
    };
    // The first two cases ask for the removal of something the run installs by itself or by --id.
    // In the third only the dependency of DudorOzeDudarar brings the agent back, so the check has
    // to work on the completed choice and not on the ids as typed.
    const Case cases[] = {
        {"--ud RestorviaAgent",
         "Cannot remove RestorviaAgent with --ud: every install of the product installs it. "
         "Use --uninstall to remove the product."},
        {"--id RestorviaAgent,MySQLAgentFeature --ud MySQLAgentFeature",
         "Cannot remove MySQLAgentFeature with --ud: the same run installs it."},
        // Required by the chosen feature, so the dependencies put it back.
        {"--id DudorOzeDudarar --ud RestorviaAgent",
         "Cannot remove RestorviaAgent with --ud: every install of the product installs it. "
         "Use --uninstall to remove the product."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const DriverRun run =
            RunDriver(driver, std::string("--auto --skip-registration ") + c.options);
        EXPECT_EQ(run.result, 1) << run.All();
        EXPECT_EQ(run.Fact("error"), c.error) << run.All();
        // The cases share one machine that starts without the product, so an install that slipped
        // through in one case would make the checks of the next fail too.
        EXPECT_FALSE(Installed("RestorviaAgent"));
        EXPECT_FALSE(Installed("MySQLAgentFeature"));
        EXPECT_FALSE(fs::exists(std::string(kUninstallDir) + "/uninstall.xml"));
        EXPECT_FALSE(fs::exists(std::string(kUninstallDir) + "/uninstall"));
        EXPECT_EQ(run.output.find("Installing Tarvellion Agent Packages"), std::string::npos)
            << run.All();
    }
}

// Without --id the run installs every selectable feature but those it is asked to remove; what
// it removes is told as removed, before and apart from what it installs.
TEST_F(InstallFlowTest, FeaturesRemovedWithUdAreToldAsRemoved) {
    const std::string driver = MakeDriver(kFlags);
    // Prepares the machine: the feature has to be installed before a later run can remove it.
    ASSERT_EQ(RunDriver(driver, "--auto --skip-registration --id RestorviaAgent,MySQLAgentFeature")
                  .result,
              0);
    ASSERT_TRUE(Installed("MySQLAgentFeature"));
    const DriverRun run = RunDriver(driver, "--auto --skip-registration --ud MySQLAgentFeature");
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_FALSE(Installed("MySQLAgentFeature"));
    EXPECT_TRUE(Installed("RestorviaAgent"));
    const size_t removing = run.output.find("Removing Tarvellion Agent Features\n");
    const size_t installing = run.output.find("Installing Tarvellion Agent Packages\n");
    ASSERT_NE(removing, std::string::npos) << run.All();
    ASSERT_NE(installing, std::string::npos) << run.All();
    // The search begins at the removal heading. If the name does not come after it, find gives
    // npos, the largest value, and the comparison with the position of the install heading fails
    // as it should.
    const size_t removed = run.output.find("MySQLAgentFeature", removing);
    EXPECT_LT(removed, installing) << run.All();
    EXPECT_EQ(run.output.find("MySQLAgentFeature", installing), std::string::npos) << run.All();
    EXPECT_EQ(ReadText(std::string(kUninstallDir) + "/uninstall.xml").find("MySQLAgentFeature"),
              std::string::npos);
}

TEST_F(InstallFlowTest, CancellingTheFeatureDialogEndsTheRunQuietly) {
    const auto pane = Screen(MakeDriver(kFlags), "--skip-registration");
    ASSERT_TRUE(pane->WaitFor("Component Selection")) << pane->Screen();
    // The two Tabs move the focus from the list of components to the button that cancels, and
    // Enter presses it. A change in the order of the dialog's controls changes the keys needed
    // here.
    pane->Keys("Tab");
    pane->Keys("Tab");
    pane->Keys("Enter");
    EXPECT_EQ(pane->Result(), 0) << pane->Screen() << pane->Results();
    // Cancelling leaves the flow as an exit with code 0, so the run counts as ended on request and
    // not as failed, and no package has been installed by then.
    EXPECT_NE(pane->Results().find("exit-error 0"), std::string::npos) << pane->Results();
    EXPECT_FALSE(Installed("RestorviaAgent"));
}

TEST_F(InstallFlowTest, NewRolesRegisterAndInstalledRolesUpdateTheirRegistration) {
    const std::string driver = MakeDriver(kFlags);
    const std::string standin = dir_.Path() + "/standin";
    const Env env = {{"VELTRANO_STANDIN_DIR", standin}};
    const std::string password = "Pa55-word-of-the-admin";
    // The product's packages bring the directory of the registration tool's options files.
    fs::create_directories("/var/run/Veltrano");
    {
        SCOPED_TRACE("a first install registers the agent");
        const DriverRun run = RunDriver(
            driver,
            "--auto --login admin --password " + password + " --sorvane https://127.0.0.1:9", env);
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(run.Fact("status"), "0xFFFFFFFF") << run.All();
        EXPECT_NE(run.log.find(":vad registration\n"), std::string::npos) << run.All();
        const std::string calls = ReadText(standin + "/calls.log");
        // The first install must call the registration tool exactly once. Passing through the same
        // list of calls, the next check makes sure that the password is not among the arguments.
        EXPECT_EQ(Count(calls, "/usr/lib/Veltrano/RegisterAgentTool/RegisterAgent"), 1u) << calls;
        // The password travels in the tool's options file, never on a command line or in a log.
        EXPECT_EQ(calls.find(password), std::string::npos) << calls;
        EXPECT_EQ(run.log.find(password), std::string::npos);
        EXPECT_EQ(run.output.find(password), std::string::npos);
    }
    {
        SCOPED_TRACE("over an installed agent only its registration is updated");
        // Removing the directory drops the calls of the first install, so that the count of update
        // calls below covers the second run only.
        fs::remove_all(standin);
        // The record of the older product names the agent, and this makes the role an installed
        // one. It gets an update of its registration even though --skip-registration is given, and
        // no new registration.
        InstallOlderProduct();
        const DriverRun run = RunDriver(driver, "--auto --skip-registration", env);
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(run.Fact("status"), "0xFFFFFFFF") << run.All();
        EXPECT_NE(run.log.find("Doing vad registration update"), std::string::npos) << run.All();
        EXPECT_EQ(run.log.find(":vad registration\n"), std::string::npos) << run.All();
        EXPECT_EQ(
            Count(ReadText(standin + "/calls.log"), "RegisterAgent -o register --update -s vad"),
            1u)
            << ReadText(standin + "/calls.log");
    }
}

// The old module taken out for an install that fails before its packages are in goes back in:
// the old product stays, and its services want their module.
TEST_F(InstallFlowTest, AnOldBlockDeviceModuleTakenOutForAFailedInstallGoesBackIn) {
    const std::string driver = MakeDriver(kFlags);
    const std::string table = dir_.Path() + "/modules";
    // A line in the format of /proc/modules: the name, the size, then the use count. The 0 says
    // that nothing uses the module, so the install may try to take it out.
    const std::string line = "kestbd26 16384 0 - Live 0x0\n";
    // rmmod takes the module out of the table, modprobe puts it back.
    for (const char* tool : {"rmmod", "modprobe"}) {
        // The old entry is removed first because copy_file throws on an existing target. It also
        // keeps a link at that name, common for these tools, from being followed to the program
        // behind it.
        fs::remove(std::string("/sbin/") + tool);
        fs::copy_file(std::string(FAKES_DIR) + "/recording_tool", std::string("/sbin/") + tool);
    }
    WriteText(dir_.Path() + "/rmmod.answer", ": > " + Quote(table) + "\n");
    WriteText(dir_.Path() + "/modprobe.answer",
              "printf '%s' " + Quote(line) + " > " + Quote(table) + "\n");
    const Env env = {{"DRIVER_MODULES_TABLE", table}};
    WriteText(table, line);
    // Refused before any package is in: no registration server for the token.
    const DriverRun run = RunDriver(
        driver, "--auto --token abc --id RestorviaAgent,blinkio26_modules", env);
    EXPECT_EQ(run.result, 1) << run.All();
    EXPECT_EQ(run.Fact("error"), "Please specify the Tarvellion service URL.") << run.All();
    // The order matters as much as the calls: the module goes out first, the missing service
    // address then stops the run, and the module comes back in. The table must end with the same
    // line it began with.
    EXPECT_EQ(Calls(), "rmmod kestbd26\nmodprobe kestbd26\n") << run.All();
    EXPECT_EQ(ReadText(table), line);
    EXPECT_FALSE(Installed("RestorviaAgent"));
    // A module that was not loaded is not loaded by a failed install either.
    fs::remove(dir_.Path() + "/calls.log");
    // An empty table stands for a machine where the module was not loaded. The same failure must
    // then call neither tool, since there is nothing to take out and so nothing to restore.
    WriteText(table, "");
    const DriverRun notLoaded = RunDriver(
        driver, "--auto --token abc --id RestorviaAgent,blinkio26_modules", env);
    EXPECT_EQ(notLoaded.result, 1) << notLoaded.All();
    EXPECT_EQ(Calls(), "") << notLoaded.All();
}

TEST_F(InstallFlowTest, AnOldBlockDeviceModuleThatStaysStopsTheInstall) {
    const std::string driver = MakeDriver(kFlags);
    // rmmod answers that the module cannot be removed.
    fs::remove("/sbin/rmmod");
    fs::copy_file(std::string(FAKES_DIR) + "/recording_tool", "/sbin/rmmod");
    // With this answer rmmod fails and leaves the table as it is, so the module counts as still
    // loaded.
    WriteText(dir_.Path() + "/rmmod.answer", "exit 1\n");
    const std::string table = dir_.Path() + "/modules";
    const Env env = {{"DRIVER_MODULES_TABLE", table}};
    // The use count decides how far the install goes. With 0 it tries rmmod and stops on the
    // failure; with 2 it reports mount points and stops without calling rmmod, so the expected
    // call is empty.
    const struct {
        const char* name;
        const char* line;
        const char* error;
        const char* rmmod;
    } cases[] = {
        {"idle", "kestbd26 16384 0 - Live 0x0\n", "Failed to unload kernel module 'kestbd26'.",
         "rmmod kestbd26\n"},
        {"in use", "kestbd26 16384 2 - Live 0x0\n",
         "Mount points of kernel module 'kestbd26' are detected. Unmount them manually, and then "
         "repeat the installation.",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(table, c.line);
        fs::remove(dir_.Path() + "/calls.log");
        const DriverRun run = RunDriver(
            driver, "--auto --skip-registration --id RestorviaAgent,blinkio26_modules", env);
        EXPECT_EQ(run.result, 1) << run.All();
        EXPECT_EQ(run.Fact("error"), c.error) << run.All();
        EXPECT_EQ(Calls(), c.rmmod);
        EXPECT_FALSE(Installed("RestorviaAgent"));
    }
    // Without the snapshot module set nobody asks for the old module.
    fs::remove(dir_.Path() + "/calls.log");
    // The table still holds the line of the module in use from the last case. The install succeeds
    // nevertheless, because blinkio26_modules is not among its features and the table is not
    // consulted for the old module.
    const DriverRun run = RunDriver(driver, "--auto --skip-registration", env);
    ASSERT_EQ(run.result, 0) << run.All();
    EXPECT_EQ(run.Fact("status"), "0xFFFFFFFF") << run.All();
    EXPECT_EQ(run.log.find("module information for 'kestbd26'"), std::string::npos) << run.All();
    EXPECT_EQ(Calls(), "");
}

// The install's records that cannot be written (a directory stands at each name, and one that
// is not empty at the name the records would be set aside as) do not fail the install, but they
// are warnings of the report, which --strict fails on.
TEST_F(InstallFlowTest, RecordsThatCannotBeWrittenAreWarningsOfTheReport) {
    const std::string driver = MakeDriver(kFlags);
    // Creating the inner directories turns each of the three names into a directory that is not
    // empty. The last one also blocks setting the old record aside, because a rename cannot
    // replace a directory with contents.
    for (const char* name :
         {"/uninstall/in-the-way", "/uninstall.xml/in-the-way", "/uninstall.xml.bak/in-the-way"})
        fs::create_directories(std::string(kUninstallDir) + name);
    const DriverRun run = RunDriver(driver, "--auto --skip-registration");
    ASSERT_EQ(run.result, 0) << run.All();
    const std::vector<std::string> report = Lines(ReadText(kReport));
    ASSERT_FALSE(report.empty());
    EXPECT_NE(report.back().find("Warning: "), std::string::npos) << report.back();
    EXPECT_NE(report.back().find("The uninstall wrapper could not be written: Is a directory"),
              std::string::npos)
        << report.back();
    EXPECT_NE(report.back().find(std::string("Cannot write ") + kUninstallDir + "/uninstall.xml"),
              std::string::npos)
        << report.back() << "\n" << run.log;
}

// On a distribution whose dkms autoinstaller breaks the product's modules the install switches
// it off; the record that this product did is written first, and only when it was on.
TEST_F(InstallFlowTest, TheDkmsAutoinstallerIsSwitchedOffAndRecordedOnlyWhenItWasOn) {
    fs::remove("/sbin/chkconfig");
    fs::copy_file(std::string(FAKES_DIR) + "/recording_tool", "/sbin/chkconfig");
    const std::string driver = MakeDriver(std::string(kFlags) + " | LV_BROKEN_AUTOINSTALL");
    // The two calls differ in their number of arguments, and the answers below use that: "$# -eq
    // 1" is true for the query alone, so "off" succeeds in every case.
    const std::string query = "chkconfig dkms_autoinstaller";
    const std::string off = "chkconfig dkms_autoinstaller off";
    const struct {
        const char* name;
        const char* answer;  // chkconfig's: the query exits 1 when the service is off
        bool recordBefore;
        bool recordAfter;
    } cases[] = {
        {"on", "", false, true},
        {"already off", "[[ $# -eq 1 ]] && exit 1\n", false, false},
        // A later install keeps the record of the one that switched it.
        {"off by an earlier install", "[[ $# -eq 1 ]] && exit 1\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_.Path() + "/calls.log");
        WriteText(dir_.Path() + "/chkconfig.answer", c.answer);
        // Stands for an earlier install that switched the service off. The query now finds it off,
        // and the record must survive although this run has no reason to write one.
        if (c.recordBefore) WriteDkmsRecord();
        const DriverRun run = RunDriver(driver, "--auto --skip-registration");
        ASSERT_EQ(run.result, 0) << run.All();
        std::vector<std::string> calls;
        for (const std::string& line : Lines(Calls()))
            if (line.rfind("chkconfig", 0) == 0) calls.push_back(line);
        // The service is switched off in all three cases, even when it is off already. Only the
        // record tells them apart, and it depends on the answer to the query that comes first.
        EXPECT_EQ(calls, (std::vector<std::string>{query, off})) << run.All();
        EXPECT_EQ(DkmsRecord(), c.recordAfter);
        ClearDkmsRecord();
    }
    fs::remove("/sbin/chkconfig");
}

// An administrator's FIPS choice survives a re-run and an upgrade that do not name it; only the
// option itself changes it.
TEST_F(InstallFlowTest, TheRecordedFipsChoiceHoldsUntilTheOptionChangesIt) {
    // The stand-in packages bring no openssl programs: each module directory gets the fake one.
    for (const char* dir : Fips::kFipsModuleDirs) {
        fs::create_directories(dir);
        fs::create_symlink(std::string(FAKES_DIR) + "/openssl", std::string(dir) + "/openssl");
        for (const char* variant : {"openssl_fips.cnf", "openssl_nofips.cnf"})
            WriteText(std::string(dir) + "/" + variant, "# " + std::string(variant) + "\n");
    }
    const Env env = {{"FAKE_OPENSSL_LOG", dir_.Path() + "/openssl.log"}};
    // Sums up the recorded choice and what the module directories really use: the registry value,
    // then the file each openssl.cnf link points to. FIPS mode switched on reads "1" followed by
    // openssl_fips.cnf once per directory. A missing value or link has its own text, so it cannot
    // pass for either mode.
    const auto state = [] {
        std::u16string flag;
        std::string text = Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, Fips::kGlobalKey,
                                                     Fips::kFipsValueName, flag)
                                   .IsSuccess()
                               ? Common::ConvertToUtf8(flag)
                               : "<none>";
        for (const char* dir : Fips::kFipsModuleDirs) {
            std::error_code error;
            const fs::path target = fs::read_symlink(std::string(dir) + "/openssl.cnf", error);
            text += " " + (error ? std::string("<no link>") : target.filename().string());
        }
        return text;
    };
    const std::string on = "1 openssl_fips.cnf openssl_fips.cnf openssl_fips.cnf openssl_fips.cnf";
    const std::string off =
        "0 openssl_nofips.cnf openssl_nofips.cnf openssl_nofips.cnf openssl_nofips.cnf";
    const std::string driver = MakeDriver(kFlags);
    // The steps build on one another and must keep this order: those without an option show that
    // the choice of an earlier step holds, once after switching on and once after switching off.
    const struct {
        const char* name;
        const char* options;
        bool upgrade;
        const std::string& expected;
    } steps[] = {
        {"installed with FIPS mode", "--fips-mode=1", false, on},
        {"the same container again", "", false, on},
        {"an upgrade over an older version", "", true, on},
        {"switched off on purpose", "--fips-mode=0", false, off},
        {"and it stays off", "", false, off},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.upgrade) InstallOlderProduct();
        // A step with empty options passes no --fips-mode at all, so the run has only the recorded
        // choice to go by.
        const DriverRun run =
            RunDriver(driver, std::string("--auto --skip-registration ") + step.options, env);
        ASSERT_EQ(run.result, 0) << run.All();
        EXPECT_EQ(state(), step.expected) << run.All();
    }
}

// ---- the product group, with a groupadd stand-in ----

class ProductGroupTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "writes /etc: run it in the sandbox";
        fs::create_directories(bin_);
        fs::copy_file(std::string(FAKES_DIR) + "/recording_tool", bin_ + "/groupadd");
        setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
        setenv("FAKE_TOOL_DIR", dir_.Path().c_str(), 1);
    }
    // groupadd fails the first times with the output, then succeeds.
    void Answer(int failures, const std::string& output) const {
        // The answer counts the groupadd lines in the call log and fails while the count is within
        // the limit. With 2 failures the counts 1 and 2 fail and 3 succeeds. The log must
        // therefore be removed before each case.
        WriteText(
            dir_.Path() + "/groupadd.answer",
            "n=$(grep -c '^groupadd' \"$dir/calls.log\")\nif (( n <= " + std::to_string(failures) +
                " )); then echo " + Quote(output) + "; exit 10; fi\nexit 0\n");
    }
    // Looks for the whole command, so a call with other arguments does not count and the number of
    // attempts comes out too low.
    size_t Calls() const {
        return Count(ReadText(dir_.Path() + "/calls.log"), "groupadd -f veltrano");
    }

    TestSupport::ScratchDir dir_{"product-group"};
    std::string bin_ = dir_.Path() + "/bin";
};

TEST_F(ProductGroupTest, TheLockFileGoesOnlyWhenNoRunningProcessHoldsIt) {
    // Gives a process id that certainly belonged to a process and no longer does. The child leaves
    // by _exit, so it runs none of the test program's exit handlers. waitpid also reaps it;
    // without that it would remain as a zombie, whose id still counts as existing.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    int status = 0;
    waitpid(dead, &status, 0);
    const std::string locked = "groupadd: /etc/group.lock: lock file already used";
    // While the lock's owner runs, the second failure is the last attempt and the lock stays. When
    // the owner has ended or the content names no process, the lock file is removed after two
    // failures and a third attempt follows, whatever its outcome: "garbage" fails all three. An
    // error other than the lock is not tried again.
    const struct {
        const char* name;
        std::string lock;  // the lock file's content; none when empty
        int failures;
        std::string output;
        size_t calls;
        bool lockStays;
    } cases[] = {
        {"held by a running process", std::to_string(getpid()), 2, locked, 2, true},
        {"left by a process that ended", std::to_string(dead), 2, locked, 3, false},
        {"naming no process", "garbage", 5, locked, 3, false},
        {"free after one second", std::to_string(getpid()), 1, locked, 2, true},
        {"another failure", std::to_string(getpid()), 5, "groupadd: permission denied", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_.Path() + "/calls.log");
        WriteText("/etc/group.lock", c.lock);
        Answer(c.failures, c.output);
        // Runs in this process, so the lock files written with getpid() name an owner that is
        // alive during the call.
        CreateProductGroup();
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(fs::exists("/etc/group.lock"), c.lockStays);
    }
    // The last cases leave the lock in place, and the real groupadd used by the install tests
    // would find it there.
    fs::remove("/etc/group.lock");
}

}  // namespace
