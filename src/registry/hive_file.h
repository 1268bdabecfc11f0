#pragma once

// A hive file: one registry key with all its subkeys and values as one XML document, a root
// element "registry" whose children are "value" and "key" elements. The key's item reads the
// file once, when it is made, and works on that copy; every change is written back at once:
// under the file's exclusive lock it merges the file as it is now with what this instance read
// and changed (other writers' additions and deletions since then are kept, unless they touch
// an entry this instance created or deleted), and replaces the file through a temporary copy
// and a rename, so a reader always finds a whole document. The file is read at every write
// and parsed again only when its bytes are not those this instance last read or wrote;
// otherwise the merge is this instance's copy, written straight from it. An instance that goes
// leaves its document, exactly what the reader makes of the file's bytes as it last wrote or
// read them, to a later instance of the process that reads the very same bytes (the path
// helpers make an instance for every call): that one takes it instead of parsing them.
// Keys are nested only as deep as the reader takes documents: deeper ones are refused when
// they are created.
// Written documents are text XML (UTF-8 with byte-order mark, declaration, CR LF, TABs) with the
// values of each key before its subkeys, each sorted by name.

#include <memory>
#include <string>

#include "registry/file_accessor.h"
#include "registry/tree.h"

namespace Common::Registry {

// The item of the hive file the accessor is bound to, for the key of that name. A missing file
// is a key without entries whose file the first write makes, even when nothing is put into it.
// A file that is there but cannot be read or does not parse is a key without entries that no
// read ever rewrites; a change replaces it, after the damaged file was kept beside it as
// "<name>.damaged" (the newest one). Every operation that changes the key writes the file
// before it returns (Item::Flush) and reports the write's failure; the item's destruction
// writes only what is still unwritten, silently. Null when memory is short.
std::unique_ptr<Item> CreateFileItem(const std::u16string& name,
                                     std::unique_ptr<FileAccessor> accessor);

// Whether a new hive file can hold levels nested keys, itself the first: success, or 0xBE0069
// when the deepest key's values would lie deeper than the reader accepts.
Error CheckNewHiveNesting(uint32_t levels);

}  // namespace Common::Registry
