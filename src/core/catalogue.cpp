/*
 * Serves message texts straight out of one catalogue block that g_current points to: a message id
 * leads to an entry in the block, and the entry leads to its text. The first lookup subscribes to
 * language changes and registers the exit handler. A reload asks the installed reader for the
 * member, has IsValidCatalogue check it, keeps the block in LoadedCatalogues and swaps the
 * pointer, or falls back to the built-in block. The mutex guards only the block list and the exit
 * flag; lookups read the atomic pointer.
 */
#include "core/catalogue.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/language.h"

namespace Common {
namespace detail {
// Generated from the message list by msgc.
extern const unsigned char kBuiltinCatalogue[];
extern const uint16_t kNarrowMessageIndexes[];
extern const size_t kNarrowMessageCount;
}  // namespace detail

namespace {

// Built byte by byte, lowest first, so neither alignment nor host byte order matters: 01 02 00 00
// gives 513.
uint32_t ReadU32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Readers take the current block without a lock; a reload replaces it with one store and never
// frees the previous one.
std::atomic<const unsigned char*> g_current{detail::kBuiltinCatalogue};
std::atomic<bool> g_initialised{false};
std::atomic<CatalogueMemberReader> g_reader{nullptr};

struct LoadedCatalogues {
    std::mutex mutex;
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    bool exitHandlerRegistered = false;
    ~LoadedCatalogues() { FreeMessageCatalogues(); }
};

LoadedCatalogues& Loaded() {
    static LoadedCatalogues loaded;
    return loaded;
}

// The word in an entry counts from the entry itself, not from the block start: an entry at offset
// 16 holding 84 has its text at offset 100.
const unsigned char* EntryText(const unsigned char* block, MessageId id) {
    const unsigned char* entry = block + id.entryOffset;
    return entry + ReadU32(entry);
}

}  // namespace

const char16_t* GetMessageText(MessageId id) noexcept {
    return reinterpret_cast<const char16_t*>(GetNarrowMessageText(id));
}

const char* GetNarrowMessageText(MessageId id) noexcept {
    if (!g_initialised.load(std::memory_order_acquire)) {
        int saved = errno;
        AddLanguageListener(ReloadMessageCatalogue);
        LoadedCatalogues& loaded = Loaded();
        {
            // Threads racing through their first lookup register the exit handler once. The
            // listener is added before locking because LoadMessageCatalogue takes this same mutex.
            std::lock_guard lock(loaded.mutex);
            if (!loaded.exitHandlerRegistered) {
                loaded.exitHandlerRegistered = true;
                std::atexit(UnsubscribeMessageCatalogue);
            }
        }
        errno = saved;
    }
    const unsigned char* block = g_current.load(std::memory_order_acquire);
    if (!block) return nullptr;
    return reinterpret_cast<const char*>(EntryText(block, id));
}

bool IsValidCatalogue(const unsigned char* block, size_t length, uint32_t messageCount) noexcept {
    if (!block || length <= 7 || length > UINT32_MAX) return false;
    if (ReadU32(block) != length || ReadU32(block + 4) != messageCount) return false;
    // Two header words, then one word per message: with 3 messages the table ends at 20.
    const size_t tableEnd = 8 + 4 * size_t{messageCount};
    if (tableEnd > length) return false;
    // A text starting at p is terminated inside the block exactly when a terminator lies at or
    // after p, so the last terminator of each width bounds every text.
    size_t lastZeroByte = 0, lastZeroUnit = 0;
    bool anyZeroByte = false, anyZeroUnit = false;
    for (size_t i = length; i-- > 0;)
        if (block[i] == 0) {
            lastZeroByte = i;
            anyZeroByte = true;
            break;
        }
    // Looks at whole units at even offsets only; with length 21 the first pair tried is bytes 18
    // and 19.
    for (size_t i = (length & ~size_t{1}); i >= 2; i -= 2)
        if (block[i - 2] == 0 && block[i - 1] == 0) {
            lastZeroUnit = i - 2;
            anyZeroUnit = true;
            break;
        }
    std::array<bool, kMessageCount> narrow{};
    if (messageCount == kMessageCount)
        for (size_t k = 0; k < detail::kNarrowMessageCount; ++k)
            narrow[detail::kNarrowMessageIndexes[k]] = true;
    for (uint32_t i = 0; i < messageCount; ++i) {
        size_t entry = 8 + 4 * size_t{i};
        size_t at = entry + ReadU32(block + entry);
        if (at >= length) return false;
        if (i < narrow.size() && narrow[i]) {
            // Equality passes: the text is then empty and starts at its own terminator.
            if (!anyZeroByte || at > lastZeroByte) return false;
        } else {
            if (at % 2 || !anyZeroUnit || at > lastZeroUnit) return false;
        }
    }
    return true;
}

void LoadMessageCatalogue() {
    const unsigned char* chosen = detail::kBuiltinCatalogue;
    if (CatalogueMemberReader reader = g_reader.load()) {
        uint32_t length = 0;
        std::unique_ptr<unsigned char[]> block(reader(kCatalogueMemberName, &length));
        if (block && IsValidCatalogue(block.get(), length)) {
            LoadedCatalogues& loaded = Loaded();
            std::lock_guard lock(loaded.mutex);
            chosen = block.get();
            // Growing the vector moves the owners, not the blocks, so texts already handed out
            // keep their addresses. A block that was refused is freed by its unique_ptr.
            loaded.blocks.push_back(std::move(block));
        }
    }
    // Pairs with the acquire loads, so a reader that sees the new pointer also sees the bytes
    // behind it.
    g_current.store(chosen, std::memory_order_release);
}

void ReloadMessageCatalogue() {
    LoadMessageCatalogue();
    g_initialised.store(true, std::memory_order_release);
}

void UnsubscribeMessageCatalogue() { RemoveLanguageListener(ReloadMessageCatalogue); }

void FreeMessageCatalogues() {
    LoadedCatalogues& loaded = Loaded();
    std::lock_guard lock(loaded.mutex);
    // The pointer leaves the loaded blocks before they are freed, so a later lookup cannot pick
    // one up.
    g_current.store(detail::kBuiltinCatalogue, std::memory_order_release);
    loaded.blocks.clear();
}

CatalogueBlock CurrentCatalogueBlock() noexcept {
    const unsigned char* block = g_current.load(std::memory_order_acquire);
    if (!block) return {nullptr, 0};
    return {block, ReadU32(block)};
}

// A text from a block that has since been replaced gives false, though its memory is still held.
bool IsInCurrentCatalogue(const void* p) noexcept {
    CatalogueBlock block = CurrentCatalogueBlock();
    auto address = reinterpret_cast<uintptr_t>(p);
    auto start = reinterpret_cast<uintptr_t>(block.start);
    return block.start && address >= start && address < start + block.size;
}

// Changes no current text by itself; the next load uses the new reader.
CatalogueMemberReader SetCatalogueMemberReader(CatalogueMemberReader reader) noexcept {
    return g_reader.exchange(reader);
}

}  // namespace Common
