/*
 * Looks for known problems of the host system before setup goes on and tells the user about them.
 * A check returns its finding as localized text, and an empty string means there is nothing to
 * report, which also covers sources that could not be read. CollectSystemIssues runs the checks in
 * table order and joins the findings, and ShowSystemIssues logs the result and puts it on the
 * screen. Kernel checks match the release string against constant rules, while the others query
 * /proc, /dev, /lib/modules, rpm, lsb_release and gcc. The two warnings about older software and
 * the virtualization SDK stand apart from that table and answer with a bool.
 */
#include "flow/compatibility_checks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/catalogue.h"
#include "core/command.h"
#include "core/placeholders.h"
#include "core/split_string.h"
#include "core/text_conversion.h"
#include "packages/yum_package.h"
#include "setup/distro_detection.h"
#include "setup/newt_functions.h"
#include "setup/setup_log.h"
#include "setup/terminal_text.h"
#include "setup/text_ui.h"

namespace {

constexpr char kVirtualizationSdkPackage[] = "parallels-virtualization-sdk.x86_64";

// Any access failure counts as absent, including a dangling symlink or a directory that may not be
// searched.
bool Exists(const char* path) { return access(path, F_OK) == 0; }

// One kernel-release rule: a fixed prefix and at most one condition on the text after it.
struct KernelReleaseRule {
    // Compared byte for byte from the start of the release. The condition receives only what
    // follows, so separators such as the final "-" or "." belong in the prefix.
    std::string_view prefix;
    bool (*condition)(const char* rest);  // null: the prefix alone decides
    // The id is stored instead of the text because the rules are namespace-scope constants; the
    // message is looked up only when a rule matches.
    Common::MessageId message;
};

// Turns a rule into a finding: the localized message on a match, otherwise an empty string. The
// pointer handed to the condition points into release, so a condition must not keep it.
std::string Apply(const KernelReleaseRule& rule, const std::string& release) {
    if (!std::string_view(release).starts_with(rule.prefix)) return {};
    if (rule.condition != nullptr && !rule.condition(release.c_str() + rule.prefix.size()))
        return {};
    return MessageToLocal(rule.message);
}

bool StartsWithAny(const char* rest, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes)
        if (std::string_view(rest).starts_with(prefix)) return true;
    return false;
}

// The number after the prefix is within [low, high].
template <unsigned low, unsigned high>
bool NumberWithin(const char* rest) {
    unsigned number = 0;
    // Parsing stops at the first non-digit, and text without a leading number fails the rule. With
    // bounds 71 and 278, "71.el6" and "278.el6" match while "279.el6" does not.
    return std::sscanf(rest, "%u", &number) == 1 && number >= low && number <= high;
}

// Covers builds up to 178 except the start of the 164 series. "164.el5" reads one number and
// passes as fixed, "164.2.1.el5" reads 164 and 2 and is reported, and "194.el5" is over the limit.
bool Rhel5Defect(const char* rest) {
    unsigned n = 0;
    unsigned m = 0;
    const int read = std::sscanf(rest, "%u.%u", &n, &m);
    if (read < 1 || n > 178) return false;
    // 164 itself and its first update carry the fix.
    return !(n == 164 && (read < 2 || m <= 1));
}

// Needs both a system booted through UEFI, which is when the kernel provides this sysfs directory,
// and one of the listed builds. "3.10.0-862.2.1.el7" leaves "2.1.el7" and matches;
// "3.10.0-862.3.2.el7" leaves "3.2.el7" and does not.
bool UefiDefect(const char* rest) {
    return Exists("/sys/firmware/efi") && StartsWithAny(rest, {"el7", "1.el7", "2.1.el7", "2.2.el7"});
}

bool UekDefect(const char* rest) {
    // The distribution tag is part of the match, so the same build number with "el7uek" is not
    // reported.
    return StartsWithAny(rest, {"118.14.2.el6uek", "44.1.3.el6uek"});
}

const KernelReleaseRule kRule2632{"2.6.32-", NumberWithin<71, 278>, Common::Msg::KernelIssue846023};
const KernelReleaseRule kRule2618{"2.6.18-", Rhel5Defect, Common::Msg::KernelIssue539328};
// Overlaps the rule above on purpose of coverage: they carry different messages, so release
// 2.6.18-150 yields two findings, while plain 2.6.18-164.el5 yields only this one.
const KernelReleaseRule kRule2618Range{"2.6.18-", NumberWithin<128, 164>,
                                       Common::Msg::KernelIssue462150};
const KernelReleaseRule kRule310514{"3.10.0-514.21.2", nullptr, Common::Msg::KernelIssue1463241};
const KernelReleaseRule kRule310862{"3.10.0-862.", UefiDefect, Common::Msg::KernelIssue1540061};
const KernelReleaseRule kRuleUek{"3.8.13-", UekDefect, Common::Msg::KernelIssueUek};

// Reads the first number pair of the stream with "%*s %d.%d"; false without the major.
bool ReadRelease(FILE* stream, int& major, int& minor) {
    major = 0;
    minor = 0;
    // The first word, such as "Release:", is skipped. "Release: 22.04" gives 22 and 4, and a
    // release without a dot leaves minor at 0 and still succeeds.
    return std::fscanf(stream, "%*s %d.%d", &major, &minor) >= 1;
}

// The issue text in a box sized to the screen: wrapped, and scrolling when it would not fit.
void ShowIssueBox(const char* title, const std::string& text) {
    const int screenWidth = GetScreenWidth();
    const int screenHeight = GetScreenHeight();
    int width = 0;
    int height = 0;
    // The returned buffer belongs to this function and is freed below; width and height receive
    // the size of the wrapped text.
    char* reflowed = Newt::ReflowText(text.c_str(), screenWidth - 2, 5, 0, &width, &height);
    int flags = Newt::kFlagWrap;
    // On a 24-row screen, text of 19 rows is shown whole, while 20 rows or more get a 19-row box
    // that scrolls.
    if (height >= screenHeight - 4) {
        height = screenHeight - 5;
        flags |= Newt::kFlagScroll;
    }
    Newt::Component box = Newt::Textbox(-1, -1, width, height, flags);
    Newt::TextboxSetText(box, reflowed);
    std::free(reflowed);
    AskQuestion(title, nullptr, nullptr, box, MessageToLocal(Common::Msg::NewtOkButton), nullptr, 0);
}

}  // namespace

// The kernel checks come in pairs. The overload with a parameter judges any release string given
// to it; the one without takes the string from GetKernelRelease and has the signature that the
// table in CollectSystemIssues needs.
std::string CheckKernel2632(const std::string& release) { return Apply(kRule2632, release); }
std::string CheckKernel2632() { return CheckKernel2632(GetKernelRelease()); }
std::string CheckKernel2618(const std::string& release) { return Apply(kRule2618, release); }
std::string CheckKernel2618() { return CheckKernel2618(GetKernelRelease()); }
std::string CheckKernel2618Range(const std::string& release) {
    return Apply(kRule2618Range, release);
}
std::string CheckKernel2618Range() { return CheckKernel2618Range(GetKernelRelease()); }
std::string CheckKernel310514(const std::string& release) { return Apply(kRule310514, release); }
std::string CheckKernel310514() { return CheckKernel310514(GetKernelRelease()); }
std::string CheckKernel310862Uefi(const std::string& release) {
    return Apply(kRule310862, release);
}
std::string CheckKernel310862Uefi() { return CheckKernel310862Uefi(GetKernelRelease()); }
std::string CheckKernelUek(const std::string& release) { return Apply(kRuleUek, release); }
std::string CheckKernelUek() { return CheckKernelUek(GetKernelRelease()); }

// Compares the sd disks and partitions the kernel lists with their nodes in /dev. Missing nodes
// and nodes with other device numbers are gathered separately, so each group appears once under
// its own heading.
std::string CheckPartitionDevices() {
    FILE* partitions = std::fopen("/proc/partitions", "r");
    if (partitions == nullptr) return {};
    // The header line and the blank line after it.
    char line[512];
    for (int i = 0; i < 2; ++i)
        if (std::fgets(line, sizeof line, partitions) == nullptr) break;
    std::string missing;
    std::string conflicting;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long blocks = 0;
    char name[123];
    // The width 122 leaves room for the terminator in name. Reading ends at the end of the file or
    // at the first row that does not give all four fields.
    while (std::fscanf(partitions, "%u %u %llu %122s\n", &major, &minor, &blocks, name) == 4) {
        const std::string_view disk(name);
        if (disk.size() < 2 || !disk.starts_with("sd")) continue;
        const std::string node = std::string("/dev/") + name;
        struct stat status {};
        char entry[512];
        // stat follows symlinks, so the numbers compared are those of the final device. Any stat
        // failure is reported as a missing node.
        if (stat(node.c_str(), &status) != 0) {
            std::snprintf(entry, sizeof entry, "%s(%u,%u)\n", name, major, minor);
            missing += entry;
        } else if (status.st_rdev != makedev(major, minor)) {
            // If the kernel lists sda as 8,0 but the node is 8,16, the entry reads "sda(8,0) ->
            // /dev/sda(8,16)". The "::" is needed because the local variables major and minor
            // share their names with the device-number helpers.
            std::snprintf(entry, sizeof entry, "%s(%u,%u) -> %s(%u,%u)\n", name, major, minor,
                          node.c_str(), ::major(status.st_rdev), ::minor(status.st_rdev));
            conflicting += entry;
        }
    }
    std::fclose(partitions);
    std::string result;
    if (!missing.empty())
        result += std::string(MessageToLocal(Common::Msg::PartitionDevicesMissing)) + "\n" + missing;
    if (!conflicting.empty())
        result += std::string(MessageToLocal(Common::Msg::PartitionDevicesConflict)) + "\n" + conflicting;
    return result;
}

std::string CheckUtf8Module() {
    if (!HasLinuxFlag(LV_UTF8_CHECK)) return {};
    FILE* stream = Common::POpen("lsb_release -r");
    if (stream == nullptr) return {};
    int major = 0;
    int minor = 0;
    const bool read = ReadRelease(stream, major, minor);
    Common::PClose(stream);
    // Only releases after 12.3 go on: 12.4 and 13.0 are examined, while 12.3 and 11.9 end here, as
    // does unreadable output.
    if (!read || !(major > 12 || (major == 12 && minor > 3))) return {};
    const std::string directory = "/lib/modules/" + GetKernelRelease() + "/kernel/fs/nls/";
    // The module may be stored plain or compressed, and finding one of these names is enough to
    // report nothing.
    for (const char* file : {"nls_utf8.ko", "nls_utf8.ko.zst", "nls_utf8.ko.xz", "nls_utf8.ko.gz"})
        if (Exists((directory + file).c_str())) return {};
    return MessageToLocal(Common::Msg::Utf8ModuleMissing);
}

// Asks rpm which package owns a directory of the current kernel's module tree. Systems without the
// yum flag, an unknown release, a missing path and a failed query all give an empty name.
std::string get_kernel_package_rpm() {
    if (!HasLinuxFlag(LV_USE_YUM_INSTALL)) return {};
    const std::string release = GetKernelRelease();
    if (release.empty()) {
        SetupLog::Info("%s", "get_kernel_package_rpm: No kernelVersion, return empty string");
        return {};
    }
    const std::string path = "/lib/modules/" + release + "/" + "kernel/kernel";
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        SetupLog::Info("get_kernel_package_rpm: No %s, return empty string", path.c_str());
        return {};
    }
    const std::string command =
        "rpm -q --qf %{NAME} -f  " + Common::QuoteShellArgument(path) + "  2>/dev/null";
    std::string name;
    if (FILE* stream = Common::POpen(command)) {
        char buffer[1024] = "";
        // The query format prints no newline, so a bare name makes fgets run into the end of the
        // stream and sets the flag tested next. Output that ends its first line with a newline
        // leaves the flag unset, and the name stays empty.
        if (std::fgets(buffer, sizeof buffer, stream) == nullptr) buffer[0] = '\0';
        // A name is taken only when it is the whole output: a second line means several owners.
        if (std::feof(stream)) name = buffer;
        SetupLog::Info("get_kernel_package_rpm:POpen(%s) success, kernelPackageName '%s'",
                       command.c_str(), name.c_str());
        Common::PClose(stream);
    }
    SetupLog::Info("get_kernel_package_rpm:kernelPackageName(%s)", name.c_str());
    return name;
}

// Returns the blank-delimited word after the key in the first line of /proc/version. With "gcc
// version 4.8.5 20150623" and the key "gcc version", start lands on the 4 and end on the blank
// before the date, giving "4.8.5". A word with no blank after it is not returned.
std::string GetProcVersionWord(const std::string& key) {
    FILE* file = std::fopen("/proc/version", "r");
    if (file == nullptr) return {};
    char buffer[4096] = "";
    if (std::fgets(buffer, sizeof buffer, file) == nullptr) buffer[0] = '\0';
    std::fclose(file);
    const std::string line = buffer;
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    // The character after the key (normally a blank) is skipped whatever it is.
    const size_t start = at + key.size() + 1;
    if (start > line.size()) return {};
    const size_t end = line.find(' ', start);
    if (end == std::string::npos) return {};
    return line.substr(start, end - start);
}

std::string GetKernelGccVersion() {
    std::string version = GetProcVersionWord("gcc version");
    // Some kernels name the compiler as "(GCC) 11.4.1 ..." without the words "gcc version", so the
    // second key is tried only when the first finds nothing.
    if (version.empty()) version = GetProcVersionWord("(GCC)");
    return version;
}

std::string GetInstalledGccVersion() {
    // gcc prints its version details to stderr, hence the redirection into the pipe.
    FILE* stream = Common::POpen("gcc -v 2>&1");
    if (stream == nullptr) return {};
    std::string version;
    char line[1024];
    char word[64];
    while (std::fgets(line, sizeof line, stream) != nullptr) {
        if (std::sscanf(line, "gcc version %63s", word) == 1) {
            version = word;
            break;
        }
    }
    Common::PClose(stream);
    return version;
}

// True only when both versions are known and equal as text. Both output strings are filled before
// the first test, so the caller can print them after a false result; an unknown version is then
// empty.
bool CompareGccVersions(std::string& kernelVersion, std::string& installedVersion) {
    installedVersion = GetInstalledGccVersion();
    kernelVersion = GetKernelGccVersion();
    if (kernelVersion.empty()) {
        SetupLog::Warning("%s", "Cannot guess Gcc version used to build kernel");
        return false;
    }
    if (installedVersion.empty()) {
        SetupLog::Warning("%s", "Cannot guess installed gcc version");
        return false;
    }
    if (kernelVersion != installedVersion) {
        SetupLog::Warning("Kernel GCC version %s is different from installed GCC version %s",
                          kernelVersion.c_str(), installedVersion.c_str());
        return false;
    }
    return true;
}

// Null arguments become empty strings, so the pattern is still filled in.
std::string FormatTwoArgs(const std::string& pattern, const char* a, const char* b) {
    return Common::SubstitutePlaceholders(pattern, {a != nullptr ? a : "", b != nullptr ? b : ""});
}

std::string CheckMainlineKernelGcc() {
    const std::string package = get_kernel_package_rpm();
    // Substring search also accepts subpackages such as kernel-ml-core. An empty package name
    // matches neither, so systems where the owner could not be found end here.
    if (package.find("kernel-lt") == std::string::npos &&
        package.find("kernel-ml") == std::string::npos)
        return {};
    std::string kernelVersion;
    std::string installedVersion;
    if (CompareGccVersions(kernelVersion, installedVersion)) return {};
    // The message takes the installed version first and the kernel's second, the reverse of the
    // parameter order of CompareGccVersions.
    return FormatTwoArgs(MessageToLocal(Common::Msg::KernelGccMismatch), installedVersion.c_str(),
                         kernelVersion.c_str());
}

std::string CollectSystemIssues() {
    using Check = std::string (*)();
    // The element type Check selects the overload without parameters for the kernel checks. Table
    // order is the order in which findings appear to the user.
    static constexpr Check kChecks[] = {
        CheckKernel2632,  CheckKernel2618,        CheckKernel2618Range,
        CheckKernel310514, CheckKernel310862Uefi, CheckKernelUek,
        CheckPartitionDevices, CheckUtf8Module,   CheckMainlineKernelGcc,
    };
    std::string issues;
    for (Check check : kChecks) {
        const std::string finding = check();
        if (!finding.empty()) issues += "* " + finding + "\n";
    }
    return issues;
}

void ShowSystemIssues() {
    const std::string issues = CollectSystemIssues();
    if (issues.empty()) return;
    const std::string text =
        std::string(MessageToLocal(Common::Msg::SystemIssuesDetected)) + "\n\n" + issues;
    const char* title = MessageToLocal(Common::Msg::NewtWarningTitle);
    SetupLog::Warning("%s:%s", title, text.c_str());
    // With the newt screen active the text must go through a dialog, since plain output would
    // disturb the display; otherwise it goes to stdout. The log entry is written in both cases.
    if (NewtActive != 0) {
        ShowIssueBox(title, text);
        return;
    }
    std::printf("%s\n%s", title, text.c_str());
}

bool WarnUpgradeOfOlderSoftware(const ProductInfo& installed) {
    const std::string text = std::string(MessageToLocal(Common::Msg::OlderSoftwareDetected)) +
                             MessageToLocal(Common::Msg::OlderSoftwareName) + " " +
                             GetProductVersionInfo(installed).ToString();
    // Only the answer 1 makes this return false; any other result of AskQuestion lets the caller
    // go on.
    return AskQuestion(MessageToLocal(Common::Msg::NewtWarningTitle), text.c_str(),
                       MessageToLocal(Common::Msg::OlderSoftwareUpgradeNotice), nullptr,
                       MessageToLocal(Common::Msg::NewtOkButton), MessageToLocal(Common::Msg::NewtExitButton),
                       0) != 1;
}

bool IsVirtuozzoSystem() {
    return HasLinuxFlag(LV_VIRTUOZZO) || HasLinuxFlag(LV_VIRTUOZZO_LINUX);
}

bool CheckVirtualizationSdk() {
    if (!IsVirtuozzoSystem()) return false;
    std::string version;
    {
        auto package = CreatePackageYUM(kVirtualizationSdkPackage, kYumSpecName);
        // The text is taken by pointer and length, so it needs no terminator, and only the
        // narrowed copy in version leaves this block.
        const Processor::String text = package->GetVersion();
        version = Common::NarrowBytes(
            std::u16string(text.getBuffer(), static_cast<size_t>(text.length())));
    }
    if (version.empty()) {
        SetupLog::Info("%s is missing", kVirtualizationSdkPackage);
        return false;
    }
    std::vector<std::string> pieces;
    Common::SplitString(version, '.', pieces);
    // Parts are compared as numbers because text order would put "7.9" after "7.12". A version
    // without a second part counts as minor 0.
    const int major = std::atoi(pieces[0].c_str());
    const int minor = pieces.size() > 1 ? std::atoi(pieces[1].c_str()) : 0;
    // Within major 7, 7.12 gives true and 7.13 gives false; within major 6, the change lies
    // between 6.9 and 6.10. False is also the answer on other systems and when the package is
    // missing, so it does not prove that a newer SDK is installed.
    return !((major == 6 && minor > 9) || (major == 7 && minor > 12));
}
