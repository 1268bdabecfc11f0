#pragma once

// What the kernel-module steps share: running system tools with log lines, the kernel's module
// table, unloading old modules, the load check, the loaded snapshot module's state, SELinux
// labels of module files, distribution and kernel tests, the search path, kernel lists from the
// installer data and the error box. Every function logs its progress to the setup log at
// information level unless another level is named; none raises except UnloadKestbdModule.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/message_id.h"

// The code of the installer's lookup, build-environment and DKMS errors.
inline constexpr uint32_t kKernelModuleError = 0x2E40002;
// The code of its Secure Boot and kernel-headers errors.
inline constexpr uint32_t kKernelModuleSecureBootError = 0x2E40003;

// An answer worked out once per process, for the steps whose result is kept (a step that raises
// leaves it unknown, so the next call asks again).
class OnceAnswer {
  public:
    template <typename Step>
    bool Get(Step step) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!value_) value_ = step();
        return *value_;
    }

  private:
    std::mutex mutex_;
    std::optional<bool> value_;
};

// The addresses of the maker's pages that messages name.
struct SupportAddresses {
    std::string support = "https://www.veltrano.com/support";
    std::string kernelSources = "https://kb.veltrano.com/content/1556";
    std::string systemMap = "https://kb.veltrano.com/content/70093";
    std::string diskBackupsUnavailable = "https://kb.veltrano.com/content/56167";
    std::string nonStandardKernel = "https://kb.veltrano.com/content/59107";
    std::string ownCertificates = "https://kb.veltrano.com/content/60453";
};
// The addresses, which never change.
const SupportAddresses& GetSupportAddresses();

// The catalogue text with "{0}", "{1}" ... replaced by the UTF-8 ARGUMENTS.
std::u16string FormatMessageNarrow(Common::MessageId message,
                                   const std::vector<std::string>& arguments);
// The same converted to UTF-8 (the terminal's code page), for window texts.
std::string LocalMessage(Common::MessageId message, const std::vector<std::string>& arguments = {});

// Logs "<message>\nTry to run command: <command>", runs the command through the shell capturing
// its standard output, logs "Ret: <status>\nOutput: <output>" and returns the exit status (-1
// when it did not start). Put " 2>&1" into the command for its error stream.
int RunLogged(const std::string& command, const std::string& message);
// Logs "Launching '<command>'." and starts the command with its output on a stream (close it
// with Common::PClose); null, logged at error level, when it cannot be started.
FILE* PopenLogged(const std::string& command);
// The longest output of one tool that the kernel-module steps keep, search and log: its head.
inline constexpr size_t kToolOutputLimit = 4 * 1024 * 1024;
// Appends COUNT bytes of a tool's output to OUTPUT as long as OUTPUT holds less than
// kToolOutputLimit; what lies past the limit is dropped.
void AppendToolOutput(std::string& output, const char* bytes, size_t count);
// Reads the stream to its end and returns its first kToolOutputLimit bytes. The rest is read
// and dropped, so the writer is never stopped half way and its exit status stays its own.
std::string ReadWholeStream(FILE* stream);

// True when the module table has a module whose name begins with NAME; its use count goes to
// USECOUNT when given. False without a log line when the table cannot be read.
bool GetModuleInfo(const std::string& name, uint32_t* usecount = nullptr);
// Unloads the module with "/sbin/rmmod" (up to 5 attempts) unless it is in use. True when it is
// not loaded (any more).
bool RmModIfNotInUse(const std::string& name);
// Unloads the snapshot module "blinkio26" (up to 5 attempts), first sending SIGNAL to every
// process that lsof reports holding the snapshot device. True when it is not loaded (any more).
bool DoRmModBlinkio(int signal);
// After a failed install: loads the module again with modprobe, from whatever version the
// module tree still holds, unless it is loaded; a failure is a warning of the setup log.
void ReloadModule(const std::string& name);
// Unloads an old "kestbd26" module. REMAINS tells whether it stays loaded. With a use count other
// than 0: true and REMAINS when SKIPPINGALLOWED, else a FatalError naming the mount points.
// False when rmmod of the idle module failed.
bool UnloadKestbdModule(bool skippingAllowed, bool& remains);
// Rebuilds the module index ("depmod -a", output discarded) and logs "Launched ...". Returns
// system()'s status.
int RunDepmod();
// True when the kernel can load the module ("modprobe -n"); false for every module once
// "depmod -a" failed in this process.
bool CheckModuleLoadable(const std::string& module);
// Bit 0 of the flags the loaded snapshot module reports through SNAPCTL_STATE; false when the
// device cannot be opened or the request fails.
bool IsBlinkIOMatchesKernel();
// Labels the module file with "modules_object_t" when SELinux is active; reports nothing.
void SetSelinuxModuleContext(const std::string& path);
// Appends ":/sbin:/usr/sbin" to PATH (or sets "/sbin:/usr/sbin:/bin:/usr/bin" without one).
void ExtendPath();

// True when the release names a Red Hat family kernel (".el8", ".el7.", ".el6.", ".el5").
bool IsRhelRelease(const std::string& text);
// The release up to the first "." after the first "-" ("3.10.0-514.21.2.el7" -> "3.10.0-514");
// empty when either is missing.
std::string BaseRelease(const std::string& release);
// (The os-release values, IsAlmaLinux9Early among them, are OsRelease's: setup/os_release.h.)
// False when a Red Hat family release of the table runs a kernel other than the one it ships;
// true otherwise (unknown systems included).
bool IsStandardKernelForOs();

// Appends the lines of the installer data member (a kernel list) to LIST: each cut at its first
// newline and carriage return, empty lines kept, lines over 4095 bytes split. A member that
// cannot be extracted is logged and appends nothing; the extracted copy is always removed.
void ReadResourceLines(std::vector<std::string>& list, const std::string& member);
// The extraction ReadResourceLines uses (ExtractDataFile of the installer data until a test
// sets another; null sets it back): copies MEMBER into DIRECTORY and returns the new file's
// path; raises the installer's FatalError (NoResourceError for a member the data lacks).
using DataFileExtractor = std::string (*)(const std::string& directory, const std::string& member);
void SetDataFileExtractor(DataFileExtractor extractor);

// Logs the error and shows its text in an error box with the button "OK".
void ShowErrorMessage(const Common::Error& error);
