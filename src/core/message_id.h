#pragma once

#include <cstdint>

namespace Common {

// Number of messages every catalogue of this build declares.
inline constexpr uint32_t kMessageCount = 4758;

// Reference to one message of the catalogue: the byte position of its entry in any catalogue
// block. The constants are generated from the message list (core/messages.h).
struct MessageId {
    uint32_t entryOffset;

    // The id of the message with the given catalogue index.
    static constexpr MessageId FromIndex(uint32_t index) { return MessageId{8 + 4 * index}; }
    // The catalogue index of this message.
    constexpr uint32_t Index() const { return (entryOffset - 8) / 4; }
    friend constexpr bool operator==(MessageId, MessageId) = default;
};

}  // namespace Common
