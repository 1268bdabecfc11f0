/*
 * Checks the helpers that read values out of unit trees: lookup of an element by name, an accessor
 * that chains such lookups, and typed getters and trait tests. Lookup answers a missing name with
 * null, while the accessor turns it into an error naming the step that failed. The tests on wrong
 * kinds also fix which exception type is thrown and what is logged. DWordOf reduces a found unit
 * to a number, so most lookups can be checked by one comparison.
 */
#include "por/value_access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text_conversion.h"
#include "por/const_data_accessor.h"
#include "por/module_error.h"
#include "support/thrown.h"
#include "test_model.h"

namespace {

using namespace PorTest;

// The dword a unit holds, or -1.
long long DWordOf(const Por::View::Unit* unit) {
    // Null and units of another kind both give -1, which no unsigned dword can equal once widened
    // to long long.
    if (unit == nullptr) return -1;
    struct Reader : Por::View::NullVisitor {
        long long value = -1;
        void Visit(const Por::Value::DWord& v) override { value = v.Get(); }
    } reader;
    unit->Accept(reader);
    return reader.value;
}

UnitPtr Entry(UnitPtr first, UnitPtr second) {
    // The key is a unit and not plain text, so that entries with a non-string key can be built.
    return Comp(P("first", std::move(first)), P("second", std::move(second)));
}

TEST(PorValueAccessTest, FindElement) {
    struct Case {
        const char* what;
        UnitPtr unit;
        Por::Name name;
        long long expected;  // the dword found, -1 for none
    };
    // Composites are searched by property name, arrays as lists of first and second pairs; in both
    // the first match wins. A non-string "first" counts as the empty name, so a key of 9 is found
    // under "" and not "9", but an entry with no "first" matches nothing. A match lacking "second"
    // ends the search empty-handed, even if a later entry has the key. Keys are cut at the first
    // null character and compared as UTF-8: the two characters in the last array row take two and
    // four bytes.
    Case cases[] = {
        {"composite property", Comp(P("x", DWord(0)), P("a", DWord(1))), "a", 1},
        {"two properties of the name: the first", Comp(P("a", DWord(1)), P("a", DWord(2))), "a", 1},
        {"composite without the name", Comp(P("b", DWord(1))), "a", -1},
        {"run-time name", Comp(P("key", DWord(4))), Por::Name(std::string("key")), 4},
        {"map entry", Arr(Entry(Str(u"x"), DWord(1)), Entry(Str(u"key"), DWord(2))), "key", 2},
        {"first matching entry wins", Arr(Entry(Str(u"k"), DWord(1)), Entry(Str(u"k"), DWord(2))),
         "k", 1},
        {"non-string first is the empty name", Arr(Entry(DWord(9), DWord(3))), "", 3},
        {"non-string first matches no other name", Arr(Entry(DWord(9), DWord(3))), "9", -1},
        {"entry without first never matches",
         Arr(Comp(P("second", DWord(3))), Entry(Str(u""), DWord(4))), "", 4},
        {"match without second ends the search",
         Arr(Comp(P("first", Str(u"k"))), Entry(Str(u"k"), DWord(2))), "k", -1},
        {"non-composite entries are skipped", Arr(DWord(1), Entry(Str(u"k"), DWord(2))), "k", 2},
        {"key compared up to its first U+0000",
         Arr(Entry(Str(std::u16string(u"k\0x", 3)), DWord(5))), "k", 5},
        {"non-ASCII key in UTF-8", Arr(Entry(Str(u"\u00e9\U0001F600"), DWord(6))),
         "\xc3\xa9\xf0\x9f\x98\x80", 6},
        {"string unit", Str(u"a"), "a", -1},
        {"number unit", DWord(1), "a", -1},
        {"nil unit", Nil(), "a", -1},
    };
    for (Case& c : cases)
        EXPECT_EQ(DWordOf(Por::FindElement(c.unit.get(), c.name)), c.expected) << c.what;
    // A null unit is valid input and gives null back.
    EXPECT_EQ(Por::FindElement(nullptr, "a"), nullptr);
}

TEST(PorValueAccessTest, AccessorReportsTheFirstMissingName) {
    const UnitPtr tree = Comp(P("a", Comp(P("b", DWord(7)))));
    const Por::ConstDataAccessor top(*tree);
    EXPECT_EQ(DWordOf(&top.Child("a").Child("b").GetUnit()), 7);

    const UnitPtr other = Comp(P("x", DWord(1)));
    const Por::ConstDataAccessor plain(*other);
    // Both steps are missing from this tree, yet the error names 'a', where the path first broke,
    // and not 'b'.
    const Common::Error error = TestSupport::Thrown([&] { plain.Child("a").Child("b").GetUnit(); });
    EXPECT_EQ(error.Code(), 0xFA0020u);
    EXPECT_EQ(error.Text(), u"POR: Element 'a' cannot be found.");
    EXPECT_STREQ(error.Record()->location.function, "EnsureUnitIsValid");
    EXPECT_EQ(error.Record()->location.line, 125u);
    EXPECT_STREQ(error.FieldNames(), "$module");  // no "TraceLevel"

    std::shared_ptr<const Por::View::Unit> root(Comp(P("x", DWord(1))));
    const Por::ConstDataAccessor rooted(root);
    // This accessor has a shared root and is asked for a name built at run time. The message is
    // the same, but the recorded position and site differ from the error above.
    const Common::Error rootedError = TestSupport::Thrown(
        [&] { rooted.Child(Por::Name(std::string("a"))).Child("b").EnsureUnitIsValid(); });
    EXPECT_EQ(rootedError.Text(), u"POR: Element 'a' cannot be found.");
    EXPECT_EQ(rootedError.Record()->location.line, 122u);
    EXPECT_NE(rootedError.Record()->location.site, error.Record()->location.site);

    // A child keeps the tree alive without its first holder.
    const Por::ConstDataAccessor child = rooted.Child("x");
    root.reset();
    EXPECT_EQ(DWordOf(&child.GetUnit()), 1);
}

// Collects the texts dispatched to log sinks.
class RecordingSink final : public Common::LogSink {
  public:
    // The sink registers itself for its lifetime. The destructor must use the same number, or the
    // log would keep a pointer to a dead object.
    RecordingSink() { Common::RegisterLogSink(7300, this); }
    ~RecordingSink() override { Common::UnregisterLogSink(7300); }
    void WriteText(void*, int, unsigned, unsigned, const char16_t* text) override {
        // Copies the text, so it can be read after the log call has returned.
        texts.emplace_back(text);
    }
    void WriteError(void*, int, const Common::Error&) override {}
    std::vector<std::u16string> texts;
};

TEST(PorValueAccessTest, TypeMismatchLogsTheStackAndThrowsAPlainError) {
    // Must exist before the failing call, since it sees only what is logged while it is
    // registered.
    RecordingSink sink;
    const UnitPtr text = Str(u"s");
    struct Ignore final : Por::ItemProcessor<const Por::View::Unit> {
        bool Process(const Por::View::Unit&) override { return false; }
    } ignore;
    bool moduleError = false;
    const Common::Error error = TestSupport::Thrown([&] {
        try {
            Por::Util::ForEachArrayElement(*text, ignore);
        } catch (const Por::ModuleError&) {
            // There is no rethrow here: a plain error passes this handler by and reaches Thrown,
            // so the flag has to stay false.
            moduleError = true;
        }
    });
    EXPECT_FALSE(moduleError);
    EXPECT_EQ(error.Code(), 0xFA000Au);
    EXPECT_EQ(error.Text(),
              u"POR: There is a mismatch in object internal structure. Expected "
              u"object type is 'array', actual object type is 'string'.");
    EXPECT_EQ(error.NumberParam("TraceLevel"), 1u);
    EXPECT_STREQ(error.Record()->location.function, "MakeTypeMismatchError");
    EXPECT_EQ(error.Record()->location.line, 62u);

    ASSERT_FALSE(sink.texts.empty());
    EXPECT_EQ(sink.texts[0], u"Stack logging from 'Por::Util::Detail::MakeTypeMismatchError'");
    // A heading and at least one frame; the upper bound allows 32 frames after the heading.
    EXPECT_GE(sink.texts.size(), 2u);
    EXPECT_LE(sink.texts.size(), 33u);
    // Entry 0 is the heading, so entry i describes frame i - 1.
    for (size_t i = 1; i < sink.texts.size(); ++i) {
        const std::u16string prefix =
            u"Stack frame " + Common::MakeUString(std::to_string(i - 1).c_str()) + u": '";
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(sink.texts[i].rfind(prefix, 0), 0u) << i;
    }

    // An array runs the processor over its elements.
    struct Count final : Por::ItemProcessor<const Por::View::Unit> {
        int n = 0;
        // Returning true at the second of three elements ends the walk, so the count stays at 2.
        bool Process(const Por::View::Unit&) override { return ++n == 2; }
    } count;
    Por::Util::ForEachArrayElement(*Arr(Nil(), Nil(), Nil()), count);
    EXPECT_EQ(count.n, 2);
}

TEST(PorValueAccessTest, StringGetters) {
    const UnitPtr text = Str(u"value");
    const UnitPtr number = DWord(1);
    const std::u16string failSafe = u"fallback";
    EXPECT_EQ(Por::Util::GetStringOr(*text, failSafe), u"value");
    // Comparing addresses shows that the fallback itself is returned, not a copy, so the caller
    // must keep it alive while using the result.
    EXPECT_EQ(&Por::Util::GetStringOr(*number, failSafe), &failSafe);
    EXPECT_EQ(&Por::Util::GetStringOr(*NoValue(), failSafe), &failSafe);
    EXPECT_EQ(Por::Util::GetString(*text), u"value");

    bool moduleError = false;
    const Common::Error error = TestSupport::Thrown([&] {
        try {
            // Unlike the array walk above, the strict string getter reports a wrong kind with a
            // ModuleError, under the same code.
            Por::Util::GetString(*Nil());
        } catch (const Por::ModuleError&) {
            moduleError = true;
            throw;
        }
    });
    EXPECT_TRUE(moduleError);
    EXPECT_EQ(error.Code(), 0xFA000Au);
    EXPECT_EQ(error.Text(),
              u"POR: There is a mismatch in object internal structure. Expected "
              u"object type is 'string', actual object type is 'nil'.");
}

TEST(PorValueAccessTest, TraitTests) {
    const UnitPtr unit = With(Arr(), Tr("x", DWord(1)), Tr("Searchable", Nil()));
    EXPECT_TRUE(Por::Util::HasTrait(*unit, "x"));
    EXPECT_FALSE(Por::Util::HasTrait(*unit, "y"));
    EXPECT_TRUE(Por::Util::HasTraitWithValue(*unit, "x", *DWord(1)));
    // Traits on the wanted value are ignored, and the check on valueWithTraits shows the same for
    // the held value. Kind still counts: a qword 1 does not equal the dword 1.
    EXPECT_TRUE(Por::Util::HasTraitWithValue(*unit, "x", *With(DWord(1), Tr("z", Nil()))));
    EXPECT_FALSE(Por::Util::HasTraitWithValue(*unit, "x", *DWord(2)));
    EXPECT_FALSE(Por::Util::HasTraitWithValue(*unit, "x", *QWord(1)));
    const UnitPtr valueWithTraits = With(Nil(), Tr("x", With(DWord(1), Tr("z", Nil()))));
    EXPECT_TRUE(Por::Util::HasTraitWithValue(*valueWithTraits, "x", *DWord(1)));
    EXPECT_TRUE(Por::Util::HasAnyTrait(*unit));
    EXPECT_FALSE(Por::Util::HasAnyTrait(*Nil()));
    EXPECT_TRUE(Por::Util::IsSearchableArray(*unit));
    EXPECT_FALSE(Por::Util::IsSearchableArray(*Arr()));
    // The trait alone is not enough; the unit must be an array as well.
    EXPECT_FALSE(Por::Util::IsSearchableArray(*With(Comp(), Tr("Searchable", Nil()))));
    EXPECT_TRUE(Por::Util::IsComposite(*Comp()));
    EXPECT_FALSE(Por::Util::IsComposite(*Arr()));
    // Values play no part: 1 and 2 are of the same kind, while signed and unsigned 1 are not.
    EXPECT_TRUE(Por::Util::IsSameKind(*DWord(1), *DWord(2)));
    EXPECT_FALSE(Por::Util::IsSameKind(*DWord(1), *SDWord(1)));
}

}  // namespace
