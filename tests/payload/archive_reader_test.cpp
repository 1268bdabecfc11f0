// The built container read the way the setup program reads its packages bundle: through our own
// ZIP reader and the flat resource layer.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/catalogue.h"
#include "core/split_string.h"
#include "core/text_conversion.h"
#include "files/resource_member.h"

namespace {

// The message count a branding catalogue must have. It is passed explicitly below because the
// default count of IsValidCatalogue belongs to a different catalogue size.
constexpr uint32_t kBrandingMessages = 54;

std::string ReadSourceFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lets unique_ptr close the archive on each way out of the test, including a failed ASSERT.
// unique_ptr does not call it for a null archive.
struct ArchiveCloser {
    void operator()(i_dir* archive) const { CloseResourceArchive(archive); }
};

// A member's whole bytes ("" and a test failure when it cannot be read).
std::string Member(i_dir* archive, const char* name, const char* language) {
    uint32_t length = 0;
    std::unique_ptr<unsigned char[]> block(ReadResourceMember(archive, name, language, &length));
    if (!block) {
        ADD_FAILURE() << "cannot read " << (language ? language : "") << "/" << name;
        return {};
    }
    // The length is passed explicitly because catalogues contain zero bytes; building the string
    // from the pointer alone would stop at the first one.
    return std::string(reinterpret_cast<const char*>(block.get()), length);
}

TEST(ContainerThroughOurReaderTest, MembersReadAndCataloguesAreAccepted) {
    std::u16string path;
    ASSERT_TRUE(Common::Utf8ToUtf16(path, AGENTPAYLOAD_PATH));
    std::unique_ptr<i_dir, ArchiveCloser> archive(OpenResourceArchive(path.c_str()));
    ASSERT_NE(archive, nullptr);

    EXPECT_EQ(Member(archive.get(), "Vers.ion", "en"),
              "MAJOR_VERSION=24\r\nMINOR_VERSION=10\r\nPATCH_VERSION=1\r\nBUILD_NUMBER=38801\r\n");
    const std::string locales = Member(archive.get(), "locales", "en");
    EXPECT_EQ(locales, ReadSourceFile(PAYLOAD_RESOURCES_DIR "/locales"));
    const std::string resourceXml = Member(archive.get(), "resource.xml", "en");
    EXPECT_FALSE(resourceXml.empty());

    // The top-level catalogue is empty: English is built into the program.
    uint32_t length = 1;
    // Read directly rather than through Member, which reports a null block as a test failure. For
    // an empty member null is the expected answer.
    EXPECT_EQ(ReadResourceMember(archive.get(), "agentpayload_Fleetmark.msg", "en", &length),
              nullptr);

    std::vector<std::string> codes;
    Common::SplitString(locales, ',', codes);
    ASSERT_EQ(codes.size(), 29u);
    for (const std::string& code : codes) {
        // English has no directory of its own; its members are the top-level ones read above. That
        // leaves 28 of the 29 codes to check.
        if (code == "en") continue;
        SCOPED_TRACE(code);
        EXPECT_EQ(Member(archive.get(), "resource.xml", code.c_str()), resourceXml);
        std::string catalogue = Member(archive.get(), "agentpayload_Fleetmark.msg", code.c_str());
        auto* bytes = reinterpret_cast<const unsigned char*>(catalogue.data());
        // The same bytes are accepted with a count of 54 and refused with the default count, which
        // shows that the count is really compared and a branding catalogue cannot pass for one of
        // the default size.
        EXPECT_TRUE(Common::IsValidCatalogue(bytes, catalogue.size(), kBrandingMessages));
        EXPECT_FALSE(Common::IsValidCatalogue(bytes, catalogue.size()));
    }
}

}  // namespace
