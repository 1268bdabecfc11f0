#pragma once

// TLS defaults of the curl options from the settings: the CA location and the two verification
// switches under HKEY_LOCAL_MACHINE "SOFTWARE\Veltrano\Restorvia\Settings\CurlOptions". None of
// them throws: a value that cannot be read gives its default.

#include <cstdint>
#include <string>

#include "registration/curl_global_options.h"
#include "setup/http_proxy_settings.h"

namespace Http::Curl {

// The code of the logged error when the CA location cannot be read.
inline constexpr uint32_t kCaLocationReadErrorCode = 0x2470002;

// "CACertificatesLocation" as UTF-8, logged at level 2; "" when it cannot be read (logged as
// the error kCaLocationReadErrorCode at level 3, with the read's error as cause).
std::string GetCACertificatesLocation();
// "VerifyHost", or 2 when it cannot be read.
int32_t ReadVerifyHost();
// "VerifyPeer", or 1 when it cannot be read.
int32_t ReadVerifyPeer();

// Sets the options' CA file, host and peer verification from the three settings.
void ApplyRegistryTlsDefaults(GlobalOptions& options);

// Sets the options' proxy to the record's host, port, login and password.
void ApplyProxyRecord(GlobalOptions& options, const HttpProxySettings& proxy);

// The proxy of the product's global settings when they enable one; otherwise the options keep
// their proxy.
void ApplySettingsProxy(GlobalOptions& options);

}  // namespace Http::Curl
