/*
 * Signs the files of a kernel module with a locally made key when UEFI Secure Boot is on, and has
 * that key's certificate enrolled through mokutil. sign_kernel_module drives the run: it checks
 * the platform, brings the stored private key into plain form, makes a pair if none lies there,
 * settles the enrolment, then has the module's files found and signed. The steps pass no key
 * object around but meet at fixed paths in the key directory, so decryption must come before the
 * lookup and encryption after the signing. The state number and the enrolment password are
 * process-wide, the first atomic, the second under a mutex.
 */
#include "kmod/secure_boot_signing.h"

#include <crypt.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/text_conversion.h"
#include "files/whole_file.h"
#include "kmod/kernel_build_checks.h"
#include "kmod/kernel_module_utils.h"
#include "kmod/system_facts.h"
#include "kmod/uefi_secure_boot.h"
#include "registry/security_client.h"
#include "registry/sessional_file.h"
#include "setup/installer_error.h"
#include "setup/setup_log.h"
#include "setup/temp_files.h"

namespace {

// These strings are built in the order they stand, so kKeyDir has to come before the paths that
// append to it. They go unquoted into shell commands below, which works because they hold no blank
// or shell character.
const std::string kKeyDir = kSecureBootKeyDir;
const std::string kPrivateKey = kKeyDir + "/MOK.1";
const std::string kCertificate = kKeyDir + "/MOK.2";
const std::string kHashFile = kKeyDir + "/f.hh";
// Where a new pair is made before it is put in place.
const std::string kNewPrivateKey = kPrivateKey + ".new";
const std::string kNewCertificate = kCertificate + ".new";
// The shell command puts this in double quotes, since its apostrophe would end a single-quoted
// word. The CN has to stay the same text as kKeyCommonName, which check_if_sb_keys_imported looks
// for in the list of enrolled keys.
constexpr char kKeySubject[] = "/O=Veltrano/CN=Kernel Modules' MOK key/";
constexpr char kKeyCommonName[] = "Kernel Modules' MOK key";
constexpr char kCentosMokManager[] = "/boot/efi/EFI/centos/MokManager.efi";
constexpr char kCentosMmx[] = "/boot/efi/EFI/centos/mmx64.efi";
// Lower-case letters and digits that cannot be taken for one another (no 0/o, 1/l/i).
constexpr char kPasswordAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr size_t kPasswordLength = 10;

// Starts at 0, the value of kSecureBootOff, so a reader cannot tell a step that has not run from
// Secure Boot being off.
std::atomic<int> secureBootState{0};

// A function-local static is built on first use, and C++ makes that first use thread-safe, so the
// lock does not depend on initialisation order between source files.
std::mutex& PasswordMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to the one shared string, so a caller has to hold PasswordMutex while using
// it; both users below copy the text out under the lock.
std::string& EnrolmentPassword() {
    static std::string password;
    return password;
}

// A failure of stat counts as absent whatever its cause, a directory that cannot be searched as
// much as a missing file. Links are followed, so a dangling one is absent too.
bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

// Logs an error record of the signing step.
void LogStepError(const std::string& text, Common::ErrorLocation location) {
    SetupLog::ReportError(Common::Error(kKernelModuleSecureBootError, text.c_str(), location));
}

// A tool's output for a parsed answer, with the log lines before and after.
int RunCapturing(const std::string& command, const std::string& before, std::string& output,
                 bool outputOnItsOwnLine = false) {
    SetupLog::Info("%s\nTry to run command: %s", before.c_str(), command.c_str());
    // The status is handed back unjudged, since a non-zero one need not be a failure:
    // check_if_sb_keys_imported expects 1 for an enrolled key.
    const int status = Common::RunAndReadOutput(output, command);
    if (outputOnItsOwnLine)
        SetupLog::Info("ret: %d\nOutput:\n%s", status, output.c_str());
    else
        SetupLog::Info("ret: %d\nOutput: %s", status, output.c_str());
    return status;
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The key directory owned by root alone: whatever made it, it is set so before it is used.
void RestrictKeyDirectory() { chmod(kKeyDir.c_str(), 0700); }

// A random password of kPasswordLength characters of kPasswordAlphabet; empty when the system
// has no random bytes to give.
std::string MakeEnrolmentPassword() {
    // sizeof counts the closing null, so one is taken off, which leaves 31 characters. 256 % 31 is
    // 8, so kLimit is 248, eight full rounds of the alphabet.
    constexpr size_t kAlphabetSize = sizeof kPasswordAlphabet - 1;
    // The largest multiple of the alphabet's size below 256: bytes above it are drawn again, so
    // every character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
    std::string password;
    while (password.size() < kPasswordLength) {
        unsigned char bytes[32];
        // A short read counts as a failure too, since the rest of the buffer would hold no random
        // data.
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
        // Byte 40 gives 40 % 31 = 9, the letter k; byte 250 is dropped, as it is not below 248.
        // Bytes left over once the password is full are ignored, and another block is drawn only
        // if too many were dropped.
        for (unsigned char byte : bytes)
            if (byte < kLimit && password.size() < kPasswordLength)
                password += kPasswordAlphabet[byte % kAlphabetSize];
    }
    return password;
}

// The crypt(3) SHA-512 form ("$6$<salt>$<hash>", as /etc/shadow holds it) of the password with
// a random salt; empty when it cannot be made.
std::string HashPassword(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null pointer for the random bytes makes the library take them from the system, and a count
    // of 0 picks the method's default cost.
    if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return "";
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
    // A failed crypt can also hand back a string starting with '*' instead of null, and such a
    // token must not pass for a hash.
    if (hash == nullptr || hash[0] != '$') return "";
    // The hash lies inside data, so it is copied into the returned string before data goes out of
    // scope.
    return hash;
}

// Uncompress and compress commands of one extension.
struct CompressionTool {
    // Includes the dot, to match what run_sign_file cuts from the path.
    const char* extension;
    const char* uncompressTool;
    // Carries its own leading and trailing blanks, because the command is a plain concatenation of
    // program, arguments and quoted path.
    const char* uncompressArguments;
    const char* compressTool;
    const char* compressArguments;
    const char* name;
};
// xz and gzip replace their input file, while zstd leaves it lying, so the .zst is still there
// when the signed module is compressed again; -f lets zstd overwrite it without asking.
constexpr CompressionTool kCompressionTools[] = {
    {".xz", "xz", " -d ", "xz", " -z ", "xz"},
    {".gz", "gunzip", " ", "gzip", " ", "gz"},
    {".zst", "zstd", " -d  -f ", "zstd", " -q -f -T0 ", "zst"},
};

// The pointer leads into the constant table, so it stays valid. Null means the extension is not a
// compressed one, which both callers take as nothing to do.
const CompressionTool* FindCompression(const std::string& extension) {
    for (const CompressionTool& tool : kCompressionTools)
        if (extension == tool.extension) return &tool;
    return nullptr;
}

// Signs one module file (uncompressed first and compressed back when it was). True when the
// signature was appended.
bool run_sign_file(const std::string& path, const std::string& signFile) {
    SetupLog::Info("Found %s module", path.c_str());
    if (!Exists(path)) {
        LogStepError("Cannot sign the " + path + " kernel module: not accessed", ERROR_LOCATION());
        return false;
    }
    // For "snd.ko.xz" the extension is ".xz" and the file to sign becomes "snd.ko". For plain
    // "snd.ko" it is ".ko", which has no tool, so the path is signed as it lies.
    const size_t dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
    std::string file = path;
    if (const CompressionTool* tool = FindCompression(extension)) {
        const std::string program = Common::FindProgram(tool->uncompressTool);
        bool uncompressed = false;
        if (program.empty()) {
            SetupLog::Error("%s util missed. Cannot uncompress modules.", tool->uncompressTool);
        } else if (RunLogged(program + tool->uncompressArguments + Common::QuoteShellArgument(path),
                             std::string("Uncompress ") + tool->name + " module.") != 0) {
            SetupLog::Error("Uncompressing of %s failed.", path.c_str());
        } else {
            uncompressed = true;
        }
        if (!uncompressed) {
            LogStepError("Cannot sign the " + path + " kernel module: failed to uncompress",
                         ERROR_LOCATION());
            return false;
        }
        // The uncompressed module lies beside the original under the name without its last
        // extension, and that is the file sign-file has to work on.
        file = path.substr(0, dot);
    }
    // sign-file expects the hash name, private key, certificate and module in this order, and
    // appends the signature to the module in place.
    const bool signedNow =
        RunLogged(Common::QuoteShellArgument(signFile) + " sha256 " + kPrivateKey + " " +
                      kCertificate + " " +
                      Common::QuoteShellArgument(file) + " 2>&1",
                  "Sign " + file + " module.") == 0;
    if (!signedNow)
        LogStepError("Cannot sign the " + file + " kernel module: " + signFile + " failed",
                     ERROR_LOCATION());
    // Runs after a failed signing as well, so the module goes back to the form it was found in. A
    // failed compression is a warning and does not change the result: a signed module left
    // uncompressed still counts as signed.
    if (!compress_module(file, extension)) {
        SetupLog::Warning("Failed to compress %s module", file.c_str());
        // Signed or not, the module now lies uncompressed under a name the module index does
        // not know: without a new index it could not be loaded at all.
        RunDepmod();
    }
    return signedNow;
}

}  // namespace

void SetSecureBootState(int state) { secureBootState.store(state); }

int GetSecureBootState() { return secureBootState.load(); }

std::string GetSecureBootEnrolmentPassword() {
    std::lock_guard<std::mutex> guard(PasswordMutex());
    return EnrolmentPassword();
}

// mokutil's answer decides when the tool is there, and a failed run or a different text counts as
// off. Without the tool the firmware is asked: off means there is nothing to sign for, while on
// ends in a FatalError, because the key could not be enrolled.
bool do_sb_state() {
    const std::string mokutil = Common::FindProgram("mokutil");
    if (!mokutil.empty()) {
        std::string output;
        // LANG=C keeps the tool's messages in English, since the answer is recognised by its text.
        const int status = RunCapturing("LANG=C " + mokutil + " --sb-state 2>&1",
                                        "Detect Secure Boot mode.", output);
        return status == 0 && Contains(output, "SecureBoot enabled");
    }
    if (!Uefi::IsSecureBootEnabled()) return false;
    LogStepError("mokutil is not found, it is required for kernel modules sign", ERROR_LOCATION());
    FatalError error;
    error.FormatText(Common::GetMessageText(Common::Msg::KmodMokutilMissing));
    throw error;
}

// True also means that nothing had to be done: no mmx64.efi, an rpm query that failed, or a
// different package owning the file. False comes only from a failed copy.
bool do_fix_centos7_bug() {
    if (!Exists(kCentosMmx)) return true;
    std::string output;
    if (Common::RunAndReadOutput(output, std::string("LANG=C rpm -qf ") + kCentosMmx) != 0 ||
        !Contains(output, "shim-x64-12-1.el7.centos.x86_64"))
        return true;
    SetupLog::Info(
        "The shim package shim-x64-12-1.el7.centos.x86_64 lacks MokManager.efi (CentOS bug "
        "https://bugs.centos.org/view.php?id=14094): applying the workaround");
    // A MokManager.efi that already lies there is taken as it is, so a repeated run copies
    // nothing.
    if (Exists(kCentosMokManager) ||
        Common::RunAndWait(std::string("cp ") + kCentosMmx + " " + kCentosMokManager) == 0) {
        SetupLog::Info("Workaround applied");
        return true;
    }
    LogStepError(std::string("Cannot copy ") + kCentosMmx + " to " + kCentosMokManager,
                 ERROR_LOCATION());
    return false;
}

namespace SecureBootUtils {

// A file that was never there counts as gone, so a second call succeeds as well. One failure does
// not stop the loop; the remaining files are still tried.
bool RemoveSigningKey() {
    bool removed = true;
    for (const std::string& path : {kPrivateKey, kKeyDir + "/MOK.secdata", kKeyDir + "/MOK.secmeta",
                                    kKeyDir + "/MOK.seclock", kHashFile, kNewPrivateKey,
                                    kNewCertificate}) {
        if (unlink(path.c_str()) == 0) {
            SetupLog::Info("Removed %s", path.c_str());
        } else if (errno != ENOENT) {
            SetupLog::Error("Cannot remove %s: %s", path.c_str(), std::strerror(errno));
            removed = false;
        }
    }
    // Only an empty directory goes: whatever else lies there is not ours to take.
    rmdir(kKeyDir.c_str());
    // The outcome of rmdir has no part in the answer, as a certificate left in place keeps the
    // directory from going.
    return removed;
}

// Depends on the certificate alone, which RemoveSigningKey leaves in place, so it can be called
// before or after the purge.
std::string EnrolledKeyRemovalText() {
    if (!Exists(kCertificate)) return {};
    return LocalMessage(Common::Msg::KmodEnrolledKeyRemoval, {kCertificate, kKeyDir});
}

}  // namespace SecureBootUtils

// Has to run after decrypt_sb_keys: between steps the private key lies only in its stored form,
// and without the plain MOK.1 this answers false. sign_kernel_module would then make a new pair,
// which needs an enrolment of its own.
bool sb_keys_exist() {
    SetupLog::Info("Check for Secure Boot keys in %s", kKeyDir.c_str());
    for (const std::string& path : {kPrivateKey, kCertificate}) {
        if (!Exists(path)) {
            SetupLog::Info("%s has not found", path.c_str());
            return false;
        }
    }
    SetupLog::Info("Secure Boot keys have been found in %s", kKeyDir.c_str());
    return true;
}

bool generate_sb_keys() {
    const std::string openssl = Common::FindProgram("openssl");
    if (openssl.empty()) {
        ShowErrorMessage(Common::Error(kKernelModuleSecureBootError,
                                       Common::GetMessageText(Common::Msg::KmodOpensslMissing),
                                       ERROR_LOCATION()));
        return false;
    }
    // The mode given here serves a directory made now; RestrictKeyDirectory then does the same for
    // one that was there before with wider rights.
    MakeDirectories(kKeyDir.c_str(), 0700);
    RestrictKeyDirectory();
    // The pair is made under names of its own and put in place key first, certificate last,
    // after the old certificate went: MOK.2 lies only beside its own MOK.1, so a run killed
    // half way leaves no pair that sb_keys_exist takes, and the next run makes a new one.
    // The private key is born readable by root alone (umask), and stays so (chmod).
    std::string command = "umask 077; " + openssl + " req -new -x509 -newkey rsa:2048 -keyout " +
                          kNewPrivateKey + " -out " + kNewCertificate +
                          " -outform DER -nodes -days 3650";
    if (Kmod::HasDistroFlag(LV_CERT_EXTENDED_KEY))
        command += " -addext \"extendedKeyUsage=codeSigning\"";
    command += std::string(" -subj \"") + kKeySubject + "\" 2>&1";
    // The shell reports the status of its last command, so this is the one of openssl and not of
    // umask.
    const int status = RunLogged(command, "Generate keys.");
    // Done before the status is looked at, so the key has its rights whatever openssl reported; on
    // a file that does not exist the call merely fails.
    chmod(kNewPrivateKey.c_str(), 0600);
    chmod(kNewCertificate.c_str(), 0600);
    if (status != 0) {
        unlink(kNewPrivateKey.c_str());
        unlink(kNewCertificate.c_str());
        LogStepError("Cannot generate Secure Boot keys: openssl failed", ERROR_LOCATION());
        return false;
    }
    // The conditions run left to right and stop at the first failure, which keeps the order of
    // removal and renames. A certificate that was never there is no failure.
    if ((unlink(kCertificate.c_str()) != 0 && errno != ENOENT) ||
        rename(kNewPrivateKey.c_str(), kPrivateKey.c_str()) != 0 ||
        rename(kNewCertificate.c_str(), kCertificate.c_str()) != 0) {
        LogStepError(std::string("Cannot generate Secure Boot keys: ") + std::strerror(errno),
                     ERROR_LOCATION());
        return false;
    }
    return true;
}

// Brings the stored key back as plain MOK.1 for the length of one signing step. Errors of the
// security calls are not caught here, so they leave sign_kernel_module before its EncryptOnExit
// exists.
void decrypt_sb_keys() {
    struct stat info;
    // A missing directory is the case of a first run: nothing is stored yet, and generate_sb_keys
    // makes the directory later.
    if (stat(kKeyDir.c_str(), &info) != 0 && errno == ENOENT) return;
    RestrictKeyDirectory();
    chmod(kPrivateKey.c_str(), 0600);
    // A directory without a stored key (a key generation that failed, or the older layout with
    // a plain MOK.1) is no error: the key is made or used as it lies, and stored at the end.
    if (!Exists(kKeyDir + "/MOK.secdata") && !Exists(kKeyDir + "/MOK.secmeta")) {
        // Reached only when both files are absent. With just one of them there the decryptor is
        // still asked, so half a store does not pass for having no key.
        SetupLog::Info("No stored Secure Boot key in %s", kKeyDir.c_str());
        return;
    }
    Security::Initialize(ERROR_LOCATION());
    std::u16string directory;
    Common::Utf8ToUtf16(directory, kKeyDir.c_str());
    FileUtils::SessionalDecryptor decryptor(directory, u"MOK");
    const FileUtils::SharedBuffer plain = decryptor.Decrypt();
    std::u16string path;
    Common::Utf8ToUtf16(path, kPrivateKey.c_str());
    FileUtils::WriteBinaryBuffer(path, plain, 0600);
    SetupLog::Info("Secure Boot keys decrypted");
}

void encrypt_sb_keys() {
    struct stat info;
    if (stat(kKeyDir.c_str(), &info) != 0 && errno == ENOENT) return;
    // Happens when the step is left after a failed key generation; with nothing to encrypt, the
    // case is logged and the store is not touched.
    if (!Exists(kPrivateKey)) {
        SetupLog::Error("Cannot encrypt Secure Boot keys: %s has not found", kPrivateKey.c_str());
        return;
    }
    Security::Initialize(ERROR_LOCATION());
    std::u16string directory, path;
    Common::Utf8ToUtf16(directory, kKeyDir.c_str());
    Common::Utf8ToUtf16(path, kPrivateKey.c_str());
    try {
        const FileUtils::SharedBuffer plain = FileUtils::ReadBinaryFile(path);
        FileUtils::SessionalEncryptor encryptor(directory, u"MOK");
        encryptor.Encrypt(plain);
    } catch (const Common::Error& error) {
        // The plain key may be the only copy of an enrolled key: it stays, readable by root.
        SetupLog::Error("Cannot encrypt Secure Boot keys, %s is kept", kPrivateKey.c_str());
        SetupLog::ReportError(error);
        return;
    }
    // Reached only once Encrypt has returned without an error, so the plain copy goes after the
    // stored one has been made.
    unlink(kPrivateKey.c_str());
    SetupLog::Info("Secure Boot keys encrypted");
}

// Asks mokutil twice, because the first answer alone is not enough: a key that passes the test but
// is absent from the enrolled list is taken as still waiting in a request.
bool check_if_sb_keys_imported() {
    const std::string mokutil = Common::FindProgram("mokutil");
    if (mokutil.empty()) {
        LogStepError("Cannot detect Secure Boot keys in UEFI: mokutil missed", ERROR_LOCATION());
        return false;
    }
    std::string output;
    int status = RunCapturing("LANG=C " + mokutil + " --test-key " + kCertificate + " 2>&1",
                              "Test if the " + kCertificate + " is enrolled or not.", output);
    // mokutil answers a test of an enrolled key with status 1, so the status and the text both
    // have to match before the key counts as known.
    if (status != 1 || !Contains(output, "is already enrolled")) {
        SetupLog::Info("%s is not enrolled at UEFI", kCertificate.c_str());
        return false;
    }
    // Cleared so that nothing of the first answer can be found by the search in the second.
    output.clear();
    RunCapturing("LANG=C " + mokutil + " --list-enrolled 2>&1",
                 "Check for Secure Boot key in enrolled list.", output, true);
    if (Contains(output, kKeyCommonName)) {
        SetupLog::Info("Secure Boot key have been found in UEFI");
        return true;
    }
    SetupLog::Info(
        "Secure Boot key have not been found in enrolled list. So, %s is in the enrollment "
        "request.",
        kCertificate.c_str());
    // The request is withdrawn because the answer false makes sign_kernel_module import the
    // certificate afresh. A failed revoke does not change that answer.
    if (Common::RunAndWait(mokutil + " --revoke-import") == 0) SetupLog::Info("Request revoked.");
    return false;
}

// With -P mokutil takes root's password for the confirmation at boot, so none has to be made or
// shown. False, whatever its cause, sends sign_kernel_module on to the generated password.
bool do_import_sb_keys_root_pass() {
    const std::string mokutil = Common::FindProgram("mokutil");
    bool imported = false;
    if (mokutil.empty()) {
        LogStepError("Cannot import Secure Boot keys: mokutil missed", ERROR_LOCATION());
    } else if (RunLogged(mokutil + " --import " + kCertificate + " -P 2>&1",
                         "Import public key using root password.") != 0) {
        LogStepError("Cannot import Secure Boot keys: mokutil failed", ERROR_LOCATION());
    } else {
        imported = true;
    }
    SetupLog::Info("import_sb_keys_root_pass: ret = '%s'", TrueFalse(imported));
    return imported;
}

bool do_import_sb_keys_veltrano_pass() {
    const std::string mokutil = Common::FindProgram("mokutil");
    if (mokutil.empty()) {
        LogStepError("Cannot import Secure Boot keys: mokutil missed", ERROR_LOCATION());
        return false;
    }
    // The password reaches mokutil only as its hash in f.hh: never an argument, never logged.
    std::string password;
    {
        // The lock covers test, making and copy together, so concurrent callers share one
        // password. An earlier one is kept, as a request may already carry its hash. If no random
        // bytes came, the string stays empty and a later call tries again.
        std::lock_guard<std::mutex> guard(PasswordMutex());
        if (EnrolmentPassword().empty()) EnrolmentPassword() = MakeEnrolmentPassword();
        password = EnrolmentPassword();
    }
    SetupLog::Info("Generate password for importing key.");
    // An empty password must not be hashed, or mokutil would be handed a valid hash of nothing. It
    // becomes an empty hash instead, which leads to the failure below.
    const std::string hash = password.empty() ? std::string() : HashPassword(password);
    bool written = false;
    if (!hash.empty()) {
        const std::string line = hash + "\n";
        std::u16string path;
        Common::Utf8ToUtf16(path, kHashFile.c_str());
        // A write error is turned into a log record and the answer false, so the caller can set
        // its failure state in the usual way.
        try {
            FileUtils::WriteBinaryFile(path, line.data(), line.size(), 0600);
            written = true;
        } catch (const Common::Error& error) {
            SetupLog::ReportError(error);
        }
    }
    if (!written) {
        LogStepError("Cannot generate password: mokutil failed", ERROR_LOCATION());
        return false;
    }
    if (RunLogged(mokutil + " --import " + kCertificate + " --hash-file " + kHashFile + " 2>&1",
                  "Import public key using generated password.") != 0) {
        LogStepError("Cannot import Secure Boot keys: mokutil failed", ERROR_LOCATION());
        return false;
    }
    return true;
}

bool do_sign_kernel_module(const char* module) {
    // A null module becomes an empty name, since building a string from a null pointer is
    // undefined.
    const std::string name = module != nullptr ? module : "";
    const std::string release = Kmod::KernelRelease();
    if (release.empty()) {
        LogStepError("Cannot sign the " + name + " kernel module: system call uname failed",
                     ERROR_LOCATION());
        return false;
    }
    std::string signFile;
    for (const std::string& candidate :
         {"/usr/src/kernels/" + release + "/scripts/sign-file",
          "/lib/modules/" + release + "/source/scripts/sign-file",
          "/lib/modules/" + release + "/build/scripts/sign-file"}) {
        SetupLog::Info("Check for sign-file util in %s", candidate.c_str());
        // The tool has to be executable, not just present. The loop stops at the first match, so
        // the order of the list is the order of preference.
        if (access(candidate.c_str(), X_OK) == 0) {
            signFile = candidate;
            break;
        }
    }
    if (signFile.empty()) {
        LogStepError("Cannot sign the " + name + " kernel module: sign-file util missed",
                     ERROR_LOCATION());
        return false;
    }
    SetupLog::Info("%s util have been found", signFile.c_str());
    // The tree and the sign-file tool are named by the kernel's release, which its builder
    // chose: each goes into a command line as one word.
    const std::string command = "find " + Common::QuoteShellArgument("/lib/modules/" + release + "/") +
                                " -name " +
                                Common::QuoteShellArgument(name + ".ko*") +
                                " -type f 2> /dev/null";
    // Receives one path to a line. For the name "snd" the pattern finds snd.ko and snd.ko.xz but
    // not snd-pcm.ko; it is quoted so that find, and not the shell, expands the star.
    std::string output;
    const int status = RunCapturing(command, "Find " + name + " module.", output);
    // find can print paths and still end with an error, for instance at a directory it cannot
    // read. That counts as a failure too, because the list may be incomplete.
    if (status != 0 || output.empty()) {
        LogStepError("Cannot sign the " + name + " kernel module: not found in /lib/modules/",
                     ERROR_LOCATION());
        return false;
    }
    // A file that fails is logged and does not stop the others, but the module is signed only
    // when every file is: under Secure Boot the kernel refuses the one left unsigned.
    bool allSigned = true;
    // Two one-letter paths, each with its line break, make 4 characters: the pieces start at 0, 2
    // and 4, the last is empty and skipped, and start becomes 5, which ends the loop. A last line
    // without a break runs to the end of the output.
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string path = output.substr(start, end - start);
        if (!path.empty() && !run_sign_file(path, signFile)) allSigned = false;
        start = end + 1;
    }
    return allSigned;
}

// Also true for an extension without a tool, such as ".ko", so run_sign_file can call it without
// asking whether the module was compressed.
bool compress_module(const std::string& file, const std::string& extension) {
    const CompressionTool* tool = FindCompression(extension);
    if (tool == nullptr) return true;
    const std::string program = Common::FindProgram(tool->compressTool);
    if (program.empty()) {
        SetupLog::Error("%s util missed. Cannot compress modules.", tool->compressTool);
        return false;
    }
    if (RunLogged(program + tool->compressArguments + Common::QuoteShellArgument(file),
                  std::string("Compress ") + tool->name + " module.") != 0) {
        SetupLog::Error("Compressing of %s failed.", file.c_str());
        return false;
    }
    return true;
}

namespace {

// 0x50000 is version 5.0.0 in the major * 65536 form: 5.4.17 gives 0x50411 and passes, 4.18 does
// not. An undetected distribution is not ruled out, so there the version and the "uek" in the
// release decide.
bool IsOracleUekKernel() {
    const std::optional<std::string> id = Kmod::DistroId();
    return (!id || *id == "oraclelinuxserver8") && Kmod::KernelVersionCode() >= 0x50000 &&
           Kmod::KernelRelease().find("uek") != std::string::npos;
}

// Leaves the private key encrypted however the signing step is left.
class EncryptOnExit {
  public:
    EncryptOnExit() = default;
    // Runs on a normal return, on Fail and when an exception passes through, so the plain key
    // outlives the step only if it could not be encrypted.
    ~EncryptOnExit() { encrypt_sb_keys(); }
    // Copying is barred, since a second object would run the encryption a second time.
    EncryptOnExit(const EncryptOnExit&) = delete;
    EncryptOnExit& operator=(const EncryptOnExit&) = delete;
};

// The fixed false lets a failing step set its state and leave in one return statement.
bool Fail(int state) {
    SetSecureBootState(state);
    return false;
}

}  // namespace

// Nothing in the key directory is touched before decrypt_sb_keys, so a system ruled out by the
// checks above it keeps its key as stored.
bool SecureBootUtils::sign_kernel_module(const char* module) {
    // Static, so the answers live on between calls and are shared by the modules signed in one
    // process.
    static OnceAnswer secureBootOn, centosFixed, oracleUek, enrolled, rootImport, passwordImport;
    if (!secureBootOn.Get(do_sb_state)) return Fail(kSecureBootOff);
    if (!centosFixed.Get(do_fix_centos7_bug)) return Fail(kSecureBootCentos7FixFailed);
    if (oracleUek.Get(IsOracleUekKernel)) return Fail(kSecureBootOracleUek);
    if (!install_kernel_headers()) return Fail(kSecureBootHeadersMissing);

    decrypt_sb_keys();
    // Made after the decryption, so from here on each way out encrypts the key again, a newly
    // generated one included.
    EncryptOnExit encryptOnExit;
    if (!sb_keys_exist() && !generate_sb_keys()) return Fail(kSecureBootKeyGenerationFailed);
    const bool isEnrolled = enrolled.Get(check_if_sb_keys_imported);
    SetupLog::Info("are_sb_keys_imported: ret = '%s'", TrueFalse(isEnrolled));
    if (isEnrolled) {
        // This outcome, like the two enrolment ones below, is set before the signing and stands
        // only if that succeeds; otherwise kSecureBootSigningFailed replaces it.
        SetSecureBootState(kSecureBootKeyEnrolled);
    } else if (rootImport.Get(do_import_sb_keys_root_pass)) {
        SetSecureBootState(kSecureBootEnrolmentRootPassword);
    } else {
        const bool imported = passwordImport.Get(do_import_sb_keys_veltrano_pass);
        SetupLog::Info("import_sb_keys_veltrano_pass: ret = '%s'", TrueFalse(imported));
        if (!imported) return Fail(kSecureBootEnrolmentFailed);
        SetSecureBootState(kSecureBootEnrolmentPassword);
    }
    // Signing goes on even while the key waits for its confirmation at the next boot, so the
    // module already carries its signature when the key becomes valid.
    if (!do_sign_kernel_module(module)) return Fail(kSecureBootSigningFailed);
    return true;
}
