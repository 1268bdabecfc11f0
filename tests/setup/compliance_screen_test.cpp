#include "setup/compliance_screen.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/error_location.h"
#include "log_capture.h"
#include "setup/enhanced_security.h"
#include "setup/terminal_text.h"
#include "support/run_in_child.h"

namespace {

// What the in-test interface answers and what it was asked.
struct Script {
    bool enabled = false;
    bool enabledThrows = false;
    std::vector<std::string> calls;
};
Script g_script;

class RecordingApi : public EnhancedSecurity::EnhancedSecurityApi {
  public:
    ~RecordingApi() override { g_script.calls.push_back("released"); }
    bool IsEnhancedSecurityEnabled() override {
        g_script.calls.push_back("enabled?");
        if (g_script.enabledThrows)
            throw Common::Error(0x2E70002, "Connection failed.", ERROR_LOCATION());
        return g_script.enabled;
    }
    EnhancedSecurity::PasswordValidation ValidatePassword(const std::u16string&) override {
        g_script.calls.push_back("validate");
        return {};
    }
    void SetPassword(const std::u16string&) override { g_script.calls.push_back("set"); }
};

void ExpectConsoleRun(bool enabled, bool enabledThrows, const std::vector<std::string>& messages) {
    TestSupport::ExpectCleanChild([&] {
        NewtActive = 0;
        g_script.enabled = enabled;
        g_script.enabledThrows = enabledThrows;
        SetupTest::LogCapture log;
        EXPECT_TRUE(AskEnhancedSecurityPassword(std::make_unique<RecordingApi>()));
        EXPECT_EQ(log.Messages(), messages);
        EXPECT_EQ(g_script.calls, (std::vector<std::string>{"enabled?", "released"}));
    });
}

TEST(ComplianceScreenTest, DisabledLogsZeroAndShowsNothing) {
    ExpectConsoleRun(false, false, {"Enhanced security is enabled:0"});
}

TEST(ComplianceScreenTest, EnabledInConsoleModeLogsOneAndShowsNothing) {
    ExpectConsoleRun(true, false, {"Enhanced security is enabled:1"});
}

TEST(ComplianceScreenTest, FailedRequestIsLoggedAsWarningAndEndsTheScreen) {
    TestSupport::ExpectCleanChild([&] {
        NewtActive = 0;
        g_script.enabledThrows = true;
        SetupTest::LogCapture log;
        EXPECT_TRUE(AskEnhancedSecurityPassword(std::make_unique<RecordingApi>()));
        const std::vector<std::string> messages = log.Messages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[0], "Failed to request enhanced security password:");
        EXPECT_NE(log.Text().find("Connection failed."), std::string::npos) << log.Text();
        EXPECT_EQ(log.Text().find("enabled:"), std::string::npos);
        EXPECT_EQ(g_script.calls, (std::vector<std::string>{"enabled?", "released"}));
    });
}

}  // namespace
