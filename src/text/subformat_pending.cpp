// Stand-ins for the kinds and services of the date, size, time-span and error formats (see
// text/subformat.h) while those formats are not part of the library: no subformat, so their
// kinds stay unknown, and no size text is read. The component that defines one of these
// functions removes its stand-in from this file.

#include "text/subformat.h"

namespace Processor {

std::unique_ptr<SubformatBase> CreateDateSubformat(int32_t) {
    return nullptr;
}

std::unique_ptr<SubformatBase> CreateSizeSubformat() {
    return nullptr;
}

std::unique_ptr<SubformatBase> CreateTimeSpanSubformat() {
    return nullptr;
}

std::unique_ptr<SubformatBase> CreateErrorSubformat() {
    return nullptr;
}

double ParseSizeText(const icu::UnicodeString&, int32_t* consumed) {
    if (consumed != nullptr) *consumed = 0;
    return 0;
}

}  // namespace Processor
