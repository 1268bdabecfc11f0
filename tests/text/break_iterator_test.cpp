/*
 * Checks the break iterators that CreateBreakIterator makes from a type number. Type 2 walks the
 * separators of a path and is held to fixed tables, while types 0 and 1 must stop where ICU's own
 * line and word iterators stop. Boundaries collects the stops by calling Next until the iterator
 * turns invalid, and DirectBoundaries collects the same list from ICU for comparison. Tests that
 * expect an assertion gather its text through a callback into a global list, which has to be
 * cleared before use.
 */
#include "text/break_iterator.h"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "support/run_in_child.h"

namespace Processor {
namespace {

using TestSupport::RunInChild;

// Global because the assert callback is a plain function and can't carry a pointer to a test's own
// list.
std::vector<std::string> g_reports;

// Keeps only texts that begin with the 18 characters of "Assertion failed: "; other reports are
// dropped.
void CollectReport(int, unsigned, unsigned, const char* text) {
    if (std::strncmp(text, "Assertion failed: ", 18) == 0) g_reports.emplace_back(text);
}

// Every boundary after the start, as Next gives them while the iterator stays valid.
std::vector<int32_t> Boundaries(BreakIterator& iterator) {
    std::vector<int32_t> result;
    // The cap of 1000 ends the loop when an iterator never turns invalid; the comparison with the
    // expected list then fails instead of the test hanging.
    while (iterator.IsValid() && result.size() < 1000) {
        const int32_t position = iterator.Next();
        // The step that leaves the text makes the iterator invalid, so its value is not recorded,
        // yet Current must still agree with it.
        if (iterator.IsValid()) result.push_back(position);
        EXPECT_EQ(iterator.Current(), position);
    }
    return result;
}

TEST(PathBreakIteratorTest, StopsAtSeparatorsAndTheEnd) {
    struct Case {
        const char16_t* path;
        std::vector<int32_t> boundaries;
        int32_t after;
    };
    // A boundary lies before each separator except one at the start, and at the end of the text.
    // "/usr/lib" has its second slash at 4 and its length is 8, giving 4 and 8; stepping once more
    // leaves Current at 9, one past the length.
    const Case cases[] = {
        {u"/usr/lib", {4, 8}, 9}, {u"a/b", {1, 3}, 4},         {u"abc", {3}, 4},
        {u"/", {1}, 2},           {u"//a//", {1, 3, 4, 5}, 6}, {u"x", {1}, 2},
    };
    const std::unique_ptr<BreakIterator> iterator = CreateBreakIterator(2);
    ASSERT_NE(iterator, nullptr);
    for (const Case& c : cases) {
        // One iterator serves all the cases, so SetText must also bring a position beyond the old
        // text back to 0.
        iterator->SetText(icu::UnicodeString(c.path));
        EXPECT_TRUE(iterator->IsValid());
        EXPECT_EQ(iterator->Current(), 0);
        EXPECT_EQ(Boundaries(*iterator), c.boundaries);
        EXPECT_EQ(iterator->Current(), c.after);
    }
    // An empty text has no valid position.
    iterator->SetText(icu::UnicodeString());
    EXPECT_FALSE(iterator->IsValid());
}

TEST(PathBreakIteratorTest, CannotGoBack) {
    const std::unique_ptr<BreakIterator> iterator = CreateBreakIterator(2);
    iterator->SetText(icu::UnicodeString(u"/usr/lib"));
    iterator->Next();
    g_reports.clear();
    Common::SetAssertEventCallback(CollectReport);
    // Next has moved to 4. Previous must raise one assertion and return the position unchanged.
    EXPECT_EQ(iterator->Previous(), 4);
    Common::SetAssertEventCallback(nullptr);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].rfind("Assertion failed: false,", 0), 0u);
    EXPECT_EQ(iterator->Current(), 4);
}

// Boundaries of ICU's own iterator over the text.
std::vector<int32_t> DirectBoundaries(bool words, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        words ? icu::BreakIterator::createWordInstance(icu::Locale::getDefault(), status)
              : icu::BreakIterator::createLineInstance(icu::Locale::getDefault(), status));
    EXPECT_TRUE(U_SUCCESS(status));
    iterator->setText(text);
    std::vector<int32_t> result;
    // DONE is -1. The start, 0, is not listed, which matches what Boundaries collects.
    for (int32_t p = iterator->next(); p != icu::BreakIterator::DONE; p = iterator->next()) {
        result.push_back(p);
    }
    return result;
}

TEST(IcuBreakIteratorTest, BoundariesEqualDirectIcu) {
    // Locale::setDefault changes the whole process, so the loop runs in a child and later tests
    // keep their locale.
    auto result = RunInChild([] {
        const char* const locales[] = {"en_US", "de_DE", "th_TH", "ja_JP"};
        const char16_t* const texts[] = {
            u"The quick (\"brown\") fox can't jump 32.3 feet, right?",
            u"Gr\u00FC\u00DFe aus K\u00F6ln \u2013 sch\u00F6nen Tag!",
            u"\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22\u0E07\u0E48\u0E32\u0E22\u0E21\u0E32\u0E01",
            u"\u65E5\u672C\u8A9E\u306E\u6587\u7AE0\u3067\u3059\u3002\u30C6\u30B9\u30C8",
            u"emoji \xD83D\xDE00 pair, tab\tand\nnew line",
            u"",
        };
        for (const char* locale : locales) {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(icu::Locale(locale), status);
            for (int32_t type = 0; type <= 1; ++type) {
                const std::unique_ptr<BreakIterator> iterator = CreateBreakIterator(type);
                EXPECT_NE(iterator, nullptr);
                // ASSERT_NE can't be used here: it returns without a value, and this lambda
                // returns an int. The 1 becomes the child's exit code.
                if (iterator == nullptr) return 1;
                for (const char16_t* text : texts) {
                    SCOPED_TRACE(std::string(locale) + (type ? " words" : " lines"));
                    // The iterator keeps its own copy of a temporary text.
                    iterator->SetText(icu::UnicodeString(text));
                    EXPECT_EQ(iterator->Current(), 0);
                    const std::vector<int32_t> expected =
                        DirectBoundaries(type == 1, icu::UnicodeString(text));
                    EXPECT_EQ(Boundaries(*iterator), expected);
                    // These iterators end at -1, unlike the path iterator, which ends at the
                    // length plus one. The empty text goes the same way: 0 first, then -1.
                    EXPECT_EQ(iterator->Current(), -1);
                    EXPECT_FALSE(iterator->IsValid());
                    // Done stays done.
                    EXPECT_EQ(iterator->Next(), -1);
                    EXPECT_EQ(iterator->Previous(), -1);
                }
            }
        }
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(IcuBreakIteratorTest, PreviousWalksBack) {
    const std::unique_ptr<BreakIterator> words = CreateBreakIterator(1);
    ASSERT_NE(words, nullptr);
    words->SetText(icu::UnicodeString(u"one two"));
    EXPECT_EQ(words->Next(), 3);
    EXPECT_EQ(words->Next(), 4);
    // "one two" breaks at 3 and 4, so two steps back reach 3 and then 0. A step before the start
    // gives -1 and makes the iterator invalid, just as running off the end does.
    EXPECT_EQ(words->Previous(), 3);
    EXPECT_EQ(words->Previous(), 0);
    EXPECT_EQ(words->Previous(), -1);
    EXPECT_FALSE(words->IsValid());
    // A new text starts over.
    words->SetText(icu::UnicodeString(u"again"));
    EXPECT_TRUE(words->IsValid());
    EXPECT_EQ(words->Next(), 5);
}

TEST(BreakIteratorFactoryTest, UnknownTypesGiveNone) {
    EXPECT_EQ(CreateBreakIterator(3), nullptr);
    EXPECT_EQ(CreateBreakIterator(-1), nullptr);
}

}  // namespace
}  // namespace Processor
