/*
 * Tests the agent-core helpers that need no running service: turning exceptions into C error
 * records, copying text to a caller's buffer, resolving the home path, logging, and masking
 * secrets. Records come from ToTavError, MakeErrorRecordFromCode or RunGuarded and go back through
 * tav_error_free after the checks. Tests that read log lines install a LibraryLogCapture before
 * the guarded call. Tests of the home path and of standard output run in a child process, which
 * keeps their changes out of the tests that follow.
 */
#include "agentcore/library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "agentcore/log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using Tav::TavErrorException;

// The record's message is the whole body, while domain, server_code and debug_message are picked
// out of its JSON, the last from "msg" inside "debug".
TEST(ErrorRecordTest, NotRegisteredReplyBecomesCode14) {
    Tav::TavResponse reply;
    reply.status = 404;
    reply.headers = {"HTTP/1.1 404 Not Found", "Content-Type: application/json"};
    reply.body = R"({"domain":"ACCESS","code":"AGENT_NOT_REGISTERED","debug":{"msg":"m"}})";
    tav_error_t* record = Tav::ToTavError(TavErrorException(reply));
    EXPECT_EQ(record->code, 14);
    EXPECT_EQ(record->http_status, 404);
    EXPECT_STREQ(record->message, reply.body.c_str());
    EXPECT_STREQ(record->domain, "ACCESS");
    EXPECT_STREQ(record->server_code, "AGENT_NOT_REGISTERED");
    EXPECT_STREQ(record->debug_message, "m");
    tav_error_free(record);
}

// Text that an exception lacks becomes a null pointer, not "", so a reader of a record must check
// before using it. Both free functions take null.
TEST(ErrorRecordTest, EmptyTextsStayNull) {
    tav_error_t* record = Tav::ToTavError(TavErrorException(14, ""));
    EXPECT_EQ(record->code, 14);
    EXPECT_EQ(record->message, nullptr);
    EXPECT_EQ(record->domain, nullptr);
    EXPECT_EQ(record->server_code, nullptr);
    EXPECT_EQ(record->debug_message, nullptr);
    tav_error_free(record);
    tav_error_free(nullptr);
    tav_http_proxy_free(nullptr);
    // A record made from a bare code differs: its message is an empty string, not null.
    tav_error_t* fromCode = Tav::MakeErrorRecordFromCode(16);
    ASSERT_NE(fromCode->message, nullptr);
    EXPECT_STREQ(fromCode->message, "");
    tav_error_free(fromCode);
}

// RunGuarded lets no exception of these kinds out: its own type keeps its code, bad_alloc gives 2,
// invalid_argument 6 and the other standard exceptions here 7. Success gives null, so there is
// nothing to free.
TEST(ErrorRecordTest, RunGuardedConvertsEveryKind) {
    struct Case {
        std::function<void()> operation;
        int code;
        // Null where the text is not compared: calling an empty std::function throws
        // std::bad_function_call, whose what() differs between standard libraries.
        const char* message;
        const char* logPrefix;
    };
    const Case cases[] = {
        {[] { throw TavErrorException(5, "bad login"); }, 5, "bad login", "tav error: \n\tError"},
        {[] { throw std::bad_alloc(); }, 2, "Not enough memory", "allocation has failed: "},
        {[] { throw std::invalid_argument("invalid token supplied"); }, 6,
         "invalid token supplied", "internal error has occurred: invalid token supplied"},
        {[] { throw std::runtime_error("type mismatch"); }, 7, "type mismatch",
         "internal error has occurred: type mismatch"},
        {[] { std::function<void()> empty; empty(); }, 7, nullptr,
         "internal error has occurred: "},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so that the count of one line below covers this case
        // alone.
        TestSupport::LibraryLogCapture log(Tav::kLogError);
        tav_error_t* record = Tav::RunGuarded(c.operation);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->code, c.code);
        if (c.message) {
            EXPECT_STREQ(record->message, c.message);
        }
        ASSERT_EQ(log.Lines().size(), 1u);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(log.Lines()[0].rfind(std::string("level=err; message=") + c.logPrefix, 0), 0u)
            << log.Lines()[0];
        tav_error_free(record);
    }
    EXPECT_EQ(Tav::RunGuarded([] {}), nullptr);
}

// An error reply's secrets reach neither the log line nor the record; the rest of the reply
// does.
TEST(ErrorRecordTest, RunGuardedMasksTheReplyBody) {
    Tav::TavResponse reply;
    reply.status = 400;
    reply.requestLine = "POST https://idp/idp/token";
    reply.headers = {"HTTP/1.1 400 Bad Request", "Content-Type: application/json"};
    // Two secrets are known by their member names, the third only by its place in an address,
    // between "u:" and "@".
    reply.body = R"({"error":"invalid_client","client_secret":"S3cr3t","access_token":"eyJ.tok",)"
                 R"("proxy":"http://u:Pr0xy@p:3128"})";
    TestSupport::LibraryLogCapture log(Tav::kLogError);
    tav_error_t* record = Tav::RunGuarded([&] { throw TavErrorException(reply); });
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->code, 16);
    EXPECT_EQ(record->http_status, 400);
    ASSERT_NE(record->message, nullptr);
    // Copied so that the record can be freed before the comparisons.
    const std::string message = record->message;
    tav_error_free(record);
    ASSERT_EQ(log.Lines().size(), 1u);
    const std::string line = log.Lines()[0];
    EXPECT_EQ(line.rfind("level=err; message=tav error: ", 0), 0u) << line;
    for (const std::string& text : {message, line}) {
        for (const char* secret : {"S3cr3t", "eyJ.tok", "Pr0xy"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        // Guards against masking too much: dropping the whole body would pass the search for
        // secrets but fail here.
        EXPECT_NE(text.find(R"("error":"invalid_client")"), std::string::npos) << text;
    }
}

// The size needed, NUL included, is reported even when the copy fails: 40 characters give 41. A
// short buffer is error 11 and its first byte stays as it was; a null one is error 1.
TEST(CopyRuleTest, Cases) {
    const std::string token(40, 't');
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    size_t out = 0;
    try {
        Tav::CopyToBuffer(token, buffer, 10, &out);
        FAIL();
    } catch (const TavErrorException& error) {
        EXPECT_EQ(error.code(), 11);
    }
    EXPECT_EQ(out, 41u);
    EXPECT_EQ(buffer[0], 'x');
    // Room for the text but not for its NUL is too short.
    try {
        Tav::CopyToBuffer(token, buffer, token.size(), &out);
        FAIL();
    } catch (const TavErrorException& error) {
        EXPECT_EQ(error.code(), 11);
    }
    EXPECT_EQ(out, 41u);
    EXPECT_EQ(buffer[0], 'x');
    Tav::CopyToBuffer(token, buffer, 41, &out);
    // The bytes after the text are still 'x', so a missing NUL would make this string longer than
    // the token.
    EXPECT_EQ(std::string(buffer), token);

    char one = 'x';
    // Empty text still needs one byte, for its NUL.
    Tav::CopyToBuffer("", &one, 1, &out);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(one, '\0');

    try {
        Tav::CopyToBuffer("abc", nullptr, 100, &out);
        FAIL();
    } catch (const TavErrorException& error) {
        EXPECT_EQ(error.code(), 1);
    }
    EXPECT_EQ(out, 4u);
}

TEST(HomePathTest, Table) {
    struct Case {
        const char* override_;
        const char* env;  // null: unset
        const char* expected;
    };
    // The override wins over the variable, and one trailing slash is dropped from the value
    // chosen. If nothing is left, the default applies: "//" becomes "/", but "/" becomes empty and
    // so "/opt/veltrano". An override of "/" therefore gives the default and does not fall back to
    // "/b".
    const Case cases[] = {
        {"/a/", "/x", "/a"},          {"", "/", "/opt/veltrano"},
        {"", "/a/", "/a"},            {"", "//", "/"},
        {"", nullptr, "/opt/veltrano"}, {"/", "/b", "/opt/veltrano"},
        {"", "/srv/vantel", "/srv/vantel"},
    };
    for (const auto& c : cases) {
        TestSupport::ChildOptions options;
        options.env.push_back({"VANTEL_HOME", c.env ? std::optional<std::string>(c.env)
                                                    : std::nullopt});
        const auto result = TestSupport::RunInChild(
            [&] {
                Tav::Settings().homePath = c.override_;
                EXPECT_EQ(Tav::ResolveHomePath(), c.expected)
                    << c.override_ << " " << (c.env ? c.env : "(unset)");
                return 0;
            },
            options);
        EXPECT_EQ(result.exitCode, 0);
    }
}

// A negative level prints nothing either, so it does not pass for something more severe than an
// error.
TEST(LibraryLogTest, OnlyErrorsReachStandardOutput) {
    const auto result = TestSupport::RunInChild([] {
        Tav::LibraryLog(Tav::kLogWarning, "retrying operation after 5 ms, reason x");
        Tav::LibraryLog(Tav::kLogInfo, "info");
        Tav::LibraryLog(Tav::kLogDebug, "debug");
        Tav::LibraryLog(-1, "negative");
        Tav::LibraryLog(Tav::kLogError, "boom");
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "level=err; message=boom\n");
}

// The match is on the exact spelling up to the colon: lower-case "authorization:" and
// "Expect-Not:" do not count, while "Expect:" counts even with no value.
TEST(HeaderChecksTest, ExactPrefixes) {
    Tav::TavRequest request;
    request.headers = {"authorization: Bearer x", "Expect-Not: 1"};
    EXPECT_TRUE(Tav::LacksAuthorizationHeader(request));
    EXPECT_TRUE(Tav::LacksExpectHeader(request));
    request.headers = {"Authorization: Bearer x", "Expect:"};
    EXPECT_FALSE(Tav::LacksAuthorizationHeader(request));
    EXPECT_FALSE(Tav::LacksExpectHeader(request));
    EXPECT_EQ(Tav::JoinStrings({}, ","), "");
    EXPECT_EQ(Tav::JoinStrings({"a", "", "b"}, ","), "a,,b");
}

// The redacted text must still be JSON that Python reads, with the secrets gone.
std::string PythonView(const std::string& json) {
    // Passing the text in a file spares its quotes any shell escaping. Sorted keys make the output
    // independent of member order, and print adds the newline that the expected texts end with.
    TestSupport::ScratchDir dir("redact");
    const std::string file = dir.Write("body.json", json, 0600);
    return TestSupport::ShellOutput(
        "/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])),"
        " sort_keys=True))' " + file);
}

TEST(RedactionTest, SecretsOfReplies) {
    const std::string tokenReply =
        R"({"access_token":"eyJhbGciOi.secretpart","token_type":"bearer","expires_in":3600})";
    const std::string redactedToken = Tav::RedactBody(tokenReply, true);
    EXPECT_EQ(redactedToken.find("secretpart"), std::string::npos);
    EXPECT_EQ(PythonView(redactedToken),
              "{\"access_token\": \"***\", \"expires_in\": 3600, \"token_type\": \"***\"}\n");

    const std::string clientReply = R"({"client_id":"cid","client_secret":"S3cr3t"})";
    EXPECT_EQ(PythonView(Tav::RedactBody(clientReply, true)),
              "{\"client_id\": \"cid\", \"client_secret\": \"***\"}\n");

    // Masking reaches into nested objects and arrays and ignores case, as "Password" shows; the
    // names and the other values stay.
    const std::string registrationReply =
        R"({"oauth":{"client_id":"c","client_secret":"deep-secret"},"tenant":{"id":"t"},)"
        R"("list":[{"Password":"p1"}],"idp":{"address":"https://h/"}})";
    const std::string redacted = Tav::RedactBody(registrationReply, true);
    EXPECT_EQ(redacted.find("deep-secret"), std::string::npos);
    EXPECT_EQ(redacted.find("p1"), std::string::npos);
    EXPECT_EQ(PythonView(redacted),
              "{\"idp\": {\"address\": \"https://h/\"}, \"list\": [{\"Password\": \"***\"}], "
              "\"oauth\": {\"client_id\": \"c\", \"client_secret\": \"***\"}, "
              "\"tenant\": {\"id\": \"t\"}}\n");

    // The password of an address's login, wherever the address stands.
    const std::pair<const char*, const char*> addresses[] = {
        {R"({"proxy":{"http":"http://u:Pr0xy@p:3128"}})", R"({"proxy":{"http":"http:\/\/u:***@p:3128"}})"},
        {R"(["https://u:a:b@h/x@y", "http://u@h:80", "h:1", "a://b:c@d and e://f:g@h"])",
         R"(["https:\/\/u:***@h\/x@y","http:\/\/u@h:80","h:1","a:\/\/b:***@d and e:\/\/f:***@h"])"},
    };
    // The password runs from the first colon after the user to the "@" before the host:
    // "u:a:b@h/x@y" becomes "u:***@h/x@y", the "@" in the path playing no part. Text is compared
    // exactly, so the escaped slashes of the rewritten JSON count too.
    for (const auto& [body, shown] : addresses) EXPECT_EQ(Tav::RedactBody(body, false), shown) << body;

    // The flag decides what happens to a body that is not JSON: true puts its length in its place,
    // false shows it unchanged. Text after a complete object makes the whole body count as not
    // JSON.
    EXPECT_EQ(Tav::RedactBody("access_token=abc&x=1", true), "<20 bytes>");
    EXPECT_EQ(Tav::RedactBody("not json", false), "not json");
    EXPECT_EQ(Tav::RedactBody(R"({"a":1} trailing)", true), "<16 bytes>");
}

}  // namespace
