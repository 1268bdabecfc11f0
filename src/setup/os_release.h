#pragma once

// Values of "/etc/os-release", for the decisions that depend on the distribution's release
// rather than on def_config: the installers of packages and of kernel modules both read it.

#include <string>

namespace OsRelease {

// The rest of the first line of "/etc/os-release" that begins with key (its "=" included in
// key), without line ends, carriage returns and double quotes; false, value unchanged, when
// there is no such line or the file cannot be read.
bool ReadValue(const std::string& key, std::string& value);

// True on AlmaLinux 9.0, 9.1 or 9.2 ("ALMALINUX_MANTISBT_PROJECT_VERSION" of os-release); the
// version read goes to release when given (empty when there is none).
bool IsAlmaLinux9Early(std::string* release = nullptr);

}  // namespace OsRelease
