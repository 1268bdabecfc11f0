// Installed product discovery against copies of the uninstall stand-in (tests/fakes/uninstall)
// whose answers each case writes beside it. Cases that fill the process-wide map run in a child.

#include "setup/product_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log_capture.h"
#include "setup/install_paths.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

// In the record's own namespace, where the test macros find them.
static bool operator==(const ProductInfo& a, const ProductInfo& b) {
    return a.edition == b.edition && a.major == b.major && a.minor == b.minor &&
           a.build == b.build && a.vendor == b.vendor;
}

// gtest prints both records with this when a comparison fails; without it the message would show
// raw bytes.
static std::ostream& operator<<(std::ostream& out, const ProductInfo& info) {
    return out << info.edition << " " << info.major << "." << info.minor << "." << info.build
               << " " << info.vendor;
}

namespace {

namespace fs = std::filesystem;
using SetupTest::LogCapture;
using TestSupport::ExpectCleanChild;
using TestSupport::ScratchDir;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// An uninstall stand-in in <root>/<product>/uninstall with its answers.
struct Uninstaller {
    std::string directory;
    std::string path;

    // Copying keeps the permission bits, so the copy can be run. copy_file fails if the target
    // exists, so each object needs a product name of its own under the same root.
    Uninstaller(const std::string& root, const std::string& product) {
        directory = root + "/" + product;
        path = directory + "/uninstall";
        fs::create_directories(directory);
        fs::copy_file(std::string(FAKES_DIR) + "/uninstall", path);
    }
    // Sets what the copy prints and its exit status for one option. A later call overwrites both
    // files, so the next run answers differently; returning the object lets calls be chained.
    const Uninstaller& Answer(const std::string& option, const std::string& text,
                              int status = 0) const {
        WriteAll(directory + "/" + option + ".out", text);
        WriteAll(directory + "/" + option + ".status", std::to_string(status));
        return *this;
    }
    // The options the copy was run with, one a line in order. If it never ran there is no file,
    // and the text is empty.
    std::string Calls() const { return ReadAll(directory + "/calls.log"); }
};

const std::string kUsage = "Usage: uninstall [options]\n";

TEST(ProductLineTest, PrintAndParse) {
    EXPECT_EQ(PrintProductInfo(GetProductInfo()), "AB_CLOUD 25.5.40077 VENDOR_VELTRANO");
    // Editions 7 and -1 have no name, so no line is printed at all, while an unknown vendor such
    // as 9 in the case below only turns into VENDOR_NONE.
    EXPECT_EQ(PrintProductInfo({7, 1, 2, 3, 1}), "");
    EXPECT_EQ(PrintProductInfo({-1, 1, 2, 3, 1}), "");
    EXPECT_EQ(PrintProductInfo({AB_NONE, 0, 0, 0, 9}), "AB_NONE 0.0.0 VENDOR_NONE");
    EXPECT_EQ(PrintProductInfo({AB_QUILLON, 1, -2, 3, VENDOR_QUILLON}),
              "AB_QUILLON 1.-2.3 VENDOR_QUILLON");
    EXPECT_EQ(GetProductVersionInfo(GetProductInfo()).ToString(), "25.5.40077.0");

    // A missing or unknown vendor becomes VENDOR_NONE and an unknown edition AB_UNKNOWN, with the
    // numbers kept; names must match in case. The numbers may carry a base prefix, so 0x10 is read
    // as 16. A line without an edition or with only two numbers gives a default record.
    const std::vector<std::pair<std::string, ProductInfo>> lines = {
        {"AB_CLOUD 25.5.40077 VENDOR_VELTRANO\n", {AB_CLOUD, 25, 5, 40077, VENDOR_VELTRANO}},
        {"AB_ADVANCED 11.7.50064", {AB_ADVANCED, 11, 7, 50064, VENDOR_NONE}},
        {"AB_OTHER 1.2.3 VENDOR_ORLENTA", {AB_UNKNOWN, 1, 2, 3, VENDOR_ORLENTA}},
        {"ab_cloud 1.2.3 vendor_quillon", {AB_UNKNOWN, 1, 2, 3, VENDOR_NONE}},
        {"AB_STANDALONE 0x10.2.3 VENDOR_QUILLON", {AB_STANDALONE, 16, 2, 3, VENDOR_QUILLON}},
        {"12.5.1", {}},
        {"AB_CLOUD 12.5", {}},
        {"", {}},
        // A long answer must not overrun the text fields.
        {std::string(5000, 'E') + " 1.2.3 " + std::string(5000, 'V'), {AB_UNKNOWN, 0, 0, 0, 0}},
    };
    for (const auto& [line, info] : lines) EXPECT_EQ(ParseProductInfo(line), info) << line;
}

// The program is asked with --product-info first. Only if that fails or prints no product line is
// it run again with -v, and the edition is then derived from the major version. The calls column
// pins down this order, and that a good first answer saves the second run.
TEST(InstalledProductTest, AnswersOfTheUninstallProgram) {
    ScratchDir root("brand");
    struct Case {
        const char* name;
        std::string productInfo;
        int productInfoStatus;
        std::string version;
        int versionStatus;
        ProductInfo expected;
        std::string calls;
    };
    // From the version alone, major 12 means AB_CLOUD and 10 means AB_ADVANCED, while 15 gives a
    // default record. In the case that fails twice both texts would parse, so it shows that a
    // non-zero exit status discards the output.
    const std::vector<Case> cases = {
        {"product line", "AB_CLOUD 24.10.38801 VENDOR_VELTRANO\n", 0, "", 0,
         {AB_CLOUD, 24, 10, 38801, VENDOR_VELTRANO}, "--product-info\n"},
        {"usage, then 12", kUsage, 0, "12.5.21670\n", 0, {AB_CLOUD, 12, 5, 21670, VENDOR_NONE},
         "--product-info\n-v\n"},
        {"usage, then 15", kUsage, 0, "15.0.26986\n", 0, {}, "--product-info\n-v\n"},
        {"usage, then 10", kUsage, 0, "10.0.12708", 0, {AB_ADVANCED, 10, 0, 12708, VENDOR_NONE},
         "--product-info\n-v\n"},
        {"failing, then a usage text", "", 1, kUsage, 0, {}, "--product-info\n-v\n"},
        {"failing twice", "AB_CLOUD 1.2.3", 2, "12.1.1", 3, {}, "--product-info\n-v\n"},
        {"two numbers only", kUsage, 0, "12.5", 0, {}, "--product-info\n-v\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A directory for each case keeps its answers and its call log apart from the others.
        const Uninstaller u(root.Path(), "p" + std::to_string(n++));
        u.Answer("product-info", c.productInfo, c.productInfoStatus)
            .Answer("version", c.version, c.versionStatus);
        EXPECT_EQ(GetInstalledProductInfo(u.path), c.expected) << c.name;
        EXPECT_EQ(u.Calls(), c.calls) << c.name;
    }
}

TEST(InstalledProductTest, MajorElevenLooksAtTheFeatureList) {
    ScratchDir root("brand");
    // Major 11 does not settle the edition, so product_install.xml beside the program decides.
    // ManagementConsole in a feature_def means AB_STANDALONE, a readable list without it
    // AB_ADVANCED, and a broken or absent file AB_UNKNOWN. The second case has the name on another
    // element, where it must not count.
    const std::vector<std::pair<const char*, ProductInfo>> cases = {
        {"<product><feature_def name=\"RestorviaAgent\"/><feature_def name=\"Other\"/>"
         "<feature_def name=\"ManagementConsole\"/></product>",
         {AB_STANDALONE, 11, 7, 50064, VENDOR_NONE}},
        {"<product><feature_def name=\"RestorviaAgent\"/><x name=\"ManagementConsole\"/></product>",
         {AB_ADVANCED, 11, 7, 50064, VENDOR_NONE}},
        {"<product/>", {AB_ADVANCED, 11, 7, 50064, VENDOR_NONE}},
        {"<product><feature_def", {AB_UNKNOWN, 11, 7, 50064, VENDOR_NONE}},
        {nullptr, {AB_UNKNOWN, 11, 7, 50064, VENDOR_NONE}},
    };
    int n = 0;
    for (const auto& [xml, expected] : cases) {
        const Uninstaller u(root.Path(), "p" + std::to_string(n++));
        u.Answer("product-info", kUsage).Answer("version", "11.7.50064\n");
        if (xml != nullptr) WriteAll(u.directory + "/product_install.xml", xml);
        EXPECT_EQ(GetInstalledProductInfo(u.path), expected) << (xml ? xml : "no file");
    }
}

TEST(InstalledProductTest, MissingOrNotExecutableMeansNone) {
    ScratchDir root("brand");
    const Uninstaller u(root.Path(), "p");
    u.Answer("product-info", "AB_CLOUD 1.2.3 VENDOR_VELTRANO\n");
    // The answer is a good one, so only the missing execute bits can lead to AB_NONE. With none of
    // them set, even root cannot run the file.
    chmod(u.path.c_str(), 0644);
    const ProductInfo none{AB_NONE, 0, 0, 0, VENDOR_NONE};
    EXPECT_EQ(GetInstalledProductInfo(u.path), none);
    EXPECT_EQ(GetInstalledProductInfo(""), none);
    EXPECT_EQ(GetInstalledProductInfo(root.Path() + "/none/uninstall"), none);
    // No log means that the program was not even started.
    EXPECT_EQ(u.Calls(), "");
}

TEST(InstalledProductTest, CollectedProductsAreTakenFromTheMap) {
    ExpectCleanChild([] {
        ScratchDir root("brand");
        // The directory is called uninstall as well, so the name turns up twice on this path, and
        // only the program may be recorded.
        const Uninstaller first(root.Path(), "Restorvia/uninstall");
        first.Answer("product-info", "AB_CLOUD 24.10.38801 VENDOR_VELTRANO\n");
        const Uninstaller second(root.Path(), "Other/uninstall");
        second.Answer("product-info", "AB_STANDALONE 11.7.1 VENDOR_ORLENTA\n");
        // This one answers --product-info with its usage text, so the walk leaves it out of the
        // map. Asked directly, it is still recognised by its version: 10.1.1 gives AB_ADVANCED.
        const Uninstaller old(root.Path(), "Old");
        old.Answer("product-info", kUsage).Answer("version", "10.1.1\n");
        WriteAll(root.Path() + "/uninstall.txt", "not a program\n");

        LogCapture log;
        CollectProductInfos(root.Path());
        const InstalledProductMap& map = GetInstalledProductMap();
        // An assertion that stops here, because the at() calls below throw on a missing key.
        ASSERT_EQ(map.size(), 2u);
        EXPECT_EQ(map.at(first.path), (ProductInfo{AB_CLOUD, 24, 10, 38801, VENDOR_VELTRANO}));
        EXPECT_EQ(map.at(second.path), (ProductInfo{AB_STANDALONE, 11, 7, 1, VENDOR_ORLENTA}));
        // The first record wins: a second walk with another answer changes nothing.
        first.Answer("product-info", "AB_NONE 1.1.1 VENDOR_NONE\n");
        CollectProductInfos(root.Path());
        EXPECT_EQ(map.at(first.path).edition, AB_CLOUD);

        // Each run of the program adds to its call log, so an unchanged log proves that the answer
        // came from the map.
        const std::string before = first.Calls();
        EXPECT_EQ(GetInstalledProductInfo(first.path),
                  (ProductInfo{AB_CLOUD, 24, 10, 38801, VENDOR_VELTRANO}));
        EXPECT_EQ(first.Calls(), before);
        const std::vector<std::string> lines = log.Messages();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "CollectProductInfos " + second.path +
                                ", AB_STANDALONE 11.7.1 VENDOR_ORLENTA"),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "GetInstalledProductInfo " + first.path +
                                ", AB_CLOUD 24.10.38801 VENDOR_VELTRANO"),
                  lines.end());
        // A path outside the map asks its program and leaves the map alone.
        EXPECT_EQ(GetInstalledProductInfo(old.path).edition, AB_ADVANCED);
        EXPECT_EQ(map.size(), 2u);
        // The earlier list is a copy made before the last query, so the log is read again to see
        // the new line.
        const std::vector<std::string> later = log.Messages();
        EXPECT_NE(std::find(later.begin(), later.end(),
                            "GetInstalledProductInfo for " + old.path + " is not found in map"),
                  later.end());
    });
}

TEST(InstalledProductTest, NothingIsCollectedWithoutUninstallers) {
    ExpectCleanChild([] {
        ScratchDir root("brand");
        CollectProductInfos(root.Path());
        CollectProductInfos(root.Path() + "/missing");
        // A directory name with shell characters is one word for find.
        const std::string odd = root.Path() + "/a dir;$(touch " + root.Path() + "/pwned)";
        // The odd name contains the root path and so several slashes; the constructor creates the
        // whole chain of directories.
        const Uninstaller u(odd, "p");
        u.Answer("product-info", "AB_CLOUD 1.2.3 VENDOR_VELTRANO\n");
        CollectProductInfos(odd);
        // Had a shell parsed the name, the semicolon would have ended the command and the $(touch
        // ...) part would have created this file.
        EXPECT_FALSE(fs::exists(root.Path() + "/pwned"));
        // The one record is the program under the odd directory, which shows that it was found and
        // that the two walks before it added nothing.
        EXPECT_EQ(GetInstalledProductMap().size(), 1u);
    });
}

}  // namespace
