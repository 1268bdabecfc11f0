#pragma once

// The stack walk used by assertion reports and object tracking: one text line per frame of the
// calling thread, handed to a callback.

#include <cstdint>
#include <string>

namespace Common {

// Receives one line per frame; returns false to stop the walk.
using BacktraceCallback = bool (*)(uint32_t frame, const char* line, void* context);

// What to walk and where the lines go.
struct BacktraceRequest {
    int32_t reserved = -1;  // not read by the walk
    uint32_t maxFrames = 0;
    BacktraceCallback callback = nullptr;
    void* context = nullptr;
};

// Walks the calling thread's stack (at most maxFrames frames, this function's own frame first)
// and passes one line per frame to the callback until it answers false. Returns the callback's
// last answer; false when no frame could be taken or there is no callback.
bool PrintBacktrace(const BacktraceRequest& request);

// The line of one frame from the C library's symbol text "module(symbol+offset) rest": module,
// demangled symbol, offset and rest in columns; a text without that form is printed whole
// (padded to 40 characters). At most 4095 characters.
std::string FormatBacktraceLine(const char* symbolText);

}  // namespace Common
