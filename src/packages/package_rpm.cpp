/*
 * Answers questions about a package's name, size and relations, either by running rpm on an
 * extracted file or from values recorded in an XML element. An rpm-backed package fills its fields
 * once: in a batch that reads several files with one run, or by its own run at the first question.
 * Both ways build their command from the same format and end in the same parser, which cuts the
 * output at marker strings. A batch whose output cannot be matched to its files changes no
 * package, so the single runs still happen later.
 */
#include "packages/package_rpm.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "core/command.h"
#include "core/text_conversion.h"
#include "setup/packages_bundle.h"
#include "text/converter.h"

namespace {

// Stands between the answers of the one rpm run; no tag text holds it.
constexpr char kFieldMark[] = "@@agent-rpm-field-5c1e@@";
constexpr size_t kFieldCount = kPropertyCount + 4;  // six texts, size, three arrays
// Ends each file's answers when one rpm run reads several files.
constexpr char kRecordMark[] = "@@agent-rpm-record-5c1e@@";

// Puts a mark after each field but the last, so kFieldCount fields come with kFieldCount - 1
// marks. Take reads the fields by position, so a change in their order or number has to be made
// there and in kFieldCount too.
std::string PackageFormat() {
    std::string format;
    for (const char* tag : kPropertyTags) format += std::string("%{") + tag + "}" + kFieldMark;
    format += std::string("%{SIZE}") + kFieldMark + "[%{REQUIRENAME};]" + kFieldMark +
              "[%{CONFLICTNAME};]" + kFieldMark + "[%{OBSOLETENAME};]";
    return format;
}

std::string CombinedQuery(const std::string& path) {
    std::string name;
    const std::string enter = EnterPackageDirectory(path, name);
    return enter + "rpm -qp " + name + " --queryformat '" + PackageFormat() + "'";
}

// The directory part of a path, "." for a bare name.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/x.rpm" the slash is at 0 and the cut would give an empty string, hence the separate
    // "/"; "/tmp/a/x.rpm" gives "/tmp/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

Processor::String DecodeText(Processor::Converter* utf8, const std::string& bytes) {
    Processor::String text;
    // Without a converter the text simply stays empty.
    if (utf8 != nullptr) utf8->ToUnicode(text, bytes.data(), static_cast<int32_t>(bytes.size()));
    text.findAndReplace(Processor::String(u"\u00A0"), Processor::String(u" "));
    return text;
}

}  // namespace

std::string EnterPackageDirectory(const std::string& path, std::string& name) {
    const size_t slash = path.rfind('/');
    name = Common::QuoteShellArgument(slash == std::string::npos ? path : path.substr(slash + 1));
    // The "&&" keeps rpm from running in the wrong directory when cd fails, since name is only
    // valid inside that directory.
    return "cd " + Common::QuoteShellArgument(DirectoryOf(path)) + " && ";
}

std::string RpmQueryTag(const std::string& path, const char* tag) {
    std::string name;
    const std::string enter = EnterPackageDirectory(path, name);
    return enter + "rpm -qp " + name + " --queryformat '%{" + tag + "}'";
}

std::string RpmQueryTagArray(const std::string& path, const char* tag) {
    std::string name;
    const std::string enter = EnterPackageDirectory(path, name);
    return enter + "rpm -qp " + name + " --queryformat '[%{" + tag + "};]'";
}

void SplitRpmArray(const std::string& output, std::vector<std::string>& out) {
    out.clear();
    size_t at = 0;
    for (size_t end; (end = output.find(';', at)) != std::string::npos; at = end + 1)
        out.push_back(output.substr(at, end - at));
}

PackageRPM::PackageRPM(std::string path) : path_(std::move(path)) {}

// The package owns its file, so the path must not be used once the package is gone. The result of
// unlink is ignored.
PackageRPM::~PackageRPM() {
    if (!path_.empty()) unlink(path_.c_str());
}

void PackageRPM::LoadAll(const std::vector<PackageRPM*>& packages) {
    std::string command = "rpm -qp";
    std::string enter;
    std::string directory;
    size_t waiting = 0;
    for (const PackageRPM* package : packages) {
        if (package->loaded_) continue;
        // One run enters one directory; files in several are read each on its own.
        if (waiting == 0) directory = DirectoryOf(package->path_);
        // Leaving here changes no package, because loaded_ is set only after the answers have been
        // matched to the files.
        if (DirectoryOf(package->path_) != directory) return;
        std::string name;
        enter = EnterPackageDirectory(package->path_, name);
        command += " " + name;
        ++waiting;
    }
    if (waiting < 2) return;  // one file gains nothing over its own run at the first question
    // rpm applies the format to each file in turn, so the record mark closes every file's answers,
    // the last one's included.
    command = enter + command + " --queryformat '" + PackageFormat() + kRecordMark + "'";
    const std::string output = POpen(command);
    // rpm prints nothing for a file it cannot read, so the answers are matched to the files only
    // when every file has its own; otherwise each package asks again for itself.
    std::vector<std::string> records;
    size_t at = 0;
    // sizeof counts the terminating zero of the mark, which is not in the output, hence the - 1.
    for (size_t end; (end = output.find(kRecordMark, at)) != std::string::npos;
         at = end + sizeof kRecordMark - 1)
        records.push_back(output.substr(at, end - at));
    // For three waiting files there must be exactly three records and no text behind the third
    // mark.
    if (records.size() != waiting || at != output.size()) return;
    // Records come in the order of the files on the command line, so this loop has to skip the
    // same packages as the one that built it.
    size_t next = 0;
    for (PackageRPM* package : packages) {
        if (package->loaded_) continue;
        package->loaded_ = true;
        package->Take(records[next++]);
    }
}

void PackageRPM::Load() {
    if (loaded_) return;
    // Set before the run, so a file rpm cannot read is asked about once and then keeps its empty
    // answers.
    loaded_ = true;
    Take(POpen(CombinedQuery(path_)));
}

void PackageRPM::Take(const std::string& output) {
    std::vector<std::string> fields;
    size_t at = 0;
    // Stops one short of kFieldCount because no mark follows the last field. With six properties
    // there are ten fields: nine are cut off at their marks, and the rest of the output is the
    // tenth.
    for (size_t end; fields.size() + 1 < kFieldCount &&
                     (end = output.find(kFieldMark, at)) != std::string::npos;
         at = end + sizeof kFieldMark - 1)
        fields.push_back(output.substr(at, end - at));
    // Without every mark rpm did not read the file: all answers stay empty.
    if (fields.size() + 1 < kFieldCount) return;
    fields.push_back(output.substr(at));
    const std::unique_ptr<Processor::Converter> utf8 = Processor::CreateConverter(1);
    for (int i = 0; i < kPropertyCount; ++i) properties_[i] = DecodeText(utf8.get(), fields[i]);
    // The fields behind the properties follow PackageFormat: size, requires, conflicts, obsoletes.
    // atoll gives 0 for text that does not start with a number.
    size_ = static_cast<uint64_t>(std::atoll(fields[kPropertyCount].c_str()));
    SplitRpmArray(fields[kPropertyCount + 1], requires_);
    SplitRpmArray(fields[kPropertyCount + 2], conflicts_);
    SplitRpmArray(fields[kPropertyCount + 3], obsoletes_);
}

void PackageRPM::GetProperty(int index, Processor::String& out) {
    Load();
    out = index >= 0 && index < kPropertyCount ? properties_[index] : Processor::String();
}

uint64_t PackageRPM::GetSize() {
    Load();
    return size_;
}

// Appends to out and keeps what the caller already has there, unlike GetConflicts and
// GetObsoletes, which replace it.
void PackageRPM::GetRequires(DependencyList& out) {
    Load();
    for (const std::string& name : requires_)
        out.push_back(std::make_unique<NameDependency>(Processor::String::FromNarrow(name.c_str())));
}

void PackageRPM::GetConflicts(std::vector<std::string>& out) {
    Load();
    out = conflicts_;
}

void PackageRPM::GetObsoletes(std::vector<std::string>& out) {
    Load();
    out = obsoletes_;
}

const char* PackageRPM::GetInstallTarget() {
    return path_.c_str();
}

bool PackageRPM::IsRpmFile() {
    return true;
}

PackageDescr::PackageDescr(Processor::String name, Processor::String version,
                           Processor::String release, DependencyList dependencies)
    : name_(std::move(name)),
      version_(std::move(version)),
      release_(std::move(release)),
      dependencies_(std::move(dependencies)) {}

PackageDescr::~PackageDescr() = default;

void PackageDescr::GetProperty(int index, Processor::String& out) {
    switch (index) {
        case kPropertyName:
            out = name_;
            break;
        case kPropertyVersion:
            out = version_;
            break;
        case kPropertyRelease:
            out = release_;
            break;
        default:
            out = Processor::String();
    }
}

uint64_t PackageDescr::GetSize() {
    return 0;
}

// Hands out clones because the list owns its entries; the recorded dependencies stay here for the
// next call.
void PackageDescr::GetRequires(DependencyList& out) {
    for (const std::unique_ptr<PackageDependency>& dependency : dependencies_)
        out.push_back(dependency->Clone());
}

std::unique_ptr<PackageRPM> CreatePackageRPM(const std::u16string& member,
                                             const std::string& directory) {
    return std::make_unique<PackageRPM>(ExtractDataFile(directory, Common::NarrowBytes(member)));
}

std::unique_ptr<PackageDescr> CreatePackageDescr(const xml_tag& element) {
    auto text = [](const std::u16string& value) {
        return Processor::String(value.data(), static_cast<int32_t>(value.size()));
    };
    DependencyList dependencies;
    for (const std::unique_ptr<xml_tag>& child : element.Children) {
        if (child == nullptr || child->Name != "dependency") continue;
        const std::u16string name = child->GetAttribute("name");
        // A dependency without a name could not be matched to a package, so it is dropped.
        if (!name.empty()) dependencies.push_back(std::make_unique<NameDependency>(text(name)));
    }
    return std::make_unique<PackageDescr>(text(element.GetAttribute("name")),
                                          text(element.GetAttribute("version")),
                                          text(element.GetAttribute("release")),
                                          std::move(dependencies));
}
