#pragma once

// The setup program's entry: decides what kind of run this is (a version or product query, a
// list query, an install or an uninstall), prepares the process (setup log, runtime libraries,
// command line and options file, OpenSSL, bootstrap report, settings, language, text
// interface), runs the start-up checks, hands over to the install or the uninstall flow and
// turns the outcome into a message, a report result, the final log line, an optional reboot and
// the exit status. Every installer exception and Common::Error of a step ends here.

#include <string>

// The setup program's version, printed and logged as "25.5.40077".
inline constexpr int kSetupVersionMajor = 25;
inline constexpr int kSetupVersionMinor = 5;
inline constexpr int kSetupVersionBuild = 40077;

// The absolute path of the running program: realpath of argv[0], or argv[0] as given when that
// fails. Set at the start of SetupMain.
extern std::string ProgramPath;

// The whole run; the return value is the process's exit status (its low 8 bits count): 0 for a
// query, a finished install or an uninstall, 1 for a failure (and for a failed recorded step of
// an install with --auto --strict), the code of an ExitError. argv is changed in place: a final
// ".inst" of argv[0] is cut and secret option values become 'X's.
int SetupMain(int argc, char** argv);

// The end of a run that an exception ended, for a handler to call (it rethrows the exception in
// flight to tell its kind): the message shown, the report's failed result and the exit status,
// 1 for every failure or an ExitError's code. A FatalError or another installer Error shows and
// reports its description, a TransactionError the rpm output and "Transaction Error", a
// Common::Error its first record with its code; any other exception its text (or "Unknown
// error") with code 1.
int EndRunByException();
