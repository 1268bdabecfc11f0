/*
 * Hands fake archive members to UseIcuDataFromArchive and looks at what ICU finds afterwards.
 * ReadMember answers from globals that are set before the call; Greeting then looks for the bundle
 * of the test package and SystemDataWorks for a converter in ICU's own data. These checks run in
 * child processes because ICU's data settings and caches last as long as the process.
 */
#include "core/icu_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unicode/ucnv.h>
#include <unicode/ures.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/run_in_child.h"

namespace {

namespace fs = std::filesystem;

// What the fake archive hands out for the ICU data member.
std::string g_member;
bool g_present = false;
std::string g_askedFor;

// The block passes to the caller, as no pointer to it is kept here. When the member is absent the
// result is null and length stays unset.
unsigned char* ReadMember(const char* name, uint32_t* length) {
    g_askedFor = name;
    if (!g_present) return nullptr;
    // The extra byte is not part of the reported length: a 23-byte member gets a 24-byte block and
    // length 23.
    auto* block = new unsigned char[g_member.size() + 1];
    std::memcpy(block, g_member.data(), g_member.size());
    *length = static_cast<uint32_t>(g_member.size());
    return block;
}

// ICU still finds its own installation's data.
bool SystemDataWorks() {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open("windows-1252", &status);
    if (converter) ucnv_close(converter);
    return U_SUCCESS(status) && converter;
}

std::string Greeting() {
    UErrorCode status = U_ZERO_ERROR;
    UResourceBundle* bundle = ures_open(nullptr, "i4test", &status);
    std::string text = "<none>";
    // U_SUCCESS would be too weak here: when the bundle is missing, ures_open may fall back to
    // another locale and report that as a mere warning.
    if (status == U_ZERO_ERROR) {
        int32_t length = 0;
        const UChar* value = ures_getStringByKey(bundle, "greeting", &length, &status);
        if (U_SUCCESS(status)) text.assign(value, value + length);
    }
    ures_close(bundle);
    return text;
}

int Sh(const std::string& command) {
    return system(command.c_str());
}

class IcuDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "icu_data_test.XXXXXX";
        // mkdtemp writes the final name into its argument, so it needs the string's own buffer.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string dir_;
};

TEST_F(IcuDataTest, ArchivePackageIsSearchedFirst) {
    // A package in the layout of the ICU in use, made by ICU's own tools, holding one bundle.
    std::ofstream(dir_ + "/i4test.txt")
        << "i4test:table(nofallback) {\n  greeting { \"hello from the archive\" }\n}\n";
    std::ofstream(dir_ + "/list.txt") << "i4test.res\n";
    const std::string package = dir_ + "/" + Common::IcuDataMemberName();
    // genrb compiles the text into i4test.res, which icupkg then packs into a new little-endian
    // package. Joined by &&, a failure of either tool gives a non-zero result.
    ASSERT_EQ(Sh("cd '" + dir_ + "' && genrb -q -d . i4test.txt && icupkg -tl new '" + package +
                 "' -s . -a list.txt"),
              0);
    std::ifstream in(package, std::ios::binary);
    g_member.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    const auto result = TestSupport::RunInChild([] {
        g_present = true;
        EXPECT_TRUE(Common::UseIcuDataFromArchive(ReadMember));
        EXPECT_EQ(g_askedFor, Common::IcuDataMemberName());
        EXPECT_EQ(Greeting(), "hello from the archive");
        EXPECT_TRUE(SystemDataWorks());
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST_F(IcuDataTest, WithoutAUsablePackageIcuKeepsItsOwnData) {
    const struct {
        const char* name;
        bool present;
        std::string member;
    } kCases[] = {
        {"missing", false, ""},
        {"shorter than 24 bytes", true, std::string(23, '\xda')},
        {"not a package", true, std::string(4096, 'x')},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new child for each case keeps one attempt from influencing the next.
        const auto result = TestSupport::RunInChild([&c] {
            g_present = c.present;
            g_member = c.member;
            EXPECT_FALSE(Common::UseIcuDataFromArchive(ReadMember));
            EXPECT_TRUE(SystemDataWorks());
            EXPECT_EQ(Greeting(), "<none>");
            return 0;
        });
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
    // U_ICUDATA_NAME carries ICU's version and byte order, so the member name changes with the ICU
    // this is built against.
    EXPECT_STREQ(Common::IcuDataMemberName(), U_ICUDATA_NAME ".dat");
    EXPECT_FALSE(Common::UseIcuDataFromArchive(nullptr));
}

}  // namespace
