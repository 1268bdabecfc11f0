#pragma once

// The flat access layer to the resource archive (the ZIP in the program's ELF section ".zip",
// or a ".dat" file beside the program): functions over handles that never let an exception out
// and report success as 1 or 0 or as a null handle. Members are found through the user-interface
// languages: first "<language>/<name>" for each current language, last the top-level "<name>"
// (the language "en" stands for the top level). A failed member's error is handed over in the
// serialized error form. "resource.xml"-like members are kept parsed as documents that are
// parsed again after every change of the user-interface language.
//
// Blocks returned here are released with delete[]; members with CloseResourceMember, archives
// with CloseResourceArchive. Member and archive handles are used by one thread at a time; a
// dynamic resource serialises its own lookups.

#include <cstdint>

#include "files/dir.h"
#include "files/file.h"

// Opens a file of the local file system read-only, without a lock, as a random-access file; null
// when it cannot be opened. How OpenResourceArchive reaches the file system: by default through
// OpenCurrentDir and OpenI with noLock.
using ResourceFileOpener = ri_file* (*)(const char16_t* path);
// Installs the opener (null: none, so no archive opens); returns the previous one. For tests.
ResourceFileOpener SetResourceFileOpener(ResourceFileOpener opener) noexcept;

// The archive of the program at path: the file named like the program with its extension
// replaced by ".dat" (appended when there is none) when that file is trustworthy (a regular file
// owned by root or by the program file's owner, not writable by group or others) and opens,
// else the program file itself. Null for a null path or when no archive can be read.
i_dir* OpenResourceArchive(const char16_t* path) noexcept;
// Destroys the archive (null allowed).
void CloseResourceArchive(i_dir* archive) noexcept;

// The member name in that language's directory ("en": the top level), or null when the language
// is null or empty or the member cannot be opened.
si_file* OpenMemberForLanguage(i_dir* archive, const char* name, const char* language) noexcept;
// The member from the first current language's directory that holds it, else from the top level;
// null when none holds it. When buffer is given with a size above 0, it receives the language
// used ("en" for the top level), cut to size - 1 bytes and NUL-terminated.
si_file* OpenLocalizedMember(i_dir* archive, const char* name, char* buffer, int size) noexcept;
// With a language, OpenMemberForLanguage; without one, OpenLocalizedMember. Null for a null
// archive.
si_file* OpenResourceMember(i_dir* archive, const char* name, const char* language) noexcept;
// Writes into buffer the language whose directory holds the member ("en" when only the top
// level holds it, or none does); does nothing for a null archive.
void FindResourceMemberLanguage(i_dir* archive, const char* name, char* buffer, int size) noexcept;
// Destroys the member (null allowed).
void CloseResourceMember(si_file* member) noexcept;

// 1 with the member's size in size; 0 for a null member or one that has failed before or during
// the call.
int GetResourceMemberSize(si_file* member, uint64_t* size) noexcept;
// 1 when the member rewound; 0 for a null member or one that has failed before or during it.
int RewindResourceMember(si_file* member) noexcept;
// One read of up to count bytes; 1 with the bytes read in read, 0 for a null member or one that
// has failed before or during the read (read then holds what arrived).
int ReadResourceMemberChunk(si_file* member, void* buffer, uint32_t count, uint32_t* read) noexcept;
// Takes the member's last error out (the member is left with success) and returns it in the
// serialized error form with its length; null for a null member or when memory is short.
unsigned char* TakeResourceMemberError(si_file* member, uint32_t* length) noexcept;
// The whole member, found as OpenResourceMember finds it, with its length in length (when
// given); null when it is missing, empty or cannot be read whole.
unsigned char* ReadResourceMember(i_dir* archive, const char* name, const char* language,
                                  uint32_t* length) noexcept;

// A member kept parsed as an XML document, in the current language's copy.
struct DynamicResource;

// The resource for the member of the archive (not owned; it must outlive the resource), parsed
// at once; null when the member is missing or is not XML.
DynamicResource* CreateDynamicResource(i_dir* archive, const char* name) noexcept;
// Frees the resource and every document it parsed (null allowed).
void DestroyDynamicResource(DynamicResource* resource) noexcept;
// The text of the root's "string" child whose attribute "name" is key (each byte widened to one
// UTF-16 unit), after parsing the member again when the language has changed since the last
// parse; null (reported through the assertion handler) when no such element exists. The text
// stays valid until the resource is destroyed, also across later parses.
const char16_t* FindResourceString(DynamicResource* resource, const char* key) noexcept;
