// The enhanced-security API. The reply readers run anywhere; the cases that go through the
// agent-core library to the fake agent-core service read the client's time-out setting from the
// real HKEY_LOCAL_MACHINE and so run in the sandbox (see CMakeLists.txt).
#include "registration/enhanced_security_api.h"

#include <gtest/gtest.h>
#include <picojson.h>

#include <memory>
#include <string>

#include "agentcore/fake_service.h"
#include "agentcore/library.h"
#include "core/error_text.h"
#include "core/text_conversion.h"
#include "registry/settings.h"
#include "support/scratch_dir.h"
#include "support/thrown.h"

namespace {

using EnhancedSecurity::PasswordComplexity;
using EnhancedSecurity::PasswordValidation;

// Builds a reply in memory, so the readers can be tested with no service. The body is copied by
// its full length, so a NUL inside it survives, which the status test below relies on.
Http::TransportResult Reply(const std::string& body, int64_t status = 200) {
    Http::TransportResult reply;
    reply.status = status;
    reply.body.assign(body.begin(), body.end());
    return reply;
}

// Converts through c_str(), so the result ends at the first NUL of the text.
std::string Utf8(const std::u16string& text) { return Common::Utf16PtrToUtf8(text.c_str()); }

// The bytes of a body the fake logged one character a byte.
std::string LoggedBytes(const std::string& logged) {
    // Logging one character a byte makes the byte C3 the character U+00C3, which is itself two
    // bytes in UTF-8. Decoding to UTF-16 gives the unit 00C3 back, and narrowing it to char
    // restores the byte. An "ä" sent as C3 A4 therefore comes out as C3 A4 again.
    std::u16string units;
    Common::Utf8ToUtf16(units, logged.c_str());
    return std::string(units.begin(), units.end());
}

// Pins how loosely the flag is read: null and zero count as false and a non-zero number as true,
// while a string, a missing member, a non-object root or an empty body is an unexpected response.
// Malformed text is a different case and keeps the parser's own code.
TEST(EnhancedSecurityRepliesTest, Enabled) {
    const struct {
        const char* body;
        int result;  // 1 true, 0 false, else the error code
    } cases[] = {
        {R"({"enabled": true})", 1},
        {R"({"enabled": false})", 0},
        {R"({"enabled": null})", 0},
        {R"({"enabled": 1})", 1},
        {R"({"enabled": 0.0})", 0},
        {R"({"enabled": "text"})", 0x2E70001},
        {R"({"other": true})", 0x2E70001},
        {R"([{"enabled": true}])", 0x2E70001},
        {"", 0x2E70001},
        {"{enabled", 0xac0004},
    };
    // Stays -1 if the reader throws, so a missing result can't pass for true or false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        int result = -1;
        const Common::Error error = TestSupport::Thrown([&] {
            result = EnhancedSecurity::ReadEnhancedSecurityReply("/p", Reply(c.body)) ? 1 : 0;
        });
        // One field can hold both kinds of outcome because the error codes used here are all far
        // above 1.
        if (c.result > 1) {
            EXPECT_EQ(error.Code(), static_cast<uint32_t>(c.result));
            continue;
        }
        EXPECT_TRUE(error.IsSuccess()) << Utf8(error.Text());
        EXPECT_EQ(result, c.result);
    }
    // The JSON reader's own messages are the text.
    const Common::Error bad = TestSupport::Thrown(
        [] { EnhancedSecurity::ReadEnhancedSecurityReply("/p", Reply("{enabled")); });
    // The error must reach the caller as the parser raised it, with the position in the text and
    // ParseJson as its origin, not rewrapped as an unexpected response.
    EXPECT_NE(Utf8(bad.Text()).find("Line 1"), std::string::npos) << Utf8(bad.Text());
    EXPECT_STREQ(bad.Record()->location.function, "ParseJson");
}

TEST(EnhancedSecurityRepliesTest, StatusIsCheckedBeforeParsing) {
    const Common::Error error = TestSupport::Thrown([] {
        // The length 13 is 8 for "not json", 1 for the NUL and 4 for "tail"; without it the string
        // would end at the NUL. As the body is not JSON, getting the status error instead of
        // 0xac0004 shows that the status is looked at first.
        EnhancedSecurity::ReadEnhancedSecurityReply("/api/vad/x", Reply(std::string("not json\0tail", 13), 500));
    });
    EXPECT_EQ(error.Code(), 0x2E70002u);
    EXPECT_EQ(Utf8(error.Text()), "Connection failed.");
    // The names are compared as one string, so their order matters as well as their presence.
    EXPECT_STREQ(error.FieldNames(), "request,code,response,$module");
    EXPECT_STREQ(error.StringParam("request"), "/api/vad/x");
    EXPECT_EQ(error.NumberParam("code"), 500u);
    EXPECT_STREQ(error.StringParam("response"), "not json");
    // 199 and 300 lie just outside the accepted range. The first check in the loop leaves the
    // status at Reply's default of 200 and must pass even though the body is empty.
    for (int64_t status : {199, 300, 404}) {
        EXPECT_EQ(TestSupport::Thrown([&] { EnhancedSecurity::CheckResponse("/p", Reply(""), ERROR_LOCATION()); })
                      .Code(),
                  0u);
        EXPECT_EQ(TestSupport::Thrown([&] {
                      EnhancedSecurity::CheckResponse("/p", Reply("", status), ERROR_LOCATION());
                  }).Code(),
                  0x2E70002u)
            << status;
    }
}

// Separates two kinds of bad reply. A scalar that is not a known word is an unknown value, so the
// number 5 is reported as '5', whereas a missing member or one of the wrong shape, such as an
// object for the complexity, is an unexpected response. A weakness listed twice is accepted.
TEST(EnhancedSecurityRepliesTest, PasswordValidation) {
    const struct {
        const char* body;
        uint32_t code;         // 0: read
        // The flags stand in the order s, u, l, d, n with '-' for an unset one. "invalid 0 s--dn"
        // thus means not valid, weak, too short, and lacking a digit and a non-alphanumeric
        // character.
        const char* expected;  // the flags and complexity, or the error text
    } cases[] = {
        {R"({"is_password_valid": true, "complexity": "strong", "weaknesses": []})", 0, "valid 2 -----"},
        {R"({"is_password_valid": 0, "complexity": "weak", "weaknesses": ["shortPassword",
            "base10DigitIsAbsent", "shortPassword", "nonAlphaNumericIsAbsent"]})",
         0, "invalid 0 s--dn"},
        {R"({"is_password_valid": null, "complexity": "satisfactory",
            "weaknesses": ["upperCaseLetterIsAbsent", "lowerCaseLetterIsAbsent"]})",
         0, "invalid 1 -ul--"},
        {R"({"is_password_valid": true, "complexity": "medium", "weaknesses": []})", 0x2E70003,
         "Received unknown value 'medium' for tag 'complexity'."},
        {R"({"is_password_valid": true, "complexity": "weak", "weaknesses": ["tooCommon"]})",
         0x2E70003, "Received unknown value 'tooCommon' for tag 'weaknesses'."},
        {R"({"is_password_valid": true, "complexity": 5, "weaknesses": []})", 0x2E70003,
         "Received unknown value '5' for tag 'complexity'."},
        {R"({"is_password_valid": true, "complexity": {"level": "weak"}, "weaknesses": []})",
         0x2E70001, "Received unexpected response from server."},
        {R"({"is_password_valid": true, "complexity": "weak", "weaknesses": "shortPassword"})",
         0x2E70001, "Received unexpected response from server."},
        {R"({"is_password_valid": true, "complexity": "weak", "weaknesses": [["shortPassword"]]})",
         0x2E70001, "Received unexpected response from server."},
        {R"({"is_password_valid": "yes", "complexity": "weak", "weaknesses": []})", 0x2E70001,
         "Received unexpected response from server."},
        {R"({"complexity": "weak", "weaknesses": []})", 0x2E70001,
         "Received unexpected response from server."},
        {R"({"is_password_valid": true, "weaknesses": []})", 0x2E70001,
         "Received unexpected response from server."},
        {R"({"is_password_valid": true, "complexity": "weak"})", 0x2E70001,
         "Received unexpected response from server."},
        {"", 0x2E70001, "Received unexpected response from server."},
        {"<html>", 0xac0004, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        PasswordValidation result;
        const Common::Error error = TestSupport::Thrown([&] {
            result = EnhancedSecurity::ReadPasswordValidationReply("/v", Reply(c.body));
        });
        EXPECT_EQ(error.Code(), c.code);
        // A null text means that just the code is compared, as for the parser's message.
        if (c.code) {
            if (c.expected) {
                EXPECT_EQ(Utf8(error.Text()), c.expected);
            }
            // Errors raised after parsing must carry the request, status and whole body; the
            // parser's error is not checked for them.
            if (c.code != 0xac0004) {
                EXPECT_STREQ(error.StringParam("request"), "/v");
                EXPECT_EQ(error.NumberParam("code"), 200u);
                EXPECT_STREQ(error.StringParam("response"), c.body);
            }
            continue;
        }
        std::string flags = (result.isValid ? "valid " : "invalid ") +
                            std::to_string(static_cast<int>(result.complexity)) + " ";
        // The order of these five appends must match the expected strings in the table.
        flags += result.shortPassword ? 's' : '-';
        flags += result.upperCaseLetterIsAbsent ? 'u' : '-';
        flags += result.lowerCaseLetterIsAbsent ? 'l' : '-';
        flags += result.base10DigitIsAbsent ? 'd' : '-';
        flags += result.nonAlphaNumericIsAbsent ? 'n' : '-';
        EXPECT_EQ(flags, c.expected);
    }
}

// ---- through the agent-core service ---------------------------------------------------------

class EnhancedSecurityServiceTest : public testing::Test {
  protected:
    // ASSERT ends the set-up at the first failure, so the home path is not set without working
    // settings. A null return means that the library took the path.
    void SetUp() override {
        Common::Error error;
        ASSERT_EQ(Settings::Initialize(error), 0u);
        ASSERT_EQ(tav_set_home_path(home_.Path().c_str()), nullptr);
    }
    // These library settings outlive the fixture object, so they are cleared to keep one test's
    // home path and unit name from reaching the next.
    void TearDown() override {
        Settings::Deinitialize();
        Tav::Settings().homePath.clear();
        Tav::Settings().unitName.clear();
    }
    // The registration query answers `server`; further rules follow it.
    void Rules(const std::string& server, const std::string& more = "") const {
        // The registration is JSON carried as a string inside the JSON rules, so serialize() adds
        // the quotes and escapes the inner ones. `server` is pasted in unescaped and must hold no
        // quotes or backslashes; `more` is one or more rule objects separated by commas, with no
        // leading comma.
        const std::string registration =
            R"({"cloud":true,"server":")" + server + R"(","tenantId":"t","tenantUUID":"u"})";
        fake_.SetRules(R"([{"method": "GET", "path": "/api/agent/v1/registration", "body": )" +
                       picojson::value(registration).serialize() + "}" + (more.empty() ? "" : ", " + more) +
                       "]");
    }
    // Matches the start of the path, so "/api/vad/local_encryption" would also pick up the
    // validate_password posts.
    std::vector<TestSupport::RecordedRequest> Sent(const std::string& prefix) const {
        std::vector<TestSupport::RecordedRequest> sent;
        for (auto& request : fake_.Requests())
            if (request.path.rfind(prefix, 0) == 0) sent.push_back(request);
        return sent;
    }

    // Must be declared before the fake, which is built from its path; members are destroyed in
    // reverse, so the directory outlasts the fake.
    TestSupport::ScratchDir home_{"vantel-home"};
    TestSupport::FakeAgentCore fake_{home_.Path()};
};

TEST_F(EnhancedSecurityServiceTest, UnregisteredAgentAsksNothing) {
    // An empty server stands for an agent that is not registered.
    Rules("", R"({"method": "POST", "path": "/api/vad/local_encryption", "body": ""})");
    const auto api = EnhancedSecurity::CreateEnhancedSecurityApi();
    EXPECT_FALSE(api->IsEnhancedSecurityEnabled());
    // The answer false must come without asking the service, not from a failed request.
    EXPECT_TRUE(Sent("/api/vad/").empty());
    // The password requests do not depend on the registration; an empty reply sets it.
    api->SetPassword(u"p\u00e4ss\"word");
    const auto sent = Sent("/api/vad/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/api/vad/local_encryption");
    picojson::value body;
    // picojson's parse returns an empty string on success.
    ASSERT_EQ(picojson::parse(body, LoggedBytes(sent[0].body)), "");
    EXPECT_EQ(body.get("password").get<std::string>(), "p\xc3\xa4ss\"word");
    // A line feed inside a JSON string would be escaped, so a raw one shows that the body is
    // written in indented form.
    EXPECT_NE(sent[0].body.find('\n'), std::string::npos);
    EXPECT_EQ(sent[0].Header("X-Unit-Name"), "update-controller");
}

// Four operations, one of them failing, have to share a single client: "/idp/clients" is requested
// once while "/api/vad/" sees two GETs and two POSTs. The count of four also shows that the post
// answered with 500 is not repeated.
TEST_F(EnhancedSecurityServiceTest, RequestsUseOneClient) {
    Rules("https://mgmt.example.com",
          R"({"method": "GET", "path": "/api/vad/tenant_settings/enhanced_security",
              "body": "{\"enabled\": true}"},
             {"method": "POST", "path": "/api/vad/local_encryption/validate_password",
              "body": "{\"is_password_valid\": true, \"complexity\": \"strong\", \"weaknesses\": []}"},
             {"method": "POST", "path": "/api/vad/local_encryption", "status": 500, "body": "down"})");
    const auto api = EnhancedSecurity::CreateEnhancedSecurityApi();
    EXPECT_TRUE(api->IsEnhancedSecurityEnabled());
    const PasswordValidation validation = api->ValidatePassword(u"Secret-1");
    EXPECT_TRUE(validation.isValid);
    EXPECT_EQ(validation.complexity, PasswordComplexity::Strong);
    const Common::Error failed = TestSupport::Thrown([&] { api->SetPassword(u"Secret-1"); });
    EXPECT_EQ(failed.Code(), 0x2E70002u);
    // The error names the operation that failed as its place, not a shared status check.
    EXPECT_STREQ(failed.Record()->location.function, "SetPassword");
    EXPECT_STREQ(failed.StringParam("response"), "down");
    // A failed operation leaves the object usable, on the same connection.
    EXPECT_TRUE(api->IsEnhancedSecurityEnabled());
    EXPECT_EQ(Sent("/idp/clients").size(), 1u);
    EXPECT_EQ(Sent("/api/vad/").size(), 4u);
}

// The password posts carry no retry policy of their own: a service that takes longer than a
// policy's interval still answers, and each post is sent once.
TEST_F(EnhancedSecurityServiceTest, PasswordPostsWaitForASlowServiceAndGoOnce) {
    Rules("https://mgmt.example.com",
          R"({"method": "POST", "path": "/api/vad/local_encryption/validate_password", "delay": 3,
              "body": "{\"is_password_valid\": true, \"complexity\": \"strong\", \"weaknesses\": []}"},
             {"method": "POST", "path": "/api/vad/local_encryption", "delay": 3, "body": ""})");
    const auto api = EnhancedSecurity::CreateEnhancedSecurityApi();
    EXPECT_TRUE(api->ValidatePassword(u"Secret-1").isValid);
    // Caught instead of left to escape, so that a failure prints the error's text.
    const Common::Error set = TestSupport::Thrown([&] { api->SetPassword(u"Secret-1"); });
    EXPECT_TRUE(set.IsSuccess()) << Common::Utf16PtrToUtf8(Common::ErrorToText(set).c_str());
    EXPECT_EQ(Sent("/api/vad/local_encryption/validate_password").size(), 1u);
    // Both posts share this prefix: with one validation already counted, a total of 2 leaves
    // exactly one post for SetPassword.
    EXPECT_EQ(Sent("/api/vad/").size(), 2u);
}

}  // namespace
