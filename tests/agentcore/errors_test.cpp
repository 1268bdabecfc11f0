/*
 * Checks how a reply or a bare code becomes the exception callers see. A status is mapped to a
 * library code, a JSON body supplies domain, server code and debug message, and what() joins the
 * parts that are present into one text. The tests take these steps one by one and then together,
 * on a "not registered" reply built by a shared helper; the parsing test also captures the log,
 * since an unreadable body is reported there.
 */
#include "agentcore/errors.h"

#include <gtest/gtest.h>

#include "agentcore/log_capture.h"

namespace {

using Tav::TavErrorException;
using Tav::TavResponse;

// The cases sit at the edges of the ranges: 2xx is success, 401 and 403 are credentials errors
// (5), other 4xx give 16, and 500 upwards gives 15, even 600. What remains, 1xx and 3xx, counts as
// an incorrect response, so a redirect is an error too.
TEST(ErrorsTest, HttpStatusToCodeTable) {
    const std::pair<int, int> cases[] = {{100, 4}, {199, 4}, {200, 0}, {299, 0}, {300, 4},
                                         {302, 4}, {401, 5}, {403, 5}, {418, 16}, {499, 16},
                                         {500, 15}, {599, 15}, {600, 15}};
    for (const auto& [status, code] : cases)
        EXPECT_EQ(Tav::HttpStatusToCode(status), code) << status;
}

TEST(ErrorsTest, CheckReplyStatusPassesOnly2xx) {
    for (int status : {199, 200, 204, 299, 300}) {
        TavResponse reply;
        reply.status = status;
        const bool passes = status >= 200 && status <= 299;
        // The flag catches both mistakes: an exception for 204 and a missing one for 300.
        bool threw = false;
        try {
            Tav::CheckReplyStatus(reply);
        } catch (const TavErrorException& error) {
            threw = true;
            EXPECT_EQ(error.httpStatus(), status);
        }
        EXPECT_EQ(threw, !passes) << status;
    }
}

// The position in the array is the code, so the loop bound has to grow with the list. Codes 13,
// 14, 16 and 17 have no text and give an empty string, not null.
TEST(ErrorsTest, ErrorCodeTexts) {
    const char* texts[] = {"No error",
                           "A null pointer was passed as an argument",
                           "Not enough memory",
                           "Connection error",
                           "Server returned an incorrect response",
                           "Incorrect credentials",
                           "Invalid argument is provided",
                           "Internal error has occured",
                           "Method is not implemented yet",
                           "Token signature is invalid",
                           "Token's verification failed",
                           "Passed buffer is too small",
                           "Operation was aborted by from client's side",
                           "",
                           "",
                           "Internal server error has occured",
                           "",
                           ""};
    for (int code = 0; code <= 17; ++code)
        EXPECT_STREQ(Tav::ErrorCodeText(code), texts[code]) << code;
}

// An empty text is replaced by the standard one for the code, and a given text takes its place.
// Code 13 has no standard text, so its description stays empty.
TEST(ErrorsTest, TextOfTheCodeConstructor) {
    TavErrorException small(11, "");
    EXPECT_EQ(small.description(), "Passed buffer is too small");
    EXPECT_STREQ(small.what(), "\n\tError Code: 11\n\tDescription: Passed buffer is too small");
    TavErrorException unsupported(13, "");
    EXPECT_EQ(unsupported.description(), "");
    TavErrorException own(3, "client is not connected");
    EXPECT_STREQ(own.what(), "\n\tError Code: 3\n\tDescription: client is not connected");
}

// The caller passes the whole content type line, because that header decides whether the body is
// read as JSON.
TavResponse NotRegisteredReply(const std::string& contentType) {
    TavResponse reply;
    reply.status = 404;
    reply.requestLine = "GET /api/agent/v1/registration";
    reply.headers = {"HTTP/1.1 404 Not Found", contentType, ""};
    reply.body =
        R"({"domain":"AGENT_CORE","code":"AGENT_NOT_REGISTERED","debug":{"msg":"no reg"}})";
    reply.retryAfter = 3000;
    return reply;
}

// The description is the raw body, not the debug message taken from it. The 404 becomes code 16,
// while the original status stays available through httpStatus().
TEST(ErrorsTest, ReplyConstructorReadsTheErrorReply) {
    const TavResponse reply = NotRegisteredReply("Content-Type: application/json");
    TavErrorException error(reply);
    EXPECT_EQ(error.code(), 16);
    EXPECT_EQ(error.httpStatus(), 404);
    EXPECT_EQ(error.domain(), "AGENT_CORE");
    EXPECT_EQ(error.serverCode(), "AGENT_NOT_REGISTERED");
    EXPECT_EQ(error.debugMessage(), "no reg");
    EXPECT_EQ(error.description(), reply.body);
    EXPECT_EQ(error.retryAfter(), 3000);
    EXPECT_EQ(std::string(error.what()),
              "\n\tError Code: 16\n\tDomain: AGENT_CORE\n\tCode: AGENT_NOT_REGISTERED"
              "\n\tURL: GET /api/agent/v1/registration\n\tHTTP Status: 404\n\tBody: " +
                  reply.body + "\n\tDebug Message: no reg");
}

// The blocks share one log capture, so their order matters: the first needs an empty log and the
// second counts exactly one line.
TEST(ErrorsTest, ParseErrorReplyCases) {
    TestSupport::LibraryLogCapture log;
    {
        // A charset parameter: not read as JSON, the status is the code, nothing logged.
        const auto parsed =
            Tav::ParseErrorReply(NotRegisteredReply("Content-Type: application/json; charset=utf-8"));
        EXPECT_EQ(parsed.code, "404");
        EXPECT_EQ(parsed.domain, "");
        EXPECT_EQ(parsed.debugMessage, "");
        EXPECT_TRUE(log.Lines().empty());
    }
    {
        TavResponse reply = NotRegisteredReply("Content-Type: application/json");
        reply.body = "<html>oops</html>";
        const auto parsed = Tav::ParseErrorReply(reply);
        // Once the body is taken for JSON and fails to parse, the code stays empty; it does not
        // fall back to "404" as in the block above.
        EXPECT_EQ(parsed.code, "");
        EXPECT_EQ(parsed.domain, "");
        ASSERT_EQ(log.Lines().size(), 1u);
        // Only the start of the line is compared, as the rest is the parser's own account of the
        // place.
        EXPECT_EQ(log.Lines()[0].rfind("level=err; message=can't parse json '<html>oops</html>': "
                                       "syntax error at line 1 near: ",
                                       0),
                  0u)
            << log.Lines()[0];
        // The unreadable body is still kept as the description. This comes after the count because
        // the constructor handles the reply anew and may log again.
        EXPECT_EQ(TavErrorException(reply).description(), "<html>oops</html>");
    }
    {
        TavResponse reply = NotRegisteredReply("Content-Type: application/json");
        // Members of an unexpected type, a number for the code and a string for debug, are read as
        // empty without spoiling the valid domain.
        reply.body = R"({"domain":"ACCESS","code":42,"debug":"text"})";
        const auto parsed = Tav::ParseErrorReply(reply);
        EXPECT_EQ(parsed.domain, "ACCESS");
        EXPECT_EQ(parsed.code, "");
        EXPECT_EQ(parsed.debugMessage, "");
    }
}

}  // namespace
