#include "setup/service_control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/catalogue.h"
#include "core/text_conversion.h"
#include "setup/command_line_options.h"
#include "setup/setup_log.h"
#include "setup/system_helpers.h"

uint32_t InstallStatus = 0xFFFFFFFFu;
bool FirewallDetected = false;
bool R1SoftDetected = false;

namespace {

constexpr unsigned kStatusDelaySeconds = 2;

std::string InitScript(const char* name) {
    return std::string("/etc/init.d/") + name;
}

std::string UnitFile(const char* name) {
    return std::string("/etc/systemd/system/") + name + ".service";
}

bool Failed(int waitStatus) {
    return waitStatus == -1 || !WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0;
}

}  // namespace

void StopService(const char* name) {
    const std::string script = InitScript(name);
    if (access(script.c_str(), X_OK) == 0) {
        setenv("SYSTEMCTL_SKIP_REDIRECT", "1", 1);
        RunShell(script + " stop > /dev/null 2>&1");
    } else if (access(UnitFile(name).c_str(), R_OK) == 0) {
        RunShell(std::string("systemctl stop ") + name + ".service > /dev/null 2>&1");
    }
}

bool StartService(const char* name) {
    if (Options::SkipSvcStart) return true;
    const std::string script = InitScript(name);
    int status;
    if (access(script.c_str(), X_OK) == 0) {
        RunShell(script + " start > /dev/null 2>&1");
        sleep(kStatusDelaySeconds);
        status = RunShell(script + " status > /dev/null 2>&1");
    } else if (access(UnitFile(name).c_str(), R_OK) == 0) {
        RunShell(std::string("systemctl start ") + name + ".service > /dev/null 2>&1");
        sleep(kStatusDelaySeconds);
        status = RunShell(std::string("systemctl status ") + name + ".service > /dev/null 2>&1");
    } else {
        return true;
    }
    if (!Failed(status)) return true;
    const std::string message = SubstituteTexts(
        Common::Utf16PtrToUtf8(Common::GetMessageText(Common::Msg::ServiceStartFailed)), name,
        nullptr);
    SetupLog::Error("%s", message.c_str());
    return false;
}
