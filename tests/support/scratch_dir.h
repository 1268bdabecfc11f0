#pragma once

// A temporary directory of a test (below $TMPDIR or /tmp), removed with everything in it when
// the object goes.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace TestSupport {

class ScratchDir {
  public:
    explicit ScratchDir(const std::string& prefix = "test") {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
        path_ = mkdtemp(templ.data()) != nullptr ? templ : "";
    }
    ~ScratchDir() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The directory's path ("" when it could not be made).
    const std::string& Path() const { return path_; }
    // Writes a file with the given mode under the directory and returns its path.
    std::string Write(const std::string& name, const std::string& text, mode_t mode) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        chmod(file.c_str(), mode);
        return file;
    }

  private:
    std::string path_;
};

}  // namespace TestSupport
