#pragma once

// The end of a run by SIGTERM or SIGHUP (an operator's kill, an ssh session that drops), or by
// SIGINT or SIGQUIT (a terminal's keys) unless the run was started with that one ignored: the
// signal is passed on to the process group of every child the run has (core/child_groups.h),
// which gets a bounded while to end before it is killed, the run lock still held; then the log
// says which signal ended it, the bootstrap report closes with "[Result] Failed", the exit status
// as its code and a description that names the signal, the run's directories with its extracted
// files and package copies go (run_directories.h), and the process exits with 128 + the signal's
// number. A re-run repairs what the signal interrupted. The handler uses system calls alone, on
// texts made when it is armed.

#include <string>
#include <vector>

class FileReport;

// Installs the handlers, with the texts in the catalogue's current language, closing the report
// given; without one, an install run's report file gets the closing lines all the same (it is
// not opened before). Arming again renews the texts and the report.
void ArmSignalExit(FileReport* report);
// The same for a run that UNINSTALL says is an uninstall, which reports nothing, before the
// command line is parsed.
void ArmSignalExit(FileReport* report, bool uninstall);

// Called once the run's outcome is in the report: what is left is the process's exit, which keeps
// its own status. The handled signals are held from then on and die with the process, so the
// handler never reaches a report that the exit has already destroyed.
void HoldSignalsForExit();

// What the end by a signal repairs after the children ended and before the result is written,
// prepared here outside the handler (a handler may only use what is ready). Each setting
// replaces the earlier one; an empty list or path clears it.
// The command lines that start the stopped services again, each run by "/bin/bash" "-c" and
// waited for within a bound (at most 16 lines of at most 511 bytes are kept).
void SetSignalRestartCommands(const std::vector<std::string>& commandLines);
// A file that must not outlive the run (the registration tool's options file, with the
// password or token); removed by the handler.
void SetSignalRemovedFile(const std::string& path);
