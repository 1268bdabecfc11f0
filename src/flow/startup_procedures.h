#pragma once

// Procedures the setup driver runs once each at fixed steps of its start: the options file, the
// registration transport options, the kestbd switch of the agent's environment file, the
// OpenSSL set-up with or without FIPS mode, the free-space check and cgroup detach of an
// automatic update, the feature list of "install.xml" and the removal of the product's section
// from root's crontab. Each logs what it does; only the options file, the transport options,
// the OpenSSL set-up and the free-space check end the run, by throwing.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/system_helpers.h"

// The most rows of an options file that become arguments.
inline constexpr size_t kMaxOptionsFileRows = 98;

// The rows of the options file that become arguments: every line (cut at its line feed) that is
// not empty or white space only, in order, at most kMaxOptionsFileRows. A file that cannot be
// opened or read whole (a read error, a line over 64 KiB), that holds a row past the limit or
// yields no row shows a warning that says which (naming the line and the limit where one was
// passed) and throws ExitError 1.
std::vector<std::string> ReadOptionsFile(const std::string& path);

// Parses the program name followed by the options file's rows, then the command line once more,
// so the command line wins. Returns that vector (argv[0], then the rows, without a closing null),
// kept for the run: the driver masks its secrets and logs it. Throws what ReadOptionsFile and
// BuildPoptContext throw.
std::vector<char*>& ApplyOptionsFile(const std::string& path, int argc, char** argv);

// Checks --reg-transport against --reg-transport-pinned-public-key: a key alone makes the
// transport "https-pinned-public-key". Throws FatalError with the option's description for an
// unknown transport, and with the key option's description for a key without the pinned
// transport or the pinned transport without a key.
void CheckRegistrationTransport();

// True when the line is "export", then white space (at least one character of it), then
// "SKIP_KESTBD_UNLOAD=1" (whatever follows).
bool IsKestbdUnloadSwitchLine(std::string_view line);
// True when a whole line of the open file matches IsKestbdUnloadSwitchLine; reads to the first
// match, the end, a read error or a line over 64 KiB.
bool FindKestbdUnloadSwitch(FILE* file);
// FindKestbdUnloadSwitch over the agent's environment file (GetEnvConfigPath); false when it
// cannot be opened.
bool IsKestbdUnloadSwitchSet();

// Where a start-up file comes from: (file name, installed-files flag, archive member or null)
// -> the path of the file to use (the installed product's copy, or the member extracted); the
// setup program passes GetInstallSO.
using StartupFileSource =
    std::function<std::string(const char* name, bool useInstalledFiles, const char* member)>;

// Makes the OpenSSL copy of the setup program usable: the libraries and configurations come
// from the source (each path added to files), "openssl.cnf" beside libssl becomes a link to the
// FIPS or the non-FIPS configuration, in FIPS mode the provider's configuration is made by
// "openssl fipsinstall", and libcrypto and then libssl are loaded. A missing resource string
// throws its Common::Error; a failed FIPS installation throws FatalError "Failed to initialize
// fips mode. Return code: <code>"; a library that does not load throws the FatalError of
// ThrowLibraryLoadFailure.
void SetUpOpenSsl(const StartupFileSource& source, bool useInstalledFiles, bool fipsMode,
                  ExtractedFiles& files);

// Throws FatalError "Cannot load the library <name>: <reason>" (the loader's text): a library
// the run needs that neither the system nor the program's own copy gives.
[[noreturn]] void ThrowLibraryLoadFailure(const char* name, const std::string& reason);

// One directory the automatic update needs space in.
struct SpaceRequirement {
    const char* directory;
    uint64_t kib;
};
// In the order they are checked.
inline constexpr SpaceRequirement kSpaceRequirements[] = {
    {"/usr/lib", 870400}, {"/var/lib", 81920}, {"/tmp", 10240},
    {"/var/tmp", 696320}, {"/opt", 614400},
};
// The code of the error of a directory without enough space.
inline constexpr uint32_t kNoFreeSpaceCode = 0x2E40004;

// The command "df -k <directory> --output=avail | tail -1" as df's argument vector alone, the
// last line taken by the program: no shell, no tail, and the exit status df's own.
DirectCommand AvailableSpaceCommand(const char* directory);
// The last line AvailableSpaceCommand would give for each directory of kSpaceRequirements, in
// their order, read by one df for all of them: each value as df prints it for its directory
// alone (right-aligned to the width of its header "Avail", with a line feed). False, with
// LINES unspecified, when that df fails or does not answer with one number per directory; the
// commands are then to be run one by one, which says which directory failed.
bool ReadAvailableSpaceAtOnce(std::vector<std::string>& lines);
// Runs AvailableSpaceCommand and appends its standard output; the exit status.
int RunAvailableSpaceCommand(const char* directory, std::string& output);

// Checks each directory's free space as df reports it, directories on one device sharing that
// device's space. Throws a Common::Error (kNoFreeSpaceCode) for the first directory that does
// not fit; a directory that cannot be examined (stat, df, a df answer that is no number) is
// logged and ends the check without an error.
void ValidateFreeSpace();

// Leaves the systemd cgroup (the process id into its "tasks" file; a missing file is logged)
// and forces --skip-kestbd-unload for the automatic update.
void DetachFromCgroup();
// The cgroup file DetachFromCgroup writes.
inline constexpr char kCgroupTasksPath[] = "/sys/fs/cgroup/systemd/tasks";

// Prints (puts) the name of every feature of the archive's "install.xml" that is no base feature,
// leaving out empty names and "DudorOzeDudarar". The exit status: 0, or 1 after the reason went
// to standard error (the member is missing, cannot be parsed or has no root element).
int PrintComponentsList();

// The text's lines, each with its line feed (a last line without one stays as it is).
std::vector<std::string> SplitLinesKeepingEnds(const std::string& text);

// The lines of root's crontab without the product's scheduler section and without the header
// "crontab -l" puts at the top (a first line holding "# DO NOT EDIT THIS FILE" and the two after
// it). Lines keep their line feeds. A start marker without an end marker is no section to
// remove (the lines after it are the administrator's as likely as ours): kept is then every
// line after the header, as it stood.
enum class SchedulerSection { kAbsent, kFound, kWithoutEnd };
SchedulerSection RemoveSchedulerSectionLines(const std::vector<std::string>& lines,
                                             std::vector<std::string>& kept);

// Removes the product's scheduler section from root's crontab with the crontab program. A
// listing that fails leaves the crontab alone; it is rewritten only when the section was there.
// Failures are logged at error level and are a warning of the report (--strict fails on it);
// nothing throws.
void RemoveSchedulerSection();
// The crontab program RemoveSchedulerSection runs.
inline constexpr char kCrontabProgram[] = "/usr/bin/crontab";
