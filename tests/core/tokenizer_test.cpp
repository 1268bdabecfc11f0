/*
 * Checks how UTF-16 text is split at a set of delimiter strings, with an optional escape string.
 * Table rows use narrow literals, which W and Options widen for the call and Narrow turns back for
 * comparison. Pieces collects just the resulting pieces through an output iterator, while Recorder
 * also keeps the order of the callbacks between Begin and End. The error tests check which events
 * the receiver saw before the exception.
 */
#include "core/tokenizer.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/error.h"

namespace {

using Core::SplitOptions;

// Records every event as a line: "B", "T:<token>", "X:<piece>", "E".
class Recorder : public Core::TokenAnalyzer {
  public:
    void Begin() override { events.push_back("B"); }
    void OnToken(const std::u16string& token) override { events.push_back("T:" + Narrow(token)); }
    void OnText(const std::u16string& piece) override { events.push_back("X:" + Narrow(piece)); }
    void End() override { events.push_back("E"); }

    // Cuts each UTF-16 unit down to one char, so it is exact only for the ASCII text used here.
    static std::string Narrow(const std::u16string& text) {
        return std::string(text.begin(), text.end());
    }
    std::vector<std::string> events;
};

// Widens char by char without decoding UTF-8, so literals passed in must be ASCII.
std::u16string W(const char* text) {
    std::string narrow(text);
    return std::u16string(narrow.begin(), narrow.end());
}

SplitOptions Options(std::initializer_list<const char*> delimiters, const char* escape = "") {
    SplitOptions options;
    for (const char* d : delimiters) options.delimiters.insert(W(d));
    options.escape = W(escape);
    return options;
}

std::vector<std::string> Pieces(const char* text, const SplitOptions& options) {
    std::vector<std::u16string> pieces;
    Core::ExpressionWriter writer(std::back_inserter(pieces));
    Core::SplitIntoTokens(W(text), options, writer);
    std::vector<std::string> out;
    for (const auto& p : pieces) out.push_back(Recorder::Narrow(p));
    return out;
}

using Strings = std::vector<std::string>;

// The longest delimiter wins: "xaby" with "a" and "ab" leaves "y", not "by". An escape also
// escapes itself, so a comma splits after two backslashes but not after one or three. In "a%%b%c"
// the escape "%%" is recognized before the delimiter "%", so only the last "%" splits.
TEST(TokenizerTest, SplitTable) {
    const struct {
        const char* text;
        SplitOptions options;
        Strings pieces;
    } kCases[] = {
        {"a,b,,c", Options({","}), {"a", "b", "", "c"}},
        {"a,", Options({","}), {"a", ""}},
        {",", Options({","}), {"", ""}},
        {"", Options({","}), {}},
        {"abc", Options({}), {"abc"}},
        {"", Options({}), {""}},
        {"xaby", Options({"a", "ab"}), {"x", "y"}},
        {"xay", Options({"a", "ab"}), {"x", "y"}},
        {"a, b;c", Options({", ", ";"}), {"a", "b", "c"}},
        {"a::b:c", Options({"::", ":"}), {"a", "b", "c"}},
        {"no delimiter", Options({","}), {"no delimiter"}},
        // Escaping keeps the escape in the piece and only stops the split.
        {"a\\,b", Options({","}, "\\"), {"a\\,b"}},
        {"a\\\\,b", Options({","}, "\\"), {"a\\\\", "b"}},
        {"a\\\\\\,b", Options({","}, "\\"), {"a\\\\\\,b"}},
        {"a,b\\", Options({","}, "\\"), {"a", "b\\"}},
        {"a,", Options({","}, "\\"), {"a", ""}},
        {"", Options({","}, "\\"), {}},
        {"a\\b", Options({}, "\\"), {"a\\b"}},
        {"a\\,,b", Options({","}, "\\"), {"a\\,", "b"}},
        {"a%%b%c", Options({"%"}, "%%"), {"a%%b", "c"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Pieces(c.text, c.options), c.pieces);
    }
}

// A delimiter at the end is followed by one more, empty piece: "a,b;" reports "X:" between "T:;"
// and "E".
TEST(TokenizerTest, ReceiverSeesTokensAndTextsInOrder) {
    const struct {
        const char* text;
        SplitOptions options;
        Strings events;
    } kCases[] = {
        {"a,b;", Options({",", ";"}), {"B", "X:a", "T:,", "X:b", "T:;", "X:", "E"}},
        {"", Options({","}), {"B", "E"}},
        {"", Options({}), {"B", "X:", "E"}},
        {"a\\,b,c", Options({","}, "\\"), {"B", "X:a\\,b", "T:,", "X:c", "E"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        Recorder recorder;
        Core::SplitIntoTokens(W(c.text), c.options, recorder);
        EXPECT_EQ(recorder.events, c.events);
    }
}

// The delimiters are checked after Begin, so the receiver has seen "B" but gets no End; a receiver
// cannot count on End when the split throws. Both escape settings must behave alike.
TEST(TokenizerTest, EmptyDelimiterIsRejectedAfterBegin) {
    for (const char* escape : {"", "\\"}) {
        SCOPED_TRACE(escape);
        Recorder recorder;
        try {
            Core::SplitIntoTokens(W("a,b"), Options({",", ""}, escape), recorder);
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.Code(), Core::kEmptyTokenCode);
            EXPECT_EQ(error.Text(), u"Empty tokens are not allowed.");
            // The location names the helper that throws, so renaming that helper breaks this
            // check.
            EXPECT_STREQ(error.Record()->location.function, "EnsureThereIsNoEmptyToken");
        }
        EXPECT_EQ(recorder.events, Strings{"B"});
    }
}

// Unlike the empty delimiter above, an empty set is refused in the constructor, before the
// receiver sees any event.
TEST(TokenizerTest, ParserRejectsAnEmptyTokenSet) {
    Recorder recorder;
    try {
        Core::TokenParser parser(W("a"), {}, recorder);
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), Core::kEmptyTokenListCode);
        EXPECT_EQ(error.Text(),
                  u"An empty list of tokens was provided to the parser as an argument.");
        EXPECT_STREQ(error.Record()->location.function, "EnsureThereIsAnyToken");
    }
    EXPECT_TRUE(recorder.events.empty());
}

}  // namespace
