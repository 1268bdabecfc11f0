#pragma once

// The FIPS switch of the product's OpenSSL copies: each module directory's "openssl.cnf" is made
// a link to the FIPS or the non-FIPS variant, and in FIPS mode the directory's own openssl
// program writes "fipsmodule.cnf" for its provider module ("fipsinstall"). The choice is kept
// in the registry value "EnableFipsComplianceMode".

#include <array>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace Fips {

// The code of the error RunFipsInstall raises when the openssl program fails (50987009).
inline constexpr uint32_t kFipsInstallFailedCode = 0x030A0001;

// The product's OpenSSL module directories, in the order they are switched.
inline constexpr std::array<const char*, 4> kFipsModuleDirs = {
    "/usr/lib/Veltrano/Restorvia/Common", "/usr/lib/Veltrano/APL",
    "/usr/lib/Veltrano/RemoteInstall", "/opt/veltrano/lib"};

// Where the FIPS choice is kept: a text value below HKEY_LOCAL_MACHINE.
inline constexpr char16_t kGlobalKey[] = u"SOFTWARE\\Veltrano\\Global";
inline constexpr char16_t kFipsValueName[] = u"EnableFipsComplianceMode";

// The error of a failed "fipsinstall": code kFipsInstallFailedCode with the parameters
// "command" (UTF-16), "result" (number), "output" (8-bit) and "$module".
Common::Error MakeFipsInstallError(const std::u16string& command, int32_t result,
                                   const std::string& output);

}  // namespace Fips

// The pattern with "{0}", "{1}" and "{2}" replaced by the texts.
std::u16string FormatPositional(const std::u16string& pattern, const std::u16string& first,
                                const std::u16string& second, const std::u16string& third);

// Runs "<dir>/openssl" fipsinstall -module "<dir>/fips.so" -out "<dir>/fipsmodule.cnf" in the
// directory (names from the resource strings) as an argument vector, standard input on the null
// device and both outputs captured; the command line handed back is that text, for the log. Hands back the command line, the exit status and the output wherever the
// caller gives a place, then throws Fips::MakeFipsInstallError for an exit status other than 0;
// a program that cannot be started throws the child-process layer's error.
void RunFipsInstall(const std::u16string& dir, std::u16string* commandLine = nullptr,
                    int32_t* status = nullptr, std::string* output = nullptr);

// Throws FatalError "Failed to initialize fips mode. Return code: <code>" with the code of the
// error's first record (0 for none).
[[noreturn]] void ThrowFipsInitFailure(const Common::Error& error);

// Writes "1" (FIPS mode) or "0" into the registry value; throws the write's Common::Error.
void WriteFipsComplianceFlag(bool enabled);

// Points LD_LIBRARY_PATH at the system libraries' OpenSSL, links every module directory's
// "openssl.cnf" to the chosen variant (running "fipsinstall" there in FIPS mode) and writes the
// registry value. A directory whose "fipsinstall" fails loses its link and ends the switch; that
// and a failed registry write throw FatalError "Failed to initialize fips mode. Return code:
// <code>".
void EnableFipsMode(bool enable);

// The FIPS choice of this install: the option's when --fips-mode was given, else the one the
// machine has recorded (the registry value "1"), so that a re-run or an upgrade keeps an
// administrator's choice; false on a machine with nothing recorded or an unreadable value.
bool ChosenFipsMode();
