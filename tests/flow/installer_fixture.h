#pragma once

// The installer state's tests: a copy of the probe program that carries the case's install.xml
// (and a def_config detecting this machine with the case's flags) in its ".zip" section, a
// packages bundle made of the rpmbuild-made feature packages, and runs of the probe whose
// results and setup log the test reads. Every case runs in the sandbox: the installer state asks
// the real rpm and the product's directories below /usr/lib.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "screen_pane.h"
#include "support/scratch_dir.h"

#ifndef INSTALLER_PROBE
#error INSTALLER_PROBE must name the installer probe
#endif
#ifndef FEATURE_PACKAGES
#error FEATURE_PACKAGES must name the directory of the feature packages
#endif
#ifndef FAKES_DIR
#error FAKES_DIR must name tests/fakes
#endif
#ifndef MAKE_BUNDLE
#error MAKE_BUNDLE must name tests/setup/make_bundle.sh
#endif

namespace InstallerTest {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// The product directory of the shipped brand for "product_short" Restorvia.
inline constexpr char kUninstallDir[] = "/usr/lib/Veltrano/Restorvia/uninstall";

inline std::string ReadText(const std::string& path) {
    return ScreenTest::ReadFile(path);
}

inline void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An install.xml with the product items of the product "Restorvia" and the feature elements.
inline std::string InstallXml(const std::string& features, const std::string& items = {}) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msidb>\n"
           "\t<manufacturer>Veltrano</manufacturer>\n"
           "\t<product>Veltrano Restorvia Agent for Linux</product>\n" +
           (items.empty() ? std::string("\t<product_short>Restorvia</product_short>\n") : items) +
           "\t<version>25.5.40077</version>\n" + features + "</msidb>\n";
}

// A feature element; display empty: the package's summary.
inline std::string Feature(const std::string& id, const std::string& attributes = {}) {
    return "\t<feature_def name=\"" + id + "\"" + (attributes.empty() ? "" : " " + attributes) +
           "/>\n";
}

// An installed product: its uninstall program answers the product line, its record names the
// packages (a record text as given when it does not start with "<").
inline void InstallProduct(const std::string& product, const std::string& line,
                           const std::vector<std::string>& packages,
                           const std::string& broken = {}) {
    const std::string directory = "/usr/lib/Veltrano/" + product + "/uninstall";
    fs::create_directories(directory);
    fs::copy_file(std::string(FAKES_DIR) + "/uninstall", directory + "/uninstall");
    WriteText(directory + "/product-info.out", line + "\n");
    std::string record = "<install-transaction>\n";
    for (const std::string& name : packages)
        record += "\t<package name=\"" + name + "\" version=\"1.0\" release=\"1\"/>\n";
    record += "</install-transaction>\n";
    WriteText(directory + "/uninstall.xml", broken.empty() ? record : broken);
}

// One run of the probe: its facts (result file lines) and its setup log.
struct ProbeRun {
    int result = -100;
    std::vector<std::string> facts;
    std::string log;

    bool Has(const std::string& fact) const {
        return std::find(facts.begin(), facts.end(), fact) != facts.end();
    }
    // The facts that start with the label and a space, without them.
    std::vector<std::string> With(const std::string& label) const {
        std::vector<std::string> found;
        for (const std::string& fact : facts)
            if (fact.rfind(label + " ", 0) == 0) found.push_back(fact.substr(label.size() + 1));
        return found;
    }
    std::string Error() const {
        const std::vector<std::string> errors = With("error");
        return errors.empty() ? "" : errors.front();
    }
    std::string All() const {
        std::string text;
        for (const std::string& fact : facts) text += fact + "\n";
        return text + log;
    }
};

class Fixture : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX")) << "changes /usr/lib: run it in the sandbox";
        fs::remove_all("/usr/lib/Veltrano");
        fs::remove_all("/var/lib/Veltrano");
        fs::remove_all("/root/.rpmdb");
        fs::create_directories(tmp_);
        WriteText(dir_.Path() + "/release", "AgentTest release\n");
    }

    // A probe that carries install.xml (none when null), a def_config with the flags (none
    // when empty) and the packages' key read from the file (none when empty).
    std::string MakeProbe(const std::string* installXml, const std::string& flags = {},
                          const std::string& key = {}) {
        const std::string name = "probe" + std::to_string(++probes_);
        const std::string members = dir_.Path() + "/" + name + ".members";
        fs::create_directories(members);
        WriteText(
            members + "/resource.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<resources>\n"
            "\t<string name=\"brand_name\">Veltrano</string>\n"
            "\t<string name=\"product_family_short_name\">Restorvia</string>\n"
            // The transaction tells the product's own records by this name in their path.
            "\t<string name=\"product_short_name\">Restorvia</string>\n"
            "\t<string name=\"upgrade_root_regkey\">Software\\Veltrano\\UpgradeTool</string>\n"
            "\t<string name=\"upgrade_executable_regvalue\">executable</string>\n"
            "\t<string name=\"rpm_gpg_key_name\">RPM-GPG-KEY-Veltrano-2</string>\n"
            "</resources>\n");
        if (installXml) WriteText(members + "/install.xml", *installXml);
        if (!key.empty()) fs::copy_file(key, members + "/RPM-GPG-KEY-Veltrano-2");
        if (!flags.empty()) {
            WriteText(members + "/def_config", "agenttest.file=" + dir_.Path() +
                                                   "/release\nagenttest.substr=AgentTest\n" +
                                                   "agenttest.flags=" + flags + "\n");
        }
        const std::string probe = dir_.Path() + "/" + name;
        const std::string archive = probe + ".zip";
        fs::copy_file(INSTALLER_PROBE, probe);
        const std::string command =
            "cd " + ScreenTest::Quote(members) + " && zip -q -r -D -X " +
            ScreenTest::Quote(archive) +
            " . && objcopy --add-section .zip=" + ScreenTest::Quote(archive) + " " +
            ScreenTest::Quote(probe);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return probe;
    }
    std::string MakeProbe(const std::string& installXml, const std::string& flags = {},
                          const std::string& key = {}) {
        return MakeProbe(&installXml, flags, key);
    }

    // A package container stand-in holding the named packages of the directory (all when none
    // named; a package is named by its file name up to its first '-' or '.').
    std::string MakeBundle(std::vector<std::string> names = {},
                           const std::string& directory = FEATURE_PACKAGES) {
        const std::string members = dir_.Path() + "/bundle" + std::to_string(++bundles_);
        fs::create_directories(members);
        for (const auto& entry : fs::directory_iterator(directory)) {
            const std::string file = entry.path().filename().string();
            if (entry.path().extension() != ".rpm") continue;
            const std::string name = file.substr(0, file.find_first_of("-."));
            if (names.empty() || std::find(names.begin(), names.end(), name) != names.end())
                fs::copy_file(entry.path(), members + "/" + file);
        }
        const std::string bundle = members + ".bin";
        const std::string command = std::string(MAKE_BUNDLE) + " elf " + bundle + " " + members;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return bundle;
    }

    // The probe's environment for a bundle (none: no --packages-bundle).
    Env Inputs(const std::string& bundle, Env more = {}) {
        Env env = {{"PROBE_TMP", tmp_}};
        if (!bundle.empty()) env.emplace_back("PROBE_BUNDLE", bundle);
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    ProbeRun RunProbe(const std::string& probe, const std::string& scenario, const Env& env) {
        const std::string results = dir_.Path() + "/results";
        const std::string log = dir_.Path() + "/setup.log";
        fs::remove(results);
        fs::remove(log);
        std::string command = "env SETUP_LOG=" + ScreenTest::Quote(log);
        for (const auto& [name, value] : env)
            command += " " + ScreenTest::Quote(name + "=" + value);
        command += " " + ScreenTest::Quote(probe) + " " + ScreenTest::Quote(results) + " " +
                   scenario + " </dev/null >" + ScreenTest::Quote(dir_.Path() + "/out") + " 2>&1";
        std::system(command.c_str());
        ProbeRun run = Read(results, log);
        // An assertion or sanitizer report is a fault whatever the case checks.
        const std::string output = ReadText(dir_.Path() + "/out");
        EXPECT_EQ(output.find("Assertion failed"), std::string::npos) << output;
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
        return run;
    }

    static ProbeRun Read(const std::string& results, const std::string& log) {
        ProbeRun run;
        std::istringstream lines(ReadText(results));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("result ", 0) == 0)
                run.result = std::atoi(line.c_str() + 7);
            else
                run.facts.push_back(line);
        }
        run.log = ReadText(log);
        return run;
    }

    TestSupport::ScratchDir dir_{"installer"};
    std::string tmp_ = dir_.Path() + "/tmp";
    int probes_ = 0;
    int bundles_ = 0;
};

}  // namespace InstallerTest
