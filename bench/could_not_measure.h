#pragma once

// The end of a benchmark that has no figure to show: it says why on standard error and the run
// ends with status 1, so no ratio is printed from a step that did not happen.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/text_conversion.h"

inline int CouldNotMeasure(const char* what) {
    std::fflush(stdout);
    std::fprintf(stderr, "could not measure: %s\n", what);
    return 1;
}

// Runs a benchmark's body and returns its status. Whatever it throws ends the run as
// CouldNotMeasure after the body's servers and scratch directories have gone with its scope,
// and the figures it printed before stay printed.
template <typename Body>
int MeasureOrSay(Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return CouldNotMeasure(e.what());
    } catch (const Common::Error& e) {
        return CouldNotMeasure(Common::ConvertToUtf8(e.Text()).c_str());
    } catch (...) {
        return CouldNotMeasure("a step raised an error");
    }
}

// A run's scratch directory, removed with everything in it however the run ends.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};
