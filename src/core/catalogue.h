#pragma once

// The message catalogue: every user-visible text of the system by MessageId. The built-in
// English catalogue is current until another language's catalogue is loaded; blocks once loaded
// stay allocated until exit, so text pointers handed out stay valid.

#include <cstddef>
#include <cstdint>

#include "core/message_id.h"
#include "core/messages.h"

namespace Common {

// The UTF-16 text of the message in the current catalogue; null only without a catalogue.
// Never fails and never changes errno.
const char16_t* GetMessageText(MessageId id) noexcept;
// The text of one of the few 8-bit messages (code-page names, plural switch, locale name).
const char* GetNarrowMessageText(MessageId id) noexcept;

// Reads the catalogue member of the current language and makes it current; the built-in
// catalogue when there is none or it is damaged.
void LoadMessageCatalogue();
// The language listener: loads the catalogue of the new language.
void ReloadMessageCatalogue();
// Removes the language listener (run at exit).
void UnsubscribeMessageCatalogue();
// Makes the built-in catalogue current again and frees every loaded block (run at exit).
void FreeMessageCatalogues();

// The current catalogue block: its start and its total size.
struct CatalogueBlock {
    const unsigned char* start;
    uint32_t size;
};
CatalogueBlock CurrentCatalogueBlock() noexcept;
// True when p lies inside the current catalogue block.
bool IsInCurrentCatalogue(const void* p) noexcept;

// True when a block of `length` bytes is a sound catalogue of `messageCount` messages: its size
// word equals the length, it declares that count, and every entry points inside the block at a
// text whose terminator also lies inside it (UTF-16 texts at even offsets). The 8-bit messages
// of this program's own catalogue are checked as 8-bit texts; a catalogue of another count (the
// container program's) holds UTF-16 texts only.
bool IsValidCatalogue(const unsigned char* block, size_t length,
                      uint32_t messageCount = kMessageCount) noexcept;

// Where catalogue members come from: reads the named member whole through the language lookup
// (the current languages' directories first, then the top level) and returns a block made with
// new[] and its length, or null when it is missing or empty. The resource archive installs it.
using CatalogueMemberReader = unsigned char* (*)(const char* memberName, uint32_t* length);
// Installs the reader (null: none, so the built-in catalogue is used); returns the previous one.
CatalogueMemberReader SetCatalogueMemberReader(CatalogueMemberReader reader) noexcept;

// The name of the catalogue member in each language directory of the archive.
inline constexpr const char kCatalogueMemberName[] = "agentsetup_Fleetmark.msg";

}  // namespace Common
