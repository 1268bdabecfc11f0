/*
 * Runs services through shell command lines given to RunServiceTool, with access() checks choosing
 * the init script before the systemd unit. ServiceStartCommand builds the start line for both
 * StartService and RestartOnSignal, so a restart after a signal runs the same command as a normal
 * start. Nothing is cached: the files are looked up anew on each call.
 */
#include "setup/service_control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/catalogue.h"
#include "core/text_conversion.h"
#include "setup/command_line_options.h"
#include "setup/setup_log.h"
#include "setup/signal_exit.h"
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

// Takes a wait status, not an exit code: -1 (nothing was run) and death by a signal count as
// failure too. Exit code 3 arrives as 0x0300, and WEXITSTATUS makes it 3 again.
bool Failed(int waitStatus) {
    return waitStatus == -1 || !WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0;
}

}  // namespace

void StopService(const char* name) {
    const std::string script = InitScript(name);
    if (access(script.c_str(), X_OK) == 0) {
        // Must be set before the script runs, as the child inherits it; init function libraries
        // that know it then don't hand the call over to systemctl.
        setenv("SYSTEMCTL_SKIP_REDIRECT", "1", 1);
        RunServiceTool(script + " stop > /dev/null 2>&1");
    } else if (access(UnitFile(name).c_str(), R_OK) == 0) {
        RunServiceTool(std::string("systemctl stop ") + name + ".service > /dev/null 2>&1");
    }
}

std::string ServiceStartCommand(const char* name) {
    const std::string script = InitScript(name);
    if (access(script.c_str(), X_OK) == 0) return script + " start > /dev/null 2>&1";
    if (access(UnitFile(name).c_str(), R_OK) == 0)
        return std::string("systemctl start ") + name + ".service > /dev/null 2>&1";
    return {};
}

void RestartOnSignal(const std::vector<const char*>& names) {
    std::vector<std::string> lines;
    if (!Options::SkipSvcStart) {
        for (const char* name : names) {
            std::string line = ServiceStartCommand(name);
            if (!line.empty()) lines.push_back(std::move(line));
        }
    }
    // Called even with no lines, so that an earlier list is replaced.
    SetSignalRestartCommands(lines);
}

bool StartService(const char* name) {
    if (Options::SkipSvcStart) return true;
    const std::string script = InitScript(name);
    int status;
    if (access(script.c_str(), X_OK) == 0) {
        // The start command's own result is ignored; only the later status query decides.
        RunServiceTool(ServiceStartCommand(name));
        sleep(kStatusDelaySeconds);
        status = RunServiceTool(script + " status > /dev/null 2>&1");
    } else if (access(UnitFile(name).c_str(), R_OK) == 0) {
        RunServiceTool(ServiceStartCommand(name));
        sleep(kStatusDelaySeconds);
        status =
            RunServiceTool(std::string("systemctl status ") + name + ".service > /dev/null 2>&1");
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
