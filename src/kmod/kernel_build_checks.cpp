/*
 * Probes whether a module can be compiled for the running kernel, and names and installs the
 * package holding its headers. CheckKernelBuildPrerequisites runs the compiler probe and then the
 * tool probes, stopping at the first error; the probes only return a Common::Error and leave
 * showing it to their caller. The package name follows from the distribution flags and, on YUM
 * systems, from what rpm says about the kernel's own files. install_kernel_headers hands that name
 * to the functions registered with SetRequiredPackageInstallers, so on a YUM or APT system the
 * registration must come first. Those function pointers are shared state and are read and written
 * under a mutex.
 */
#include "kmod/kernel_build_checks.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/catalogue.h"
#include "core/command.h"
#include "kmod/kernel_module_utils.h"
#include "kmod/system_facts.h"
#include "setup/command_line_options.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"
#include "setup/text_ui.h"

namespace {

// Packed one byte per part: 2, 6, 8 gives 0x20608. The test against it is a strict "greater than",
// so 2.6.9 (0x20609) is the first version accepted.
constexpr int kVersion2_6_8 = 0x20608;
constexpr char kTestSource[] = "int test_fun(void){};\n";

// An error of the build checks: the catalogue text with its narrow arguments.
Common::Error CheckError(Common::MessageId message, const std::vector<std::string>& arguments,
                         Common::ErrorLocation location) {
    const std::u16string text = FormatMessageNarrow(message, arguments);
    // The location is a parameter so that the error carries the place of the failed check and not
    // of this helper.
    return Common::Error(kKernelModuleError, text.c_str(), location);
}

std::mutex& InstallersMutex() {
    static std::mutex mutex;
    return mutex;
}

// Starts with null members. The reference is to the shared object itself, so callers hold
// InstallersMutex while they use it.
RequiredPackageInstallers& CurrentInstallers() {
    static RequiredPackageInstallers installers;
    return installers;
}

// The build directory of the running kernel, or its error.
Common::Error check_build_dir(std::string& directory) {
    // Filled in before the test, because the error text needs the path too. stat follows links: a
    // "build" link counts when its target is a directory, and a dangling one gives the error.
    directory = "/lib/modules/" + Kmod::KernelRelease() + "/build";
    struct stat info;
    if (stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Common::Error();
    return CheckError(Common::Msg::KmodKernelSourcesMissing,
                      {directory, GetSupportAddresses().kernelSources}, ERROR_LOCATION());
}

// Shows the error, logs the missing package and closes the window; false for the caller.
bool PrerequisiteMissing(const Common::Error& error, const char* package) {
    // The waiting window goes first, so that the error box is not opened on top of it.
    CloseInfoWindow();
    ShowErrorMessage(error);
    SetupLog::Error("Required package '%s' missed", package);
    return false;
}

}  // namespace

void check_kernel_version() {
    if (Kmod::KernelVersionCode() > kVersion2_6_8) return;
    FatalError error;
    const std::string text = LocalMessage(Common::Msg::KmodKernelTooOld, {Kmod::KernelRelease()});
    // The text is passed through "%s" so that a percent sign in it is not taken as a format.
    error.Format("%s", text.c_str());
    throw error;
}

bool CheckKernelBuildPrerequisites() {
    SetupLog::Info("Checking required packages for installing Kernel Modules");
    ShowInfoWindow(50, 5, nullptr, "%s", LocalMessage(Common::Msg::KmodGccCheckWait).c_str());
    Common::Error error = check_gcc();
    if (!error.IsSuccess()) return PrerequisiteMissing(error, "gcc");
    CloseInfoWindow();
    ShowInfoWindow(50, 5, nullptr, "%s", LocalMessage(Common::Msg::KmodPackagesCheckWait).c_str());
    // The first failing tool ends the check; PrerequisiteMissing has then already closed the
    // window, so every return leaves none open.
    for (const char* package : {"make", "perl"}) {
        error = check_package(package);
        if (!error.IsSuccess()) return PrerequisiteMissing(error, package);
    }
    CloseInfoWindow();
    SetupLog::Info("All required packages checked");
    return true;
}

Common::Error check_gcc() {
    // The option skips the headers test as well as the compile, but not the "make" and "perl"
    // tests, which do not look at it.
    if (Options::SkipPrereqCheck != 0) return Common::Error();
    std::string buildDirectory;
    // Tested before the compile, so that missing kernel sources get their own message instead of a
    // compiler failure.
    Common::Error error = check_build_dir(buildDirectory);
    if (!error.IsSuccess()) return error;

    // A writable array and not a literal, because the call puts the real name in place of the X's
    // and the paths below are built from it.
    char directory[] = "/tmp/agentsetup.XXXXXX";
    if (Common::MakeTempDirectory(directory) == nullptr)
        return CheckError(Common::Msg::KmodTempDirFailed, {directory, std::strerror(errno)},
                          ERROR_LOCATION());
    const std::string source = std::string(directory) + "/test.c";
    const std::string object = std::string(directory) + "/test.o";
    const std::string log = std::string(directory) + "/test.log";
    FILE* stream = std::fopen(source.c_str(), "we");
    if (stream == nullptr)
        return CheckError(Common::Msg::KmodTempFileFailed, {source, std::strerror(errno)},
                          ERROR_LOCATION());
    std::fputs(kTestSource, stream);
    // Closing flushes the source text; gcc would otherwise find an empty file.
    std::fclose(stream);

    // The headers' directory comes from the kernel's release text: every path is one word.
    const std::string command =
        "gcc -c -I" + Common::QuoteShellArgument(buildDirectory + "/include") +
        " -DMODULE -D__KERNEL__ " + Common::QuoteShellArgument(source) + " -o " +
        Common::QuoteShellArgument(object) + " >>" + Common::QuoteShellArgument(log) + " 2>&1";
    // The log opens with the command itself, and gcc's output is appended by ">>"; a plain ">"
    // would wipe that line. A log that cannot be opened here does not stop the check.
    if (FILE* logStream = std::fopen(log.c_str(), "we")) {
        std::fprintf(logStream, "%s\n", command.c_str());
        std::fclose(logStream);
    }
    // The result is a wait status, not an exit code: -1 means no child could be started, and the
    // shell's exit code 127 means it did not find gcc.
    const int status = std::system(command.c_str());
    if (status == -1)
        return CheckError(Common::Msg::KmodGccRunFailed, {std::strerror(errno)}, ERROR_LOCATION());
    // Only a normal exit with 0 is a compiled module: a compiler ended by a signal failed too.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return CheckError(Common::Msg::KmodGccNotInstalled, {}, ERROR_LOCATION());
    // Must follow the 127 test, since 127 is nonzero too and would be reported as a failed
    // compile. The message names the log, so the files stay on this path.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return CheckError(Common::Msg::KmodTestModuleFailed, {log}, ERROR_LOCATION());
    // rmdir removes only an empty directory, so the three files go first. The results are ignored:
    // a leftover does not change the answer.
    unlink(source.c_str());
    unlink(log.c_str());
    unlink(object.c_str());
    rmdir(directory);
    return Common::Error();
}

Common::Error check_package(const std::string& name) {
    // The name enters the command as it stands, so it must be one plain program name.
    if (Common::RunAndWait(name + " --version") != 0)
        return CheckError(Common::Msg::KmodPackageNotInstalled, {name}, ERROR_LOCATION());
    return Common::Error();
}

std::string get_kernel_headers_package() {
    if (Kmod::HasDistroFlag(LV_USE_YUM_INSTALL)) return get_kernel_headers_rpm();
    if (!Kmod::HasDistroFlag(LV_USE_APT_INSTALL)) return std::string();
    const std::string release = Kmod::KernelRelease();
    // Both conditions count: a Proxmox host running a kernel without "-pve" still gets
    // linux-headers. Release "6.5.11-7-pve" gives "proxmox-headers-6.5.11-7-pve".
    const bool proxmox = Kmod::HasDistroFlag(LV_PROXMOX_VIRTUAL_ENVIRONMENT) &&
                         release.find("-pve") != std::string::npos;
    return std::string(proxmox ? "proxmox-headers" : "linux-headers") + "-" + release;
}

std::string get_kernel_headers_rpm() {
    // The answer is refined step by step, so each early return already holds a usable name.
    std::string answer = "kernel-devel";
    const std::string release = Kmod::KernelRelease();
    if (release.empty()) {
        SetupLog::Info("get_kernel_headers_rpm: Kernel version is empty, return %s",
                       answer.c_str());
        return answer;
    }
    answer += "-" + release;
    const std::string path = "/lib/modules/" + release + "/kernel/kernel";
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        SetupLog::Info("get_kernel_headers_rpm: No %s, return %s", path.c_str(), answer.c_str());
        return answer;
    }
    // The format has no line end, which the reading below relies on. Errors of rpm are discarded,
    // so they cannot be taken for a name.
    const std::string command =
        "rpm -q --qf %{NAME} -f  " + Common::QuoteShellArgument(path) + "  2>/dev/null";
    std::string name;
    if (FILE* stream = Common::POpen(command)) {
        char line[1024];
        // The query format prints the bare name: an output with a line end or a second line is
        // not one owner's name.
        if (std::fgets(line, sizeof line, stream) != nullptr && std::feof(stream) != 0 &&
            std::strchr(line, '\n') == nullptr)
            name = line;
        SetupLog::Info("get_kernel_headers_rpm:POpen(%s) success, kernelPackageName '%s'",
                       command.c_str(), name.c_str());
        Common::PClose(stream);
    }
    if (!name.empty()) {
        // Every kernel flavour (kernel-rt, kernel-64k, kernel-debug, kernel-uek, ...) splits
        // into "-core" and "-modules-core" packages, while its headers are "<flavour>-devel".
        std::string mapped = name;
        // The longer suffix comes first because "-modules-core" also ends in "-core":
        // "kernel-rt-modules-core" must become "kernel-rt", not "kernel-rt-modules". The size test
        // keeps the subtraction from wrapping and the result from being empty.
        for (const char* suffix : {"-modules-core", "-core"}) {
            const size_t length = std::strlen(suffix);
            if (mapped.size() > length &&
                mapped.compare(mapped.size() - length, length, suffix) == 0) {
                mapped.resize(mapped.size() - length);
                break;
            }
        }
        answer = mapped + "-devel-" + release;
    }
    SetupLog::Info("get_kernel_headers_rpm:kernelPackageName(%s), return %s", name.c_str(),
                   answer.c_str());
    return answer;
}

void SetRequiredPackageInstallers(const RequiredPackageInstallers& installers) {
    std::lock_guard<std::mutex> guard(InstallersMutex());
    // Replaces the whole set, so a member left null in the argument drops the earlier function.
    CurrentInstallers() = installers;
}

bool install_kernel_headers() {
    RequiredPackageInstallers installers;
    {
        // Copied under the lock and called without it: an installer may run long, and one that
        // registered installers itself would otherwise deadlock.
        std::lock_guard<std::mutex> guard(InstallersMutex());
        installers = CurrentInstallers();
    }
    const std::string package = get_kernel_headers_package();
    ShowInfoWindow(50, 4, nullptr, "%s",
                   LocalMessage(Common::Msg::KmodInstallingPackage, {package}).c_str());
    struct Method {
        uint32_t flag;
        bool (*install)(const std::string&);
        bool (*consent)();
        Common::MessageId failure;
    };
    const Method methods[] = {
        {LV_USE_YUM_INSTALL, installers.installYum, installers.yumConsentGiven,
         Common::Msg::KmodYumInstallFailed},
        {LV_USE_APT_INSTALL, installers.installApt, installers.aptConsentGiven,
         Common::Msg::KmodAptInstallFailed}};
    for (const Method& method : methods) {
        // With neither flag the loop does nothing and the answer is true; with both, each method
        // must succeed.
        if (!Kmod::HasDistroFlag(method.flag)) continue;
        if (method.install != nullptr && method.install(package)) continue;
        CloseInfoWindow();
        if (method.consent != nullptr && method.consent()) {
            const std::u16string text = FormatMessageNarrow(method.failure, {package});
            ShowErrorMessage(
                Common::Error(kKernelModuleSecureBootError, text.c_str(), ERROR_LOCATION()));
        }
        SetupLog::Error("Failed to install the %s", package.c_str());
        return false;
    }
    CloseInfoWindow();
    return true;
}
