#pragma once

// The option table of the setup program and its parser: every option stores its value straight
// into a process-wide variable (flags 0 or 1, numbers 0 and texts null until given). The parser
// runs popt, loaded at run time; it may run several times (options file, then command line), a
// later run overwriting what it sets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Options {

extern int Version;
extern int ProductInfo;
extern int BlinkioList;
extern int FsguardList;
extern int ComponentsList;
extern int Auto;
extern int SkipPrereqCheck;
extern int ForceWeakBlinkio;
extern int ForceWeakFsguard;
extern int ForceSystemRpmDb;
extern int SkipSvcStart;
extern int Strict;
extern int NoDeps;
extern int Uninstall;  // --uninstall and --purge
extern int NoPurge;
extern int DisableNativeShared;
extern int Debug;
extern int AutoUpdate;
extern int RemoteInstall;
extern const char* TmpDir;
extern const char* Id;
extern const char* Ud;
extern const char* Ssl;
extern const char* Port;
extern int SkipQmsVersionCheck;
extern int SkipRegistration;
extern const char* Sorvane;
extern const char* Login;
extern const char* Password;
extern const char* Token;
extern const char* Tenant;
extern int RegisterWithCredentials;
extern const char* QmsAddress;
extern const char* QmsLogin;
extern const char* QmsPassword;
extern const char* RegTransport;
extern const char* RegTransportPinnedPublicKey;
extern int Dms;
extern const char* HttpProxyHost;
extern int HttpProxyPort;
extern const char* HttpProxyLogin;
extern const char* HttpProxyPassword;
extern const char* PackagesBundle;
extern const char* Language;
extern const char* OptionsFile;
extern int AllowExperimentalFsguard;
extern int ForceFsguard;
extern int DisableFsguard;
extern int SkipKestbdUnload;
extern int FipsMode;
// Whether --fips-mode was given at all (on the command line or in the options file): without it
// an install keeps the choice the machine has recorded.
extern bool FipsModeGiven;

}  // namespace Options

// The program's name in the parser's messages (the driver sets it from argv[0]); null: the
// file-name part of the parsed vector's first argument.
extern const char* ProgramName;

// Parses the vector against the table and stores the values. A bad option or a word left over
// prints "<program>: Invalid argument '<arg>'[: <reason>]" to standard error and the usage to
// standard output, and throws ExitError 1, and so does a number out of its range (a port past
// 65535, a --port that is no TCP port); --help and --usage print and end the process with
// status 0. popt's configuration files are not read: they could make root run a program.
void BuildPoptContext(int argc, char** argv);

// A TCP port written in decimal digits alone, 1 to 65535; none for anything else.
std::optional<uint16_t> ParseTcpPort(std::string_view text);

// The narrow pattern with "{0}", "{1}" and "{2}" replaced by the texts (null counts as empty).
std::string SubstituteTexts(const std::string& pattern, const char* first, const char* second,
                            const char* third = nullptr);

// What the parser makes of one option of the table: whether it takes a value, and whether that
// value is a secret (a password or token).
struct OptionShape {
    bool takesValue;
    bool secret;
};
// The option with that long name (without dashes), or null.
const OptionShape* FindLongOption(const char* name);
// The option with that short name, or null.
const OptionShape* FindShortOption(char name);
