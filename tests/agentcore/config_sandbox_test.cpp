// Saving the registration on a full disk: run only in a throwaway copy of the machine, where
// the default home /opt/veltrano is a small tmpfs.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agentcore/config.h"
#include "support/shell.h"

namespace {

constexpr char kHome[] = "/opt/veltrano";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The test gets a 32 KiB tmpfs mounted over the default home and loses it in TearDown, so the
// filler and the saved files go with the mount. homePath is not set here, which is why the saves
// land below kHome.
class ConfigFullDiskTest : public testing::Test {
  protected:
    void SetUp() override {
        TestSupport::ShellOutput(std::string("mkdir -p ") + kHome + " && mount -t tmpfs -o size=32k "
                                 "agentcore-test " + kHome);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) TestSupport::ShellOutput(std::string("umount ") + kHome);
    }
    bool mounted_ = false;
};

TEST_F(ConfigFullDiskTest, SaveThatDoesNotFitKeepsTheOldFiles) {
    Tav::StoredRegistration registration;
    registration.agentId = "old-agent";
    registration.server = "https://old";
    registration.Save();
    const std::string path = std::string(kHome) + "/var/vantel/reg.yml";
    const std::string before = ReadFile(path);
    // dd writes until the space runs out and then ends with an error, which "|| true" keeps out of
    // the shell's exit status.
    TestSupport::ShellOutput(std::string("dd if=/dev/zero of=") + kHome +
                             "/filler bs=1k 2>/dev/null || true");
    // 22 fixed characters and one to four digits make the 2000 addresses 50890 characters long,
    // more than the 32768 bytes of the whole mount, so this save cannot fit.
    for (int i = 0; i < 2000; ++i)
        registration.zmqGatewayAddresses.push_back("tcp://gateway.example:" + std::to_string(i));
    registration.agentId = "new-agent";
    std::string text;
    try {
        registration.Save();
    } catch (const Tav::ConfigParserException& error) {
        text = error.what();
    }
    EXPECT_EQ(text, "Failed to save config at '" + path + "': No space left on device");
    EXPECT_EQ(ReadFile(path), before);
    // A partly written copy left behind by the failed save would show up in this listing.
    EXPECT_EQ(TestSupport::ShellOutput(std::string("ls -A ") + kHome + "/var/vantel"),
              "oauth.yml\nreg.yml\n");
    TestSupport::ShellOutput(std::string("rm ") + kHome + "/filler");
    registration.zmqGatewayAddresses.resize(3);
    registration.Save();
    Tav::StoredRegistration loaded;
    loaded.Load();
    EXPECT_EQ(loaded.agentId, "new-agent");
    EXPECT_EQ(loaded.zmqGatewayAddresses.size(), 3u);
}

}  // namespace
