#pragma once

// Listings the kernel hands out a page at a time, such as /proc/locks: a change another
// process makes between two pages shifts the rest of the list, so one line can come twice or
// not at all. Two reads in a row that agree are taken as the listing.

#include <utility>

namespace TestSupport {

// What read() gave twice in a row, or its last result after `attempts` reads.
template <typename Read>
auto AgreeingRead(Read read, int attempts = 100) -> decltype(read()) {
    auto last = read();
    for (int i = 1; i < attempts; ++i) {
        auto again = read();
        if (again == last) break;
        last = std::move(again);
    }
    return last;
}

}  // namespace TestSupport
