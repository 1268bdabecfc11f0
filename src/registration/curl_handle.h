#pragma once

// One curl easy handle owned from its creation until it is handed to a shared holder, and the
// libcurl debug output of such handles as trace lines (component "curl", level 1).

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Http::Curl {

inline constexpr uint32_t kCurlInitErrorCode = 0x2470007;

class Handle {
  public:
    // A new easy handle, with the debug output attached when "curl" traces at level 1.
    // Throws kCurlInitErrorCode "Failed to initialize curl handle" when none can be made.
    Handle();
    // Cleans the handle up unless it was handed on.
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // The handle (null once handed on).
    CURL* Get() const { return handle_; }
    // Hands the handle to a shared holder that cleans it up with the last copy.
    std::shared_ptr<CURL> Share();

  private:
    CURL* handle_ = nullptr;
};

// Makes the handle trace what libcurl tells, sends and receives (CURLOPT_DEBUGFUNCTION and
// CURLOPT_VERBOSE); values of authentication and cookie headers show as "***", data only
// by its size.
void AttachDebugOutput(CURL* handle);

// libcurl's debug callback as AttachDebugOutput installs it; always 0.
int DebugCallback(CURL* handle, curl_infotype kind, char* data, size_t size, void* user) noexcept;

}  // namespace Http::Curl
