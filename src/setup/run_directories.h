#pragma once

// The private directories a run extracts into (the libraries' run directory, the package copies
// of "RPMS.XXXXXX"): each is made fresh and locked by the run for as long as it lives, so the
// next run tells a live run's directory from the leftover of one that died without cleaning up
// (SIGKILL, power loss) and sweeps only the latter; and each is known to the process, so a run
// ended by a signal removes them on its way out (RemoveRunDirectoriesNow is async-signal-safe).

#include <string>

// The maker of a new directory from a template (mkdtemp, Common::MakeTempDirectory): templ, or
// null with errno.
using DirectoryMaker = char* (*)(char* templ);

// Makes a new directory from the template with the maker (mode 0700), locks it for the rest of
// the process and registers it. The template is one of the run directories' prefixes and
// "XXXXXX", made by that prefix's maker (mkdtemp for "rpmkey." and "agentsetup.",
// Common::MakeTempDirectory for the others). Returns templ, or null with errno as the maker sets
// it (EINVAL for another template or maker, whose directory is not left behind).
char* MakeLockedRunDirectory(char* templ, DirectoryMaker make);

// Forgets a directory of MakeLockedRunDirectory that the caller removed (or is about to); its lock
// goes with it.
void ForgetRunDirectory(const std::string& path);

// Removes every directory in parent that a run made and left when it ended: named prefix and
// six characters as the prefix's maker makes them, a directory of this user with mode 0700, no
// link, that no live process holds locked. Everything else stays, whatever its name begins with. Logs each removal. This
// process's own directories count as live.
void SweepDeadRunDirectories(const std::string& parent, const char* prefix);

// What RemoveDeadRunDirectory found at a path.
enum class RunDirectoryState { kNone, kOwn, kLive, kRemoved };
// For a directory with the name and form of a run's directory: kOwn for one of this process's
// (left as it is), kLive when another run holds it, else it is locked, removed with what it
// holds under that lock (a run making it meanwhile finds it gone and makes another) and
// kRemoved. kNone for anything else, which is left as it is. Logs nothing.
RunDirectoryState RemoveDeadRunDirectory(const std::string& path);

// True when the directory has the name and form of a run's directory and a run other than this
// process holds it locked; another lock on any other directory counts for nothing.
bool IsLiveRunDirectory(const std::string& path);

// True when a run other than this process holds a directory at or below path (two levels at
// most) locked.
bool HoldsLiveRunDirectory(const std::string& path);

// Removes every registered directory with what it holds; only system calls, for a signal
// handler.
void RemoveRunDirectoriesNow();
