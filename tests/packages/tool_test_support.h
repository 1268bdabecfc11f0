#pragma once

// Helpers of the tests of the APT and YUM packages and methods: a progress observer that
// records its reports, child options that put tests/fakes first on PATH, and file helpers.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/text_conversion.h"
#include "setup/progress.h"
#include "text/string.h"
#include "support/run_in_child.h"

#ifndef FAKES_DIR
#error FAKES_DIR must name tests/fakes
#endif

namespace ToolTest {

// Every report as "done/total".
class RecordingProgress : public rpmProgress {
  public:
    void StartPackage(uint64_t, const char*, const char*) override {}
    void ReportProgress(uint64_t done, uint64_t total) override {
        reports.push_back(std::to_string(done) + "/" + std::to_string(total));
    }
    std::vector<std::string> reports;
};

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Child options with the fakes first on PATH and the extra variables.
inline TestSupport::ChildOptions WithFakes(Environment variables = {}) {
    TestSupport::ChildOptions options;
    options.env = std::move(variables);
    options.env.emplace_back("PATH", std::string(FAKES_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin");
    return options;
}

// The property text narrowed byte by byte, as the packages hold it.
inline std::string Narrow(const Processor::String& text) {
    return Common::NarrowBytes(
        std::u16string(text.getBuffer(), static_cast<size_t>(text.length())));
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// True when some message of the log contains the text.
inline bool Logged(const std::vector<std::string>& messages, const std::string& text) {
    for (const std::string& message : messages)
        if (message.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace ToolTest
