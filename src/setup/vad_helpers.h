#pragma once

// The local management service as the registration code needs it: its HTTP port, read from the
// "port:" line of its unit file, and the machine's host name. Nothing here throws or writes the
// setup log.

#include <cstdint>
#include <string>

// The setting that names the service's unit file.
inline constexpr char kVadUnitFileSetting[] = "Software/Veltrano/Restorvia/Settings/VADUnitFile";

// The unit file's path from the setting; empty when it cannot be read.
std::u16string GetVadUnitFilePath();

namespace VadHelpers {

// The port the service's unit file gives on its first line beginning with "port:" (read as
// atoi does); 43234 without a setting, a readable file of 1 to 16384 bytes or such a line.
uint32_t GetHttpServerPortNumber();

}  // namespace VadHelpers

// The template with "{0}" and "{1}" replaced by the numbers in decimal.
std::string FormatWithTwoNumbers(const std::string& pattern, int64_t first, uint64_t second);

// The machine's host name; empty when it cannot be read.
std::u16string GetHostName();
