#pragma once

// ICU's default locale for one scope, as a user's LANG sets it (the machine needs no locale
// installed for that), and the earlier one back afterwards.

#include <unicode/uloc.h>

#include <string>

namespace TestSupport {

class DefaultLocale {
  public:
    explicit DefaultLocale(const char* name) : previous_(uloc_getDefault()) { Set(name); }
    ~DefaultLocale() { Set(previous_.c_str()); }
    DefaultLocale(const DefaultLocale&) = delete;
    DefaultLocale& operator=(const DefaultLocale&) = delete;

  private:
    static void Set(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault(name, &status);
    }

    std::string previous_;
};

}  // namespace TestSupport
