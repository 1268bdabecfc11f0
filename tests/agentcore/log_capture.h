/*
 * Installs itself as the log callback in the library's global settings while it lives and keeps
 * the lines it is handed. The destructor restores the earlier level but clears the callback, so
 * only one capture can be active at a time.
 */
#pragma once

// Captures the agent-core library log of a test at the levels it chooses.

#include <mutex>
#include <string>
#include <vector>

#include "agentcore/library.h"

namespace TestSupport {

class LibraryLogCapture {
  public:
    explicit LibraryLogCapture(int level = Tav::kLogDebug) {
        auto& settings = Tav::Settings();
        savedLevel_ = settings.maxLogLevel;
        settings.maxLogLevel = level;
        settings.logCallback = &LibraryLogCapture::Receive;
        settings.logCallbackData = this;
    }
    ~LibraryLogCapture() {
        auto& settings = Tav::Settings();
        settings.maxLogLevel = savedLevel_;
        settings.logCallback = nullptr;
        settings.logCallbackData = nullptr;
    }
    // The settings hold this object's address; a copy would receive no lines, and its destructor
    // would end the capture.
    LibraryLogCapture(const LibraryLogCapture&) = delete;
    LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

    // Returns a copy made under the lock, so callers can read it while other threads still log.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    std::string All() const {
        std::string all;
        for (const auto& line : Lines()) all += line + "\n";
        return all;
    }

  private:
    static void Receive(const char* line, void* data) {
        auto* self = static_cast<LibraryLogCapture*>(data);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->lines_.push_back(line);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int savedLevel_ = 0;
};

}  // namespace TestSupport
