// Any bytes as an uninstall record and an install.xml element: the recorded packages are loaded
// into a manager and the same document is read as a package list over it (errors allowed).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package_document.h"
#include "packages/package_list.h"
#include "setup/installer_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzPackages::UseFixedProbes();
    std::unique_ptr<xml_tag> document = FuzzPackages::LoadDocument(data, size);
    if (document == nullptr) return 0;
    PackageManager manager;
    manager.LoadDescriptions(*document);
    for (PackageImpl* package : manager.packages) package->ToXml();
    try {
        PackageList list(manager, *document, false);
        for (PackageImpl* package : list.packages) package->GetFullName();
    } catch (const Error&) {
    }
    return 0;
}
