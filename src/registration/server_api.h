#pragma once

// The client side of the OAuth 2.0 device authorization grant (RFC 8628) against the
// registration server: the endpoints come from the server's OpenID configuration document; the
// client asks for a device code and a user code, then polls the token endpoint until the user
// approves the device, the code expires or the caller cancels. Also two small readers that the
// registration helpers use.

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/thread.h"
#include "registration/transport.h"

// A 2xx reply that is not valid JSON, or a reply member of another type than expected.
inline constexpr uint32_t kJsonReplyErrorCode = 0xac0004;
// The discovery document names an endpoint that is not an https address.
inline constexpr uint32_t kInsecureEndpointErrorCode = 0xac0005;

// How the server is verified; mode 4: against the CA bundle file (the pin is not used).
struct ServerTlsSettings {
    int32_t mode = 4;
    std::string caBundlePath;
    std::string pinnedPublicKey;
};
inline constexpr int32_t kTlsVerifyWithCaBundle = 4;

// What a request got: the HTTP status and the body (empty without one).
struct ServerResponse {
    int32_t status = 0;
    std::string body;
};

// The device authorization reply; a member it lacks stays empty or 0.
struct DeviceAuthorizationData {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    uint32_t expires_in = 0;
    uint32_t interval = 0;
};

enum PollOutcome : int32_t {
    kPollTokenReceived = 0,
    kPollFailed = 1,
    kPollExpired = 2,
    kPollCancelled = 3,
};

class ServerApi {
  public:
    // Options from the registry TLS defaults and the product's proxy settings, then the TLS
    // settings on top, a 120-second time-out. Throws the transport layer's Common::Error.
    ServerApi(const Http::ServerAddress& address, const ServerTlsSettings& tls);
    ServerApi(const ServerApi&) = delete;
    ServerApi& operator=(const ServerApi&) = delete;

    // GET of the OpenID configuration; on a 2xx reply both endpoints are kept for the life of
    // the object. Throws kJsonReplyErrorCode for a reply that is not JSON or whose endpoints are
    // not texts, kInsecureEndpointErrorCode for an endpoint that is not https.
    ServerResponse GetAuthorizationServerMetadata();

    // Asks for the codes for the display name (the discovery first when the endpoint is not
    // known; its failure status is returned as it is). Fills data from a 2xx reply; throws
    // kJsonReplyErrorCode for a 2xx reply that is not JSON or has members of other types.
    ServerResponse GetDeviceAuthorizationData(const std::string& clientId, const std::string& scope,
                                              const std::u16string& displayName,
                                              DeviceAuthorizationData& data);

    // Polls the token endpoint until an end state: outcome 0 with the access token, 2 when the
    // code expired, 3 when the cancel event was signalled during a wait, 1 otherwise. The wait
    // is the interval (5 s when 0), 5 s longer after every "slow_down". Returns the last reply.
    ServerResponse PollDeviceAuthorizationResult(const std::string& clientId,
                                                 const std::string& deviceCode, uint32_t interval,
                                                 Common::Event& cancel, PollOutcome& outcome,
                                                 std::string& accessToken);

  private:
    std::unique_ptr<Http::Transport> EndpointTransport(const std::string& endpoint);

    std::unique_ptr<Http::TransportFactory> factory_;
    std::unique_ptr<Http::Transport> transport_;
    std::string deviceAuthorizationEndpoint_;
    std::string tokenEndpoint_;
    Http::ServerAddress address_;
};

// The parsed text, or the null value when it is empty or not valid JSON.
Json::Value ParseJsonOrNull(const std::string& text);

// "<number>;<message>": the number (0 without ';' or digits) and the text after the first ';'
// (the whole input without one).
struct CodedMessage {
    uint32_t code = 0;
    std::string message;
};
CodedMessage SplitCodedMessage(const std::string& text);

// The reply readers of the client, for the fuzz target: each throws kJsonReplyErrorCode as the
// client would.
namespace ServerApiReplies {
struct Endpoints {
    std::string deviceAuthorization;
    std::string token;
};
Endpoints ReadDiscovery(const std::string& body);
DeviceAuthorizationData ReadDeviceAuthorization(const std::string& body);
// The "access_token" of a 200 reply.
std::string ReadToken(const std::string& body);
// The "error" of a 400 reply; json is false (and error empty) when the body is not JSON.
struct PollError {
    bool json = false;
    std::string error;
};
PollError ReadPollError(const std::string& body);
}  // namespace ServerApiReplies
