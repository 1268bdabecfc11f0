#pragma once

// Stopping and starting the product's services, each through its init script
// "/etc/init.d/<name>" when that is executable, else through its systemd unit
// "/etc/systemd/system/<name>.service", and the process-wide outcome values of an install.

#include <cstdint>
#include <string>
#include <vector>

// The product's services, by index.
inline constexpr const char* ServiceNames[] = {
    "emergency-updater",
    "active-protection",
    "veltrano_schedule",
    "management_vantel",
    "vantel",
    "veltrano_qsm",
    "veltrano_monitoring_service",
    "veltrano_web_service",
    "veltrano_rsm",
    "veltrano_zmqgw",
    "veltrano_qms",
    "veltrano_storageserver",
    "veltrano_agent",
    "veltrano_vad",
};

// One bit per tracked outcome of an install, set while it is good; all ones at start.
extern uint32_t InstallStatus;

// The bits of InstallStatus.
inline constexpr uint32_t kStatusVantelStarted = 0x1;
inline constexpr uint32_t kStatusAgentStarted = 0x2;
inline constexpr uint32_t kStatusStorageServerStarted = 0x10;
inline constexpr uint32_t kStatusVadStarted = 0x20;
inline constexpr uint32_t kStatusRsmStarted = 0x80;
inline constexpr uint32_t kStatusScheduleStarted = 0x100;
inline constexpr uint32_t kStatusVadRegistered = 0x800;
inline constexpr uint32_t kStatusVirtuozzoSdkCurrent = 0x1000;
inline constexpr uint32_t kStatusEmergencyUpdaterStarted = 0x4000;
inline constexpr uint32_t kStatusQsnRegistered = 0x8000;
inline constexpr uint32_t kStatusSnapshotModuleForThisKernel = 0x20000;
inline constexpr uint32_t kStatusBlockModuleUnloaded = 0x40000;

// Findings the final screen reports; false at start.
extern bool FirewallDetected;
extern bool R1SoftDetected;

// Stops the service when it exists in either form; the outcome is only logged. Stopping through
// an init script sets SYSTEMCTL_SKIP_REDIRECT=1 for the rest of the process.
void StopService(const char* name);

// The command line that starts the service, as StartService runs it; empty when the service
// exists in neither form.
std::string ServiceStartCommand(const char* name);
// The services that an end by a signal starts again (signal_exit.h): set right after they were
// stopped, an empty list once they run again or the run restarts them itself. Nothing with
// --skip-svc-start.
void RestartOnSignal(const std::vector<const char*>& names);

// Starts the service and checks its status 2 seconds later: false (with an error line) when the
// status check fails; true when it passes, when there is no such service, or with
// --skip-svc-start (then nothing runs).
bool StartService(const char* name);
