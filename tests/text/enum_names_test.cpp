/*
 * Checks how enumeration names are built from declaration texts and looked up by value.
 * ParseEnumDeclarations turns texts such as "B = 10" into entries, an EnumDescriptor joins entries
 * with a type name, and ToString finds the name of a value or throws. NameError catches that
 * throw, so the later tests can inspect the error's code, text, parameters and record.
 */
#include "text/enum_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error_text.h"

namespace {

using Processor::EnumDescriptor;
using Processor::EnumEntry;

TEST(EnumNamesTest, VariantTypeTableCountsFromZero) {
    const EnumDescriptor& types = Processor::GetVariantTypeNames();
    ASSERT_EQ(types.Count(), 14);
    EXPECT_STREQ(types.Name(), "Type");
    const char* const names[] = {"TDate",   "TDouble",  "TLong",      "TULong",  "TString",
                                 "TLong64", "TULong64", "TInterface", "TBinary", "TIdentifier",
                                 "TBool",   "TVariant", "TError",     "TEmpty"};
    for (int32_t value = 0; value < 14; ++value) {
        // Each value equals its index, so 13 is the last valid one and 14 the first without a
        // name.
        EXPECT_EQ(types.Entries()[value].value, value);
        EXPECT_EQ(Processor::ToString(types, value), names[value]);
    }
    // Both calls must return the same object, so callers may keep the reference.
    EXPECT_EQ(&Processor::GetVariantTypeNames(), &types);
}

TEST(EnumNamesTest, DeclarationTable) {
    struct Case {
        std::vector<const char*> declarations;
        std::vector<std::pair<std::string, int32_t>> entries;
    };
    // A declaration without a number takes the previous value plus one: after "B = 10", C is 11.
    // The equals sign is optional, and a digit inside a name, as in T1, is not a value. Reading
    // takes decimal digits only, so "0x20" stops at the x and gives 0, and a minus sign is passed
    // over. Numbers too large for int32 end at 2147483647.
    const Case cases[] = {
        {{"A", "B = 10", "C"}, {{"A", 0}, {"B", 10}, {"C", 11}}},
        {{"N = 9"}, {{"N", 9}}},
        {{"M = -3", "K"}, {{"M", 3}, {"K", 4}}},
        {{"X=7", "Y 5", "Z\t2"}, {{"X", 7}, {"Y", 5}, {"Z", 2}}},
        {{"P = Q", "R"}, {{"P", 0}, {"R", 1}}},
        {{"T1", "T2 = 0x20"}, {{"T1", 0}, {"T2", 0}}},
        {{"Big = 99999999999"}, {{"Big", 2147483647}}},
        {{""}, {{"", 0}}},
    };
    for (const Case& c : cases) {
        const std::vector<EnumEntry> entries = Processor::ParseEnumDeclarations(
            c.declarations.data(), static_cast<int32_t>(c.declarations.size()));
        ASSERT_EQ(entries.size(), c.entries.size()) << c.declarations[0];
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].name, c.entries[i].first) << c.declarations[i];
            EXPECT_EQ(entries[i].value, c.entries[i].second) << c.declarations[i];
        }
    }

    int32_t value = -1;
    // Without a number in the text, the function reports false and leaves value as it was.
    EXPECT_FALSE(Processor::ParseEnumValueText("Name", value));
    EXPECT_EQ(value, -1);
    int32_t counter = 5;
    // With no number of its own, the entry takes the counter's 5 and moves the counter on to 6 for
    // the next declaration.
    EXPECT_EQ(Processor::ReadEnumValue("Name", counter), 5);
    EXPECT_EQ(counter, 6);
    EXPECT_EQ(Processor::ReadEnumName("Name=1"), "Name");
}

TEST(EnumNamesTest, FirstEntryOfAValueWins) {
    // Two names may share a value, so the order of the entries matters: the earlier one is shown.
    const EnumEntry entries[] = {{"First", 1}, {"Second", 1}, {"Other", 2}};
    const EnumDescriptor descriptor(entries, 3, "Twins");
    EXPECT_EQ(Processor::ToString(descriptor, 1), "First");
    EXPECT_EQ(Processor::ToString(descriptor, 2), "Other");
}

// Returns a copy that outlives the caught exception. If nothing is thrown, the caller gets a
// default Error, and its check of the code then fails.
Common::Error NameError(const EnumDescriptor& descriptor, int32_t value) {
    try {
        Processor::ToString(descriptor, value);
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

TEST(EnumNamesTest, ValueWithoutNameIsAnErrorWithItsParameters) {
    const Common::Error error = NameError(Processor::GetVariantTypeNames(), 14);
    EXPECT_EQ(error.Code(), Processor::kEnumValueErrorCode);
    EXPECT_EQ(error.Text(),
              u"Failed to convert value '14' of enumerator 'Type' to a string value.");
    EXPECT_STREQ(error.StringParam("ErrorValue"), "14");
    EXPECT_STREQ(error.StringParam("EnumTypeName"), "Type");
    EXPECT_STREQ(error.StringParam("$module"), Common::kModuleTag);
    EXPECT_EQ(error.StringParam("other"), nullptr);
    // A parameter can be read only as the type it was stored with. ErrorValue is narrow text, so
    // reading it as a number gives 0 and as wide text gives null, even though the text is "14".
    EXPECT_EQ(error.NumberParam("ErrorValue"), 0u);
    EXPECT_EQ(error.WideParam("ErrorValue"), nullptr);
    EXPECT_STREQ(error.FieldNames(), "ErrorValue,EnumTypeName,$module");
    ASSERT_NE(error.Record(), nullptr);
    EXPECT_STREQ(error.Record()->location.file, "processor/string_enum");
    EXPECT_STREQ(error.Record()->location.function, "ToString");
    EXPECT_EQ(error.Record()->location.line, 129u);

    // The record is one block that travels whole: a copy made to take a cause keeps it all.
    Common::Error withCause = error;
    withCause.SetCause(Common::Error(0x40001, u"cause", ERROR_LOCATION()));
    // The copy ends up with a record of its own, so the cause is not written into the block that
    // error still holds.
    EXPECT_NE(withCause.Record(), error.Record());
    EXPECT_STREQ(withCause.StringParam("ErrorValue"), "14");
    EXPECT_STREQ(withCause.StringParam("EnumTypeName"), "Type");
    EXPECT_EQ(withCause.Text(), error.Text());

    // The text form shows the parameters.
    const std::u16string text = Common::ErrorToText(error);
    EXPECT_NE(text.find(u"ErrorValue"), std::u16string::npos);
    EXPECT_NE(text.find(u"EnumTypeName"), std::u16string::npos);

    const Common::Error negative = NameError(Processor::GetVariantTypeNames(), -1);
    // The value is written as a signed number, so -1 does not turn into 4294967295.
    EXPECT_STREQ(negative.StringParam("ErrorValue"), "-1");
}

TEST(EnumNamesTest, EnumerationWithoutName) {
    const EnumEntry entries[] = {{"Only", 0}};
    // A null type name is allowed. The message then shows empty quotes, and the EnumTypeName
    // parameter reads as null.
    const EnumDescriptor descriptor(entries, 1, nullptr);
    const Common::Error error = NameError(descriptor, 3);
    EXPECT_EQ(error.Code(), Processor::kEnumValueErrorCode);
    EXPECT_EQ(error.StringParam("EnumTypeName"), nullptr);
    EXPECT_EQ(error.Text(), u"Failed to convert value '3' of enumerator '' to a string value.");
    // An empty table names nothing.
    const EnumDescriptor empty(nullptr, 0, "Empty");
    EXPECT_EQ(NameError(empty, 0).Code(), Processor::kEnumValueErrorCode);
}

}  // namespace
