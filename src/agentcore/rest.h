#pragma once

// The requests of the local agent-core service's REST interface, one builder each.

#include <cstdint>
#include <string>

#include "agentcore/records.h"
#include "agentcore/tav.h"

namespace Tav {

TavRequest MakeCreateClientRequest();
TavRequest MakeClientCredentialsTokenRequest(const std::string& clientId,
                                             const std::string& clientSecret,
                                             const std::string& scope);
TavRequest MakeJwtBearerTokenRequest(const std::string& assertion, const std::string& scope);
TavRequest MakeKeySetRequest(const std::string& accessToken);
TavRequest MakeEnvironmentRequest();
TavRequest MakeUnitEnvironmentRequest(const std::string& unitName);
TavRequest MakeAgentIdRequest(const std::string& accessToken);
TavRequest MakeStatusRequest(const std::string& accessToken);
TavRequest MakeRegistrationRequest(const std::string& accessToken);
TavRequest MakeZmqGatewayRequest(const std::string& accessToken);
// forwarded: the value of "X-Forward-Authorization", empty for none; info may be null.
TavRequest MakeRegisterRequest(const std::string& accessToken, const std::string& forwarded,
                               const tav_register_info* info);
TavRequest MakeUnregisterRequest(const std::string& accessToken, const std::string& forwarded,
                                 bool force);
TavRequest MakeUnitLocationRequest(const std::string& host, uint16_t port,
                                   const std::string& unitName, const std::string& accessToken);
TavRequest MakeProxySettingsRequest(const std::string& accessToken, const tav_http_proxy_t* proxy);

// Forwarded authorisation values.
std::string ForwardBasic(const std::string& user, const std::string& password);
// "Totp " form for a non-empty one-time code, else the "Basic " form.
std::string ForwardUserCredentials(const std::string& user, const std::string& password,
                                   const std::string& oneTimeCode);
std::string ForwardRefreshToken(const std::string& refreshToken, const std::string& clientId,
                                const std::string& userId, const std::string& serverUrl);

}  // namespace Tav
