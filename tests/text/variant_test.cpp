#include "text/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "text/enum_names.h"
#include "text/singleton.h"
#include "text_test_support.h"

namespace {

using Processor::Variant;
using TextTest::Utf8;

constexpr uint32_t kConversionCode = 0xF0001;
// Thrown when a value is of another type than the one asked for, by typed reads and for an
// interface object's answer.
constexpr uint32_t kGetValueCode = 0xF0002;

// The error a call throws, or success when it throws none.
template <class Call>
Common::Error ThrownError(Call call) {
    // Only Variant::Error is caught; another exception leaves the helper and fails the test.
    try {
        call();
    } catch (const Variant::Error& error) {
        return error;
    }
    return Common::Error();
}

std::string TextOf(const Common::Error& error) {
    std::string out;
    for (char16_t c : error.Text()) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// ---- Text and number of every type ----------------------------------------------------------

TEST(VariantConversionTest, TextOfEveryType) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    const uint8_t ff[] = {0xFF, 0xFF};
    struct Case {
        const char* what;
        Variant value;
        const char* text;
    };
    // The 32-bit integers and doubles are grouped as the locale does, the 64-bit ones are plain
    // digits. Binary data becomes Base64: FF FF has 16 bits, cut as 111111 111111 1111, which
    // gives two slashes, an 8 and one padding sign. An identifier's byte is taken as a code point:
    // E9 becomes U+00E9.
    const Case cases[] = {
        {"no date", Variant::Date(0), ""},
        {"double", Variant(1234.5), "1,234.5"},
        {"long grouped", Variant(int32_t{1234}), "1,234"},
        {"negative long", Variant(int32_t{-1234567}), "-1,234,567"},
        {"ulong", Variant(uint32_t{4000000000u}), "4,000,000,000"},
        {"string", Variant(u"h\u00e9llo"), "h\xc3\xa9llo"},
        {"long64 plain digits", Variant(int64_t{1234}), "1234"},
        {"long64 -1 keeps its sign", Variant(int64_t{-1}), "-1"},
        {"ulong64 max", Variant(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {"binary abc", Variant::Binary(abc, sizeof abc), "YWJj"},
        {"binary with padding", Variant::Binary(ff, sizeof ff), "//8="},
        {"empty binary", Variant::Binary(nullptr, 0), ""},
        {"identifier widened", Variant::Identifier("name\xe9"), "name\xc3\xa9"},
        {"true", Variant(true), "true"},
        {"false", Variant(false), "false"},
        {"empty", Variant(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Utf8(c.value.ToString()), c.text);
    }
}

TEST(VariantConversionTest, NumberOfEveryType) {
    struct Case {
        const char* what;
        Variant value;
        double number;
    };
    // Texts and identifiers are parsed; white space around the number is skipped and 0x selects
    // base 16, so 0x1F is 31. 4000000000 is past the int32_t range and shows that an unsigned long
    // is not read as signed.
    const Case cases[] = {
        {"date", Variant::Date(86400000.0), 86400000.0},
        {"double", Variant(-2.25), -2.25},
        {"long", Variant(int32_t{-7}), -7},
        {"ulong", Variant(uint32_t{4000000000u}), 4000000000.0},
        {"text", Variant(u"12"), 12},
        {"text with a trailing space", Variant(u"12 "), 12},
        {"text with a leading space", Variant(u" 12"), 12},
        {"hexadecimal text", Variant(u"0x1F"), 31},
        {"long64", Variant(int64_t{-5}), -5},
        {"ulong64", Variant(uint64_t{1} << 40), 1099511627776.0},
        {"identifier", Variant::Identifier("7"), 7},
        {"true", Variant(true), 1},
        {"false", Variant(false), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.value.ToDouble(), c.number);
    }
}

TEST(VariantConversionTest, ConversionFailuresCarryTheirEnglishTexts) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    struct Case {
        const char* what;
        Variant value;
        bool toText;
        const char* text;
    };
    // The message names the type and shows the value in a simple form. An identifier is named
    // TString, as its text is what failed to parse. The text -5 fails because the parser takes no
    // sign, though a long of -7 converts.
    const Case cases[] = {
        {"binary to number", Variant::Binary(abc, 3), false,
         "Failed to convert from TBinary('<binary data>') to TDouble."},
        {"text to number", Variant(u"abc"), false,
         "Failed to convert from TString('abc') to TDouble."},
        {"signed text to number", Variant(u"-5"), false,
         "Failed to convert from TString('-5') to TDouble."},
        {"empty text to number", Variant(u""), false,
         "Failed to convert from TString('') to TDouble."},
        {"identifier to number names the text", Variant::Identifier("x7"), false,
         "Failed to convert from TString('x7') to TDouble."},
        {"empty to number", Variant(), false,
         "Failed to convert from TEmpty('<void>') to TDouble."},
        {"raw word to number", Variant::Raw(5), false,
         "Failed to convert from TVariant('<unknown>') to TDouble."},
        {"raw word to text", Variant::Raw(5), true,
         "Failed to convert from TVariant('<unknown>') to TString."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Common::Error error = ThrownError([&] {
            if (c.toText)
                c.value.ToString();
            else
                c.value.ToDouble();
        });
        EXPECT_EQ(error.Code(), kConversionCode);
        EXPECT_EQ(TextOf(error), c.text);
    }

    // An error value has neither form; its failures name TError and the target.
    const Variant error(Common::Error(0x40001, u"inner", ERROR_LOCATION()));
    for (bool toText : {true, false}) {
        const Common::Error thrown = ThrownError([&] {
            if (toText)
                error.ToString();
            else
                error.ToDouble();
        });
        EXPECT_EQ(thrown.Code(), kConversionCode);
        const std::string text = TextOf(thrown);
        // Only the start and the end are compared; the part between shows the inner error and is
        // not fixed here.
        EXPECT_EQ(text.rfind("Failed to convert from TError('", 0), 0u) << text;
        EXPECT_NE(text.find(toText ? "') to TString." : "') to TDouble."), std::string::npos);
    }
}

TEST(VariantConversionTest, FailureRecordNamesItsPlace) {
    const Common::Error conversion = ThrownError([] { Variant().ToDouble(); });
    ASSERT_NE(conversion.Record(), nullptr);
    // The place is compared exactly, so a change of the reported file, function or line fails here
    // even if code and text stay the same.
    EXPECT_STREQ(conversion.Record()->location.file, "processor/utils/variant");
    EXPECT_STREQ(conversion.Record()->location.function, "FormatConversionError");
    EXPECT_EQ(conversion.Record()->location.line, 39u);

    const Common::Error getValue = ThrownError([] { Variant(u"x").CheckType(Variant::TLong); });
    EXPECT_EQ(getValue.Code(), kGetValueCode);
    EXPECT_EQ(TextOf(getValue), "Failed to get value of type 'TLong' from value TString('x').");
    ASSERT_NE(getValue.Record(), nullptr);
    EXPECT_STREQ(getValue.Record()->location.function, "FormatGetValueError");
    EXPECT_EQ(getValue.Record()->location.line, 46u);

    // The exception is a Common::Error too.
    EXPECT_THROW(Variant(int32_t{1}).GetString(), Common::Error);
}

TEST(VariantConversionTest, TypeCodeWithoutNameRaisesTheEnumerationError) {
    // ThrownError catches only Variant::Error; here the base class is caught, so an error of the
    // enumeration names arrives as well.
    const Common::Error error = [] {
        try {
            // The message needs the name of the target type, and 14 has none, so that error takes
            // the place of the conversion error.
            Processor::FormatConversionError(Variant(int32_t{1}), static_cast<Variant::Type>(14));
        } catch (const Common::Error& e) {
            return e;
        }
        return Common::Error();
    }();
    EXPECT_EQ(error.Code(), Processor::kEnumValueErrorCode);
    EXPECT_STREQ(error.StringParam("ErrorValue"), "14");
}

TEST(VariantConversionTest, TypedReadsCheckTheType) {
    Variant text(u"abc");
    EXPECT_EQ(Utf8(text.GetString()), "abc");
    EXPECT_EQ(Variant(int32_t{-3}).GetLong(), -3);
    EXPECT_EQ(Variant(uint64_t{9}).GetULong64(), 9u);
    EXPECT_EQ(Variant::Date(5).GetDate(), 5);
    EXPECT_STREQ(Variant::Identifier("id").GetIdentifier(), "id");
    EXPECT_TRUE(Variant(true).GetBool());
    const Variant::Type wrong[] = {Variant::TDate,   Variant::TDouble, Variant::TLong,
                                   Variant::TULong,  Variant::TLong64, Variant::TULong64,
                                   Variant::TBinary, Variant::TBool,   Variant::TError};
    for (Variant::Type type : wrong) {
        const Common::Error error = ThrownError([&] { text.CheckType(type); });
        EXPECT_EQ(error.Code(), kGetValueCode) << type;
    }
}

TEST(VariantParseTest, ParseNumberTable) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // A number may have white space on both sides but nothing else: 12ab fails as a whole instead
    // of giving 12, and both signs are refused. No digits at all is a failure too, not 0.
    const Case cases[] = {
        {"0", true, 0},     {"42", true, 42},  {"\t 42\n", true, 42}, {"0x10", true, 16},
        {"+1", false, 0},   {"-1", false, 0},  {"", false, 0},        {"   ", false, 0},
        {"12ab", false, 0}, {"a12", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double value = -1;
        EXPECT_EQ(Processor::TryParseNumber(icu::UnicodeString(c.text), value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// ---- Payloads -------------------------------------------------------------------------------

TEST(VariantPayloadTest, CopiesOwnTheirPayloads) {
    Variant original(u"text");
    Variant copy(original);
    ASSERT_NE(copy.StringValue(), original.StringValue());
    original.Clear();
    EXPECT_EQ(original.GetType(), Variant::TEmpty);
    EXPECT_EQ(Utf8(copy.ToString()), "text");

    Variant name = Variant::Identifier("abc");
    Variant nameCopy = name;
    EXPECT_NE(nameCopy.IdentifierValue(), name.IdentifierValue());
    EXPECT_STREQ(nameCopy.IdentifierValue(), "abc");

    // Blocks and error chains are shared and counted.
    Processor::BinaryBlock* block = Processor::BinaryBlock::Create("xy", 2);
    {
        Variant binary = Variant::Binary(block);
        Variant binaryCopy = binary;
        // One reference from Create, which is the test's own, and one for each variant.
        EXPECT_EQ(block->RefCount(), 3);
        EXPECT_EQ(binaryCopy.BinaryValue(), block);
    }
    EXPECT_EQ(block->RefCount(), 1);
    block->Release();

    Common::Error error(0x40001, u"x", ERROR_LOCATION());
    {
        Variant held(error);
        Variant heldCopy(held);
        EXPECT_EQ(held.ErrorRecordValue(), error.Record());
        EXPECT_EQ(heldCopy.GetError().Code(), 0x40001u);
        // The field refs is a plain integer, so it is read through atomic_ref, which needs a
        // non-const object. The three references are those of error, held and heldCopy; the
        // temporary from GetError is already gone.
        EXPECT_EQ(
            std::atomic_ref<int64_t>(const_cast<Common::ErrorRecord*>(error.Record())->refs).load(),
            3);
    }
    EXPECT_EQ(
        std::atomic_ref<int64_t>(const_cast<Common::ErrorRecord*>(error.Record())->refs).load(), 1);
    // Success travels as an error value without a record.
    EXPECT_TRUE(Variant(Common::Error()).GetError().IsSuccess());

    // Assignment and moves release what they replace.
    Variant a(u"a");
    Variant b = Variant::Identifier("b");
    a = b;
    EXPECT_STREQ(a.IdentifierValue(), "b");
    a = std::move(b);
    EXPECT_EQ(b.GetType(), Variant::TEmpty);
    // Self-assignment must not free the payload before it is copied.
    a = a;
    EXPECT_STREQ(a.IdentifierValue(), "b");
}

TEST(VariantPayloadTest, StringPayloadsWaitInTheCacheUpToTen) {
    using Allocator = Variant::Allocator;
    // Held for the whole test, so the cache counted here is the one the variants use; Release at
    // the end pairs with it.
    Allocator* allocator = Processor::Singleton<Allocator>::Acquire();

    // Take every cached payload out and a few more.
    std::vector<Variant> many;
    // Twelve exceed the limit of ten, so the cache is empty whatever earlier tests left in it. The
    // count also needs the vector to move its variants when it grows: copies would put the old
    // payloads back into the cache.
    for (int i = 0; i < 12; ++i) many.emplace_back(u"payload");
    EXPECT_EQ(allocator->CachedStrings(), 0u);
    many.clear();
    // Ten wait; the eleventh and twelfth were deleted.
    EXPECT_EQ(allocator->CachedStrings(), Allocator::kCacheSize);

    {
        Variant first(u"one");
        EXPECT_EQ(allocator->CachedStrings(), 9u);
        Variant second(first);
        // The second payload is remembered because it is freed last and so must be handed out
        // first.
        const Processor::String* payload = second.StringValue();
        EXPECT_EQ(allocator->CachedStrings(), 8u);
        first.Clear();
        second.Clear();
        // Both copies went back; the last one freed is the next one used.
        EXPECT_EQ(allocator->CachedStrings(), 10u);
        // This string held "one" before it was freed, so the new empty text must replace it.
        Variant reused(u"");
        EXPECT_EQ(reused.StringValue(), payload);
        EXPECT_TRUE(reused.StringValue()->isEmpty());
    }

    std::vector<Variant> names;
    // Narrow strings wait in a cache of their own with the same limit; eleven names empty it and
    // then overfill it by one.
    for (int i = 0; i < 11; ++i) names.push_back(Variant::Identifier("n"));
    EXPECT_EQ(allocator->CachedNarrowStrings(), 0u);
    names.clear();
    EXPECT_EQ(allocator->CachedNarrowStrings(), Allocator::kCacheSize);
    allocator->Release();
}

// ---- Interface values -----------------------------------------------------------------------

TEST(VariantInterfaceTest, ConvertibleObjectGivesItsTextAndNumber) {
    // A new object starts with one reference, the test's; each variant adds its own.
    auto* object = new TextTest::TestObject(Variant(u"42"), nullptr);
    Processor::RefObject* pointer = object->Pointer();
    {
        // The owner of the pointer is that of the convertible interface itself.
        TextTest::TestOwner direct(Processor::kConvertibleValueId);
        Variant value = Variant::Interface(pointer, &direct);
        EXPECT_EQ(object->RefCount(), 2);
        EXPECT_EQ(Utf8(value.ToString()), "42");
        EXPECT_EQ(object->RefCount(), 2);
        // The owner's identifier already is the wanted one, so the pointer is used without a
        // conversion.
        EXPECT_EQ(direct.conversions, 0);
    }
    EXPECT_EQ(object->RefCount(), 1);
    {
        // Another interface: the holder answers, its owner converts and the answer is released.
        Variant value = Variant::Interface(pointer, &object->ownOwner);
        Variant copy = value;
        EXPECT_EQ(object->RefCount(), 3);
        // The identifier 0x12345 is not the wanted one, so the owner's holder, the object itself,
        // is queried. Query answers with the owner of identifier 1, whose Convert then casts the
        // pointer. Query and Convert each add a reference; the count of 3 below shows that both
        // were given back.
        EXPECT_EQ(Utf8(copy.ToString()), "42");
        EXPECT_EQ(object->genericOwner.conversions, 1);
        EXPECT_EQ(object->genericOwner.releases, 1);
        EXPECT_EQ(object->RefCount(), 3);
    }
    EXPECT_EQ(object->RefCount(), 1);
    object->Release();

    auto* number = new TextTest::TestObject(Variant(2.5), nullptr);
    {
        Variant value = Variant::Interface(number->Pointer(), &number->ownOwner);
        EXPECT_EQ(value.ToDouble(), 2.5);
    }
    EXPECT_EQ(number->RefCount(), 1);
    number->Release();
}

TEST(VariantInterfaceTest, WrongOrMissingValueFails) {
    auto* object = new TextTest::TestObject(Variant(int32_t{5}), nullptr);
    {
        Variant value = Variant::Interface(object->Pointer(), &object->ownOwner);
        // The object's answer is not converted further: a long where a text is wanted is a
        // get-value error that names the answer, not the interface.
        const Common::Error error = ThrownError([&] { value.ToString(); });
        EXPECT_EQ(error.Code(), kGetValueCode);
        EXPECT_EQ(TextOf(error), "Failed to get value of type 'TString' from value TLong('5').");
    }
    // References taken for the query are given back although the call threw.
    EXPECT_EQ(object->RefCount(), 1);
    object->Release();

    // No holder: no interface. Its value is shown as the simple placeholder names interfaces.
    auto* lonely = new TextTest::TestObject(Variant(u"x"), nullptr);
    // Its GetHolder returns null, so the object is not asked although it could answer. Both
    // variants below use this owner, which therefore lives outside the block.
    TextTest::TestOwner noHolder(0x777);
    {
        Variant value = Variant::Interface(lonely->Pointer(), &noHolder);
        const Common::Error error = ThrownError([&] { value.ToDouble(); });
        EXPECT_EQ(error.Code(), kConversionCode);
        EXPECT_EQ(TextOf(error),
                  "Failed to convert from TInterface('<unknown interface>') to TDouble.");
    }
    lonely->Release();

    // A null object converts to nothing.
    const Variant null = Variant::Interface(nullptr, &noHolder);
    EXPECT_EQ(ThrownError([&] { null.ToString(); }).Code(), kConversionCode);
}

}  // namespace
