#include "flow/startup_procedures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/error.h"
#include "core/error_location.h"
#include "core/library_loader.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "files/child_process.h"
#include "files/path.h"
#include "files/resource.h"
#include "files/xml.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/fips_mode.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"
#include "setup/trusted_path.h"

namespace {

// The longest line read from an options file or the environment file: far above any real row,
// far below what would strain the memory (a device or a log given by mistake).
constexpr size_t kMaxLineBytes = 64 * 1024;

// The whole lines of the stream, each without its line feed and one carriage return before it (a
// file written on Windows), until visit answers false. False when a line passes kMaxLineBytes or
// the stream fails: the rest is then not read, and the file counts as not read whole.
template <typename Visit>
bool ForEachLine(FILE* stream, Visit visit) {
    std::string line;
    const auto deliver = [&] {
        std::string_view text(line);
        if (text.ends_with('\r')) text.remove_suffix(1);
        return visit(text);
    };
    for (int c; (c = std::getc(stream)) != EOF;) {
        if (c != '\n') {
            if (line.size() == kMaxLineBytes) return false;
            line.push_back(static_cast<char>(c));
            continue;
        }
        if (!deliver()) return true;
        line.clear();
    }
    if (std::ferror(stream)) return false;
    if (!line.empty()) deliver();
    return true;
}

bool IsBlank(std::string_view text) {
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

// Shows why the options file cannot serve and ends the run: nothing was done, and a run
// without all the options it was given is a failed one.
[[noreturn]] void OptionsFileRefused(const std::string& text) {
    SetupLog::Info("%s", text.c_str());
    WarningBox("%s", text.c_str());
    throw ExitError(1);
}

[[noreturn]] void OptionsFileFailed(Common::MessageId message,
                                    const std::vector<std::string>& texts) {
    OptionsFileRefused(Common::SubstitutePlaceholders(MessageToLocal(message), texts));
}

// The options file steers what root runs: only a regular file that root alone can change, in
// directories root alone can change, is read. It is looked at before it is opened, so a FIFO
// never holds the open and a device is never opened, and again through the descriptor.
FILE* OpenTrustedOptionsFile(const std::string& path) {
    char resolved[PATH_MAX];
    struct stat info {};
    if (::realpath(path.c_str(), resolved) == nullptr || ::stat(resolved, &info) != 0)
        OptionsFileFailed(Common::Msg::OptionsFileOpenFailed, {path, std::strerror(errno)});
    const PathTrust trust = CheckTrustedPath(resolved, info, false);
    if (trust.problem != PathTrust::kTrusted)
        OptionsFileRefused(UntrustedPathText("--options-file", path, trust));
    const int fd = ::open(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) OptionsFileFailed(Common::Msg::OptionsFileOpenFailed, {path, std::strerror(errno)});
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino ||
        CheckTrustedPath(resolved, opened, false).problem != PathTrust::kTrusted) {
        ::close(fd);
        OptionsFileFailed(Common::Msg::OptionsFileOpenFailed, {path, std::strerror(EAGAIN)});
    }
    const int flags = ::fcntl(fd, F_GETFL);
    FILE* stream = flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1
                       ? nullptr
                       : ::fdopen(fd, "r");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        OptionsFileFailed(Common::Msg::OptionsFileOpenFailed, {path, std::strerror(error)});
    }
    return stream;
}

[[noreturn]] void ThrowOptionDescription(Common::MessageId message) {
    FatalError failure;
    failure.Format("%s", MessageToLocal(message));
    throw failure;
}

std::string ResourceString(const char* name) {
    return Common::ConvertToUtf8(GetStringResource(name));
}

// Runs the program with its arguments, no shell, its standard output and error on the null
// device and the text on its standard input. The exit status, or -1 when it could not be started
// or did not take the whole text: it is then killed before its input ends, so that it acts on
// no part of the text (crontab would install the part it read).
int RunProgramWithInput(const std::vector<std::string>& arguments, const std::string& input) {
    ChildProcess::StartOptions options;
    for (const std::string& argument : arguments)
        options.arguments.push_back(Common::WidenBytes(argument));
    ChildProcess::MakeNullRedirect(options.stdOut);
    ChildProcess::MakeNullRedirect(options.stdErr);
    options.stdIn.kind = ChildProcess::kRedirectPipe;
    std::shared_ptr<ChildProcess::Control> child;
    try {
        child = ChildProcess::Create(options);
    } catch (const Common::Error& error) {
        SetupLog::Error("%s", Common::ConvertToUtf8(error.Text()).c_str());
        return -1;
    }
    std::unique_ptr<o_file> stdinPipe = child->TakeStdin();
    uint64_t written = 0;
    if (stdinPipe) stdinPipe->Write(input.data(), input.size(), written);
    if (!stdinPipe || stdinPipe->Bad() || written != input.size()) {
        SetupLog::Error("%s took %llu of %zu bytes of its input and was stopped",
                        arguments.front().c_str(), static_cast<unsigned long long>(written),
                        input.size());
        child->Kill();
        stdinPipe.reset();
        child->Wait();
        return -1;
    }
    stdinPipe.reset();
    return child->Wait();
}

constexpr char kCrontabHeader[] = "# DO NOT EDIT THIS FILE";
constexpr std::string_view kSectionStart =
    "# Start of Veltrano scheduler section. Please don't edit it manually.";
constexpr std::string_view kSectionEnd = "# End of Veltrano scheduler section.";

// The line without its line feed equals the marker.
bool IsMarker(std::string_view line, std::string_view marker) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line == marker;
}

}  // namespace

// ---- options file ---------------------------------------------------------------------------

std::vector<std::string> ReadOptionsFile(const std::string& path) {
    SetupLog::Info("Use options file %s.", path.c_str());
    FILE* stream = OpenTrustedOptionsFile(path);
    std::vector<std::string> rows;
    size_t lines = 0;
    bool tooMany = false;
    // Whole lines: a token longer than any buffer stays one argument, up to the line bound. A
    // row past the limit is not dropped: the run would go on without options it was given.
    const bool whole = ForEachLine(stream, [&](std::string_view line) {
        ++lines;
        if (IsBlank(line)) return true;
        if (rows.size() == kMaxOptionsFileRows) {
            tooMany = true;
            return false;
        }
        rows.emplace_back(line);
        return true;
    });
    const int readError = std::ferror(stream) ? errno : 0;
    std::fclose(stream);
    if (tooMany)
        OptionsFileFailed(Common::Msg::OptionsFileTooManyRows,
                          {path, std::to_string(kMaxOptionsFileRows), std::to_string(lines)});
    if (!whole && readError != 0)
        OptionsFileFailed(Common::Msg::OptionsFileReadFailed, {path, std::strerror(readError)});
    if (!whole)
        OptionsFileFailed(Common::Msg::OptionsFileLineTooLong,
                          {path, std::to_string(lines + 1), std::to_string(kMaxLineBytes)});
    if (rows.empty()) OptionsFileFailed(Common::Msg::OptionsFileEmpty, {path});
    return rows;
}

std::vector<char*>& ApplyOptionsFile(const std::string& path, int argc, char** argv) {
    // The parser may keep pointers into the vector it parsed: the rows live as long as the run.
    static std::vector<std::string> rows;
    static std::vector<char*> vector;
    rows = ReadOptionsFile(path);
    vector.assign(1, argc > 0 ? argv[0] : nullptr);
    for (std::string& row : rows) vector.push_back(row.data());
    vector.push_back(nullptr);
    BuildPoptContext(static_cast<int>(vector.size() - 1), vector.data());
    vector.pop_back();
    BuildPoptContext(argc, argv);
    return vector;
}

// ---- registration transport -----------------------------------------------------------------

void CheckRegistrationTransport() {
    static constexpr std::string_view kPinned = "https-pinned-public-key";
    const bool keyGiven = Options::RegTransportPinnedPublicKey != nullptr;
    if (keyGiven && Options::RegTransport == nullptr) Options::RegTransport = kPinned.data();
    if (Options::RegTransport == nullptr) return;
    const std::string_view transport = Options::RegTransport;
    if (transport != "https" && transport != "https-ca-system" && transport != "https-ca-bundle" &&
        transport != kPinned)
        ThrowOptionDescription(Common::Msg::HelpRegTransport);
    if ((transport == kPinned) != keyGiven)
        ThrowOptionDescription(Common::Msg::HelpRegTransportPinnedPublicKey);
    if (transport == "https")
        SetupLog::Warning(
            "Registration transport 'https' does not verify the server's certificate");
}

// ---- kestbd switch --------------------------------------------------------------------------

bool IsKestbdUnloadSwitchLine(std::string_view line) {
    static constexpr std::string_view kExport = "export";
    static constexpr std::string_view kSwitch = "SKIP_KESTBD_UNLOAD=1";
    if (!line.starts_with(kExport)) return false;
    const size_t at = line.find(kSwitch);
    if (at == std::string_view::npos || at <= kExport.size()) return false;
    return IsBlank(line.substr(kExport.size(), at - kExport.size()));
}

bool FindKestbdUnloadSwitch(FILE* file) {
    bool found = false;
    ForEachLine(file, [&](std::string_view line) {
        found = IsKestbdUnloadSwitchLine(line);
        return !found;
    });
    return found;
}

bool IsKestbdUnloadSwitchSet() {
    const std::string path = GetEnvConfigPath();
    FILE* stream = std::fopen(path.c_str(), "re");
    if (stream == nullptr) {
        SetupLog::Info("Cannot open %s.", path.c_str());
        return false;
    }
    const bool found = FindKestbdUnloadSwitch(stream);
    std::fclose(stream);
    return found;
}

// ---- OpenSSL and FIPS -----------------------------------------------------------------------

void SetUpOpenSsl(const StartupFileSource& source, bool useInstalledFiles, bool fipsMode,
                  ExtractedFiles& files) {
    const auto get = [&](const std::string& name, const char* member = nullptr) {
        files.push_back(
            ExtractedFile{source(name.c_str(), useInstalledFiles, member), useInstalledFiles});
        return files.back().path;
    };
    const std::string crypto = get("libcrypto.so.3");
    const std::string ssl = get("libssl.so.3");
    const std::u16string directory = FileUtils::GetParentPath(Common::WidenBytes(ssl));
    const std::string configuration = Common::ConvertToUtf8(FileUtils::MakeNativePath(
        FileUtils::JoinPath(directory, GetStringResource("openssl_cnf_name"))));
    files.push_back(ExtractedFile{configuration, useInstalledFiles});

    if (fipsMode) {
        CreateSymlink(get(ResourceString("openssl_cnf_name_fips")), configuration);
        get(ResourceString("fips_module_cnf_name"));
        get(ResourceString("openssl_exe_target_name"), ResourceString("openssl_exe_name").c_str());
        get(ResourceString("fips_dll_name"));
        std::u16string command;
        int32_t status = 0;
        std::string output;
        try {
            RunFipsInstall(directory, &command, &status, &output);
        } catch (const Common::Error& error) {
            SetupLog::Info("The installer has failed to enable FIPS mode.");
            SetupLog::Info("Error was thrown from RunFipsInstall:\n%s",
                           ErrorToString(error).c_str());
            ThrowFipsInitFailure(error);
        }
        SetupLog::Info("Installer has enabled FIPS mode successful.");
        SetupLog::Info("Command: \"%s\" was executed with result: \"%d\". Output: \"%s\".",
                       Common::ConvertToUtf8(command).c_str(), status, output.c_str());
    } else {
        CreateSymlink(get(ResourceString("openssl_cnf_name_nofips")), configuration);
    }
    // libssl needs libcrypto: loaded first, it is the copy libssl binds to.
    const auto load = [useInstalledFiles](const char* name, const std::string& path) {
        std::string reason;
        if (!Common::try_load_extracted_copy(path.c_str(), useInstalledFiles, reason))
            ThrowLibraryLoadFailure(name, reason);
    };
    load("libcrypto.so.3", crypto);
    load("libssl.so.3", ssl);
}

void ThrowLibraryLoadFailure(const char* name, const std::string& reason) {
    FatalError failure;
    failure.FormatText(Common::GetMessageText(Common::Msg::LibraryLoadFailed), name,
                       reason.c_str());
    throw failure;
}

// ---- automatic update -----------------------------------------------------------------------

DirectCommand AvailableSpaceCommand(const char* directory) {
    // A shell and a tail for each of the many readings of a run would only add programs; the
    // log still shows the command in its usual form.
    return {{"df", "-k", directory, "--output=avail"},
            Common::SubstitutePlaceholders("df -k {0} --output=avail | tail -1", {directory}),
            true};
}

bool ReadAvailableSpaceAtOnce(std::vector<std::string>& lines) {
    std::vector<std::string> args = {"df", "-k"};
    for (const SpaceRequirement& requirement : kSpaceRequirements)
        args.push_back(requirement.directory);
    args.push_back("--output=avail");
    std::string output;
    if (Common::RunAndReadOutputArgv(output, args) != 0) return false;
    const std::vector<std::string> rows = SplitLinesKeepingEnds(output);
    if (rows.size() != std::size(kSpaceRequirements) + 1) return false;
    lines.clear();
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::string value = Common::TrimSpaces(rows[i]);
        uint64_t number = 0;
        if (rows[i].back() != '\n' || !Common::ParseNumber(number, value.c_str(), 10)) return false;
        // One df pads every value to the widest of them; alone, a value is padded to "Avail".
        constexpr size_t kHeaderWidth = 5;
        lines.push_back(std::string(kHeaderWidth - std::min(kHeaderWidth, value.size()), ' ') +
                        value + "\n");
    }
    return true;
}

int RunAvailableSpaceCommand(const char* directory, std::string& output) {
    std::vector<std::string> outputs;
    const int status = RunDirectCommands({AvailableSpaceCommand(directory)}, outputs).front();
    output += outputs.front();
    return status;
}

void ValidateFreeSpace() {
    // Directories on one device share its space: what one takes, the next no longer has.
    std::map<dev_t, uint64_t> remaining;
    for (const SpaceRequirement& requirement : kSpaceRequirements) {
        const char* directory = requirement.directory;
        struct stat status {};
        if (const int result = stat(directory, &status); result != 0) {
            SetupLog::Info("Failed to get status for '%s': %d", directory, result);
            return;
        }
        std::string output;
        const int exitStatus = RunAvailableSpaceCommand(directory, output);
        if (exitStatus != 0) {
            SetupLog::Info("Failed to get available space for '%s': %d", directory, exitStatus);
            return;
        }
        uint64_t available = 0;
        if (!Common::ParseNumber(available, Common::TrimSpaces(output).c_str(), 10)) {
            SetupLog::Info("Failed to get available space for '%s': %s is not a number", directory,
                           output.c_str());
            return;
        }
        uint64_t& left = remaining.emplace(status.st_dev, available).first->second;
        if (left < requirement.kib) {
            SetupLog::Info(
                "No enough free space to install the product to directory '%s' on device '%x'",
                directory, static_cast<unsigned>(status.st_dev & 0xFFFFFFFFu));
            static constexpr char kFile[] = "products/vevizi/install/msi/linux_install/agentsetup";
            const std::u16string text = Common::SubstitutePlaceholdersW(
                Common::GetMessageText(Common::Msg::NoFreeSpaceForDirectory),
                {Common::WidenBytes(directory)});
            throw Common::Error(kNoFreeSpaceCode, text.c_str(),
                                Common::ErrorLocation{Common::detail::FileSiteBase(kFile) + 1083,
                                                      kFile, "ValidateFreeSpace", 1083});
        }
        left -= requirement.kib;
    }
}

void DetachFromCgroup() {
    SetupLog::Info("Detaching from cgroup for auto-update.");
    const int fd = open(kCgroupTasksPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        SetupLog::Info("Skipping cgroup configuration because %s is not present", kCgroupTasksPath);
    } else {
        const std::string pid = std::to_string(getpid());
        if (write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
            SetupLog::Info("Failed to write %s: %s", kCgroupTasksPath, std::strerror(errno));
        close(fd);
    }
    if (Options::SkipKestbdUnload == 0) {
        Options::SkipKestbdUnload = 1;
        SetupLog::Info(
            "Force --skip-kestbd-unload for auto-update mode. Possible problems will be "
            "reported via RebootRequired result code");
    }
}

// ---- feature list ---------------------------------------------------------------------------

int PrintComponentsList() {
    std::unique_ptr<si_file> member(OpenResource("install.xml"));
    if (!member) {
        std::fputs(MessageToLocal(Common::Msg::ComponentsListOpenFailed), stderr);
        return 1;
    }
    std::unique_ptr<xml_tag> document;
    int32_t line = 0;
    int32_t column = 0;
    if (!LoadXml(document, *member, line, column)) {
        std::fputs(Common::SubstitutePlaceholders(MessageToLocal(Common::Msg::ComponentsListParseFailed),
                                                  {std::to_string(line), std::to_string(column)})
                       .c_str(),
                   stderr);
        return 1;
    }
    if (!document) {
        std::fputs(MessageToLocal(Common::Msg::ComponentsListNoRoot), stderr);
        return 1;
    }
    for (const std::unique_ptr<xml_tag>& feature : document->Children) {
        if (feature->Name != "feature_def" || feature->GetAttributeUnsigned("basefeature", 0) != 0)
            continue;
        const std::string name = Common::ConvertToUtf8(feature->GetAttribute("name"));
        if (!name.empty() && name != "DudorOzeDudarar") std::puts(name.c_str());
    }
    std::fflush(stdout);
    return 0;
}

// ---- crontab --------------------------------------------------------------------------------

std::vector<std::string> SplitLinesKeepingEnds(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, next - at));
        at = next;
    }
    return lines;
}

SchedulerSection RemoveSchedulerSectionLines(const std::vector<std::string>& lines,
                                             std::vector<std::string>& kept) {
    enum class State { kBefore, kInside, kAfter } state = State::kBefore;
    bool found = false;
    size_t i = 0;
    // The header "crontab -l" adds stands at the top; the same text further down is the user's.
    if (!lines.empty() && lines[0].find(kCrontabHeader) != std::string::npos) i = 3;
    const size_t start = i;
    for (; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        switch (state) {
            case State::kBefore:
                if (IsMarker(line, kSectionStart)) {
                    state = State::kInside;
                    found = true;
                } else {
                    kept.push_back(line);
                }
                break;
            case State::kInside:
                if (IsMarker(line, kSectionEnd)) state = State::kAfter;
                break;
            case State::kAfter:
                kept.push_back(line);
                break;
        }
    }
    if (state == State::kInside) {
        kept.assign(lines.begin() + static_cast<std::ptrdiff_t>(std::min(start, lines.size())),
                    lines.end());
        return SchedulerSection::kWithoutEnd;
    }
    return found ? SchedulerSection::kFound : SchedulerSection::kAbsent;
}

namespace {

// The old product's scheduler section may still be in root's crontab: a warning of the report,
// which --strict fails on.
void SchedulerSectionStays() {
    FileReport::Instance().AddWarning(
        "The old scheduler section could not be removed from root's crontab");
}

}  // namespace

void RemoveSchedulerSection() {
    SetupLog::Info("Reading crontabs");
    std::string listing;
    // Bounded: a listing cut at the bound, or not read whole, gives -1 and is never written back.
    const int listed =
        Common::RunAndReadOutputArgv(listing, {kCrontabProgram, "-l", "-u", "root"});
    if (listed < 0) {
        SetupLog::Error("Failed to run %s -l -u root, or to read its whole listing",
                        kCrontabProgram);
        SchedulerSectionStays();
        return;
    }
    if (listed != 0) {
        // No crontab, or none that could be read: writing one back would lose it.
        SetupLog::Info("%s -l -u root ended with status %d: the crontab is left as it is",
                       kCrontabProgram, listed);
        return;
    }
    std::vector<std::string> kept;
    const SchedulerSection section =
        RemoveSchedulerSectionLines(SplitLinesKeepingEnds(listing), kept);
    if (section == SchedulerSection::kAbsent) return;
    if (section == SchedulerSection::kWithoutEnd) {
        SetupLog::Warning(
            "root's crontab holds the start of the old scheduler section but not its "
            "end: the crontab is left as it is");
        SchedulerSectionStays();
        return;
    }

    SetupLog::Info("Cleaning crontabs");
    std::string text;
    for (const std::string& line : kept) text += line;
    const int written = RunProgramWithInput({kCrontabProgram, "-", "-u", "root"}, text);
    if (written != 0) {
        SetupLog::Error("Failed to run %s - -u root: status %d", kCrontabProgram, written);
        SchedulerSectionStays();
    }
}
