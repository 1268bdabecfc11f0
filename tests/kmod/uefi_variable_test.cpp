/*
 * Tests the variable layer from its smallest parts up to the whole store. The record, file name,
 * file decoding and mount table functions are called directly on bytes and scratch files, and the
 * record's bytes are checked by a separate script so that a layout mistake cannot cancel itself
 * out between writing and reading. The store tests then put files into an efivarfs tree, open
 * variables in a child process and compare both the object and the file left behind. The child is
 * needed because the store settles its interface once per process.
 */
#include "kmod/uefi_variable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/messages.h"
#include "kmod/uefi_variable_evfs.h"
#include "kmod/uefi_variable_sysfs.h"
#include "support/assert_reports.h"
#include "uefi_test_support.h"

namespace {

using UefiTest::Bytes;
using UefiTest::EfivarfsTree;
using UefiTest::Hex;
using UefiTest::ReadFileBytes;
using UefiTest::U8;

std::string Quote(const std::string& text) {
    return Common::QuoteShellArgument(text);
}

// The fields the independent struct decoder reads from a record, as its JSON line.
std::string DecodedRecord(Uefi::EfiVariable& record, const char* bits) {
    // The script reads its record from standard input, so the raw bytes take a detour through a
    // file that goes away with the scratch directory.
    TestSupport::ScratchDir scratch("uefi-record");
    const auto [buffer, size] = record.GetRawBuffer();
    const std::string path = scratch.Path() + "/record";
    UefiTest::WriteFileBytes(path, Bytes(buffer, buffer + size));
    return TestSupport::ShellOutput(std::string(SYSFS_RECORD_PY) + " decode " + bits + " < " +
                                    Quote(path));
}

// ---- the sysfs record --------------------------------------------------------------------------

TEST(UefiRecordTest, FieldsLieWhereTheKernelLaysThemOut) {
    struct Case {
        Uefi::RecordLayout layout;
        const char* bits;
        size_t size;
    };
    // The 64-bit record is 1024 bytes of name, 16 of GUID, 8 of DataSize, 1024 of data, 8 of
    // Status and 4 of attributes, 2084 in all. With 4 bytes each for DataSize and Status the
    // 32-bit one has 2076. The sum leaves no room for padding between or after the fields.
    for (const Case& c : {Case{Uefi::RecordLayout::k64Bit, "64", 2084},
                          Case{Uefi::RecordLayout::k32Bit, "32", 2076}}) {
        SCOPED_TRACE(c.bits);
        std::unique_ptr<Uefi::EfiVariable> record = Uefi::MakeEfiVariable(c.layout);
        ASSERT_EQ(record->GetRawBuffer().second, c.size);
        record->SetName(u"Boot0001");
        record->SetGuid(Uefi::kEfiGlobalVariableGuid);
        record->SetData(Hex("010203"));
        record->SetAttributes(7);
        EXPECT_EQ(DecodedRecord(*record, c.bits),
                  std::string("{\"attributes\": 7, \"data\": \"010203\", \"data_size\": 3, "
                              "\"guid\": \"8be4df61-93ca-11d2-aa0d-00e098032b8c\", \"length\": ") +
                      std::to_string(c.size) +
                      ", \"name\": \"Boot0001\", \"padding_zero\": true, \"status\": 0}\n");
        // Shorter data later zero-fills what the longer data left.
        record->SetData(Hex("09"));
        EXPECT_NE(DecodedRecord(*record, c.bits).find("\"data\": \"09\", \"data_size\": 1"),
                  std::string::npos);
        // The decoded data ends at DataSize, so the bytes 02 03 left over from the first call
        // would not show there. Only the padding check can find them.
        EXPECT_NE(DecodedRecord(*record, c.bits).find("\"padding_zero\": true"), std::string::npos);
    }
}

TEST(UefiRecordTest, NamesAndDataAreKeptWithinTheirFields) {
    std::unique_ptr<Uefi::EfiVariable> record = Uefi::MakeEfiVariable(Uefi::RecordLayout::k64Bit);
    // The pointer leads into the record itself, so it is taken once and shows the result of each
    // later SetName.
    const uint8_t* name = record->GetName();
    {
        // Each block has its own collector, so that reports from one step are not counted in the
        // next.
        TestSupport::AssertReports reports;
        // 511 units are the longest name that leaves room for the terminator. The last letter lies
        // at bytes 1020 and 1021, the terminator at 1022 and 1023.
        record->SetName(std::u16string(511, u'A'));
        EXPECT_EQ(reports.Total(), 0u);
        EXPECT_EQ(name[1020], 'A');
        EXPECT_EQ(name[1022], 0);
        EXPECT_EQ(name[1023], 0);
    }
    {
        TestSupport::AssertReports reports;
        record->SetName(std::u16string(600, u'B'));
        // The report is compared with the text of the failed condition, so rewording that check in
        // the record code means changing this line too. The name is still stored afterwards, cut
        // to the field.
        EXPECT_TRUE(reports.Are({"name.length() < EfiVariableNameMaxLen"}));
        // All 512 units, no terminator, and nothing past the field (the GUID starts there).
        EXPECT_EQ(name[1022], 'B');
        // Units are stored low byte first: the last 'B' has its letter at 1022 and its zero high
        // byte here.
        EXPECT_EQ(name[1023], 0);
        EXPECT_EQ(name[1024], 0);
    }
    {
        TestSupport::AssertReports reports;
        // One byte too many is reported and then cut, so DataSize becomes 1024 and not 1025. A
        // larger value would later be refused by DecodeRecord.
        record->SetData(Bytes(1025, 0xEE));
        EXPECT_TRUE(reports.Are({"data.size() <= Uefi::BUFFER_LEN"}));
        EXPECT_EQ(record->GetDataSize(), 1024u);
        // Status follows Data and stays zero.
        EXPECT_EQ(record->GetData()[1023], 0xEE);
        EXPECT_EQ(record->GetData()[1024], 0);
    }
}

TEST(UefiRecordTest, DecodingTakesDataCutToItsSize) {
    struct Case {
        const char* what;
        const char* dataSize;
        uint64_t bytesRead;
        uint32_t code;
        size_t dataLength;
    };
    // The buffer is a complete record in each case; a short read is told only through bytesRead.
    // The largest 64-bit DataSize is there because adding anything to it would wrap round to a
    // small number and could pass a careless bounds check.
    const Case cases[] = {
        {"three bytes", "3", 2084, 0, 3},
        {"empty", "0", 2084, 0, 0},
        {"the whole field", "1024", 2084, 0, 1024},
        {"a short read", "3", 2083, Uefi::kErrorSize, 0},
        {"DataSize past the field", "1025", 2084, Uefi::kErrorSize, 0},
        {"a huge DataSize", "18446744073709551615", 2084, Uefi::kErrorSize, 0},
    };
    TestSupport::ScratchDir scratch("uefi-record");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = scratch.Path() + "/raw_var";
        // The whole data field is filled with 0xaa, whatever DataSize says. With a DataSize of 3,
        // taking too many bytes would therefore show as a longer result.
        TestSupport::ShellOutput(std::string(SYSFS_RECORD_PY) + " encode 64 Boot0001 " +
                                 UefiTest::kGlobalGuid + " 7 " + std::string(2048, 'a') + " " +
                                 c.dataSize + " > " + Quote(path));
        const Bytes raw = ReadFileBytes(path);
        // This has to hold before the copy below, which writes into the record's fixed buffer
        // without checking its length.
        ASSERT_EQ(raw.size(), 2084u);
        std::unique_ptr<Uefi::EfiVariable> record =
            Uefi::MakeEfiVariable(Uefi::RecordLayout::k64Bit);
        std::copy(raw.begin(), raw.end(), record->GetRawBuffer().first);
        // The starting byte proves that a successful decode replaces the old content: for a
        // DataSize of 0 the result must be empty. After an error the content is not checked.
        Bytes data = {1};
        const Common::Error error = Uefi::DecodeRecord(*record, c.bytesRead, data);
        EXPECT_EQ(error.Code(), c.code);
        if (c.code == 0) {
            EXPECT_EQ(data, Bytes(c.dataLength, 0xaa));
        }
    }
}

// The limits are the two record lengths: 2084 is a 64-bit record, 2076 to 2083 is a 32-bit one,
// and anything shorter decides nothing. 2083 shows that a length between the two falls to the
// smaller layout.
TEST(UefiRecordTest, TheRecordSizeDecidesTheLayout) {
    EXPECT_EQ(Uefi::LayoutFromRecordSize(2084), Uefi::RecordLayout::k64Bit);
    EXPECT_EQ(Uefi::LayoutFromRecordSize(2083), Uefi::RecordLayout::k32Bit);
    EXPECT_EQ(Uefi::LayoutFromRecordSize(2076), Uefi::RecordLayout::k32Bit);
    EXPECT_EQ(Uefi::LayoutFromRecordSize(2075), Uefi::RecordLayout::kUndecided);
    EXPECT_EQ(Uefi::LayoutFromRecordSize(0), Uefi::RecordLayout::kUndecided);
}

// ---- names, the efivarfs file and the mount table ----------------------------------------------

TEST(UefiNamesTest, AVariableFileIsNamedByNameAndLowerCaseGuid) {
    // GlobalName in the test support builds the same text, and that is how the fixtures and the
    // store come to use the same file.
    EXPECT_EQ(U8(Uefi::MakeVariableFileName(u"Boot0001", Uefi::kEfiGlobalVariableGuid)),
              "Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c");
}

TEST(UefiNamesTest, AnErrorTextNamesTheVariable) {
    const Common::Error error = Uefi::MakeVariableError(
        Uefi::kErrorNotFound, Common::Msg::UefiBootEntryNotFound, u"Boot0007-x", ERROR_LOCATION());
    EXPECT_EQ(error.Code(), Uefi::kErrorNotFound);
    EXPECT_EQ(U8(error.Text()), "Cannot find boot entry 'Boot0007-x'.");
}

TEST(UefiEfivarfsFileTest, TheFileIsTheAttributeWordAndTheData) {
    struct Case {
        size_t size;
        uint32_t code;
    };
    // The attribute word takes 4 bytes and the data at most 1024, so 4 to 1028 bytes are valid.
    // Exactly 4 is a variable with empty data, not an error.
    for (const Case& c : {Case{0, Uefi::kErrorSize}, Case{3, Uefi::kErrorSize}, Case{4, 0},
                          Case{5, 0}, Case{1028, 0}, Case{1029, Uefi::kErrorSize}}) {
        SCOPED_TRACE(c.size);
        Bytes content(c.size, 0x55);
        // The bytes 01 02 03 04 are all different, so a wrong byte order shows: read low byte
        // first they give 0x04030201. The second condition keeps the 3-byte and empty cases within
        // their content.
        for (size_t i = 0; i < 4 && i < c.size; ++i) content[i] = static_cast<uint8_t>(i + 1);
        uint32_t attributes = 0;
        Bytes data;
        EXPECT_EQ(Uefi::DecodeEfivarfsFile(content.data(), content.size(), attributes, data).Code(),
                  c.code);
        if (c.code != 0) continue;
        EXPECT_EQ(attributes, 0x04030201u);
        EXPECT_EQ(data, Bytes(c.size - 4, 0x55));
    }
}

TEST(UefiMountTableTest, TheFirstEfivarfsEntryNamesTheDirectory) {
    TestSupport::ScratchDir scratch("uefi-mounts");
    struct Case {
        const char* what;
        std::string table;
        const char* expected;
    };
    // The file system type decides, not the path: /x/efivarfs is a tmpfs and is passed over, and
    // efivarfsx must not match by its beginning. The mount table writes a blank in a path as the
    // octal escape \040, which has to be turned back before the path can be used.
    const Case cases[] = {
        {"two entries", "efivarfs /first efivarfs rw 0 0\nefivarfs /second efivarfs rw 0 0\n",
         "/first"},
        {"after others", "sysfs /sys sysfs rw 0 0\nnone /x/efivarfs tmpfs rw 0 0\n"
                         "efivarfs /sys/firmware/efi/efivars efivarfs rw 0 0\n",
         "/sys/firmware/efi/efivars"},
        {"an escaped blank", "efivarfs /a\\040b efivarfs rw 0 0\n", "/a b"},
        {"no efivarfs", "proc /proc proc rw 0 0\nefivarfsx /e efivarfsx rw 0 0\n", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = scratch.Write("mounts", c.table, 0644);
        EXPECT_EQ(U8(Uefi::FindEfivarfsMountPoint(path.c_str())), c.expected);
    }
    // A table that cannot be read gives the same empty answer as one without an efivarfs entry.
    EXPECT_EQ(U8(Uefi::FindEfivarfsMountPoint((scratch.Path() + "/missing").c_str())), "");
}

// ---- the efivarfs store ------------------------------------------------------------------------

class UefiEfivarfsStoreTest : public testing::Test {
  protected:
    // The attributes given here count only when the variable is created. For one that exists, the
    // value read from its file takes their place.
    static std::shared_ptr<Uefi::Variable> Global(const char16_t* name, uint64_t attributes) {
        return Uefi::CreateVariable(Uefi::kEfiGlobalVariableGuid, name, 0, attributes);
    }
    static Bytes DataOf(Uefi::Variable& variable) {
        return variable.GetData();
    }

    EfivarfsTree tree_;
};

TEST_F(UefiEfivarfsStoreTest, AWrittenVariableIsOneFileOfAttributesAndData) {
    tree_.InChild([&] {
        ASSERT_TRUE(Uefi::Linux::IsEfivarfsPresent());
        auto variable = Global(u"Boot0001", 7);
        EXPECT_NE(dynamic_cast<Uefi::LinuxVariableEvfs*>(variable.get()), nullptr);
        EXPECT_FALSE(Uefi::VariableExists(*variable));
        const Bytes data = Hex("aabbcc");
        EXPECT_TRUE(Uefi::WriteVariable(*variable, data.data(), data.size()).IsSuccess());
        // The file starts with the attributes 7 as four bytes, low byte first, and the data
        // follows directly.
        EXPECT_EQ(ReadFileBytes(tree_.PathOf("Boot0001")), Hex("07000000 aabbcc"));
        struct stat status {};
        ASSERT_EQ(stat(tree_.PathOf("Boot0001").c_str(), &status), 0);
        // The mask can only be read by setting it, so it is set to 0 and put back at once. With a
        // mask of 022 the expected mode is 0644, with 077 it is 0600.
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(status.st_mode & 0777, 0644u & ~mask);

        // A second object has nothing in memory from the write, so its data and the attributes 7
        // must come from the file, although it was created with 0.
        auto again = Global(u"Boot0001", 0);
        const uint8_t* read = nullptr;
        size_t size = 0;
        EXPECT_TRUE(Uefi::ReadVariable(*again, read, size).IsSuccess());
        EXPECT_EQ(Bytes(read, read + size), data);
        EXPECT_EQ(again->GetAttributes(), 7u);
    });
}

TEST_F(UefiEfivarfsStoreTest, FilesAreReadByTheirSize) {
    struct Case {
        const char* name;
        size_t fileSize;
        uint32_t code;
    };
    const Case cases[] = {{"Four", 4, 0},
                          {"Three", 3, Uefi::kErrorSize},
                          {"Full", 1028, 0},
                          {"TooLong", 1029, Uefi::kErrorSize},
                          {"Nothing", 0, Uefi::kErrorSize}};
    for (const Case& c : cases) {
        Bytes content(c.fileSize, 0x33);
        // Files too short for an attribute word keep their filler bytes. The iterator into the
        // temporary is valid because the temporary lives until the end of the statement.
        if (c.fileSize >= 4) std::copy_n(Hex("26000000").begin(), 4, content.begin());
        UefiTest::WriteFileBytes(tree_.PathOf(c.name), content);
    }
    tree_.InChild([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::u16string name(c.name, c.name + std::char_traits<char>::length(c.name));
            auto variable = Global(name.c_str(), 7);
            const uint8_t* data = nullptr;
            size_t size = 0;
            EXPECT_EQ(Uefi::ReadVariable(*variable, data, size).Code(), c.code);
            if (c.code != 0) {
                // A file of the wrong size cannot be read, but it is there. Calling it absent
                // would let a caller take its name for a new variable.
                EXPECT_TRUE(Uefi::VariableExists(*variable));
                continue;
            }
            EXPECT_EQ(Bytes(data, data + size), Bytes(c.fileSize - 4, 0x33));
            EXPECT_EQ(variable->GetAttributes(), 0x26u);
        }
    });
}

TEST_F(UefiEfivarfsStoreTest, AMissingVariableIsNamedAndDoesNotExist) {
    tree_.InChild([&] {
        auto variable = Global(u"Boot0001", 7);
        const Common::Error error = variable->Obtain();
        EXPECT_EQ(error.Code(), Uefi::kErrorNotFound);
        EXPECT_EQ(U8(error.Text()),
                  "Cannot find boot entry 'Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c'.");
        EXPECT_FALSE(Uefi::VariableExists(*variable));
        // A failed load leaves the object unloaded.
        EXPECT_FALSE(variable->IsLoaded());
    });
}

TEST_F(UefiEfivarfsStoreTest, AFileThatCannotBeOpenedCountsAsExisting) {
    // A dangling link: the entry is there, opening it fails without the variable being gone.
    ASSERT_EQ(symlink("nowhere", tree_.PathOf("Boot0001").c_str()), 0);
    tree_.InChild([&] {
        auto variable = Global(u"Boot0001", 7);
        // Opening through the link fails just as it does for a file that is not there, yet the
        // result must be kErrorAccess. This differs from the test above, where the entry itself is
        // missing.
        EXPECT_EQ(variable->Obtain().Code(), Uefi::kErrorAccess);
        EXPECT_TRUE(Uefi::VariableExists(*variable));
    });
}

TEST_F(UefiEfivarfsStoreTest, EmptyDataRemovesTheFile) {
    tree_.Put("Boot0001", 7, Hex("01"));
    tree_.Put("Boot0002", 7, Hex("02"));
    tree_.InChild([&] {
        auto first = Global(u"Boot0001", 0);
        ASSERT_TRUE(first->Obtain().IsSuccess());
        EXPECT_TRUE(Uefi::RemoveVariable(*first).IsSuccess());
        EXPECT_FALSE(std::filesystem::exists(tree_.PathOf("Boot0001")));
        // After the removal the object stays loaded and holds empty data, so it matches what was
        // written and does not bring back the old bytes.
        EXPECT_TRUE(first->IsLoaded());
        EXPECT_TRUE(first->GetData().empty());

        auto second = Global(u"Boot0002", 0);
        // This variable was never loaded by the test. A null pointer is accepted together with
        // size 0 and means removal, just as RemoveVariable does.
        EXPECT_TRUE(Uefi::WriteVariable(*second, nullptr, 0).IsSuccess());
        EXPECT_FALSE(std::filesystem::exists(tree_.PathOf("Boot0002")));

        const Common::Error missing = Uefi::RemoveVariable(*Global(u"Boot0003", 0));
        EXPECT_EQ(missing.Code(), Uefi::kErrorAccess);
        // The outer code says that access failed, and HasCode also finds the file error behind it.
        // That is how a caller can tell a variable that was already gone from one that could not
        // be removed.
        EXPECT_TRUE(missing.HasCode(FileErrorValue(FileErrorCode::NotFound)));
    });
}

TEST_F(UefiEfivarfsStoreTest, AnExistingVariableKeepsTheAttributesItWasReadWith) {
    tree_.Put("BootOrder", 0x27, Hex("0100"));
    tree_.InChild([&] {
        // The 7 asked for here must not reach the file. The check below loads the variable with
        // 0x27, and the write puts that value back in front of the new data.
        auto order = Global(u"BootOrder", 7);
        ASSERT_TRUE(Uefi::VariableExists(*order));
        const Bytes data = Hex("02000100");
        EXPECT_TRUE(Uefi::WriteVariable(*order, data.data(), data.size()).IsSuccess());
        EXPECT_EQ(ReadFileBytes(tree_.PathOf("BootOrder")), Hex("27000000 02000100"));
    });
}

TEST_F(UefiEfivarfsStoreTest, MoreThanTheBufferIsRefusedWithNothingWritten) {
    tree_.Put("Boot0001", 7, Hex("01"));
    tree_.InChild([&] {
        const Bytes data(1025, 0x44);
        // The limit is tried on a loaded variable and on one that does not exist. The first must
        // keep its old file and the second must not leave an empty or partial one.
        auto existing = Global(u"Boot0001", 7);
        ASSERT_TRUE(existing->Obtain().IsSuccess());
        EXPECT_EQ(Uefi::WriteVariable(*existing, data.data(), data.size()).Code(), Uefi::kErrorSize);
        EXPECT_EQ(ReadFileBytes(tree_.PathOf("Boot0001")), Hex("07000000 01"));

        auto created = Global(u"Boot0002", 7);
        EXPECT_EQ(Uefi::WriteVariable(*created, data.data(), data.size()).Code(), Uefi::kErrorSize);
        EXPECT_FALSE(std::filesystem::exists(tree_.PathOf("Boot0002")));

        const Bytes full(1024, 0x45);
        // The same object that was just refused can still write, so a size error does not spoil
        // it. The largest file is 4 + 1024 = 1028 bytes.
        EXPECT_TRUE(Uefi::WriteVariable(*created, full.data(), full.size()).IsSuccess());
        EXPECT_EQ(ReadFileBytes(tree_.PathOf("Boot0002")).size(), 1028u);
    });
}

TEST_F(UefiEfivarfsStoreTest, AVariableIsLoadedOnceAndSavedOnlyWhenLoaded) {
    tree_.Put("Boot0001", 7, Hex("01"));
    tree_.InChild([&] {
        auto variable = Global(u"Boot0001", 7);
        // Saving before loading is refused, since the object has no content yet that could be
        // written.
        const Common::Error notLoaded = variable->Save();
        EXPECT_EQ(notLoaded.Code(), Uefi::kErrorInvalidState);
        EXPECT_EQ(U8(notLoaded.Text()), "State of UEFI variable is invalid.");
        ASSERT_TRUE(variable->Obtain().IsSuccess());
        tree_.Put("Boot0001", 7, Hex("02"));
        // The file now holds 02, but a second Obtain succeeds without reading it and the object
        // keeps 01. Code that needs the current value has to create a new object.
        EXPECT_TRUE(variable->Obtain().IsSuccess());
        EXPECT_EQ(variable->GetData(), Hex("01"));
        // A new object sees the firmware again.
        auto fresh = Global(u"Boot0001", 7);
        ASSERT_TRUE(fresh->Obtain().IsSuccess());
        EXPECT_EQ(fresh->GetData(), Hex("02"));
    });
}

TEST_F(UefiEfivarfsStoreTest, AMountPointThatIsNoDirectoryIsNotImplemented) {
    // The mount table still names this path, but a plain file now stands there. The directory is
    // empty at this point, which a plain remove requires.
    std::filesystem::remove(tree_.Root());
    UefiTest::WriteFileBytes(tree_.Root(), Hex("00"));
    tree_.InChild([&] {
        auto variable = Global(u"Boot0001", 7);
        const Common::Error error = variable->Obtain();
        EXPECT_EQ(error.Code(), Uefi::kErrorNotImplemented);
        EXPECT_EQ(U8(error.Text()), "Not implemented.");
        const Bytes data = Hex("01");
        // Writing fails with the same code as reading, so the missing store is not mistaken for a
        // variable that could be created.
        EXPECT_EQ(Uefi::WriteVariable(*variable, data.data(), data.size()).Code(),
                  Uefi::kErrorNotImplemented);
    });
}

}  // namespace
