#pragma once

// Collects the assertion reports made while it lives, through the assertion handler's event
// callback (so the default mode, which passes reports to the event sink, must be in force).

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/assertion.h"

namespace TestSupport {

class AssertReports {
  public:
    AssertReports() {
        Texts().clear();
        Common::SetAssertEventCallback(Collect);
    }
    ~AssertReports() { Common::SetAssertEventCallback(nullptr); }
    AssertReports(const AssertReports&) = delete;
    AssertReports& operator=(const AssertReports&) = delete;

    // Every "Assertion failed: ..." text reported so far, in order.
    const std::vector<std::string>& Reports() const { return Texts(); }
    // How many reports were made.
    size_t Total() const { return Texts().size(); }
    // How many reports name the condition.
    size_t Count(const char* condition) const {
        size_t n = 0;
        for (const std::string& r : Texts()) n += Names(r, condition);
        return n;
    }
    // True when exactly the given conditions were reported, in order.
    bool Are(std::initializer_list<const char*> conditions) const {
        if (Texts().size() != conditions.size()) return false;
        size_t i = 0;
        for (const char* condition : conditions)
            if (!Names(Texts()[i++], condition)) return false;
        return true;
    }

  private:
    static std::vector<std::string>& Texts() {
        static std::vector<std::string> texts;
        return texts;
    }
    static bool Names(const std::string& report, const char* condition) {
        return report.rfind(std::string("Assertion failed: ") + condition + ",", 0) == 0;
    }
    static void Collect(int, unsigned, unsigned, const char* text) {
        if (std::strncmp(text, "Assertion failed: ", 18) == 0) Texts().emplace_back(text);
    }
};

}  // namespace TestSupport
