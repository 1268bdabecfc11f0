#pragma once

// The agent-core service's YAML files below its home directory, reached by short names and
// slash-separated key paths, and the records the serverless client keeps in them.

#include <yaml-cpp/yaml.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tav {

class ConfigParserException : public std::exception {
  public:
    explicit ConfigParserException(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// One loaded file; owned by one owner and not shared between threads.
class ConfigDocument {
  public:
    ConfigDocument(std::string path, YAML::Node root, bool missing);
    ~ConfigDocument();
    ConfigDocument(const ConfigDocument&) = delete;
    ConfigDocument& operator=(const ConfigDocument&) = delete;

    const std::string& Path() const { return path_; }

  private:
    friend struct ConfigAccess;
    std::string path_;
    YAML::Node root_;
    bool missing_;
};

// The file of a configuration name ("vantel", "info", "reg", "http-proxy", "oauth"; only the
// part before the first "/" counts); ConfigParserException for an empty or unknown name.
std::string ConfigFilePath(const std::string& name);

// Reads the file anew. A file that cannot be opened gives a missing (undefined) document; a
// YAML syntax error raises ConfigParserException.
std::unique_ptr<ConfigDocument> LoadConfig(const std::string& name);
bool IsConfigMissing(const ConfigDocument& document);

// Replaces the file in one step (a temporary file in the same directory, synced and renamed
// over it): a new file gets mode 0600, an existing one keeps its mode and owner. Missing
// directories are made with 0755. Any failure raises ConfigParserException naming the path and
// leaves the old file as it was. Saves below one directory wait for each other (a lock on the
// directory), and each removes the temporary copies of its file that killed saves left.
void SaveConfig(const ConfigDocument& document);

// Getters: ConfigParserException "'<key>' parameter is not found" when the key path finds no
// node (the defaulting forms return the default then); yaml-cpp's conversion exception for a
// value of the wrong kind.
std::string GetConfigString(const ConfigDocument& document, const std::string& key);
std::vector<std::string> GetConfigStringList(const ConfigDocument& document,
                                             const std::string& key);
std::string GetConfigString(const ConfigDocument& document, const std::string& key,
                            const std::string& fallback);
bool GetConfigBool(const ConfigDocument& document, const std::string& key, bool fallback);
int32_t GetConfigInt(const ConfigDocument& document, const std::string& key, int32_t fallback);

// Setters replace the node at the key path, creating what is missing on the way.
void SetConfigString(ConfigDocument& document, const std::string& key, const std::string& value);
void SetConfigStringList(ConfigDocument& document, const std::string& key,
                         const std::vector<std::string>& value);
void SetConfigBool(ConfigDocument& document, const std::string& key, bool value);
void SetConfigInt(ConfigDocument& document, const std::string& key, int32_t value);

// Removes the member or element at the key path; an empty key path empties the document. A
// missing parent raises "parameter is not found".
void RemoveConfigKey(ConfigDocument& document, const std::string& key);

// The settings of "etc/vantel.yaml" the serverless client uses for its own requests.
class VantelConfig {
  public:
    VantelConfig();
    virtual ~VantelConfig() = default;

    bool verifyTls = true;
    bool verifyHost = true;
    bool verifyPeer = true;
    std::string httpProxy;
};

// The "http-proxy" value of "var/vantel/http-proxy.yaml" (empty when unset or missing).
std::string GetStoredHttpProxy();
void SetStoredHttpProxy(const std::string& url);

// The serverless client's registration as stored in "reg" and "oauth".
struct StoredRegistration {
    bool cloud = false;
    std::string server;
    std::string clusterId;
    std::string tenantId;
    std::vector<std::string> zmqGatewayAddresses;
    std::string zmqGatewayPublicKey;
    std::string zmqAgentPublicKey;
    std::string deploymentTag;
    std::string idpAddress;
    std::string idpName;
    std::string oauthClientId;
    std::string oauthClientSecret;
    std::string agentId;

    // Reads both files (the old layouts of versions 0 and 1 included); missing files leave the
    // record empty.
    void Load();
    // Writes version 2: "reg" without "oauth" and the old keys, and "oauth". A failure or a
    // kill at any moment leaves a pair that reads as the old record or as this one (a failure
    // before the first rename, the usual kind, leaves the old files themselves); a failure
    // raises ConfigParserException naming the file, an unreadable "oauth" the parse error.
    void Save() const;
    // Empties every field (the files stay as they are until the next Save).
    void Clear();
};

}  // namespace Tav
