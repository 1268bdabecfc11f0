// Putting dkms's autoinstaller back on: the recording stand-in (tests/fakes/recording_tool) as
// /sbin/chkconfig and the registry's record, both real in the sandbox.
#include "flow/dkms_autoinstaller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dkms_record.h"

#ifndef AGENT_FAKES_DIR
#error "AGENT_FAKES_DIR must name tests/fakes"
#endif

namespace {

namespace fs = std::filesystem;
using FlowTest::ClearDkmsRecord;
using FlowTest::DkmsRecord;
using FlowTest::WriteDkmsRecord;

constexpr char kToolDir[] = "/run/fake-tools";

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class DkmsAutoinstallerTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("AGENT_IN_SANDBOX"), "1")
            << "writes /sbin and the registry: run it in the sandbox";
        fs::remove_all(kToolDir);
        fs::create_directories(kToolDir);
        fs::remove("/sbin/chkconfig");
        fs::copy_file(std::string(AGENT_FAKES_DIR) + "/recording_tool", "/sbin/chkconfig");
        ClearDkmsRecord();
    }
    void TearDown() override {
        fs::remove("/sbin/chkconfig");
        fs::remove_all(kToolDir);
        ClearDkmsRecord();
    }
    static std::string Calls() { return ReadText(std::string(kToolDir) + "/calls.log"); }
};

// A switch chkconfig refused keeps its record and says so to the caller; the next attempt
// switches it on and only then drops the record. Without a record nothing runs.
TEST_F(DkmsAutoinstallerTest, AFailedSwitchKeepsItsRecordForTheNextAttempt) {
    EXPECT_TRUE(RestoreDkmsAutoinstaller());
    EXPECT_EQ(Calls(), "");

    WriteDkmsRecord();
    WriteText(std::string(kToolDir) + "/chkconfig.answer", "exit 1\n");
    EXPECT_FALSE(RestoreDkmsAutoinstaller());
    EXPECT_TRUE(DkmsRecord()) << "the record of a switch not put back";

    fs::remove(std::string(kToolDir) + "/chkconfig.answer");
    EXPECT_TRUE(RestoreDkmsAutoinstaller());
    EXPECT_FALSE(DkmsRecord());
    EXPECT_EQ(Calls(), "chkconfig dkms_autoinstaller on\nchkconfig dkms_autoinstaller on\n");
}

}  // namespace
