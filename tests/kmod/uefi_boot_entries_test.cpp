/*
 * Checks boot entries and the boot order by the bytes they leave in a tree of variable files,
 * where a file holds a four-byte attribute word followed by the variable's data. A typical test
 * puts files into the tree, calls the library inside InChild, then reads the files back and
 * compares them with hand-written hex or with an option built from a text description. Options and
 * data set on an entry stay in that object until Commit, while Insert and Remove on an order write
 * at once and Erase waits for the next write. Objects keep what they have loaded, so a second
 * Entry() with the same number is used to see what is stored. The last two tests need no tree and
 * check the byte conversion and the search for a free number directly.
 */
#include "kmod/uefi_boot_entries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "uefi_test_support.h"

namespace {

using UefiTest::Bytes;
using UefiTest::EfivarfsTree;
using UefiTest::Hex;
using UefiTest::ReadFileBytes;
using UefiTest::ToHex;
using UefiTest::U8;

constexpr char kPartition[] = "6a1b7c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
// The text form of the option that SetShim builds through setters. Partition number, GUID, start
// and size must stay equal to the values there and to kPartition, or the byte comparison after
// Commit fails. It ends without a space, so callers append " --data ..." with a leading one.
constexpr char kShimOption[] =
    "debian 'HD(1,GPT,6a1b7c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d,0x800,0x100000)'"
    " 'File(\\EFI\\debian\\shimx64.efi)' End";

// Gives the full file content for a variable with attributes 7: the word is little-endian, so 7
// becomes 07 00 00 00 in front of the data. GetRawData returns the data without this word, so its
// results are compared with the bare option.
Bytes WithAttributes(const Bytes& data) {
    Bytes content = Hex("07000000");
    content.insert(content.end(), data.begin(), data.end());
    return content;
}

// Creation succeeds for a number that has no variable too; its absence shows later through Exists
// or an error code. EXPECT is used because the ASSERT macros return without a value and do not
// compile in a function that returns one.
std::shared_ptr<Uefi::BootEntry> Entry(uint16_t number) {
    std::shared_ptr<Uefi::BootEntry> entry;
    EXPECT_TRUE(Uefi::CreateBootEntry(number, entry).IsSuccess());
    return entry;
}

// The numbers of an order's list.
std::vector<int> Numbers(Uefi::BootOrder& order) {
    std::vector<int> numbers;
    for (auto it = order.Begin(); it != order.End(); ++it) numbers.push_back((*it)->GetNumber());
    return numbers;
}

// Fills an option with the shim entry's fields through the setters.
void SetShim(Uefi::LoadOptions& options) {
    Common::Guid guid{};
    // A failed ASSERT leaves just this function, so the caller would go on with an option that has
    // none of its fields set.
    ASSERT_TRUE(Common::GuidFromString(guid, kPartition));
    options.SetDescription(u"debian");
    options.SetPartitionGUID(guid);
    options.SetPartitionStart(0x800);
    options.SetPartitionSize(0x100000);
    options.SetPartitionNumber(1);
    options.SetPath(u"\\EFI\\debian\\shimx64.efi");
}

// GoogleTest constructs the fixture anew for every test, so files put into tree_ by one test are
// not seen by the next.
class UefiBootEntriesTest : public testing::Test {
  protected:
    EfivarfsTree tree_;
};

// ---- entries -----------------------------------------------------------------------------------

TEST_F(UefiBootEntriesTest, CommitOfANewEntryWritesTheOptionAndItsData) {
    const Bytes golden = UefiTest::GoldenOption(std::string(kShimOption) + " --data 4142");
    tree_.InChild([&] {
        auto entry = Entry(2);
        EXPECT_FALSE(entry->Exists());
        std::shared_ptr<Uefi::LoadOptions> options;
        ASSERT_TRUE(entry->GetLoadOptions(options).IsSuccess());
        SetShim(*options);
        EXPECT_TRUE(entry->SetOptionalData(Hex("4142")).IsSuccess());
        // Asking again keeps what was set on the entry not yet written.
        std::shared_ptr<Uefi::LoadOptions> again;
        ASSERT_TRUE(entry->GetLoadOptions(again).IsSuccess());
        // Compares the pointers, not the contents: both calls must hand out the same object,
        // otherwise the fields set through the first would be missing from the commit.
        EXPECT_EQ(again, options);
        EXPECT_TRUE(entry->Commit().IsSuccess());
        EXPECT_EQ(ToHex(ReadFileBytes(tree_.PathOf("Boot0002"))), ToHex(WithAttributes(golden)));

        // A second object for the same number has none of the first one's state, so it shows what
        // was written.
        auto stored = Entry(2);
        EXPECT_TRUE(stored->Exists());
        Bytes data;
        EXPECT_TRUE(stored->GetOptionalData(data).IsSuccess());
        EXPECT_EQ(data, Hex("4142"));
        Bytes raw;
        EXPECT_TRUE(stored->GetRawData(raw).IsSuccess());
        EXPECT_EQ(raw, golden);
    });
}

TEST_F(UefiBootEntriesTest, CommitVerifiesAndRefusesWhatTheStoreCannotHold) {
    tree_.InChild([&] {
        auto entry = Entry(1);
        auto unnamed = std::make_shared<Uefi::LoadOptionsImpl>();
        // The option has a path but no description, which is what makes Verify reject it.
        unnamed->SetPath(u"\\x.efi");
        EXPECT_TRUE(entry->SetLoadOptions(unnamed).IsSuccess());
        const Common::Error error = entry->Commit();
        EXPECT_EQ(error.Code(), Uefi::kErrorMalformed);
        // Errors form a chain with the outermost call first: Commit adds its own record in front
        // of the one from Verify, and the code is still kErrorMalformed.
        EXPECT_STREQ(error.Record()->location.function, "Commit");
        ASSERT_NE(error.Record()->next, nullptr);
        EXPECT_STREQ(error.Record()->next->location.function, "Verify");

        // 600 UTF-16 units take 1200 bytes before the rest of the option is counted, which is more
        // than the store accepts. This option has a description, so the result is the size error
        // instead of the malformed one.
        unnamed->SetDescription(std::u16string(600, u'd'));
        EXPECT_TRUE(entry->SetLoadOptions(unnamed).IsSuccess());
        EXPECT_EQ(entry->Commit().Code(), Uefi::kErrorSize);
        // Neither refused commit may leave a file behind, not even an empty one.
        EXPECT_TRUE(std::filesystem::is_empty(tree_.Root()));

        // A valid option set on the missing entry creates Boot0001.
        auto network = std::make_shared<Uefi::LoadOptionsImpl>();
        network->SetDescription(u"PXE");
        EXPECT_TRUE(entry->SetLoadOptions(network).IsSuccess());
        EXPECT_TRUE(entry->Commit().IsSuccess());
        EXPECT_EQ(ToHex(ReadFileBytes(tree_.PathOf("Boot0001"))),
                  ToHex(WithAttributes(UefiTest::GoldenOption("PXE"))));
    });
}

TEST_F(UefiBootEntriesTest, AnOptionSetOnAnExistingEntryIsWhatCommitWrites) {
    // Attributes 0x27 differ from the 7 given to new variables, so the expected "27000000" below
    // proves that Commit keeps the attributes of a variable that exists.
    tree_.Put("Boot0004", 0x27, UefiTest::GoldenOption(std::string(kShimOption) + " --data 01"));
    tree_.InChild([&] {
        // An option without nodes: the stored one must not be read back over it.
        auto entry = Entry(4);
        auto network = std::make_shared<Uefi::LoadOptionsImpl>();
        network->SetDescription(u"PXE");
        EXPECT_TRUE(entry->SetLoadOptions(network).IsSuccess());
        // The data is set after the option and before any read of the stored entry. The new bytes
        // 02 03 must replace the stored 01 while the description stays PXE and does not go back to
        // debian.
        EXPECT_TRUE(entry->SetOptionalData(Hex("0203")).IsSuccess());
        EXPECT_TRUE(entry->Commit().IsSuccess());
        EXPECT_EQ(ToHex(ReadFileBytes(tree_.PathOf("Boot0004"))),
                  "27000000" + ToHex(UefiTest::GoldenOption("PXE --data 0203")));
    });
}

// Number 10 is 000A in the variable name, so upper and lower case give two different files. With
// both present, Boot000A is opened and Boot000a is reported as its one duplicate; with one
// present, that one is opened and the duplicate list is empty.
TEST_F(UefiBootEntriesTest, NumbersAreLookedUpInUpperCaseThenLowerCase) {
    struct Case {
        const char* what;
        std::vector<const char*> variables;
        const char* opened;
        size_t duplicates;
    };
    const Case cases[] = {
        {"lower case only", {"Boot000a"}, "Boot000a", 0},
        {"both", {"Boot000A", "Boot000a"}, "Boot000A", 1},
        {"upper case only", {"Boot000A"}, "Boot000A", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A tree per case keeps the files of one spelling from being found in the next case.
        EfivarfsTree tree;
        // The variable's own name is stored as the description, so reading the description tells
        // which of the two files was opened.
        for (const char* name : c.variables)
            tree.Put(name, 7, UefiTest::GoldenOption(std::string("'") + name + "' End"));
        tree.InChild([&] {
            auto entry = Entry(10);
            std::shared_ptr<Uefi::LoadOptions> options;
            ASSERT_TRUE(entry->GetLoadOptions(options).IsSuccess());
            std::u16string description;
            options->GetDescription(description);
            EXPECT_EQ(U8(description), c.opened);
            const Uefi::BootEntryList duplicates = entry->GetDuplicates();
            ASSERT_EQ(duplicates.size(), c.duplicates);
            for (const auto& duplicate : duplicates) {
                EXPECT_EQ(duplicate->GetNumber(), 10);
                Bytes raw;
                ASSERT_TRUE(duplicate->GetRawData(raw).IsSuccess());
                // The loop body runs just for the case with both files, where the duplicate must
                // be the lower case one.
                EXPECT_EQ(raw, UefiTest::GoldenOption("Boot000a End"));
            }
        });
    }
}

TEST_F(UefiBootEntriesTest, AMissingEntryIsLookedUpOnceAndDoesNotExist) {
    tree_.InChild([&] {
        auto entry = Entry(1);
        Bytes raw;
        const Common::Error error = entry->GetRawData(raw);
        EXPECT_EQ(error.Code(), Uefi::kErrorNotFound);
        // The message names the variable in full: four hex digits for the number, then the GUID of
        // the EFI global variable namespace.
        EXPECT_EQ(U8(error.Text()),
                  "Cannot find boot entry 'Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c'.");
        EXPECT_FALSE(entry->Exists());
        EXPECT_TRUE(entry->GetDuplicates().empty());
        // Delete and GetOptionalData run on new objects, so they must find out for themselves that
        // the variable is missing and do not lean on the lookup made above.
        EXPECT_EQ(Entry(1)->Delete().Code(), Uefi::kErrorNotFound);
        Bytes data;
        EXPECT_EQ(Entry(1)->GetOptionalData(data).Code(), Uefi::kErrorNotFound);
    });
}

TEST_F(UefiBootEntriesTest, AnUnparsableEntryExistsButGivesNoOption) {
    // Four bytes of option attributes and a path list length of zero, then nothing: the
    // description that must follow has no terminator, so parsing fails although the variable is
    // there.
    tree_.Put("Boot0003", 7, Hex("01000000 0000"));
    tree_.InChild([&] {
        auto entry = Entry(3);
        std::shared_ptr<Uefi::LoadOptions> options;
        EXPECT_EQ(entry->GetLoadOptions(options).Code(), Uefi::kErrorMalformed);
        EXPECT_TRUE(entry->Exists());
        // Setting data needs the stored option to put it in, so the parse error is returned here
        // as well.
        EXPECT_EQ(entry->SetOptionalData(Hex("01")).Code(), Uefi::kErrorMalformed);
    });
}

TEST_F(UefiBootEntriesTest, DeleteRemovesTheVariable) {
    tree_.Put("Boot0001", 7, UefiTest::GoldenOption("a End"));
    tree_.InChild([&] {
        auto entry = Entry(1);
        // Delete takes effect at once; no Commit follows it.
        EXPECT_TRUE(entry->Delete().IsSuccess());
        EXPECT_FALSE(std::filesystem::exists(tree_.PathOf("Boot0001")));
        // The object keeps its emptied variable; a new one sees the firmware.
        EXPECT_TRUE(entry->Exists());
        EXPECT_FALSE(Entry(1)->Exists());
    });
}

TEST_F(UefiBootEntriesTest, CloneDataCopiesTheOptionAndDataToAnotherNumber) {
    const Bytes stored = UefiTest::GoldenOption(std::string(kShimOption) + " --data 0a0b0c");
    tree_.Put("Boot0001", 7, stored);
    tree_.InChild([&] {
        auto source = Entry(1);
        auto target = Entry(5);
        // Cloning fills the target object in memory. Boot0005 appears with the target's own
        // Commit, which is why the file is checked before and after it.
        EXPECT_TRUE(source->CloneData(target).IsSuccess());
        EXPECT_FALSE(std::filesystem::exists(tree_.PathOf("Boot0005")));
        EXPECT_TRUE(target->Commit().IsSuccess());
        EXPECT_EQ(ReadFileBytes(tree_.PathOf("Boot0005")), WithAttributes(stored));

        // The copies share their nodes.
        std::shared_ptr<Uefi::LoadOptions> sourceOptions, targetOptions;
        source->GetLoadOptions(sourceOptions);
        target->GetLoadOptions(targetOptions);
        // The option objects are separate but the path nodes behind them are shared. Changing the
        // source's start from 0x800 to 0x1000 therefore shows in the target too, so a caller
        // cannot treat a clone as independent.
        EXPECT_NE(sourceOptions, targetOptions);
        sourceOptions->SetPartitionStart(0x1000);
        uint64_t start = 0;
        targetOptions->GetPartitionStart(start);
        EXPECT_EQ(start, 0x1000u);

        // Cloning from an entry without a variable reports kErrorClone from CloneData itself, not
        // the bare lookup error.
        const Common::Error missing = Entry(7)->CloneData(target);
        EXPECT_EQ(missing.Code(), Uefi::kErrorClone);
        EXPECT_STREQ(missing.Record()->location.function, "CloneData");
    });
}

TEST_F(UefiBootEntriesTest, DumpShowsWhatTheFirmwareHolds) {
    // Read in order: option attributes 1, path list length 4, the description "A" with its
    // terminator, an end node of 4 bytes, and one byte of optional data, ee. With no node before
    // the end node, path and partition fields are dumped as Unknown.
    tree_.Put("Boot0003", 7, Hex("01000000 0400 4100 0000 7fff0400 ee"));
    tree_.InChild([&] {
        auto entry = Entry(3);
        std::shared_ptr<Uefi::LoadOptions> options;
        ASSERT_TRUE(entry->GetLoadOptions(options).IsSuccess());
        // This change is never committed, so the dump must still say "A": it describes the stored
        // variable, not the edited object.
        options->SetDescription(u"unsaved");
        std::u16string text;
        EXPECT_TRUE(entry->Dump(text).IsSuccess());
        EXPECT_EQ(U8(text),
                  "---- 3 ----\r\nDescription: A\r\nPath: Unknown\r\nGUID: Unknown\r\n"
                  "Partition number: Unknown\r\nBegin: Unknown\r\nPartition Size: Unknown\r\n"
                  "\r\n----------------\r\n\r\n"
                  "Hex dump\r\n01 00 00 00 04 00 41 00 00 00 7F FF 04 00 EE \r\n");

        text.clear();
        // For a missing variable Dump returns the error and still writes the block of fields, with
        // an empty description and without the hex dump part.
        const Common::Error error = Entry(7)->Dump(text);
        EXPECT_EQ(error.Code(), Uefi::kErrorNotFound);
        EXPECT_EQ(U8(text),
                  "---- 7 ----\r\nDescription: \r\nPath: Unknown\r\nGUID: Unknown\r\n"
                  "Partition number: Unknown\r\nBegin: Unknown\r\nPartition Size: Unknown\r\n"
                  "\r\n----------------\r\n\r\n");
    });
}

// ---- the boot order ----------------------------------------------------------------------------

TEST_F(UefiBootEntriesTest, InsertMovesAnEntryAndWritesTheOrder) {
    tree_.Put("BootOrder", 7, Hex("0100 0200 0300"));
    tree_.InChild([&] {
        std::shared_ptr<Uefi::BootOrder> order;
        ASSERT_TRUE(Uefi::CreateBootOrder(order).IsSuccess());
        EXPECT_EQ(Numbers(*order), (std::vector<int>{1, 2, 3}));
        // Entry 3 is already listed, so it is moved and not added twice: 1 2 3 becomes 3 1 2,
        // stored as 0300 0100 0200. Entries need no variable of their own to be inserted, as none
        // exists in this tree.
        EXPECT_TRUE(order->Insert(order->Begin(), Entry(3)).IsSuccess());
        EXPECT_EQ(ToHex(ReadFileBytes(tree_.PathOf("BootOrder"))), "07000000030001000200");
        EXPECT_TRUE(order->Insert(order->End(), Entry(9)).IsSuccess());
        EXPECT_EQ(Numbers(*order), (std::vector<int>{3, 1, 2, 9}));
        // Erase changes only the list; the next write takes it along.
        EXPECT_TRUE(order->Erase(order->Begin()).IsSuccess());
        EXPECT_EQ(ToHex(ReadFileBytes(tree_.PathOf("BootOrder"))), "070000000300010002000900");
        // After the erase the list is 1 2 9. Inserting 1 at the end moves it there, giving 2 9 1,
        // and this write also drops the erased 3 from the file.
        EXPECT_TRUE(order->Insert(order->End(), Entry(1)).IsSuccess());
        EXPECT_EQ(ToHex(ReadFileBytes(tree_.PathOf("BootOrder"))), "07000000020009000100");
    });
}

TEST_F(UefiBootEntriesTest, RemoveRewritesTheOrderWithoutTheNumber) {
    // The number 1 appears twice, and Remove must take out both: 1 2 1 3 becomes 2 3. The
    // attributes 0x27 are kept.
    tree_.Put("BootOrder", 0x27, Hex("0100 0200 0100 0300"));
    tree_.InChild([&] {
        std::shared_ptr<Uefi::BootOrder> order;
        ASSERT_TRUE(Uefi::CreateBootOrder(order).IsSuccess());
        EXPECT_TRUE(order->Remove(Entry(1)).IsSuccess());
        EXPECT_EQ(ToHex(ReadFileBytes(tree_.PathOf("BootOrder"))), "2700000002000300");
        // An absent number rewrites the same order (over what another program wrote since).
        tree_.Put("BootOrder", 0x27, Hex("0500"));
        EXPECT_TRUE(order->Remove(Entry(8)).IsSuccess());
        EXPECT_EQ(ToHex(ReadFileBytes(tree_.PathOf("BootOrder"))), "2700000002000300");
    });
}

TEST_F(UefiBootEntriesTest, OrdersAreReadAsPairsOfBytes) {
    struct Case {
        const char* what;
        const char* bootOrder;  // null: no variable
        std::vector<int> numbers;
        // The number CreateNew must pick: the smallest one not in the list, so 0 1 3 gives 2 and 1
        // 3 16 gives 0.
        int created;
        const char* dump;
    };
    const Case cases[] = {
        {"five bytes", "0100 0200 03", {1, 2}, 0, "(1 2 )"},
        {"a gap", "0000 0100 0300", {0, 1, 3}, 2, "(0 1 3 )"},
        {"three numbers", "0100 0300 1000", {1, 3, 16}, 0, "(1 3 16 )"},
        {"no variable", nullptr, {}, 0, "()"},
        {"empty", "", {}, 0, "()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EfivarfsTree tree;
        if (c.bootOrder) tree.Put("BootOrder", 7, Hex(c.bootOrder));
        tree.InChild([&] {
            std::shared_ptr<Uefi::BootOrder> order;
            ASSERT_TRUE(Uefi::CreateBootOrder(order).IsSuccess());
            EXPECT_EQ(Numbers(*order), c.numbers);
            std::shared_ptr<Uefi::BootEntry> created;
            ASSERT_TRUE(order->CreateNew(created).IsSuccess());
            EXPECT_EQ(created->GetNumber(), c.created);
            // Dump appends to the text it is given, so the ">" must survive. The dump also shows
            // that CreateNew did not add its number to the list.
            std::u16string text = u">";
            EXPECT_TRUE(order->Dump(text).IsSuccess());
            EXPECT_EQ(U8(text), std::string(">") + c.dump);
        });
    }
}

TEST_F(UefiBootEntriesTest, AnOrderThatCannotBeLoadedIsLeftAsItWas) {
    struct Case {
        const char* what;
        Bytes file;
    };
    Bytes oversized = Hex("07000000");
    // 513 numbers of two bytes make 1026 bytes of data after the attribute word.
    for (int i = 0; i < 513; ++i) oversized.insert(oversized.end(), {1, 0});
    const Case cases[] = {
        {"a file shorter than its attribute word", Hex("070000")},
        {"513 numbers, more than the store holds", oversized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EfivarfsTree tree;
        // The bytes are written raw, without Put, since the case includes the attribute word
        // itself or, in the first case, just three bytes of it.
        UefiTest::WriteFileBytes(tree.PathOf("BootOrder"), c.file);
        tree.InChild([&] {
            std::shared_ptr<Uefi::BootOrder> order;
            EXPECT_EQ(Uefi::CreateBootOrder(order).Code(), Uefi::kErrorSize);
            // The order object is handed out even though loading failed. Its later calls must then
            // report the load error and leave the file alone, because a write from the empty list
            // would lose the stored order.
            ASSERT_NE(order, nullptr);
            EXPECT_EQ(order->Remove(Entry(1)).Code(), Uefi::kErrorSize);
            // Written from nothing, the order would hold the new entry alone.
            EXPECT_EQ(order->Insert(order->Begin(), Entry(4)).Code(), Uefi::kErrorSize);
            EXPECT_TRUE(Numbers(*order).empty());
            std::shared_ptr<Uefi::BootEntry> created;
            const Common::Error error = order->CreateNew(created);
            EXPECT_EQ(error.Code(), Uefi::kErrorCreateNew);
            // CreateNew puts its own code in front, and HasCode finds the load error further down
            // the chain.
            EXPECT_TRUE(error.HasCode(Uefi::kErrorSize));
            std::u16string text;
            EXPECT_EQ(order->Dump(text).Code(), Uefi::kErrorSize);
            EXPECT_TRUE(text.empty());
            EXPECT_EQ(ReadFileBytes(tree.PathOf("BootOrder")), c.file);
        });
    }
}

TEST_F(UefiBootEntriesTest, AnOrderLoadedLaterTakesTheInsertAfterItsEntries) {
    UefiTest::WriteFileBytes(tree_.PathOf("BootOrder"), Hex("070000"));
    tree_.InChild([&] {
        std::shared_ptr<Uefi::BootOrder> order;
        EXPECT_EQ(Uefi::CreateBootOrder(order).Code(), Uefi::kErrorSize);
        // Repaired by another program since: the insert reads it first.
        tree_.Put("BootOrder", 0x27, Hex("0200 0100"));
        // End() is evaluated before Insert runs, when the list is still empty and its end is also
        // its beginning. After loading 2 1 the position must still mean the end: taken as the
        // front, it would give 1 2 instead of 2 1.
        EXPECT_TRUE(order->Insert(order->End(), Entry(1)).IsSuccess());
        EXPECT_EQ(ToHex(ReadFileBytes(tree_.PathOf("BootOrder"))), "2700000002000100");
    });
}

TEST_F(UefiBootEntriesTest, AnOrderTheLibraryCreatesHasTheNewVariableAttributes) {
    tree_.InChild([&] {
        std::shared_ptr<Uefi::BootOrder> order;
        ASSERT_TRUE(Uefi::CreateBootOrder(order).IsSuccess());
        EXPECT_TRUE(order->Insert(order->End(), Entry(5)).IsSuccess());
        EXPECT_EQ(ToHex(ReadFileBytes(tree_.PathOf("BootOrder"))), "070000000500");
        // Removed by another program after the load: created again, with the same attributes.
        std::filesystem::remove(tree_.PathOf("BootOrder"));
        // The list in memory still holds 5, so the new file contains 2 5 and not just the inserted
        // number.
        EXPECT_TRUE(order->Insert(order->Begin(), Entry(2)).IsSuccess());
        EXPECT_EQ(ToHex(ReadFileBytes(tree_.PathOf("BootOrder"))), "0700000002000500");
    });
}

TEST(UefiBootOrderDataTest, NumbersAreLittleEndianPairs) {
    // The low byte comes first, so 34 12 is 0x1234. The trailing 9a has no partner and is dropped,
    // and a null pointer is accepted with size zero.
    const Bytes data = Hex("0100 ffff 3412 9a");
    EXPECT_EQ(Uefi::ParseBootOrderData(data.data(), data.size()),
              (std::vector<uint16_t>{1, 0xFFFF, 0x1234}));
    EXPECT_EQ(ToHex(Uefi::MakeBootOrderData({1, 0xFFFF, 0x1234})), "0100ffff3412");
    EXPECT_TRUE(Uefi::ParseBootOrderData(nullptr, 0).empty());
}

TEST(UefiBootNumberTest, ANewNumberIsTheSmallestFreeOneAndNeverWraps) {
    Uefi::BootEntryList entries;
    // The counter is wider than the numbers: a uint16_t would wrap from 0xFFFF to 0 and the loop
    // would not end. Every number except 0xFFFF is taken, so the search must go up to the very
    // last one.
    for (uint32_t number = 0; number < 0x10000; ++number)
        if (number != 0xFFFF) entries.push_back(Entry(static_cast<uint16_t>(number)));
    uint16_t free = 0;
    ASSERT_TRUE(Uefi::FindFreeBootNumber(entries, free));
    EXPECT_EQ(free, 0xFFFF);
    // Now all 65536 numbers are in use, and the search must return false instead of wrapping round
    // to 0, which is taken.
    entries.push_back(Entry(0xFFFF));
    EXPECT_FALSE(Uefi::FindFreeBootNumber(entries, free));
}

}  // namespace
