#pragma once

// The setup program's own log: one append-only text file of timestamped lines, written
// unbuffered through the C library's streams so that it is complete up to the last line even
// when the process is killed. Until the driver hands over an open stream every call does
// nothing. Messages are 8-bit texts in the system code page; passwords and tokens never reach
// it (the driver masks them first).

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "core/error.h"

// Where the driver opens the log (mode "a"; created 0600, see OpenPrivately).
inline constexpr char kSetupLogPath[] = "/var/log/mirrobel-setup.log";

class SetupLog {
  public:
    // Levels of lines; a line is written when the setting is at least its level.
    static constexpr int kError = 0;
    static constexpr int kWarning = 1;
    static constexpr int kInfo = 2;
    static constexpr int kDebug = 3;

    // Opens PATH for appending ("a"), creating it readable by its owner alone, as a log or
    // report can name hosts, users and what failed; an existing file keeps its mode. Null on
    // failure, with errno.
    static FILE* OpenPrivately(const char* path);
    // Makes the stream the log and switches it to unbuffered mode; null turns logging off. The
    // path names the file when a write fails.
    static void SetUnbuffered(FILE* stream, const char* path = kSetupLogPath);
    // True once a line could not be written whole (a full disk); the first such failure is said
    // on standard error, "Cannot write the setup log <path>: <system text>", and the later
    // lines are still tried.
    static bool WriteFailed();
    // Writes the line, with its time stamp, through system calls alone (for a signal handler);
    // the time zone is the one in force when the log was set.
    static void WriteLineFromSignal(const char* text);
    // The highest level written (2 at start; the driver sets 3 for --debug).
    static void SetLevel(int level);
    static int Level();

    // One line "<local time %FT%T%z>:<message>\n" whatever the level, then a flush; nothing
    // without a stream.
    static void WriteLine(const char* format, va_list arguments)
        __attribute__((format(printf, 1, 0)));
    // WriteLine when the setting is at least the level.
    static void VPrint(int level, const char* format, va_list arguments)
        __attribute__((format(printf, 2, 0)));

    static void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void Info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // The bytes as they are (no time, no line feed) when the setting is at least the level.
    static void WriteRaw(int level, const void* bytes, size_t length);
    // Rewinds the stream and copies all of it into the log when information lines are on (a
    // setting above 1); for the output files of child processes.
    static void CopyFile(FILE* stream);
    // The whole error chain as text, "Error:\n<text>\n", at error level.
    static void ReportError(const Common::Error& error);
    // From now on the agent-core library's log lines come here, each at the level its prefix
    // names ("level=err; " an error ...), instead of going to standard output, which is the
    // full-screen interface's terminal or the output of an unattended run.
    static void TakeAgentCoreLog();
};
