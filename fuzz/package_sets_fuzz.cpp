// Any bytes as install.xml over a manager of recorded packages (the features of the shipped
// document and the names the input records itself): the feature sets are built and every
// "reg-value" element of the document is read as a registry entry (errors allowed).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "package_document.h"
#include "packages/package_rpm.h"
#include "packages/package_set.h"
#include "packages/registry_entry.h"
#include "setup/installer_error.h"

namespace {

void ReadEntries(const xml_tag& element, RegistryEntryList& list) {
    for (const auto& child : element.Children) {
        if (child == nullptr) continue;
        if (child->Name == "reg-value") {
            try {
                CreateRegistryEntry(list, *child);
                list[list.Size() - 1].ToXml();
            } catch (const Common::Error&) {
            }
        }
        ReadEntries(*child, list);
    }
}

}  // namespace

// Entries without root or key go to the assertion handler: the reports go to /dev/null.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VELTRANO_SAFE_ASSERT", "log", 0);
    setenv("VELTRANO_SAFE_ASSERT_LOGFILE", "/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzPackages::UseFixedProbes();
    std::unique_ptr<xml_tag> document = FuzzPackages::LoadDocument(data, size);
    if (document == nullptr) return 0;

    PackageManager manager;
    for (const char* name : {"RestorviaAgent", "VeruzAzaVUV", "DudorOzeDudarar", "fsguard"}) {
        xml_tag record("package");
        record.SetAttribute("name", Processor::String::FromNarrow(name).ToUString());
        manager.packages.push_back(CreatePackageDescr(record).release());
    }
    manager.LoadDescriptions(*document);
    PackageSetManager sets(manager);
    try {
        sets.Load(*document);
    } catch (const Error&) {
    } catch (const Common::Error&) {
    }
    std::vector<std::string> ids;
    sets.GetSelectableSetIds(ids);
    for (const std::string& id : ids)
        if (sets.FindSet(id) == nullptr) std::abort();
    RegistryEntryList entries;
    ReadEntries(*document, entries);
    return 0;
}
