// The injected block read from real bundles: a copy of the built container and a shell-headed
// archive, each with a block appended by dd, and the setup log's lines about it.

#include "setup/injected_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "files/resource_member.h"
#include "core/text_conversion.h"
#include "setup/setup_log.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using TestSupport::ShellOutput;

// Makes text one literal word for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so a'b becomes 'a'\''b'; spaces and dollar signs need nothing more
// within single quotes.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A block of 4096 bytes: the text, zero-filled.
std::string Block(const std::string& text) {
    std::string block = text;
    // resize pads a short text but also cuts a long one, end marker included, so the data handed
    // in has to leave room for both markers.
    block.resize(kInjectedBlockSize, '\0');
    return block;
}

// The bytes after the end marker are there to show that they do not become part of the data.
std::string Filled(const std::string& data) {
    return Block(std::string(kInjectedStartMarker) + data + kInjectedEndMarker + "trailing");
}

// Captures the setup log while it lives.
class LogCapture {
  public:
    // The log writes into an unnamed temporary file, which the system removes once it is closed.
    LogCapture() : stream_(std::tmpfile()) { SetupLog::SetUnbuffered(stream_); }
    ~LogCapture() {
        // The log is given another target before the stream is closed; in the opposite order it
        // would still hold a pointer to a closed FILE.
        SetupLog::SetUnbuffered(nullptr);
        if (stream_) std::fclose(stream_);
    }
    // A copy would close the same stream a second time in its destructor.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const {
        std::string text;
        // The log writes to this same stream, and C requires a repositioning between writing and
        // reading. Starting from the beginning also means that each call returns the whole log so
        // far.
        std::rewind(stream_);
        char buffer[4096];
        size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, stream_)) > 0) text.append(buffer, count);
        return text;
    }

  private:
    FILE* stream_;
};

// gtest builds a new fixture for each test, so each test works in a ScratchDir object of its own.
class InjectedDataTest : public testing::Test {
  protected:
    // A copy of the container with the block appended by dd.
    std::string ContainerBundle(const std::string& name, const std::string& block) const {
        // cp overwrites a file that already has this name, so a loop can reuse one name and still
        // start each round without the block of the round before.
        const std::string bundle = scratch_.Path() + "/" + name;
        ShellOutput("cp " + Quote(AGENTPAYLOAD_PATH) + " " + Quote(bundle));
        Append(bundle, block);
        return bundle;
    }
    void Append(const std::string& bundle, const std::string& block) const {
        const std::string blockFile = scratch_.Write("block.bin", block, 0644);
        // conv=notrunc is needed beside oflag=append: without it dd would empty the bundle on
        // opening it, and only the block would be left.
        ShellOutput("dd if=" + Quote(blockFile) + " of=" + Quote(bundle) +
                    " oflag=append conv=notrunc status=none");
    }

    TestSupport::ScratchDir scratch_{"injected_data"};
};

// Fields are separated by a tilde and counted from 0, and a field that is absent or empty gives an
// empty string: "~~QQ" has QQ at index 2 only. In the "placeholder" case the raw data is still
// returned whole, yet no index gives a value, not even index 1 with its QQ.
TEST_F(InjectedDataTest, BlocksOfContainerCopies) {
    const struct {
        const char* name;
        std::string block;
        std::string data;
        const char* parameters[3];
        // Searched for as a substring, so part of a line is enough.
        const char* logLine;
    } cases[] = {
        {"two parameters", Filled("QQ~d2w9MQ"), "QQ~d2w9MQ", {"QQ", "d2w9MQ", ""},
         "LoadInjectedData: Success"},
        {"placeholder", Filled("incipiens~QQ"), "incipiens~QQ", {"", "", ""},
         "GetInjectedParameter called for index 0, hasData: false"},
        {"short data", Filled("QQ"), "QQ", {"QQ", "", ""}, "hasData: true"},
        {"empty fields", Filled("~~QQ"), "~~QQ", {"", "", "QQ"}, "returning QQ for index 2"},
        {"two end markers: the first ends the data",
         Filled("QQ" + std::string(kInjectedEndMarker) + "~d2w9MQ"), "QQ", {"QQ", "", ""},
         "LoadInjectedData: Success"},
        {"no end marker", Block(std::string(kInjectedStartMarker) + "QQ~d2w9MQ"), "",
         {"", "", ""}, "LoadInjectedData: no data found"},
        {"no start marker", Block("XX" + std::string(kInjectedEndMarker)), "", {"", "", ""},
         "LoadInjectedData: no data found"},
        {"start marker not at the block's start",
         Block(" " + std::string(kInjectedStartMarker) + "QQ" + kInjectedEndMarker), "",
         {"", "", ""}, "LoadInjectedData: no data found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bundle = ContainerBundle("bundle", c.block);
        // Created after the bundle and anew for each case, so the text holds this case's lines
        // only.
        LogCapture log;
        const std::string data = LoadInjectedData(bundle.c_str());
        EXPECT_EQ(data, c.data);
        for (uint32_t index = 0; index < 3; ++index)
            EXPECT_EQ(InjectedParameter(data, index), c.parameters[index]) << index;
        // Read only after the parameter calls, because some of the expected lines, such as
        // "returning QQ for index 2", come from them and not from loading.
        const std::string text = log.Text();
        EXPECT_NE(text.find("LoadInjectedData called with bundle " + bundle), std::string::npos);
        // Expected for blocks without usable markers too: reading the block and finding data in it
        // are separate steps.
        EXPECT_NE(text.find("LoadInjectedData: read data OK, checking for header/footer"),
                  std::string::npos);
        EXPECT_NE(text.find(c.logLine), std::string::npos) << text;
    }
}

// The block lies behind the archive's own end, so both readers have to find the archive although
// the file does not end with it.
TEST_F(InjectedDataTest, ContainerWithBlockStillOpensAsArchive) {
    const std::string bundle = ContainerBundle("bundle", Filled("QQ~d2w9MQ"));
    std::u16string path;
    ASSERT_TRUE(Common::Utf8ToUtf16(path, bundle.c_str()));
    i_dir* archive = OpenResourceArchive(path.c_str());
    ASSERT_NE(archive, nullptr);
    uint32_t length = 0;
    // The caller owns the returned array; unique_ptr releases it with delete[], here after the
    // archive has been closed.
    std::unique_ptr<unsigned char[]> locales(ReadResourceMember(archive, "locales", "en", &length));
    EXPECT_NE(locales, nullptr);
    CloseResourceArchive(archive);
    // The packages are still listed by Info-ZIP, which finds the archive behind the program.
    EXPECT_NE(ShellOutput("unzip -l " + Quote(bundle) + " 2>/dev/null || true").find(".rpm"),
              std::string::npos);
}

TEST_F(InjectedDataTest, ShellHeadedAndExactBlockSizedBundles) {
    const std::string dir = scratch_.Path();
    scratch_.Write("member.txt", "member", 0644);
    // The script's "exit 0" matters: sh reads a script as it goes, and without it would run on
    // into the zip bytes and the block. The doubled backslashes leave the line ends for the
    // shell's printf to make.
    ShellOutput("cd " + Quote(dir) + " && zip -q archive.zip member.txt && " +
                "printf '#!/bin/sh\\necho bundle\\nexit 0\\n' > shell-bundle && " +
                "cat archive.zip >> shell-bundle");
    const std::string shellBundle = dir + "/shell-bundle";
    Append(shellBundle, Filled("aHR0cHM6Ly9yZWcuZXhhbXBsZQ~d2w9MA"));
    const std::string data = LoadInjectedData(shellBundle.c_str());
    EXPECT_EQ(Base64UrlDecode(InjectedParameter(data, 0)), "https://reg.example");
    EXPECT_EQ(Base64UrlDecode(InjectedParameter(data, 1)), "wl=0");
    EXPECT_EQ(ShellOutput("sh " + Quote(shellBundle)), "bundle\n");

    // The file is the block and nothing else, which is the smallest bundle that is accepted; one
    // byte less is refused in UnreadableBundlesGiveNoData.
    const std::string exact = scratch_.Write("exact", Filled("QQ~d2w9MQ"), 0644);
    const std::string exactData = LoadInjectedData(exact.c_str());
    EXPECT_EQ(Base64UrlDecode(InjectedParameter(exactData, 0)), "A");
    EXPECT_EQ(Base64UrlDecode(InjectedParameter(exactData, 1)), "wl=1");
    EXPECT_EQ(InjectedParameter(exactData, 2), "");
    // This index does not fit a signed 32-bit integer and must still give an empty string, like
    // index 2 just past the last field.
    EXPECT_EQ(InjectedParameter(exactData, 4000000000u), "");
}

TEST_F(InjectedDataTest, UnreadableBundlesGiveNoData) {
    // One byte short of a block. Both markers are still inside the 4095 bytes, so the size alone
    // is the reason for refusal.
    const std::string small = scratch_.Write("small", Filled("QQ").substr(0, 4095), 0644);
    // Each failure has its own log line. A directory can be opened for reading but not read, so
    // "/" reaches the read error and not the open error.
    const struct {
        const char* name;
        const char* path;
        const char* logLine;
    } cases[] = {
        {"no bundle", nullptr, "LoadInjectedData: no bundle -> no data"},
        {"missing", "/nonexistent/bundle", "LoadInjectedData: failed to open bundle. Error:\n"},
        {"a directory", "/", "LoadInjectedData: failed to read data. Error:\n"},
        {"under 4096 bytes", small.c_str(), "LoadInjectedData: bundle is too small: 4095 < 4096"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(LoadInjectedData(c.path), "");
        const std::string text = log.Text();
        // A null path is logged as <NULL>; the condition also keeps std::string from being built
        // from a null pointer, which is undefined.
        EXPECT_NE(text.find(c.path ? "LoadInjectedData called with bundle " + std::string(c.path)
                                   : "LoadInjectedData called with bundle <NULL>"),
                  std::string::npos);
        EXPECT_NE(text.find(c.logLine), std::string::npos) << text;
        EXPECT_EQ(text.find("LoadInjectedData: Success"), std::string::npos);
    }
}

// The bundle path and the loaded data are kept for the life of the process, so each scenario runs
// in a child of its own and leaves the other tests unaffected.
TEST_F(InjectedDataTest, DataIsLoadedOnceFromTheKeptBundle) {
    const std::string bundle = ContainerBundle("bundle", Filled("QQ~d2w9MQ"));
    TestSupport::ExpectCleanChild([&] {
        SetInjectedDataBundle(bundle.c_str());
        EXPECT_EQ(GetInjectedParameter(1), "d2w9MQ");
        // Later changes of the file or of the kept path are not seen.
        Append(bundle, Filled("UUQ~UUQ"));
        SetInjectedDataBundle(nullptr);
        EXPECT_EQ(GetInjectedParameter(0), "QQ");
        EXPECT_EQ(GetInjectedParameter(2), "");
    });
    // A fresh child in which no bundle was set: there is no data, and asking for a parameter is
    // still allowed.
    TestSupport::ExpectCleanChild([] { EXPECT_EQ(GetInjectedParameter(0), ""); });
}

// Padding may be missing and white space is skipped, but a character outside the URL-safe
// alphabet, such as a dot, plus or slash, empties the whole result. "QQ" is 010000 010000: the
// first eight bits are 0x41, "A", and the four left over are dropped. A lone "Q" has six bits, too
// few for a byte. "-_-_" is 62, 63, 62, 63, which packs into fb ff bf.
TEST(Base64UrlDecodeTest, LenientUrlSafeDecoding) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},        {"QQ", "A"},      {"QQ=", "A"},   {"QQ==", ""},
        {"Q", ""},       {"QUJD", "ABC"},  {"Q.Q", ""},    {"d2w9MQ", "wl=1"},
        {"-_-_", "\xfb\xff\xbf"},          {"+/+/", ""},   {"QU JD\n", "ABC"},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64UrlDecode(c.text), c.bytes) << c.text;
}

}  // namespace
