#pragma once

// The setup log of a test, in an anonymous temporary file: made the process's setup log while
// the object lives (so only in a child process: the log is process-wide).

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "setup/setup_log.h"

namespace SetupTest {

class LogCapture {
  public:
    explicit LogCapture(int level = SetupLog::kInfo) : file_(std::tmpfile()) {
        SetupLog::SetLevel(level);
        SetupLog::SetUnbuffered(file_);
    }
    ~LogCapture() {
        SetupLog::SetUnbuffered(nullptr);
        if (file_) std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far, as it stands in the file.
    std::string Text() const {
        std::string text;
        std::fflush(file_);
        std::FILE* reader =
            std::fopen(("/proc/self/fd/" + std::to_string(fileno(file_))).c_str(), "r");
        if (!reader) return text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, reader)) > 0) text.append(buffer, n);
        std::fclose(reader);
        return text;
    }
    // The messages of the timestamped lines, each without its time stamp and colon; a line
    // without a stamp (raw bytes, a message's own line ends) is kept whole.
    std::vector<std::string> Messages() const {
        static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}:)");
        std::vector<std::string> lines;
        const std::string text = Text();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            std::smatch m;
            if (std::regex_search(line, m, stamp)) line = m.suffix();
            lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }

    std::FILE* File() const { return file_; }

  private:
    std::FILE* file_;
};

}  // namespace SetupTest
