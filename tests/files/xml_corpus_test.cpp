// The real-world corpus: every XML file of the build's Debian packages that xmllint accepts and
// that stays in the reader's subset (gathered by xml_corpus.py, which runs this program). Each one loads, comes
// back unchanged from the unindented text form and from the binary form, and its indented form
// with byte-order mark and declaration is accepted by xmllint.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "xml_test_support.h"

namespace {

using XmlTest::Dump;
using XmlTest::LoadString;
using XmlTest::SaveString;

std::vector<std::string> CorpusFiles() {
    std::vector<std::string> files;
    const char* list = std::getenv("AGENT_XML_CORPUS");
    if (!list) return files;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) files.push_back(line);
    return files;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool XmllintAccepts(const std::vector<std::string>& paths) {
    std::string command = "xmllint --noout --nonet";
    for (const std::string& path : paths) command += " '" + path + "'";
    command += " 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

TEST(XmlCorpusTest, EveryFileLoadsAndComesBack) {
    const char* outDir = std::getenv("AGENT_XML_OUT");
    ASSERT_NE(outDir, nullptr) << "run through xml_corpus.py";
    const std::vector<std::string> files = CorpusFiles();
    ASSERT_FALSE(files.empty());

    std::vector<std::string> written;      // the indented forms, for xmllint
    std::vector<std::string> writtenFrom;  // the file each was made from
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const auto loaded = LoadString(ReadWhole(path));
        EXPECT_TRUE(loaded.ok) << "stopped at " << loaded.line << ":" << loaded.column;
        if (!loaded.ok) continue;
        const std::string tree = Dump(loaded.document);

        const auto text = LoadString(SaveString(loaded.document, 0));
        EXPECT_TRUE(text.ok);
        EXPECT_EQ(Dump(text.document), tree) << "through the text form";

        const auto binary = LoadString(SaveString(loaded.document, kXmlBinary));
        EXPECT_TRUE(binary.ok);
        EXPECT_EQ(Dump(binary.document), tree) << "through the binary form";

        const std::string indented = SaveString(loaded.document, kXmlSystemFlags);
        EXPECT_TRUE(LoadString(indented).ok) << "indented form";
        const std::string out = std::string(outDir) + "/" + std::to_string(written.size()) + ".xml";
        std::ofstream(out, std::ios::binary) << indented;
        written.push_back(out);
        writtenFrom.push_back(path);
    }

    // xmllint in batches; a failing batch is taken apart to name the files.
    constexpr size_t kBatch = 200;
    for (size_t first = 0; first < written.size(); first += kBatch) {
        const std::vector<std::string> batch(
            written.begin() + static_cast<ptrdiff_t>(first),
            written.begin() + static_cast<ptrdiff_t>(std::min(first + kBatch, written.size())));
        if (XmllintAccepts(batch)) continue;
        for (size_t i = 0; i < batch.size(); ++i)
            EXPECT_TRUE(XmllintAccepts({batch[i]}))
                << "xmllint refuses " << batch[i] << ", written from " << writtenFrom[first + i];
    }
    std::printf("%zu files loaded, written and read back\n", written.size());
}

}  // namespace
