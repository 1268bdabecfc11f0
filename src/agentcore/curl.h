#pragma once

// A thin owner of one libcurl easy handle for the serverless client's HTTPS requests, and the
// curl callbacks it shares with the connection to the local service.

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agentcore/records.h"

namespace Tav {

class Curl {
  public:
    // The most of a reply body Perform keeps: far above any reply of the cloud or a
    // management server.
    static constexpr size_t kMaxReplyBodyBytes = 16 * 1024 * 1024;

    // operation + ": " + curl's text for the code.
    class Exception : public std::exception {
      public:
        Exception(CURLcode code, const std::string& operation);
        // operation + ": " + reason, for a failure this wrapper finds itself.
        Exception(const std::string& operation, const std::string& reason);
        const char* what() const noexcept override { return text_.c_str(); }

      private:
        std::string text_;
    };

    // Raises Curl::Exception when curl cannot make a handle.
    Curl(bool verifyHost, bool verifyPeer);
    virtual ~Curl();
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;

    // The proxy of every later request; empty means none (the environment is ignored too).
    void SetProxy(const std::string& proxy);
    // One exchange on the reset handle; HTTP error statuses are returned, transfer failures
    // raise Curl::Exception "<method> <url>: <curl's text>", and a reply body longer than
    // kMaxReplyBodyBytes ends the transfer with "<method> <url>: the reply is larger than
    // <limit> bytes". timeoutMs 0: the library default (a HEAD request keeps a 5 s limit
    // unless a time-out is set).
    TavResponse Perform(const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers, const std::string& body,
                        int64_t timeoutMs);
    // curl's URL encoding of the text.
    std::string EscapeText(const std::string& text);
    CURL* GetHandle() const { return handle_; }

  private:
    CURL* handle_;
    bool verifyHost_;
    bool verifyPeer_;
    std::string proxy_;
    // One handle serves one request at a time; the owner's threads take turns here.
    std::mutex mutex_;
};

// Nothing for CURLE_OK, else Curl::Exception(code, operation).
void CheckCurlCode(CURLcode code, const std::string& operation);

// A reply body received up to Curl::kMaxReplyBodyBytes: a longer one sets tooLarge and ends the
// transfer (curl then reports a write error).
struct ReplyBody {
    std::string* text;
    bool tooLarge = false;
};

// Replies are appended into the text and the list (each emptied first). Raise Curl::Exception.
void SetResponseBodyReceiver(CURL* handle, ReplyBody* body);
void SetResponseHeadersReceiver(CURL* handle, std::vector<std::string>* headers);

// What the progress function looks at: the request's transfer callback, and a flag that stops
// the transfer once it is set.
struct ProgressContext {
    const TavRequest* request = nullptr;
    const std::atomic<bool>* stop = nullptr;
};
// Installs the progress function with progress reports on. Raises Curl::Exception.
void SetProgressCallback(CURL* handle, const ProgressContext* context);

// Makes curl's verbose output print only informational and header lines on stderr, with the
// values of the authorisation headers replaced by "***" and never any request or reply data.
void SetRedactedTrace(CURL* handle);

// The server's Retry-After of the handle's last reply in milliseconds: 0 when there was none
// or when it lies in the past (curl gives a past date as negative seconds), the largest value
// where milliseconds would overflow.
int64_t RetryAfterMs(CURL* handle);

// The header lines fit for the log: Content-Type and Content-Length whole, Authorization as
// its length only, everything else left out.
std::string DescribeHeaders(const std::vector<std::string>& lines);

}  // namespace Tav
