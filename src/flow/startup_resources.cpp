#include "flow/startup_resources.h"

#include <memory>

#include "packages/custom_file.h"
#include "setup/install_paths.h"
#include "setup/resource_extraction.h"

namespace {

Processor::String Text(const std::string& text) {
    return Processor::String::FromNarrow(text.c_str());
}

// The image of the running setup program: the file at its path may be replaced (a newer
// download moved over it) or deleted while the run goes on, and the uninstaller must be the
// program that installed.
const char* RunningProgramPath() {
    return "/proc/self/exe";
}

// The source of the openssl copy: the run's private directory, never $HOME, so no other user
// can plant the program that the uninstaller later runs as root.
const char* OpensslSourcePath() {
    static const std::string path =
        GetHomeDir() + "/" + ResourceStringOr("openssl_exe_target_name", "openssl");
    return path.c_str();
}

}  // namespace

void ExtractStartupResources(InstallTransaction& transaction, const std::string& uninstallDir) {
    const Processor::String dir = Text(uninstallDir);
    for (const char* member : {"rpmrc", "macros", "def_config"})
        transaction.AddCustomFile(
            std::make_unique<CustomFileResource>(dir, Text(member), Processor::String()));
    const std::string named[] = {
        "libpopt.so",
        "libslang.so",
        "libnewt.so",
        "libcrypto.so.3",
        "libssl.so.3",
        ResourceStringOr("fips_dll_name", "fips.so"),
        ResourceStringOr("openssl_cnf_name_nofips", "openssl_nofips.cnf"),
        ResourceStringOr("openssl_cnf_name_fips", "openssl_fips.cnf"),
        ResourceStringOr("fips_module_cnf_name", "fipsmodule.cnf"),
    };
    for (const std::string& member : named)
        transaction.AddCustomFile(
            std::make_unique<CustomFileResource>(dir, Text(member), Text(member)));

    auto self = std::make_unique<CustomFileExec>(dir, Text("uninstall-bin"));
    self->SetSourcePath(RunningProgramPath());
    transaction.AddCustomFile(std::move(self));
    const std::string openssl = ResourceStringOr("openssl_exe_target_name", "openssl");
    auto program = std::make_unique<CustomFileExec>(dir, Text(openssl));
    program->SetSourcePath(OpensslSourcePath());
    transaction.AddCustomFile(std::move(program));

    transaction.AddCustomFile(std::make_unique<CustomFile>(dir, Text("uninstall")));
    transaction.AddCustomFile(std::make_unique<CustomFile>(dir, Text("uninstall.xml")));
}
