#include "setup/install_paths.h"

namespace {

constexpr char kDefaultTempRoot[] = "/var/tmp";

std::string& TempRoot() {
    static std::string root = kDefaultTempRoot;
    return root;
}

}  // namespace

void SetTempRoot(const char* directory) {
    TempRoot() = directory != nullptr && *directory != '\0' ? directory : kDefaultTempRoot;
}

std::string GetTempRoot() {
    return TempRoot();
}

std::string MakeTempPath(const std::string& name) {
    return GetTempRoot() + "/" + name;
}
