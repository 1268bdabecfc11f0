/*
 * Turns failures into one exception type, built either from a code chosen by the library or from
 * an HTTP reply. CheckReplyStatus is the gate after an exchange: a status outside 2xx goes to the
 * reply constructor, which maps the status with HttpStatusToCode, masks the body, takes the
 * service's own fields through ParseErrorReply and then composes the text that what() returns.
 * RunTokenRequest retags a failure so that a caller can tell it from an error reply of its own
 * operation.
 */
#include "agentcore/errors.h"

#include <picojson.h>

#include "agentcore/library.h"

namespace Tav {

const char* ErrorCodeText(int32_t code) {
    switch (code) {
        case 0: return "No error";
        case 1: return "A null pointer was passed as an argument";
        case 2: return "Not enough memory";
        case 3: return "Connection error";
        case 4: return "Server returned an incorrect response";
        case 5: return "Incorrect credentials";
        case 6: return "Invalid argument is provided";
        case 7: return "Internal error has occured";
        case 8: return "Method is not implemented yet";
        case 9: return "Token signature is invalid";
        case 10: return "Token's verification failed";
        case 11: return "Passed buffer is too small";
        case 12: return "Operation was aborted by from client's side";
        case 15: return "Internal server error has occured";
        // The result is turned into a std::string or printed with "%s", so an unknown code gives
        // an empty text and not null.
        default: return "";
    }
}

int32_t HttpStatusToCode(int32_t status) {
    if (status >= 500) return kServerError;
    // Must come before the 400 range, which would otherwise take these two. Examples: 503 gives
    // 15, 403 gives 5, 404 gives 16, 204 gives 0, while 302 and 0 (no status line) fall through to
    // 4.
    if (status == 401 || status == 403) return kBadCredentials;
    if (status >= 400) return kClientError;
    if (status >= 200 && status <= 299) return kNoError;
    return kBadResponse;
}

ErrorReply ParseErrorReply(const TavResponse& reply) {
    ErrorReply result;
    bool json = false;
    // The whole line is compared, so "Content-Type: application/json; charset=utf-8" does not
    // count as JSON and a 502 then gives the code "502".
    for (const auto& line : reply.headers)
        if (line == "Content-Type: application/json") json = true;
    if (!json) {
        result.code = std::to_string(reply.status);
        return result;
    }
    picojson::value value;
    std::string error = ParseJson(reply.body, value);
    if (!error.empty() || !value.is<picojson::object>()) {
        LibraryLog(kLogError, "can't parse json '" + RedactBody(reply.body, false) + "': " + error);
        return result;
    }
    const auto& object = value.get<picojson::object>();
    // Each member is optional and its type is tested before get, which fails on a mismatch; a
    // numeric "code", for instance, is passed over and the field stays empty.
    if (auto it = object.find("domain"); it != object.end() && it->second.is<std::string>())
        result.domain = it->second.get<std::string>();
    if (auto it = object.find("code"); it != object.end() && it->second.is<std::string>())
        result.code = it->second.get<std::string>();
    if (auto it = object.find("debug"); it != object.end() && it->second.is<picojson::object>()) {
        const auto& debug = it->second.get<picojson::object>();
        if (auto msg = debug.find("msg"); msg != debug.end() && msg->second.is<std::string>())
            result.debugMessage = msg->second.get<std::string>();
    }
    return result;
}

TavErrorException::TavErrorException(int32_t code, const std::string& description)
    : code_(code), description_(description.empty() ? ErrorCodeText(code) : description) {
    text_ = "\n\tError Code: " + std::to_string(code_) + "\n\tDescription: " + description_;
}

TavErrorException::TavErrorException(const TavResponse& reply)
    : code_(HttpStatusToCode(reply.status)),
      url_(reply.requestLine),
      httpStatus_(reply.status),
      // The body reaches logs and error records through the description: masked once, here.
      description_(RedactBody(reply.body, false)),
      retryAfter_(reply.retryAfter) {
    ErrorReply parsed = ParseErrorReply(reply);
    domain_ = std::move(parsed.domain);
    serverCode_ = std::move(parsed.code);
    debugMessage_ = std::move(parsed.debugMessage);
    // Composed last because it quotes the fields moved in just above.
    text_ = "\n\tError Code: " + std::to_string(code_) + "\n\tDomain: " + domain_ +
            "\n\tCode: " + serverCode_ + "\n\tURL: " + url_ +
            "\n\tHTTP Status: " + std::to_string(httpStatus_) + "\n\tBody: " + description_ +
            "\n\tDebug Message: " + debugMessage_;
}

// With the empty description, description() returns the general text of code 8; only what() is
// overwritten to name the method.
NotImplementedException::NotImplementedException(const std::string& method)
    : TavErrorException(kNotImplemented, "") {
    text_ = "\n\tError Code: 8\n\tDescription: " + method + " not implemented.";
}

void RunTokenRequest(const std::function<void()>& request) {
    // The derived type is caught first, so nested calls pass the same exception on instead of
    // wrapping it again. Exceptions of other types go through unchanged.
    try {
        request();
    } catch (const TokenRequestError&) {
        throw;
    } catch (const TavErrorException& error) {
        throw TokenRequestError(error);
    }
}

void CheckReplyStatus(const TavResponse& reply) {
    // The unsigned cast tests both ends at once: 299 gives 99 and passes, 300 gives 100 and
    // raises, and 199 gives -1, which wraps to 4294967295 and raises, as does status 0.
    if (static_cast<uint32_t>(reply.status - 200) > 99) throw TavErrorException(reply);
}

bool IsServiceDomain(const std::string& domain) {
    return domain == "AGENT_CORE" || domain == "ACCESS";
}

}  // namespace Tav
