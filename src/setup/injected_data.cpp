/*
 * Reads parameters from a fixed-size block at the tail of a bundle file and decodes their text
 * form. SetInjectedDataBundle stores the path under a lock; the first GetInjectedParameter copies
 * it, has LoadInjectedData cut out the bytes between the two markers, and keeps that result for
 * the process. InjectedParameter then picks one field per request. Because the load happens once,
 * the path has to be set before the first request.
 */
#include "setup/injected_data.h"

#include <memory>
#include <mutex>

#include "core/base64.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text_conversion.h"
#include "files/file.h"
#include "files/file_name_codepage.h"
#include "files/whole_file.h"
#include "setup/setup_log.h"

namespace {

std::mutex g_bundleLock;
std::string g_bundle;
bool g_hasBundle = false;

// The error's text for the log, in UTF-8.
std::string ErrorText(const Common::Error& error) {
    std::string text;
    const std::u16string wide = Common::ErrorToText(error);
    Common::Utf16ToUtf8(text, wide.c_str(), wide.size());
    return text;
}

}  // namespace

// The flag is kept apart from the path so that an empty path stays different from null: "" is
// still tried as a file, null skips the load.
void SetInjectedDataBundle(const char* path) {
    std::lock_guard<std::mutex> guard(g_bundleLock);
    g_hasBundle = path != nullptr;
    g_bundle = path != nullptr ? path : "";
}

std::string LoadInjectedData(const char* bundlePath) {
    SetupLog::Info("LoadInjectedData called with bundle %s",
                   bundlePath != nullptr ? bundlePath : "<NULL>");
    if (bundlePath == nullptr) {
        SetupLog::Info("LoadInjectedData: no bundle -> no data");
        return {};
    }
    // The unique_ptr releases the file on every early return below.
    std::unique_ptr<ri_file> bundle;
    try {
        std::u16string fullPath;
        bundle = FileUtils::OpenFileI(PathFromSystemBytes(bundlePath), fullPath, 1);
    } catch (const Common::Error& error) {
        SetupLog::Info("LoadInjectedData: failed to open bundle. Error:\n%s",
                       ErrorText(error).c_str());
        return {};
    }
    const int64_t size = bundle->Size();
    // The size is checked before the seek, since going back 4096 bytes in a shorter file would
    // land before its start.
    if (bundle->Bad() || size < kInjectedBlockSize) {
        SetupLog::Info("LoadInjectedData: bundle is too small: %u < %u",
                       static_cast<unsigned>(size), kInjectedBlockSize);
        return {};
    }
    std::string block(kInjectedBlockSize, '\0');
    bundle->SeekEnd(-static_cast<int64_t>(kInjectedBlockSize));
    // The read is skipped after a failed seek, so the one check below covers both steps.
    if (!bundle->Bad()) Read(*bundle, block.data(), block.size());
    if (bundle->Bad()) {
        SetupLog::Info("LoadInjectedData: failed to read data. Error:\n%s",
                       ErrorText(bundle->LastError()).c_str());
        return {};
    }
    SetupLog::Info("LoadInjectedData: read data OK, checking for header/footer");
    const std::string start(kInjectedStartMarker);
    const size_t end = block.find(kInjectedEndMarker);
    // Found from the block's start; it cannot overlap the start marker, which lacks "VELT".
    if (block.compare(0, start.size(), start) != 0 || end == std::string::npos) {
        SetupLog::Info("LoadInjectedData: no data found");
        return {};
    }
    SetupLog::Info("LoadInjectedData: Success");
    // With the 16-byte start marker and the end marker found at 20, this returns the 4 bytes from
    // 16 to 19.
    return block.substr(start.size(), end - start.size());
}

std::string InjectedParameter(const std::string& data, uint32_t index) {
    const std::string placeholder(kInjectedPlaceholder);
    const bool hasData = !data.empty() && data.compare(0, placeholder.size(), placeholder) != 0;
    SetupLog::Info("GetInjectedParameter called for index %u, hasData: %s", index,
                   hasData ? "true" : "false");
    if (!hasData) return {};
    std::string result;
    uint64_t field = 0;
    // For "a~b~c" and index 1, the first "~" raises field to 1, "b" is collected, and the second
    // "~" raises it to 2 and ends the loop. Index 5 never matches and gives an empty text.
    for (const char byte : data) {
        if (byte == '~') {
            if (++field > index) break;
        } else if (field == index) {
            result += byte;
        }
    }
    SetupLog::Info("GetInjectedParameter returning %s for index %u", result.c_str(), index);
    return result;
}

std::string GetInjectedParameter(uint32_t index) {
    // A failed load is kept too, as empty data, and is not tried again.
    static const std::string data = [] {
        std::string bundle;
        bool hasBundle = false;
        {
            // The lock covers only the copy, so no file is read while it is held.
            std::lock_guard<std::mutex> guard(g_bundleLock);
            bundle = g_bundle;
            hasBundle = g_hasBundle;
        }
        return LoadInjectedData(hasBundle ? bundle.c_str() : nullptr);
    }();
    return InjectedParameter(data, index);
}

std::string Base64UrlDecode(const std::string& text) {
    if (text.empty()) return {};
    // This is an upper bound for the decoded size: 4 characters reserve 4 bytes for at most 3. The
    // resize below trims it to what was written.
    std::string out((3 * text.size() + 6) / 4, '\0');
    auto* begin = reinterpret_cast<uint8_t*>(out.data());
    const uint8_t* end = Common::Base64DecodeWithTable(begin, text.data(), text.data() + text.size(),
                                                       Common::kBase64UrlDecodeTable.data(), false);
    if (end == nullptr) return {};
    out.resize(static_cast<size_t>(end - begin));
    return out;
}
