#pragma once

// The client of the cloud platform's REST interface, as the setup program uses it: before it
// registers the agent with a login and password it asks the cloud whether it accepts them, so a
// wrong password is reported at once. The two helpers turn the address the user typed into the
// server address of the client.

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "registration/transport.h"
#include "setup/http_proxy_settings.h"

// Codes of the cloud client's HTTP-status errors.
inline constexpr uint32_t kCloudRequestFailedCode = 0x640003;
inline constexpr uint32_t kCloudAccountNotActiveCode = 0x640005;

// The typed address without surrounding white space and one trailing '/' or '\', with
// "https://" in front when it names no scheme; "" gives "https://".
std::string NormalizeBaseUrl(const std::string& address);

// The address of the base URL: the port the URL names, else 443.
Http::ServerAddress MakeServerAddress(const std::string& baseUrl);

// Raises the error of a failure status at the location: kCloudAccountNotActiveCode for 423,
// else kCloudRequestFailedCode with the text of 404, of 503 or the unexpected-status text;
// "StatusCode" is the status and "Body" the body up to its first zero byte.
[[noreturn]] void ThrowHttpError(const Http::TransportResult& result,
                                 Common::ErrorLocation location);

// The "Origin" header of the cloud requests: the web console of the cloud deployment.
const char* CloudConsoleOrigin();

class SorvaneApi {
  public:
    // A transport to the server with the credentials as basic authentication, trusting the CA
    // bundle file (empty: the system CA store), through the proxy when one is given (null:
    // none). Throws the transport layer's Common::Error.
    SorvaneApi(const Http::ServerAddress& address, const Http::TransportCredentials& credentials,
               const std::string& caBundlePath, const HttpProxySettings* proxy);
    SorvaneApi(const SorvaneApi&) = delete;
    SorvaneApi& operator=(const SorvaneApi&) = delete;

    // True when the cloud accepts the credentials (a 2xx reply), false when it rejects them
    // (401, 403). Any other status raises kCloudRequestFailedCode or kCloudAccountNotActiveCode
    // with the parameters "StatusCode" and "Body"; transport failures pass through.
    bool CheckCredentials();

  private:
    std::unique_ptr<Http::TransportFactory> factory_;
    std::unique_ptr<Http::Transport> transport_;
};
