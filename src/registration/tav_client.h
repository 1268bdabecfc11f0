#pragma once

// The installer's object over the agent-core flat interface: one connected tav_client_t for a
// named service unit, with texts for the interface's buffers, Common::Error for its failure
// records and the caller's Common::Retry behind the library's retry callbacks. PerformRequest
// sends an HTTP request through the local agent-core service, so code written against the HTTP
// transport can reach management-service interfaces without network settings of its own.
//
// Creating a TavClient changes three settings of the whole agent-core library (unit name,
// unlimited reconnection, default HTTP time-out); destroying one switches reconnection off for
// the process. No lock: the library calls the callbacks on the thread that made the call.

#include <cstdint>
#include <functional>
#include <string>

#include "agentcore/tav.h"
#include "core/error.h"
#include "core/non_copyable.h"
#include "registration/retry.h"
#include "registration/transport.h"
#include "setup/http_proxy_settings.h"

namespace VantelClient {

struct AgentUnitClient {
    std::string clientId;
    std::string clientSecret;
};

struct RegistrationInfo {
    std::string serverAddress;
    std::string tenantId;
    bool cloud = false;
    bool clean = false;
    std::string tenantUuid;
};

struct UserCredentials {
    std::u16string userName;
    std::u16string password;
};

struct ZmqCommunication {
    std::string publicKey;
    Http::ServerAddress gateway;
};

// Answers for one entry of a token's "scope" claim: (tid, rn, rp, role) -> accepted.
using ClaimsPredicate = std::function<bool(const std::string& tenantId, const std::string& rn,
                                           const std::string& rp, const std::string& role)>;

// Every operation throws the Common::Error made of the agent-core failure (code 0x2D20004 and
// its chain), except VerifyAuthToken, which returns it. Texts are UTF-8.
class Client : public Common::NonCopyable {
  public:
    virtual ~Client() = default;
    // The agent-core service's home directory.
    virtual std::string GetHomePath() const = 0;
    // The host and port of the management server the agent talks to (the service's own
    // location when VTL_SERVERLESS is set to anything but "0"); port 0 when none is named.
    virtual Http::ServerAddress GetAddress() const = 0;
    virtual AgentUnitClient AuthenticateAgentUnit() const = 0;
    virtual std::string GetAccessToken() const = 0;
    virtual std::string GetAccessGlobalToken(const std::string& scope) const = 0;
    // The agent's id at the service.
    virtual std::string GetId() const = 0;
    // Server address, tenant id, tenant UUID and cloud flag of the stored registration.
    virtual RegistrationInfo GetRegistrationInfo() const = 0;
    virtual bool IsCloudEnvironment() const = 0;
    virtual std::string GetServerAddress() const = 0;
    virtual std::string GetTenantID() const = 0;
    virtual std::string GetTenantUUID() const = 0;
    // The gateway's public key and host and port (empty with port 0 when it has no address).
    virtual ZmqCommunication GetZmqCommunication() const = 0;
    virtual void Register(const RegistrationInfo& info, const UserCredentials& credentials,
                          const std::string& zmqPublicKey, const std::string& deploymentTag) = 0;
    virtual void Register(const RegistrationInfo& info, const std::string& registrationToken,
                          const std::string& zmqPublicKey, const std::string& deploymentTag) = 0;
    virtual void Register(const RegistrationInfo& info, const std::string& refreshToken,
                          const std::string& clientId, const std::string& userId,
                          const std::string& zmqPublicKey, const std::string& deploymentTag) = 0;
    virtual bool IsRegistered() const = 0;
    virtual void Unregister(const UserCredentials& credentials) = 0;
    virtual void Unregister(const std::string& token) = 0;
    virtual void RefreshRegistration() = 0;
    virtual void Unregister(bool force) = 0;
    // Success when the token's signature holds and the predicate accepts one scope entry; the
    // converted failure otherwise. Raises nothing.
    virtual Common::Error VerifyAuthToken(const std::string& token,
                                          const ClaimsPredicate& predicate) const = 0;
    // The service's proxy: its HTTPS proxy URL when set, else its HTTP one, split into the
    // record (port 80 when the URL names none); an empty record when neither is set.
    virtual HttpProxySettings GetHttpProxySettings() const = 0;
    // Sets the proxy URL of the record as both proxies of the service; an empty host clears them.
    virtual void SetHttpProxySettings(const HttpProxySettings& settings) = 0;
    // Sends the request (path, query, headers, body) through the service with the given
    // policy; every HTTP status comes back as a result. onResult and collectTimings are not
    // used.
    virtual Http::TransportResult PerformRequest(const std::string& method,
                                                 const Http::TransportRequest& request,
                                                 const Common::Retry& retry) const = 0;
};

// What OnRequestFailed decided about a failure, and the name its trace line gives it.
struct RetryDecision {
    bool retry = false;
    const char* outcome = "";  // "disabled", "outdated", "canceled", "retry" or "fatal"
};

// The library's default HTTP time-out in seconds from the setting "vantel/http_timeout_in_seconds"
// as read (the read's error code and the text): 150 when it could not be read or holds no
// digits, else its leading decimal number ("0" is kept: no time-out).
uint32_t TimeoutFromSetting(uint32_t readCode, const std::u16string& text);

// count × interval × 1000 milliseconds, kept to 32 bits.
uint32_t RetryBudgetMs(const Common::Retry& retry);

// The policy's answer to a failure reported after `elapsed` milliseconds: not enabled, past its
// budget, canceled, or the decider's answer (fatal without one). The failure is only read.
RetryDecision DecideRetry(const Common::Retry& retry, const tav_error_t& error, uint32_t elapsed);

// A text fetched through a getter of the flat interface (buffer, its length, the length the
// text needs), the buffer grown while the getter fails with code 11 and asks for more; a
// getter that fails otherwise, or asks for no more than it had, throws its failure.
std::string FetchText(size_t startSize,
                      const std::function<tav_error_t*(char*, size_t, size_t*)>& getter,
                      Common::ErrorLocation location);

class TavClient final : public Client {
  public:
    // Connects to the service as the unit with the policy; throws when a step fails.
    TavClient(const char* unitName, const Common::Retry& retry);
    ~TavClient() override;

    std::string GetHomePath() const override;
    Http::ServerAddress GetAddress() const override;
    AgentUnitClient AuthenticateAgentUnit() const override;
    std::string GetAccessToken() const override;
    std::string GetAccessGlobalToken(const std::string& scope) const override;
    std::string GetId() const override;
    RegistrationInfo GetRegistrationInfo() const override;
    bool IsCloudEnvironment() const override;
    std::string GetServerAddress() const override;
    std::string GetTenantID() const override;
    std::string GetTenantUUID() const override;
    ZmqCommunication GetZmqCommunication() const override;
    void Register(const RegistrationInfo& info, const UserCredentials& credentials,
                  const std::string& zmqPublicKey, const std::string& deploymentTag) override;
    void Register(const RegistrationInfo& info, const std::string& registrationToken,
                  const std::string& zmqPublicKey, const std::string& deploymentTag) override;
    void Register(const RegistrationInfo& info, const std::string& refreshToken,
                  const std::string& clientId, const std::string& userId,
                  const std::string& zmqPublicKey, const std::string& deploymentTag) override;
    bool IsRegistered() const override;
    void Unregister(const UserCredentials& credentials) override;
    void Unregister(const std::string& token) override;
    void RefreshRegistration() override;
    void Unregister(bool force) override;
    Common::Error VerifyAuthToken(const std::string& token,
                                  const ClaimsPredicate& predicate) const override;
    HttpProxySettings GetHttpProxySettings() const override;
    void SetHttpProxySettings(const HttpProxySettings& settings) override;
    Http::TransportResult PerformRequest(const std::string& method,
                                         const Http::TransportRequest& request,
                                         const Common::Retry& retry) const override;

    // The retry callback given to the library, user data a Common::Retry: DecideRetry, traced.
    static tav_bool_t OnRequestFailed(const tav_error_t* error, uint32_t elapsed, void* retry);

    // The connected handle, for callers that need the flat interface itself.
    tav_client_t* Handle() const { return handle_; }

  private:
    tav_client_t* handle_ = nullptr;
    Common::Retry retry_;
};

}  // namespace VantelClient
