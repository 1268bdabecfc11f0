/*
 * Runs system tools and queries the kernel so that modules can be unloaded, checked and labelled,
 * and turns messages and kernel lists into usable text. The unload functions read the module
 * table, act on the use count they find, and call rmmod through RunLogged, which puts the command,
 * its status and its output in the setup log. The load check depends on a module index that is
 * rebuilt once per process and whose outcome is then kept. The other shared state is the
 * replaceable extractor through which ReadResourceLines gets its lists. Paths of kernel files and
 * the ioctl and statfs calls go through KernelInterfaces.
 */
#include "kmod/kernel_module_utils.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/placeholders.h"
#include "core/process.h"
#include "core/text_conversion.h"
#include "kmod/kernel_interfaces.h"
#include "kmod/system_facts.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/packages_bundle.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

constexpr char kRmmod[] = "/sbin/rmmod ";
constexpr char kSnapshotModule[] = "blinkio26";
constexpr int kUnloadAttempts = 5;
// The top bit is set, so the value is negative as a signed 32-bit number. IsSelinuxActive
// therefore casts f_type to uint32_t before it compares.
constexpr uint32_t kSelinuxMagic = 0xf97cff8c;

// The argument of SNAPCTL_STATE: where the module writes its state and how much room it has.
struct __attribute__((packed)) SnapctlStateRequest {
    uint64_t buffer;
    uint32_t length;
};
// Packing keeps the size at 12. With the usual 8-byte alignment of a uint64_t, the struct would be
// padded to 16, and since the size is part of the ioctl number, the request code would change too.
static_assert(sizeof(SnapctlStateRequest) == 12);
// _IOW packs the direction, the argument size, the type and the number: 0x40000000 | 12 << 16 |
// 0x2A << 8 | 6 gives 0x400C2A06, which the assertion below pins down.
constexpr unsigned long kSnapctlState = _IOW(0x2A, 6, SnapctlStateRequest);
static_assert(kSnapctlState == 0x400C2A06);
constexpr size_t kSnapctlStateSize = 256;
// The flags are the last 8 bytes of the state: 248 + 8 = 256, so the copy in
// IsBlinkIOMatchesKernel ends exactly at the end of the buffer.
constexpr size_t kSnapctlFlagsOffset = 248;

}  // namespace

const SupportAddresses& GetSupportAddresses() {
    static const SupportAddresses addresses;
    return addresses;
}

// Each argument is widened first because the placeholder substitution works on UTF-16. A message
// without catalogue text uses an empty pattern instead of passing a null pointer on.
std::u16string FormatMessageNarrow(Common::MessageId message,
                                   const std::vector<std::string>& arguments) {
    std::vector<std::u16string> wide;
    wide.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        std::u16string text;
        Common::Utf8ToUtf16(text, argument.c_str());
        wide.push_back(std::move(text));
    }
    const char16_t* pattern = Common::GetMessageText(message);
    return Common::SubstitutePlaceholdersW(pattern != nullptr ? pattern : u"", wide);
}

std::string LocalMessage(Common::MessageId message, const std::vector<std::string>& arguments) {
    std::string text;
    const std::u16string wide = FormatMessageNarrow(message, arguments);
    Common::Utf16ToUtf8(text, wide.c_str(), wide.size());
    return text;
}

int RunLogged(const std::string& command, const std::string& message) {
    SetupLog::Info("%s\nTry to run command: %s", message.c_str(), command.c_str());
    std::string output;
    const int status = Common::RunAndReadOutput(output, command);
    SetupLog::Info("Ret: %d\nOutput: %s", status, output.c_str());
    return status;
}

FILE* PopenLogged(const std::string& command) {
    SetupLog::Info("Launching '%s'.", command.c_str());
    FILE* stream = Common::POpen(command);
    if (stream == nullptr)
        SetupLog::Error("Can't run '%s': %s", command.c_str(), std::strerror(errno));
    return stream;
}

void AppendToolOutput(std::string& output, const char* bytes, size_t count) {
    // The test also guards the subtraction, which is unsigned and would wrap if output were
    // already past the limit. With 4,194,000 bytes held and 4,096 arriving, 304 are appended and
    // the rest is dropped.
    if (output.size() < kToolOutputLimit)
        output.append(bytes, std::min(count, kToolOutputLimit - output.size()));
}

std::string ReadWholeStream(FILE* stream) {
    std::string text;
    char buffer[4096];
    size_t n;
    // A read error ends the loop just as the end of the stream does, so the caller gets whatever
    // arrived before it. The stream stays open and remains the caller's to close.
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        AppendToolOutput(text, buffer, n);
    return text;
}

bool GetModuleInfo(const std::string& name, uint32_t* usecount) {
    const std::string table = KernelInterfaces::GetPaths().modules;
    FILE* stream = std::fopen(table.c_str(), "re");
    if (stream == nullptr) return false;
    SetupLog::Info("Getting module information for '%s'...", name.c_str());
    char line[1024];
    char module[1024];
    while (std::fgets(line, sizeof line, stream) != nullptr) {
        unsigned memory = 0, count = 0;
        // A table line such as "blinkio26 385024 2 - Live" gives the name, memory 385024 and use
        // count 2. The width of 1023 leaves room for the terminator in module, and a line without
        // all three fields is passed over.
        if (std::sscanf(line, "%1023s %u %u ", module, &memory, &count) != 3) continue;
        // Only the first name.size() characters are compared, so a longer module name with the
        // same beginning also matches, and the first match in table order supplies the use count.
        if (std::strncmp(module, name.c_str(), name.size()) != 0) continue;
        SetupLog::Info("Found: name '%s', memory '%u', usecount '%u'", module, memory, count);
        if (usecount != nullptr) *usecount = count;
        std::fclose(stream);
        return true;
    }
    SetupLog::Info("Module information for '%s' not found", name.c_str());
    std::fclose(stream);
    return false;
}

bool RmModIfNotInUse(const std::string& name) {
    for (int attempt = 0; attempt < kUnloadAttempts; ++attempt) {
        uint32_t usecount = 0;
        // The table is read again before every attempt, so a module that went away or came into
        // use after a failed rmmod is noticed. An absent module counts as success.
        if (!GetModuleInfo(name, &usecount)) return true;
        if (usecount != 0) {
            SetupLog::Info("Module '%s' usecount: '%u', skipping rmmod", name.c_str(), usecount);
            return false;
        }
        if (RunLogged(kRmmod + name, "Do rmmod on " + name) == 0) return true;
    }
    return false;
}

namespace {

// Sends SIGNAL to every process lsof names as holding the snapshot device. False when lsof is
// missing or fails, or a living process cannot be signalled.
// The pid of an lsof "p<pid>" line, or 0 unless the whole line is one pid in 1..INT_MAX of
// another process: -1, 0 or a wrapped number would make kill() reach every process or the
// program's own group.
pid_t HolderPid(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 2 || line.front() != 'p') return 0;
    line.remove_prefix(1);
    long long value = 0;
    const char* end = line.data() + line.size();
    const auto [stop, failure] = std::from_chars(line.data(), end, value);
    // The range is checked on the long long before the cast: 4294967297 would otherwise shrink to
    // pid 1. Requiring stop to reach the end rejects "p12x", while "p1234" passes as 1234.
    if (failure != std::errc() || stop != end || value < 1 || value > INT_MAX) return 0;
    const auto pid = static_cast<pid_t>(value);
    // The installer may hold the device itself, and this keeps it from signalling its own process.
    return pid == getpid() ? 0 : pid;
}

bool SignalSnapshotDeviceHolders(int signal) {
    const std::string lsof = Common::FindProgram("lsof");
    if (lsof.empty()) {
        SetupLog::Info("lsof util missed, skipping rmmod");
        return false;
    }
    FILE* stream = Common::POpen(lsof + " -Fp " + KernelInterfaces::GetPaths().snapctl);
    if (stream == nullptr) {
        SetupLog::Info("lsof util failed, skipping rmmod");
        return false;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, stream) != nullptr) {
        const pid_t pid = HolderPid(line);
        if (pid == 0) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            SetupLog::Info("lsof line '%s' names no other process, skipped", text.c_str());
            continue;
        }
        // ESRCH means the process ended after lsof listed it, which is the wanted result, so the
        // loop goes on. Any other failure leaves a living holder, and the unload is given up.
        if (kill(pid, signal) != 0 && errno != ESRCH) {
            SetupLog::Info("DoRmModBlinkio: kill ('%d', '%d') failed, errno='%d'",
                           static_cast<int>(pid), signal, errno);
            Common::PClose(stream);
            return false;
        }
    }
    Common::PClose(stream);
    return true;
}

}  // namespace

// Unlike RmModIfNotInUse, a use count other than 0 does not stop the attempt: the holders are
// signalled and rmmod follows at once, without waiting for them to exit. If rmmod then fails
// because a holder is still closing, the next pass reads the count again, signals whoever is left
// and retries.
bool DoRmModBlinkio(int signal) {
    const std::string name = kSnapshotModule;
    for (int attempt = 0; attempt < kUnloadAttempts; ++attempt) {
        uint32_t usecount = 0;
        if (!GetModuleInfo(name, &usecount)) return true;
        if (usecount != 0) {
            SetupLog::Info("Module '%s' usecount: '%u', trying 'lsof -Fp %s", name.c_str(),
                           usecount, KernelInterfaces::GetPaths().snapctl.c_str());
            if (!SignalSnapshotDeviceHolders(signal)) return false;
        }
        if (RunLogged(kRmmod + name, "Do rmmod on " + name) == 0) return true;
    }
    return false;
}

void ReloadModule(const std::string& name) {
    if (GetModuleInfo(name)) return;
    if (RunLogged("modprobe " + Common::QuoteShellArgument(name) + " 2>&1",
                  "Load the kernel module " + name + " again.") != 0)
        SetupLog::Warning(
            "The kernel module '%s' that was loaded before the install could not "
            "be loaded again",
            name.c_str());
}

// The result and remains have to be read together. True with remains false means the module is
// gone, true with remains true means it was in use and skipping was allowed, and false with
// remains true means rmmod failed. When the FatalError is raised, remains is still false although
// the module is loaded.
bool UnloadKestbdModule(bool skippingAllowed, bool& remains) {
    remains = false;
    uint32_t usecount = 0;
    if (!GetModuleInfo("kestbd26", &usecount)) return true;
    SetupLog::Info("kestbd26 module usecount = %u", usecount);
    if (usecount != 0) {
        if (!skippingAllowed) {
            FatalError error;
            error.FormatText(Common::GetMessageText(Common::Msg::KmodKestbdMountPoints));
            throw error;
        }
        SetupLog::Info(
            "Warning: old version of kestbd kernel module remains in memory because of "
            "--skip-kestbd-unload option.");
        remains = true;
        return true;
    }
    if (RunLogged("/sbin/rmmod kestbd26 2>&1", "kestbd26 module unload.") == 0) return true;
    remains = true;
    return false;
}

int RunDepmod() {
    const char* command = "depmod -a > /dev/null 2>&1";
    // system() returns a wait status, not a plain exit code: a depmod that exits with 1 shows up
    // here as 256 on Linux. Callers should only compare the result with 0.
    const int status = std::system(command);
    SetupLog::Info("Launched '%s', exit status %d", command, status);
    return status;
}

bool CheckModuleLoadable(const std::string& module) {
    // The static runs depmod on the first call only. Modules put into the tree later are not
    // indexed by this function, so they need a RunDepmod call of their own before they are
    // checked.
    static const bool depmodSucceeded = RunDepmod() == 0;
    if (!depmodSucceeded) return false;
    // With -n modprobe goes through the steps of loading without inserting the module, so the
    // check leaves the running kernel unchanged.
    return RunLogged("modprobe -n " + module + " 2>&1", "Check for " + module + " module.") != 1;
}

bool IsBlinkIOMatchesKernel() {
    const std::string device = KernelInterfaces::GetPaths().snapctl;
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetupLog::Info("IsBlinkIOMatchesKernel: blinkio not loaded.");
        return false;
    }
    // The buffer starts zeroed, so if the module fills in less than the whole state, the flags
    // read as 0 and the answer is false.
    alignas(8) unsigned char state[kSnapctlStateSize] = {};
    SnapctlStateRequest request{reinterpret_cast<uintptr_t>(state), kSnapctlStateSize};
    if (KernelInterfaces::SnapctlIoctl(fd, kSnapctlState, &request) < 0) {
        // errno is saved before the log call and the close, either of which may overwrite it.
        const int saved = errno;
        SetupLog::Info("IsBlinkIOMatchesKernel: SNAPCTL_STATE ioctl failed with errno %d\n.",
                       saved);
        Common::SafeClose(fd);
        return false;
    }
    Common::SafeClose(fd);
    uint64_t flags = 0;
    // memcpy reads the flags out of the byte array without breaking the aliasing rules, as a cast
    // to a uint64_t pointer would.
    std::memcpy(&flags, state + kSnapctlFlagsOffset, sizeof flags);
    SetupLog::Info("IsBlinkIOMatchesKernel: SNAPCTL_STATE flags=%llu\n.",
                   static_cast<unsigned long long>(flags));
    return (flags & 1) != 0;
}

namespace {

bool IsSelinuxActive() {
    struct stat info;
    if (stat("/etc/selinux/config", &info) != 0) return false;
    for (const char* mount : {"/sys/fs/selinux", "/selinux"}) {
        struct statfs fs;
        // The first mount point that statfs can answer for decides. "/selinux", the older place,
        // is asked only when the call on "/sys/fs/selinux" fails.
        if (KernelInterfaces::Statfs(mount, &fs) == 0)
            return static_cast<uint32_t>(fs.f_type) == kSelinuxMagic;
    }
    return false;
}

}  // namespace

void SetSelinuxModuleContext(const std::string& path) {
    if (!IsSelinuxActive()) {
        SetupLog::Info("Selinux is disabled. Nothing to do.");
        return;
    }
    const std::string chcon = Common::FindProgram("chcon");
    if (chcon.empty()) {
        SetupLog::Info("chcon utility not found.");
        return;
    }
    if (RunLogged(chcon + " -t modules_object_t " + Common::QuoteShellArgument(path),
                  "Setting selinux context.") != 0)
        SetupLog::Error("chcon failed for %s\n.", path.c_str());
    else
        SetupLog::Info("Successfully set selinux context for %s\n.", path.c_str());
}

void ExtendPath() {
    const char* old = std::getenv("PATH");
    // The new value is built as a separate string before setenv, because old points into the
    // environment that setenv changes. The added directories go last, so programs in the existing
    // ones are still found first.
    const std::string value =
        old == nullptr ? std::string("/sbin:/usr/sbin:/bin:/usr/bin") : old + std::string(":/sbin:/usr/sbin");
    setenv("PATH", value.c_str(), 1);
}

bool IsRhelRelease(const std::string& text) {
    for (const char* marker : {".el8", ".el7.", ".el6.", ".el5"})
        if (text.find(marker) != std::string::npos) return true;
    return false;
}

std::string BaseRelease(const std::string& release) {
    const size_t dash = release.find('-');
    if (dash == std::string::npos) return std::string();
    // The search starts at the dash, so the dots of the version before it are ignored: in
    // "4.18.0-305.3.1.el8" the dot after 305 is found and the result is "4.18.0-305".
    const size_t dot = release.find('.', dash);
    if (dot == std::string::npos) return std::string();
    return release.substr(0, dot);
}

bool IsStandardKernelForOs() {
    static const std::map<std::string, std::string> expected = {
        {"rhel4", "2.6"}, {"rhel5", "2.6"}, {"rhel6", "2.6"}, {"rhel7", "3.10"}, {"rhel8", "4.18"}};
    const std::optional<std::string> id = Kmod::DistroId();
    if (!id) {
        SetupLog::Info("Unknown OS found - blinkio should be compiled");
        return true;
    }
    const int code = Kmod::KernelVersionCode();
    // The code holds the major number in bits 16 to 23 and the minor in bits 8 to 15, so 0x030A00
    // becomes "3.10". The patch level is left out, as the table lists only major and minor.
    const std::string running =
        std::to_string((code >> 16) & 0xFF) + "." + std::to_string((code >> 8) & 0xFF);
    const auto entry = expected.find(*id);
    if (entry == expected.end()) {
        SetupLog::Info("Detected %s-%s - blinkio should be compiled", id->c_str(), running.c_str());
        return true;
    }
    if (entry->second != running) {
        SetupLog::Info("OS %s with kernel %s was detected, but for this OS kernel should be %s",
                       id->c_str(), running.c_str(), entry->second.c_str());
        return false;
    }
    SetupLog::Info("OS %s-%s - blinkio should be compiled", id->c_str(), running.c_str());
    return true;
}

namespace {

std::string ExtractFromInstallerData(const std::string& directory, const std::string& member) {
    return ExtractDataFile(directory, member);
}

std::atomic<DataFileExtractor> dataFileExtractor{ExtractFromInstallerData};

}  // namespace

void SetDataFileExtractor(DataFileExtractor extractor) {
    // Null restores the default, so the stored pointer is never null and ReadResourceLines can
    // call it without a test.
    dataFileExtractor.store(extractor != nullptr ? extractor : ExtractFromInstallerData);
}

void ReadResourceLines(std::vector<std::string>& list, const std::string& member) {
    // The lists steer what root installs: their copy goes where no other user can plant a file.
    std::string directory;
    std::string path;
    try {
        directory = MakePrivateDataDirectory(member);
        path = dataFileExtractor.load()(directory, member);
    } catch (const FatalError& error) {
        SetupLog::Error("%s", error.HasDescription() ? error.Description() : "Fatal error");
        // directory is declared outside the try block so that this test can tell the two failures
        // apart: it is empty if making the directory raised, and set if the extraction did, in
        // which case there is something to remove.
        if (!directory.empty()) RemovePrivateDataFile(directory, member);
        return;
    }
    if (FILE* stream = std::fopen(path.substr(0, 4095).c_str(), "re")) {
        char line[4096];
        while (std::fgets(line, sizeof line, stream) != nullptr) {
            line[std::strcspn(line, "\n")] = '\0';
            line[std::strcspn(line, "\r")] = '\0';
            list.emplace_back(line);
        }
        std::fclose(stream);
    }
    // This runs even when the copy could not be opened, so a failed read leaves no extracted list
    // behind.
    unlink(path.c_str());
    RemovePrivateDataFile(directory, member);
}

void ShowErrorMessage(const Common::Error& error) {
    SetupLog::ReportError(error);
    std::string text;
    const std::u16string wide = error.Text();
    Common::Utf16ToUtf8(text, wide.c_str(), wide.size());
    ShowError(text.c_str(), MessageToLocal(Common::Msg::NewtOkButton));
}
