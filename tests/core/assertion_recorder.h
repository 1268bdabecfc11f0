#pragma once

// Records the reports of the assertion handler (through its event sink) for the tests of code
// that reports failures that way.

#include <mutex>
#include <string>
#include <vector>

#include "core/assertion.h"

namespace TestSupport {

class AssertionRecorder {
  public:
    AssertionRecorder() {
        {
            std::lock_guard<std::mutex> lock(Lock());
            Reports().clear();
        }
        Common::SetAssertEventCallback(&Record);
    }
    ~AssertionRecorder() { Common::SetAssertEventCallback(nullptr); }
    AssertionRecorder(const AssertionRecorder&) = delete;
    AssertionRecorder& operator=(const AssertionRecorder&) = delete;

    // The report texts so far.
    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> lock(Lock());
        return Reports();
    }
    // How many reports so far contain `part`.
    size_t Count(const std::string& part) const {
        size_t n = 0;
        for (const std::string& text : Texts())
            if (text.find(part) != std::string::npos) ++n;
        return n;
    }

  private:
    static std::mutex& Lock() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Reports() {
        static std::vector<std::string> reports;
        return reports;
    }
    static void Record(int, unsigned, unsigned, const char* text) {
        std::lock_guard<std::mutex> lock(Lock());
        Reports().push_back(text != nullptr ? text : "");
    }
};

}  // namespace TestSupport
