/*
 * Reads, checks, combines and stores the HTTP proxy of an installation. SaveHttpProxySettings is
 * the main path: it takes the proxy of the command line if there is one, else the stored one,
 * writes it to the registry and, for an agent, into one or two homes of the agent-core library. A
 * host may carry a scheme, a port or an IPv6 address, so addresses are built through
 * SplitProxyHost and ProxyAuthority. GetUserProxySettings freezes the options at its first call,
 * so they must be parsed before it. The agent-core home is process-wide state, changed for each
 * save and put back afterwards.
 */
#include "setup/http_proxy_settings.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agentcore/tav.h"
#include "core/catalogue.h"
#include "core/error.h"
#include "core/error_location.h"
#include "core/log.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "core/uri_encoding.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"
#include "setup/tav_error.h"
#include "setup/terminal_text.h"

namespace {

namespace Msg = Common::Msg;

constexpr int kDispatcherLevel = 1;

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char buffer[1024];
    // The return value is the full length without the terminator, even when the buffer was too
    // small: 1023 still fits, 1024 takes the second pass below.
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0) return {};
    if (static_cast<size_t>(length) < sizeof buffer) return std::string(buffer, length);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    // The first vsnprintf has used up the argument list, so it has to be started again for the
    // second.
    va_start(arguments, format);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

void Report(const std::string& text) {
    Common::LogMessageNarrow(kDispatcherLevel, 0, 0, text.c_str());
}

// Replaces the field with the stored text when it can be read and is not empty.
void ReadText(const char16_t* name, std::string& field) {
    std::u16string text;
    if (!Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey, name, text)
             .IsSuccess() ||
        text.empty())
        return;
    field = Common::ConvertToUtf8(text);
}

Common::Error WriteText(const char16_t* name, const std::string& text) {
    return Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey, name,
                                      Common::RegistryValueVariant(Common::ConvertFromUtf8(text)));
}

Common::Error WriteNumber(const char16_t* name, uint32_t number) {
    return Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey, name,
                                      Common::RegistryValueVariant(number));
}

// Drops the space character only; tabs and other whitespace stay. Save uses it for the host alone,
// since a login or password may contain spaces.
std::string WithoutSpaces(const std::string& text) {
    std::string result;
    for (const char c : text)
        if (c != ' ') result += c;
    return result;
}

std::optional<HttpProxySettings> MakeUserProxySettings() {
    if (!Options::HttpProxyHost) return std::nullopt;
    HttpProxySettings settings;
    const ProxyHostParts parts = SplitProxyHost(Options::HttpProxyHost);
    settings.host = parts.host;
    const uint16_t port = static_cast<uint16_t>(Options::HttpProxyPort);
    // A port inside the host comes first, then the port option, then the default of
    // HttpProxySettings; 0 means the option was not given.
    if (parts.port)
        settings.port = *parts.port;
    else if (Options::HttpProxyPort != 0)
        settings.port = port;
    if (Options::HttpProxyLogin) settings.login = Options::HttpProxyLogin;
    if (Options::HttpProxyPassword) settings.password = Options::HttpProxyPassword;
    return settings;
}

// Where the host's own scheme ("http://") ends: 0 when it has none.
size_t SchemeEnd(const std::string& host) {
    const size_t scheme = host.find("://");
    return scheme == std::string::npos ? 0 : scheme + 3;
}

[[noreturn]] void ThrowProxyOption(Common::MessageId message,
                                   const std::vector<std::string>& texts) {
    FatalError error;
    error.Format("%s", Common::SubstitutePlaceholders(MessageToLocal(message), texts).c_str());
    throw error;
}

// The proxy address up to its port: the host's own scheme, else DEFAULTSCHEME; the login and
// the password (when there is a login) written by ENCODE, then '@'; the host as an authority,
// without the port it may have been written with. PORT receives that port, else the record's.
std::string ProxyAddress(const HttpProxySettings& settings, const char* defaultScheme,
                         std::string (*encode)(const std::string&), uint16_t& port) {
    const ProxyHostParts parts = SplitProxyHost(settings.host);
    port = parts.port.value_or(settings.port);
    const std::string authority = ProxyAuthority(parts.host);
    const size_t schemeEnd = SchemeEnd(authority);
    std::string text = schemeEnd != 0 ? authority.substr(0, schemeEnd) : defaultScheme;
    if (!settings.login.empty()) {
        text += encode(settings.login);
        // Encoding each part alone keeps a ':' or '@' inside a password from being read as a
        // separator.
        if (!settings.password.empty()) text += ":" + encode(settings.password);
        text += "@";
    }
    return text + authority.substr(schemeEnd);
}

std::string UriEscapeAll(const std::string& text) {
    return Common::UriEscape(text, 0);
}

// The proxy text of the agent-core configuration: "[login[:password]@]host:port", no scheme
// of its own.
std::string AgentCoreProxyText(const HttpProxySettings& settings) {
    uint16_t port = 0;
    // Login "ann", password "a:b", host "proxy" and port 3128 give "ann:a%3Ab@proxy:3128".
    const std::string address = ProxyAddress(settings, "", EncodeUrl, port);
    return address + ":" + std::to_string(port);
}

// The home the agent-core library uses now ("" when it cannot be told).
std::string AgentCoreHomeInForce() {
    char buffer[PATH_MAX] = {};
    size_t length = 0;
    tav_error_t* error = tav_get_home_path(buffer, sizeof buffer, &length);
    if (error != nullptr) {
        tav_error_free(error);
        return {};
    }
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

void PutBackAgentCoreHome(const std::string& home) {
    // A failure is released and ignored: this is clean-up, also done while another error is being
    // handled. An empty home means it could not be read, so there is nothing to put back.
    if (!home.empty()) tav_error_free(tav_set_home_path(home.c_str()));
}

}  // namespace

const HttpProxySettings* GetUserProxySettings() {
    // Built on the first call and kept until exit, so the returned pointer stays valid, but
    // options changed after that call have no effect.
    static const std::optional<HttpProxySettings> settings = MakeUserProxySettings();
    return settings ? &*settings : nullptr;
}

void LogProxySettings(const char* label, const HttpProxySettings& settings) {
    const std::string stars(settings.password.size(), '*');
    SetupLog::Info("%s: host=<%s> port=<%u> login=<%s> password=<%s>", label,
                   settings.host.c_str(), static_cast<unsigned>(settings.port),
                   settings.login.c_str(), stars.c_str());
}

// Overwrites only the fields the registry has a usable value for; the others keep what they held,
// which for a new object are the defaults. A false result can still leave some fields changed, so
// use the object only after true.
bool HttpProxySettings::Load() {
    uint32_t enabled = 0;
    if (!Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey, u"Enabled", enabled)
             .IsSuccess() ||
        enabled == 0) {
        Report("HTTP proxy is disabled by Veltrano settings");
        return false;
    }
    Report("HTTP proxy is enabled by Veltrano settings");
    ReadText(u"Host", host);
    uint32_t number = 0;
    if (Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey, u"Port", number)
            .IsSuccess() &&
        number != 0)
        port = static_cast<uint16_t>(number);
    // Host "proxy:3128" with Port 8080 loads as host "proxy" and port 3128: the port within the
    // host wins.
    const ProxyHostParts parts = SplitProxyHost(host);
    if (parts.port) {
        host = parts.host;
        port = *parts.port;
    }
    Report(Printf("Veltrano provided HTTP proxy settings %s:%d", host.c_str(), port));
    ReadText(u"Login", login);
    ReadText(u"Password", password);
    return !host.empty() && port != 0;
}

// The chain stops at the first write that fails, which leaves "Enabled" at 0 unless it was the
// very first write that failed. An empty host is a success too: its values are stored and the
// proxy stays off.
bool HttpProxySettings::Save() const {
    // Each value is a write of its own. The proxy is off while they change and on again only
    // once all are in, so a run killed or failing in between leaves no proxy in force, never
    // one proxy's host with another's login and password.
    const bool written = WriteNumber(u"Enabled", 0).IsSuccess() &&
                         WriteText(u"Host", WithoutSpaces(host)).IsSuccess() &&
                         WriteNumber(u"Port", port).IsSuccess() &&
                         WriteText(u"Login", login).IsSuccess() &&
                         WriteText(u"Password", password).IsSuccess() &&
                         (host.empty() || WriteNumber(u"Enabled", 1).IsSuccess());
    if (!written) {
        Report("Failed to save Veltrano HTTP proxy settings");
        return false;
    }
    Report(Printf("Saved Veltrano HTTP proxy settings %s:%d", host.c_str(), port));
    return true;
}

void SaveHttpProxySettings(const char* exceptionAddress, bool setException, bool forAgent,
                           bool forManagement) {
    const HttpProxySettings* user = GetUserProxySettings();
    HttpProxySettings stored;
    const HttpProxySettings* chosen = nullptr;
    if (stored.Load()) {
        LogProxySettings("Current HTTP proxy configuration", stored);
        chosen = &stored;
    } else if (!user) {
        SetupLog::Info("HTTP proxy configuration is not specified");
        return;
    }
    // The command line's proxy replaces the stored one whole.
    if (user) {
        LogProxySettings("User specified HTTP proxy configuration", *user);
        chosen = user;
    }

    LogProxySettings("Save HTTP proxy configuration", *chosen);
    if (chosen->Save())
        SetupLog::Info("HTTP proxy configuration saved to Global config");
    else
        FileReport::Instance().AddWarning(
            "Failed to save HTTP proxy configuration into Global config");

    VantelProxySettings vantel;
    static_cast<HttpProxySettings&>(vantel) = *chosen;
    if (setException && exceptionAddress) {
        vantel.exceptionAddress = exceptionAddress;
        SetupLog::Info("HTTP proxy set exception for QMS address '%s'", exceptionAddress);
    }
    // Each save points the library at its home; the rest of the run (the enhanced-security
    // question among it) must still reach the service it used before.
    const std::string home = AgentCoreHomeInForce();
    try {
        if (forAgent) {
            SaveVantelHttpProxySettings(vantel, kAgentCoreHome);
            if (forManagement) SaveVantelHttpProxySettings(vantel, kManagementAgentCoreHome);
        }
        PutBackAgentCoreHome(home);
    } catch (const Common::Error& error) {
        // An exception skips the call at the end of the try block, so the home is put back here as
        // well.
        PutBackAgentCoreHome(home);
        SetupLog::ReportError(error);
        std::string reason;
        const std::u16string wide = error.Text();
        Common::Utf16ToUtf8(reason, wide.c_str(), wide.size());
        FileReport::Instance().AddWarning(
            "Failed to save HTTP proxy configuration into vantel config: " + reason);
        return;
    }
    SetupLog::Info("HTTP proxy configuration saved into vantel config");
}

std::string BuildProxyUrl(const HttpProxySettings& settings) {
    if (settings.host.empty()) return {};
    uint16_t port = 0;
    std::string url = ProxyAddress(settings, "http://", UriEscapeAll, port);
    if (port != 0) url += ":" + std::to_string(port);
    return url;
}

ProxyHostParts SplitProxyHost(const std::string& host) {
    const size_t start = SchemeEnd(host);
    const std::string_view name = std::string_view(host).substr(start);
    size_t colon = std::string_view::npos;  // of the port, within name
    // In "[::1]:3128" the bracket closes at 4 and the port's colon is at 5; the colons within the
    // brackets do not count.
    if (name.starts_with('[')) {
        const size_t close = name.find(']');
        if (close != std::string_view::npos && close + 1 < name.size() && name[close + 1] == ':')
            colon = close + 1;
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
        colon = name.find(':');
    }
    if (colon == std::string_view::npos) return {host, std::nullopt, true};
    const std::optional<uint16_t> port = ParseTcpPort(name.substr(colon + 1));
    if (!port) return {host, std::nullopt, false};
    return {host.substr(0, start + colon), port, true};
}

std::string ProxyHostPort(const std::string& host, uint16_t port) {
    const ProxyHostParts parts = SplitProxyHost(host);
    return ProxyAuthority(parts.host) + ":" + std::to_string(parts.port.value_or(port));
}

void CheckUserProxyOptions() {
    if (Options::HttpProxyHost == nullptr) return;
    // User information would be taken for a host (and logged as one): refused without
    // repeating the value, which holds a password.
    if (std::string_view(Options::HttpProxyHost).find('@') != std::string_view::npos)
        ThrowProxyOption(Common::Msg::HttpProxyHostUserInfo, {});
    const ProxyHostParts parts = SplitProxyHost(Options::HttpProxyHost);
    if (!parts.valid) ThrowProxyOption(Common::Msg::HttpProxyHostBadPort, {Options::HttpProxyHost});
    if (parts.port && Options::HttpProxyPort != 0 && Options::HttpProxyPort != *parts.port)
        ThrowProxyOption(Common::Msg::HttpProxyPortConflict,
                         {Options::HttpProxyHost, std::to_string(*parts.port),
                          std::to_string(Options::HttpProxyPort)});
}

std::string ProxyAuthority(const std::string& host) {
    const size_t start = SchemeEnd(host);
    const std::string_view name = std::string_view(host).substr(start);
    if (name.starts_with('[') || std::count(name.begin(), name.end(), ':') < 2) return host;
    return host.substr(0, start) + "[" + std::string(name) + "]";
}

void ParseProxyUrl(const std::string& url, HttpProxySettings& settings) {
    std::string rest = url;
    if (rest.starts_with("http://"))
        rest.erase(0, 7);
    else if (rest.starts_with("https://"))
        rest.erase(0, 8);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();

    std::string user;
    // The last '@' ends the user part, so one inside an unencoded password stays with the
    // password.
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        user = rest.substr(0, at);
        rest.erase(0, at + 1);
    }
    if (rest.empty()) return;

    const size_t colon = rest.rfind(':');
    const size_t bracket = rest.rfind(']');
    // In "[::1]" the last colon, at 2, lies before the bracket at 4 and belongs to the address, so
    // there is no port.
    if (colon == std::string::npos || (bracket != std::string::npos && bracket > colon)) {
        settings.host = rest;
    } else {
        settings.host = rest.substr(0, colon);
        uint32_t port = 0;
        Common::ParseDecimalU32(rest.c_str() + colon + 1, port);
        settings.port = static_cast<uint16_t>(port);
    }

    const size_t split = user.rfind(':');
    // Without a colon, split is npos and substr takes the whole user part as the login; the
    // password field is then not changed.
    settings.login = Common::DecodeSymbols(user.substr(0, split));
    if (split != std::string::npos) settings.password = Common::DecodeSymbols(user.substr(split + 1));
}

std::string EncodeUrl(const std::string& text) {
    if (text.empty()) return {};
    // Curl takes the length as an int, so a longer text is handled as a failed encoding instead of
    // being cut.
    char* escaped = text.size() <= INT_MAX
                        ? curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()))
                        : nullptr;
    if (!escaped)
        throw Common::Error(kEncodeProxyFailed, Msg::EncodeVantelProxyFailed, ERROR_LOCATION());
    const std::unique_ptr<char, void (*)(void*)> owner(escaped, curl_free);
    return escaped;
}

void SaveVantelHttpProxySettings(const VantelProxySettings& settings, const std::string& home) {
    // Without a host the library's proxy is left as it is, not cleared.
    if (settings.host.empty()) return;
    try {
        // The home has to be set before the proxy, since the proxy call itself is not told which
        // home is meant.
        Tav::ThrowOnFailure(tav_set_home_path(home.c_str()));
        const std::string proxy = AgentCoreProxyText(settings);
        // An address "server:8000" is cut to "server"; without a colon find gives npos and the
        // text stays whole.
        const std::string noProxy =
            settings.exceptionAddress.substr(0, settings.exceptionAddress.find(':'));
        // The record borrows these buffers through plain pointers, so they must outlive the call;
        // HTTP and HTTPS get the same proxy.
        std::string http = proxy;
        std::string https = proxy;
        std::string exceptions = noProxy;
        const tav_http_proxy_t record{http.data(), https.data(), exceptions.data()};
        Tav::ThrowOnFailure(tav_client_set_proxy(nullptr, &record));
    } catch (const Common::Error& error) {
        Common::Error wrapped(kSaveVantelProxyFailed, Msg::SaveVantelProxyFailed,
                              ERROR_LOCATION());
        wrapped.SetCause(error);
        throw wrapped;
    } catch (const std::exception& error) {
        // An ordinary exception is no error record to attach as a cause, so its text goes into the
        // message. Callers thus have just Common::Error to catch.
        const std::u16string text = Common::FormatMessage1Utf8(
            Common::GetMessageText(Msg::SaveVantelProxyFailedWithText), error.what());
        throw Common::Error(kSaveVantelProxyFailedWithText, text.c_str(), ERROR_LOCATION());
    }
}
