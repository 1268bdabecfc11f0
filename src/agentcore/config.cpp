#include "agentcore/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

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
        // Another process making the same directory at the same time is no failure.
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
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
    // A directory opens like a file but cannot be read: it counts as a file that cannot be
    // opened.
    struct stat st;
    std::ifstream in(path, std::ios::binary);
    if (!in || (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return std::make_unique<ConfigDocument>(path, YAML::Node(), true);
    try {
        return std::make_unique<ConfigDocument>(path, YAML::Load(in), false);
    } catch (const std::ios_base::failure& error) {
        throw ConfigParserException("Failed to parse config at '" + path +
                                    "' with error: " + error.what());
    } catch (const YAML::Exception& error) {
        throw ConfigParserException("Failed to parse config at '" + path +
                                    "' with error: " + error.what());
    }
}

bool IsConfigMissing(const ConfigDocument& document) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    return ConfigAccess::Missing(document);
}

namespace {

[[noreturn]] void SaveFailed(const std::string& path, int error) {
    throw ConfigParserException("Failed to save config at '" + path + "': " +
                                std::strerror(error));
}

std::string EmitText(const ConfigDocument& document) {
    std::lock_guard<std::mutex> guard(ConfigMutex());
    YAML::Emitter emitter;
    emitter << ConfigAccess::Root(document);
    std::string text = emitter.c_str();
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

// The temporary copies of a file are named "." + its name + "." + six characters of mkostemp.
bool IsTemporaryCopyName(const std::string& name, const std::string& base) {
    const std::string prefix = "." + base + ".";
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// How long a save waits for another process's save of the same directory; a save takes
// milliseconds, so a longer hold is a stuck process, and the save fails rather than hang.
constexpr auto kSaveLockWait = std::chrono::seconds(20);

// The writers' lock of a directory of configuration files: a file beside the directory, made
// by this user with mode 0600 so that nobody else can open it, let alone hold it. The
// directory itself (0755) and the files in it stay open to every reader, whose locks stop
// nothing. Open on the lock file, or -1 with errno; a link, another user's file or anything
// but a regular file in its place is refused (EPERM), never followed.
int OpenSaveLock(const std::string& directory) {
    std::string name = directory;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    const std::string lockPath =
        slash == std::string::npos ? "." + name + ".lock"
                                   : name.substr(0, slash + 1) + "." + name.substr(slash + 1) + ".lock";
    const int fd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1 || ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The directory of configuration files held for a save: the writers' lock beside it is held
// exclusively for the whole save, so saves of other processes wait and two saves of one pair
// never interleave their renames, and every temporary copy found in the directory was left by a
// save that was killed. Loads take no lock: every save renames whole files in an order that
// reads, at every moment, as one save or the other.
class HeldDirectory {
  public:
    // A directory or lock file that cannot be opened raises, naming path; a file system
    // without locks still saves, only keeping its leftovers. The wait for another save is
    // bounded by kSaveLockWait and logged; at its end the save raises.
    explicit HeldDirectory(const std::string& path) {
        const std::string directory = DirectoryPart(path);
        fd_ = open(directory.empty() ? "." : directory.c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) SaveFailed(path, errno);
        lockFd_ = OpenSaveLock(directory.empty() ? "." : directory);
        if (lockFd_ < 0) {
            const int error = errno;
            close(fd_);
            SaveFailed(path, error);
        }
        const auto deadline = std::chrono::steady_clock::now() + kSaveLockWait;
        bool told = false;
        while (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return;
            if (std::chrono::steady_clock::now() >= deadline) {
                LibraryLog(kLogError, "another process kept the settings in '" + directory +
                                          "' locked for its save too long; this save gives up");
                close(lockFd_);
                close(fd_);
                SaveFailed(path, ETIMEDOUT);
            }
            // At the level the setup log takes from this library: an administrator who finds a
            // run waiting reads there what it waits for.
            if (!told)
                LibraryLog(kLogError, "waiting for another process's save of the settings in '" +
                                          directory + "' to end");
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        locked_ = true;
    }
    ~HeldDirectory() {
        if (lockFd_ >= 0) close(lockFd_);
        if (fd_ >= 0) close(fd_);
    }
    HeldDirectory(const HeldDirectory&) = delete;
    HeldDirectory& operator=(const HeldDirectory&) = delete;

    // Removes the temporary copies of the file named base that killed saves left: regular
    // files of this user with exactly the names this code makes, nothing else.
    void RemoveLeftCopies(const std::string& base) const {
        if (!locked_) return;
        const int listFd = dup(fd_);
        if (listFd < 0) return;
        DIR* list = fdopendir(listFd);
        if (!list) {
            close(listFd);
            return;
        }
        rewinddir(list);  // the duplicate shares the offset of earlier listings
        std::vector<std::string> left;
        while (const dirent* entry = readdir(list))
            if (IsTemporaryCopyName(entry->d_name, base)) left.emplace_back(entry->d_name);
        closedir(list);
        for (const auto& name : left) {
            struct stat st;
            if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                st.st_uid == geteuid())
                unlinkat(fd_, name.c_str(), 0);
        }
    }

    // Makes the renames done so far survive a crash, in the order they were made.
    void Sync() const {
        if (fd_ >= 0) fsync(fd_);
    }

  private:
    int fd_ = -1;
    int lockFd_ = -1;
    bool locked_ = false;
};

// The identity of the file at path, or zeros when there is none: a save replaces a file by a
// new one, so a changed identity tells a load that a save came between its reads.
std::pair<dev_t, ino_t> FileIdentity(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

// A new content of one file, written and synced beside it under a temporary name and not yet
// in place; the destructor removes the copy unless it was put in place.
class PendingFile {
  public:
    // The copy gets the mode of the file it replaces (0600 for a new file) limited to
    // modeLimit, and the replaced file's owner. Raises ConfigParserException naming path.
    PendingFile(const std::string& path, const std::string& text, mode_t modeLimit = 07777)
        : path_(path) {
        const std::string directory = DirectoryPart(path);
        temporary_ = directory + "." + path.substr(directory.size()) + ".XXXXXX";
        const int fd = mkostemp(temporary_.data(), O_CLOEXEC);  // exclusive, mode 0600
        if (fd < 0) {
            temporary_.clear();
            SaveFailed(path, errno);
        }
        // A constructor that throws runs no destructor: the copy goes here.
        auto abandon = [&](int error) {
            close(fd);
            unlink(temporary_.c_str());
            SaveFailed(path, error);
        };
        struct stat existing;
        const mode_t mode = (stat(path.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0600);
        if (fchmod(fd, mode & modeLimit) != 0) abandon(errno);
        if (stat(path.c_str(), &existing) == 0 &&
            fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM)
            abandon(errno);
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
            unlink(temporary_.c_str());
            SaveFailed(path, error);
        }
    }
    ~PendingFile() {
        if (!temporary_.empty()) unlink(temporary_.c_str());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    void PutInPlace() {
        if (rename(temporary_.c_str(), path_.c_str()) != 0) SaveFailed(path_, errno);
        temporary_.clear();
    }

  private:
    std::string path_;
    std::string temporary_;
};

// A directory where the file should be cannot be replaced by a rename: found before anything
// is written.
void CheckReplaceable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) SaveFailed(path, EISDIR);
}

}  // namespace

void SaveConfig(const ConfigDocument& document) {
    const std::string& path = document.Path();
    CreateParentDirectories(path);
    const HeldDirectory directory(path);
    directory.RemoveLeftCopies(path.substr(DirectoryPart(path).size()));
    CheckReplaceable(path);
    PendingFile file(path, EmitText(document));
    file.PutInPlace();
    directory.Sync();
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

// Reads the pair without the writers' lock: "reg" is read first and "oauth" after it, and a
// save renames "reg" both before and after it renames "oauth", so while "reg" stays the same file
// both reads are of one save. Read again when a save came between them.
void StoredRegistration::Load() {
    const std::string regPath = ConfigFilePath("reg");
    const auto loadOnce = [this] {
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
    };
    constexpr int kAttempts = 20;
    for (int attempt = 1;; ++attempt) {
        const auto before = FileIdentity(regPath);
        loadOnce();
        if (FileIdentity(regPath) == before || attempt == kAttempts) return;
    }
}

// The pair is replaced so that it reads, at every moment, as the old registration or as the
// new one: first "reg" in the layout of version 1, which holds the OAuth values itself and
// leaves "oauth" unread; then "oauth"; then "reg" in version 2, which reads "oauth" again.
// Both files are loaded and all three contents written and synced before the first rename.
void StoredRegistration::Save() const {
    const std::string regPath = ConfigFilePath("reg");
    const std::string oauthPath = ConfigFilePath("oauth");
    CreateParentDirectories(regPath);
    const HeldDirectory directory(regPath);
    for (const std::string& path : {regPath, oauthPath}) {
        directory.RemoveLeftCopies(path.substr(DirectoryPart(path).size()));
        CheckReplaceable(path);
    }
    const auto reg = LoadConfig("reg");
    const auto oauth = LoadConfig("oauth");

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
    const std::string finalReg = EmitText(*reg);

    const std::pair<const char*, const std::string*> oauthValues[] = {
        {"idp/addr", &idpAddress},
        {"idp/name", &idpName},
        {"client/id", &oauthClientId},
        {"client/secret", &oauthClientSecret}};
    for (const auto& [key, value] : oauthValues) {
        SetConfigString(*oauth, key, *value);
        SetConfigString(*reg, std::string("oauth/") + key, *value);
    }
    SetConfigInt(*reg, "version", 1);
    // While "reg" holds the secret it is no more readable than "oauth".
    struct stat st;
    const mode_t oauthMode = stat(oauthPath.c_str(), &st) == 0 ? st.st_mode & 07777 : 0600;
    PendingFile transitional(regPath, EmitText(*reg), oauthMode);
    PendingFile newOauth(oauthPath, EmitText(*oauth));
    PendingFile newReg(regPath, finalReg);

    transitional.PutInPlace();
    directory.Sync();
    newOauth.PutInPlace();
    directory.Sync();
    newReg.PutInPlace();
    directory.Sync();
}

void StoredRegistration::Clear() { *this = StoredRegistration(); }

}  // namespace Tav
