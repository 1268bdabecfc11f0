/*
 * Supplies what concrete packages share and the helpers their requirements rest on. A concrete
 * class answers GetProperty and GetRequires; the accessors, the full name and the "package"
 * element are built from those two. A requirement's name goes through FixUpDependencyName when its
 * NameDependency is made, which may ask replaceable probes for the glibc or bash version; later
 * matching compares the stored name alone. The real bash answer comes from POpen, which collects a
 * command's output under a size limit.
 */
#include "packages/package.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "core/command.h"
#include "setup/distro_detection.h"
#include "setup/setup_log.h"

namespace {

constexpr size_t kReadPieceSize = 4096;

NameFixUpProbes g_probes;

std::optional<std::string> GlibcVersion() {
    return g_probes.glibcVersion != nullptr ? g_probes.glibcVersion() : GetGlibcVersion();
}

// Asked of bash once per run: every "dkms" requirement of every package would start a shell.
std::string BashMajor() {
    // A probe's answer returns before the static below is reached, so it is never cached in place
    // of the real one.
    if (g_probes.bashMajor != nullptr) return g_probes.bashMajor();
    static const std::string answer = POpen("echo ${BASH_VERSINFO[0]}");
    return answer;
}

std::u16string ToU16(const Processor::String& text) {
    return std::u16string(text.getBuffer(), static_cast<size_t>(text.length()));
}

}  // namespace

Package::~Package() = default;
PackageImpl::~PackageImpl() = default;
PackageDependency::~PackageDependency() = default;

Processor::String PackageImpl::PropertyOf(int index) {
    Processor::String out;
    GetProperty(index, out);
    return out;
}

Processor::String PackageImpl::GetName() {
    return PropertyOf(kPropertyName);
}

Processor::String PackageImpl::GetSummary() {
    return PropertyOf(kPropertySummary);
}

Processor::String PackageImpl::GetDescription() {
    return PropertyOf(kPropertyDescription);
}

Processor::String PackageImpl::GetVersion() {
    return PropertyOf(kPropertyVersion);
}

Processor::String PackageImpl::GetRelease() {
    return PropertyOf(kPropertyRelease);
}

Processor::String PackageImpl::GetVendor() {
    return PropertyOf(kPropertyVendor);
}

void PackageImpl::GetConflicts(std::vector<std::string>& /*out*/) {}

void PackageImpl::GetObsoletes(std::vector<std::string>& /*out*/) {}

const char* PackageImpl::GetInstallTarget() {
    return nullptr;
}

bool PackageImpl::IsRpmFile() {
    return false;
}

Processor::String PackageImpl::GetFullName() {
    Processor::String name = GetName();
    const Processor::String version = GetVersion();
    const Processor::String release = GetRelease();
    // An empty part brings no hyphen: name "a" without a version but with release "3" gives "a-3".
    if (!version.isEmpty()) name.append(u'-').append(version);
    if (!release.isEmpty()) name.append(u'-').append(release);
    return name;
}

std::unique_ptr<xml_tag> PackageImpl::ToXml() {
    auto element = std::make_unique<xml_tag>("package");
    element->SetAttribute("name", ToU16(GetName()));
    element->SetAttribute("version", ToU16(GetVersion()));
    element->SetAttribute("release", ToU16(GetRelease()));
    DependencyList requires_;
    GetRequires(requires_);
    for (const std::unique_ptr<PackageDependency>& dependency : requires_)
        if (dependency != nullptr) element->AddChild(element->Text.size(), dependency->ToXml());
    return element;
}

// A name already replaced matches neither test and passes through unchanged. NameDependency::Clone
// relies on this, since it runs the constructor on the fixed name again.
Processor::String FixUpDependencyName(const Processor::String& name) {
    Processor::String fixed = name;
    if (fixed == Processor::String(u"veltrano-glibc")) {
        const std::optional<std::string> version = GlibcVersion();
        // An unknown version counts as old. "2.3" does too, its missing third part ranking below
        // 2, while "2.17" does not, because 17 is compared with 3 as a number.
        if (!version.has_value() || CompareVersions(kVersionLower, *version, "2.3.2"))
            fixed = Processor::String(u"veltrano-glibc-compat");
    }
    if (fixed == Processor::String(u"dkms")) {
        const std::string output = BashMajor();
        // atoi stops at the newline echo adds, so output of 2 and a newline gives 2. No output
        // gives 0, which keeps the name.
        const int major = output.empty() ? 0 : std::atoi(output.c_str());
        if (major == 1 || major == 2) fixed = Processor::String(u"dkms20");
    }
    return fixed;
}

void SetNameFixUpProbes(const NameFixUpProbes& probes) {
    g_probes = probes;
}

NameDependency::NameDependency(const Processor::String& name) : name_(FixUpDependencyName(name)) {}

NameDependency::~NameDependency() = default;

bool NameDependency::IsSatisfiedBy(Package& package) const {
    return package.GetName() == name_;
}

std::unique_ptr<PackageDependency> NameDependency::Clone() const {
    return std::make_unique<NameDependency>(name_);
}

std::unique_ptr<xml_tag> NameDependency::ToXml() const {
    auto element = std::make_unique<xml_tag>("dependency");
    element->SetAttribute("name", ToU16(name_));
    return element;
}

Processor::String NameDependency::GetName() const {
    return name_;
}

std::vector<int> SplitVersion(const std::string& version) {
    std::vector<int> parts;
    size_t at = 0;
    while (at <= version.size()) {
        size_t dot = version.find('.', at);
        // The last piece has no dot after it; taking the end as its dot moves at to size + 1,
        // which ends the loop.
        if (dot == std::string::npos) dot = version.size();
        if (dot > at) parts.push_back(std::atoi(version.substr(at, dot - at).c_str()));
        at = dot + 1;
    }
    return parts;
}

bool CompareVersions(int condition, const std::string& a, const std::string& b) {
    std::vector<int> left = SplitVersion(a);
    std::vector<int> right = SplitVersion(b);
    const size_t length = std::max(left.size(), right.size());
    // -1 lies below a part read as 0, so "3.10" is lower than "3.10.0" rather than equal to it.
    left.resize(length, -1);
    right.resize(length, -1);
    for (size_t i = 0; i < length; ++i) {
        if (left[i] == right[i]) continue;
        const bool lower = left[i] < right[i];
        switch (condition) {
            case kVersionLower:
            case kVersionLowerOrEqual:
                return lower;
            case kVersionBiggerOrEqual:
            case kVersionBigger:
                return !lower;
            default:
                // kVersionEqual ends here as well: one differing part already rules equality out.
                return false;
        }
    }
    // No part differed, so only the conditions that admit equality hold.
    return condition == kVersionLowerOrEqual || condition == kVersionEqual ||
           condition == kVersionBiggerOrEqual;
}

bool ReadPOpenOutput(FILE* stream, const std::string& command, std::string& output) {
    output.clear();
    char piece[kReadPieceSize];
    bool whole = true;
    for (size_t count; (count = std::fread(piece, 1, sizeof piece, stream)) > 0;) {
        // output never grows past the limit, so the subtraction cannot wrap; output of exactly the
        // limit is still accepted.
        if (count > Common::kMaxCommandOutput - output.size()) {
            whole = false;
            break;
        }
        output.append(piece, count);
    }
    // Closed on both paths before the result is judged, so the caller must not use or close the
    // stream again.
    Common::PClose(stream);
    if (whole) return true;
    output.clear();
    SetupLog::Warning("POpen(%s): the output passed %zu bytes and is not used", command.c_str(),
                      Common::kMaxCommandOutput);
    return false;
}

std::string POpen(const std::string& command) {
    FILE* stream = Common::POpen(command);
    if (stream == nullptr) {
        SetupLog::Debug("POpen(%s) - failed!", command.c_str());
        return {};
    }
    std::string output;
    // An empty result can also mean that the command wrote nothing; the caller cannot tell these
    // cases apart.
    if (!ReadPOpenOutput(stream, command, output)) return {};
    SetupLog::Debug("POpen(%s) -> (%s)", command.c_str(), output.c_str());
    return output;
}
