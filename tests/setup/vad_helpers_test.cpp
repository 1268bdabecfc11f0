// Writes the registry below /etc/Veltrano: runs only in the sandbox.

#include "setup/vad_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text_conversion.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "registry/settings.h"
#include "setup/system_helpers.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using TestSupport::ExpectCleanChild;

// The fixture's tests share this one key, so each of them sets or deletes VADUnitFile itself
// before it starts the settings.
constexpr char16_t kSettingsKey[] = u"Software\\Veltrano\\Restorvia\\Settings";

// The texts the core's dispatcher hands to sinks.
class TraceSink : public Common::LogSink {
  public:
    // The level goes in front of the text, so a message at level 3 is kept as "3 vad.unit is too
    // big ..." and a changed level fails the comparison too.
    void WriteText(void*, int level, unsigned, unsigned, const char16_t* text) override {
        texts.push_back(std::to_string(level) + " " + Common::Utf16PtrToUtf8(text));
    }
    void WriteError(void*, int, const Common::Error&) override {}
    bool Enabled(void*, int) override { return true; }
    std::vector<std::string> texts;
};

class VadHelpersTest : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so nothing is written when
        // the variable is unset; its value does not matter.
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
            << "writes /etc/Veltrano: run it through tests/support/sandbox";
    }
};

TEST_F(VadHelpersTest, PortOfTheUnitFileNamedByTheSetting) {
    TestSupport::ScratchDir dir("setup-vad");
    std::string big(16384, '#');
    // The 11 characters put in replace 11 others, so the text stays at 16384 bytes, the largest
    // size expected to be read; one more byte gives the default.
    big.replace(0, 11, "port: 5555\n");
    struct Case {
        std::string content;
        uint32_t port;
        std::vector<std::string> traces;
    };
    // The key counts only at the start of a line, the first match wins and digits are read up to
    // the first other character: "12x" gives 12, while "abc" gives 0 and not the default. An empty
    // file is reported with the same message as one that is too big.
    const std::vector<Case> cases = {
        {"[Service]\nport: 9877\n", 9877, {}},
        {"[Service]\n port: 9877\n", 43234, {}},
        {"port:abc\n", 0, {}},
        {"port: 1111\nport: 2222\n", 1111, {}},
        {"port:12x\nother", 12, {}},
        {"name: vad\n", 43234, {}},
        {"", 43234, {"3 vad.unit is too big - 0, it is suspicious. Using default value: 43234"}},
        {big, 5555, {}},
        {big + "#",
         43234,
         {"3 vad.unit is too big - 16385, it is suspicious. Using default value: 43234"}},
    };
    const std::string unit = dir.Path() + "/vad.unit";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 30));
        std::ofstream(unit, std::ios::binary | std::ios::trunc) << c.content;
        ExpectCleanChild([&] {
            ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kSettingsKey,
                                                   u"VADUnitFile", Common::ConvertFromUtf8(unit))
                            .IsSuccess());
            StartSettings();
            TraceSink sink;
            // Registered after StartSettings, so texts logged during the start do not count, and
            // taken out again before the sink leaves its scope.
            Common::RegisterLogSink(4711, &sink);
            EXPECT_EQ(GetVadUnitFilePath(), Common::ConvertFromUtf8(unit));
            EXPECT_EQ(VadHelpers::GetHttpServerPortNumber(), c.port);
            Common::UnregisterLogSink(4711);
            EXPECT_EQ(sink.texts, c.traces);
            Settings::Deinitialize();
        });
    }
}

TEST_F(VadHelpersTest, NoSettingOrNoFileGivesTheDefault) {
    ExpectCleanChild([] {
        ASSERT_TRUE(
            Common::DeleteRegistryKey(Common::HKEY_LOCAL_MACHINE, kSettingsKey).IsSuccess());
        StartSettings();
        EXPECT_EQ(GetVadUnitFilePath(), u"");
        EXPECT_EQ(VadHelpers::GetHttpServerPortNumber(), 43234u);
        Settings::Deinitialize();
        // The settings are stopped before this write and started after it, so the second round
        // begins with the path of a file that does not exist.
        ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kSettingsKey,
                                               u"VADUnitFile",
                                               std::u16string(u"/nonexistent/vad.unit"))
                        .IsSuccess());
        StartSettings();
        EXPECT_EQ(VadHelpers::GetHttpServerPortNumber(), 43234u);
        Settings::Deinitialize();
    });
}

TEST(VadHelpersPlainTest, HostNameAndNumbers) {
    std::string expected = TestSupport::ShellOutput("hostname");
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(Common::ConvertToUtf8(GetHostName()), expected);
    // The second number is the largest unsigned 64-bit value, which would come out as -1 if it
    // were formatted as signed.
    EXPECT_EQ(FormatWithTwoNumbers("{0} and {1}", -5, 18446744073709551615ull),
              "-5 and 18446744073709551615");
}

}  // namespace
