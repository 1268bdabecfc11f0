#pragma once

// Where the setup program puts things on the system.

#include <string>

// Keeps the --tmp-dir value as the temporary root (null or empty: the default again).
void SetTempRoot(const char* directory);
// The temporary root: the kept --tmp-dir value, "/var/tmp" until one is kept.
std::string GetTempRoot();
// The path of the name in the temporary root.
std::string MakeTempPath(const std::string& name);
