/*
 * Checks how boot variable names are parsed and how an enumerator walks an efivarfs-like
 * directory. The fixture fills a temporary tree with global, malformed and vendor variables. Each
 * fixture test may add or replace some, then creates the enumerator inside tree_.InChild and
 * inspects its list. Directory order is not fixed, so the listing tests take their expected
 * numbers from the same directory and finish changing the tree before they do so.
 */
#include "kmod/uefi_boot_enum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "uefi_test_support.h"

namespace {

using UefiTest::EfivarfsTree;
using UefiTest::Hex;
using UefiTest::U8;

constexpr char kVendorGuid[] = "605dab50-e046-4300-abb6-3dd810dd8b23";

// The numbers of an enumerator's list.
std::vector<int> Numbers(Uefi::BootEntriesEnumerator& enumerator) {
    std::vector<int> numbers;
    for (auto it = enumerator.Begin(); it != enumerator.End(); ++it)
        numbers.push_back((*it)->GetNumber());
    return numbers;
}

// The boot numbers of the listed names that are boot entries of existing global variables, in
// the order the directory lists them.
std::vector<int> ListedNumbers(const std::string& directory, const std::vector<int>& existing) {
    std::vector<int> numbers;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename();
        // The length test keeps the four-character cut below within the name. Names such as
        // BootOrder pass here and drop out at the digit test, because "Orde" is not hexadecimal;
        // Boot12-8be4... drops out the same way on "12-8".
        if (name.rfind("Boot", 0) != 0 || name.size() < 8) continue;
        const std::string digits = name.substr(4, 4);
        if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
        const int number = std::stoi(digits, nullptr, 16);
        // Only the number is compared, so a vendor file counts as soon as its number is in
        // existing. A global and a vendor Boot0003 therefore add 3 twice.
        if (std::find(existing.begin(), existing.end(), number) != existing.end())
            numbers.push_back(number);
    }
    return numbers;
}

TEST(UefiBootVariableNameTest, OnlyBootAndFourHexadecimalDigitsNameAnEntry) {
    struct Case {
        const char16_t* name;
        std::optional<int> number;
    };
    // The cases pin down lenient parsing. Blanks around a digit are accepted, as in " 1  ", but
    // four blanks are not a number. The digits are taken from positions 4 to 7 even when "Boot"
    // stands elsewhere, so "AAAA1234Boot" gives 0x1234. Null and empty names are refused.
    const Case cases[] = {
        {u"Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c", 1},
        {u"Boot000a-8be4df61-93ca-11d2-aa0d-00e098032b8c", 10},
        {u"BootFFFF", 0xFFFF},
        {u"Boot 1  -x", 1},
        {u"BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c", std::nullopt},
        {u"BootNext-8be4df61-93ca-11d2-aa0d-00e098032b8c", std::nullopt},
        {u"BootCurrent-8be4df61-93ca-11d2-aa0d-00e098032b8c", std::nullopt},
        {u"Boot12-8be4df61-93ca-11d2-aa0d-00e098032b8c", std::nullopt},
        {u"Boot", std::nullopt},
        {u"Boot    ", std::nullopt},
        {u"Driver0001-8be4df61-93ca-11d2-aa0d-00e098032b8c", std::nullopt},
        {u"AAAA1234Boot", 0x1234},
        {u"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? U8(c.name) : "null");
        // No case expects 0xABCD, so a parser that reports success without storing a number fails
        // the comparison below.
        uint16_t number = 0xABCD;
        EXPECT_EQ(Uefi::ParseBootVariableName(c.name, number), c.number.has_value());
        if (c.number) {
            EXPECT_EQ(number, *c.number);
        }
    }
}

class UefiBootEnumTest : public testing::Test {
  protected:
    // Boot0000, Boot0001, BootOrder, BootCurrent, Boot12 and a vendor Boot0003.
    void SetUp() override {
        tree_.Put("Boot0000", 7, UefiTest::GoldenOption("zero End"));
        tree_.Put("Boot0001", 7, UefiTest::GoldenOption("one End"));
        // Boot numbers are 16-bit little-endian, so this order is 1, then 0.
        tree_.Put("BootOrder", 7, Hex("0100 0000"));
        tree_.Put("BootCurrent", 6, Hex("0100"));
        tree_.Put("Boot12", 7, UefiTest::GoldenOption("twelve End"));
        // WriteFileBytes gets the whole file content, so the four attribute bytes that efivarfs
        // places before the data (7, little-endian) are added by hand.
        UefiTest::Bytes vendor = Hex("07000000");
        const UefiTest::Bytes option = UefiTest::GoldenOption("vendor End");
        vendor.insert(vendor.end(), option.begin(), option.end());
        UefiTest::WriteFileBytes(tree_.Root() + "/Boot0003-" + kVendorGuid, vendor);
    }

    EfivarfsTree tree_;
};

TEST_F(UefiBootEnumTest, EveryExistingBootEntryIsListedInListingOrder) {
    const std::vector<int> expected = ListedNumbers(tree_.Root(), {0, 1});
    // The vendor Boot0003 has no global counterpart here, so only 0 and 1 remain.
    ASSERT_EQ(expected.size(), 2u);
    tree_.InChild([&] {
        std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
        ASSERT_TRUE(Uefi::CreateBootEntriesEnumerator(enumerator).IsSuccess());
        EXPECT_NE(dynamic_cast<Uefi::BootEntriesEnumeratorLinuxEvfs*>(enumerator.get()), nullptr);
        EXPECT_EQ(Numbers(*enumerator), expected);
        std::shared_ptr<Uefi::BootEntry> created;
        ASSERT_TRUE(enumerator->CreateNew(created).IsSuccess());
        // 0 and 1 are taken, which makes 2 the lowest free number.
        EXPECT_EQ(created->GetNumber(), 2);
    });
}

TEST_F(UefiBootEnumTest, AVendorNameCountsOnlyBesideTheGlobalEntry) {
    tree_.Put("Boot0003", 7, UefiTest::GoldenOption("three End"));
    tree_.Put("Boot0002", 7, UefiTest::GoldenOption("two End"));
    const std::vector<int> expected = ListedNumbers(tree_.Root(), {0, 1, 2, 3});
    // Four global entries plus the vendor Boot0003, which now counts because a global one exists.
    ASSERT_EQ(expected.size(), 5u);
    tree_.InChild([&] {
        std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
        ASSERT_TRUE(Uefi::CreateBootEntriesEnumerator(enumerator).IsSuccess());
        EXPECT_EQ(Numbers(*enumerator), expected);
        // Free among all entries, not only those in the boot order (1, 0).
        std::shared_ptr<Uefi::BootEntry> created;
        ASSERT_TRUE(enumerator->CreateNew(created).IsSuccess());
        EXPECT_EQ(created->GetNumber(), 4);
        std::u16string text;
        ASSERT_TRUE(enumerator->Dump(text).IsSuccess());
        std::string dump = "(";
        // A blank follows each number, the last one too, as in "(0 1 2 3 3 )".
        for (int number : expected) dump += std::to_string(number) + " ";
        EXPECT_EQ(U8(text), dump + ")");
    });
}

TEST_F(UefiBootEnumTest, EntriesOfOneNumberInBothCasesAreBothListed) {
    // The two names are separate files only on a case-sensitive file system; both parse to 10.
    tree_.Put("Boot000A", 7, UefiTest::GoldenOption("upper End"));
    tree_.Put("Boot000a", 7, UefiTest::GoldenOption("lower End"));
    tree_.InChild([&] {
        std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
        ASSERT_TRUE(Uefi::CreateBootEntriesEnumerator(enumerator).IsSuccess());
        EXPECT_EQ(std::count_if(enumerator->Begin(), enumerator->End(),
                                [](const auto& entry) { return entry->GetNumber() == 10; }),
                  2);
    });
}

TEST_F(UefiBootEnumTest, WithoutReadableVariablesThereIsNothingToList) {
    // BootOrder unreadable: no EFI variables as far as the enumerator can tell.
    std::filesystem::remove(tree_.PathOf("BootOrder"));
    // The dangling link keeps the name in the directory while opening it fails. The real file has
    // to go first, since symlink does not replace an existing name.
    ASSERT_EQ(symlink("nowhere", tree_.PathOf("BootOrder").c_str()), 0);
    tree_.InChild([&] {
        std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
        const Common::Error error = Uefi::CreateBootEntriesEnumerator(enumerator);
        EXPECT_EQ(error.Code(), Uefi::kErrorNotImplemented);
        EXPECT_EQ(U8(error.Text()), "Not implemented.");
        // Even on failure the caller gets an enumerator object, so it can iterate over an empty
        // range without a null check.
        ASSERT_NE(enumerator, nullptr);
        EXPECT_EQ(enumerator->Begin(), enumerator->End());
        std::shared_ptr<Uefi::BootEntry> created;
        const Common::Error createError = enumerator->CreateNew(created);
        EXPECT_EQ(createError.Code(), Uefi::kErrorCreateNew);
        // CreateNew reports its own code on the outside and keeps the reason inside the error,
        // where HasCode finds it.
        EXPECT_TRUE(createError.HasCode(Uefi::kErrorNotImplemented));
    });
}

}  // namespace
