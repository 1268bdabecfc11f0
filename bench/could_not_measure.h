#pragma once

// The end of a benchmark that has no figure to show: it says why on standard error and the run
// ends with status 1, so no ratio is printed from a step that did not happen.

#include <cstdio>

inline int CouldNotMeasure(const char* what) {
    std::fprintf(stderr, "could not measure: %s\n", what);
    return 1;
}
