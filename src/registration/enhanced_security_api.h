#pragma once

// The installer's access to the tenant's enhanced-security setting and to the local encryption
// password, over the local agent-core service (unit "update-controller"): no network settings
// of its own, every request goes through VantelClient::TavClient::PerformRequest.

#include <cstdint>
#include <memory>
#include <string>

#include "registration/tav_client.h"
#include "registration/transport.h"
#include "setup/enhanced_security.h"

namespace EnhancedSecurity {

// A reply the service sent but that is not what was asked for (a member missing or mistyped).
inline constexpr uint32_t kUnexpectedResponseCode = 0x2E70001;
// The HTTP status is outside 200-299.
inline constexpr uint32_t kRequestFailedCode = 0x2E70002;
// A text member holds a value outside its list.
inline constexpr uint32_t kUnknownValueCode = 0x2E70003;
// The reply body is not JSON.
inline constexpr uint32_t kInvalidJsonCode = 0xac0004;

inline constexpr const char kEnhancedSecurityPath[] = "/api/vad/tenant_settings/enhanced_security";
inline constexpr const char kLocalEncryptionPath[] = "/api/vad/local_encryption";
inline constexpr const char kValidatePasswordPath[] = "/api/vad/local_encryption/validate_password";

// The readers of the replies; each checks the status first (0x2E70002 with "request", "code"
// and "response"), then the JSON (0xac0004), then the members (0x2E70001, 0x2E70003).
// The "enabled" member of an enhanced-security reply (false for null, true for non-zero numbers).
bool ReadEnhancedSecurityReply(const std::string& path, const Http::TransportResult& reply);
// The rating of a validate-password reply.
PasswordValidation ReadPasswordValidationReply(const std::string& path,
                                               const Http::TransportResult& reply);
// Only the status of a reply whose body is not read.
void CheckResponse(const std::string& path, const Http::TransportResult& reply,
                   Common::ErrorLocation location);

// A new EnhancedSecurityApiImpl owned by the caller; its service client is made on first use.
std::unique_ptr<EnhancedSecurityApi> CreateEnhancedSecurityApi();

class EnhancedSecurityApiImpl final : public EnhancedSecurityApi {
  public:
    EnhancedSecurityApiImpl() = default;
    ~EnhancedSecurityApiImpl() override = default;

    // False without a request when the agent is not registered.
    bool IsEnhancedSecurityEnabled() override;
    PasswordValidation ValidatePassword(const std::u16string& password) override;
    void SetPassword(const std::u16string& password) override;

  private:
    // The agent-core client, made on first use and kept.
    VantelClient::Client& GetClient();
    Http::TransportResult Send(const char* method, const char* path, const std::string& body);

    std::unique_ptr<VantelClient::Client> client_;
};

}  // namespace EnhancedSecurity
