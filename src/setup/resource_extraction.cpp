#include "setup/resource_extraction.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/assertion.h"
#include "core/catalogue.h"
#include "core/command.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/file_lock.h"
#include "core/library_loader.h"
#include "core/message_id.h"
#include "core/placeholders.h"
#include "core/process.h"
#include "core/text_conversion.h"
#include "files/posix_file.h"
#include "files/resource.h"
#include "files/resource_temp_dir.h"
#include "setup/file_report.h"
#include "setup/installer_error.h"
#include "setup/run_directories.h"
#include "setup/setup_log.h"
#include "setup/temp_files.h"

namespace {

constexpr size_t kCopyBlockSize = 102400;

// The run directory and the process that made it: only that process removes it, never a
// forked child that exits through the same handlers.
std::string g_runDirectory;
pid_t g_runDirectoryOwner = -1;

void RemoveRunDirectory() {
    if (g_runDirectory.empty() || getpid() != g_runDirectoryOwner) return;
    std::error_code ignored;
    std::filesystem::remove_all(g_runDirectory, ignored);
    ForgetRunDirectory(g_runDirectory);
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    Common::Utf16ToUtf8(out, text.c_str(), text.size());
    return out;
}

// The catalogue message in UTF-8 with {0} and {1} filled, logged, and the end of the run as a
// failed one through the driver, which shows it (on standard error in an unattended run), gives
// status 1 and the report's result line, after the repairs of whatever step was running.
[[noreturn]] void ExitWithMessage(Common::MessageId message, const char* first,
                                  const std::string& second) {
    const std::string text = SubstituteTwoPlaceholders(
        Utf8(Common::GetMessageText(message)), first, second.c_str());
    FatalError error;
    error.Format("%s", text.c_str());
    throw error;
}

std::string MakeRunDirectory() {
    std::string base;
    try {
        base = Utf8(EnterpriseInstaller::GetDefaultTempDirPath());
    } catch (const Common::Error& error) {
        ExitWithMessage(Common::Msg::RunDirectoryCreateFailed, "/var/lib",
                        Utf8(Common::ErrorToText(error)));
    }
    const std::string pattern = base + "agentsetup.XXXXXX";
    std::string templ;
    // An uninstall running meanwhile may take the empty base away between its making and the
    // directory's: it is made again.
    bool made = false;
    for (int attempt = 0; attempt < 8 && !made; ++attempt) {
        templ = pattern;
        made = MakeDirectories(base.c_str(), 0755) == 0 &&
               MakeLockedRunDirectory(templ.data(), mkdtemp) != nullptr;
        if (!made && errno != ENOENT) break;
    }
    if (!made)
        ExitWithMessage(Common::Msg::RunDirectoryCreateFailed, templ.c_str(), std::strerror(errno));
    g_runDirectory = templ;
    g_runDirectoryOwner = getpid();
    std::atexit(RemoveRunDirectory);
    return templ;
}

// Creates the target anew: an existing regular file is replaced, but a link or any other kind
// of entry in its place is never followed or removed. The descriptor, or -1 with errno.
int CreateTarget(const std::string& path) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = Common::GetDescriptor(path.c_str(), kFlags, 0644);
    struct stat info {};
    if (fd < 0 && errno == EEXIST && lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        unlink(path.c_str()) == 0)
        fd = Common::GetDescriptor(path.c_str(), kFlags, 0644);
    if (fd < 0 && errno == EEXIST) errno = ELOOP;
    return fd;
}

// Loads an extracted library: the instance the process holds or the system's own of that
// name when there is one, else the file; a failure is only logged.
void LoadLibrary(const std::string& path) {
    if (Common::try_load_extracted(path.c_str()) != nullptr) return;
    const char* error = dlerror();
    SetupLog::Error("dlopen error: %s.", error != nullptr ? error : "");
}

// Runs the program of args[0] with args, without the loader variables and with its standard
// error joined to its output, which replaces output. The exit status, or -1 when it could not
// be started, was ended by a signal or wrote more than Common::kMaxCommandOutput (output then
// holds its first bytes).
int RunJoiningOutput(std::string& output, const std::vector<std::string>& args) {
    output.clear();
    Common::LinuxProcess process;
    process.SetArguments(args);
    process.SetEnv("LD_LIBRARY_PATH");
    process.SetEnv("LD_PRELOAD");
    process.SetStderrToStdout(true);
    int32_t pipe = -1;
    process.AddPipe(1, &pipe, Common::kPipeOutput);
    const pid_t pid = process.Start();
    if (pid < 0) return -1;
    const int status = Common::CollectOutput(pid, pipe, output);
    process.ClearPid();
    return status;
}

}  // namespace

bool HasResource(const char* name) {
    std::unique_ptr<char16_t[]> wide(Common::WidenAscii(name));
    std::unique_ptr<si_file> member(OpenResourceW(wide.get()));
    return member != nullptr;
}

std::string GetHomeDir() {
    static const std::string directory = MakeRunDirectory();
    return directory;
}

bool CopyStream(o_file& output, i_file& input) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyBlockSize]);
    for (;;) {
        uint64_t count = 0;
        input.Read(buffer.get(), kCopyBlockSize, count);
        if (input.Bad()) return false;
        if (count == 0) return true;
        Write(output, buffer.get(), count);
        if (output.Bad()) return false;
    }
}

std::string SubstituteTwoPlaceholders(const std::string& text, const char* first,
                                      const char* second) {
    return Common::SubstitutePlaceholders(
        text, {first != nullptr ? first : "", second != nullptr ? second : ""});
}

std::string ExtractResource(const char* name, const char* target, bool load) {
    SAFE_ASSERT(name);
    if (name == nullptr) name = "";
    const std::string given = target != nullptr ? target : name;
    const std::string path = given.starts_with('/') ? given : GetHomeDir() + "/" + given;

    std::unique_ptr<char16_t[]> wide(Common::WidenAscii(name));
    std::unique_ptr<si_file> member(OpenResourceW(wide.get()));
    if (member == nullptr) {
        const std::string text = SubstituteTwoPlaceholders(
            Utf8(Common::GetMessageText(Common::Msg::ResourceOpenFailed)), "ZipData", name);
        std::fprintf(stderr, "%s\n%s\n", text.c_str(), name);
        throw QuietExit(255);
    }

    const int fd = CreateTarget(path);
    if (fd < 0) ExitWithMessage(Common::Msg::ResourceWriteFailed, path.c_str(), std::strerror(errno));
    const bool library = given.find(".so") != std::string::npos;
    const mode_t mode = std::strstr(name, ".txt") != nullptr ? 0640 : 0750;
    std::string failure;
    {
        posix_file output(fd, true);
        // The reason alone ("The disk is full."), not the error's whole chain of locations.
        if (!CopyStream(output, *member))
            failure = Utf8((output.Bad() ? output.LastError() : member->LastError()).Text());
        else if (!library && fchmod(fd, mode) != 0)
            failure = std::strerror(errno);
    }
    if (!failure.empty()) {
        unlink(path.c_str());
        ExitWithMessage(Common::Msg::ResourceWriteFailed, path.c_str(), failure);
    }
    if (library && load) LoadLibrary(path);
    return path;
}

bool RunFileProtectorScript(const char* scriptName, const std::vector<std::string>& arguments) {
    if (scriptName == nullptr || !HasResource(scriptName)) {
        SetupLog::Info("%s is not found in resources", scriptName != nullptr ? scriptName : "");
        return false;
    }
    const std::string script = ExtractResource(scriptName, nullptr, false);
    std::vector<std::string> argv{script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The line is only logged; the script gets its arguments as they are, with no shell between.
    std::string command = script;
    for (const std::string& argument : arguments) command += " " + argument;
    command += " 2>&1";
    SetupLog::Info("Running script %s ...", command.c_str());

    std::string output;
    const int status = RunJoiningOutput(output, argv);
    unlink(script.c_str());
    if (status != 0) {
        SetupLog::Info("Script status check failed <<%s>>", output.c_str());
        return false;
    }
    SetupLog::Info("Script status check OK <<%s>>", output.c_str());
    return true;
}
