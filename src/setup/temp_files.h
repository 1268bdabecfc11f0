#pragma once

// Temporary files and questions about the process environment: an anonymous temporary file to
// capture a tool's output, reading it back as one text, exchanging two descriptors to redirect
// the program's own output for a while, creating a directory path, the user behind sudo and
// whether a graphical display is there. Only CreateTempFile throws; nothing here logs.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

// A new file "agentsetup.XXXXXX" in the temporary root, already unlinked, open for reading and
// writing (mode 0600). Throws FatalError "Failed to create temporary file '<path>': <system
// text>" when it cannot be made.
FILE* CreateTempFile();

// Throws FatalError "Failed to create temporary file '<path>': <system text of error>".
[[noreturn]] void ThrowTempFileError(const std::string& path, int error);

// Decides whether a line (with its line end) is left out.
using LineFilter = bool (*)(const char* line);

// The stream from its start as one text: each line not left out by the filter (none: every
// line) without its leading blanks and tabs and followed by one further "\n". Freed by the
// caller with free; an empty file gives "". At most Common::kMaxCommandOutput bytes, the first
// of the text. Null only when memory is short.
char* ReadTextFileLines(FILE* stream, LineFilter filter);

// Afterwards a and b refer to each other's former files.
void SwapDescriptors(int a, int b);

// Creates the directory and every missing parent with the mode: 0 when they all exist
// afterwards ("." and "/" always), 1 on failure.
int32_t MakeDirectories(const char* path, mode_t mode);

// The number in SUDO_UID when the password database knows it; 0 otherwise.
uint32_t GetSudoUid();

// True when DISPLAY is set (even empty).
bool HasDisplay();
