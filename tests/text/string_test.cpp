/*
 * Checks that String widens narrow text byte by byte and otherwise works as an ICU string with a
 * dynamic type of its own.
 */
#include "text/string.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <utility>

namespace Processor {
namespace {

TEST(StringTest, FromNarrowWidensEveryByte) {
    // The literal is split because a hex escape takes in every hex digit that follows, and A is
    // one.
    EXPECT_EQ(String::FromNarrow("\xE9"
                                 "A"),
              icu::UnicodeString(u"\u00E9A"));
    EXPECT_EQ(String::FromNarrow("\xE9"
                                 "A")
                  .length(),
              2);
    EXPECT_TRUE(String::FromNarrow(nullptr).isEmpty());
    // A bogus ICU string also counts as empty, so only this check tells the two apart.
    EXPECT_FALSE(String::FromNarrow(nullptr).isBogus());
    std::string all;
    // Starts at 1, since a zero would end the C string. Bytes from 128 up must not be
    // sign-extended: 0xE9 becomes 0x00E9.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const String wide = String::FromNarrow(all.c_str());
    ASSERT_EQ(wide.length(), 255);
    for (int b = 1; b < 256; ++b) EXPECT_EQ(wide.charAt(b - 1), b);
}

TEST(StringTest, IsAnIcuStringOfItsOwnClass) {
    String text(u"abc");
    String copy = text;
    copy += icu::UnicodeString(u"def");
    EXPECT_EQ(copy, icu::UnicodeString(u"abcdef"));
    String fromIcu = icu::UnicodeString(u"x");
    EXPECT_EQ(fromIcu.length(), 1);
    String moved = std::move(copy);
    EXPECT_EQ(moved.length(), 6);

    icu::UnicodeString* base = new String(u"owned");
    EXPECT_NE(typeid(*base), typeid(icu::UnicodeString));
    EXPECT_EQ(typeid(*base), typeid(String));
    delete base;  // through ICU's virtual destructor
}

}  // namespace
}  // namespace Processor
