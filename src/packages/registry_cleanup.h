#pragma once

// Deletion of the registry values that the features of "install.xml" declare, when a product
// is removed: the cleanser is made while the product's directories still exist, collecting the
// declared values and counting, for every other installed product's directory, the values that
// product declares too; after the packages are removed it deletes the values nobody else
// declares. Nothing here throws: failures come back as Common::Error 0x620001.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

// The code of every failure of the clean-up.
inline constexpr uint32_t kRegistryCleanupError = 0x620001;

class RegistryCleanser {
  public:
    virtual ~RegistryCleanser() = default;
    // Deletes every collected value that no other product declares; a key or value that is gone
    // already counts as done, keys are never deleted. The first registry failure ends the pass
    // (values deleted before it stay deleted); success otherwise.
    virtual Common::Error DeleteUnusedRegistryEntries() = 0;
};

// One declared value: how often other products declare it too, where it lives.
struct CleanupEntry {
    int32_t count = 0;
    uint64_t root = 0;
    std::u16string key;
    std::u16string name;
};

// Collect for the removed product, count for another one.
enum class InstallInfoMode { Collect, Count };

// Reads the "reg-value" elements of the features of the program's own "install.xml" for one
// product directory (which only has to exist and be listable): appends them to list, or counts
// the list's entries they match (same root, key and name equal ignoring case). The first
// failure is returned; the list keeps what was done before it.
Common::Error LoadInstallInfo(const std::u16string& directory, InstallInfoMode mode,
                              std::vector<CleanupEntry>& list);

// A cleanser over the removed product's directory and the other products' directories (an
// other directory spelt exactly as the removed one is passed over). On success holder gets the
// new cleanser; on failure holder is unchanged and the first directory's error is returned.
Common::Error CreateRegistryCleanser(const std::u16string& removedDirectory,
                                     const std::vector<std::u16string>& otherDirectories,
                                     std::unique_ptr<RegistryCleanser>& holder);

// 0x620001 "Registry cleanup internal error: <detail>", or "...error." for an empty detail.
Common::Error FormatCleanupError(const std::string& detail, Common::ErrorLocation location);
