// Runs one install the way the setup program does once its start-up checks are done:
// install_flow_driver <result file> [setup options...]. It parses the options with the program's
// option table, starts the settings library (and newt when DRIVER_NEWT=1 and --auto is not
// given), makes the installer state, runs the install flow and the final screen, and catches
// what leaves them as the program does. The result file gets one fact a line and "result <exit
// status>" last: "status 0x<InstallStatus>", "secureboot <state>", "sorvane <address>",
// "whitelabel <choice>", "stored-whitelabeling <registry value>", and "error <description>" for
// an installer error. DRIVER_UPGRADE_TOOL names the upgrade tool in the registry first,
// DRIVER_MODULES_TABLE the kernel's module table, DRIVER_SNAPSHOT_DEVICE (a file) and
// DRIVER_SNAPSHOT_FLAGS a loaded snapshot module reporting those state flags. The
// program's archive (install.xml, resource.xml, the start-up files) is the ".zip" section the test
// gives a copy.

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/library_loader.h"
#include "core/text_conversion.h"
#include "flow/final_screen.h"
#include "flow/install_flow.h"
#include "flow/installer.h"
#include "flow/java_whitelabel.h"
#include "kmod/kernel_interfaces.h"
#include "kmod/secure_boot_signing.h"
#include "newt_start.h"
#include "packages/install_method.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "registry/settings.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/injected_data.h"
#include "setup/installer_error.h"
#include "setup/registration_choices.h"
#include "setup/service_control.h"
#include "setup/setup_log.h"
#include "setup/system_helpers.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

FILE* g_results = nullptr;
uint64_t g_snapshotFlags = 0;

// The loaded snapshot module's answer to the state request: the flags at their offset.
int ReportSnapshotState(int, unsigned long, void* argument) {
    uint64_t buffer = 0;
    std::memcpy(&buffer, argument, sizeof buffer);
    std::memcpy(reinterpret_cast<char*>(buffer) + 248, &g_snapshotFlags, sizeof g_snapshotFlags);
    return 0;
}

void Fact(const std::string& line) {
    std::fprintf(g_results, "%s\n", line.c_str());
    std::fflush(g_results);
}

int Install() {
    FileReport::Instance().SetStage(FileReport::kInstall, 5);
    LogAvailableSpace();
    try {
        Installer& installer = Installer::Instance(false);
        RunInstall(installer);
        ShowFinalScreen(*installer.mainTransaction);
    } catch (const FatalError& error) {
        Fact(std::string("error ") + error.Description());
        return 1;
    } catch (const TransactionError& error) {
        Fact("error transaction");
        ShowErrorObject(error.Stream());
        return 1;
    } catch (const ExitError& error) {
        Fact("exit-error " + std::to_string(error.Code()));
        return error.Code();
    } catch (const Error& error) {
        Fact(std::string("error ") + error.Description());
        return 1;
    } catch (const Common::Error& error) {
        Fact("common-error " + ErrorToString(error));
        return 1;
    }
    SetupLog::Info("Finished %i.%i.%i status=0x%X\n", 25, 5, 40077, InstallStatus);
    LogAvailableSpace();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    ScreenTest::EndSoonAfterHangUp();
    std::setlocale(LC_CTYPE, "");
    g_results = std::fopen(argv[1], "w");
    if (g_results == nullptr) return 3;
    if (const char* log = std::getenv("SETUP_LOG")) SetupLog::SetUnbuffered(std::fopen(log, "a"));
    SetupLog::SetLevel(SetupLog::kDebug);

    // The program name, then the options.
    std::vector<char*> arguments{argv[0]};
    for (int i = 2; i < argc; ++i) arguments.push_back(argv[i]);
    if (!Common::try_load("libpopt.so.0")) return 4;
    ProgramName = "agentsetup";
    BuildPoptContext(static_cast<int>(arguments.size()), arguments.data());
    SetInjectedDataBundle(Options::PackagesBundle);
    ApplyRegistrationChoices();
    StartSettings();
    // The hive is the program's own for the run: the test names the upgrade tool through the
    // environment rather than writing the hive from its own process.
    if (const char* tool = std::getenv("DRIVER_UPGRADE_TOOL")) {
        std::u16string path;
        Common::Utf8ToUtf16(path, tool);
        Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\UpgradeTool",
                                   u"executable", Common::RegistryValueVariant(path));
    }

    // The module table of the case (the machine may have none), and a loaded snapshot module.
    KernelInterfaces::Paths paths = KernelInterfaces::GetPaths();
    if (const char* table = std::getenv("DRIVER_MODULES_TABLE")) paths.modules = table;
    if (const char* device = std::getenv("DRIVER_SNAPSHOT_DEVICE")) {
        paths.snapctl = device;
        const char* flags = std::getenv("DRIVER_SNAPSHOT_FLAGS");
        g_snapshotFlags = flags != nullptr ? std::strtoull(flags, nullptr, 0) : 0;
        KernelInterfaces::SetSnapctlIoctl(ReportSnapshotState);
    }
    KernelInterfaces::SetPaths(paths);

    const char* newtWanted = std::getenv("DRIVER_NEWT");
    const bool newt = !Options::Auto && newtWanted != nullptr && std::strcmp(newtWanted, "1") == 0;
    if (newt && !ScreenTest::StartNewt()) return 4;
    const int result = Install();
    if (newt) ScreenTest::NewtFinished();
    NewtActive = 0;

    char status[16];
    std::snprintf(status, sizeof status, "0x%X", InstallStatus);
    Fact(std::string("status ") + status);
    Fact("secureboot " + std::to_string(GetSecureBootState()));
    Fact(std::string("sorvane ") + (Options::Sorvane ? Options::Sorvane : ""));
    Fact("whitelabel " + std::to_string(GetWhiteLabelingChoice()));
    std::u16string stored;
    if (Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, u"Software\\Veltrano\\Global",
                                  u"WhiteLabeling", stored)
            .IsSuccess())
        Fact("stored-whitelabeling " + Common::ConvertToUtf8(stored));
    Settings::Deinitialize();
    std::fprintf(g_results, "result %d\n", result);
    std::fclose(g_results);
    return 0;
}
