/*
 * Turns a UTF-16 password into the JSON text of a service request, leaving quoting and escaping to
 * the JSON library.
 */
#include "setup/enhanced_security.h"

#include <json/json.h>

#include "core/text_conversion.h"

namespace EnhancedSecurity {

std::string PasswordRequestBody(const std::u16string& password) {
    Json::Value body(Json::objectValue);
    body["password"] = Common::ConvertToUtf8(password);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    return Json::writeString(builder, body);
}

}  // namespace EnhancedSecurity
