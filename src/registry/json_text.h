#pragma once

// jsoncpp's parse with the one failure it does not report: text nested deeper than the reader's
// limit makes it throw instead of returning false.

#include <json/reader.h>
#include <json/value.h>

#include <string>
#include <string_view>

namespace Common {

// Parses text with a reader of builder's settings. False, with the reader's messages in errors,
// for text that is not JSON, nesting beyond the reader's limit included.
bool ParseJsonText(const Json::CharReaderBuilder& builder, std::string_view text,
                   Json::Value& root, std::string& errors);

}  // namespace Common
