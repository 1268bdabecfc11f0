// Any bytes as a product's "uninstall.xml", read the way an uninstall run reads it: the recorded
// packages become descriptions of a manager, and the main transaction loads the records over
// it and writes them out again (errors of malformed values allowed).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/error.h"
#include "files/memory_file.h"
#include "files/xml.h"
#include "package_document.h"
#include "packages/install_transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzPackages::UseFixedProbes();
    std::unique_ptr<xml_tag> document = FuzzPackages::LoadDocument(data, size);
    if (document == nullptr) return 0;
    auto manager = std::make_shared<PackageManager>();
    manager->LoadDescriptions(*document);
    InstallTransaction transaction(manager, nullptr);
    try {
        transaction.LoadFromXml(*document);
    } catch (const Common::Error&) {
    }
    std::unique_ptr<xml_tag> written = transaction.ToXml();
    std::unique_ptr<Common::MemoryFile> out = Common::MemoryFile::Create();
    if (out) SaveXml(written, *out, kXmlSystemFlags);
    return 0;
}
