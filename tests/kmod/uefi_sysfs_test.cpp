// The sysfs interface of the variable store, on a tree built on a tmpfs over /sys/firmware (run
// only inside the sandbox). Records are made and read back by the independent struct script.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/command.h"
#include "kmod/uefi_boot_enum.h"
#include "kmod/uefi_secure_boot.h"
#include "kmod/uefi_variable.h"
#include "kmod/uefi_variable_sysfs.h"
#include "uefi_test_support.h"

namespace {

using UefiTest::Bytes;
using UefiTest::Hex;
using UefiTest::ReadFileBytes;
using UefiTest::U8;

// The tmpfs hides the real /sys/firmware, so these tests can write to the fixed paths without
// touching the machine's own variables.
constexpr char kFirmware[] = "/sys/firmware";
constexpr char kVars[] = "/sys/firmware/efi/vars";

std::string Quote(const std::string& text) {
    return Common::QuoteShellArgument(text);
}

class UefiSysfsTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mount("uefi-test", kFirmware, "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        // Set only after the mount succeeded, because a failed ASSERT leaves SetUp early. TearDown
        // then has nothing to unmount and cannot detach a mount that was there before.
        mounted_ = true;
        // The store would take a host's efivarfs first: its mount table names none.
        mounts_ = scratch_.Write("mounts", "sysfs /sys sysfs rw 0 0\n", 0644);
    }
    void TearDown() override {
        // MNT_DETACH takes the mount out of the tree at once, even if a file below it is still
        // open.
        if (mounted_) umount2(kFirmware, MNT_DETACH);
    }

    // The sysfs variable directory with its empty new_var and del_var.
    static void MakeTree() {
        std::filesystem::create_directories(kVars);
        UefiTest::WriteFileBytes(std::string(kVars) + "/new_var", {});
        UefiTest::WriteFileBytes(std::string(kVars) + "/del_var", {});
    }
    static std::string RawVar(const std::string& name) {
        return std::string(kVars) + "/" + UefiTest::GlobalName(name) + "/raw_var";
    }
    static std::string Top(const char* file) { return std::string(kVars) + "/" + file; }
    // A global variable's directory with a record of the layout.
    static void PutRecord(const std::string& name, const char* bits, uint32_t attributes,
                          const std::string& dataHex, const std::string& dataSize = "",
                          const std::string& guid = UefiTest::kGlobalGuid) {
        const std::string directory = std::string(kVars) + "/" + name + "-" + guid;
        std::filesystem::create_directories(directory);
        // An empty dataSize drops out of the command line. Passing one lets a record claim a size
        // that differs from its bytes, as Huge does with 1025 for 1024 bytes. dataHex stands in
        // quotes, so it remains an argument even when empty.
        TestSupport::ShellOutput(std::string(SYSFS_RECORD_PY) + " encode " + bits + " " + name +
                                 " " + guid + " " + std::to_string(attributes) + " '" + dataHex +
                                 "' " + dataSize + " > " + Quote(directory + "/raw_var"));
    }
    // The record file's fields as the struct script reads them.
    static std::string Decoded(const std::string& path, const char* bits) {
        return TestSupport::ShellOutput(std::string(SYSFS_RECORD_PY) + " decode " + bits + " < " +
                                        Quote(path));
    }
    static std::shared_ptr<Uefi::Variable> Global(const char16_t* name, uint64_t attributes) {
        return Uefi::CreateVariable(Uefi::kEfiGlobalVariableGuid, name, 0, attributes);
    }
    // Runs body in a child whose store sees no efivarfs.
    void InChild(const std::function<void()>& body) const {
        // The mount table is replaced before the body runs, because the store's first query in the
        // process fixes which interface it uses.
        UefiTest::InChild([&] {
            UefiTest::UseMountTable(mounts_);
            body();
        });
    }

  private:
    bool mounted_ = false;
    TestSupport::ScratchDir scratch_{"uefi-sysfs"};
    std::string mounts_;
};

TEST_F(UefiSysfsTest, AMachineWithoutEfiVariablesHasNoStore) {
    // The machine's own mount table: whatever it says, /sys/firmware/efi is not there.
    UefiTest::InChild([] {
        // The mounted tmpfs is still empty here, as MakeTree has not been called.
        const Common::Error error = Global(u"BootOrder", 0)->Obtain();
        EXPECT_EQ(error.Code(), Uefi::kErrorNotImplemented);
        EXPECT_EQ(U8(error.Text()), "Not implemented.");
        EXPECT_FALSE(Uefi::IsUefiPresent());
        EXPECT_FALSE(Uefi::IsSecureBootEnabled());
        std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
        EXPECT_EQ(Uefi::CreateBootEntriesEnumerator(enumerator).Code(), Uefi::kErrorNotImplemented);
        // The enumerator is set even though the call fails, so a caller can loop over it and
        // simply find no entries.
        ASSERT_NE(enumerator, nullptr);
        EXPECT_EQ(enumerator->Begin(), enumerator->End());
    });
    InChild([] {
        auto variable = Global(u"Boot0001", 7);
        // With no efivarfs in the mount table, the object is of the sysfs kind even though the
        // sysfs directory is missing too. The lack of a store shows only when the variable is
        // used.
        EXPECT_NE(dynamic_cast<Uefi::LinuxVariable*>(variable.get()), nullptr);
        EXPECT_EQ(variable->Obtain().Code(), Uefi::kErrorNotImplemented);
        const Bytes data = Hex("01");
        EXPECT_EQ(Uefi::WriteVariable(*variable, data.data(), data.size()).Code(),
                  Uefi::kErrorNotImplemented);
        // Only a not-found error makes a variable count as absent. Here loading fails with
        // kErrorNotImplemented, which says nothing about the variable, so the answer is true.
        EXPECT_TRUE(Uefi::VariableExists(*variable));
        EXPECT_FALSE(Uefi::IsUefiPresent());
    });
}

TEST_F(UefiSysfsTest, ANewVariableIsOneRecordWrittenToNewVarInTheFoundLayout) {
    for (const char* bits : {"64", "32"}) {
        SCOPED_TRACE(bits);
        // The second round needs a fresh tree: a 64-bit record left from the first would still be
        // there to be taken for the layout.
        std::filesystem::remove_all(std::string(kFirmware) + "/efi");
        MakeTree();
        // Boot0000 is there to show the record layout. Without a readable record, writing a new
        // variable is refused with kErrorAccess.
        PutRecord("Boot0000", bits, 7, "0102");
        const Bytes before = ReadFileBytes(RawVar("Boot0000"));
        InChild([&] {
            auto variable = Global(u"Boot0001", 7);
            EXPECT_FALSE(Uefi::VariableExists(*variable));
            const Bytes data = Hex("aabbcc");
            EXPECT_TRUE(Uefi::WriteVariable(*variable, data.data(), data.size()).IsSuccess());
        });
        // The two layouts differ by 8 bytes because DataSize and Status take 8 bytes each in the
        // 64-bit record and 4 each in the 32-bit one: 2084 - 2 * 4 = 2076.
        EXPECT_EQ(Decoded(Top("new_var"), bits),
                  std::string("{\"attributes\": 7, \"data\": \"aabbcc\", \"data_size\": 3, "
                              "\"guid\": \"8be4df61-93ca-11d2-aa0d-00e098032b8c\", \"length\": ") +
                      (bits[0] == '6' ? "2084" : "2076") +
                      ", \"name\": \"Boot0001\", \"padding_zero\": true, \"status\": 0}\n");
        // The existing record serves as a pattern only, so its bytes must not change.
        EXPECT_EQ(ReadFileBytes(RawVar("Boot0000")), before);
        EXPECT_TRUE(ReadFileBytes(Top("del_var")).empty());
    }
}

TEST_F(UefiSysfsTest, AnExistingVariableIsWrittenBackThroughItsOwnRecord) {
    MakeTree();
    PutRecord("Boot0000", "64", 0x27, "0102");
    InChild([] {
        // The object asks for attributes 7, but the record read from raw_var holds 0x27. The read
        // value wins, which is why the decoded record below shows 39.
        auto variable = Global(u"Boot0000", 7);
        const uint8_t* data = nullptr;
        size_t size = 0;
        ASSERT_TRUE(Uefi::ReadVariable(*variable, data, size).IsSuccess());
        EXPECT_EQ(Bytes(data, data + size), Hex("0102"));
        const Bytes changed = Hex("030405");
        EXPECT_TRUE(Uefi::WriteVariable(*variable, changed.data(), changed.size()).IsSuccess());
    });
    EXPECT_EQ(Decoded(RawVar("Boot0000"), "64"),
              "{\"attributes\": 39, \"data\": \"030405\", \"data_size\": 3, "
              "\"guid\": \"8be4df61-93ca-11d2-aa0d-00e098032b8c\", \"length\": 2084, "
              "\"name\": \"Boot0000\", \"padding_zero\": true, \"status\": 0}\n");
    // A variable that was loaded goes back to its own raw_var; new_var takes only variables that
    // do not exist yet.
    EXPECT_TRUE(ReadFileBytes(Top("new_var")).empty());

    InChild([] {
        auto variable = Global(u"Boot0000", 0);
        // This check also loads the record, and that is where the attributes in the deletion
        // record come from: the object was made with 0, yet del_var receives 39.
        ASSERT_TRUE(Uefi::VariableExists(*variable));
        EXPECT_TRUE(Uefi::RemoveVariable(*variable).IsSuccess());
    });
    // A deletion is a whole record with the same name, GUID and attributes but no data. The
    // earlier bytes 03 04 05 must be gone from the data field, or padding_zero would not hold.
    EXPECT_EQ(Decoded(Top("del_var"), "64"),
              "{\"attributes\": 39, \"data\": \"\", \"data_size\": 0, "
              "\"guid\": \"8be4df61-93ca-11d2-aa0d-00e098032b8c\", \"length\": 2084, "
              "\"name\": \"Boot0000\", \"padding_zero\": true, \"status\": 0}\n");
}

TEST_F(UefiSysfsTest, ATreeWithoutReadableRecordsGivesEveryObjectTheLayoutError) {
    MakeTree();
    std::filesystem::create_directories(std::string(kVars) + "/Short-" + UefiTest::kGlobalGuid);
    // 2075 bytes is one less than the smaller layout of 2076, so this record cannot decide between
    // the two. It is written by hand because PutRecord makes complete records.
    UefiTest::WriteFileBytes(RawVar("Short"), Bytes(2075, 0));
    InChild([] {
        // Neither name has a directory in the tree, yet the result is kErrorAccess and not
        // kErrorNotFound: the undecided layout is reported before the variable is looked for.
        for (const char16_t* name : {u"Boot0000", u"BootOrder"}) {
            auto variable = Global(name, 7);
            EXPECT_EQ(variable->Obtain().Code(), Uefi::kErrorAccess);
            const Bytes data = Hex("01");
            EXPECT_EQ(Uefi::WriteVariable(*variable, data.data(), data.size()).Code(),
                      Uefi::kErrorAccess);
        }
        EXPECT_FALSE(Uefi::IsUefiPresent());
    });
    EXPECT_TRUE(ReadFileBytes(Top("new_var")).empty());
}

TEST_F(UefiSysfsTest, MissingOversizedAndRefusedVariables) {
    MakeTree();
    PutRecord("Boot0000", "64", 7, "01");
    // 2048 hexadecimal digits fill the data field with 1024 bytes, while DataSize claims 1025. The
    // file still has the full record length, so only the size check can turn it down.
    PutRecord("Huge", "64", 7, std::string(2048, 'b'), "1025");
    InChild([] {
        auto missing = Global(u"Boot0001", 7);
        const Common::Error error = missing->Obtain();
        EXPECT_EQ(error.Code(), Uefi::kErrorNotFound);
        EXPECT_EQ(U8(error.Text()),
                  "Cannot find boot entry 'Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c'.");
        EXPECT_FALSE(Uefi::VariableExists(*missing));

        EXPECT_EQ(Global(u"Huge", 7)->Obtain().Code(), Uefi::kErrorSize);

        // One byte more than the 1024 the data field holds. It is tried on both ways of writing:
        // new_var for the missing variable and raw_var for the loaded one.
        const Bytes data(1025, 0x11);
        EXPECT_EQ(Uefi::WriteVariable(*missing, data.data(), data.size()).Code(), Uefi::kErrorSize);
        auto existing = Global(u"Boot0000", 7);
        ASSERT_TRUE(existing->Obtain().IsSuccess());
        EXPECT_EQ(Uefi::WriteVariable(*existing, data.data(), data.size()).Code(), Uefi::kErrorSize);
    });
    EXPECT_TRUE(ReadFileBytes(Top("new_var")).empty());
    // The refused write must leave the old record whole, not cut to 1024 bytes or half replaced.
    EXPECT_NE(Decoded(RawVar("Boot0000"), "64").find("\"data\": \"01\""), std::string::npos);
}

TEST_F(UefiSysfsTest, SecureBootIsReadThroughTheRecords) {
    MakeTree();
    // This single record does two jobs: its length shows the layout, and its one data byte 01 is
    // the state that is read. There is no BootOrder, and UEFI still counts as present.
    PutRecord("SecureBoot", "64", 6, "01");
    InChild([] {
        EXPECT_TRUE(Uefi::IsUefiPresent());
        EXPECT_TRUE(Uefi::IsSecureBootEnabled());
    });
}

TEST_F(UefiSysfsTest, TheEnumeratorListsTheBootEntryDirectories) {
    MakeTree();
    const auto option = [](const std::string& description) {
        return UefiTest::ToHex(UefiTest::GoldenOption(description + " End"));
    };
    PutRecord("Boot0000", "64", 7, option("zero"));
    PutRecord("Boot0001", "64", 7, option("one"));
    // BootOrder and BootCurrent begin with Boot but have no number after it, so neither may be
    // listed. Boot12 has too few digits, and Boot0003 belongs to another GUID.
    PutRecord("BootOrder", "64", 7, "01000000");
    PutRecord("BootCurrent", "64", 6, "0100");
    PutRecord("Boot12", "64", 7, option("twelve"));
    PutRecord("Boot0003", "64", 7, option("vendor"), "", "605dab50-e046-4300-abb6-3dd810dd8b23");
    // A directory has no fixed order, so the expected numbers are collected in the order the
    // iterator gives them. The enumerator has to follow the directory, not sort and not go by
    // BootOrder, which names 1 before 0.
    std::vector<int> expected;
    for (const auto& entry : std::filesystem::directory_iterator(kVars)) {
        const std::string name = entry.path().filename();
        if (name.rfind("Boot0000", 0) == 0) expected.push_back(0);
        if (name.rfind("Boot0001", 0) == 0) expected.push_back(1);
    }
    InChild([&] {
        std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
        ASSERT_TRUE(Uefi::CreateBootEntriesEnumerator(enumerator).IsSuccess());
        EXPECT_NE(dynamic_cast<Uefi::BootEntriesEnumeratorLinux*>(enumerator.get()), nullptr);
        std::vector<int> numbers;
        for (auto it = enumerator->Begin(); it != enumerator->End(); ++it)
            numbers.push_back((*it)->GetNumber());
        EXPECT_EQ(numbers, expected);

        // A new entry goes to new_var as one record of the option's bytes.
        std::shared_ptr<Uefi::BootEntry> created;
        ASSERT_TRUE(enumerator->CreateNew(created).IsSuccess());
        // 0 and 1 are taken, so 2 is the first free number. Boot0003 under the other GUID plays no
        // part.
        EXPECT_EQ(created->GetNumber(), 2);
        auto pxe = std::make_shared<Uefi::LoadOptionsImpl>();
        pxe->SetDescription(u"PXE");
        ASSERT_TRUE(created->SetLoadOptions(pxe).IsSuccess());
        EXPECT_TRUE(created->Commit().IsSuccess());
    });
    // The 14 bytes are 4 for the option's attributes, 2 for the path list length and 8 for "PXE"
    // with its terminator in UTF-16. The search text runs from data to name, so it does not depend
    // on the attributes before it.
    EXPECT_NE(Decoded(Top("new_var"), "64")
                  .find("\"data\": \"" + UefiTest::ToHex(UefiTest::GoldenOption("PXE")) +
                        "\", \"data_size\": 14, \"guid\": \"8be4df61-93ca-11d2-aa0d-00e098032b8c\", "
                        "\"length\": 2084, \"name\": \"Boot0002\""),
              std::string::npos);
}

}  // namespace
