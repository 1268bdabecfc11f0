// Any bytes as an uninstall record and an install.xml element: the recorded packages are loaded
// into a manager and the same document is read as a package list over it (errors allowed).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "files/memory_file.h"
#include "files/xml.h"
#include "packages/package_list.h"
#include "setup/installer_error.h"

namespace {

// Fixed answers, so no input starts a shell.
std::optional<std::string> Glibc() {
    return "2.36";
}
std::string Bash() {
    return "5\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetNameFixUpProbes({Glibc, Bash});
    std::unique_ptr<Common::MemoryFile> file = Common::MemoryFile::Create();
    if (file == nullptr) return 0;
    Write(*file, data, size);
    file->Rewind();
    std::unique_ptr<xml_tag> document;
    int32_t line = 0;
    int32_t column = 0;
    if (!LoadXml(document, *file, line, column) || document == nullptr) return 0;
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
