#pragma once

// A growable read/write random-access file held entirely in memory, for data that never touches
// the disk. Its content never grows past 1 GiB.

#include <cstdint>
#include <memory>

#include "files/file.h"

namespace Common {

class MemoryFile : public rio_file {
  public:
    // The largest content a memory file holds: 1 GiB.
    static constexpr uint64_t kSizeLimit = 0x40000000;

    // A new empty memory file at position 0, or null when memory is short.
    static std::unique_ptr<MemoryFile> Create();

    // The first content byte, or null when the content is empty. Valid until the next Write or
    // Truncate.
    virtual const uint8_t* GetData() = 0;
};

}  // namespace Common
