/*
 * Reads the TLS settings of the curl options from the registry and puts them, or their defaults,
 * into a GlobalOptions. The two ReadSetting overloads share one registry key and differ only in
 * the value's type; ReadSwitch adds the fallback for numbers. A failed read is never passed on to
 * the caller: it ends as a default, and only the CA location logs it. The proxy functions fill the
 * same options from a settings record.
 */
#include "registration/curl_ssl_options.h"

#include "core/catalogue.h"
#include "core/log.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "registry/helpers.h"
#include "setup/http_proxy_settings.h"

namespace Http::Curl {
namespace {

constexpr unsigned kModule = 0x247;
constexpr uint32_t kCaLocationLogCode = 0x2470003;

// The key and the names are catalogue texts, looked up at each read.
Common::Error ReadSetting(Common::MessageId name, std::u16string& text) {
    return Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE,
                                     Common::GetMessageText(Common::Msg::CurlOptionsKey),
                                     Common::GetMessageText(name), text);
}

Common::Error ReadSetting(Common::MessageId name, uint32_t& number) {
    return Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE,
                                     Common::GetMessageText(Common::Msg::CurlOptionsKey),
                                     Common::GetMessageText(name), number);
}

// A failed read gives fallback; initial shows only when a successful read leaves the number
// untouched. A stored 0xFFFFFFFF comes back as -1.
int32_t ReadSwitch(Common::MessageId name, uint32_t initial, int32_t fallback) {
    uint32_t value = initial;
    if (ReadSetting(name, value).Code() != 0) return fallback;
    return static_cast<int32_t>(value);
}

}  // namespace

std::string GetCACertificatesLocation() {
    std::u16string location;
    // The error is kept, since it becomes the cause of the logged one below.
    const Common::Error read = ReadSetting(Common::Msg::CurlOptionsCaLocationName, location);
    if (read.Code() == 0) {
        Common::LogMessage(
            2, kModule, kCaLocationLogCode,
            Common::FormatMessage1(Common::GetMessageText(Common::Msg::CurlCaLocation), location)
                .c_str());
        return Common::ConvertToUtf8(location);
    }
    Common::Error error(kCaLocationReadErrorCode, Common::Msg::CurlCaLocationReadFailed,
                        ERROR_LOCATION());
    error.SetCause(read);
    Common::LogError(3, error);
    return {};
}

int32_t ReadVerifyHost() {
    // The fallback 2 is libcurl's value for a full check of the host name.
    return ReadSwitch(Common::Msg::CurlOptionsVerifyHostName, 0, 2);
}

int32_t ReadVerifyPeer() {
    return ReadSwitch(Common::Msg::CurlOptionsVerifyPeerName, 1, 1);
}

void ApplyRegistryTlsDefaults(GlobalOptions& options) {
    options.SetCaFile(GetCACertificatesLocation());
    options.SetVerifyHost(ReadVerifyHost());
    options.SetVerifyPeer(ReadVerifyPeer());
}

void ApplyProxyRecord(GlobalOptions& options, const HttpProxySettings& proxy) {
    options.SetProxy(proxy.host, proxy.port, proxy.login, proxy.password);
}

void ApplySettingsProxy(GlobalOptions& options) {
    HttpProxySettings proxy;
    // The options are touched only after Load succeeds, so a partly filled record is not applied.
    if (proxy.Load()) ApplyProxyRecord(options, proxy);
}

}  // namespace Http::Curl
