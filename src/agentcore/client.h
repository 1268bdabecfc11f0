#pragma once

// The abstract agent-core client behind the flat interface, and TavClient, the client of the
// local agent-core service: five ways of connecting, access tokens, reconnection after a lost
// connection, one token refresh after a rejected token, and the service's operations.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agentcore/connection.h"
#include "agentcore/records.h"
#include "agentcore/retry.h"
#include "agentcore/rsa.h"
#include "agentcore/tav.h"

namespace Tav {

// A unit's directories; the record and each string are malloc'ed: the caller frees each string
// and then the record with free().
struct UnitEnvironment {
    char* workingDirectory;
    char* libraryDirectory;
    char* logDirectory;
    char* tempDirectory;
    char* configDirectory;
};

struct UpstreamStatus {
    uint8_t online = 0;
    uint8_t connected = 0;
};

using Operation = std::function<void()>;

class Client {
  public:
    virtual ~Client() = default;
    virtual void Connect() = 0;
    virtual void ConnectWithCredentials(const std::string& user, const std::string& password) = 0;
    virtual void ConnectWithToken(const std::string& token) = 0;
    virtual void ConnectWithClient(const std::string& id, const std::string& secret) = 0;
    virtual void ConnectWithKeyPair(const RsaKeyPair* pair) = 0;
    virtual void Reconnect() = 0;
    virtual void GetAuthToken(char* buffer, const char* scope, size_t length, size_t* outLength) = 0;
    virtual void GetGlobalAuthToken(char* buffer, const char* scope, size_t length,
                                    size_t* outLength) = 0;
    virtual void GetClientOAuth2Id(char* buffer, size_t length, size_t* outLength) = 0;
    virtual void GetClientOAuth2Secret(char* buffer, size_t length, size_t* outLength) = 0;
    virtual void VerifyAuthToken(const char* token, size_t length, tav_claims_callback callback,
                                 void* userData) = 0;
    virtual void Ping() = 0;
    virtual void NotifyReady(const std::string& host, uint16_t port) = 0;
    virtual void GetServerLocation(char* buffer, size_t length, size_t* outLength) = 0;
    virtual void GetServerId(char* buffer, size_t length, size_t* outLength) = 0;
    virtual void RegisterUserCredentials(const char* user, const char* password,
                                         const char* oneTimeCode, const tav_register_info& info) = 0;
    virtual void RegisterToken(const char* token, const tav_register_info& info) = 0;
    virtual void RegisterRefreshToken(const char* refreshToken, const char* clientId,
                                      const char* userId, const char* serverUrl,
                                      const tav_register_info& info) = 0;
    virtual void RefreshRegistration() = 0;
    virtual bool IsRegistered() = 0;
    virtual bool RegistrationIsCloud() = 0;
    virtual void RegistrationGetServerAddress(char* buffer, size_t length, size_t* outLength) = 0;
    virtual void RegistrationGetClusterId(char* buffer, size_t length, size_t* outLength) = 0;
    virtual void RegistrationGetTenantId(char* buffer, size_t length, size_t* outLength) = 0;
    virtual void RegistrationGetTenantUUID(char* buffer, size_t length, size_t* outLength) = 0;
    virtual void RegistrationGetZmqGatewayAddress(char* buffer, size_t length,
                                                  size_t* outLength) = 0;
    virtual void RegistrationGetZmqGatewayPublicKey(char* buffer, size_t length,
                                                    size_t* outLength) = 0;
    virtual void UnregisterUserCredentials(const char* user, const char* password,
                                           const char* oneTimeCode, bool force) = 0;
    virtual void UnregisterToken(const char* token, bool force) = 0;
    virtual void Unregister(bool force) = 0;
    virtual void HttpRoundtrip(const TavRequest& request, tav_http_response_t** out,
                               uint8_t passThrough) = 0;
    virtual void AbortAll() = 0;
    virtual UnitEnvironment* GetUnitEnv(const char* unit) = 0;
    virtual tav_http_proxy_t* GetProxyConfig() = 0;
    virtual void SetProxyConfig(const tav_http_proxy_t* proxy) = 0;
    virtual UpstreamStatus GetUpstreamStatus() = 0;
    virtual std::string FetchAccessToken() = 0;
    virtual void RunConnected(const Operation& operation, const RetryPolicy& policy) = 0;

    std::string CurrentAccessToken();
    void StoreAccessToken(const std::string& token);
    void SetRetryPolicy(uint32_t budget, tav_retry_callback callback, void* userData);
    // The request's policy when it has a budget, else the client's, else the library's.
    RetryPolicy SelectRetryPolicy(const TavRequest* request);

  protected:
    InFlightRegistry inFlight_;

  private:
    std::mutex tokenLock_;
    std::string accessToken_;
    std::mutex policyLock_;
    RetryPolicy retryPolicy_;
};

// A new response record holding a copy of the exchange.
tav_http_response_t* NewResponseRecord(const TavResponse& response);
// A new proxy record with copies of the texts.
tav_http_proxy_t* NewProxyRecord(const std::string& http, const std::string& https,
                                 const std::string& noProxy);

class TavClient : public Client {
  public:
    enum class ConnectMode : int32_t {
        None = 0,
        SingleSignOn = 1,
        UserCredentials = 2,
        BearerToken = 3,
        OAuthClient = 4,
        KeyPair = 5
    };

    explicit TavClient(std::shared_ptr<TavConnection> connection);
    ~TavClient() override;

    void Connect() override;
    void ConnectWithCredentials(const std::string& user, const std::string& password) override;
    void ConnectWithToken(const std::string& token) override;
    void ConnectWithClient(const std::string& id, const std::string& secret) override;
    void ConnectWithKeyPair(const RsaKeyPair* pair) override;
    void Reconnect() override;
    void GetAuthToken(char* buffer, const char* scope, size_t length, size_t* outLength) override;
    void GetGlobalAuthToken(char* buffer, const char* scope, size_t length,
                            size_t* outLength) override;
    void GetClientOAuth2Id(char* buffer, size_t length, size_t* outLength) override;
    void GetClientOAuth2Secret(char* buffer, size_t length, size_t* outLength) override;
    void VerifyAuthToken(const char* token, size_t length, tav_claims_callback callback,
                         void* userData) override;
    void Ping() override;
    void NotifyReady(const std::string& host, uint16_t port) override;
    void GetServerLocation(char* buffer, size_t length, size_t* outLength) override;
    void GetServerId(char* buffer, size_t length, size_t* outLength) override;
    void RegisterUserCredentials(const char* user, const char* password, const char* oneTimeCode,
                                 const tav_register_info& info) override;
    void RegisterToken(const char* token, const tav_register_info& info) override;
    void RegisterRefreshToken(const char* refreshToken, const char* clientId, const char* userId,
                              const char* serverUrl, const tav_register_info& info) override;
    void RefreshRegistration() override;
    bool IsRegistered() override;
    bool RegistrationIsCloud() override;
    void RegistrationGetServerAddress(char* buffer, size_t length, size_t* outLength) override;
    void RegistrationGetClusterId(char* buffer, size_t length, size_t* outLength) override;
    void RegistrationGetTenantId(char* buffer, size_t length, size_t* outLength) override;
    void RegistrationGetTenantUUID(char* buffer, size_t length, size_t* outLength) override;
    void RegistrationGetZmqGatewayAddress(char* buffer, size_t length, size_t* outLength) override;
    void RegistrationGetZmqGatewayPublicKey(char* buffer, size_t length,
                                            size_t* outLength) override;
    void UnregisterUserCredentials(const char* user, const char* password,
                                   const char* oneTimeCode, bool force) override;
    void UnregisterToken(const char* token, bool force) override;
    void Unregister(bool force) override;
    void HttpRoundtrip(const TavRequest& request, tav_http_response_t** out,
                       uint8_t passThrough) override;
    void AbortAll() override;
    UnitEnvironment* GetUnitEnv(const char* unit) override;
    tav_http_proxy_t* GetProxyConfig() override;
    void SetProxyConfig(const tav_http_proxy_t* proxy) override;
    UpstreamStatus GetUpstreamStatus() override;
    std::string FetchAccessToken() override;
    void RunConnected(const Operation& operation, const RetryPolicy& policy) override;

    // The reply body of the request, sent through RunConnected with the chosen policy.
    std::string PerformWithRetries(const TavRequest& request);
    Operation WithReconnect(const Operation& operation);
    // A client-credentials token (the client's own OAuth client when id is empty); stored.
    std::string RequestToken(const std::string& id, const std::string& secret,
                             const std::string& scope);
    void ParseOAuthClient(const std::string& body);
    std::pair<std::string, std::string> GetOAuthClient();
    void SetOAuthClient(const std::string& id, const std::string& secret);
    ConnectMode Mode() const { return mode_; }

  private:
    // The registration reply's values (validating it).
    struct RegistrationState {
        bool cloud = false;
        std::string server, tenantId, tenantUuid, clusterId;
    };
    RegistrationState QueryRegistration();
    std::pair<std::string, std::string> QueryZmqGateway();
    void Register(const std::function<std::string()>& producer);
    void RunRegisterRequest(const std::function<TavRequest()>& build);
    void RunUnregisterRequest(const std::string& forwarded, bool force);
    std::string RunForBody(const std::function<TavRequest()>& build);

    std::shared_ptr<TavConnection> connection_;
    std::mutex oauthLock_;
    std::string oauthClientId_;
    std::string oauthClientSecret_;
    std::atomic<ConnectMode> mode_{ConnectMode::None};
    std::string keptUser_, keptPassword_, keptClientId_, keptClientSecret_, keptToken_;
    RsaKeyPair* keyPair_ = nullptr;
    void (*keyPairRelease_)(RsaKeyPair*) = nullptr;
    std::atomic_flag reconnecting_ = ATOMIC_FLAG_INIT;
    std::atomic<bool> reconnectingNow_{false};
};

// The "access_token" of a token reply; code 4 with the (redacted) body otherwise.
std::string ParseAccessToken(const std::string& body);

// A new client handle: the serverless client when VTL_SERVERLESS reads as a non-zero number,
// else a TavClient over a connection from the factory (the library's own by default), made
// within the library's reconnect budget.
tav_client_t* CreateTavClient(const std::function<std::shared_ptr<TavConnection>()>& factory);
tav_client_t* CreateTavClient();
// Creates a client and connects it by single sign-on; *out is set only on success.
tav_error_t* ConnectSSO(tav_client_t** out);

}  // namespace Tav

// The flat interface's client handle: one owning pointer to a client, and the count of the
// entries running on it, so that freeing it from one thread waits until the calls that another
// thread has inside (ended early by tav_client_abort_all) have left the client.
struct tav_client_t {
    std::unique_ptr<Tav::Client> client;
    std::mutex callsLock;
    std::condition_variable callsDone;
    int calls = 0;
};
