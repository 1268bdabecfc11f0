/*
 * Switches a set of OpenSSL directories between two configurations and records the choice in the
 * registry. EnableFipsMode drives the work: it relinks each directory, calls RunFipsInstall there
 * when the mode is on, and turns to the registry last. ChosenFipsMode reads the same registry
 * value back when the command line gives no choice. A failing openssl run becomes an error record
 * with its command, exit status and output, built by MakeFipsInstallError; EnableFipsMode logs it,
 * and ThrowFipsInitFailure turns it into the fatal error that ends the switch.
 */
#include "setup/fips_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/catalogue.h"
#include "core/error_text.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "files/child_process.h"
#include "files/memory_file.h"
#include "files/path.h"
#include "registry/helpers.h"
#include "registry/root_key.h"
#include "setup/command_line_options.h"
#include "setup/file_report.h"
#include "setup/install_paths.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"
#include "setup/startup_files.h"
#include "setup/system_helpers.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace Fips {
namespace {

// The place the error names as its origin, kept stable for the product's error lookups.
constexpr char kErrorSource[] = "install/openssl/fips_install/impl/run_fips_install";
constexpr char kErrorFunction[] = "RunFipsInstall";
constexpr uint32_t kErrorLine = 46;

// One allocation holds this struct and, right behind it, the two texts. The command and output
// fields are references that ResolveReference turns into pointers, not pointers themselves, so
// read them only through the accessors below.
struct FipsErrorRecord : Common::ErrorRecord {
    uint64_t result;
    uint64_t command;
    uint64_t output;
};

// Valid only for records whose kind is kFipsErrorKind: the cast checks nothing, and that kind is
// what leads here.
const FipsErrorRecord* AsFips(const Common::ErrorRecord* record) {
    return static_cast<const FipsErrorRecord*>(record);
}

bool Is(const char* name, const char* expected) {
    return name != nullptr && std::strcmp(name, expected) == 0;
}

uint64_t FipsNumberParam(const Common::ErrorRecord* record, const char* name) {
    return Is(name, "result") ? AsFips(record)->result : 0;
}

const char* FipsStringParam(const Common::ErrorRecord* record, const char* name) {
    if (Is(name, "output"))
        return static_cast<const char*>(record->ResolveReference(AsFips(record)->output));
    return Common::ErrorKind::ModuleParam(record, name);
}

const char16_t* FipsWideParam(const Common::ErrorRecord* record, const char* name) {
    if (!Is(name, "command")) return nullptr;
    return static_cast<const char16_t*>(record->ResolveReference(AsFips(record)->command));
}

const char* FipsFieldNames(const Common::ErrorRecord*) {
    return "command,result,output,$module";
}

constexpr Common::ErrorKind kFipsErrorKind = {
    Common::ErrorKind::PlainFree, Common::ErrorKind::PlainClone, Common::ErrorKind::WideText,
    FipsNumberParam,              FipsStringParam,               FipsWideParam,
    FipsFieldNames};

// The resource string, or the shipped name when "resource.xml" lacks the key.
std::u16string ResourceName(const char* key, const char* shipped) {
    return Common::WidenBytes(ResourceStringOr(key, shipped));
}

}  // namespace

Common::Error MakeFipsInstallError(const std::u16string& command, int32_t result,
                                   const std::string& output) {
    const Common::ErrorLocation location{
        Common::detail::FileSiteBase(kErrorSource) + kErrorLine, kErrorSource, kErrorFunction,
        kErrorLine};
    // The output is 8-bit text: it ends at its first NUL like every narrow parameter.
    const std::string shown(output.c_str());
    // Sizes include the terminators: a command of 10 characters takes (10 + 1) * 2 = 22 bytes, so
    // the output starts 22 bytes behind the struct.
    const size_t commandBytes = (command.size() + 1) * sizeof(char16_t);
    const size_t outputBytes = shown.size() + 1;
    Common::ErrorRecord* record = Common::AllocateErrorRecord(
        sizeof(FipsErrorRecord) + commandBytes + outputBytes, kFipsInstallFailedCode,
        &kFipsErrorKind, location);
    // Without memory for the details, the error returned is the general out-of-memory one, so
    // callers must not expect kFipsInstallFailedCode in every case.
    if (record == nullptr) return Common::Error::FromRecord(Common::GetOutOfMemoryErrorRecord());
    auto* fips = static_cast<FipsErrorRecord*>(record);
    // Widened through int64_t to keep the sign: -1 is stored as 0xFFFFFFFFFFFFFFFF, not as
    // 0x00000000FFFFFFFF.
    fips->result = static_cast<uint64_t>(static_cast<int64_t>(result));
    record->text = Common::PlaceErrorText(
        record, Common::GetMessageText(Common::Msg::FipsInstallFailed), sizeof(*fips), 0);
    fips->command =
        Common::PlaceErrorText(record, command.c_str(), sizeof(*fips), commandBytes);
    fips->output = Common::PlaceErrorText(record, shown.c_str(), sizeof(*fips) + commandBytes,
                                          outputBytes);
    return Common::Error::FromRecord(record);
}

}  // namespace Fips

std::u16string FormatPositional(const std::u16string& pattern, const std::u16string& first,
                                const std::u16string& second, const std::u16string& third) {
    return Common::SubstitutePlaceholdersW(pattern, {first, second, third});
}

void RunFipsInstall(const std::u16string& dir, std::u16string* commandLine, int32_t* status,
                    std::string* output) {
    const std::u16string program =
        FileUtils::JoinPath(dir, Fips::ResourceName("openssl_exe_target_name", "openssl"));
    const std::u16string module =
        FileUtils::JoinPath(dir, Fips::ResourceName("fips_dll_name", "fips.so"));
    const std::u16string configuration =
        FileUtils::JoinPath(dir, Fips::ResourceName("fips_module_cnf_name", "fipsmodule.cnf"));
    const std::u16string command =
        FormatPositional(u"\"{0}\" fipsinstall -module \"{1}\" -out \"{2}\"", program, module,
                         configuration);

    // Shared with the redirect, which fills it while the program runs; it is read only after Wait
    // has returned.
    std::shared_ptr<Common::MemoryFile> captured{Common::MemoryFile::Create()};
    if (!captured) throw Common::Error(Common::kOutOfMemoryErrorCode, ERROR_LOCATION());
    ChildProcess::StartOptions options;
    // The command line is only logged: the paths reach openssl as they are, never split or
    // read by a shell.
    options.arguments = {program, u"fipsinstall", u"-module", module, u"-out", configuration};
    options.workingDirectory = dir;
    ChildProcess::MakeNullRedirect(options.stdIn);
    ChildProcess::MakeCallbackRedirect(options.stdOut, captured);
    // Error messages of openssl join the normal output, so the one buffer holds what the log and
    // the error need.
    options.stderrToStdout = true;
    const int32_t result = ChildProcess::Create(options)->Wait();

    // The data pointer can be null, and a std::string must not be built from a null pointer.
    const uint8_t* data = captured->GetData();
    const std::string text =
        data != nullptr ? std::string(reinterpret_cast<const char*>(data),
                                      static_cast<size_t>(captured->Size()))
                        : std::string();
    // Handed back before the throw, so a caller has all three even when the status is not 0; if
    // the program cannot be started they keep their old values.
    if (commandLine != nullptr) *commandLine = command;
    if (status != nullptr) *status = result;
    if (output != nullptr) *output = text;
    if (result != 0) throw Fips::MakeFipsInstallError(command, result, text);
}

void WriteFipsComplianceFlag(bool enabled) {
    // Stored as text, not as a number, because EnableFipsMode and ChosenFipsMode compare the value
    // they read with "1" or "0" as strings.
    const Common::Error error =
        Common::WriteRegistryValue(Common::HKEY_LOCAL_MACHINE, Fips::kGlobalKey,
                                   Fips::kFipsValueName, Common::TString(enabled ? u"1" : u"0"));
    if (!error.IsSuccess()) throw error;
}

void ThrowFipsInitFailure(const Common::Error& error) {
    const std::string pattern =
        MessageToLocal(Common::Msg::FipsModeInitFailed);
    // With the code 50987009 of a failed fipsinstall the text carries that number, followed by the
    // place and reason in brackets when there are any.
    std::string text = Common::SubstituteNumber(pattern, error.Code());
    // A code alone does not tell an administrator which file could not be written, or why.
    const std::string place = Common::ErrorPlaceAndReason(error);
    if (!place.empty()) text += " (" + place + ")";
    FatalError failure;
    // The text goes in as an argument, not as the format, because paths and system messages may
    // hold percent signs.
    failure.Format("%s", text.c_str());
    throw failure;
}

void EnableFipsMode(bool enable) {
    const std::string name = ResourceStringOr("openssl_cnf_name", "openssl.cnf");
    const std::string variant =
        enable ? ResourceStringOr("openssl_cnf_name_fips", "openssl_fips.cnf")
               : ResourceStringOr("openssl_cnf_name_nofips", "openssl_nofips.cnf");
    // The product's openssl programs load the system libraries' OpenSSL, not the setup's own.
    setenv("LD_LIBRARY_PATH", (GetSystemLibsDir() + "/" + GetRuntimeLibsVersion()).c_str(), 1);

    // The directories are switched one after another without going back: if fipsinstall fails in
    // the third, the first two keep their new links and the registry stays as it was.
    for (const char* directory : Fips::kFipsModuleDirs) {
        // For "/usr/lib/Veltrano/APL" in FIPS mode, "openssl.cnf" there comes to point to
        // "openssl_fips.cnf" there, given the shipped names.
        const std::string link = std::string(directory) + "/" + name;
        struct stat info {};
        // A directory the install did not bring has nothing to switch; one that is there and
        // keeps its old configuration while the run records the new choice is a warning.
        if (CreateSymlink(std::string(directory) + "/" + variant, link) != 0 &&
            stat(directory, &info) == 0 && S_ISDIR(info.st_mode))
            FileReport::Instance().AddWarning("Failed to point " + link + " to " + variant);
        if (!enable) continue;
        std::u16string command;
        int32_t status = 0;
        std::string output;
        try {
            RunFipsInstall(Common::WidenBytes(directory), &command, &status, &output);
        } catch (const Common::Error& error) {
            SetupLog::Info("An attempt to enable FIPS mode for the module \"%s\" has failed.",
                           directory);
            SetupLog::Info("Error was thrown from RunFipsInstall:\n%s",
                           ErrorToString(error).c_str());
            // Must come before the next call, which does not return; it keeps the directory from
            // using the FIPS variant without a finished module configuration.
            unlink(link.c_str());
            ThrowFipsInitFailure(error);
        }
        SetupLog::Info("FIPS mode has enabled successfully for module \"%s\".", directory);
        SetupLog::Info("Command: \"%s\" was executed with result: \"%d\". Output: \"%s\".",
                       Common::ConvertToUtf8(command).c_str(), status, output.c_str());
    }

    // The choice the machine already records is not written again: a run that asks nothing
    // new of FIPS must not fail on settings it only reads (a read-only /etc).
    std::u16string recorded;
    // Only an exact match skips the write; an unreadable value, or some other text, leads to a new
    // write.
    if (Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, Fips::kGlobalKey,
                                  Fips::kFipsValueName, recorded)
            .IsSuccess() &&
        recorded == (enable ? u"1" : u"0"))
        return;
    try {
        WriteFipsComplianceFlag(enable);
    } catch (const Common::Error& error) {
        SetupLog::Info("%s", ErrorToString(error).c_str());
        ThrowFipsInitFailure(error);
    }
}

bool ChosenFipsMode() {
    // An explicit option wins in both directions: a given 0 turns the mode off even if the
    // registry says "1".
    if (Options::FipsModeGiven) return Options::FipsMode != 0;
    std::u16string recorded;
    const Common::Error read = Common::RegistryReadValue(
        Common::HKEY_LOCAL_MACHINE, Fips::kGlobalKey, Fips::kFipsValueName, recorded);
    const bool enabled = read.IsSuccess() && recorded == u"1";
    if (enabled)
        SetupLog::Info("No --fips-mode given: FIPS mode stays on as this machine recorded it.");
    return enabled;
}
