/*
 * Fills a block once, then shares it as const, so clones only add an owner.
 */
#include "files/the_identifier.h"

#include <new>

the_identifier::the_identifier(const char16_t* name, const char* byteName, size_t byteLength) {
    static const std::shared_ptr<const Block> empty = std::make_shared<const Block>();
    if (!name && byteLength == 0) {
        block_ = empty;
        return;
    }
    auto block = std::make_shared<Block>();
    if (name) block->name = name;
    if (byteLength != 0 && byteName) {
        // The length counts the NUL: 5 stores 4 bytes, and 1 stores an empty name that still
        // counts as present.
        block->bytes.assign(byteName, byteLength - 1);
        block->hasBytes = true;
    }
    block_ = std::move(block);
}

file_identifier* the_identifier::Clone() const {
    return new (std::nothrow) the_identifier(block_);
}
