#pragma once

// Lets ICU take its data package from the program's archive: when the archive carries the
// data member of the ICU in use, it is handed to ICU before ICU's first use; otherwise ICU uses
// the data of its own installation.

#include <cstdint>

namespace Common {

// Reads an archive member whole: a block made with new[] and its length, or null when it is
// missing or empty.
using ArchiveMemberReader = unsigned char* (*)(const char* memberName, uint32_t* length);

// The archive member that holds ICU's data package: the common data file of the ICU in use
// ("icudt72l.dat" for ICU 72, little-endian).
const char* IcuDataMemberName();

// Reads IcuDataMemberName() through the reader and registers it as ICU's common data, searched
// before the installation's own data; call it before the first ICU call. The block stays
// allocated until exit. Returns false (ICU keeps its own data) when the member is missing,
// shorter than 24 bytes or not an ICU data package.
bool UseIcuDataFromArchive(ArchiveMemberReader reader);

}  // namespace Common
