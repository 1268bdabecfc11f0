#pragma once

// A packages-bundle stand-in whose "def_config" detects this machine with the given LV_* flags,
// for the flow tests that depend on the distribution flags. The flags are read once per
// process, so UseDistroFlags belongs in a child process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "setup/command_line_options.h"
#include "setup/install_paths.h"

#ifndef MAKE_BUNDLE
#error MAKE_BUNDLE must name tests/setup/make_bundle.sh
#endif

namespace FlowTest {

// Makes dir/agentpayload with the flags (an LV_* expression; "LV_MANUAL" for a neutral
// system) and dir/tmp; the bundle's path.
inline std::string MakeFlagsBundle(const std::string& dir, const std::string& flags) {
    const std::string members = dir + "/members";
    std::filesystem::create_directories(members);
    std::filesystem::create_directories(dir + "/tmp");
    std::ofstream(dir + "/release") << "AgentTest release\n";
    std::ofstream(members + "/def_config")
        << "agenttest.file=" << dir << "/release\nagenttest.substr=AgentTest\n"
        << "agenttest.flags=" << flags << "\n";
    const std::string bundle = dir + "/agentpayload";
    const std::string command = std::string(MAKE_BUNDLE) + " elf " + bundle + " " + members;
    EXPECT_EQ(std::system(command.c_str()), 0);
    return bundle;
}

// Makes the bundle the run's packages bundle and dir/tmp its temporary root. The bundle text
// must outlive the process's use of it.
inline void UseDistroFlags(const std::string& bundle, const std::string& dir) {
    Options::PackagesBundle = bundle.c_str();
    SetTempRoot((dir + "/tmp").c_str());
}

}  // namespace FlowTest
