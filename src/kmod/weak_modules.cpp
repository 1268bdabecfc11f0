/*
 * Looks in the DKMS tree for a kernel module that is already built, so that nothing has to be
 * compiled. CheckPrecompiledModule reports whether there is a build for exactly the running
 * release; InstallViaWeakModules takes builds for related RHEL releases and has /sbin/weak-modules
 * link them in. Both load the tarball when the DKMS directory of the module version is not
 * accessible, and then go through the entries of that directory, comparing their names with the
 * kernel release. do_install_from_weak handles one such entry and judges the outcome by the link
 * it finds afterwards.
 */
#include "kmod/weak_modules.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "core/catalogue.h"
#include "core/command.h"
#include "kmod/kernel_module_utils.h"
#include "kmod/system_facts.h"
#include "setup/setup_log.h"
#include "setup/temp_files.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

constexpr char kWeakModulesScript[] = "/sbin/weak-modules";

// Ends in a slash so that callers can append an entry name: "m" and "1.0" give
// "/var/lib/dkms/m/1.0/".
std::string DkmsSetDirectory(const std::string& name, const std::string& version) {
    return "/var/lib/dkms/" + name + "/" + version + "/";
}

// Uses stat, which follows symbolic links, so a link whose target is gone counts as missing.
bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The entry names of a directory in directory order ("." and ".." included); false when it
// cannot be opened.
bool ListDirectory(const std::string& directory, std::vector<std::string>& names) {
    // unique_ptr does not call its deleter for a null pointer, so closedir is not reached when
    // opendir fails.
    std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(directory.c_str()), closedir);
    if (!stream) return false;
    while (const dirent* entry = readdir(stream.get())) names.emplace_back(entry->d_name);
    return true;
}

void WeakInstallFailed(const std::string& name, const std::string& version) {
    SetupLog::Error("Failed to install kernel module %s %s via Weak-Modules", name.c_str(),
                    version.c_str());
}

}  // namespace

// The whole archive path is quoted as one shell argument, name and version included. LANG=C keeps
// the messages of dkms untranslated in the log, and 2>&1 brings its errors there too.
bool LoadDkmsTarball(const std::string& name, const std::string& version) {
    FILE* stream = PopenLogged(
        "LANG=C /usr/sbin/dkms ldtarball --force --archive " +
        Common::QuoteShellArgument("/usr/lib/Veltrano/kernel_modules/" + name + "-" + version +
                                   "-all.tar.gz") +
        " 2>&1");
    if (stream == nullptr) return false;
    // The pipe is emptied before PClose waits for the command, which could otherwise block on a
    // full pipe or be ended by a closed one.
    const std::string output = ReadWholeStream(stream);
    SetupLog::Info("%s", output.c_str());
    return Common::PClose(stream) == 0;
}

bool CheckPrecompiledModule(const std::string& name, const std::string& version) {
    const std::string release = Kmod::KernelRelease();
    if (release.empty()) {
        SetupLog::Warning("Uname failed. Cannot continue.");
        return false;
    }
    const std::string directory = DkmsSetDirectory(name, version);
    // X_OK on a directory means that it can be searched. The tarball is loaded only when this
    // fails, and then its result decides.
    if (access(directory.c_str(), X_OK) != 0 && !LoadDkmsTarball(name, version)) {
        SetupLog::Warning("Cannot load tarball %s, %s, %s", release.c_str(), name.c_str(),
                          version.c_str());
        return false;
    }
    std::vector<std::string> entries;
    if (!ListDirectory(directory, entries)) {
        SetupLog::Warning("Cannot open %s", directory.c_str());
        return false;
    }
    for (const std::string& entry : entries) {
        // The match is exact: for a running 4.18.0-80.el8.x86_64 the entry 4.18.0-80.1.el8.x86_64
        // is skipped. "." and ".." also come by here and are logged as skipped.
        if (entry == release) {
            SetupLog::Info("Precompiled binary module '%s' for kernel '%s' found: '%s'",
                           name.c_str(), release.c_str(), entry.c_str());
            return true;
        }
        SetupLog::Info("Precompiled binary module '%s' for kernel '%s' skip: '%s'", name.c_str(),
                       release.c_str(), entry.c_str());
    }
    SetupLog::Info("Precompiled binary module '%s' for kernel '%s' not found", name.c_str(),
                   release.c_str());
    return false;
}

bool AskWeakModulesFallback() {
    // Without an executable script there is nothing to offer, so the user is not asked.
    if (access(kWeakModulesScript, X_OK) != 0) return false;
    return AskDelete(MessageToLocal(Common::Msg::KmodWeakModulesTitle),
                     MessageToLocal(Common::Msg::KmodWeakModulesQuestion),
                     1, false);
}

bool InstallViaWeakModules(const std::string& name, const std::string& version) {
    SetupLog::Info("Installing Kernel Module %s %s via Weak-Modules", name.c_str(),
                   version.c_str());
    UnameRecord system;
    if (!ReadUname(system)) {
        SetupLog::Warning("Uname failed. Cannot continue.");
        WeakInstallFailed(name, version);
        return false;
    }
    const std::string directory = DkmsSetDirectory(name, version);
    // Unlike in CheckPrecompiledModule, a failed load is only logged; whether the directory can be
    // listed decides next.
    if (access(directory.c_str(), X_OK) != 0 && !LoadDkmsTarball(name, version))
        SetupLog::Warning("Cannot load tarball %s %s", name.c_str(), version.c_str());
    std::vector<std::string> entries;
    if (!ListDirectory(directory, entries)) {
        SetupLog::Warning("Cannot open %s", directory.c_str());
        WeakInstallFailed(name, version);
        return false;
    }
    // From here to CloseInfoWindow the function leaves the loop by break and not by return, so the
    // window is closed after success and failure alike.
    ShowInfoWindow(50, 5,
                   MessageToLocal(Common::Msg::KmodWeakModulesTitle),
                   "%s", LocalMessage(Common::Msg::KmodWeakModulesWait, {name}).c_str());
    bool installed = false;
    for (const std::string& entry : entries) {
        // The running release gives the same answer for every entry: when it is not a RHEL
        // release, all are skipped and the user gets the "not installed" message.
        if (!IsRhelRelease(system.release) || !IsRhelRelease(entry)) continue;
        const std::string entryBase = BaseRelease(entry);
        const std::string runningBase = BaseRelease(system.release);
        SetupLog::Info("Trying to run install_rh_weak_modules on DKMS dir %s for kernel %s <%s,%s>",
                       entry.c_str(), system.release.c_str(), entryBase.c_str(),
                       runningBase.c_str());
        // Two empty bases would compare equal, hence the first test. The script runs only for an
        // entry with the base of the running kernel, and the first one that installs ends the
        // search.
        if (!entryBase.empty() && entryBase == runningBase &&
            do_install_from_weak(entry, name, version, system)) {
            installed = true;
            break;
        }
    }
    CloseInfoWindow();
    const char* continueLabel =
        MessageToLocal(Common::Msg::KmodContinueButton);
    if (installed) {
        ShowMessage(LocalMessage(Common::Msg::KmodWeakModulesInstalled, {name}).c_str(),
                    continueLabel);
        SetupLog::Info("Successfully installed kernel module %s %s via Weak-Modules", name.c_str(),
                       version.c_str());
        return true;
    }
    ShowError(LocalMessage(Common::Msg::KmodWeakModulesNotInstalled, {name}).c_str(),
              continueLabel);
    WeakInstallFailed(name, version);
    return false;
}

bool do_install_from_weak(const std::string& buildRelease, const std::string& name,
                          const std::string& version, const UnameRecord& system) {
    // For "m" 1.0 on x86_64 this is "/var/lib/dkms/m/1.0/", then buildRelease, then
    // "/x86_64/module".
    const std::string moduleDirectory = DkmsSetDirectory(name, version) + buildRelease + "/" +
                                        system.machine + "/module";
    SetupLog::Info("Run do_install_from_weak on module path %s for kernel %s",
                   moduleDirectory.c_str(), buildRelease.c_str());
    if (access(moduleDirectory.c_str(), X_OK) != 0) {
        SetupLog::Warning("Can't access module path %s", moduleDirectory.c_str());
        return false;
    }
    // The link belongs to the running kernel, so this path uses system.release, while the modules
    // come from the directory of buildRelease. The directory may not exist yet on a kernel without
    // weak modules.
    const std::string weakUpdates = "/lib/modules/" + system.release + "/weak-updates/";
    MakeDirectories(weakUpdates.c_str(), 0755);

    // Stays empty for a plain .ko file. With only m.ko.xz present it becomes ".xz", and both the
    // pattern for ls and the file name looked for afterwards follow it. When no file is found the
    // command still runs, with "*.ko".
    std::string extension;
    if (!Exists(moduleDirectory + "/" + name + ".ko")) {
        bool found = false;
        for (const char* candidate : {".xz", ".gz", ".zst"}) {
            if (Exists(moduleDirectory + "/" + name + ".ko" + candidate)) {
                extension = candidate;
                found = true;
                break;
            }
        }
        if (!found) SetupLog::Info("Could not set module extention! name '%s'", name.c_str());
    }

    // The directory is quoted as one word, the pattern after it is left to the shell.
    const std::string command = "ls " + Common::QuoteShellArgument(moduleDirectory) + "/*.ko" +
                                extension +
                                " | /sbin/weak-modules  --add-modules --verbose " +
                                (buildRelease.find(".el5") != std::string::npos
                                     ? " --no-initrd"
                                     : " --no-initramfs") +
                                " 2>&1";
    // The script reads the module paths from its standard input, which ls supplies. A buildRelease
    // such as 2.6.18-194.el5 gets --no-initrd, one with .el7 gets --no-initramfs; either way the
    // script does not rebuild the boot image.
    SetupLog::Info("Running command <%s>", command.c_str());
    FILE* stream = PopenLogged(command);
    if (stream == nullptr) {
        SetupLog::Warning("Failed to run command <%s>", command.c_str());
        return false;
    }
    const std::string output = ReadWholeStream(stream);
    Common::PClose(stream);
    SetupLog::Info("Command output:\n%s", output.c_str());

    const std::string moduleFile = name + ".ko" + extension;
    // The link may lie under weak-updates with the full path of the module directory repeated
    // below it, or directly in weak-updates. Linux takes the repeated slashes in these paths as
    // one.
    const std::string candidates[] = {"/" + weakUpdates + "/" + moduleDirectory + "/" + moduleFile,
                                      "/" + weakUpdates + "/" + moduleFile};
    for (const std::string& candidate : candidates) {
        // The two tests complement each other: Exists proves that the module behind the path is
        // there, CheckWeakLink that the path itself is a symbolic link.
        if (Exists(candidate) && CheckWeakLink(candidate, buildRelease)) {
            SetupLog::Info("Success do_install_from_weak on module '%s' for kernel '%s'",
                           name.c_str(), buildRelease.c_str());
            return true;
        }
    }
    SetupLog::Warning("Module '%s' from kernel %s is not compatible with %s", name.c_str(),
                      buildRelease.c_str(), system.release.c_str());
    return false;
}

bool CheckWeakLink(const std::string& path, const std::string& buildRelease) {
    struct stat info;
    // lstat looks at the link and not at its target, so st_size is the length of the target path.
    if (lstat(path.c_str(), &info) != 0) return false;
    // The spare byte reveals a link that changed after lstat: for a size of 20 the buffer takes 21
    // bytes, and a length of 21 shows that the target grew and may be cut. A regular file makes
    // readlink fail.
    std::vector<char> target(static_cast<size_t>(info.st_size) + 1);
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || length > info.st_size || length == 0) return false;
    // readlink writes no terminating 0, so the text is built from the returned length.
    const std::string text(target.data(), static_cast<size_t>(length));
    SetupLog::Info("Weak-Modules of '%s' for kernel '%s' is here '%s'", text.c_str(),
                   buildRelease.c_str(), path.c_str());
    // The check also changes the system: the context is set on the path stored in the link, not on
    // the link.
    SetSelinuxModuleContext(text);
    return true;
}
