#pragma once

// The install flow's runs of the product's upgrade tool: once per component role that the
// install covers and per stage (default, and "after-start" once the services run), each with a
// progress window (or a console line) moved by the tool's reports, its outcome logged. With
// --skip-svc-start the after-start runs are not made: their command lines are collected for
// whoever starts the services.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "setup/progress.h"
#include "setup/upgrade_ipc_bridge.h"
#include "setup/upgrade_tool_client.h"

class Installer;

// The delayed command lines, in the order they were added: the tool's path and its arguments
// joined by single spaces (UTF-8, unquoted).
using UpgradeToolCommands = std::vector<std::string>;

// What the upgrade-tool calls need of the installer state: the version of the product
// installed before this install (none on a first install) and whether the main transaction's
// install list holds a package of the given name.
struct UpgradeToolInstall {
    struct Version {
        uint32_t major = 0;
        uint32_t minor = 0;
        uint32_t build = 0;
    };
    std::optional<Version> installed;
    std::function<bool(const std::string& packageName)> installs;
};

// The setup program's receiver of the tool's reports: setup-log lines, and the progress window
// of the run (none on the console; not owned) moved by the progress reports. Called on the
// reader thread of the tool's output.
class UpgradeToolIpcControl final : public EnterpriseUpgrade::IpcControl {
  public:
    // How the window is moved; UpdateProgressWindow unless a test watches it.
    using Mover = void (*)(ProgressWindow* window, int32_t percent);

    explicit UpgradeToolIpcControl(ProgressWindow* window, Mover mover = UpdateProgressWindow)
        : window_(window), mover_(mover) {}

    void OnCompletion(uint32_t status, const Common::Error& error) override;
    void OnActionScheduling(const EnterpriseUpgrade::ActionInfo& action) override;
    void OnActionSchedulingSkipped(const EnterpriseUpgrade::ActionInfo& action,
                                   const Common::Error& error) override;
    void OnActionInInterest(const EnterpriseUpgrade::ActionInfo& action,
                            const std::u16string& details) override;
    void OnActionOutOfInterest(const EnterpriseUpgrade::ActionInfo& action, uint32_t status,
                               const Common::Error& error) override;
    // With a window and a total other than 0: current × 100 / total, in 64 bits.
    void OnActionProgress(const EnterpriseUpgrade::ActionInfo& action, uint32_t current,
                          uint32_t total) override;
    void OnActionMessage(const EnterpriseUpgrade::ActionInfo& action,
                         const std::u16string& details) override;
    void OnActionIssue(const EnterpriseUpgrade::ActionInfo& action,
                       const Common::Error& error) override;

  private:
    ProgressWindow* window_;
    Mover mover_;
};

// The parameters of one run: the workflow, the previous version, "after-start" as the stage
// when the flag is set, no logging gate.
EnterpriseUpgrade::UpgradeToolParameters MakeUpgradeToolParameters(const std::string& workflow,
                                                                   const std::string& previousVersion,
                                                                   bool afterStart);

// The tool's argument vector for the run; throws 0x28C0006 when the tool cannot be found.
void BuildUpgradeToolCommand(const std::string& workflow, const std::string& previousVersion,
                             bool afterStart, std::vector<std::u16string>& arguments);

// One run with its window or console line, its outcome logged and returned. Throws when the
// tool cannot be found or started.
Common::Error RunUpgradeTool(const std::string& workflow, const std::string& previousVersion,
                             bool afterStart);

// Runs the tool for the workflow, or, for the after-start stage with --skip-svc-start, adds its
// command line to commands. A failed run is logged and does not throw; a tool that cannot be
// found or started throws.
void RunOrDelayUpgradeTool(const std::string& workflow, const std::string& previousVersion,
                           bool afterStart, UpgradeToolCommands& commands);

// The runs of one stage for every role the install covers ("vad" always, "qsn" when the
// install list holds "StorageServer"), with "--previous-version=" over an installed product.
// Throws, leaving the later roles, when the tool cannot be found or started.
void CallUpgradeTool(const UpgradeToolInstall& install, bool afterStart,
                     UpgradeToolCommands& commands);
// CallUpgradeTool over the installer state: the installed product of its install context (none
// when its edition is AB_NONE) and its main transaction's install list.
void CallUpgradeTool(Installer& installer, bool afterStart, UpgradeToolCommands& commands);
