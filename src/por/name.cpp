/*
 * Copies, moves and compares names under one invariant: the text pointer aims at the name's own
 * string or at a borrowed text. Each transfer branches on OwnsText of the source. The hash travels
 * beside the text and takes no part in comparison.
 */
#include "por/name.h"

#include <cstring>
#include <utility>

namespace Por {

void Name::CopyText(const Name& other) {
    if (other.OwnsText()) {
        owned_ = other.owned_;
        text_ = owned_.c_str();
    } else {
        // Drops a text owned earlier, which would otherwise linger unused.
        owned_.clear();
        text_ = other.text_;
    }
}

Name& Name::operator=(const Name& other) {
    if (this != &other) {
        CopyText(other);
        hash_ = other.hash_;
    }
    return *this;
}

// Moving a short owned text moves its bytes, so the pointer is aimed at the new place.
Name::Name(Name&& other) noexcept : hash_(other.hash_) {
    if (other.OwnsText()) {
        owned_ = std::move(other.owned_);
        text_ = owned_.c_str();
        // The source becomes an empty owned name, so its Text stays non-null after the move.
        other.owned_.clear();
        other.text_ = other.owned_.c_str();
    } else {
        text_ = other.text_;
    }
}

Name& Name::operator=(Name&& other) noexcept {
    if (this == &other) return *this;
    hash_ = other.hash_;
    if (other.OwnsText()) {
        owned_ = std::move(other.owned_);
        text_ = owned_.c_str();
        other.owned_.clear();
        other.text_ = other.owned_.c_str();
    } else {
        owned_.clear();
        text_ = other.text_;
    }
    return *this;
}

int CompareNames(const Name& a, const Name& b) noexcept {
    return std::strcmp(a.Text(), b.Text());
}

bool operator==(const Name& a, const Name& b) noexcept {
    return CompareNames(a, b) == 0;
}

}  // namespace Por
