// The set-up the package fuzz targets share: probes that never start a shell, and the input read
// as an XML document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "files/memory_file.h"
#include "files/xml.h"
#include "packages/package.h"

namespace FuzzPackages {

// Fixed answers for the glibc and bash probes, so no input starts a shell.
inline void UseFixedProbes() {
    SetNameFixUpProbes({[]() -> std::optional<std::string> { return "2.36"; },
                        []() -> std::string { return "5\n"; }});
}

// The input as a document, or null where it is none.
inline std::unique_ptr<xml_tag> LoadDocument(const uint8_t* data, size_t size) {
    std::unique_ptr<Common::MemoryFile> file = Common::MemoryFile::Create();
    if (file == nullptr) return nullptr;
    Write(*file, data, size);
    file->Rewind();
    std::unique_ptr<xml_tag> document;
    int32_t line = 0;
    int32_t column = 0;
    if (!LoadXml(document, *file, line, column)) return nullptr;
    return document;
}

}  // namespace FuzzPackages
