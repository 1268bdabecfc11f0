/*
 * Checks the enhanced security step in console mode and the masking of typed passwords in error
 * texts. A scripted interface answers the step's question, or throws, and notes each call in
 * g_script, so the tests can compare the exact order of calls with the log lines. Those runs take
 * place in child processes, which keeps g_script and NewtActive from leaking between tests. The
 * masking test needs neither and calls MaskTypedValues directly on several JSON spellings of one
 * password.
 */
#include "setup/compliance_screen.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/error_location.h"
#include "core/text_conversion.h"
#include "log_capture.h"
#include "setup/enhanced_security.h"
#include "setup/terminal_text.h"
#include "support/run_in_child.h"
#include "support/shell.h"

namespace {

// What the in-test interface answers and what it was asked.
struct Script {
    bool enabled = false;
    bool enabledThrows = false;
    std::vector<std::string> calls;
};
// The notes live outside the interface object because the screen takes ownership of it; the
// "released" entry is written while that object is being destroyed.
Script g_script;

class RecordingApi : public EnhancedSecurity::EnhancedSecurityApi {
  public:
    ~RecordingApi() override { g_script.calls.push_back("released"); }
    bool IsEnhancedSecurityEnabled() override {
        g_script.calls.push_back("enabled?");
        // The call is noted before the throw, so a failed request still leaves "enabled?" in the
        // list.
        if (g_script.enabledThrows)
            throw Common::Error(0x2E70002, "Connection failed.", ERROR_LOCATION());
        return g_script.enabled;
    }
    EnhancedSecurity::PasswordValidation ValidatePassword(const std::u16string&) override {
        // Noted so that an unexpected call breaks the exact comparison of the list; the same goes
        // for SetPassword.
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
        // The full list is compared: the question is asked once, no password is validated or set,
        // and the interface is destroyed.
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
        // The step returns true after a failed request as well, so the result does not tell
        // failure from success; the log does.
        EXPECT_TRUE(AskEnhancedSecurityPassword(std::make_unique<RecordingApi>()));
        const std::vector<std::string> messages = log.Messages();
        // The error itself may take several lines, so only a minimum is required. It must hold,
        // since the first message is indexed next.
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[0], "Failed to request enhanced security password:");
        EXPECT_NE(log.Text().find("Connection failed."), std::string::npos) << log.Text();
        EXPECT_EQ(log.Text().find("enabled:"), std::string::npos);
        EXPECT_EQ(g_script.calls, (std::vector<std::string>{"enabled?", "released"}));
    });
}

// What an echoing service puts into an error: the request as the client writes it, and the
// password as other JSON writers give it (Python's json with and without ASCII escapes, hex in
// capitals, every character escaped); each form is masked, and nothing else is touched.
TEST(ComplianceScreenTest, TypedValuesAreMaskedInEveryFormOfTheRequest) {
    // The characters are chosen because JSON writers differ on them: a non-ASCII letter, a quote,
    // a backslash, a slash, and a character above U+FFFF that needs the surrogate pair D83D DE00.
    const std::string typed = "P\xc3\xa4ss\"wo\\rt/\xf0\x9f\x98\x80-7";  // Päss"wo\rt/😀-7
    std::u16string password;
    Common::Utf8ToUtf16(password, typed.c_str());
    // The single quotes hand the password to the shell unchanged, which works because it contains
    // no single quote itself.
    const std::string python = TestSupport::ShellOutput(
        "/usr/bin/python3 -c 'import json,sys; v=sys.argv[1]; "
        "print(json.dumps(v)); print(json.dumps(v, ensure_ascii=False))' '" + typed + "'");
    std::string capitals = python.substr(0, python.find('\n'));
    for (size_t at = capitals.find("\\u"); at != std::string::npos; at = capitals.find("\\u", at + 2))
        for (size_t i = at + 2; i < at + 6 && i < capitals.size(); ++i)
            capitals[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitals[i])));
    const std::string everyEscaped = "\"P\\u00E4ss\\\"wo\\\\rt\\/\\uD83D\\uDE00-7\"";
    const std::vector<std::string> forms = {
        EnhancedSecurity::PasswordRequestBody(password),
        python,
        capitals,
        everyEscaped,
        "raw=" + typed,
    };
    for (const std::string& form : forms) {
        const std::string masked = MaskTypedValues("Connection failed. response=" + form, {typed});
        EXPECT_NE(masked.find("***"), std::string::npos) << form;
        // Fragments are searched for, so a value masked only in part fails too.
        for (const char* piece : {"\xc3\xa4ss", "wo\\", "-7", "00e4", "00E4", "D83D", "d83d"})
            EXPECT_EQ(masked.find(piece), std::string::npos) << piece << " in " << masked;
        EXPECT_EQ(masked.rfind("Connection failed. response=", 0), 0u) << masked;
    }
    // Only the value between the quotes is replaced; the layout of the request stays.
    EXPECT_EQ(MaskTypedValues(EnhancedSecurity::PasswordRequestBody(password), {typed}),
              "{\n   \"password\" : \"***\"\n}");
    // A near miss and other text stay as they are.
    const std::string other = "P\\u00e4ss\\\"wo\\\\rt/ other \\u0041";
    // This text follows the password up to the slash and then goes on differently, so the whole
    // value is not there to mask.
    EXPECT_EQ(MaskTypedValues(other, {typed}), other);
    EXPECT_EQ(MaskTypedValues("", {typed, ""}), "");
}

}  // namespace
