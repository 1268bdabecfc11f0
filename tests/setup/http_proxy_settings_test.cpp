// The proxy URL forms run anywhere; the cases that write the global settings below /etc/Veltrano
// and the agent-core files below /opt/veltrano (ProxySaveTest) run only in the sandbox. The
// command-line record is made once per process, so every such case runs in a child.

#include "setup/http_proxy_settings.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/tav.h"
#include "core/error_text.h"
#include "core/log.h"
#include "core/text_conversion.h"
#include "core/uri_encoding.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/installer_error.h"
#include "setup/log_capture.h"
#include "support/run_in_child.h"
#include "support/shell.h"
#include "support/thrown.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::ExpectCleanChild;
using TestSupport::Thrown;

HttpProxySettings Record(const std::string& host, uint16_t port, const std::string& login,
                         const std::string& password) {
    HttpProxySettings settings;
    settings.host = host;
    settings.port = port;
    settings.login = login;
    settings.password = password;
    return settings;
}

void ExpectRecord(const HttpProxySettings& actual, const HttpProxySettings& expected) {
    EXPECT_EQ(actual.host, expected.host);
    EXPECT_EQ(actual.port, expected.port);
    EXPECT_EQ(actual.login, expected.login);
    EXPECT_EQ(actual.password, expected.password);
}

TEST(ProxyUrlTest, BuildProxyUrl) {
    struct Case {
        HttpProxySettings settings;
        std::string url;
    };
    const std::vector<Case> cases = {
        {Record("h", 80, "a:b", "p w"), "http://a%3ab:p%20w@h:80"},
        {Record("h", 0, "", ""), "http://h"},
        {Record("h", 8080, "", "pw"), "http://h:8080"},
        {Record("h", 3128, "u", ""), "http://u@h:3128"},
        {Record("", 80, "u", "p"), ""},
        {Record("[::1]", 3128, "a@b/c", "#%&+;<=>?[\\]^`{}\"~\x7f\xc3\xbc"),
         "http://a%40b%2fc:%23%25%26%2b%3b%3c%3d%3e%3f%5b%5c%5d%5e%60%7b%7d%22~%7f%c3%bc@[::1]:3128"},
        // Addresses of every form: an IPv6 literal goes into brackets, a scheme the host
        // brings is kept in front of the user part.
        {Record("192.0.2.7", 3128, "", ""), "http://192.0.2.7:3128"},
        {Record("::1", 3128, "", ""), "http://[::1]:3128"},
        {Record("fd00::a:5", 0, "u", "p"), "http://u:p@[fd00::a:5]"},
        {Record("http://::1", 3128, "u", ""), "http://u@[::1]:3128"},
        {Record("http://[::1]", 3128, "", ""), "http://[::1]:3128"},
        {Record("https://proxy.example", 8080, "u", "p"), "https://u:p@proxy.example:8080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(BuildProxyUrl(c.settings), c.url);
    }
}

// A host written with its port, in every form an address takes; an IPv6 literal's last group
// is never a port.
TEST(ProxyUrlTest, SplitProxyHost) {
    struct Case {
        std::string written;
        std::string host;
        std::optional<uint16_t> port;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"proxy", "proxy", std::nullopt, true},
        {"proxy:8080", "proxy", 8080, true},
        {"192.0.2.7:3128", "192.0.2.7", 3128, true},
        {"[::1]:8080", "[::1]", 8080, true},
        {"[::1]", "[::1]", std::nullopt, true},
        {"::1", "::1", std::nullopt, true},
        {"fd00::a:5", "fd00::a:5", std::nullopt, true},
        {"http://proxy:8080", "http://proxy", 8080, true},
        {"http://[fd00::5]:65535", "http://[fd00::5]", 65535, true},
        {"http://::1", "http://::1", std::nullopt, true},
        {"proxy:1", "proxy", 1, true},
        // A port part that is no port.
        {"proxy:0", "proxy:0", std::nullopt, false},
        {"proxy:65536", "proxy:65536", std::nullopt, false},
        {"proxy:", "proxy:", std::nullopt, false},
        {"proxy:80a", "proxy:80a", std::nullopt, false},
        {"proxy:-80", "proxy:-80", std::nullopt, false},
        {"[::1]:", "[::1]:", std::nullopt, false},
        {"[::1]:0x50", "[::1]:0x50", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const ProxyHostParts parts = SplitProxyHost(c.written);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(parts.valid, c.valid);
    }
}

// The proxy URL and the "host:port" of the registration transport take the port a host was
// written with and add none of their own.
TEST(ProxyUrlTest, AHostWrittenWithItsPortGetsNoSecondPort) {
    struct Case {
        HttpProxySettings settings;
        std::string url;
        std::string hostPort;
    };
    const std::vector<Case> cases = {
        {Record("proxy:8080", 80, "", ""), "http://proxy:8080", "proxy:8080"},
        {Record("proxy:8080", 0, "u", "p"), "http://u:p@proxy:8080", "proxy:8080"},
        {Record("[::1]:8080", 80, "", ""), "http://[::1]:8080", "[::1]:8080"},
        {Record("https://proxy:8443", 3128, "u", ""), "https://u@proxy:8443",
         "https://proxy:8443"},
        {Record("proxy", 3128, "", ""), "http://proxy:3128", "proxy:3128"},
        {Record("::1", 3128, "", ""), "http://[::1]:3128", "[::1]:3128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.host);
        EXPECT_EQ(BuildProxyUrl(c.settings), c.url);
        EXPECT_EQ(ProxyHostPort(c.settings.host, c.settings.port), c.hostPort);
    }
}

TEST(ProxyUrlTest, ParseProxyUrlFillsOnlyWhatTheUrlGives) {
    const HttpProxySettings before = Record("old", 1234, "ol", "op");
    struct Case {
        std::string url;
        HttpProxySettings after;
    };
    const std::vector<Case> cases = {
        {"https://u:p@h:8080/", Record("h", 8080, "u", "p")},
        {"http://[::1]", Record("[::1]", 1234, "", "op")},
        {"http://[::1]:3128", Record("[::1]", 3128, "", "op")},
        {"u:p@", before},
        {"http://", before},
        {"", before},
        {"http://h", Record("h", 1234, "", "op")},
        {"h:99999", Record("h", 34463, "", "op")},
        {"h:x", Record("h", 0, "", "op")},
        {"http://u%40x:p%3aw@h:1", Record("h", 1, "u@x", "p:w")},
        {"a:b:c@d@h:2//", Record("h", 2, "a:b", "c@d")},
        {"user@h", Record("h", 1234, "user", "op")},
        {"ftp://h", Record("ftp", 0, "", "op")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpProxySettings settings = before;
        ParseProxyUrl(c.url, settings);
        ExpectRecord(settings, c.after);
    }
    // What BuildProxyUrl writes reads back as the same record (an IPv6 host in brackets).
    for (const auto& [original, back] :
         {std::pair{Record("proxy.example", 3128, "d\\u:s@r", "p:w %"),
                    Record("proxy.example", 3128, "d\\u:s@r", "p:w %")},
          std::pair{Record("fd00::5", 3128, "u", "p"), Record("[fd00::5]", 3128, "u", "p")}}) {
        HttpProxySettings parsed;
        ParseProxyUrl(BuildProxyUrl(original), parsed);
        ExpectRecord(parsed, back);
    }
}

TEST(ProxyUrlTest, ParseProxyUrlRaisesForABadEscape) {
    HttpProxySettings settings = Record("old", 1, "", "");
    const Common::Error error = Thrown([&] { ParseProxyUrl("%zz:secret@h:2", settings); });
    EXPECT_EQ(error.Code(), Common::kUriDecodeFailedCode);
    EXPECT_EQ(settings.host, "h");  // the host part is taken before the user part is decoded
    EXPECT_EQ(Common::ConvertToUtf8(Common::ErrorToText(error)).find("secret"), std::string::npos);
}

TEST(ProxyUrlTest, EncodeUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"p:ss", "p%3Ass"},
        {"aZ09-._~", "aZ09-._~"},
        {"a b/@%", "a%20b%2F%40%25"},
        {"\xc3\xbc", "%C3%BC"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(EncodeUrl(text), encoded) << text;
}

// ---- Saving, in the sandbox ----

constexpr char kAgentProxyFile[] = "/opt/veltrano/var/vantel/http-proxy.yaml";
constexpr char kManagementProxyFile[] = "/opt/veltrano/management_agent/var/vantel/http-proxy.yaml";

// The command-line options of a case; null: not given.
struct CommandLine {
    const char* host = nullptr;
    int port = 0;
    const char* login = nullptr;
    const char* password = nullptr;
};

void SetCommandLine(const CommandLine& line) {
    Options::HttpProxyHost = line.host;
    Options::HttpProxyPort = line.port;
    Options::HttpProxyLogin = line.login;
    Options::HttpProxyPassword = line.password;
}

// A stored value; nullopt: absent.
struct Stored {
    std::optional<uint32_t> enabled;
    std::optional<std::string> host;
    std::optional<uint32_t> port;
    std::optional<std::string> login;
    std::optional<std::string> password;
};

void Store(const Stored& stored) {
    ASSERT_TRUE(Common::DeleteRegistryKey(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey).IsSuccess());
    auto number = [](const char16_t* name, const std::optional<uint32_t>& value) {
        if (value) {
            ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey, name,
                                                   Common::RegistryValueVariant(*value))
                            .IsSuccess());
        }
    };
    auto text = [](const char16_t* name, const std::optional<std::string>& value) {
        if (value) {
            ASSERT_TRUE(Common::WriteRegistryValue(
                            Common::HKEY_LOCAL_MACHINE, kHttpProxyKey, name,
                            Common::RegistryValueVariant(Common::ConvertFromUtf8(*value)))
                            .IsSuccess());
        }
    };
    number(u"Enabled", stored.enabled);
    text(u"Host", stored.host);
    number(u"Port", stored.port);
    text(u"Login", stored.login);
    text(u"Password", stored.password);
}

std::optional<uint32_t> StoredNumber(const char16_t* name) {
    uint32_t value = 0;
    if (!Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey, name, value)
             .IsSuccess())
        return std::nullopt;
    return value;
}

std::optional<std::string> StoredText(const char16_t* name) {
    std::u16string value;
    if (!Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey, name, value)
             .IsSuccess())
        return std::nullopt;
    return Common::ConvertToUtf8(value);
}

// The proxy texts of an agent-core home as the library reads them back.
struct AgentCoreProxy {
    std::string http, https, noProxy;
};

AgentCoreProxy ReadAgentCoreProxy(const char* home) {
    AgentCoreProxy result;
    tav_error_free(tav_set_home_path(home));
    tav_http_proxy_t* proxy = nullptr;
    tav_error_t* error = tav_client_get_proxy(nullptr, &proxy);
    EXPECT_EQ(error, nullptr);
    tav_error_free(error);
    if (proxy) {
        result = {proxy->http ? proxy->http : "", proxy->https ? proxy->https : "",
                  proxy->no_proxy ? proxy->no_proxy : ""};
        tav_http_proxy_free(proxy);
    }
    return result;
}

// The home the agent-core library uses now.
std::string HomeInForce() {
    char buffer[4096] = {};
    size_t length = 0;
    tav_error_t* error = tav_get_home_path(buffer, sizeof buffer, &length);
    EXPECT_EQ(error, nullptr);
    tav_error_free(error);
    return buffer;
}

unsigned ModeOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// The texts handed to the process log dispatcher.
class DispatcherCapture : public Common::LogSink {
  public:
    DispatcherCapture() { Common::RegisterLogSink(4712, this); }
    ~DispatcherCapture() override { Common::UnregisterLogSink(4712); }
    void WriteText(void*, int level, unsigned, unsigned, const char16_t* text) override {
        texts.push_back(std::to_string(level) + " " + Common::ConvertToUtf8(text));
    }
    void WriteError(void*, int, const Common::Error& error) override {
        texts.push_back(Common::ConvertToUtf8(Common::ErrorToText(error)));
    }
    bool Enabled(void*, int) override { return true; }
    std::vector<std::string> texts;
};

class ProxySaveTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
            << "writes /etc/Veltrano and /opt/veltrano: run it through tests/support/sandbox";
        fs::remove_all("/opt/veltrano");
        ASSERT_TRUE(
            Common::DeleteRegistryKey(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey).IsSuccess());
    }
};

TEST_F(ProxySaveTest, CommandLineRecord) {
    struct Case {
        CommandLine line;
        std::optional<HttpProxySettings> expected;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{nullptr, 3128, "u", "p"}, std::nullopt},
        {{"h"}, Record("h", 80, "", "")},
        {{"h", 0, "u"}, Record("h", 80, "u", "")},
        {{"h", 3128, "u", "p"}, Record("h", 3128, "u", "p")},
        {{"h", 65536 + 8080, nullptr, "p"}, Record("h", 8080, "", "p")},
        {{"h", 65536}, Record("h", 0, "", "")},
        {{"proxy:8080"}, Record("proxy", 8080, "", "")},
        {{"proxy:8080", 8080, "u"}, Record("proxy", 8080, "u", "")},
        {{"[::1]:3128"}, Record("[::1]", 3128, "", "")},
        {{"http://proxy:8080"}, Record("http://proxy", 8080, "", "")},
        {{"fd00::5"}, Record("fd00::5", 80, "", "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.host ? c.line.host : "(no host)");
        ExpectCleanChild([&] {
            SetCommandLine(c.line);
            const HttpProxySettings* first = GetUserProxySettings();
            ASSERT_EQ(first != nullptr, c.expected.has_value());
            if (first) ExpectRecord(*first, *c.expected);
            // Built once: later changes of the options do not reach it.
            SetCommandLine({"other", 1, "x", "y"});
            EXPECT_EQ(GetUserProxySettings(), first);
        });
    }
}

TEST_F(ProxySaveTest, NothingGivenOrStoredWritesNothing) {
    // Stored states that count as no proxy, with nothing on the command line.
    const std::vector<Stored> absent = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "h", 3128, std::nullopt, std::nullopt},
        {0, "h", 3128, "u", "p"},
        {1, std::nullopt, 3128, "u", "p"},
        {1, "", 3128, "u", "p"},
    };
    for (const Stored& stored : absent) {
        ExpectCleanChild([&] {
            Store(stored);
            const auto before = StoredText(u"Host");
            SetupTest::LogCapture log;
            SaveHttpProxySettings("qms.example:9877", true, true, true);
            EXPECT_EQ(log.Messages(),
                      std::vector<std::string>{"HTTP proxy configuration is not specified"});
            EXPECT_EQ(StoredText(u"Host"), before);
            EXPECT_FALSE(fs::exists("/opt/veltrano"));
        });
    }
    ExpectCleanChild([] {
        Store({std::nullopt, "h", 3128, "u", "p"});
        HttpProxySettings settings = Record("keep", 1, "l", "p");
        DispatcherCapture dispatcher;
        EXPECT_FALSE(settings.Load());
        ExpectRecord(settings, Record("keep", 1, "l", "p"));
        EXPECT_EQ(dispatcher.texts,
                  std::vector<std::string>{"1 HTTP proxy is disabled by Veltrano settings"});
    });
}

TEST_F(ProxySaveTest, CommandLineReplacesTheStoredProxyInBothHomes) {
    ExpectCleanChild([] {
        Store({1, "stored.example", 8000, "stored-login", "stored-password"});
        SetCommandLine({"h", 0, "u", "p:ss"});
        SetupTest::LogCapture log;
        DispatcherCapture dispatcher;
        tav_error_free(tav_set_home_path(kAgentCoreHome));
        SaveHttpProxySettings("qms.example:9877", true, true, true);
        // The rest of the run still talks to the agent's service.
        EXPECT_EQ(HomeInForce(), kAgentCoreHome);
        EXPECT_EQ(log.Messages(),
                  (std::vector<std::string>{
                      "Current HTTP proxy configuration: host=<stored.example> port=<8000> "
                      "login=<stored-login> password=<***************>",
                      "User specified HTTP proxy configuration: host=<h> port=<80> login=<u> "
                      "password=<****>",
                      "Save HTTP proxy configuration: host=<h> port=<80> login=<u> "
                      "password=<****>",
                      "HTTP proxy configuration saved to Global config",
                      "HTTP proxy set exception for QMS address 'qms.example:9877'",
                      "HTTP proxy configuration saved into vantel config",
                  }));
        EXPECT_EQ(dispatcher.texts, (std::vector<std::string>{
                                        "1 HTTP proxy is enabled by Veltrano settings",
                                        "1 Veltrano provided HTTP proxy settings stored.example:8000",
                                        "1 Saved Veltrano HTTP proxy settings h:80",
                                    }));
        // Whole replacement: the stored login and password are gone.
        EXPECT_EQ(StoredNumber(u"Enabled"), 1u);
        EXPECT_EQ(StoredText(u"Host"), "h");
        EXPECT_EQ(StoredNumber(u"Port"), 80u);
        EXPECT_EQ(StoredText(u"Login"), "u");
        EXPECT_EQ(StoredText(u"Password"), "p:ss");
        for (const char* home : {kAgentCoreHome, kManagementAgentCoreHome}) {
            SCOPED_TRACE(home);
            const AgentCoreProxy proxy = ReadAgentCoreProxy(home);
            EXPECT_EQ(proxy.http, "u:p%3Ass@h:80");
            EXPECT_EQ(proxy.https, "u:p%3Ass@h:80");
            EXPECT_EQ(proxy.noProxy, "qms.example");
        }
        EXPECT_EQ(ModeOf(kAgentProxyFile), 0600u);
        EXPECT_EQ(ModeOf(kManagementProxyFile), 0600u);
        EXPECT_EQ(ModeOf("/etc/Veltrano/Global.config"), 0600u);
    });
}

TEST_F(ProxySaveTest, AgentCoreProxyTextOfEveryFormOfHost) {
    struct Case {
        CommandLine line;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"192.0.2.7", 3128}, "192.0.2.7:3128"},
        {{"::1", 3128, "u", "p"}, "u:p@[::1]:3128"},
        {{"[fd00::5]", 0}, "[fd00::5]:80"},
        {{"http://fd00::5", 8080, "u"}, "http://u@[fd00::5]:8080"},
        {{"proxy:8080"}, "proxy:8080"},
        {{"[fd00::5]:3128", 0, "u"}, "u@[fd00::5]:3128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.host);
        ExpectCleanChild([&] {
            fs::remove_all("/opt/veltrano");
            SetCommandLine(c.line);
            SaveHttpProxySettings(nullptr, false, true, false);
            const AgentCoreProxy proxy = ReadAgentCoreProxy(kAgentCoreHome);
            EXPECT_EQ(proxy.http, c.text);
            EXPECT_EQ(proxy.https, c.text);
        });
    }
}

// A proxy host written with its port is saved as host and port; one that an earlier version
// stored with its port inside "Host" (and 80 as "Port") is read as that host and port, and
// written again apart.
TEST_F(ProxySaveTest, AHostWithItsPortIsSavedAsHostAndPort) {
    const struct {
        const char* name;
        Stored stored;
        CommandLine line;
    } cases[] = {
        {"command line", {}, {"proxy.example:8080", 0, "u", "p"}},
        {"stored", {1, "proxy.example:8080", 80, "u", "p"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectCleanChild([&] {
            fs::remove_all("/opt/veltrano");
            Store(c.stored);
            SetCommandLine(c.line);
            SaveHttpProxySettings(nullptr, false, true, false);
            EXPECT_EQ(StoredNumber(u"Enabled"), 1u);
            EXPECT_EQ(StoredText(u"Host"), "proxy.example");
            EXPECT_EQ(StoredNumber(u"Port"), 8080u);
            EXPECT_EQ(ReadAgentCoreProxy(kAgentCoreHome).http, "u:p@proxy.example:8080");
            HttpProxySettings loaded;
            EXPECT_TRUE(loaded.Load());
            ExpectRecord(loaded, Record("proxy.example", 8080, "u", "p"));
        });
    }
}

// The command line's proxy is checked before anything is done: a port in the host that is no
// port, one that --http-proxy-port contradicts, or user information, ends the run with its
// reason.
TEST(ProxyOptionsTest, ContradictingProxyPortsAreABadCommandLine) {
    // User information in the host: the reason never repeats the value and its password.
    static constexpr char kUserInfo[] =
        "The HTTP proxy host must not hold a user name or a password ('@'); give them with "
        "'--http-proxy-login' and '--http-proxy-password'.";
    const struct {
        CommandLine line;
        const char* reason;  // null: accepted
    } cases[] = {
        {{"proxy:8080", 9090},
         "The HTTP proxy 'proxy:8080' names the port 8080, but '--http-proxy-port' gives 9090."},
        {{"[::1]:8080", 80},
         "The HTTP proxy '[::1]:8080' names the port 8080, but '--http-proxy-port' gives 80."},
        {{"proxy:99999"},
         "The HTTP proxy 'proxy:99999' names a port that is not a number from 1 to 65535."},
        {{"proxy:0", 80},
         "The HTTP proxy 'proxy:0' names a port that is not a number from 1 to 65535."},
        {{"http://ops:S3cret@proxy.lan:3128"}, kUserInfo},
        {{"ops:S3cret@proxy.lan:3128"}, kUserInfo},
        {{"ops:S3cret@proxy.lan", 3128}, kUserInfo},
        {{"ops@proxy.lan"}, kUserInfo},
        {{"proxy:8080", 8080}, nullptr},
        {{"proxy:8080"}, nullptr},
        {{"fd00::5", 3128}, nullptr},
        {{"proxy", 3128}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.host ? c.line.host : "(no host)");
        ExpectCleanChild([&] {
            SetCommandLine(c.line);
            std::string reason;
            try {
                CheckUserProxyOptions();
            } catch (const FatalError& error) {
                reason = error.Description();
            }
            EXPECT_EQ(reason, c.reason ? c.reason : "");
        });
    }
}

TEST_F(ProxySaveTest, StoredProxyIsWrittenAgainForTheAgentOnly) {
    ExpectCleanChild([] {
        Store({1, "stored.example", 0, "sl", ""});
        SetCommandLine({});
        SetupTest::LogCapture log;
        // Without the exception flag the address is not used.
        SaveHttpProxySettings("qms.example", false, true, false);
        EXPECT_EQ(log.Messages(),
                  (std::vector<std::string>{
                      "Current HTTP proxy configuration: host=<stored.example> port=<80> "
                      "login=<sl> password=<>",
                      "Save HTTP proxy configuration: host=<stored.example> port=<80> login=<sl> "
                      "password=<>",
                      "HTTP proxy configuration saved to Global config",
                      "HTTP proxy configuration saved into vantel config",
                  }));
        const AgentCoreProxy proxy = ReadAgentCoreProxy(kAgentCoreHome);
        EXPECT_EQ(proxy.http, "sl@stored.example:80");
        EXPECT_EQ(proxy.noProxy, "");
        EXPECT_FALSE(fs::exists(kManagementProxyFile));
        EXPECT_EQ(StoredNumber(u"Port"), 80u);
    });
    // The management flag alone saves nowhere, and says it saved.
    ExpectCleanChild([] {
        fs::remove_all("/opt/veltrano");
        SetCommandLine({"h", 3128});
        SetupTest::LogCapture log;
        SaveHttpProxySettings(nullptr, true, false, true);
        EXPECT_EQ(log.Messages().back(), "HTTP proxy configuration saved into vantel config");
        EXPECT_FALSE(fs::exists("/opt/veltrano"));
    });
}

TEST_F(ProxySaveTest, HostSpacesAndPasswordNeverLogged) {
    ExpectCleanChild([] {
        SetCommandLine({"a b", 8080, "user", "secret"});
        SetupTest::LogCapture log;
        DispatcherCapture dispatcher;
        SaveHttpProxySettings(nullptr, false, false, false);
        EXPECT_EQ(StoredText(u"Host"), "ab");
        const std::vector<std::string> messages = log.Messages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[0],
                  "User specified HTTP proxy configuration: host=<a b> port=<8080> login=<user> "
                  "password=<******>");
        for (const std::string& text : dispatcher.texts)
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(log.Text().find("secret"), std::string::npos);
        HttpProxySettings loaded;
        EXPECT_TRUE(loaded.Load());
        ExpectRecord(loaded, Record("ab", 8080, "user", "secret"));
    });
}

TEST_F(ProxySaveTest, FailingAgentHomeStopsBeforeTheManagementHome) {
    ExpectCleanChild([] {
        // The agent's configuration directory is a file: its proxy file cannot be made.
        fs::create_directories("/opt/veltrano/var");
        std::FILE* blocker = std::fopen("/opt/veltrano/var/vantel", "w");
        ASSERT_NE(blocker, nullptr);
        std::fclose(blocker);
        SetCommandLine({"h", 80, "u", "secret"});
        SetupTest::LogCapture log;
        tav_error_free(tav_set_home_path("/opt/other-home"));
        SaveHttpProxySettings(nullptr, false, true, true);
        EXPECT_EQ(HomeInForce(), "/opt/other-home");
        const std::string text = log.Text();
        EXPECT_NE(text.find("Failed to save HTTP proxy configuration into vantel config"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Error:\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to save the vantel HTTP proxy settings. Error message: '"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("saved into vantel config"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        // A setting the run could not save is a warning that a --strict run fails on.
        EXPECT_TRUE(FileReport::Instance().HasWarnings());
        EXPECT_FALSE(fs::exists("/opt/veltrano/management_agent"));
        // The global settings were saved before.
        EXPECT_EQ(StoredText(u"Password"), "secret");
    });
}

// A proxy the global settings did not take is a warning of the report, never "saved".
TEST_F(ProxySaveTest, AGlobalSaveThatFailsIsAWarning) {
    fs::create_directories("/etc/Veltrano");
    ExpectCleanChild([] {
        const char* hives = "/etc/Veltrano";
        ASSERT_EQ(mount(hives, hives, nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, hives, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
        SetCommandLine({"h", 3128});
        SetupTest::LogCapture log;
        SaveHttpProxySettings(nullptr, false, false, false);
        umount(hives);
        const std::string text = log.Text();
        EXPECT_EQ(text.find("saved to Global config"), std::string::npos) << text;
        EXPECT_EQ(
            FileReport::Instance().Warnings(),
            std::vector<std::string>{"Failed to save HTTP proxy configuration into Global config"});
    });
}

TEST_F(ProxySaveTest, VantelSettingsOfOneHome) {
    ExpectCleanChild([] {
        VantelProxySettings settings;
        EXPECT_EQ(Thrown([&] { SaveVantelHttpProxySettings(settings, kAgentCoreHome); }).Code(),
                  0u);
        EXPECT_FALSE(fs::exists("/opt/veltrano"));  // an empty host does nothing

        settings.host = "h";
        settings.exceptionAddress = "qms.example";
        SaveVantelHttpProxySettings(settings, kAgentCoreHome);
        AgentCoreProxy proxy = ReadAgentCoreProxy(kAgentCoreHome);
        EXPECT_EQ(proxy.http, "h:80");
        EXPECT_EQ(proxy.noProxy, "qms.example");

        // A home whose configuration directory cannot be made.
        std::FILE* blocker = std::fopen("/opt/veltrano/management_agent", "w");
        ASSERT_NE(blocker, nullptr);
        std::fclose(blocker);
        const Common::Error error =
            Thrown([&] { SaveVantelHttpProxySettings(settings, kManagementAgentCoreHome); });
        EXPECT_EQ(error.Code(), kSaveVantelProxyFailedWithText);
        const std::string text = Common::ConvertToUtf8(error.Text());
        EXPECT_TRUE(text.starts_with("Failed to save the vantel HTTP proxy settings. Error "
                                     "message: '"))
            << text;
        EXPECT_NE(text.find(kManagementProxyFile), std::string::npos) << text;
    });
}

// A save killed, or failing, at each write of one of its values (strace kills the saver as it
// enters the rename of that write, or makes the rename fail) leaves the old proxy, the new one
// or none in force, never a mix of the two; the next save writes the new one whole.
TEST_F(ProxySaveTest, KilledOrFailedSaveLeavesNoMixedProxy) {
    const HttpProxySettings before = Record("old.example", 8000, "old-login", "old-password");
    const HttpProxySettings after = Record("new.example", 3128, "new-login", "new-password");
    const std::string save = std::string(PROXY_SAVE_HELPER) + " " + after.host + " " +
                             std::to_string(after.port) + " " + after.login + " " +
                             after.password;
    // The record in force as a fresh process reads it: "old", "new", "none" or "mixed".
    auto inForce = [&] {
        const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
            HttpProxySettings loaded;
            if (!loaded.Load()) {
                std::printf("none");
                return 0;
            }
            auto same = [&](const HttpProxySettings& other) {
                return loaded.host == other.host && loaded.port == other.port &&
                       loaded.login == other.login && loaded.password == other.password;
            };
            std::printf("%s", same(before) ? "old" : same(after) ? "new" : "mixed");
            return 0;
        });
        return result.out;
    };
    for (int when = 1; when <= 6; ++when) {
        for (const char* what : {"signal=KILL", "error=EIO"}) {
            const std::string inject = std::string("rename:") + what + ":when=" + std::to_string(when);
            SCOPED_TRACE(inject);
            ExpectCleanChild([] {
                Store({1, "old.example", 8000, "old-login", "old-password"});
            });
            ASSERT_EQ(inForce(), "old");
            const std::string printed = TestSupport::ShellOutput(
                "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=rename -e inject=" +
                inject + " " + save + " 2>/dev/null; true");
            const std::string state = inForce();
            EXPECT_NE(state, "mixed");
            // A save that says it saved has the new proxy in force.
            if (printed == "saved\n") {
                EXPECT_EQ(state, "new");
            }
            EXPECT_EQ(TestSupport::ShellOutput(save), "saved\n");
            EXPECT_EQ(inForce(), "new");
        }
    }
}

TEST_F(ProxySaveTest, NumberReadOfATextValue) {
    ExpectCleanChild([] {
        Store({std::nullopt, "h", 80, std::nullopt, std::nullopt});
        ASSERT_TRUE(Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey,
                                               u"Enabled", Common::RegistryValueVariant(u"1"))
                        .IsSuccess());
        uint32_t number = 77;
        EXPECT_EQ(Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kHttpProxyKey, u"Enabled",
                                            number)
                      .Code(),
                  0xBE0083u);
        EXPECT_EQ(number, 77u);
        HttpProxySettings settings;
        EXPECT_FALSE(settings.Load());
    });
}

}  // namespace
