#pragma once

// The identifier of an entry of the local file system: the entry's UTF-16 name and the bytes
// the system knows it by, in one shared, reference-counted block, so that copies are cheap and
// the directory reaches the entry by its exact bytes.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "files/dir.h"

class the_identifier final : public file_identifier {
  public:
    // An identifier of the name (null: empty) and of the byte name of byteLength bytes counting
    // its NUL; a byte length of 0 gives no byte name. A null name with length 0 shares the one
    // empty block.
    the_identifier(const char16_t* name, const char* byteName, size_t byteLength);

    // A new identifier sharing this one's block, or null when memory is short.
    file_identifier* Clone() const override;

    // The UTF-16 name (an empty text when there is none).
    const char16_t* GetName() const noexcept { return block_->name.c_str(); }
    // The byte name with its NUL, or null when the identifier has none.
    const char* GetSystemName() const noexcept {
        return block_->hasBytes ? block_->bytes.c_str() : nullptr;
    }

  private:
    struct Block {
        std::u16string name;
        std::string bytes;
        bool hasBytes = false;
    };

    explicit the_identifier(std::shared_ptr<const Block> block) : block_(std::move(block)) {}

    std::shared_ptr<const Block> block_;
};
