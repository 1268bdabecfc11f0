#pragma once

// Shared pieces of the HTTP tests: a tracer that records the lines the code traces, and a raw
// easy handle request with the global options applied.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "registration/curl_global_options.h"

namespace HttpTest {

// Installed as the process's tracer for its life; records "<level> <module>: <text>" lines.
class RecordingTracer final : public Logging::Tracer {
  public:
    RecordingTracer() : previous_(Logging::GetTracer()->tracer) {
        Logging::GetTracer()->tracer = this;
    }
    ~RecordingTracer() override { Logging::GetTracer()->tracer = previous_; }
    RecordingTracer(const RecordingTracer&) = delete;
    RecordingTracer& operator=(const RecordingTracer&) = delete;

    void Trace(int level, const char* module, uint16_t, uint16_t, const char* text) override {
        Add(level, module, text);
    }
    void TraceFormatted(int level, const char* module, uint16_t, uint16_t, const char* format,
                        va_list args) override {
        Add(level, module, Format(format, args).c_str());
    }
    void TraceAt(int level, const char* module, const Logging::SourceLocation&, const char* format,
                 va_list args) override {
        Add(level, module, Format(format, args).c_str());
    }

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    // All lines joined by line feeds.
    std::string Text() const {
        std::string text;
        for (const std::string& line : Lines()) text += line + "\n";
        return text;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

  private:
    static std::string Format(const char* format, va_list args) {
        char buffer[8192];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        return buffer;
    }
    void Add(int level, const char* module, const char* text) {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(std::to_string(level) + " " + (module ? module : "-") + ": " +
                         (text ? text : ""));
    }

    Logging::Tracer* previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The outcome of one request made on a new easy handle.
struct RawResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

inline size_t AppendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// GETs url on a new easy handle with the options applied (null: none); exceptions of Apply
// pass through.
inline RawResult RawGet(Http::Curl::GlobalOptions* options, const std::string& url) {
    RawResult result;
    CURL* handle = curl_easy_init();
    if (options) {
        try {
            options->Apply(handle);
        } catch (...) {
            curl_easy_cleanup(handle);
            throw;
        }
    }
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body);
    result.code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(handle);
    return result;
}

}  // namespace HttpTest
