/*
 * Builds a PackageAPT from a package name or a file path and answers the package queries from what
 * it stored. CreatePackageAPT settles the name first, since LoadInfo needs it to ask apt-cache for
 * the record. ParseAptAttribute then cuts single values out of that text, and the getters return
 * them without running a command again. A failed step is logged and leaves empty values or a size
 * of 0.
 */
#include "packages/apt_package.h"

#include <regex>

#include "core/command.h"
#include "setup/setup_log.h"

PackageAPT::~PackageAPT() = default;

namespace {

// "Size" as apt-cache prints it: decimal digits, blanks around them allowed. False for any
// other text or a number past 64 bits.
bool ParseSize(const std::string& text, uint64_t& size) {
    size_t at = text.find_first_not_of(" \t\r\n");
    const size_t end = text.find_last_not_of(" \t\r\n");
    // Text that is empty or all blanks stops here, before the loop could use npos as a position.
    if (at == std::string::npos) return false;
    uint64_t value = 0;
    for (; at <= end; ++at) {
        const char c = text[at];
        // Blanks are skipped only at the ends, so "12 34" fails, as does a sign.
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since the product could wrap. With value 1844674407370955161,
        // a digit of 5 passes and gives exactly UINT64_MAX, while 6 lowers the limit to
        // 1844674407370955160 and fails.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    size = value;
    return true;
}

}  // namespace

std::string ParseAptAttribute(const std::string& info, const std::string& name) {
    if (info.empty()) {
        SetupLog::Error("Cannot parse '%s' attribute in empty apt-cache", name.c_str());
        return std::string();
    }
    const std::string key = name + ": ";
    // The leading newline ties the key to the start of a line, so "Size" does not match inside
    // "Installed-Size: ". It also means that the first line of the record is never found.
    const size_t found = info.find("\n" + key);
    if (found == std::string::npos) {
        SetupLog::Error("Cannot parse '%s' attribute in apt-cache:\n%s", key.c_str(),
                        info.c_str());
        return std::string();
    }
    // The 1 skips the newline. In "Package: a\nSize: 1200\nSHA256: ..." the match is at 10 and the
    // key has 6 characters, so the value starts at 17 and is cut to "1200" below.
    std::string value = info.substr(found + 1 + key.size());
    // Continuation lines begin with a blank and so do not match, which keeps a description of
    // several lines whole.
    static const std::regex nextAttribute(R"(\n[\w\d-]+: )");
    std::smatch match;
    if (std::regex_search(value, match, nextAttribute))
        value.erase(static_cast<size_t>(match.position(0)));
    SetupLog::Info("Parsed '%s' attribute result is '%s'", key.c_str(), value.c_str());
    return value;
}

std::unique_ptr<PackageAPT> CreatePackageAPT(const std::string& spec, int type) {
    // The constructor is private and open to this friend function, which std::make_unique is not.
    std::unique_ptr<PackageAPT> package(new PackageAPT());
    if (type != kAptSpecFile) {
        package->name_ = spec;
    } else if (spec.empty()) {
        SetupLog::Error("Cannot get provided package of empty path");
    } else {
        // dpkg -S answers "package: path", or "package:architecture: path". Cutting at the first
        // colon gives "libc6" for "libc6:amd64: /path".
        const std::string command = "LANG=C dpkg -S " + Common::QuoteShellArgument(spec);
        std::string output;
        const int status = Common::RunAndReadOutput(output, command);
        if (status != 0) {
            SetupLog::Error(
                "Error after executing %s to get provided package %s:\n%sReturn value: %d",
                command.c_str(), spec.c_str(), output.c_str(), status);
        } else if (const size_t colon = output.find(':'); colon == std::string::npos) {
            SetupLog::Error("No package name in the output of %s:\n%s", command.c_str(),
                            output.c_str());
        } else {
            package->name_ = output.substr(0, colon);
            SetupLog::Info("Provided package of %s is %s", spec.c_str(),
                           package->name_.c_str());
        }
    }
    package->LoadInfo();
    // The package is returned even when no owner was found; its name is then empty.
    return package;
}

void PackageAPT::LoadInfo() {
    std::string info;
    if (name_.empty()) {
        SetupLog::Error("Cannot get apt-cache info of empty package name");
    } else {
        // Limited to one version, so the attributes parsed below all come from the same record.
        const std::string command =
            "LANG=C apt-cache show --no-all-versions " + Common::QuoteShellArgument(name_);
        std::string output;
        const int status = Common::RunAndReadOutput(output, command);
        if (status != 0) {
            SetupLog::Error("Error after executing %s to get %s package info:\n%sReturn value: %d",
                            command.c_str(), name_.c_str(), output.c_str(), status);
        } else {
            SetupLog::Info("Apt-cache info of %s is:\n%s", name_.c_str(), output.c_str());
            info = output;
        }
    }
    // After a failure above info is still empty, and each parse then logs that and gives an empty
    // value.
    const std::string size = ParseAptAttribute(info, "Size");
    size_ = 0;
    if (!size.empty() && !ParseSize(size, size_)) {
        SetupLog::Error("The size '%s' of package %s is not a number of bytes", size.c_str(),
                        name_.c_str());
        size_ = 0;
    }
    // The position is the index that GetProperty takes: 0 name, 2 description, 3 version, 5
    // maintainer, with 1 and 4 left empty. Reordering the list changes what callers get.
    properties_ = {name_,
                   std::string(),
                   ParseAptAttribute(info, "Description-en"),
                   ParseAptAttribute(info, "Version"),
                   std::string(),
                   ParseAptAttribute(info, "Maintainer")};
}

// An index outside the array gives an empty string.
void PackageAPT::GetProperty(int index, Processor::String& out) {
    out = index >= 0 && index < kPropertyCount
              ? Processor::String::FromNarrow(properties_[static_cast<size_t>(index)].c_str())
              : Processor::String();
}

uint64_t PackageAPT::GetSize() {
    return size_;
}

void PackageAPT::GetRequires(DependencyList& out) {
    out.clear();
}

void PackageAPT::GetConflicts(std::vector<std::string>& out) {
    out.clear();
}

void PackageAPT::GetObsoletes(std::vector<std::string>& out) {
    out.clear();
}

// The pointer belongs to name_ and is valid only while this package lives. It is never null; a
// missing name gives "".
const char* PackageAPT::GetInstallTarget() {
    return name_.c_str();
}
