// The console link tool's operations against the recording stand-in (tests/fakes/recording_tool)
// installed as "VADWebConsoleLink" in the product directory, and a recording "sudo" first on
// PATH: the whole program runs in the sandbox. Each case runs in a child, for its setup log and
// environment.
#include "flow/web_console_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "flow/feature_availability.h"
#include "setup/install_paths.h"
#include "setup/log_capture.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

#ifndef AGENT_FAKES_DIR
#error "AGENT_FAKES_DIR must name tests/fakes"
#endif

namespace {

namespace fs = std::filesystem;
using TestSupport::ChildOptions;
using TestSupport::ExpectCleanChild;

// A file that does not exist reads as an empty string, so Calls() is empty until the tool has been
// run. The sudo case polls on that.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits at line ends without adding an empty entry for a closing one: "a\nb\n" and "a\nb" both
// give a and b. An empty line in the middle is kept as an empty string.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

size_t CountStarting(const std::vector<std::string>& lines, const std::string& start) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(start, 0) == 0; }));
}

class WebConsoleLinkTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("AGENT_IN_SANDBOX"), "1")
            << "writes /usr/lib: run it in the sandbox";
        // The path comes from the function the program itself uses, so the recording tool is put
        // exactly where the code under test will look.
        tool_ = GetWebConsoleLinkTool();
        fs::create_directories(fs::path(tool_).parent_path());
        fs::copy_file(std::string(AGENT_FAKES_DIR) + "/recording_tool", tool_,
                      fs::copy_options::overwrite_existing);
        fs::create_directories(bin_.Path());
        // The same recording tool under another name. It records the name it was called by, so a
        // line in the log begins with either "sudo" or "VADWebConsoleLink" and shows which of the
        // two was started first.
        fs::create_symlink(std::string(AGENT_FAKES_DIR) + "/recording_tool", bin_.Path() + "/sudo");
        // Given to the children alone; the environment of the test process stays as it is. The
        // scratch directory has to come before the old PATH, or the system's own sudo would be
        // found first.
        options_.env = {{"FAKE_TOOL_DIR", calls_.Path()},
                        {"PATH", bin_.Path() + ":" + std::getenv("PATH")}};
    }
    void TearDown() override { fs::remove(tool_); }

    // What the stand-in does on each call: a bash fragment with its arguments.
    void Answer(const std::string& fragment) const {
        std::ofstream(calls_.Path() + "/VADWebConsoleLink.answer") << fragment;
    }
    std::vector<std::string> Calls() const { return Lines(ReadText(calls_.Path() + "/calls.log")); }

    // Polls as the final screen does until a link comes, for at most ten seconds.
    static std::string PollForLink(WebConsoleLinkHelper& helper) {
        // 200 tries with 50 ms between them make up the ten seconds. An empty answer covers both
        // "still running" and "nothing to wait for", so an empty result after the loop just says
        // that no link came.
        for (int i = 0; i < 200; ++i) {
            std::string link = WaitShowConsoleUrl(helper);
            if (!link.empty()) return link;
            ::usleep(50000);
        }
        return std::string();
    }

    std::string tool_;
    TestSupport::ScratchDir calls_;
    TestSupport::ScratchDir bin_;
    ChildOptions options_;
};

TEST_F(WebConsoleLinkTest, TheFirstLineComesWithItsLineEndOnce) {
    Answer(R"([[ $1 == show_url ]] && printf 'https://console.example/agent\nsecond line\n')");
    ExpectCleanChild(
        [&] {
            SetupTest::LogCapture log;
            WebConsoleLinkHelper helper;
            StartShowConsoleUrl(helper);
            EXPECT_GT(helper.pid, 0);
            EXPECT_EQ(PollForLink(helper), "https://console.example/agent\n");
            // Handing out the link also ends the helper: both fields go back to -1. The next poll
            // therefore returns nothing and starts no new process, which the single recorded call
            // confirms after the child has ended.
            EXPECT_EQ(helper.pid, -1);
            EXPECT_EQ(helper.outputFd, -1);
            EXPECT_EQ(WaitShowConsoleUrl(helper), "");
            const auto messages = log.Messages();
            EXPECT_EQ(CountStarting(messages, "Running WC link helper <'" + tool_ +
                                                  "' show_url 2>/dev/null> pid="),
                      1u);
            EXPECT_EQ(CountStarting(messages,
                                    "WC link helper returned success, link=<https://"
                                    "console.example/agent"),
                      1u);
            // Stopping a helper that has already finished must be harmless.
            StopShowConsoleUrl(helper);
        },
        options_);
    EXPECT_EQ(Calls(), std::vector<std::string>{"VADWebConsoleLink show_url"});
}

TEST_F(WebConsoleLinkTest, AFailingHelperIsStartedAgain) {
    // Exit 2 on the first call, a link on the second.
    Answer(
        "[[ $1 == show_url ]] || exit 0\n"
        "if [[ ! -e $dir/failed ]]; then touch \"$dir/failed\"; exit 2; fi\n"
        "echo https://console.example/second\n");
    ExpectCleanChild(
        [&] {
            SetupTest::LogCapture log;
            WebConsoleLinkHelper helper;
            // The test starts the helper once, so the second start has to come from polling. The
            // file "failed" in the tool's directory separates the calls: the first creates it and
            // exits 2, the second finds it and prints the link.
            StartShowConsoleUrl(helper);
            EXPECT_EQ(PollForLink(helper), "https://console.example/second\n");
            const auto messages = log.Messages();
            EXPECT_EQ(CountStarting(messages, "Running WC link helper <"), 2u);
            EXPECT_EQ(CountStarting(messages, "WC link helper "), 3u);  // two ends and the link
        },
        options_);
    EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(WebConsoleLinkTest, StopWaitsForARunningHelper) {
    Answer(R"(sleep 1; touch "$dir/ended")");
    ExpectCleanChild(
        [&] {
            WebConsoleLinkHelper helper;
            StartShowConsoleUrl(helper);
            // The tool sleeps for a second, so this poll finds it running and has to return at
            // once with nothing.
            EXPECT_EQ(WaitShowConsoleUrl(helper), "");
            StopShowConsoleUrl(helper);
            // The tool creates this file after its sleep, as its last step. If Stop killed the
            // helper or returned early, the file would not be there yet.
            EXPECT_TRUE(fs::exists(calls_.Path() + "/ended"));
            EXPECT_EQ(helper.pid, -1);
            EXPECT_EQ(helper.outputFd, -1);
            EXPECT_EQ(WaitShowConsoleUrl(helper), "");
        },
        options_);
}

TEST_F(WebConsoleLinkTest, AnAddressIsSavedLiterally) {
    // Holds a command substitution in both spellings and both kinds of quote. If the address
    // reached a shell without proper quoting, files named x or y would appear or the recorded
    // argument would differ.
    const std::string address = "https://console.example/$(touch x)`touch y`'\"";
    ExpectCleanChild(
        [&] {
            SetupTest::LogCapture log;
            // The two touch commands name relative paths, so the child works in the directory that
            // is searched for x and y afterwards.
            ASSERT_EQ(::chdir(calls_.Path().c_str()), 0);
            SaveConsoleUrl(address);
            const std::string text = log.Text();
            EXPECT_NE(text.find(" Result: 0\n Output: \n"), std::string::npos) << text;
            EXPECT_NE(text.find("Cmd: '" + tool_ + "' save_url "), std::string::npos) << text;
        },
        options_);
    EXPECT_EQ(Calls(), std::vector<std::string>{"VADWebConsoleLink save_url " + address});
    EXPECT_FALSE(fs::exists(calls_.Path() + "/x"));
    EXPECT_FALSE(fs::exists(calls_.Path() + "/y"));
}

TEST_F(WebConsoleLinkTest, TheLocalAddressIsNotStoredInThisEdition) {
    Answer("[[ $1 == show_url ]] && echo link");
    ExpectCleanChild(
        [&] {
            const InstallContext context(ProductInfo{}, {}, GetProductInfo(), false);
            // With no port and with a port the result is the same: the helper is started with
            // show_url, and no save_url call is recorded.
            for (const unsigned port : {0u, 9877u}) {
                WebConsoleLinkHelper helper;
                MakeLocalConsoleUrl(helper, context, port);
                EXPECT_EQ(PollForLink(helper), "link\n");
            }
        },
        options_);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"VADWebConsoleLink show_url",
                                                 "VADWebConsoleLink show_url"}));
}

TEST_F(WebConsoleLinkTest, TheDesktopUserRunsTheToolThroughSudo) {
    {
        // Gives id 1000 an account, while 4242 is left without one. The cases below differ in
        // exactly that.
        std::ofstream passwd("/etc/passwd", std::ios::app);
        passwd << "desktop:x:1000:1000::/home/desktop:/bin/sh\n";
    }
    struct Case {
        const char* name;
        std::optional<std::string> sudoUid;
        std::string call;
    };
    // sudo reads "#1000" as a numeric user id. The other two cases start the tool directly; the
    // blank at the end of the expected line is there because the tool gets no arguments.
    const std::vector<Case> cases = {
        {"sudo user with an account", "1000", "sudo -u #1000 " + tool_},
        {"root itself", std::nullopt, "VADWebConsoleLink "},
        {"an id without an account", "4242", "VADWebConsoleLink "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the wait below would end at once on the line left by the previous case.
        fs::remove(calls_.Path() + "/calls.log");
        // A fresh copy for each case, so that SUDO_UID entries do not pile up in the shared
        // options.
        ChildOptions options = options_;
        options.env.emplace_back("SUDO_UID", c.sudoUid);
        ExpectCleanChild([] { RunAsDesktopUser(); }, options);
        // Not waited for: the call shows up in its own time.
        for (int i = 0; i < 200 && Calls().empty(); ++i) ::usleep(50000);
        EXPECT_EQ(Calls(), std::vector<std::string>{c.call});
    }
}

}  // namespace
