// Any reply body given to the log masking of the device flow: a JSON body comes out as JSON in
// which every secret member, at any depth, reads "***" and no secret value is left in any text;
// any other body comes out as its length only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "registration/register_helper_oauth2.h"
#include "registration/server_api.h"

namespace {

// The texts of the value (names and strings), the secret member values apart.
void Collect(const Json::Value& value, std::vector<std::string>& secrets,
             std::vector<std::string>& texts) {
    if (value.isString()) texts.push_back(value.asString());
    if (value.isArray())
        for (const Json::Value& element : value) Collect(element, secrets, texts);
    if (!value.isObject()) return;
    for (const std::string& name : value.getMemberNames()) {
        texts.push_back(name);
        const Json::Value& member = value[name];
        if (!IsSecretReplyMember(name)) {
            Collect(member, secrets, texts);
            continue;
        }
        // Everything below a secret member is secret.
        std::vector<std::string> inner;
        Collect(member, inner, inner);
        secrets.insert(secrets.end(), inner.begin(), inner.end());
    }
}

bool AnyHolds(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos) return true;
    return false;
}

void CheckMasked(const Json::Value& value) {
    if (value.isArray())
        for (const Json::Value& element : value) CheckMasked(element);
    if (!value.isObject()) return;
    for (const std::string& name : value.getMemberNames()) {
        if (IsSecretReplyMember(name)) {
            if (!value[name].isString() || value[name].asString() != "***") __builtin_trap();
        } else {
            CheckMasked(value[name]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string masked = MaskServerReply(body);
    const Json::Value input = ParseJsonOrNull(body);
    if (input.isNull()) {
        if (masked != "(" + std::to_string(size) + " bytes, not JSON)") __builtin_trap();
        return 0;
    }
    const Json::Value output = ParseJsonOrNull(masked);
    if (output.isNull()) __builtin_trap();
    CheckMasked(output);
    // Malformed UTF-8 comes back re-encoded (U+FFFD), so its bytes cannot be compared; the
    // conversion stops at a null byte, so a body holding one is not compared either.
    std::u16string wide;
    if (body.find('\0') != std::string::npos ||
        !Common::Utf8ToUtf16(wide, body.data(), body.size()))
        return 0;
    std::vector<std::string> secrets, inputTexts, outputSecrets, outputTexts;
    Collect(input, secrets, inputTexts);
    Collect(output, outputSecrets, outputTexts);
    // A secret may only show where the body has the same text in a member that is no secret,
    // or as a part of the mask itself ("*" and "**" are in every "***").
    const std::string mask = "***";
    for (const std::string& secret : secrets)
        if (!secret.empty() && mask.find(secret) == std::string::npos &&
            AnyHolds(outputTexts, secret) && !AnyHolds(inputTexts, secret))
            __builtin_trap();
    return 0;
}
