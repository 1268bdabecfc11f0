/*
 * Runs one jsoncpp parse and folds a Json::Exception thrown by it into the same false-plus-message
 * result as a syntax error, giving callers one failure path.
 */
#include "registry/json_text.h"

#include <memory>

namespace Common {

bool ParseJsonText(const Json::CharReaderBuilder& builder, std::string_view text,
                   Json::Value& root, std::string& errors) {
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const Json::Exception& error) {
        errors = error.what();
        return false;
    }
}

}  // namespace Common
