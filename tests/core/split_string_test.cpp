/*
 * Splitting at n separators gives n + 1 pieces, so empty text gives one empty piece, and the
 * pieces are added behind whatever the caller's list already holds.
 */
#include "core/split_string.h"

#include <gtest/gtest.h>

namespace {

using Pieces = std::vector<std::string>;

TEST(SplitStringTest, KeepsEveryPieceEmptyOnesIncluded) {
    const struct {
        std::string text;
        char separator;
        Pieces pieces;
    } cases[] = {
        {"en,bn,zh_TW", ',', {"en", "bn", "zh_TW"}},
        {"a,,b,", ',', {"a", "", "b", ""}},
        {",a", ',', {"", "a"}},
        {"a\nb\n", '\n', {"a", "b", ""}},
        {"whole text", ',', {"whole text"}},
        {"", ',', {""}},
        {",", ',', {"", ""}},
        {std::string("a\0b", 3), '\0', {"a", "b"}},
    };
    for (const auto& c : cases) {
        // A fresh list for each case, since the call appends and would carry earlier pieces over.
        Pieces pieces;
        EXPECT_EQ(Common::SplitString(c.text, c.separator, pieces), c.pieces) << c.text;
    }
}

TEST(SplitStringTest, AppendsToTheList) {
    Pieces pieces{"kept"};
    Common::SplitString("x,y", ',', pieces);
    EXPECT_EQ(pieces, (Pieces{"kept", "x", "y"}));
}

}  // namespace
