/*
 * Checks how the UEFI presence and Secure Boot queries answer for different contents of an
 * efivarfs tree. Each test lays out the variable files first and then asks its questions in a
 * child process, since the store settles its interface once per process. The Secure Boot answer is
 * kept after the first query while presence is looked up again, so the order of queries and file
 * changes inside a child matters.
 */
#include "kmod/uefi_secure_boot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "uefi_test_support.h"

namespace {

using UefiTest::Bytes;
using UefiTest::EfivarfsTree;
using UefiTest::Hex;

// Firmware states as the bytes of their efivarfs files (attributes 06: boot-service and
// runtime access, as the firmware sets them for SecureBoot).
TEST(UefiSecureBootTest, OnlyTheSingleByteOneIsOn) {
    struct Case {
        const char* what;
        std::optional<std::string> secureBoot;
        bool enabled;
    };
    const Case cases[] = {
        {"on", "06000000 01", true},
        {"off", "06000000 00", false},
        {"two bytes", "06000000 0100", false},
        {"no data", "06000000", false},
        {"another value", "06000000 02", false},
        {"absent", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EfivarfsTree tree;
        // BootOrder is there in every case, so the tree counts as UEFI even when the SecureBoot
        // file is absent.
        tree.Put("BootOrder", 7, Hex("0000"));
        if (c.secureBoot) UefiTest::WriteFileBytes(tree.PathOf("SecureBoot"), Hex(*c.secureBoot));
        tree.InChild([&] {
            EXPECT_TRUE(Uefi::IsUefiPresent());
            EXPECT_EQ(Uefi::IsSecureBootEnabled(), c.enabled);
        });
    }
}

TEST(UefiSecureBootTest, AFirmwareWithoutBootOrderStillHasUefi) {
    EfivarfsTree tree;
    UefiTest::WriteFileBytes(tree.PathOf("SecureBoot"), Hex("06000000 01"));
    tree.InChild([&] {
        EXPECT_TRUE(Uefi::IsUefiPresent());
        EXPECT_TRUE(Uefi::IsSecureBootEnabled());
    });
}

TEST(UefiSecureBootTest, AnUnreadableBootOrderMeansNoUefi) {
    EfivarfsTree tree;
    // The dangling link makes the entry exist but fail to open. A BootOrder that is simply missing
    // still counts as UEFI, as the test above shows; this failure does not.
    ASSERT_EQ(symlink("nowhere", tree.PathOf("BootOrder").c_str()), 0);
    UefiTest::WriteFileBytes(tree.PathOf("SecureBoot"), Hex("06000000 01"));
    tree.InChild([&] {
        EXPECT_FALSE(Uefi::IsUefiPresent());
        EXPECT_FALSE(Uefi::IsSecureBootEnabled());
    });
}

TEST(UefiSecureBootTest, TheFirstAnswerHoldsForTheRun) {
    EfivarfsTree tree;
    UefiTest::WriteFileBytes(tree.PathOf("SecureBoot"), Hex("06000000 01"));
    tree.InChild([&] {
        EXPECT_TRUE(Uefi::IsSecureBootEnabled());
        UefiTest::WriteFileBytes(tree.PathOf("SecureBoot"), Hex("06000000 00"));
        EXPECT_TRUE(Uefi::IsSecureBootEnabled());
        // Presence is read anew every time.
        std::filesystem::remove_all(tree.Root());
        EXPECT_FALSE(Uefi::IsUefiPresent());
        EXPECT_TRUE(Uefi::IsSecureBootEnabled());
    });
}

}  // namespace
