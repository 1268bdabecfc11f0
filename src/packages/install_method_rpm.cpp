#include "packages/install_method_rpm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/child_groups.h"
#include "core/command.h"
#include "core/process.h"
#include "core/text_conversion.h"
#include "files/resource.h"
#include "packages/package.h"
#include "packages/package_removal.h"
#include "packages/package_rpm.h"
#include "packages/rpm_database.h"
#include "setup/distro_detection.h"
#include "setup/install_paths.h"
#include "setup/progress.h"
#include "setup/run_directories.h"
#include "setup/setup_log.h"
#include "setup/temp_files.h"

namespace {

// The process-wide choices, made by the first InstallMethodRPM.
bool g_useOwnRpmDb = false;
bool g_rpmHasForceDebian = false;
bool g_isEsx25 = false;
bool g_rpmProbeDone = false;
bool g_packageKeyImported = false;

constexpr int kSilenceMilliseconds = 10000;
// fgets's limit on one line of rpm's output.
constexpr size_t kLineLength = 319;
// rpm's "--percent" prints a line for every block of a package it writes (thousands for a large
// one): while the package is being written, its lines are let gather this long between reads
// rather than waking the program for each; after the last one the end is seen at once.
constexpr int kGatherMilliseconds = 20;

std::string DbPathWords() {
    return " --dbpath " + Common::QuoteShellArgument(OwnRpmDbDirectory());
}

[[noreturn]] void ThrowTransactionError(FILE* stream) {
    rewind(stream);
    throw TransactionError(stream);
}

// Runs the rpm command line with its error output in a fresh temporary stream; throws
// TransactionError with that stream when rpm fails.
void RunRpmOrThrow(const std::string& command, rpmProgress* progress) {
    FILE* stream = CreateTempFile();
    if (RunRpmWithProgress(stream, command, progress) != 0) ThrowTransactionError(stream);
    std::fclose(stream);
}

// Reads rpm's standard output line by line: each "%% <n>" line is reported to progress; the
// other lines are dropped.
class PercentReader {
  public:
    PercentReader(int fd, rpmProgress* progress) : fd_(fd), progress_(progress) {}

    // Reads what is there; false at the end of the output.
    bool ReadAvailable() {
        char buffer[65536];
        ssize_t n;
        do n = ::read(fd_, buffer, sizeof buffer);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (!line_.empty()) TakeLine();
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            line_.push_back(buffer[i]);
            if (buffer[i] == '\n' || line_.size() == kLineLength) TakeLine();
        }
        return true;
    }

    bool Complete() const { return complete_; }

  private:
    void TakeLine() {
        int percent = 0;
        if (progress_ != nullptr && std::sscanf(line_.c_str(), "%%%% %i", &percent) == 1) {
            progress_->ReportProgress(static_cast<uint64_t>(percent), 100);
            if (percent == 100) complete_ = true;
        }
        line_.clear();
    }

    int fd_;
    rpmProgress* progress_;
    std::string line_;
    bool complete_ = false;
};

[[noreturn]] void ThrowKeyWriteError(const std::string& path, int error) {
    FatalError failure;
    failure.FormatText(Common::GetMessageText(Common::Msg::PackageKeyWriteFailed), path.c_str(),
                       std::strerror(error));
    throw failure;
}

// Imports the packages' key, carried in the program's archive, into the database in use, so
// that rpm can check the signature of every package it installs.
void ImportPackageKey() {
    if (g_packageKeyImported) return;
    const char16_t* keyName = GetResourceText("rpm_gpg_key_name");
    const std::string member = keyName != nullptr ? Common::NarrowBytes(keyName) : std::string();
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> key(member.empty() ? nullptr
                                                        : ReadResource(member.c_str(), &length));
    if (!key) {
        NoResourceError error;
        error.FormatText(Common::GetMessageText(Common::Msg::PackageKeyMissing), member.c_str());
        throw error;
    }
    // A directory of our own: nobody can swap the file between writing and importing.
    std::string directory = MakeTempPath("rpmkey.XXXXXX");
    if (MakeLockedRunDirectory(directory.data(), mkdtemp) == nullptr)
        ThrowKeyWriteError(directory, errno);
    const std::string file = directory + "/key.asc";
    FILE* out = std::fopen(file.c_str(), "wb");
    int error = out == nullptr ? errno : 0;
    if (out != nullptr && std::fwrite(key.get(), 1, length, out) != length) error = errno;
    if (out != nullptr && std::fclose(out) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(file.c_str());
        ::rmdir(directory.c_str());
        ForgetRunDirectory(directory);
        ThrowKeyWriteError(file, error);
    }
    std::string command = "rpmkeys --import " + Common::QuoteShellArgument(file);
    if (g_useOwnRpmDb) command += DbPathWords();
    FILE* stream = CreateTempFile();
    const int status = RunRpmWithProgress(stream, command, nullptr);
    ::unlink(file.c_str());
    ::rmdir(directory.c_str());
    ForgetRunDirectory(directory);
    if (status != 0) ThrowTransactionError(stream);
    std::fclose(stream);
    g_packageKeyImported = true;
}

}  // namespace

bool UseOwnRpmDb() {
    return g_useOwnRpmDb;
}
bool RpmHasForceDebian() {
    return g_rpmHasForceDebian;
}
bool IsEsx25() {
    return g_isEsx25;
}
bool RpmChoicesPending() {
    return !g_rpmProbeDone;
}

InstallMethodRPM::InstallMethodRPM() {
    if (!g_rpmProbeDone) {
        g_useOwnRpmDb = ChooseOwnRpmDatabase();
        const std::optional<std::string> system = GetLinuxSystemId();
        g_isEsx25 = system && *system == "esx25";
        g_rpmHasForceDebian = POpen(kRpmOptionsProbe).find("--force-debian") != std::string::npos;
        g_rpmProbeDone = true;
    }
    PrepareDatabase();
}

InstallMethodRPM::~InstallMethodRPM() = default;

namespace {

// rpm takes its transaction lock without waiting when it has no terminal, as here, and fails at
// once while another process holds it.
constexpr int kRpmLockWaitSeconds = 120;
constexpr char kSystemRpmDbDirectory[] = "/var/lib/rpm";

}  // namespace

// rpm then runs and reports a lock still held itself.
bool WaitForRpmTransactionLock(std::chrono::steady_clock::time_point deadline) {
    const std::string lockFile =
        (g_useOwnRpmDb ? OwnRpmDbDirectory() : std::string(kSystemRpmDbDirectory)) + "/.rpm.lock";
    pid_t holder = RpmLockHolder(lockFile);
    if (holder == 0) return true;
    SetupLog::Info("Waiting for rpm's transaction lock on %s, held by process %d.",
                   lockFile.c_str(), static_cast<int>(holder));
    while (holder != 0 && std::chrono::steady_clock::now() < deadline) {
        ::poll(nullptr, 0, 100);
        holder = RpmLockHolder(lockFile);
    }
    if (holder == 0)
        SetupLog::Info("rpm's transaction lock on %s is free.", lockFile.c_str());
    else
        SetupLog::Warning("rpm's transaction lock on %s is still held by process %d.",
                          lockFile.c_str(), static_cast<int>(holder));
    return holder == 0;
}

bool WaitForRpmTransactionLock() {
    return WaitForRpmTransactionLock(std::chrono::steady_clock::now() +
                                     std::chrono::seconds(kRpmLockWaitSeconds));
}

namespace {

// True when rpm's error output says it could not take its transaction lock: another process
// took it between the look at the lock and rpm's start.
bool FailedOnTransactionLock(FILE* errorStream) {
    rewind(errorStream);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, errorStream)) > 0) text.append(chunk, n);
    return text.find("can't create transaction lock on ") != std::string::npos;
}

// Empties the error stream for the next attempt, so the stream says what the last one said.
void ClearErrorStream(FILE* errorStream) {
    std::fflush(errorStream);
    if (::ftruncate(fileno(errorStream), 0) != 0)
        SetupLog::Warning("Cannot empty rpm's error output: %s", std::strerror(errno));
    rewind(errorStream);
}

int RunRpmOnce(FILE* errorStream, const std::string& commandLine, rpmProgress* progress) {
    std::fflush(stderr);
    const int errorFd = fileno(errorStream);
    SwapDescriptors(2, errorFd);
    SetupLog::Info("Running '%s':", commandLine.c_str());

    int status = -1;
    int32_t output = -1;
    Common::LinuxProcess process;
    // Every standard handle is the child's own (a kept one or the pipe): no redirection of the
    // line is left out of a run without the shell.
    const std::vector<std::string> assignments =
        Common::SetCommandOf(process, commandLine, {0, 1, 2}, nullptr);
    process.SetEnv("LD_LIBRARY_PATH");
    process.SetEnv("LD_PRELOAD");
    for (const std::string& entry : assignments) process.SetEnv(entry);
    process.SetKeepStandardHandles(true);
    process.AddPipe(1, &output, Common::kPipeOutput);
    const pid_t pid = process.Start();
    if (pid > 0) {
        PercentReader reader(output, progress);
        for (;;) {
            pollfd ready{output, POLLIN, 0};
            const int polled = ::poll(&ready, 1, kSilenceMilliseconds);
            if (polled < 0 && errno == EINTR) continue;
            if (polled > 0) {
                if (!reader.ReadAvailable()) break;
                if (progress != nullptr && !reader.Complete()) {
                    // Lines gather meanwhile; rpm letting go of its output (its end) wakes the
                    // wait at once, as no event asked for is reported for a hang-up.
                    pollfd end{output, 0, 0};
                    ::poll(&end, 1, kGatherMilliseconds);
                }
                continue;
            }
            if (progress == nullptr || reader.Complete() || polled < 0) break;
        }
        // Nobody watches any more, but rpm must not block on a full pipe: drain it to its end.
        while (reader.ReadAvailable()) {
        }
        Common::SafeClose(output);
        int wait = 0;
        const pid_t waited = Common::ReapChild(pid, &wait, 0);
        process.ClearPid();
        status = waited == pid ? wait : -1;
    }

    std::fflush(stderr);
    SwapDescriptors(2, errorFd);
    SetupLog::CopyFile(errorStream);
    SetupLog::Info("finished with exit code %d", status);
    return status;
}

}  // namespace

int RunRpmWithProgress(FILE* errorStream, const std::string& commandLine, rpmProgress* progress) {
    // One bound for the wait and the attempts that follow it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kRpmLockWaitSeconds);
    for (;;) {
        WaitForRpmTransactionLock(deadline);
        const int status = RunRpmOnce(errorStream, commandLine, progress);
        if (status == 0 || !FailedOnTransactionLock(errorStream)) return status;
        if (std::chrono::steady_clock::now() >= deadline) {
            SetupLog::Warning("rpm could not take its transaction lock within %d seconds.",
                              kRpmLockWaitSeconds);
            return status;
        }
        SetupLog::Info(
            "rpm could not take its transaction lock, which another process took "
            "meanwhile; running it again.");
        ClearErrorStream(errorStream);
        ::poll(nullptr, 0, 100);
    }
}

void InstallMethodRPM::Install(Package* package, rpmProgress* progress, bool* dependenciesMet) {
    if (package == nullptr || !package->IsRpmFile()) {
        InternalError error(__FILE__, __LINE__);
        error.Format("Trying to install non-rpm package");
        throw error;
    }
    // rpm would make the own database open to everyone on its first write.
    if (g_useOwnRpmDb) MakeOwnRpmDbDirectory();
    std::vector<std::string> conflicts;
    package->GetConflicts(conflicts);
    for (const std::string& name : conflicts) {
        // The recorded product package must go from the database that holds it.
        std::string command = "rpm -e";
        if (g_useOwnRpmDb && g_rpmHasForceDebian) command += " --force-debian";
        command += " " + Common::QuoteShellArgument(name);
        if (g_useOwnRpmDb) command += DbPathWords();
        FILE* stream = CreateTempFile();
        RunRpmWithProgress(stream, command, nullptr);
        std::fclose(stream);
    }

    ImportPackageKey();
    std::string command = "rpm -U";
    if (!g_isEsx25) command += " --percent";
    command += " --force";
    if (g_useOwnRpmDb && g_rpmHasForceDebian) command += " --force-debian";
    if (g_useOwnRpmDb || (dependenciesMet != nullptr && *dependenciesMet)) command += " --nodeps";
    if (!g_isEsx25) command += " --nopostun";
    // Only packages that the product's key signed.
    command += " --define " + Common::QuoteShellArgument("_pkgverify_level signature");
    const char* target = package->GetInstallTarget();
    std::string name;
    command = EnterPackageDirectory(target != nullptr ? target : "", name) + command + " " + name;
    if (g_useOwnRpmDb) command += DbPathWords();
    RunRpmOrThrow(command, progress);
}

void InstallMethodRPM::Remove(Package* package) {
    std::string command = "rpm -e";
    if (g_useOwnRpmDb && g_rpmHasForceDebian) command += " --force-debian";
    command += " " + Common::QuoteShellArgument(package->GetFullName().ToNarrow());
    if (g_useOwnRpmDb) command += DbPathWords();
    RunRpmOrThrow(command, nullptr);
}

bool InstallMethodRPM::IsInstalled(const std::string& name) {
    return g_useOwnRpmDb ? IsInstalledWithOwnDb(name) : RpmProvides(name);
}

void InstallMethodRPM::PrepareDatabase() {
    if (g_useOwnRpmDb) PrepareOwnRpmDatabase();
}

bool RpmProvides(const std::string& name) {
    std::string command = "rpm -q --whatprovides " + Common::QuoteShellArgument(name);
    if (g_useOwnRpmDb) command += DbPathWords();
    command += " >/dev/null 2>&1";
    return Common::RunAndWait(command) == 0;
}

std::optional<std::vector<InstalledRpm>> ParseInstalledRpms(const std::string& text) {
    std::vector<InstalledRpm> packages;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        // The required names may be none, and getline drops an empty last field.
        if (fields.size() == 4) fields.emplace_back();
        if (fields.size() != 5 || fields[0].empty() || fields[1].empty() || fields[2].empty() ||
            fields[3].empty())
            return std::nullopt;
        InstalledRpm package{fields[0], fields[1], fields[2], fields[3], {}};
        std::istringstream names(fields[4]);
        for (std::string name; names >> name;) package.required.push_back(name);
        packages.push_back(std::move(package));
    }
    return packages;
}

std::optional<std::string> InstalledRpmsQuery() {
    // A missing own database holds nothing; rpm would make an empty one there.
    if (g_useOwnRpmDb && ::access(OwnRpmDbDirectory().c_str(), F_OK) != 0) return std::nullopt;
    std::string command = "rpm -qa --queryformat ";
    command += Common::QuoteShellArgument(
        "%{NAME}\t%{VERSION}\t%{RELEASE}\t%{VENDOR}\t[%{REQUIRENAME} ]\n");
    if (g_useOwnRpmDb) command += DbPathWords();
    command += " 2>/dev/null";
    return command;
}

std::optional<std::vector<InstalledRpm>> ListInstalledRpms(const std::set<std::string>& names) {
    std::vector<InstalledRpm> found;
    if (names.empty()) return found;
    const std::optional<std::string> command = InstalledRpmsQuery();
    if (!command) return found;
    std::string output;
    std::optional<std::vector<InstalledRpm>> listed;
    if (Common::RunAndReadOutput(output, *command, true) == 0) listed = ParseInstalledRpms(output);
    if (!listed) {
        SetupLog::Warning("Cannot read the installed packages from rpm's database.");
        return std::nullopt;
    }
    std::string line;
    for (InstalledRpm& package : *listed) {
        if (names.count(package.name) == 0) continue;
        line += package.FullName() + " ";
        found.push_back(std::move(package));
    }
    SetupLog::Info("Installed product packages: <%s>", line.c_str());
    return found;
}

bool IsInstalledWithOwnDb(const std::string& name) {
    // A shared package of the system's own stays dpkg's; the product's copy is not installed.
    if (IsSharedPackageName(name) && DpkgHasInstalled(name)) return true;
    if (name.find("libpam.so.0") != std::string::npos) {
        if (!FindLinkedLibrary("libpam.so.0", "/bin/login").empty()) return true;
        if (::access("/lib/libpam.so.0", R_OK) == 0) return true;
    }
    static const char* const kSystemNames[] = {
        "bash",
        "/bin/sh",
        "cdrecord",
        "cpio",
        "coreutils",
        "findutils",
        "gawk",
        "glibc",
        "grep",
        "gzip",
        "libc.so.6",
        "libdl.so.2",
        "libm.so.6",
        "libncurses.so.5",
        "libpthread.so.0",
        "librt.so.1",
        "libstdc++.so.6",
        "libutil.so.1",
        "mktemp",
        "modutils",
        "rpm",
        "sed",
        "tar",
        "libX",
        "libfontconfig.so.1",
        "postgresql-server",
    };
    for (const char* prefix : kSystemNames)
        if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
    return RpmProvides(name);
}
