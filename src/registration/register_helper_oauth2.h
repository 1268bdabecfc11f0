#pragma once

// The device-flow registration: a token obtained through the OAuth 2.0 device authorisation
// grant, then registered as a command-line token is. A worker thread polls the registration
// server while the main thread keeps a text-interface window open (browser, link and code with
// the time left, cancel); the worker tells the window that polling ended by writing one byte
// into a pipe the window's form watches.

#include <ctime>
#include <memory>
#include <string>

#include "core/thread.h"
#include "registration/server_api.h"

// The product's OAuth client identifier, sent with the device authorisation and every poll.
const char* OAuthClientId();
// "urn:" + the maker's domain + ":tenant-id::backup_agent_admin".
std::string OAuthScope();

// The server URL with "/" (unless it ends with one) and "bc"; empty for an empty URL.
std::string MakeBcUrl(const std::string& serverUrl);

// "<user code> (expires in HH:MM:SS)", the time left from start (seconds since the epoch) to
// start + expiresIn, never below 00:00:00.
std::string FormatUserCodeWithTimeLeft(const std::string& userCode, time_t start,
                                       uint32_t expiresIn);

// True for a reply member whose value the log never shows: a name holding "token" (any case),
// "device_code" or "client_secret".
bool IsSecretReplyMember(const std::string& name);

// The body as the log shows it: JSON indented by three blanks with "***" for the value of every
// member, at any depth, that IsSecretReplyMember names; a body that is not JSON only by its length.
std::string MaskServerReply(const std::string& body);

// Logs "Reply code: <status>\nBody:\n<masked body>\n" at information level.
void LogServerResponse(const ServerResponse& response);

// Asks the server for the device authorisation codes with the host name as display name.
// Raises OAuth2Error for a failure status, FatalError (the connection text naming the BC URL
// for a transfer failure, else the error code) when the request fails.
void RequestDeviceAuthorization(ServerApi& api, const std::string& bcUrl,
                                DeviceAuthorizationData& data);

// The poll of the token endpoint on a worker thread. The main thread touches only the cancel
// event and the pipe's read end while the worker runs, and reads the results after Finish.
class DevicePoller {
  public:
    // Polls for the code of data (both stay the caller's and must outlive the poller).
    DevicePoller(ServerApi& api, const DeviceAuthorizationData& data);
    // Cancels and finishes a poll still running, closes both pipe ends.
    ~DevicePoller();
    DevicePoller(const DevicePoller&) = delete;
    DevicePoller& operator=(const DevicePoller&) = delete;

    // Creates the notification pipe; false (errno set) when pipe() fails.
    bool CreatePipe();
    // Clears the cancel event and starts a worker thread polling once; the pipe's read end,
    // which becomes readable when the poll has ended. Only after the previous poll's Finish.
    int Start();
    // Waits for the worker and frees it (nothing when none runs); the outcome, and the access
    // token in token.
    PollOutcome Finish(std::string& token);
    // Signalled by the main thread to cancel the poll.
    Common::Event& CancelEvent() { return cancel_; }

  private:
    static uint32_t Run(void* self);

    ServerApi& api_;
    const DeviceAuthorizationData& data_;
    Common::Event cancel_{false, false};
    std::unique_ptr<Common::Thread> thread_;
    int32_t status_ = 200;
    std::string body_;
    PollOutcome outcome_ = kPollFailed;
    std::string token_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
};

// How an attempt to open the verification page ended.
enum class BrowserStart {
    kStarted,
    kNoDisplay,  // DISPLAY is not set
    kFailed,     // no xdg-open, a URL that is not https, or the start failed
};

// Opens the URL with xdg-open in the background, as SUDO_USER through "sudo -i -u" when set;
// nothing is started without DISPLAY, without xdg-open or for a URL that does not begin with
// "https://". No shell of ours reads the URL or the user name.
BrowserStart StartBrowser(const std::string& url);
