#pragma once

// The product's uninstall records on the disk: "uninstall.xml" in an uninstall directory. It is
// read whole and closed again, and every rewrite goes through WriteUninstallXml, which never
// writes into the old file: the new document is put beside it, forced to the disk and renamed
// over it, so a crash or a full disk leaves the old records as they were. A document that does
// not parse is kept beside the new one as "uninstall.xml.bak" rather than lost.

#include <cstdint>
#include <memory>
#include <string>

#include "files/xml.h"

inline constexpr char kUninstallXmlName[] = "uninstall.xml";
inline constexpr char kUninstallXmlBackupName[] = "uninstall.xml.bak";

// What reading a directory's uninstall records found.
struct UninstallXml {
    enum class State {
        Missing,     // no document (or one that cannot be opened)
        Unparsable,  // a document that does not parse (line and column say where it stopped),
                     // or a directory in its place (line and column 0)
        Loaded,      // root holds the document
    };
    State state = State::Missing;
    std::unique_ptr<xml_tag> root;
    int32_t line = 0;
    int32_t column = 0;
};

// The directory (system bytes), '/' and "uninstall.xml".
std::string UninstallXmlPath(const std::string& directory);

// Reads the directory's "uninstall.xml" (text or binary form). Never throws.
UninstallXml ReadUninstallXml(const std::string& directory);

// Renames the directory's "uninstall.xml" that cannot serve as the records (a document that
// does not parse, a directory in its place) to "uninstall.xml.bak", replacing an older one that
// is a file or an empty directory. Nothing is followed. 0, or the errno of the step that failed;
// the records then stay where they were.
int SetAsideUninstallXml(const std::string& directory);

// Makes root (indented, with byte-order mark and declaration) the directory's "uninstall.xml":
// written beside the old document, flushed and renamed over it. A new document gets mode 0644;
// a replaced one keeps its mode and owner. An old document that does not parse, or a directory
// in its place, is first set aside (SetAsideUninstallXml) and logged at error level. Throws the file
// utilities' Common::Error 0x25E000A or 0x25E0013 (0x25E0013 with the POSIX cause when the
// old document cannot be set aside); the old document then stays as it was (or as the ".bak").
void WriteUninstallXml(const std::string& directory, const std::unique_ptr<xml_tag>& root);
