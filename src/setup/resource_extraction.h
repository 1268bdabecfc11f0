#pragma once

// Members of the program's own archive as real files: runtime libraries to load, the packages'
// GPG key, the file-protection control script. A relative target goes into one private
// directory of the run (mode 0700, made below the default temporary directory of extracted
// resources and removed with everything in it when the process exits), so that no one else can
// plant or swap a file that root then loads or runs. Files are always created new, never through
// a link. A member that is missing ends the process with exit status 255 (the program itself is
// damaged); one that cannot be written (a full disk) ends it as a failed run, with status 1 and
// the report's result "Failed", as nothing that needs it could go on.

#include <string>
#include <vector>

#include "files/file.h"

// The member name of the file-protection control script.
inline constexpr char kFileProtectorScript[] = "fsguard_linux_ctl.sh";

// True when the archive has the member (the current language's directory first).
bool HasResource(const char* name);

// The run's private directory for relative targets, made at the first call. When it cannot be
// made, writes the reason to standard error and ends the process as a failed run (status 1).
std::string GetHomeDir();

// Copies the member to target (none: the member name; a relative path goes below GetHomeDir)
// and returns the written file's path. The file is created new (mode 0644 less the umask); a
// "name.so" file may be loaded at once (load), any other gets mode 0640 (".txt") or 0750.
// A missing member writes the reason to standard error and ends the process with status 255; an
// uncreatable target or a failed copy writes "Failed to write the file '<path>': <reason>" there
// and to the log, and ends the process as a failed run (status 1, the report's result "Failed");
// a partly written file is removed first. A library that cannot be loaded is only logged.
std::string ExtractResource(const char* name, const char* target, bool load);

// Copies the input to its end into the output in blocks of 102400 bytes. True when every byte
// was copied; false when either file recorded an error (the error stays on it).
bool CopyStream(o_file& output, i_file& input);

// The text with "{0}" and "{1}" replaced (a null second value counts as empty).
std::string SubstituteTwoPlaceholders(const std::string& text, const char* first,
                                      const char* second);

// Extracts the script member, runs it with the arguments (each passed as it is, no shell; its
// standard error joined to its output; without the loader variables), logs its output and
// removes it. True when it exited with status 0; false when the member is missing, it could not
// be started or it failed.
bool RunFileProtectorScript(const char* scriptName, const std::vector<std::string>& arguments);
