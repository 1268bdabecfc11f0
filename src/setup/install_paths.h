#pragma once

// Where the setup program puts things on the system. The brand, product and Common
// directories follow the resource strings "brand_name" and "product_family_short_name" (built-in
// names when "resource.xml" lacks them) and are computed once per process.

#include <string>
#include <vector>

// The resource string of "resource.xml" narrowed to the low byte of each unit, or the fallback
// when the key is missing.
std::string ResourceStringOr(const char* key, const char* fallback);
// The resource string "brand_name" (built-in "Veltrano"), computed once.
std::string GetBrandName();
// "/usr/lib/" and the brand name: /usr/lib/Veltrano.
std::string GetBrandDir();
// The brand directory, '/' and the product family's short name: /usr/lib/Veltrano/Restorvia.
std::string GetProductDir();
// The product directory's "Common" directory.
std::string GetCommonDir();
// The brand directory's "system_libs" directory.
std::string GetSystemLibsDir();
// The environment file the agent's scripts read: system_libs/config.
std::string GetEnvConfigPath();
// The marker of the management-server role in the product directory; empty without one.
std::string GetDmsRoleFilePath();

// Adds the text (normally one line with its line end) at the end of the environment file unless
// some line holds it already; an environment file that cannot be opened is left alone.
void AppendLine(const std::string& text);

// Appends "<brand dir>/<product>/uninstall" for every product directory below the brand
// directory (names not beginning with '.') whose "uninstall/uninstall" is executable. A product
// directory that cannot be listed ends the scan.
void CollectUninstallDirs(std::vector<std::string>& directories);

// Links "libpcs_io.so.<version>" to its neighbour "libpcs_io.so" in the Common directory; when
// that file is not readable, only logs that no link is needed.
void CreatePcsSymlinks(const std::string& version);

// Keeps the --tmp-dir value as the temporary root (null or empty: the default again).
void SetTempRoot(const char* directory);
// The temporary root: the kept --tmp-dir value, "/var/tmp" until one is kept.
std::string GetTempRoot();
// The path of the name in the temporary root.
std::string MakeTempPath(const std::string& name);
