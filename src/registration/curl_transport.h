#pragma once

// The HTTP transport over libcurl. Every transport owns one curl share, so all requests made
// through it share cookies, the DNS cache, TLS sessions and open connections; every request
// gets a fresh easy handle set from the transport, the request and the factory's global
// options, and its own RequestScope, so a transport may serve several threads at once.

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "registration/curl_global_options.h"
#include "registration/curl_handle.h"
#include "registration/transport.h"

namespace Http::Curl {

// The head of a failed transfer's error; its cause is kCurlResultErrorBase + the libcurl code.
inline constexpr uint32_t kHttpTransferErrorCode = 0x2470001;
inline constexpr uint32_t kCurlResultErrorBase = 0x02260000;
inline constexpr uint32_t kCurlEscapeErrorCode = 0x2470008;
// Causes under kHttpTransferErrorCode: a reply body beyond kMaxReplyBodyBytes; a redirect of a
// request with a body to another host.
inline constexpr uint32_t kHttpReplyTooLargeCode = 0x2470030;
inline constexpr uint32_t kHttpRedirectRefusedCode = 0x2470031;

class TransportFactory : public Http::TransportFactory {
  public:
    // Every transport made gets these options (null: none).
    explicit TransportFactory(std::shared_ptr<GlobalOptions> options);

    // Throws kCurlInitErrorCode "Failed to initialize curl share" when no share can be made.
    std::unique_ptr<Http::Transport> CreateTransport(
        const ServerAddress& address, const TransportCredentials& credentials) override;
    std::unique_ptr<Http::Transport> CreateTransport(const ServerAddress& address,
                                                     const TransportToken& token) override;

  private:
    std::shared_ptr<GlobalOptions> options_;
};

namespace CurlDetails {

// One curl string list, freed with the object.
class CurlHeaders {
  public:
    CurlHeaders() = default;
    ~CurlHeaders() { curl_slist_free_all(list_); }
    CurlHeaders(const CurlHeaders&) = delete;
    CurlHeaders& operator=(const CurlHeaders&) = delete;

    // Appends one line; throws std::bad_alloc when libcurl cannot.
    void Append(const std::string& line);
    curl_slist* List() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

// Frees a multipart form (defined where the deprecated form interface may be used).
struct FormFree {
    void operator()(curl_httppost* form) const;
};

// The state of one request, alive until its operation returns.
struct RequestScope {
    std::shared_ptr<CURL> handle;
    std::vector<uint8_t> body;
    std::string login;
    std::string password;
    std::shared_ptr<CurlHeaders> headers;
    std::unique_ptr<char[]> errorBuffer;  // CURL_ERROR_SIZE bytes while the transfer runs
    std::string url;
    uint32_t port = 0;
    std::string baseUrl;
    const char* method = "";
    TransportResult result;
    std::function<void(const Common::Error&, TransportResult)> onResult;
    bool collectTimings = false;
    std::function<void(int64_t, int64_t, int64_t, int64_t, bool*)> onProgress;
    // The multipart form of a file-part post.
    std::unique_ptr<curl_httppost, FormFree> form;
    // What a receiver or the progress adapter caught; it replaces libcurl's result.
    Common::Error callbackError;
    bool callbackFailed = false;
    // A request with a body follows no redirect to another host (it would take the body
    // there); the status of the response whose header lines are being read.
    bool sameHostRedirectsOnly = false;
    long responseStatus = 0;
};

// The most of a reply body a request keeps: far above any reply of the services this client
// talks to; a longer body ends the transfer with kHttpReplyTooLargeCode under the transfer
// error.
inline constexpr size_t kMaxReplyBodyBytes = 16 * 1024 * 1024;

// CURLOPT_WRITEFUNCTION (user data: the scope): appends to the result's body. size * count, or
// 0 (the transfer stops) when that fails or the body would pass kMaxReplyBodyBytes, the
// failure kept in the scope.
size_t ReceiveBody(char* data, size_t size, size_t count, void* scope) noexcept;
// CURLOPT_HEADERFUNCTION (user data: the scope): a status line starts a fresh header map; a
// field line "name: value" is added to it (repeats joined by ", ", each "Set-Cookie" value
// followed by ";"); other lines are ignored. size * count, or 0 as above, and 0 for the
// Location of a redirect to another host when the scope allows the same host only.
size_t ReceiveHeader(char* data, size_t size, size_t count, void* scope) noexcept;
// CURLOPT_XFERINFOFUNCTION (user data: the scope): calls onProgress; non-zero when it set the
// cancel flag or failed (the failure kept in the scope).
int ProgressAdapter(void* scope, curl_off_t downloadTotal, curl_off_t downloaded,
                    curl_off_t uploadTotal, curl_off_t uploaded) noexcept;

// Success for CURLE_OK; otherwise kHttpTransferErrorCode "HTTP transfer error" with the
// parameters requestType, uri, host, port and curlResult, over the cause
// kCurlResultErrorBase + code "The network communication with server ... has failed ...".
Common::Error MakeError(const RequestScope& scope, CURLcode code);

// base and path joined by exactly one '/' (either may be empty).
std::string JoinUrl(const std::string& base, const std::string& path);

}  // namespace CurlDetails

class TransportWithSharedCaches : public Http::Transport {
  public:
    // Throws kCurlInitErrorCode when no share can be made.
    TransportWithSharedCaches(std::shared_ptr<GlobalOptions> options, const ServerAddress& address,
                              const TransportCredentials& credentials);
    TransportWithSharedCaches(std::shared_ptr<GlobalOptions> options, const ServerAddress& address,
                              const TransportToken& token);
    ~TransportWithSharedCaches() override;

    TransportResult Head(const TransportRequest& request) override;
    TransportResult Get(const TransportRequest& request) override;
    TransportResult Post(const TransportRequest& request) override;
    TransportResult Post(const TransportRequest& request, const TransportFilePart& part) override;
    TransportResult Put(const TransportRequest& request) override;
    TransportResult Delete(const TransportRequest& request) override;
    TransportResult Patch(const TransportRequest& request) override;

  private:
    TransportWithSharedCaches(std::shared_ptr<GlobalOptions> options, const ServerAddress& address);
    void InitShare();
    TransportResult ExecuteRequest(Handle& handle, const char* method,
                                   const TransportRequest& request, bool sendBody,
                                   std::unique_ptr<curl_httppost, CurlDetails::FormFree> form = {});
    void SetUpRequest(CurlDetails::RequestScope& scope, const TransportRequest& request,
                      bool sendBody);
    std::string Escape(CURL* handle, const TransportRequest& request) const;
    TransportResult PerformRequest(const std::shared_ptr<CurlDetails::RequestScope>& scope);

    std::shared_ptr<GlobalOptions> options_;
    std::string baseUrl_;
    uint32_t port_ = 0;
    std::u16string login_;
    std::u16string password_;
    std::string tokenType_;
    std::string token_;
    CURLSH* share_ = nullptr;
    // One per curl lock-data kind 1-7, at the kind minus one.
    std::mutex locks_[7];
};

}  // namespace Http::Curl
