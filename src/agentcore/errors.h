#pragma once

// The library's one error exception with its codes, the mapping of HTTP statuses to codes and
// the reading of the agent-core service's error replies.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "agentcore/records.h"

namespace Tav {

// Error codes of TavErrorException and tav_error_t.
enum ErrorCode : int32_t {
    kNoError = 0,
    kNullArgument = 1,
    kNoMemory = 2,
    kConnectionError = 3,
    kBadResponse = 4,
    kBadCredentials = 5,
    kInvalidArgument = 6,
    kInternalError = 7,
    kNotImplemented = 8,
    kBadSignature = 9,
    kVerificationFailed = 10,
    kBufferTooSmall = 11,
    kAborted = 12,
    kUnsupportedProtocol = 13,
    kNotRegistered = 14,
    kServerError = 15,
    kClientError = 16,
};

// The text of a code; empty for 13, 14, 16 and unknown codes.
const char* ErrorCodeText(int32_t code);

// The error code of an HTTP status.
int32_t HttpStatusToCode(int32_t status);

// What the client takes from the service's error reply (empty texts when absent).
struct ErrorReply {
    std::string domain;
    std::string code;
    std::string debugMessage;
};

// Reads the error reply: JSON only under "Content-Type: application/json" exactly; otherwise
// the code is the status in decimal. A body that does not parse is logged and gives empty
// fields.
ErrorReply ParseErrorReply(const TavResponse& reply);

class TavErrorException : public std::exception {
  public:
    // A failure detected by the library; an empty description takes the code's text.
    TavErrorException(int32_t code, const std::string& description);
    // A reply with an error status; the description is its body masked by RedactBody.
    explicit TavErrorException(const TavResponse& reply);

    const char* what() const noexcept override { return text_.c_str(); }

    int32_t code() const { return code_; }
    const std::string& url() const { return url_; }
    int32_t httpStatus() const { return httpStatus_; }
    const std::string& description() const { return description_; }
    const std::string& domain() const { return domain_; }
    const std::string& serverCode() const { return serverCode_; }
    const std::string& debugMessage() const { return debugMessage_; }
    int64_t retryAfter() const { return retryAfter_; }

  private:
    int32_t code_;
    std::string url_;
    int32_t httpStatus_ = 0;
    std::string description_;
    std::string domain_;
    std::string serverCode_;
    std::string debugMessage_;
    int64_t retryAfter_ = 0;

  protected:
    std::string text_;
};

// An operation the serverless client does not offer (code 8).
class NotImplementedException : public TavErrorException {
  public:
    explicit NotImplementedException(const std::string& method);
};

// A token request made for another operation (a pass-through) that failed: it reaches the
// caller as it is, never taken for the error reply of that operation, which a pass-through
// hands back as its response.
class TokenRequestError : public TavErrorException {
  public:
    explicit TokenRequestError(const TavErrorException& cause) : TavErrorException(cause) {}
};

// Runs the token request; a TavErrorException it raises comes back as a TokenRequestError.
void RunTokenRequest(const std::function<void()>& request);

// Raises TavErrorException(reply) when the status is outside 200-299.
void CheckReplyStatus(const TavResponse& reply);

// True for the domains whose failures the library treats as the service's own.
bool IsServiceDomain(const std::string& domain);

}  // namespace Tav
