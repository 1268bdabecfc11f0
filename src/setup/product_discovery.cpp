/*
 * Finds installed products by running their uninstall programs and turning the text they print
 * into records. CollectProductInfos fills one process-wide map from a directory search;
 * GetInstalledProductInfo reads that map first and runs the program itself only on a miss. A
 * product line goes through ParseProductInfo, while a bare version number is mapped to an edition
 * by its major part. The collecting calls should come before the lookups that are meant to profit
 * from the map.
 */
#include "setup/product_discovery.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/command.h"
#include "core/split_string.h"
#include "files/file_name_codepage.h"
#include "files/posix_dir.h"
#include "files/xml.h"
#include "setup/setup_log.h"

namespace {

// Indexed by the ProductEdition value: PrintProductInfo uses the edition as index and
// ParseProductInfo takes the matching index as the edition, so the order must follow the enum.
constexpr const char* kEditionNames[] = {"AB_UNKNOWN", "AB_NONE",  "AB_STANDALONE",
                                         "AB_ADVANCED", "AB_CLOUD", "AB_QUILLON"};
constexpr const char* kVendorNames[] = {"VENDOR_NONE", "VENDOR_VELTRANO", "VENDOR_ORLENTA",
                                        "VENDOR_QUILLON"};
// Both counts must equal the lengths of the name tables above, as the range checks and search
// loops rely on them.
constexpr int32_t kEditionCount = 6;
constexpr int32_t kVendorCount = 4;
// A text field of a product line holds at most this many characters.
constexpr size_t kFieldSize = 1024;

InstalledProductMap& ProductMap() {
    static InstalledProductMap map;
    return map;
}

ProductInfo AllZero() {
    return ProductInfo{};
}

// Runs "<path as one word> <arguments> 2>/dev/null"; the output when it exits with 0 and holds
// no usage text, else nothing.
bool AskUninstaller(const std::string& path, const char* arguments, std::string& output) {
    const std::string command =
        Common::QuoteShellArgument(path) + " " + arguments + " 2>/dev/null";
    // A program that does not know the option may print its usage text and still exit with 0, so
    // the status alone does not prove an answer.
    return Common::RunAndReadOutput(output, command) == 0 &&
           output.find("Usage:") == std::string::npos;
}

// The edition of a major-version-11 product from the feature list beside its uninstaller.
int32_t EditionOfVersion11(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "/opt/x/uninstall" gives "/opt/x"; a bare "uninstall" gives the current directory.
    const std::string directoryPath = slash == std::string::npos ? "." : path.substr(0, slash);
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    if (current == nullptr) return AB_UNKNOWN;
    std::unique_ptr<rio_dir> directory(
        current->OpenDir(PathFromSystemBytes(directoryPath.c_str()).c_str()));
    if (directory == nullptr || directory->Bad()) return AB_UNKNOWN;
    std::unique_ptr<i_file> file(directory->OpenI(u"product_install.xml", true));
    if (file == nullptr || file->Bad() || directory->Bad()) return AB_UNKNOWN;
    std::unique_ptr<xml_tag> document;
    int32_t line = 0;
    int32_t column = 0;
    if (!LoadXml(document, *file, line, column) || document == nullptr) return AB_UNKNOWN;
    bool agent = false;
    bool console = false;
    // Only direct children of the root element are looked at, and their order does not matter.
    for (const std::unique_ptr<xml_tag>& child : document->Children) {
        if (child == nullptr || child->Name != "feature_def") continue;
        const std::string name = child->GetAttributeA("name");
        agent = agent || name == "RestorviaAgent";
        console = console || name == "ManagementConsole";
    }
    // Both features together make the standalone edition; one of them or neither makes the
    // advanced one.
    return agent && console ? AB_STANDALONE : AB_ADVANCED;
}

}  // namespace

// The reference is to the live map, so later collecting shows through it.
const InstalledProductMap& GetInstalledProductMap() {
    return ProductMap();
}

ProductInfo GetProductInfo() {
    return ProductInfo{AB_CLOUD, 25, 5, 40077, VENDOR_VELTRANO};
}

std::string PrintProductInfo(const ProductInfo& info) {
    if (info.edition < 0 || info.edition >= kEditionCount) return {};
    // Three numbers of up to 11 characters, two dots, two spaces and the terminator need 38 bytes
    // at most.
    char version[48];
    std::snprintf(version, sizeof version, " %i.%i.%i ", info.major, info.minor, info.build);
    const int32_t vendor = info.vendor > 0 && info.vendor < kVendorCount ? info.vendor : 0;
    return std::string(kEditionNames[info.edition]) + version + kVendorNames[vendor];
}

VersionInfo GetProductVersionInfo(const ProductInfo& info) {
    return VersionInfo(static_cast<uint32_t>(info.major), static_cast<uint32_t>(info.minor),
                       static_cast<uint32_t>(info.build), 0);
}

std::string QueryProductInfo(const std::string& path) {
    std::string output;
    // On a usage text the output is filled although the answer is false, so it is dropped here.
    return AskUninstaller(path, "--product-info", output) ? output : std::string();
}

ProductInfo ParseProductInfo(const std::string& line) {
    char edition[kFieldSize] = {};
    char vendor[kFieldSize] = {};
    ProductInfo info;
    // The line is another program's output: each text is read into its field at most.
    const int read = std::sscanf(line.c_str(), "%1023s %i.%i.%i %1023s", edition, &info.major,
                                 &info.minor, &info.build, vendor);
    // The vendor may be missing, which gives 4. With fewer, some fields may already be set, so a
    // fresh record is returned instead of the half-filled one.
    if (read < 4) return AllZero();
    info.edition = AB_UNKNOWN;
    for (int32_t i = 0; i < kEditionCount; ++i)
        if (std::strcmp(edition, kEditionNames[i]) == 0) info.edition = i;
    info.vendor = VENDOR_NONE;
    // Without a fifth field the vendor buffer holds nothing to compare. "AB_CLOUD 25.5.40077
    // VENDOR_VELTRANO" reads 5 fields and ends as edition 4, vendor 1.
    for (int32_t i = 1; i < kVendorCount && read == 5; ++i)
        if (std::strcmp(vendor, kVendorNames[i]) == 0) info.vendor = i;
    return info;
}

ProductInfo GetInstalledProductInfo(const std::string& path) {
    if (path.empty() || access(path.c_str(), X_OK) != 0)
        return ProductInfo{AB_NONE, 0, 0, 0, VENDOR_NONE};
    const auto found = ProductMap().find(path);
    if (found != ProductMap().end()) {
        SetupLog::Info("GetInstalledProductInfo %s, %s", path.c_str(),
                       PrintProductInfo(found->second).c_str());
        return found->second;
    }
    SetupLog::Info("GetInstalledProductInfo for %s is not found in map", path.c_str());
    // The answer of a miss is not entered into the map, so the next call for this path runs the
    // program again.
    const std::string line = QueryProductInfo(path);
    if (!line.empty()) return ParseProductInfo(line);

    std::string output;
    if (!AskUninstaller(path, "-v", output)) return AllZero();
    ProductInfo info;
    if (std::sscanf(output.c_str(), "%i.%i.%i", &info.major, &info.minor, &info.build) != 3)
        return AllZero();
    info.vendor = VENDOR_NONE;
    // A version alone tells the edition only up to major 12: 12 is cloud, 10 is advanced, and 11
    // needs the feature list beside the program.
    if (info.major > 12) return AllZero();
    if (info.major == 12)
        info.edition = AB_CLOUD;
    else if (info.major < 11)
        info.edition = AB_ADVANCED;
    else
        info.edition = EditionOfVersion11(path);
    return info;
}

void CollectProductInfos(const std::string& directory) {
    std::string output;
    const std::string command =
        "find " + Common::QuoteShellArgument(directory) + " -name uninstall -type f 2>/dev/null";
    if (Common::RunAndReadOutput(output, command) != 0 ||
        output.find("Usage:") != std::string::npos || output.empty())
        return;
    std::vector<std::string> paths;
    Common::SplitString(output, '\n', paths);
    for (const std::string& path : paths) {
        const std::string line = QueryProductInfo(path);
        // Programs that know only "-v" are left out of the map too; GetInstalledProductInfo asks
        // those when it is called for them.
        if (line.empty()) continue;
        const ProductInfo info = ParseProductInfo(line);
        SetupLog::Info("CollectProductInfos %s, %s", path.c_str(), PrintProductInfo(info).c_str());
        ProductMap().emplace(path, info);
    }
}

void RecollectProductInfos(const std::string& directory) {
    // Collecting keeps entries that exist already, so without this the outdated records would
    // survive.
    ProductMap().clear();
    CollectProductInfos(directory);
}
