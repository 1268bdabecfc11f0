#pragma once

// The client of the product's upgrade tool: finds the tool through the registry, builds its
// argument vector, starts it with its standard output read as the report stream and its
// standard error kept in memory, waits for it and folds its completion report and its exit
// status into one Common::Error.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/non_copyable.h"
#include "setup/upgrade_ipc_bridge.h"

namespace EnterpriseUpgrade {

// Codes of the upgrade tool client.
inline constexpr uint32_t kAtExitDetailsCode = 0x28C0002;
inline constexpr uint32_t kUnknownStatusCode = 0x28C0005;
inline constexpr uint32_t kLocationUnresolvedCode = 0x28C0006;

// The request of one run.
struct UpgradeToolParameters {
    std::vector<std::string> Workflows;  // one "--workflow=" each, in order
    std::string Stage;                   // "--stage=" when not empty
    uint64_t LoggingGate = 0;            // "--logging-gate=" when not 0
    std::string PreviousVersion;         // "--previous-version=" when not empty
};

// One started tool. Call Terminate (optionally), then Wait once, then release it.
class UpgradeToolControl : public Common::NonCopyable {
  public:
    virtual ~UpgradeToolControl() = default;
    // Waits for the tool: success when it reported success and exited with 0; otherwise the
    // reported (or unknown-status) error with the exit details (0x28C0002: "ExitCode",
    // "Stderr", "Command") as its deepest cause.
    virtual Common::Error Wait() = 0;
    // Sends SIGTERM to a tool not yet collected by Wait; does not wait.
    virtual void Terminate() = 0;
    // Replaces the result.
    virtual void SetResult(const Common::Error& error) = 0;
};

// The tool's full path from the registry value the resource strings "upgrade_root_regkey" and
// "upgrade_executable_regvalue" name (below HKEY_LOCAL_MACHINE). Throws 0x28C0006 with the
// failure (missing key or value, a value that is no string, a missing file) as cause.
std::u16string GetUpgradeToolFullPath();

// The tool's path followed by the arguments the parameters give. Throws what
// GetUpgradeToolFullPath throws.
void BuildUpgradeToolArguments(const UpgradeToolParameters& parameters,
                               std::vector<std::u16string>& arguments);

// Starts the tool with the control as the receiver of its reports (the dispatcher keeps a
// share of it). Throws 0x28C0006 before anything starts when the tool cannot be found, or the
// child-process service's error when it cannot be started.
std::shared_ptr<UpgradeToolControl> CreateUpgradeToolControl(const UpgradeToolParameters& parameters,
                                                             std::shared_ptr<IpcControl> control);

}  // namespace EnterpriseUpgrade
