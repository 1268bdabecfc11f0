// The start-up procedures that read the program's own archive, in a program a test copies and
// gives an archive of its choosing (objcopy). The setup log goes to standard error.
//
//   startup_driver components
//       the feature list; its exit status
//   startup_driver openssl <fips 0|1> [openssl program]
//       the OpenSSL set-up with the files the setup program's start-up lookup gives (the
//       openssl member replaced by the given program); prints the files, the configuration
//       link and the libcrypto copies mapped. Exit 0, 3 (FatalError, its description printed)
//       or 4 (Common::Error, its code printed).

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/error.h"
#include "core/text_conversion.h"
#include "flow/startup_procedures.h"
#include "setup/installer_error.h"
#include "setup/resource_extraction.h"
#include "setup/setup_log.h"
#include "setup/startup_files.h"

namespace {

namespace fs = std::filesystem;

// The distinct files of the process's mappings whose name holds the text.
size_t MappedCopies(const std::string& text) {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(text, slash) != std::string::npos)
            files.insert(line.substr(slash));
    }
    return files.size();
}

int SetUpOpenSslRun(bool fips, const char* program) {
    static std::string replacement;
    replacement = program != nullptr ? program : "";
    const StartupFileSource source = [](const char* name, bool installed, const char* member) {
        const std::string wanted = member != nullptr ? member : name;
        if (wanted == "openssl" && !replacement.empty()) {
            const std::string path = GetHomeDir() + "/" + name;
            fs::copy_file(replacement, path, fs::copy_options::overwrite_existing);
            return path;
        }
        return GetInstallSO(name, installed, member);
    };
    ExtractedFiles files;
    try {
        SetUpOpenSsl(source, false, fips, files);
    } catch (const FatalError& error) {
        std::printf("%s\n", error.Description());
        return 3;
    } catch (const Common::Error& error) {
        std::printf("%u %s\n", error.Code(), Common::ConvertToUtf8(error.Text()).c_str());
        return 4;
    }
    std::string configuration;
    for (const ExtractedFile& file : files) {
        std::printf("file %s\n", fs::path(file.path).filename().c_str());
        if (fs::path(file.path).filename() == "openssl.cnf") configuration = file.path;
    }
    std::error_code error;
    std::printf("link %s\n", fs::read_symlink(configuration, error).c_str());
    std::printf("libcrypto copies %zu\n", MappedCopies("libcrypto.so.3"));
    std::printf("libssl copies %zu\n", MappedCopies("libssl.so.3"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    SetupLog::SetLevel(SetupLog::kInfo);
    SetupLog::SetUnbuffered(stderr);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "components") return PrintComponentsList();
    if (mode == "openssl" && argc > 2)
        return SetUpOpenSslRun(std::strcmp(argv[2], "0") != 0, argc > 3 ? argv[3] : nullptr);
    std::fprintf(stderr, "usage: %s components | openssl <fips> [program]\n", argv[0]);
    return 2;
}
