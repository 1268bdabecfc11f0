// The runs of the registration tool: options files, the retry loop with its progress display,
// unregistration, registration update and the DMS role initialisation.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/text_conversion.h"
#include "files/scramble.h"
#include "registration/register_helper.h"
#include "registration/register_messages.h"
#include "setup/command_line_options.h"
#include "setup/install_paths.h"
#include "setup/progress.h"
#include "setup/setup_log.h"
#include "setup/signal_exit.h"
#include "setup/terminal_text.h"

namespace {

namespace Msg = Common::Msg;

constexpr char kOptionsFilePattern[] = "/var/run/Veltrano/fileoptsXXXXXX";
constexpr int kAttempts = 31;
constexpr unsigned kPauseSeconds = 10;
// A run takes about a second; one that has not ended after this is hung and is stopped.
constexpr std::chrono::seconds kToolRunTimeout(300);
// Exit statuses of a rejected password or token: running the tool again sends it again, and a
// cloud locks the account after enough of them.
constexpr int kCredentialsRejected[] = {4, 6};
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::function<void(unsigned)>& Sleeper() {
    static std::function<void(unsigned)> sleeper;
    return sleeper;
}

std::chrono::milliseconds& ToolRunTimeout() {
    static std::chrono::milliseconds timeout = kToolRunTimeout;
    return timeout;
}

void Pause() {
    if (Sleeper())
        Sleeper()(kPauseSeconds);
    else
        sleep(kPauseSeconds);
}

bool CredentialsRejected(int status) {
    for (const int rejected : kCredentialsRejected)
        if (status == rejected) return true;
    return false;
}

// One run of the tool with its output; a run that outlives the time-out is killed and
// counts as failed (-1).
int RunTool(const std::vector<std::string>& args, bool stripLoaderVariables, std::string& output) {
    bool timedOut = false;
    const int status = Common::RunAndReadOutputArgvWithin(output, args, stripLoaderVariables,
                                                          ToolRunTimeout(), timedOut);
    if (timedOut)
        SetupLog::Info("The registration tool did not end within %lld ms and was stopped",
                       static_cast<long long>(ToolRunTimeout().count()));
    SetupLog::Info("ret: %d\n Output %s\n", status, output.c_str());
    return status;
}

// Up to 31 runs of the tool, each after beforeRun (given the attempt number), until one exits
// with 0 or the credentials are rejected; 10 seconds of pause after every other failed run.
// The last exit status; output holds the last run's output.
int RunAttempts(const std::vector<std::string>& args, bool stripLoaderVariables,
                const std::function<void(int)>& beforeRun, std::string& output) {
    int status = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        beforeRun(attempt);
        status = RunTool(args, stripLoaderVariables, output);
        if (status == 0) break;
        if (CredentialsRejected(status)) {
            SetupLog::Info("The credentials were rejected; the registration is not retried");
            break;
        }
        Pause();
    }
    return status;
}

std::string EncodeBase64(const std::string& text) {
    std::string out((text.size() + 2) / 3 * 4, '\0');
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    char* end = FileUtils::EncodeBase64(out.data(), bytes, bytes + text.size(), kBase64Alphabet,
                                        true);
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

// The certificate line of the options files, computed once.
const std::string& GetRegTransportOption() {
    static const std::string option = [] {
        if (Options::RegTransportPinnedPublicKey)
            return std::string("--pinnedpubkey '") + Options::RegTransportPinnedPublicKey + "'";
        if (Options::RegTransport && std::strcmp(Options::RegTransport, "https-ca-system") == 0)
            return std::string("--ca-sys");
        if (Options::RegTransport && std::strcmp(Options::RegTransport, "https-ca-bundle") == 0)
            return std::string("--ca-bundle");
        return std::string();
    }();
    return option;
}

// A value of an options file, named by its option for the log.
struct OptionValue {
    const char* option;
    const std::string* value;
};

// Every value is one line of the file: a line end or a NUL inside one would add options of
// its own. False, with the two error lines naming the option, when one holds such a byte.
bool ValuesFitOneLine(const std::vector<OptionValue>& values) {
    for (const OptionValue& value : values) {
        if (value.value->find_first_of(std::string("\r\n\0", 3)) == std::string::npos) continue;
        SetupLog::Error("Error: %s", (std::string("the value of option '") + value.option +
                                      "' holds a line end or a NUL byte")
                                         .c_str());
        SetupLog::Error("register_helper failed");
        return false;
    }
    return true;
}

}  // namespace

void SweepOptionsFiles() {
    // Exactly the names mkstemp gives the pattern, regular files only; the runs of the tool are
    // one at a time on a machine, so none of them is a live run's.
    const std::string pattern = kOptionsFilePattern;
    const size_t slash = pattern.rfind('/');
    const std::string directory = pattern.substr(0, slash);
    const std::string prefix = pattern.substr(slash + 1, pattern.size() - slash - 1 - 6);
    DIR* entries = opendir(directory.c_str());
    if (entries == nullptr) return;
    const int fd = dirfd(entries);
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            continue;
        struct stat info {};
        if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (unlinkat(fd, name.c_str(), 0) == 0)
            SetupLog::Info("Removed the options file %s/%s left by an ended run", directory.c_str(),
                           name.c_str());
    }
    closedir(entries);
}

namespace {

// Creates the options file and writes the text; its path, or "" after logging the two error
// lines (no file is left then).
std::string WriteOptionsFile(const std::string& text, const std::string& logCopy) {
    SetupLog::Info("Try to create temporary options file %s", kOptionsFilePattern);
    // Room for the pattern and its terminator (33 bytes).
    char path[sizeof kOptionsFilePattern];
    std::memcpy(path, kOptionsFilePattern, sizeof kOptionsFilePattern);
    const int fd = mkstemp(path);
    if (fd < 0) {
        SetupLog::Error("Error: %s", std::strerror(errno));
        SetupLog::Error("register_helper failed");
        return {};
    }
    SetupLog::Info("Try to write options file: %s", logCopy.c_str());
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SetupLog::Error("Error: %s", std::strerror(n < 0 ? errno : EIO));
            SetupLog::Error("register_helper failed");
            close(fd);
            unlink(path);
            return {};
        }
        written += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

void RemoveFile(const std::string& path) {
    if (!path.empty() && access(path.c_str(), F_OK) == 0) unlink(path.c_str());
}

// The options file of the tool's runs, removed when the runs end however they end (a signal's
// end included), since it holds the password or the token.
class OptionsFileHeld {
  public:
    explicit OptionsFileHeld(const std::string& path) : path_(path) { SetSignalRemovedFile(path_); }
    ~OptionsFileHeld() {
        RemoveFile(path_);
        SetSignalRemovedFile("");
    }
    OptionsFileHeld(const OptionsFileHeld&) = delete;
    OptionsFileHeld& operator=(const OptionsFileHeld&) = delete;

  private:
    std::string path_;
};

// Up to 31 runs of the tool with the options file behind the progress display; the last exit
// status.
int RunWithRetries(const std::string& optionsFile, const std::string& progressText,
                   std::string& output) {
    const std::vector<std::string> args = {RegisterAgentPath(), "-f", optionsFile};
    SetupLog::Info("Try to run command: %s", (args[0] + " -f " + optionsFile).c_str());
    const std::string title = CatalogueText(Msg::RegisteringOnServer);
    ProgressWindow* window = nullptr;
    if (NewtActive)
        window = OpenProgressWindow(title.c_str(), progressText.c_str());
    else
        std::printf("%s", title.c_str());
    const int status = RunAttempts(
        args, true,
        [window](int attempt) {
            if (NewtActive) {
                UpdateProgressWindow(window, attempt * 100 / (kAttempts - 1));
            } else {
                std::printf(".");
                std::fflush(stdout);
            }
        },
        output);
    CloseProgressWindow(window);
    return status;
}

}  // namespace

void SetRegistrationSleeper(std::function<void(unsigned seconds)> sleeper) {
    Sleeper() = std::move(sleeper);
}

void SetRegistrationToolTimeout(std::chrono::milliseconds timeout) {
    ToolRunTimeout() = timeout.count() > 0 ? timeout : kToolRunTimeout;
}

std::string RegisterAgentPath() {
    return GetBrandDir() + "/RegisterAgentTool/RegisterAgent";
}

// ---- credentials ------------------------------------------------------------------------------

bool RegisterOnSorvaneHelper::Register(const std::string& role, const std::string& progressText) {
    SetupLog::Info("Register %s", role.c_str());
    const std::string& certificate = GetRegTransportOption();
    std::string pin =
        Options::RegTransportPinnedPublicKey ? Options::RegTransportPinnedPublicKey : "";
    if (!ValuesFitOneLine(
            {{"-a", &server_}, {"-s", &role}, {"-u", &login_}, {"--pinnedpubkey", &pin}}))
        return false;
    std::string head = "--raw\n-a\n" + server_ + "\n-o\nregister\n";
    if (!certificate.empty()) head += certificate + "\n";
    head += "-s\n" + role + "\n-t\ncloud\n-u\n" + login_ + "\n-b\n-p\n";
    const std::string path = WriteOptionsFile(head + EncodeBase64(password_), head + "***");
    if (path.empty()) return false;
    std::string output;
    int status;
    {
        OptionsFileHeld held(path);
        status = RunWithRetries(path, progressText, output);
    }
    const bool success = status == 0;
    if (success) {
        SetupLog::Info("register_helper successful");
        if (!NewtActive) std::printf("%s\n", CatalogueText(Msg::RegistrationSuccess).c_str());
    } else {
        SetupLog::Error("register_helper failed");
        ShowRegistrationError(server_, status, output);
    }
    return success;
}

// ---- token ------------------------------------------------------------------------------------

int32_t RunRegisterAgentWithToken(const std::string& serverUrl, const std::string& token,
                                  const std::string& deploymentTag, const std::string& tenant,
                                  const std::string& role, const std::string& progressText,
                                  std::string& output, bool& fileFailed) {
    fileFailed = true;
    std::string pin = Options::RegTransportPinnedPublicKey ? Options::RegTransportPinnedPublicKey
                                                           : "";
    if (!ValuesFitOneLine({{"-s", &role},
                           {"-a", &serverUrl},
                           {"--token", &token},
                           {"--deployment-tag", &deploymentTag},
                           {"--tenant", &tenant},
                           {"--pinnedpubkey", &pin}}))
        return -1;
    const std::string head = "-s\n" + role + "\n-t\ncloud\n-a\n" + serverUrl +
                             "\n-o\nregister\n--token\n";
    std::string tail = "\n--deployment-tag\n" + deploymentTag + "\n--raw\n";
    if (!tenant.empty()) tail += "--tenant\n" + tenant + "\n";
    const std::string& certificate = GetRegTransportOption();
    if (!certificate.empty()) tail += certificate + "\n";
    const std::string path = WriteOptionsFile(head + token + tail, head + "***" + tail);
    if (path.empty()) return -1;
    fileFailed = false;
    OptionsFileHeld held(path);
    return RunWithRetries(path, progressText, output);
}

bool RegisterMspWithTokenHelper::Register(const std::string& role,
                                          const std::string& progressText) {
    std::string output;
    bool fileFailed = false;
    const int32_t status = RunRegisterAgentWithToken(server_.url, token_, deploymentTag_, tenant_,
                                                     role, progressText, output, fileFailed);
    if (fileFailed) return false;
    if (status == 0) {
        SetupLog::Info("RegisterAgent tool successful");
        if (!NewtActive) std::printf("%s\n", CatalogueText(Msg::RegistrationSuccess).c_str());
        return true;
    }
    SetupLog::Error("RegisterAgent tool failed");
    ShowRegistrationError(server_.url, status, output);
    return false;
}

// ---- unregistration, update, DMS --------------------------------------------------------------

bool UnregisterAgent(const std::string& role) {
    const std::vector<std::string> args = {RegisterAgentPath(), "-o", "unregister", "-s", role};
    SetupLog::Info("Try to run command: %s", (args[0] + " -o unregister -s " + role).c_str());
    std::string output;
    return RunTool(args, false, output) == 0;
}

bool UpdateRegistration(const std::string& role) {
    const std::vector<std::string> args = {
        RegisterAgentPath(), "-o", "register", "--update", "-s", role, "-t", "cloud"};
    const std::string command =
        RegisterAgentPath() + " -o register --update -s " + role + " -t cloud";
    std::string output;
    return RunAttempts(
               args, false,
               [&command](int) { SetupLog::Info("Try to run command: %s", command.c_str()); },
               output) == 0;
}

bool RegisterOnSorvaneHelper::InitDmsRole() {
    if (!Options::QmsAddress || !Options::QmsLogin || !Options::QmsPassword) {
        SetupLog::Info("Skip Init DMS - something (address/login/password) missed.");
        return false;
    }
    SetupLog::Info("Init DMS");
    const std::string script = GetProductDir() + "/init_dms.py";
    // The password goes to the script's standard input, never into an argument vector that
    // every local user can read.
    const std::vector<std::string> args = {"/usr/sbin/veltpsh", script, Options::QmsAddress,
                                           Options::QmsLogin, "-base64", "-"};
    SetupLog::Info("Try to run command: %s", ("/usr/sbin/veltpsh " + script + " " +
                                              Options::QmsAddress + " " + Options::QmsLogin +
                                              " *****")
                                                 .c_str());
    int32_t input = 0;
    int32_t outputFd = 1;
    const pid_t pid = Common::StartProcessArgv(args, false, &input, &outputFd, nullptr);
    std::string output;
    if (pid > 0) {
        const std::string secret = EncodeBase64(Options::QmsPassword) + "\n";
        // A script that ends without reading must not take the setup program with it.
        void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
        size_t written = 0;
        while (input >= 0 && written < secret.size()) {
            const ssize_t n = write(input, secret.data() + written, secret.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        if (input >= 0) close(input);
        std::signal(SIGPIPE, previous);
    }
    // Bounded as the registration tool's runs are: a script that hangs is a failed step.
    bool timedOut = false;
    const int status =
        pid > 0 ? Common::CollectOutputWithin(pid, outputFd, output, ToolRunTimeout(), timedOut)
                : -1;
    if (timedOut)
        SetupLog::Error("The DMS script did not end within %lld ms and was stopped.",
                        static_cast<long long>(ToolRunTimeout().count()));
    SetupLog::Info("ret: %d\n Output %s\n", status, output.c_str());
    if (status == 0) {
        SetupLog::Info("Init DMS successful.");
        return true;
    }
    SetupLog::Error("Failed to Init DMS.");
    return false;
}
