#pragma once

// What the container tests share: running the real tools (readelf, unzip, rpm ...) on the
// built container and a scratch directory to unpack it into.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace PayloadTest {

namespace fs = std::filesystem;

// The text as one single-quoted shell word.
inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct CommandResult {
    int status = -1;  // exit status, or -1 when the command did not end normally
    std::string out;  // what it wrote on stdout
};

// Runs a shell command line; stderr goes where the line sends it (the test's own by default).
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.out.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A directory of its own below the temporary directory, removed with the object.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& name)
        : path_(fs::temp_directory_path() /
                (name + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }

  private:
    static inline int counter_ = 0;
    fs::path path_;
};

// The container's packages, in archive order.
inline const std::vector<std::string>& PackageMembers() {
    static const std::vector<std::string> members = {
        "RestorviaAgent-24.10.38801-1.x86_64.rpm",
        "RestorviaBootableComponents-24.10.38801-1.x86_64.rpm",
        "VeruzAzaVUV-24.10.38801-1.x86_64.rpm",
        "DudorOzeDudarar-24.10.38801-1.x86_64.rpm",
        "MySQLAgentFeature-24.10.38801-1.x86_64.rpm",
        "OracleAgentFeature-24.10.38801-1.x86_64.rpm",
        "dkms-3.0.3.3-99.noarch.rpm",
        "dkms20-2.0.21-1.noarch.rpm",
        "fsguard-1.1-1538.noarch.rpm",
        "blinkio26_modules-0.8.42-1.noarch.rpm",
    };
    return members;
}

// The language codes of "locales" that have a directory (all but English), in that order.
inline const std::vector<std::string>& LanguageDirs() {
    static const std::vector<std::string> codes = {
        "bn", "bg", "cs", "da", "de",    "es", "fr", "ko", "id", "it", "hi", "hu", "ms", "nl",
        "ja", "nb", "pl", "pt", "pt_BR", "ru", "fi", "sr", "sv", "th", "tr", "vi", "zh", "zh_TW"};
    return codes;
}

// Unpacks the container into dir; true when unzip found nothing worse than the bytes of the
// program in front of the archive (its exit status 1).
inline bool Unpack(const fs::path& dir) {
    CommandResult r = RunCommand("unzip -qq -o " + Quote(AGENTPAYLOAD_PATH) + " -d " + Quote(dir) +
                                 " 2>/dev/null");
    return r.status == 0 || r.status == 1;
}

}  // namespace PayloadTest
