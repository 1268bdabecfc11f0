// The start-up metadata and constants of the serialization layer, as a program linked with the
// property model library sees them after start-up.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "core/library_loader.h"
#include "core/tls.h"
#include "por/serialization_constants.h"
#include "por/serialization_metadata.h"
#include "por/unit_match.h"
#include "support/assert_reports.h"
#include "support/run_in_child.h"

namespace {

using Serialization::Detail::GetRegistrationModules;

// Each registered class must carry a single trait that repeats the class name as its value. The
// counts and the first and last names fix the registration order at the ends of each module's
// list.
TEST(SerializationMetadataTest, ClassTraitListsOfTheFourModules) {
    const auto& modules = GetRegistrationModules();
    // Fatal, because the loop below indexes modules up to 3.
    ASSERT_EQ(modules.size(), 4u);
    struct Expected {
        const char* module;
        size_t count;
        const char* first;
        const char* last;
    };
    const Expected expected[] = {
        {"Configuration management", 123, "Connectivity::Logon",
         "ConfigurationManagement::RestoreWarning"},
        {"Schedule management", 44, "ScheduleManagement::TimeOfDay",
         "ScheduleManagement::Capabilities"},
        {"Common time types", 2, "Common::TimePeriod", "Common::TimeInterval"},
        {"Credentials", 2, "Common::Credentials", "AccessManagement::Logon"},
    };
    // Shared by the four modules, so a class name registered in two different modules is caught as
    // well as a repeat within one.
    std::set<std::string> names;
    size_t total = 0;
    for (size_t m = 0; m < 4; ++m) {
        const auto& module = modules[m];
        EXPECT_STREQ(module.name, expected[m].module);
        // Must stop the test on a mismatch: front() and back() on an empty list would be
        // undefined.
        ASSERT_EQ(module.classes.size(), expected[m].count) << module.name;
        EXPECT_STREQ(module.classes.front().name, expected[m].first);
        EXPECT_STREQ(module.classes.back().name, expected[m].last);
        for (const auto& registered : module.classes) {
            ++total;
            EXPECT_TRUE(names.insert(registered.name).second) << registered.name;
            // The pointer is checked before the list behind it is read, and the list's size before
            // front().
            ASSERT_TRUE(registered.traits);
            ASSERT_EQ(registered.traits->size(), 1u) << registered.name;
            const Serialization::MetaInfoTrait& trait = registered.traits->front();
            EXPECT_STREQ(trait.name, "Is");
            EXPECT_STREQ(trait.valueKind, "StringValue");
            EXPECT_STREQ(trait.value, registered.name);
            // A count of 1 means that no two classes share a trait list, so changing one cannot
            // affect another.
            EXPECT_EQ(registered.traits.use_count(), 1);
        }
    }
    // 123 + 44 + 2 + 2 = 171.
    EXPECT_EQ(total, 171u);
    const auto& capabilities = modules[1].classes.back();
    EXPECT_STREQ(capabilities.traits->front().value, "ScheduleManagement::Capabilities");
}

// The two fields are ordered by text, Password before User, and each has one trait without a
// value.
TEST(SerializationMetadataTest, LogonFieldsAreObscured) {
    const Serialization::FieldTraits& fields = Serialization::Detail::GetLogonFieldTraits();
    ASSERT_EQ(fields.size(), 2u);
    auto it = fields.begin();
    EXPECT_STREQ(it->first, "Password");
    EXPECT_STREQ((++it)->first, "User");
    for (const auto& [field, traits] : fields) {
        ASSERT_EQ(traits->size(), 1u) << field;
        EXPECT_STREQ(traits->front().name, "Obscured");
        EXPECT_STREQ(traits->front().valueKind, "NilValue");
        EXPECT_STREQ(traits->front().value, "");
    }
    // The lists are equal in content but must be separate objects.
    EXPECT_NE(fields.at("User").get(), fields.at("Password").get());

    // A key in a local buffer has another address than the stored one, so finding it proves that
    // lookup goes by characters and not by pointer. The entry found must still hold the map's own
    // key pointer, not the caller's.
    char user[8];
    std::strcpy(user, "User");
    const auto found = fields.find(user);
    ASSERT_NE(found, fields.end());
    EXPECT_NE(found->first, static_cast<const char*>(user));
    EXPECT_EQ(found->second.get(), std::next(fields.begin())->second.get());
}

TEST(SerializationConstantsTest, TraitNamesOwnTheirTextWithHashZero) {
    const struct {
        // A reference, so the checks apply to the constant itself. A copy would test the copy
        // constructor too.
        const Por::Name& name;
        const char* text;
    } names[] = {
        {Serialization::kTimeNowOffsetTrait, "TimeNowOffset"},
        {Serialization::kCacheReadDisabledTrait, "CacheReadDisabled"},
        {Serialization::kChannelIdTrait, "ChannelID"},
        {Serialization::kChannelCreationTrait, "ChannelCreation"},
        {Serialization::kChannelRemovalTrait, "ChannelRemoval"},
        {Serialization::kChannelErrorTrait, "ChannelError"},
    };
    for (const auto& n : names) {
        EXPECT_STREQ(n.name.Text(), n.text);
        EXPECT_EQ(n.name.Hash(), 0u) << n.text;
        EXPECT_TRUE(n.name.OwnsText()) << n.text;
    }
    // A name made from the literal, as the pattern table's keys are, carries the literal's hash.
    EXPECT_NE(Por::Name("ChannelID").Hash(), 0u);
    // The keys come from literals, so their hashes differ from the 0 of the constants above even
    // where the text is the same. Equality of names goes by text, so the two forms still match.
    for (const auto& entry : Por::Detail::GetPatternTable()) EXPECT_NE(entry.first.Hash(), 0u);
}

TEST(SerializationConstantsTest, Texts) {
    EXPECT_EQ(Serialization::kClassIdKey.name, "ClassID");
    EXPECT_EQ(Serialization::kObjectKey.name, "Object");
    EXPECT_EQ(Serialization::kPolyTypeKey.name, "polyType");
    // Apart from the name, the fields of the three keys must be zero, false or empty.
    for (const auto* key :
         {&Serialization::kClassIdKey, &Serialization::kObjectKey, &Serialization::kPolyTypeKey}) {
        EXPECT_EQ(key->firstWord, 0u);
        EXPECT_FALSE(key->firstReference);
        EXPECT_FALSE(key->secondReference);
        EXPECT_FALSE(key->flag);
        EXPECT_EQ(key->secondWord, 0u);
        EXPECT_EQ(key->thirdWord, 0u);
    }
    EXPECT_FALSE(Serialization::kEmptyReference);

    EXPECT_EQ(Serialization::kSqlComma, u",");
    // The size is checked besides the text to fix the length at one UTF-16 unit.
    EXPECT_EQ(Serialization::kSqlComma.size(), 1u);
    EXPECT_EQ(Serialization::kSqlSpace, u" ");
    EXPECT_EQ(Serialization::kSqlSpace.size(), 1u);
    EXPECT_EQ(Serialization::kSqlListSeparator, u", ");
    EXPECT_EQ(Serialization::kSqlOrderBy, u" ORDER BY ");
    EXPECT_EQ(Serialization::kSqlDescending, u" DESC ");
    EXPECT_EQ(Serialization::kSqlGroupBy, u" GROUP BY ");
    EXPECT_EQ(Serialization::kSqlAll, u"*");
    EXPECT_EQ(Serialization::kSqlFalse, u"1=2");
    EXPECT_EQ(Serialization::kSqlSelect, u"SELECT");
    EXPECT_EQ(Serialization::kSqlDelete, u"DELETE");

    EXPECT_EQ(Serialization::kClassIdTag, "ClassID");
    // The tag and the key's name have equal text but must occupy separate storage.
    EXPECT_NE(Serialization::kClassIdTag.data(), Serialization::kClassIdKey.name.data());
    EXPECT_EQ(Serialization::kObjectTag, "Object");
    EXPECT_EQ(Serialization::kSharedPtrTag, "shared_ptr");
    EXPECT_EQ(Serialization::kCheckedTypeTag, "checked_type");
    EXPECT_EQ(Serialization::kTypeTag, "type");
    EXPECT_EQ(Serialization::kPostgresqlName, "postgresql");
    EXPECT_EQ(Serialization::kPostgresName, "postgres");

    const std::u16string path = u"Veltrano\\Bastivor\\Forensic data";
    EXPECT_EQ(Serialization::kForensicDataPath, path);
    // Each escaped backslash is one unit: 8 + 1 + 8 + 1 + 13 = 31.
    EXPECT_EQ(Serialization::kForensicDataPath.size(), 31u);
    EXPECT_EQ(Serialization::kCurrentConfigurationName, u"CurrentConfiguration");

    struct Count final : Por::ItemProcessor<const Por::View::Trait> {
        int n = 0;
        // The comma expression counts the item and then returns false, which asks for the next
        // one. Returning true would end the walk after the first trait.
        bool Process(const Por::View::Trait&) override { return ++n, false; }
    } count;
    Serialization::kEmptyTraitsHolder.ForEach(count);
    EXPECT_EQ(count.n, 0);
}

TEST(SerializationConstantsTest, TheHoldersObscurerWorks) {
    const Serialization::ObscurerHolder& holder = Serialization::GetObscurerHolder();
    // The holder must have obtained a thread-local key of its own; the next lines store a value
    // under it and read it back.
    EXPECT_NE(holder.Key(), Common::Tls::OUT_OF_INDEXES);
    int value = 0;
    EXPECT_TRUE(Common::Tls::SetValue(holder.Key(), &value));
    EXPECT_EQ(Common::Tls::GetValue(holder.Key()), &value);
    // Clears the slot, so that no pointer to the local variable is left in it when the test ends.
    EXPECT_TRUE(Common::Tls::SetValue(holder.Key(), nullptr));

    // The library is loaded before the obscurer is used, and the test stops here if that fails.
    ASSERT_TRUE(Common::try_load("libcrypto.so.3"));
    const std::u16string secret = u"p\u00e4ssw\u00f6rd";
    const std::u16string obscured = holder.GetObscurer().ObscureString(secret);
    EXPECT_FALSE(obscured.empty());
    EXPECT_NE(obscured, secret);
    // The round trip must restore the text, including the letters outside ASCII.
    EXPECT_EQ(holder.GetObscurer().UnobscureString(obscured), secret);
}

TEST(SerializationConstantsTest, AHolderWithoutAKeyReportsItWhenDestroyed) {
    // Runs in a child process because the loop uses up the thread-local keys of the whole process
    // and gives none back. In the test program itself, later tests would find no key.
    TestSupport::ExpectCleanChild([] {
        pthread_key_t key;
        // Ends when the system refuses another key. The handles are overwritten, since what
        // matters is that none is left.
        while (pthread_key_create(&key, nullptr) == 0) {
        }
        // Declared outside the inner block so that it is in place before the holder exists and is
        // still there after the holder is destroyed.
        TestSupport::AssertReports reports;
        {
            // The block ends the holder's life before the reports are counted, as the report comes
            // from its destructor.
            Serialization::ObscurerHolder holder;
            EXPECT_EQ(holder.Key(), Common::Tls::OUT_OF_INDEXES);
        }
        EXPECT_EQ(reports.Count("key != Common::Tls::OUT_OF_INDEXES"), 1u);
    });
}

TEST(SerializationConstantsTest, AProgramStartsAndEndsCleanly) {
    TestSupport::ChildOptions options;
    // Lets the child run its exit handlers, so that tear-down of static objects is part of the
    // test.
    options.runExitHandlers = true;
    const TestSupport::ChildResult result = TestSupport::RunInChild(
        [] { return GetRegistrationModules().size() == 4 ? 0 : 1; }, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Output on the error stream counts as a failure even when the exit code is 0.
    EXPECT_EQ(result.err, "");
}

}  // namespace
