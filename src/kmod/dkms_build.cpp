/*
 * Builds and installs kernel modules by running dkms through a shell and judging the result
 * largely by phrases in its output. install_kernel_module repeats "dkms install" and answers each
 * known complaint with a remedy: cleaning up an earlier build, compiling through compileModule or
 * loading the source tarball. Flags keep a remedy from being applied twice, which is what ends the
 * loop. The dkms build and install commands share the options made by
 * getPreparedSuseKernelSourcePath, and LANG=C keeps the searched phrases in English. Two further
 * functions explain a failed build and decide whether Fsguard is built.
 */
#include "kmod/dkms_build.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/catalogue.h"
#include "core/child_groups.h"
#include "core/command.h"
#include "core/placeholders.h"
#include "core/process.h"
#include "core/text_conversion.h"
#include "files/file_utils.h"
#include "files/posix_dir.h"
#include "kmod/kernel_interfaces.h"
#include "kmod/kernel_module_utils.h"
#include "kmod/system_facts.h"
#include "kmod/weak_modules.h"
#include "setup/command_line_options.h"
#include "setup/install_paths.h"
#include "setup/progress.h"
#include "setup/resource_extraction.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

// The one name that RemoveLoadedModule takes out of the kernel by its own routine instead of the
// plain "if not in use" removal.
constexpr char kSnapshotSet[] = "blinkio26";
// The build time that stands for 100 percent at rate 100: after 75,000 ms the bar is at 75000 *
// 100 / 150000 = 50.
constexpr int64_t kTypicalBuildMs = 150000;

// A phrase of the build output and the time at which it turns up in the reference build. Set
// against the time it took here, it tells how fast this machine is.
struct Milestone {
    const char* text;
    int64_t referenceMs;
};
// Listed in the order of their appearance: compileModule looks for one entry at a time and moves
// on only once it is found, so an entry out of place would hold back the later ones.
constexpr Milestone kMilestones[] = {{"make oldconfig", 4046},
                                     {"make dep", 26035},
                                     {"cleaning build area", 128488},
                                     {"cleaning kernel tree", 143665},
                                     {"Build Completed", 149777}};

bool Exists(const std::string& path) {
    struct stat info;
    // stat follows links, so a link whose target is gone counts as missing.
    return stat(path.c_str(), &info) == 0;
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// An error of the DKMS steps from a catalogue text with narrow arguments.
Common::Error DkmsError(Common::MessageId message, const std::vector<std::string>& arguments,
                        Common::ErrorLocation location) {
    const std::u16string text = FormatMessageNarrow(message, arguments);
    return Common::Error(kKernelModuleError, text.c_str(), location);
}

// Runs a dkms or removal command and gives back its output (up to kToolOutputLimit, which is
// searched and logged) and exit status. False when it could not be started.
bool RunDkmsCommand(const std::string& command, std::string& output, int& status) {
    FILE* stream = PopenLogged(command);
    if (stream == nullptr) return false;
    // Read first, then wait: a child with more output than the pipe can hold ends only when
    // somebody reads it.
    output = ReadWholeStream(stream);
    status = Common::PClose(stream);
    SetupLog::Info("%s", output.c_str());
    // True says only that the command ran; a failure of dkms itself is found in status and output.
    return true;
}

bool RemoveLoadedModule(const std::string& name) {
    // SIGKILL is tried only when the attempt with SIGTERM has failed, as || stops at the first
    // success.
    if (name == kSnapshotSet) return DoRmModBlinkio(SIGTERM) || DoRmModBlinkio(SIGKILL);
    return RmModIfNotInUse(name);
}

// The map the build needs to resolve kernel symbols, on Debian 11 kernels; only a warning when
// none is found.
void CheckSystemMap(const std::string& release) {
    // When the kernel offers its own symbol list, no map file is looked for.
    if (Exists(KernelInterfaces::GetPaths().kallsyms)) {
        SetupLog::Info("Debian: %s exists - OK!", KernelInterfaces::GetPaths().kallsyms.c_str());
        return;
    }
    struct stat info;
    // A map of 1000 bytes or less does not count, and the search goes on to the stored maps.
    if (stat(("/boot/System.map-" + release).c_str(), &info) == 0 && info.st_size > 1000) return;
    bool found = false;
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    std::u16string configPath;
    Common::Utf8ToUtf16(configPath, ("/boot/config-" + release).c_str());
    // Stored maps are named by release and by the MD5 of the kernel's config file, so a map
    // matches this very configuration and not merely a kernel with the same release text.
    std::unique_ptr<i_file> config(current ? current->OpenI(configPath.c_str(), true) : nullptr);
    unsigned char digest[16];
    if (config && !config->Bad() &&
        FileUtils::CalcMD5File(config.get(), digest, 131072).IsSuccess()) {
        char hex[33];
        // Each round writes two digits and a terminator, which the next round overwrites. The last
        // terminator lands in hex[32], hence the 33 bytes.
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        const std::string stored =
            "/usr/lib/Veltrano/BlinkIOFiles/SystemMaps/System.map-" + release + "-" + hex;
        SetupLog::Info("Cheking if %s exists..", stored.c_str());
        if (Exists(stored)) {
            SetupLog::Info("OK!");
            found = true;
        } else {
            SetupLog::Info("No valid System.map found for the running kernel. Build will most "
                           "probably fail.");
        }
    }
    if (found) return;
    SetupLog::Warning("Cannot find valid System.map file required for modules build. Build can fail");
    ShowWarning(LocalMessage(Common::Msg::KmodSystemMapMissing, {GetSupportAddresses().systemMap})
                    .c_str(),
                MessageToLocal(Common::Msg::NewtOkButton));
}

// Milliseconds since START.
int64_t ElapsedMs(const timeval& start) {
    timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2000 - 800
    // = 1200 ms. The wall clock can be set back during a build, making the whole result negative;
    // compileModule therefore raises it to at least 1 before dividing by it.
    return (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
           (static_cast<int64_t>(now.tv_usec) - start.tv_usec) / 1000;
}

// Reads what the pipe holds into OUTPUT (up to kToolOutputLimit; all of it is logged raw).
// False at its end or on an error.
bool ReadBuildOutput(int fd, std::string& output) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // An interrupted read returns true with nothing added, so the caller simply tries again; 0
    // bytes means that the writers have closed the pipe.
    if (n <= 0) return n < 0 && errno == EINTR;
    SetupLog::WriteRaw(SetupLog::kInfo, buffer, static_cast<size_t>(n));
    AppendToolOutput(output, buffer, static_cast<size_t>(n));
    return true;
}

// NAME and VERSION as the words of a dkms command line ("-m <name> -v <version>").
std::string SetWords(const std::string& name, const std::string& version) {
    return "-m " + Common::QuoteShellArgument(name) + " -v " + Common::QuoteShellArgument(version);
}

}  // namespace

// Appends the dkms options that the distribution flags ask for. Each one ends in a space, so they
// can be strung together and put into a command as they are. False means that no usable kernel
// source directory was found and that the user has already been told, so callers must not report
// it again.
bool getPreparedSuseKernelSourcePath(std::string& extra) {
    const std::string release = Kmod::KernelRelease();
    if (Kmod::HasDistroFlag(LV_CONFIG_FROM_BOOT) && !release.empty()) {
        // The config of the running release wins over the general one; when neither exists, no
        // --config is passed.
        for (const std::string& config : {"/boot/config-" + release, std::string("/boot/vmlinuz.config")}) {
            if (Exists(config)) {
                extra += "--config " + Common::QuoteShellArgument(config) + " ";
                break;
            }
        }
    }
    if (Kmod::HasDistroFlag(LV_DKMS_NO_CLEAN_KERNEL)) extra += "--no-clean-kernel ";
    // Only distributions with this flag need the source directory spelled out; for the others the
    // options are complete here.
    if (!Kmod::HasDistroFlag(LV_KERNEL_SRC_IN_SOURCE)) return true;

    if (release.empty()) {
        ShowErrorMessage(
            Common::Error(kKernelModuleError, "System call uname failed", ERROR_LOCATION()));
        return false;
    }
    const std::string base = "/lib/modules/" + release;
    // The trailing slash makes even lstat follow a link named "build", so a link without its
    // target counts as missing.
    const std::string build = base + "/build/";
    std::string sources;
    struct stat info;
    if (lstat(build.c_str(), &info) == 0) {
        SetupLog::Info("kernel sources: in '%s'", build.c_str());
        const std::string symvers = build + "Module.symvers";
        const std::string autoconf = build + "include/generated/autoconf.h";
        // The build directory is taken only if it has been prepared: Module.symvers holds the
        // versions of the exported symbols, autoconf.h the generated configuration, and a module
        // build needs both.
        if (Exists(symvers) && Exists(autoconf)) {
            SetupLog::Info("kernel sources: '%s' is accessed", symvers.c_str());
            SetupLog::Info("kernel sources: '%s' is accessed", autoconf.c_str());
            SetupLog::Info("Use kernel sources dir as '%s'", build.c_str());
            sources = build;
        }
    }
    if (sources.empty()) {
        // Second choice: the source tree. Module.symvers is expected in the build directory and is
        // linked into the source tree, because --kernelsourcedir will point dkms there.
        sources = base + "/source/";
        if (lstat(sources.c_str(), &info) != 0) {
            SetupLog::Error("Cannot get kernel sources: lstat failed on '%s'", sources.c_str());
            ShowErrorMessage(DkmsError(Common::Msg::KmodKernelSourcesMissing,
                                       {sources, GetSupportAddresses().kernelSources},
                                       ERROR_LOCATION()));
            return false;
        }
        const std::string symvers = base + "/build/Module.symvers";
        if (!Exists(symvers)) {
            SetupLog::Error("Cannot get kernel sources: '%s' not accessed", symvers.c_str());
            ShowErrorMessage(
                DkmsError(Common::Msg::KmodSymversMissing, {symvers}, ERROR_LOCATION()));
            return false;
        }
        const std::string link = base + "/source/Module.symvers";
        // EEXIST counts as done: this function runs again in each round of the install loop and in
        // compileModule, so an earlier call may have made the link.
        if (symlink(symvers.c_str(), link.c_str()) != 0 && errno != EEXIST) {
            const std::string text = Common::SubstitutePlaceholders("Can't make {0} symlink to {1}",
                                                                    {link, symvers});
            ShowErrorMessage(Common::Error(kKernelModuleError, text.c_str(), ERROR_LOCATION()));
            return false;
        }
    }
    extra += "--kernelsourcedir " + Common::QuoteShellArgument(sources) + " ";
    return true;
}

// Runs "dkms build" behind a progress bar. dkms reports no percentage, so the bar is estimated
// from the elapsed time and corrected whenever a milestone phrase shows how fast this machine
// really is. The loop ends when the child has been reaped, not when its output ends.
bool compileModule(const char* name, const char* version) {
    timeval start;
    gettimeofday(&start, nullptr);
    std::string extra;
    if (!getPreparedSuseKernelSourcePath(extra)) return false;
    const std::string command =
        "LANG=C /usr/sbin/dkms build " + SetWords(name, version) + " " + extra;
    int32_t readEnd = -1;
    Common::LinuxProcess child;
    child.SetCommandLine(command);
    child.AddPipe(1, &readEnd, Common::kPipeOutput);
    // Both streams end up in one text, so a phrase is found whichever of them dkms writes it to.
    child.SetStderrToStdout(true);
    // The loop below reaps the child itself, between updates of the bar.
    child.SetMustWait(false);
    SetupLog::Info("Launching '%s'.", command.c_str());
    const pid_t pid = child.Start();
    if (pid < 0) {
        ShowErrorMessage(
            DkmsError(Common::Msg::KmodPipeFailed, {std::strerror(errno)}, ERROR_LOCATION()));
        return false;
    }
    ProgressWindow* window =
        OpenProgressWindow(MessageToLocal(Common::Msg::KmodCompilingTitle),
                           LocalMessage(Common::Msg::KmodCompilingText, {name}).c_str());
    // Speed in percent of the reference build. Until the first milestone the machine is assumed to
    // be twice as fast, so 15,000 ms show as 15000 * 200 / 150000 = 20 percent.
    int64_t rate = 200;
    size_t milestone = 0;
    // Below 0, so that the first estimate is drawn even when it is 0 percent.
    int32_t shown = -1;
    std::string output;
    // The output's size when a milestone was last looked for in vain: it is looked for again
    // only in a text that has grown since.
    size_t searched = std::string::npos;
    bool open = true;
    int status = 0;
    for (;;) {
        const pid_t reaped = Common::ReapChild(pid, &status, WNOHANG);
        // An error other than an interrupted wait also ends the loop, since no exit of the child
        // would be seen after it.
        if (reaped == pid || (reaped < 0 && errno != EINTR)) break;
        if (open) {
            pollfd entry{readEnd, POLLIN, 0};
            // Waits for at most a second, so the bar moves with the clock even while the build
            // prints nothing.
            if (poll(&entry, 1, 1000) > 0) open = ReadBuildOutput(readEnd, output);
        } else {
            // The output has ended but the shell has not: wait for it without spinning.
            poll(nullptr, 0, 100);
        }
        // A milestone within the first millisecond counts one.
        const int64_t elapsed = std::max<int64_t>(ElapsedMs(start), 1);
        if (milestone < std::size(kMilestones) && output.size() != searched) {
            if (Contains(output, kMilestones[milestone].text)) {
                // "make oldconfig" seen after 8092 ms gives 4046 * 100 / 8092 = 50, half the
                // reference speed.
                rate = kMilestones[milestone].referenceMs * 100 / elapsed;
                ++milestone;
            } else {
                searched = output.size();
            }
        }
        const int32_t percent =
            static_cast<int32_t>(std::min<int64_t>(elapsed * rate / kTypicalBuildMs, 100));
        // The bar does not move back. In the example above the old rate had brought it to 10
        // percent and the new one computes 2, so it rests until the estimate reaches 11, at 33,000
        // ms.
        if (percent > shown) {
            shown = percent;
            SetupLog::Debug("Build progress %d%%", percent);
            UpdateProgressWindow(window, percent);
        }
    }
    // The child may have written its last lines between the final read and its exit. They are
    // fetched before the pipe is closed, because the phrases that decide the result usually come
    // last.
    while (open && ReadBuildOutput(readEnd, output)) {
    }
    Common::SafeClose(readEnd);
    // The process has been reaped in the loop, so its number may already belong to another one;
    // child must not act on it any more.
    child.ClearPid();
    CloseProgressWindow(window);
    if (WIFSIGNALED(status)) {
        SetupLog::Warning("received signal %i.", WTERMSIG(status));
        return false;
    }
    // These phrases outrank the exit status: a build that was already there serves as well as a
    // new one, whatever dkms returns for it.
    if (Contains(output, "DKMS: Build Completed.") ||
        Contains(output, "This module/version has already been built on"))
        return true;
    SetupLog::Warning("exited with status %i.", WEXITSTATUS(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Installs one module by repeating "dkms install" until it succeeds or a complaint has no remedy
// left. True is also returned for a kernel without loadable modules; on false, a module that was
// loaded at the start has been asked back into the kernel.
bool install_kernel_module(const char* nameText, const char* versionText) {
    const std::string name = nameText;
    const std::string version = versionText;
    const std::string release = Kmod::KernelRelease();
    SetupLog::Info("Installing Kernel Module %s %s", name.c_str(), version.c_str());

    const std::string table = KernelInterfaces::GetPaths().modules;
    bool modulesSupported = false;
    if (FILE* stream = std::fopen(table.c_str(), "re")) {
        char line[1023] = {};
        // One line in the module table is proof enough. An empty table and one that cannot be
        // opened both count as no module support.
        modulesSupported = std::fgets(line, sizeof line, stream) != nullptr && line[0] != '\0';
        std::fclose(stream);
        if (!modulesSupported)
            SetupLog::Info("%s is empty. Kernel doesnt have modules support.", table.c_str());
    } else {
        SetupLog::Info("Cannot open %s. kernel doesnt have modules support.", table.c_str());
    }
    if (!modulesSupported) {
        SetupLog::Info("kernel %s has no modules support. Supporse that %s module is compiled-in",
                       release.c_str(), name.c_str());
        // Success, because on such a kernel the module is taken to be part of the kernel itself
        // and there is nothing to install.
        return true;
    }

    // Stays up during the whole loop, which is left by break or by its condition and not by
    // return, so CloseInfoWindow is reached on every outcome.
    ShowInfoWindow(50, 5, MessageToLocal(Common::Msg::KmodInstallingTitle), "%s",
                   LocalMessage(Common::Msg::KmodInstallingWait, {name}).c_str());
    const Common::Error generalFailure = DkmsError(
        Common::Msg::KmodGeneralFailure, {GetSupportAddresses().support}, ERROR_LOCATION());
    const Common::Error buildFailure =
        DkmsError(Common::Msg::KmodBuildFailure, {name, version}, ERROR_LOCATION());
    const Common::Error installFailure =
        DkmsError(Common::Msg::KmodInstallFailure, {}, ERROR_LOCATION());

    // Asked before the loop, whose first step takes the module out of the kernel; afterwards the
    // answer would be lost.
    const bool loadedBefore = GetModuleInfo(name);
    // An example of three rounds: "already installed" leads to an uninstall, "DKMS tree does not
    // contain" to loading the tarball, and the third "dkms install" exits with 0. A complaint
    // whose flag is already set is not remedied again.
    bool cleaned = false, tarballTried = false, headersHandled = false;
    std::optional<Common::Error> failure;  // set: the call fails (an empty error: no report)
    bool succeeded = false;
    while (!succeeded && !failure) {
        // A module that cannot be unloaded is no reason to stop: the user is warned and the
        // installation goes on.
        if (!RemoveLoadedModule(name)) {
            SetupLog::Warning("Failed to remove the previous version of the kernel module '%s' "
                              "from the kernel",
                              name.c_str());
            ShowWarning(LocalMessage(Common::Msg::KmodRemovePreviousFailed, {name}).c_str(),
                        MessageToLocal(Common::Msg::NewtOkButton));
        }
        if (Kmod::HasDistroFlag(LV_DEBIAN11_LINUX)) CheckSystemMap(release);
        std::string extra;
        if (!getPreparedSuseKernelSourcePath(extra)) {
            // The empty error marks a failure whose message has been shown already, so that the
            // end of this function does not show a second one.
            failure = Common::Error();
            break;
        }
        std::string output;
        int status = 0;
        if (!RunDkmsCommand("LANG=C /usr/sbin/dkms install " + SetWords(name, version) + " " +
                                extra + " 2>&1",
                            output, status)) {
            failure = generalFailure;
            break;
        }
        std::string cleanup;
        int cleanupStatus = 0;
        // Comes before the test of the exit status, so that an already installed copy is not
        // accepted in the first round even with status 0. It is uninstalled once and the install
        // repeated; if the phrase comes back, the checks further down decide.
        if (Contains(output, "already installed at version") && !cleaned) {
            if (!RunDkmsCommand("LANG=C /usr/sbin/dkms uninstall " + SetWords(name, version) +
                                    " 2>&1",
                                cleanup, cleanupStatus))
                failure = generalFailure;
            cleaned = true;
            // If the cleanup could not be started, failure is set and the loop condition ends the
            // loop here instead of running another round.
            continue;
        }
        // A build left over from before would be installed as it is. Its directory for the running
        // release, such as <name>/<version>/5.10.0-8-amd64 below /var/lib/dkms, is removed so that
        // dkms builds afresh.
        if (!Contains(output, "already installed at version") &&
            Contains(output, "This module/version has already been built") && !cleaned) {
            if (!RunDkmsCommand("rm -rf " +
                                    Common::QuoteShellArgument("/var/lib/dkms/" + name + "/" +
                                                               version + "/" + release) +
                                    " 2>&1",
                                cleanup, cleanupStatus))
                failure = generalFailure;
            cleaned = true;
            continue;
        }
        // dkms misses the kernel's headers or sources. The user chooses whether a build is tried
        // here or skipped.
        if (Contains(output, "Could not locate") ||
            (Contains(output, "Your kernel headers for kernel") &&
             Contains(output, "cannot be found"))) {
            // The complaint has come back after the question was answered, so neither the build
            // nor skipping it helped.
            if (headersHandled) {
                failure = generalFailure;
                break;
            }
            const bool manual = Kmod::HasDistroFlag(LV_MANUAL);
            if (manual) headersHandled = true;
            const std::string question =
                LocalMessage(manual ? Common::Msg::KmodBuildImpossibleQuestion
                                    : Common::Msg::KmodNoPrecompiledQuestion,
                             {name});
            const std::string hint = LocalMessage(Common::Msg::KmodSkipHint,
                                                  {name, GetProductDir() + "/HOWTO.INSTALL"});
            const int answer = AskQuestion(MessageToLocal(Common::Msg::NewtMessageTitle), question.c_str(),
                                           hint.c_str(), nullptr,
                                           MessageToLocal(Common::Msg::KmodContinueButton),
                                           MessageToLocal(Common::Msg::ComplianceSkipButton), manual ? 1 : 0);
            // Answer 0 starts the build. Any other answer leaves it out and goes straight to
            // another round, in which the same complaint ends in the general failure.
            if (answer == 0 && !compileModule(name.c_str(), version.c_str())) {
                failure = buildFailure;
                break;
            }
            headersHandled = true;
            continue;
        }
        // Stands after the phrases that call for a remedy even on exit status 0 and before those
        // that only explain a failure.
        if (status == 0) {
            succeeded = true;
            break;
        }
        // dkms does not know the module's sources. They are loaded from the tarball once, and the
        // next "dkms install" shows whether that helped.
        if (Contains(output, "Could not find module source directory") ||
            Contains(output, "DKMS tree does not contain")) {
            if (tarballTried) {
                failure = generalFailure;
                break;
            }
            LoadDkmsTarball(name, version);
            tarballTried = true;
            continue;
        }
        // Exit status other than 0, yet dkms reports a finished install: its words are believed
        // over its status.
        if (Contains(output, "Install Completed"))
            succeeded = true;
        else
            failure = installFailure;
    }
    CloseInfoWindow();
    if (!succeeded) {
        // The loop has taken the module out of the kernel; without this a failed upgrade would
        // leave the system without the one that worked before. A module that was not loaded at the
        // start is left alone.
        if (loadedBefore) ReloadModule(name);
        if (failure && !failure->IsSuccess()) ShowErrorMessage(*failure);
        SetupLog::Error("Failed to install kernel module %s %s", name.c_str(), version.c_str());
        return false;
    }
    SetupLog::Info("Successfully installed kernel module %s %s", name.c_str(), version.c_str());
    return true;
}

// Looks in the build log for one cause that can be explained to the user: a compiler other than
// the one that built the kernel. The empty text means that no explanation was found, at whichever
// step the search ended.
std::string GetBuildErrorMessage(const char* name, const char* version) {
    const std::string log = std::string("/var/lib/dkms/") + name + "/" + version + "/build/make.log";
    if (!Exists(log)) {
        SetupLog::Info("%s does not exists\n", log.c_str());
        return std::string();
    }
    SetupLog::Info("Try to get error message from file: %s\n", log.c_str());
    std::string command;
    // The phrase is put between single quotes, so it must not contain one, and grep reads it as a
    // pattern. The output is cleared first, as both searches share one string.
    const auto grep = [&log, &command](const char* text, std::string& output) {
        command = std::string("LANG=C grep '") + text + "' " + Common::QuoteShellArgument(log) +
                  " 2>/dev/null";
        SetupLog::Info("Execute command: %s\n", command.c_str());
        output.clear();
        return Common::RunAndReadOutput(output, command) == 0 && Contains(output, text);
    };
    std::string output;
    if (!grep("the compiler differs from the one used to build the kernel", output))
        return std::string();
    constexpr char kBuiltBy[] = "The kernel was built by:";
    if (!grep(kBuiltBy, output)) return std::string();
    const std::string trimmed = Common::TrimSpaces(output);
    // The phrase has 24 characters and a space follows it, so 25 are cut off: "The kernel was
    // built by: gcc-10 (Debian)" leaves "gcc-10 (Debian)". The line must be trimmed beforehand, or
    // leading blanks would shift the cut.
    const std::string compiler =
        trimmed.size() > 25 ? Common::TrimSpaces(trimmed.substr(25)) : std::string();
    SetupLog::Info("Execute command: %s  and the output is %s\n", command.c_str(), compiler.c_str());
    const std::string gccCommand = "LANG=C gcc --version | grep gcc 2>/dev/null";
    std::string gcc;
    // The status of a pipeline is that of its last command, here grep, so it is not 0 when gcc is
    // absent or prints no line with its name. The version is only logged; the message names the
    // kernel's compiler.
    const int status = Common::RunAndReadOutput(gcc, gccCommand);
    SetupLog::Info("Execute command: %s  and the output is %s\n", gccCommand.c_str(), gcc.c_str());
    if (status != 0 || !Contains(gcc, "gcc")) return std::string();
    return LocalMessage(Common::Msg::KmodCompilerDiffers, {compiler});
}

bool IsFsguardBuildAllowed() {
    // A static local set by a lambda that is called at once: the decision is made and logged on
    // the first call, and later calls return the same answer. The options must therefore be parsed
    // before anyone asks.
    static const bool allowed = [] {
        // The order of the tests is the order of precedence: disabling beats forcing, and both
        // beat the experimental option and the script.
        if (Options::DisableFsguard != 0) {
            SetupLog::Info("Fsguard build disabled by disable-fsguard install option");
            return false;
        }
        if (Options::ForceFsguard != 0) {
            SetupLog::Info("Fsguard build forced by force-fsguard install option");
            return true;
        }
        // This option can only say yes. Without the distribution flag the question goes on to the
        // script, which may still allow the build.
        if (Options::AllowExperimentalFsguard != 0) {
            if (Kmod::HasDistroFlag(LV_TRY_TO_BUILD_FSGUARD)) {
                SetupLog::Info("Fsguard experimental mode build forced by def_config");
                return true;
            }
            SetupLog::Info("Fsguard build disabled by def_config - try external script");
        }
        // With no option deciding, the script's answer to "kstatus" settles it: true allows the
        // build, false forbids it.
        if (RunFileProtectorScript(kFileProtectorScript, {"kstatus"})) {
            SetupLog::Info("Fsguard build forced by %s", kFileProtectorScript);
            return true;
        }
        SetupLog::Info("Fsguard build disabled by %s", kFileProtectorScript);
        return false;
    }();
    return allowed;
}
