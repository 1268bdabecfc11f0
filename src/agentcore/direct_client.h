#pragma once

// The serverless client: without the local service it registers the agent with the cloud or a
// management server itself over HTTPS, fetches its tokens from the server's identity provider,
// passes requests through, and keeps its settings and registration in the service's files.

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "agentcore/client.h"
#include "agentcore/config.h"
#include "agentcore/curl.h"

namespace Tav {

// What the registration body describes.
struct AgentRegistrationInfo {
    struct Unit {
        std::string name, releaseId, build;
    };
    std::string id, clusterId, hostname, coreReleaseId, coreBuild;
    std::vector<Unit> units;
    std::string tenantId, platformFamily, platformArch, platformName, deploymentTag,
        zmqAgentPublicKey, oauthClientSecret;
};

struct RegistrationReply {
    std::string clientId, clientSecret, tenantId, tenantUuid, registrationId, idpAddress, idpName;
    std::vector<std::string> zmqGatewayAddresses;
    std::string zmqGatewayPublicKey;
};

// Compact JSON, members in name order at every level.
std::string BuildRegistrationBody(const AgentRegistrationInfo& info);
// Code 4 with a (redacted) message for a reply that lacks what registration needs.
void ParseRegistrationReply(const std::string& body, RegistrationReply& reply);
// token_type + " " + access_token; code 4 otherwise.
std::string ParseTokenReply(const std::string& body);
// "https://" unless the text names http:// or https:// (in any case; the scheme is then
// written in lower case); one trailing "/" dropped.
std::string NormalizeServerUrl(const std::string& text);
// A management-server address with ":9877" after its host when the host names no port (a
// name, an IPv4 address or a bracketed IPv6 address); a path after the host stays after it.
std::string WithManagementPort(const std::string& server);
// The response's header lines split into name and value (value from two characters after the
// first colon; lines without a colon or value are left out).
std::vector<std::pair<std::string, std::string>> SplitResponseHeaders(
    const std::vector<std::string>& lines);

class TavClientDirect : public Client, public VantelConfig {
  public:
    TavClientDirect();
    ~TavClientDirect() override = default;

    void Connect() override {}
    void ConnectWithCredentials(const std::string&, const std::string&) override {}
    void ConnectWithToken(const std::string&) override {}
    void ConnectWithClient(const std::string&, const std::string&) override {}
    void ConnectWithKeyPair(const RsaKeyPair*) override {}
    void Reconnect() override {}
    void GetAuthToken(char* buffer, const char* scope, size_t length, size_t* outLength) override;
    void GetGlobalAuthToken(char* buffer, const char* scope, size_t length,
                            size_t* outLength) override {
        GetAuthToken(buffer, scope, length, outLength);
    }
    void GetClientOAuth2Id(char* buffer, size_t length, size_t* outLength) override;
    void GetClientOAuth2Secret(char* buffer, size_t length, size_t* outLength) override;
    void VerifyAuthToken(const char*, size_t, tav_claims_callback, void*) override {
        throw NotImplementedException("VerifyAuthToken");
    }
    void Ping() override { throw NotImplementedException("Ping"); }
    void NotifyReady(const std::string&, uint16_t) override {
        throw NotImplementedException("NotifyReady");
    }
    void GetServerLocation(char* buffer, size_t length, size_t* outLength) override {
        CopyToBufferText("", buffer, length, outLength);
    }
    void GetServerId(char* buffer, size_t length, size_t* outLength) override;
    void RegisterUserCredentials(const char* user, const char* password, const char* oneTimeCode,
                                 const tav_register_info& info) override;
    void RegisterToken(const char* token, const tav_register_info& info) override;
    void RegisterRefreshToken(const char*, const char*, const char*, const char*,
                              const tav_register_info&) override {
        throw NotImplementedException("RegisterRefreshToken");
    }
    void RefreshRegistration() override {}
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
    void Unregister(bool) override { throw NotImplementedException("Unregister"); }
    void HttpRoundtrip(const TavRequest& request, tav_http_response_t** out,
                       uint8_t passThrough) override;
    void AbortAll() override { throw NotImplementedException("AbortAll"); }
    UnitEnvironment* GetUnitEnv(const char*) override { return nullptr; }
    tav_http_proxy_t* GetProxyConfig() override;
    void SetProxyConfig(const tav_http_proxy_t* proxy) override;
    UpstreamStatus GetUpstreamStatus() override;
    std::string FetchAccessToken() override;
    void RunConnected(const Operation& operation, const RetryPolicy& policy) override;

    void RegisterWithServer(const char* server, bool cloud, const char* user, const char* password,
                            const char* oneTimeCode, const char* token, const char* clusterId,
                            const char* tenantId, const char* deploymentTag,
                            const char* zmqAgentPublicKey, const char* oauthClientSecret,
                            const char* origin);
    void UnregisterFromServer(const char* user, const char* password, const char* oneTimeCode,
                              const char* token);
    TavResponse PerformRoundtrip(const std::string& server, const TavRequest& request);

  private:
    // The IdP address, client id and secret of the registration, copied under the lock.
    std::tuple<std::string, std::string, std::string> OAuthClient();
    static void CopyToBufferText(const std::string& text, char* buffer, size_t length,
                                 size_t* outLength);
    void CopyField(const std::string StoredRegistration::*field, char* buffer, size_t length,
                   size_t* outLength);
    std::string GetUserAuthorization(const std::string& server, bool cloud, const std::string& user,
                                     const std::string& password, const std::string& oneTimeCode,
                                     const std::string& token, const std::string& origin);
    std::string RequestClientToken(const std::string& idp, const std::string& id,
                                   const std::string& secret, const std::string& scope);
    void DoRegister(const std::string& server, bool cloud, const std::string& user,
                    const std::string& password, const std::string& oneTimeCode,
                    const std::string& token, const std::string& clusterId,
                    const std::string& tenantId, const std::string& deploymentTag,
                    const std::string& zmqAgentPublicKey, const std::string& oauthClientSecret,
                    const std::string& origin);

    StoredRegistration registration_;
    std::string storedProxy_;
    std::string tenantUuid_;
    std::unique_ptr<Curl> curl_;
    std::mutex lock_;
};

}  // namespace Tav
