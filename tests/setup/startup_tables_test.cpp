#include "setup/startup_tables.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "files/memory_file.h"
#include "files/xml.h"

namespace {

TEST(StartupTablesTest, FeatureSuccessorsHoldOnePair) {
    const auto& successors = FeatureSuccessors();
    ASSERT_EQ(successors.size(), 1u);
    const auto [first, last] = successors.equal_range("VeltranoCentralizedManagementServer");
    ASSERT_EQ(std::distance(first, last), 1);
    EXPECT_EQ(first->second, "ManagementConsole");
    EXPECT_EQ(successors.count("ManagementConsole"), 0u);
    EXPECT_EQ(successors.count("veltranocentralizedmanagementserver"), 0u);
}

TEST(StartupTablesTest, RecordedPackagesOfAnUninstallRecord) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall>\r\n"
        "\t<package name=\"agent-core\" version=\"25.5\" release=\"40077\"/>\r\n"
        "\t<package name=\"agent-kmod\" version=\"1.2\"/>\r\n"
        "\t<package/>\r\n</uninstall>\r\n";
    std::unique_ptr<Common::MemoryFile> file = Common::MemoryFile::Create();
    ASSERT_TRUE(file);
    Write(*file, text.data(), text.size());
    file->Rewind();
    std::unique_ptr<xml_tag> document;
    int32_t line = 0, column = 0;
    ASSERT_TRUE(LoadXml(document, *file, line, column));
    std::vector<std::string> seen;
    for (const auto& child : document->Children) {
        ASSERT_EQ(child->Name, kUninstallPackageTag);
        const RecordedPackage package = ReadRecordedPackage(*child);
        seen.push_back(package.name + "|" + package.version + "|" + package.release);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"agent-core|25.5|40077", "agent-kmod|1.2|", "||"}));
}

}  // namespace
