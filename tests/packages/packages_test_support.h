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

// The system's own dkms as dpkg's package, or none, on the sandbox's machine: the machine's is
// purged, or a stand-in package with a /usr/sbin/dkms of its own is installed where the machine
// has none.
inline void SystemDkms(bool installed) {
    const std::string query = "dpkg-query -W -f='${db:Status-Status}' dkms 2>/dev/null";
    if (!installed) {
        Sh(query + " | grep -qx installed && dpkg --purge --force-all dkms >/dev/null 2>&1; true");
        return;
    }
    Sh(query + " | grep -qx installed || { d=$(mktemp -d) && mkdir -p $d/DEBIAN $d/usr/sbin && "
               "printf '#!/bin/sh\\necho dkms-1\\n' >$d/usr/sbin/dkms && chmod 755 "
               "$d/usr/sbin/dkms && printf 'Package: dkms\\nVersion: 1\\nArchitecture: "
               "all\\nMaintainer: Tests <root@localhost>\\nDescription: stand-in\\n' "
               ">$d/DEBIAN/control && dpkg-deb --build --root-owner-group $d $d.deb "
               ">/dev/null && dpkg -i $d.deb >/dev/null; rm -rf $d $d.deb; }");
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
