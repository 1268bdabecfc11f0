#include "setup/startup_files.h"

#include <cstdio>

#include "core/assertion.h"
#include "core/command.h"
#include "setup/install_paths.h"
#include "setup/resource_extraction.h"
#include "setup/setup_log.h"

namespace {

constexpr char kAssertionSource[] = "products/vevizi/install/msi/linux_install/agentsetup";

}  // namespace

std::string GetRuntimeLibsVersion() {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d", 8, 2, 1);
    return text;
}

std::string GetInstalledStartupDir() {
    static const std::string directory =
        GetBrandDir() + "/" + ResourceStringOr("product_short_name", "RestorviaAgent") +
        "/uninstall";
    return directory;
}

std::string GetInstallSO(const char* name, bool installedFiles, const char* memberName) {
    if (name == nullptr) {
        Common::AssertionFailed("lib", kAssertionSource, __LINE__);
        return {};
    }
    SetupLog::Debug("GetInstallSO(%s,%d)", name, installedFiles ? 1 : 0);
    if (installedFiles) return GetInstalledStartupDir() + "/" + name;
    return ExtractResource(memberName != nullptr ? memberName : name, name, false);
}

bool CreateGroup(std::string& output) {
    SetupLog::Info("Creating veltrano group ...");
    output.clear();
    if (Common::RunAndReadOutput(output, "groupadd -f veltrano 2>&1") == 0) {
        SetupLog::Info("veltrano group created OK.");
        return true;
    }
    SetupLog::Warning("groupadd failed\n%s", output.c_str());
    return false;
}
