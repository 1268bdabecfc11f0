#include "agentcore/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "agentcore/library.h"

namespace Tav {

namespace {

// Serialises every yaml-cpp operation of this library; never held while another operation
// that takes it runs.
std::mutex& ConfigMutex() {
    static std::mutex mutex;
    return mutex;
}

struct KeyPart {
    std::string name;
    bool indexed = false;
    size_t index = 0;
};

std::vector<KeyPart> SplitKeyPath(const std::string& key) {
    std::vector<KeyPart> parts;
    size_t start = 0;
    while (start <= key.size()) {
        size_t slash = key.find('/', start);
        if (slash == std::string::npos) slash = key.size();
        std::string text = key.substr(start, slash - start);
        start = slash + 1;
        if (text.empty()) continue;
        KeyPart part;
        if (text.back() == ']') {
            const size_t open = text.rfind('[');
            if (open == std::string::npos) {
                part.name = text.substr(0, text.size() - 1);
            } else {
                part.name = text.substr(0, open);
                part.indexed = true;
                part.index = static_cast<size_t>(
                    std::max(0, std::atoi(text.c_str() + open + 1)));
            }
        } else {
            part.name = text;
        }
        if (!part.name.empty()) parts.push_back(std::move(part));
    }
    return parts;
}

// yaml-cpp reads a null value as the text "null"; here only a scalar is a text.
std::string ScalarText(const YAML::Node& node) {
    if (!node.IsScalar()) throw YAML::TypedBadConversion<std::string>(node.Mark());
    return node.Scalar();
}

[[noreturn]] void NotFound(const std::string& key) {
    throw ConfigParserException("'" + key + "' parameter is not found");
}

std::string JoinPath(const std::string& home, const std::string& relative) {
    std::string base = home;
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + relative;
}

std::string DirectoryPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash + 1);
}

void CreateParentDirectories(const std::string& path) {
    const std::string directory = DirectoryPart(path);
    for (size_t i = 1; i < directory.size(); ++i) {
        if (directory[i] != '/') continue;
        const std::string prefix = directory.substr(0, i);
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (mkdir(prefix.c_str(), 0755) != 0) return;
    }
}

}  // namespace

// Reaches the private parts of a document for the functions of this file.
struct ConfigAccess {
    static YAML::Node& Root(ConfigDocument& d) { return d.root_; }
    static const YAML::Node& Root(const ConfigDocument& d) { return d.root_; }
    static bool& Missing(ConfigDocument& d) { return d.missing_; }
    static bool Missing(const ConfigDocument& d) { return d.missing_; }

    // The node at the key path. Lookup mode raises "parameter is not found" for a missing
    // step; create mode makes missing members and appends an element at index == length.
    static YAML::Node Find(const ConfigDocument& document, const std::string& key) {
        if (document.missing_) NotFound(key);
        YAML::Node current;  // rebound with reset, never assigned (assignment writes through)
        current.reset(document.root_);
        for (const KeyPart& part : SplitKeyPath(key)) {
            const YAML::Node& parent = current;
            YAML::Node child = parent[part.name];
            if (!child.IsDefined()) NotFound(key);
            if (part.indexed) {
                const YAML::Node& member = child;
                YAML::Node element = member[part.index];
                if (!element.IsDefined()) NotFound(key);
                child.reset(element);
            }
            current.reset(child);
        }
        return current;
    }

    static YAML::Node Create(ConfigDocument& document, const std::string& key) {
        document.missing_ = false;
        YAML::Node current;
        current.reset(document.root_);
        for (const KeyPart& part : SplitKeyPath(key)) {
            YAML::Node child = current[part.name];
            if (part.indexed) {
                YAML::Node element = child[part.index];
                child.reset(element);
            }
            current.reset(child);
        }
        return current;
    }
};

ConfigDocument::ConfigDocument(std::string path, YAML::Node root, bool missing)
    : path_(std::move(path)), root_(std::move(root)), missing_(missing) {
    // An empty root must own a node, or nodes created below it would live elsewhere.
    if (root_.IsNull()) root_.reset(YAML::Node(YAML::NodeType::Null));
}

ConfigDocument::~ConfigDocument() {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    root_.reset();
}

std::string ConfigFilePath(const std::string& name) {
    if (name.empty()) throw ConfigParserException("config name is empty");
    const std::string first = name.substr(0, name.find('/'));
    static const std::pair<const char*, const char*> kFiles[] = {
        {"vantel", "etc/vantel.yaml"},
        {"info", "var/run/vantel/vantel.info"},
        {"reg", "var/vantel/reg.yml"},
        {"http-proxy", "var/vantel/http-proxy.yaml"},
        {"oauth", "var/vantel/oauth.yml"}};
    for (const auto& [known, relative] : kFiles)
        if (first == known) return JoinPath(ResolveHomePath(), relative);
    throw ConfigParserException("'" + name + "' config name is incorrect");
}

std::unique_ptr<ConfigDocument> LoadConfig(const std::string& name) {
    const std::string path = ConfigFilePath(name);
    std::lock_guard<std::mutex> guard(ConfigMutex());
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::make_unique<ConfigDocument>(path, YAML::Node(), true);
    try {
        return std::make_unique<ConfigDocument>(path, YAML::Load(in), false);
    } catch (const YAML::Exception& error) {
        throw ConfigParserException("Failed to parse config at '" + path +
                                    "' with error: " + error.what());
    }
}

bool IsConfigMissing(const ConfigDocument& document) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    return ConfigAccess::Missing(document);
}

void SaveConfig(const ConfigDocument& document) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    const std::string& path = document.Path();
    CreateParentDirectories(path);
    YAML::Emitter emitter;
    emitter << ConfigAccess::Root(document);
    std::string text = emitter.c_str();
    if (!text.empty() && text.back() != '\n') text += '\n';

    auto fail = [&path](int error) {
        throw ConfigParserException("Failed to save config at '" + path +
                                    "': " + std::strerror(error));
    };
    const std::string directory = DirectoryPart(path);
    const std::string base = path.substr(directory.size());
    std::string temporary = directory + "." + base + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // exclusive, mode 0600
    if (fd < 0) fail(errno);
    auto abandon = [&](int error) {
        close(fd);
        unlink(temporary.c_str());
        fail(error);
    };
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0) {
        if (fchmod(fd, existing.st_mode & 07777) != 0) abandon(errno);
        if (fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM) abandon(errno);
    }
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) abandon(errno);
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        fail(error);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        fail(error);
    }
    // The rename itself survives a crash only once the directory is synced.
    const int dirFd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
}

std::string GetConfigString(const ConfigDocument& document, const std::string& key) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    return ScalarText(ConfigAccess::Find(document, key));
}

std::vector<std::string> GetConfigStringList(const ConfigDocument& document,
                                             const std::string& key) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    const YAML::Node node = ConfigAccess::Find(document, key);
    if (!node.IsSequence()) throw YAML::TypedBadConversion<std::vector<std::string>>(node.Mark());
    std::vector<std::string> list;
    for (const auto& element : node) {
        if (!element.IsScalar())
            throw YAML::TypedBadConversion<std::vector<std::string>>(element.Mark());
        list.push_back(element.Scalar());
    }
    return list;
}

namespace {

template <typename T>
T GetWithDefault(const ConfigDocument& document, const std::string& key, const T& fallback) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    YAML::Node node;
    try {
        node.reset(ConfigAccess::Find(document, key));
    } catch (const ConfigParserException&) {
        return fallback;
    }
    if constexpr (std::is_same_v<T, std::string>)
        return ScalarText(node);
    else
        return node.as<T>();
}

}  // namespace

std::string GetConfigString(const ConfigDocument& document, const std::string& key,
                            const std::string& fallback) {
    return GetWithDefault<std::string>(document, key, fallback);
}

bool GetConfigBool(const ConfigDocument& document, const std::string& key, bool fallback) {
    return GetWithDefault<bool>(document, key, fallback);
}

int32_t GetConfigInt(const ConfigDocument& document, const std::string& key, int32_t fallback) {
    return GetWithDefault<int32_t>(document, key, fallback);
}

void SetConfigString(ConfigDocument& document, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    ConfigAccess::Create(document, key) = value;
}

void SetConfigStringList(ConfigDocument& document, const std::string& key,
                         const std::vector<std::string>& value) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    YAML::Node list(YAML::NodeType::Sequence);
    for (const auto& text : value) list.push_back(text);
    ConfigAccess::Create(document, key) = list;
}

void SetConfigBool(ConfigDocument& document, const std::string& key, bool value) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    ConfigAccess::Create(document, key) = value ? "true" : "false";
}

void SetConfigInt(ConfigDocument& document, const std::string& key, int32_t value) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    ConfigAccess::Create(document, key) = std::to_string(value);
}

void RemoveConfigKey(ConfigDocument& document, const std::string& key) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    if (key.empty()) {
        ConfigAccess::Root(document).reset(YAML::Node(YAML::NodeType::Null));
        ConfigAccess::Missing(document) = true;
        return;
    }
    const size_t slash = key.rfind('/');
    const std::string parentPath = slash == std::string::npos ? "" : key.substr(0, slash);
    const std::string last = slash == std::string::npos ? key : key.substr(slash + 1);
    YAML::Node parent = ConfigAccess::Find(document, parentPath);
    std::vector<KeyPart> parts = SplitKeyPath(last);
    if (last.empty() || !last.ends_with("]") || last.find('[') == std::string::npos) {
        // A plain last part (a trailing "]" without "[" names the member without it).
        const std::string name = parts.empty() ? std::string() : parts.front().name;
        const YAML::Node& constParent = parent;
        if (!name.empty() && parent.IsMap() && constParent[name].IsDefined()) parent.remove(name);
        return;
    }
    if (parts.empty()) return;  // only an index: nothing named
    const KeyPart& part = parts.front();
    const YAML::Node& lookup = parent;
    YAML::Node member = lookup[part.name];
    if (!member.IsDefined()) NotFound(key);
    const YAML::Node& constMember = member;
    if (!constMember[part.index].IsDefined()) NotFound(key);
    member.remove(part.index);
}

VantelConfig::VantelConfig() {
    const auto document = LoadConfig("vantel");
    if (IsConfigMissing(*document)) return;
    verifyTls = !GetConfigBool(*document, "tls/insecure-skip-verify", false);
    verifyHost = !GetConfigBool(*document, "tls/insecure-skip-verify-host", false);
    verifyPeer = !GetConfigBool(*document, "tls/insecure-skip-verify-peer", false);
    httpProxy = GetConfigString(*document, "env/http-proxy", "");
}

std::string GetStoredHttpProxy() {
    const auto document = LoadConfig("http-proxy");
    if (IsConfigMissing(*document)) return "";
    return GetConfigString(*document, "http-proxy", "");
}

void SetStoredHttpProxy(const std::string& url) {
    const auto document = LoadConfig("http-proxy");
    SetConfigString(*document, "http-proxy", url);
    SaveConfig(*document);
}

namespace {

constexpr const char* kAddressesKey = "registration/metadata/zmq_gateway/addresses";

}  // namespace

void StoredRegistration::Load() {
    *this = StoredRegistration();
    const auto reg = LoadConfig("reg");
    if (IsConfigMissing(*reg)) return;
    const int32_t version = GetConfigInt(*reg, "version", 0);
    cloud = GetConfigBool(*reg, "registration/iscloud", false);
    server = GetConfigString(*reg, "registration/server", "");
    clusterId = GetConfigString(*reg, "registration/clusterid", "");
    tenantId = GetConfigString(*reg, "registration/tenantid", "");
    const std::string listKey =
        version > 0 ? kAddressesKey : "registration/zeromqgateway/addresses";
    for (int i = 0;; ++i) {
        try {
            zmqGatewayAddresses.push_back(
                GetConfigString(*reg, listKey + "[" + std::to_string(i) + "]"));
        } catch (const ConfigParserException&) {
            break;
        }
    }
    zmqGatewayPublicKey = GetConfigString(
        *reg,
        version < 1 ? "registration/zeromqgateway/publickey"
                    : "registration/metadata/zmq_gateway/public_key",
        "");
    zmqAgentPublicKey = GetConfigString(
        *reg,
        version < 1 ? "registration/zeromqclient/publickey"
                    : "registration/client_metadata/zmq_agent_public_key",
        "");
    deploymentTag = GetConfigString(*reg, "registration/deploymenttag", "");
    agentId = GetConfigString(*reg, "id", "");
    if (version < 2) {
        idpAddress = GetConfigString(*reg, "oauth/idp/addr", "");
        idpName = GetConfigString(*reg, "oauth/idp/name", "");
        oauthClientId = GetConfigString(*reg, "oauth/client/id", "");
        oauthClientSecret = GetConfigString(*reg, "oauth/client/secret", "");
    } else {
        const auto oauth = LoadConfig("oauth");
        idpAddress = GetConfigString(*oauth, "idp/addr", "");
        idpName = GetConfigString(*oauth, "idp/name", "");
        oauthClientId = GetConfigString(*oauth, "client/id", "");
        oauthClientSecret = GetConfigString(*oauth, "client/secret", "");
    }
}

void StoredRegistration::Save() const {
    const auto reg = LoadConfig("reg");
    SetConfigInt(*reg, "version", 2);
    // The address list is rewritten whole, so a loaded record holds exactly these addresses.
    for (const char* key : {"oauth", "registration/zeromqgateway", "registration/zeromqclient",
                            kAddressesKey}) {
        try {
            RemoveConfigKey(*reg, key);
        } catch (const ConfigParserException&) {
        }
    }
    SetConfigBool(*reg, "registration/iscloud", cloud);
    SetConfigString(*reg, "registration/server", server);
    SetConfigString(*reg, "registration/clusterid", clusterId);
    SetConfigString(*reg, "registration/tenantid", tenantId);
    for (size_t i = 0; i < zmqGatewayAddresses.size(); ++i)
        SetConfigString(*reg, std::string(kAddressesKey) + "[" + std::to_string(i) + "]",
                        zmqGatewayAddresses[i]);
    SetConfigString(*reg, "registration/metadata/zmq_gateway/public_key", zmqGatewayPublicKey);
    SetConfigString(*reg, "registration/client_metadata/zmq_agent_public_key",
                    zmqAgentPublicKey);
    SetConfigString(*reg, "registration/deploymenttag", deploymentTag);
    SetConfigString(*reg, "id", agentId);
    SaveConfig(*reg);

    const auto oauth = LoadConfig("oauth");
    SetConfigString(*oauth, "idp/addr", idpAddress);
    SetConfigString(*oauth, "idp/name", idpName);
    SetConfigString(*oauth, "client/id", oauthClientId);
    SetConfigString(*oauth, "client/secret", oauthClientSecret);
    SaveConfig(*oauth);
}

void StoredRegistration::Clear() { *this = StoredRegistration(); }

}  // namespace Tav
