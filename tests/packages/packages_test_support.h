#pragma once

// Helpers of the package tests: archives made by zip that stand in for the program's own
// resource archive (installed in a child process, so each case opens its own), and the stored
// form of registry values read back from the hive files.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/command.h"
#include "files/memory_file.h"
#include "files/posix_dir.h"
#include "files/posix_test_support.h"
#include "files/resource_member.h"
#include "files/xml.h"
#include "files/xml_test_support.h"
#include "registry/registry_test_support.h"

namespace PackagesTest {

using FilesTest::ScratchDir;
using FilesTest::Sh;
using FilesTest::ShLine;
using FilesTest::W;
using XmlTest::ParseXml;

// Writes the files (name to content) below dir and zips them into dir/archive.zip; its path.
inline std::string MakeArchive(const std::string& dir,
                               const std::map<std::string, std::string>& files) {
    std::string names;
    for (const auto& [name, content] : files) {
        Sh("mkdir -p \"$(dirname " + Common::QuoteShellArgument(dir + "/members/" + name) + ")\"");
        RegistryTest::WriteFile(dir + "/members/" + name, content);
        names += " " + Common::QuoteShellArgument(name);
    }
    Sh("rm -f ../archive.zip && zip -q -X ../archive.zip" + names, dir + "/members");
    return dir + "/archive.zip";
}

// The archive the resource layer opens in place of the program file.
inline std::string& ArchivePath() {
    static std::string path;
    return path;
}

inline ri_file* OpenTestArchive(const char16_t* /*programPath*/) {
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    i_file* file = current->OpenI(W(ArchivePath()).c_str(), true);
    auto* random = dynamic_cast<ri_file*>(file);
    if (random == nullptr) delete file;
    return random;
}

// Makes the archive at path the program's resources; only in a child process, since the
// resource layer opens its archive once per process.
inline void UseArchive(const std::string& path) {
    ArchivePath() = path;
    SetResourceFileOpener(OpenTestArchive);
}

// The hive file's values as "name=type:text", subkeys as "name{...}"; "<missing>" when the
// file does not exist.
inline std::string DumpHiveTyped(const std::string& directory, const std::string& file,
                                 const std::string& key) {
    return RegistryTest::DumpHive(directory, file, key, true);
}

}  // namespace PackagesTest
