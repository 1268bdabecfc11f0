/*
 * Checks how a name stores its text and hash, and how value kinds map to indexes and printed
 * names. A name made from a literal keeps the literal's address and a hash of its bytes; one made
 * from a run-time string owns its text and has hash 0. The copy and move tests destroy the source
 * before they read the result, so leftover shared storage would show.
 */
#include "por/name.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "por/view.h"
#include "test_model.h"

namespace {

TEST(PorNameTest, HashOfBytes) {
    // The length includes the terminating NUL, so 4 covers the whole of "abc". A name made from
    // that literal must arrive at the same hash.
    EXPECT_EQ(Por::TraitNameHash("abc", 4), 0x28253CA30C4ACull);
    EXPECT_EQ(Por::TraitNameHash("abc", 0), 0u);
    EXPECT_EQ(Por::TraitNameHash("abc", -1), 0u);
    EXPECT_NE(Por::TraitNameHash("abc", 3), Por::TraitNameHash("abc", 4));
}

TEST(PorNameTest, LiteralBorrowsAndRunTimeNameOwns) {
    static const char literal[] = "abc";
    const Por::Name borrowed(literal);
    // Compares addresses, not characters: the name must point at the array itself.
    EXPECT_EQ(borrowed.Text(), literal);
    EXPECT_EQ(borrowed.Hash(), 0x28253CA30C4ACull);
    EXPECT_FALSE(borrowed.OwnsText());

    const Por::Name owned(std::string("abc"));
    EXPECT_STREQ(owned.Text(), "abc");
    EXPECT_EQ(owned.Hash(), 0u);
    EXPECT_TRUE(owned.OwnsText());
    EXPECT_TRUE(owned == borrowed);  // names compare by text only

    const Por::Name empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.Hash(), 0u);
}

TEST(PorNameTest, CopiesOutliveTheirSource) {
    auto source = std::make_unique<Por::Name>(std::string("a name longer than the short buffer"));
    const Por::Name copy(*source);
    Por::Name assigned("x");
    assigned = *source;
    Por::Name moved(std::move(*source));
    source.reset();
    EXPECT_STREQ(copy.Text(), "a name longer than the short buffer");
    EXPECT_STREQ(assigned.Text(), "a name longer than the short buffer");
    EXPECT_STREQ(moved.Text(), "a name longer than the short buffer");

    // Two characters fit the inline buffer of std::string, whose address changes on a move. A text
    // pointer carried over from the source would dangle after the reset.
    auto shortSource = std::make_unique<Por::Name>(std::string("ab"));
    Por::Name shortMoved(std::move(*shortSource));
    const Por::Name shortCopy(*shortSource);  // the moved-from name is empty, still readable
    shortSource.reset();
    EXPECT_STREQ(shortMoved.Text(), "ab");
    EXPECT_TRUE(shortCopy.IsEmpty());

    const Por::Name literal("first");
    const Por::Name literalCopy(literal);
    EXPECT_EQ(literalCopy.Text(), literal.Text());
    EXPECT_EQ(literalCopy.Hash(), literal.Hash());
    // Assignment takes the hash along with the text, both ways.
    Por::Name assignedLiteral(std::string("owned"));
    assignedLiteral = literal;
    EXPECT_EQ(assignedLiteral.Text(), literal.Text());
    EXPECT_EQ(assignedLiteral.Hash(), literal.Hash());
    assignedLiteral = Por::Name(std::string("owned again"));
    EXPECT_EQ(assignedLiteral.Hash(), 0u);
    Por::Name movedLiteral(std::string("owned"));
    movedLiteral = Por::Name("first");
    EXPECT_EQ(movedLiteral.Hash(), literal.Hash());
}

TEST(PorKindTest, KindNames) {
    EXPECT_EQ(Por::Util::GetKindName(0), u"nil");
    EXPECT_EQ(Por::Util::GetKindName(13), u"string");
    EXPECT_EQ(Por::Util::GetKindName(16), u"composite");
    // 17 is one past composite (16) and has no name, so the number itself is returned in decimal,
    // read as unsigned.
    EXPECT_EQ(Por::Util::GetKindName(17), u"17");
    EXPECT_EQ(Por::Util::GetKindName(4294967295u), u"4294967295");
}

TEST(PorKindTest, KindIndexOfEveryKind) {
    using namespace PorTest;
    const UnitPtr units[] = {Nil(),        Bool(true), Byte(1),  SByte(-1),  Word(1),   SWord(-1),
                             DWord(1),     SDWord(-1), QWord(1), SQWord(-1), Double(1), Blob({1}),
                             GuidUnit({}), Str(u"s"),  Err({}),  Arr(),      Comp(),    NoValue()};
    // The position in the array is the expected index: Nil is 0, Str is 13, and a unit without a
    // value is 17.
    for (int32_t i = 0; i < 18; ++i) EXPECT_EQ(Por::Util::GetValueTypeIndex(*units[i]), i);
}

}  // namespace
