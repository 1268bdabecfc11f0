#pragma once

// The one HTTP proxy of an install: the proxy of the command line or, without one, the proxy
// kept in the product's global settings; saved into those settings and into the proxy
// configuration of the local agent-core services. The record and its URL form also serve the
// registration code.
//
// The proxy password is kept as clear text in the hive and in the agent-core YAML files because
// the agent reads it from there; both are files of mode 0600. It never reaches a log: the log
// lines show it as '*' of its length and no proxy URL or proxy text is logged.

#include <cstdint>
#include <optional>
#include <string>

// The proxy record; an empty host means no proxy.
struct HttpProxySettings {
    std::string host;  // UTF-8
    uint16_t port = 80;
    std::string login;     // UTF-8; empty: none
    std::string password;  // UTF-8

    // Fills the record from the global settings; true when they hold an enabled proxy and the
    // record then has a host and a non-zero port. A disabled proxy leaves the record untouched,
    // and a value that cannot be read or is empty (0) leaves its field as it was. A stored host
    // written with its port (as earlier versions kept "proxy:8080") gives host and port.
    bool Load();
    // Writes the record into the global settings (the host without spaces), "Enabled" last;
    // false when a value cannot be written, and the stored proxy is then disabled (or, when
    // not even that could be written, left as it was).
    bool Save() const;
};

// The proxy record of the agent-core services: the proxy plus an address ("host[:port]") that
// they reach without the proxy.
struct VantelProxySettings : HttpProxySettings {
    std::string exceptionAddress;
};

// The key of the global proxy settings below HKEY_LOCAL_MACHINE.
inline constexpr char16_t kHttpProxyKey[] = u"Software\\Veltrano\\Global\\HttpProxy";
// The agent-core homes of the agent and of the management agent.
inline constexpr char kAgentCoreHome[] = "/opt/veltrano";
inline constexpr char kManagementAgentCoreHome[] = "/opt/veltrano/management_agent";

// The proxy of the command line (--http-proxy-host and friends), built at the first call and
// kept for the run; null for the whole run when no proxy host was given. A host written with
// its port ("proxy:8080") gives host and port; else the port is --http-proxy-port, 80 for 0.
const HttpProxySettings* GetUserProxySettings();

// "<label>: host=<..> port=<..> login=<..> password=<***>" at information level of the setup
// log, the password as one '*' per byte.
void LogProxySettings(const char* label, const HttpProxySettings& settings);

// Saves the proxy of this install (the command line's, else the stored one) into the global
// settings and, per flag, the agent-core configuration of the agent and then of the management
// agent; the exception address (may be null) becomes the no-proxy host when setException is set.
// Every failure ends in the setup log; nothing is thrown.
void SaveHttpProxySettings(const char* exceptionAddress, bool setException, bool forAgent,
                           bool forManagement);

// "http://[login[:password]@]host[:port]", login and password percent-encoded (every reserved
// character escaped); the port only when not 0; the empty text for an empty host. A host given
// with its own scheme ("https://h") keeps it in place of "http://", and an IPv6 literal host
// goes into brackets (see ProxyAuthority).
std::string BuildProxyUrl(const HttpProxySettings& settings);

// The host as the authority of a proxy address: an IPv6 literal ("::1", also after a scheme
// such as "http://") goes into brackets, else the last group of the address would be read as
// the port; names, IPv4 addresses and bracketed literals stay as they are.
std::string ProxyAuthority(const std::string& host);

// A proxy host as it was written, split from a port of its own: "proxy:8080", "10.0.0.1:8080",
// "[::1]:8080" and "http://proxy:8080" carry one; a name, a bracketed IPv6 literal alone and a
// bare one ("::1", whose last group is no port) carry none. host is the rest (scheme kept);
// valid is false, and host the whole text, when the port part is not a number from 1 to 65535.
struct ProxyHostParts {
    std::string host;
    std::optional<uint16_t> port;
    bool valid = true;
};
ProxyHostParts SplitProxyHost(const std::string& host);

// "<host>:<port>" with the host as an authority (ProxyAuthority): the host's own port when it
// carries one, else PORT, so a host written with its port never gets a second one.
std::string ProxyHostPort(const std::string& host, uint16_t port);

// Checks the proxy of the command line before anything is changed: throws FatalError when the
// host names a port that is no port, or one other than a non-zero --http-proxy-port.
void CheckUserProxyOptions();

// Fills the fields the URL gives into the record (its other fields are kept): an optional
// "http://" or "https://", an optional user part before the last '@' (login, ':' and password,
// percent-decoded), the host and ":port" unless the last ':' lies inside brackets. A user part
// with nothing after it assigns nothing. Throws the decoder's Common::Error for a bad escape.
void ParseProxyUrl(const std::string& url, HttpProxySettings& settings);

// The text with every byte but letters, digits and "-._~" written as "%XX" (upper-case digits);
// Common::Error 0x2FC070A when the encoder gives no result.
std::string EncodeUrl(const std::string& text);

// Sets the proxy configuration of the agent-core service whose home is the path (the path stays
// the agent-core library's home afterwards); nothing for an empty host. Throws Common::Error
// 0x2FC0706 (caused by the error met) or 0x2FC0707 (with the failure's text).
void SaveVantelHttpProxySettings(const VantelProxySettings& settings, const std::string& home);

// Error codes of the agent-core proxy settings.
inline constexpr uint32_t kSaveVantelProxyFailed = 0x2FC0706;
inline constexpr uint32_t kSaveVantelProxyFailedWithText = 0x2FC0707;
inline constexpr uint32_t kEncodeProxyFailed = 0x2FC070A;
