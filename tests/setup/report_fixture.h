#pragma once

// The report's directories as a fresh machine has them (none of the product's, an empty
// fallback directory), for the tests of the report and of what writes it; they write /opt and
// /var/log, so they run only in the sandbox.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "setup/file_report.h"

namespace SetupTest {

// The whole file ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class ReportDirsTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
            << "writes /opt and /var/log: run it through tests/support/sandbox";
        std::filesystem::remove_all("/opt/veltrano");
        std::filesystem::remove_all(kReportFallbackDir);
        std::filesystem::create_directories(kReportFallbackDir);
    }
};

}  // namespace SetupTest
