/*
 * Answers questions about one package by running yum and parsing the text it prints, on demand. A
 * getter that lacks its data calls Resolve, which makes a cache pass through ResolveSpec and, if
 * that read no package section, a pass over the repositories. A pass first settles the name, then
 * hands the first section of the info listing to ParseSection, which fills name_, size_ and
 * properties_. resolved_ keeps a settled name from being looked up again, and listed_ limits later
 * listings to filling gaps.
 */
#include "packages/yum_package.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/command.h"
#include "packages/package.h"
#include "packages/yum_install_method.h"
#include "setup/setup_log.h"

PackageYUM::~PackageYUM() = default;

namespace {

// A line shorter than the prefix compares as unequal; compare clamps the count instead of
// throwing.
bool StartsWith(const std::string& line, const char* prefix) {
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}

bool IsSectionHeader(const std::string& line) {
    return StartsWith(line, "Installed Packages") || StartsWith(line, "Available Packages");
}

// A line of "whatprovides" that may name a package: the first line of a block, not a mirror
// or transfer error, with a colon after its first character.
bool NamesCandidate(const std::string& line) {
    if (line.empty() || std::isspace(static_cast<unsigned char>(line[0]))) return false;
    if (line.find("Could not retrieve mirrorlist") != std::string::npos ||
        line.find("PYCURL ERROR") != std::string::npos)
        return false;
    const size_t colon = line.find(':');
    return colon != std::string::npos && colon > 0;
}

// "1.5 M" in bytes: the number as atof reads it, in MiB with an upper-case M in the line, else
// in KiB with an upper-case K, else in bytes.
uint64_t ParseYumSize(const std::string& line, const std::string& value) {
    // atof stops at the blank, so "1.5 M" gives 1.5 and then 1.5 * 1048576 = 1572864.
    double number = std::atof(value.c_str());
    if (line.find('M') != std::string::npos)
        number *= 1048576;
    else if (line.find('K') != std::string::npos)
        number *= 1024;
    // Written as a negation so that NaN also ends up as 0.
    if (!(number > 0)) return 0;
    // The constant is 2^64, the first double beyond the range; converting it or anything larger to
    // uint64_t would be undefined.
    if (number >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(number);
}

}  // namespace

// The constructor is private and this function is a friend, which std::make_unique is not, hence
// the plain new.
std::unique_ptr<PackageYUM> CreatePackageYUM(const std::string& spec, int type) {
    return std::unique_ptr<PackageYUM>(new PackageYUM(spec, type));
}

std::vector<std::string> PackageYUM::POpen(const std::string& command) {
    std::vector<std::string> lines;
    FILE* stream = Common::POpen(command);
    if (stream == nullptr) {
        SetupLog::Info("POpen(%s) - failed!", command.c_str());
        return lines;
    }
    SetupLog::Info("POpen(%s) success, result: ", command.c_str());
    std::string output;
    // Nothing has been split yet, so a failed read gives the same empty list as a failed start.
    if (!ReadPOpenOutput(stream, command, output)) return lines;
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        end = end == std::string::npos ? output.size() : end + 1;
        const std::string line = output.substr(start, end - start);
        SetupLog::Info(" %s", line.c_str());
        // The log gets the piece with its line end, the list without. A blank line stays as an
        // empty string, which ResolveName needs to tell blocks apart.
        lines.emplace_back(line, 0, std::strcspn(line.c_str(), "\n"));
        start = end;
    }
    return lines;
}

// A capability without a candidate leaves resolved_ false, so the repository pass asks again after
// a cache miss. An unknown type sets resolved_ but no name, so ResolveSpec returns false without
// running yum.
void PackageYUM::ResolveName(const char* options) {
    if (specType_ == kYumSpecName) {
        name_ = spec_;
        properties_[kPropertyName] = Processor::String::FromNarrow(spec_.c_str());
        resolved_ = true;
    } else if (specType_ == kYumSpecCapability) {
        const std::vector<std::string> lines =
            POpen(std::string("LANG=C yum ") + options + " " + YumVerbs[4] + " " +
                  Common::QuoteShellArgument(spec_));
        std::vector<std::string> candidates;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!NamesCandidate(lines[i])) continue;
            // Cuts at the first colon or white space: "foo-1.0-1.noarch : Some text" gives
            // "foo-1.0-1.noarch".
            candidates.push_back(lines[i].substr(0, lines[i].find_first_of(": \t\n")));
            // Only the first line of each block names a package.
            while (i + 1 < lines.size() && !lines[i + 1].empty()) ++i;
            // The inner loop stops on the block's last line; this step moves to the blank line,
            // and the loop's own step to the next block.
            ++i;
        }
        if (!candidates.empty()) {
            name_ = candidates.front();
            properties_[kPropertyName] = Processor::String::FromNarrow(name_.c_str());
            SetupLog::Info("Resolved package that provides (%s), the name is %s ", spec_.c_str(),
                           name_.c_str());
            resolved_ = true;
        }
    } else {
        SetupLog::Info("PackageYUM::ResolveSpec(%s, %d) failed: unknown spec type",
                       spec_.c_str(), specType_);
        resolved_ = true;
    }
}

bool PackageYUM::ResolveSpec(bool cacheOnly) {
    if (!resolved_) {
        const std::string options =
            std::string(YumOptions[3]) + (cacheOnly ? std::string(" ") + YumOptions[2] : "");
        ResolveName(options.c_str());
    }
    if (name_.empty()) return false;
    // LANG=C is required here because the section headers and field labels are matched as English
    // text.
    const std::vector<std::string> lines =
        POpen(std::string("LANG=C yum ") + (cacheOnly ? YumOptions[2] : YumOptions[0]) + " " +
              YumVerbs[0] + " " + Common::QuoteShellArgument(name_));
    if (lines.empty()) return false;
    size_t header = 0;
    while (header < lines.size() && !IsSectionHeader(lines[header])) ++header;
    // Covers both a listing without a header, where header equals the size, and a header with
    // nothing after it.
    if (header + 1 >= lines.size()) return false;
    size_t end = header + 1;
    while (end < lines.size() && !IsSectionHeader(lines[end])) ++end;
    // Only the first section: an installed package's own data win over a newer available one.
    ParseSection(lines, header + 1, end);
    return true;
}

void PackageYUM::ParseSection(const std::vector<std::string>& lines, size_t begin, size_t end) {
    // A later listing only fills what is still missing; the first one's texts stay.
    std::set<int> held;
    // Taken before any line is read, so texts found in this listing are not held and their
    // continuation lines can still be appended.
    if (listed_)
        for (const auto& entry : properties_) held.insert(entry.first);
    listed_ = true;
    int current = -1;
    // A package of two architectures is listed as two records of one name: the first is the
    // package's, the rest would double every text.
    bool named = false;
    for (size_t i = begin; i < end; ++i) {
        const std::string& line = lines[i];
        const size_t separator = line.find(": ");
        const std::string value =
            separator == std::string::npos ? std::string() : line.substr(separator + 2);
        if (StartsWith(line, "Summary")) {
            current = kPropertySummary;
        } else if (StartsWith(line, "Description")) {
            current = kPropertyDescription;
        } else if (StartsWith(line, "Version")) {
            current = kPropertyVersion;
        } else if (StartsWith(line, "Release")) {
            current = kPropertyRelease;
        } else if (StartsWith(line, "Name")) {
            if (named) break;
            named = true;
            // On the first listing this drops the name ResolveName stored; otherwise the append
            // below would turn "foo" into "foo foo".
            if (held.count(kPropertyName) == 0) {
                name_ = value;
                properties_.erase(kPropertyName);
            }
            current = kPropertyName;
        } else if (StartsWith(line, "Size")) {
            if (size_ == 0) size_ = ParseYumSize(line, value);
            continue;
        } else if (line.empty() || line[0] != ' ') {
            // An unknown label or a blank line ends the current text. A line starting with a blank
            // passes through and continues it, so the continuation of an unlisted field is not
            // added to the field before.
            current = -1;
        }
        if (current < 0 || value.empty() || held.count(current) != 0) continue;
        const Processor::String text = Processor::String::FromNarrow(value.c_str());
        auto found = properties_.find(current);
        // Continuation lines are joined by one blank: "Summary : A" followed by "        : B"
        // gives "A B".
        if (found != properties_.end() && found->second.length() > 0)
            found->second.append(Processor::String(u" ")).append(text);
        else
            properties_[current] = text;
    }
}

void PackageYUM::Resolve() {
    if (!ResolveSpec(true)) ResolveSpec(false);
}

void PackageYUM::GetProperty(int index, Processor::String& out) {
    auto found = properties_.find(index);
    if (found == properties_.end()) {
        Resolve();
        found = properties_.find(index);
        // The stored empty text spares later calls another yum run. Once a listing was read, it
        // also counts as held, so later listings leave it empty.
        if (found == properties_.end()) found = properties_.emplace(index, Processor::String()).first;
    }
    out = found->second;
}

uint64_t PackageYUM::GetSize() {
    // A size that stays 0 is not remembered as unknown, so each further call runs yum again.
    if (size_ == 0) Resolve();
    return size_;
}

void PackageYUM::GetRequires(DependencyList& out) {
    out.clear();
}

void PackageYUM::GetConflicts(std::vector<std::string>& out) {
    out.clear();
}

void PackageYUM::GetObsoletes(std::vector<std::string>& out) {
    out.clear();
}

const char* PackageYUM::GetInstallTarget() {
    if (name_.empty()) Resolve();
    // The pointer refers to this object's own string; it must not outlive the object or a listing
    // that replaces name_. An unresolved capability gives an empty text.
    return specType_ == kYumSpecName ? spec_.c_str() : name_.c_str();
}
