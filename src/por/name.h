#pragma once

// The name of a trait, a property or a pattern operator. A name made from a string literal
// borrows the literal and carries its hash; a name made at run time owns a copy of its text and
// carries hash 0. Names compare by their texts only; the hash merely travels with the name.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Por {

// The hash of the first `length` bytes (a negative length counts as none): h ^= (h << 6) +
// (h >> 2) + 0x9E3779B9 + byte, in wrapping 64-bit arithmetic, from h = 0.
constexpr uint64_t TraitNameHash(const char* bytes, int32_t length) {
    uint64_t h = 0;
    for (int32_t i = 0; i < length; ++i)
        h ^= (h << 6) + (h >> 2) + 0x9E3779B9u + static_cast<unsigned char>(bytes[i]);
    return h;
}

class Name {
  public:
    // The empty name (owned, hash 0).
    Name() noexcept : text_(owned_.c_str()) {}
    // Borrows a string literal; the hash covers the literal and its terminating NUL.
    template <size_t N>
    Name(const char (&literal)[N]) noexcept  // NOLINT: literals convert implicitly
        : text_(literal), hash_(TraitNameHash(literal, static_cast<int32_t>(N))) {}
    // Borrows a NUL-terminated text that outlives the name, as if it were a literal.
    static Name Borrow(const char* text) noexcept {
        return Name(text, TraitNameHash(text, static_cast<int32_t>(Length(text) + 1)));
    }
    // Owns a copy of the text; hash 0.
    explicit Name(std::string text) : owned_(std::move(text)), text_(owned_.c_str()) {}

    // A copy keeps the hash; an owned text is duplicated, a borrowed one shared.
    Name(const Name& other) : hash_(other.hash_) { CopyText(other); }
    Name& operator=(const Name& other);
    Name(Name&& other) noexcept;
    Name& operator=(Name&& other) noexcept;
    ~Name() = default;

    // The NUL-terminated text; never null.
    const char* Text() const noexcept { return text_; }
    uint64_t Hash() const noexcept { return hash_; }
    // True when the text is empty.
    bool IsEmpty() const noexcept { return text_[0] == '\0'; }
    // True when the name owns its text (so copying it allocates unless the text is short).
    bool OwnsText() const noexcept { return text_ == owned_.c_str(); }

  private:
    Name(const char* text, uint64_t hash) noexcept : text_(text), hash_(hash) {}
    static constexpr size_t Length(const char* text) {
        size_t n = 0;
        while (text[n] != '\0') ++n;
        return n;
    }
    void CopyText(const Name& other);

    std::string owned_;
    const char* text_;
    uint64_t hash_ = 0;
};

// strcmp of the two texts.
int CompareNames(const Name& a, const Name& b) noexcept;
// True when the two texts are equal.
bool operator==(const Name& a, const Name& b) noexcept;

}  // namespace Por
