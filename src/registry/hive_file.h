#pragma once

// A hive file: one registry key with all its subkeys and values as one XML document, a root
// element "registry" whose children are "value" and "key" elements. The key's item reads the
// file once, when it is made, and works on that copy; when it is destroyed after a change it
// writes the file back: under the file's exclusive lock it reads the file as it is now, merges
// it with what this instance read and changed (other writers' additions and deletions since
// then are kept, unless they touch an entry this instance created or deleted), and replaces
// the file through a temporary copy and a rename, so a reader always finds a whole document.
// Written documents are text XML (UTF-8 with byte-order mark, declaration, CR LF, TABs) with the
// values of each key before its subkeys, each sorted by name.

#include <memory>
#include <string>

#include "registry/file_accessor.h"
#include "registry/tree.h"

namespace Common::Registry {

// The item of the hive file the accessor is bound to, for the key of that name. A missing file
// is a key without entries that is written at the end even when nothing is put into it; a file
// that is there but does not parse is replaced likewise; a file that cannot be read for any
// other reason (not a regular file, no access, no descriptors) is a key without entries whose
// file is never written by this item unless it changes something, and then only when the file
// can be locked for writing. Null when memory is short.
std::unique_ptr<Item> CreateFileItem(const std::u16string& name,
                                     std::unique_ptr<FileAccessor> accessor);

}  // namespace Common::Registry
