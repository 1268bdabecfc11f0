/*
 * Checks GUID generation, the two text routines and the random bytes underneath them. Generated
 * values and UUIDs from the kernel are turned into text and examined, while tables of literal
 * strings pin down what the parser and the text check accept. Refused calls are compared with a
 * copy of the GUID taken beforehand, since a failure must leave the caller's value untouched. The
 * tests that deny system calls run in a child process, because a seccomp filter cannot be lifted
 * once installed and would hit the tests that follow.
 */
#include "core/guid.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "core/assertion_recorder.h"
#include "core/syscall_filter.h"
#include "support/run_in_child.h"

namespace Common {
namespace {

using TestSupport::AssertionRecorder;

std::string Upper(std::string text) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

TEST(GuidTest, GeneratedGuidsAreDistinctVersion4OfTheRfcVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        Guid guid{};
        ASSERT_TRUE(GenerateGuid(guid, 0));
        const std::string text = GuidToString(guid);
        ASSERT_EQ(text.size(), 36u);
        // The groups are 8-4-4-4-12 digits, so the third starts at index 8 + 1 + 4 + 1 = 14 with
        // the version digit, and the fourth at 14 + 4 + 1 = 19 with the variant digit.
        ASSERT_EQ(text[14], '4') << text;
        ASSERT_NE(std::strchr("89AB", text[19]), nullptr) << text;
        ASSERT_EQ(guid.Data3 >> 12, 4);
        // The mask keeps the two top bits, which must be 10 in binary. That leaves 0x80 to 0xBF
        // for the byte, hence 8, 9, A or B as its first digit.
        ASSERT_EQ(guid.Data4[0] & 0xC0, 0x80);
        ASSERT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

TEST(GuidTest, KernelUuidsParseAndRenderInUpperCase) {
    for (int i = 0; i < 1000; ++i) {
        // The kernel makes a new UUID for each read, so the file is opened again on every pass.
        std::ifstream source("/proc/sys/kernel/random/uuid");
        std::string text;
        ASSERT_TRUE(std::getline(source, text));
        ASSERT_TRUE(IsGuidText(text.c_str())) << text;
        Guid guid{};
        ASSERT_TRUE(GuidFromString(guid, text.c_str())) << text;
        // The kernel writes lower case and GuidToString upper case, so the source is raised before
        // the comparison.
        ASSERT_EQ(GuidToString(guid), Upper(text));
    }
}

TEST(GuidTest, TextFormWritesEveryFieldWithLeadingZeros) {
    // Small values reveal missing padding: 0x0012 must print as 0012 and byte 0x0A as 0A. The
    // first two bytes of Data4 make the fourth group, the other six the last one.
    const Guid guid{0x0000ABCD, 0x0012, 0xF00F, {0x00, 0x01, 0x0A, 0xB0, 0xFF, 0x10, 0x02, 0x9C}};
    EXPECT_EQ(GuidToString(guid), "0000ABCD-0012-F00F-0001-0AB0FF10029C");
    EXPECT_EQ(GuidToString(Guid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(GuidTest, FromStringFollowsFormattedInputRules) {
    const Guid expected{
        0x0000ABCD, 0x0012, 0xF00F, {0x00, 0x01, 0x0A, 0xB0, 0xFF, 0x10, 0x02, 0x9C}};
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"0000ABCD-0012-F00F-0001-0AB0FF10029C", true},
        {"0000abcd-0012-f00f-0001-0ab0ff10029c", true},   // lower case
        {"0000ABCD-0012-F00F-0001-0AB0FF10029C}", true},  // trailing text ignored
        {"0000ABCD-0012-F00F-0001-0AB0FF10029C and more", true},
        {"  0000ABCD-0012-F00F-0001-0AB0FF10029C", true},   // blanks before a field
        {"ABCD-12-F00F-0001-0AB0FF10029C", true},           // fewer digits
        {"{0000ABCD-0012-F00F-0001-0AB0FF10029C}", false},  // leading brace
        {"0000ABCD-0012-F00F-0001-0AB0FF1002", false},      // a field missing
        {"0000ABCD 0012 F00F 0001 0AB0FF10029C", false},    // blanks are no separators here
        {"0000ABCD-0012-F00F-0001-0AB0FF10029", true},      // the last field takes one digit
        {"", false},
        {"not a guid", false},
    };
    for (const Case& c : cases) {
        // The start value differs from the parsed one and has no zero field, so a cleared or
        // half-written GUID shows up below.
        Guid guid{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
        const Guid before = guid;
        EXPECT_EQ(GuidFromString(guid, c.text), c.accepted) << c.text;
        if (!c.accepted) {
            // The text that ends in 1002 fills ten of the eleven fields before it fails, so fields
            // must not reach the caller's GUID as they are read.
            EXPECT_EQ(guid, before) << c.text;
        }
    }
    Guid guid{};
    // Acceptance alone says nothing about the value. The short fields ABCD and 12 must give the
    // same numbers as the padded form.
    ASSERT_TRUE(GuidFromString(guid, "0000ABCD-0012-F00F-0001-0AB0FF10029C}"));
    EXPECT_EQ(guid, expected);
    ASSERT_TRUE(GuidFromString(guid, "ABCD-12-F00F-0001-0AB0FF10029C"));
    EXPECT_EQ(guid, expected);
}

TEST(GuidTest, FromStringOfNullIsReported) {
    AssertionRecorder recorder;
    Guid guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const Guid before = guid;
    EXPECT_FALSE(GuidFromString(guid, nullptr));
    EXPECT_EQ(guid, before);
    // The comma after t closes the asserted expression, so a report about a longer name that
    // starts with t would not be counted.
    EXPECT_EQ(recorder.Count("Assertion failed: t,"), 1u);
}

// Neither routine implies the other. IsGuidText takes braces and blank separators that
// GuidFromString refuses, but wants exactly 36 characters, or 38 with braces, where GuidFromString
// allows short fields and trailing text.
TEST(GuidTest, IsGuidText) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"0000ABCD-0012-F00F-0001-0AB0FF10029C", true},
        {"0000abcd-0012-f00f-0001-0ab0ff10029c", true},
        {"0000ABCD 0012 F00F 0001 0AB0FF10029C", true},    // blanks as separators
        {"0000ABCD-0012 F00F-0001 0AB0FF10029C", true},    // mixed separators
        {"{0000ABCD-0012-F00F-0001-0AB0FF10029C}", true},  // in braces
        {"0000ABCD-0012-F00F-0001-0AB0FF10029C ", false},  // trailing blank
        {"{0000ABCD-0012-F00F-0001-0AB0FF10029C", false},  // no closing brace
        {"0000ABCD-0012-F00F-0001-0AB0FF10029C}", false},  // no opening brace
        {"{0000ABCD-0012-F00F-0001-0AB0FF10029C}x", false},
        {"0000ABCD-0012-F00F-0001-0AB0FF10029", false},    // 35 characters
        {"0000ABCD-0012-F00F-0001-0AB0FF10029CD", false},  // 37 characters
        {"0000ABC-D0012-F00F-0001-0AB0FF10029C", false},   // groups misplaced
        {"0000ABCG-0012-F00F-0001-0AB0FF10029C", false},   // not hexadecimal
        {"0000ABCD_0012-F00F-0001-0AB0FF10029C", false},   // other separator
        {"0000ABCD-0012-F00F-0001-0AB0FF1002\t9", false},
        {"", false},
        {"{}", false},
        {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsGuidText(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(GuidTest, OtherKindIsRefused) {
    AssertionRecorder recorder;
    Guid guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const Guid before = guid;
    // Kind 0 is the one used for generation above; kind 1 ends in an assertion and must fail
    // before anything is written.
    EXPECT_FALSE(GenerateGuid(guid, 1));
    EXPECT_EQ(guid, before);
    EXPECT_EQ(recorder.Count("Assertion failed: false,"), 1u);
}

TEST(RandomBytesTest, FillsTheBuffer) {
    // An empty request succeeds without a buffer.
    EXPECT_TRUE(GetRandomBytes(nullptr, 0));
    // 4 KiB of zeros from a random source would be a fault, not chance.
    std::string a(4096, '\0');
    // The second buffer catches a source that repeats itself, which a comparison with zeros would
    // miss.
    std::string b(4096, '\0');
    ASSERT_TRUE(GetRandomBytes(a.data(), static_cast<uint32_t>(a.size())));
    ASSERT_TRUE(GetRandomBytes(b.data(), static_cast<uint32_t>(b.size())));
    EXPECT_NE(a, std::string(4096, '\0'));
    EXPECT_NE(a, b);
}

TEST(RandomBytesTest, FallsBackToTheRandomDeviceInChild) {
    const auto result = TestSupport::RunInChild([] {
        // ENOSYS is the answer of a kernel without getrandom. Exit code 77 tells the parent that
        // the filter could not be installed, which is a skip and not a failure.
        if (!TestSupport::DenySystemCalls({{SYS_getrandom, ENOSYS}})) return 77;
        std::string a(64, '\0');
        std::string b(64, '\0');
        EXPECT_TRUE(GetRandomBytes(a.data(), 64));
        EXPECT_TRUE(GetRandomBytes(b.data(), 64));
        EXPECT_NE(a, b);
        Guid guid{};
        EXPECT_TRUE(GenerateGuid(guid));
        EXPECT_EQ(guid.Data3 >> 12, 4);
        return 0;
    });
    if (result.exitCode == 77) GTEST_SKIP() << "seccomp filters are not available";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(RandomBytesTest, WithoutAnyRandomSourceGuidGenerationFailsInChild) {
    const auto result = TestSupport::RunInChild([] {
        AssertionRecorder recorder;
        // Both open calls are denied because a C library may use either one to open a file.
        if (!TestSupport::DenySystemCalls(
                {{SYS_getrandom, ENOSYS}, {SYS_openat, ENOENT}, {SYS_open, ENOENT}}))
            return 77;
        unsigned char bytes[16] = {};
        EXPECT_FALSE(GetRandomBytes(bytes, sizeof bytes));
        Guid guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
        const Guid before = guid;
        EXPECT_FALSE(GenerateGuid(guid));
        EXPECT_EQ(guid, before);  // nothing made up from a clock
        // One report comes from the direct call and one from the call inside GenerateGuid.
        EXPECT_EQ(recorder.Count("Can't open random device"), 2u);
        return 0;
    });
    if (result.exitCode == 77) GTEST_SKIP() << "seccomp filters are not available";
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
}  // namespace Common
