#pragma once

// Break iterators of the Processor library: line and word boundaries from ICU, and the path
// iterator, whose boundaries are the "/" separators of a path and its end.

#include <cstdint>
#include <memory>

#include "text/string.h"

namespace Processor {

class BreakIterator {
  public:
    virtual ~BreakIterator();
    // Moves to the previous boundary and returns it (-1 when there is none).
    virtual int32_t Previous() = 0;
    // Moves to the next boundary and returns it (-1, or past the end for the path iterator,
    // when there is none).
    virtual int32_t Next() = 0;
    // True while the current position is a boundary of the text.
    virtual bool IsValid() const = 0;
    // Starts over on a copy of text at position 0.
    virtual void SetText(const icu::UnicodeString& text) = 0;
    // The current position (a UTF-16 index).
    virtual int32_t Current() const = 0;
};

// Type 0: ICU line breaks for the default locale; 1: ICU word breaks for the default locale;
// 2: the path iterator (which cannot go back: Previous is reported and does nothing). Null for
// other types or when ICU cannot make the iterator.
std::unique_ptr<BreakIterator> CreateBreakIterator(int32_t type);

}  // namespace Processor
