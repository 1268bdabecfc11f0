#pragma once

// A temporary agent-core home for the configuration tests, with helpers that read and write
// its YAML files through python3-yaml.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agentcore/library.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace TestSupport {

class TempHomeTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(home_.Path().empty());
        Tav::Settings().homePath = home_.Path();
    }
    void TearDown() override { Tav::Settings().homePath.clear(); }

    std::string Home() const { return home_.Path(); }
    std::string FilePath(const std::string& relative) const { return Home() + "/" + relative; }

    // Writes the Python literal `data` as YAML with python3-yaml.
    void WriteYaml(const std::string& relative, const std::string& data) const {
        ShellOutput("mkdir -p \"$(dirname " + FilePath(relative) + ")\" && /usr/bin/python3 -c "
                    "'import yaml,sys; yaml.safe_dump(" + data + ", open(sys.argv[1], \"w\"))' " +
                    FilePath(relative));
    }
    // The file as python3-yaml reads it, printed as sorted JSON.
    std::string ReadYaml(const std::string& relative) const {
        return ShellOutput("/usr/bin/python3 -c 'import yaml,json,sys; "
                           "print(json.dumps(yaml.safe_load(open(sys.argv[1])), sort_keys=True))' " +
                           FilePath(relative));
    }
    std::string ReadBytes(const std::string& relative) const {
        std::ifstream in(FilePath(relative), std::ios::binary);
        if (!in) return "<missing>";
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    mode_t Mode(const std::string& relative) const {
        struct stat st{};
        if (stat(FilePath(relative).c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }

  private:
    ScratchDir home_{"vantel-home"};
};

}  // namespace TestSupport
