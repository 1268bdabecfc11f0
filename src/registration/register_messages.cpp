/*
 * Fills message patterns and hands back finished text, UTF-8 except for the one helper returning
 * UTF-16. Text-and-number patterns go through plain placeholder substitution, whereas catalogue
 * patterns with a list of arguments go through the full formatter. The functions keep no state
 * between calls.
 */
#include "registration/register_messages.h"

#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "text/text_format.h"

std::string SubstituteTextAndNumber(const std::string& pattern, const std::string& text,
                                    uint32_t number) {
    return Common::SubstitutePlaceholders(pattern, {text, std::to_string(number)});
}

std::string SubstituteWideTextAndNumber(const std::string& pattern, const char16_t* text,
                                        uint64_t number) {
    std::string narrow;
    // A null text skips the conversion, so narrow stays empty and "{0}" is replaced by nothing.
    if (text) Common::Utf16ToUtf8(narrow, text);
    return Common::SubstitutePlaceholders(pattern, {narrow, std::to_string(number)});
}

std::u16string NumberToWideText(uint32_t number) {
    return Common::ConvertFromUtf8(std::to_string(number));
}

std::string CatalogueText(Common::MessageId id) {
    return Common::ConvertToUtf8(Common::GetMessageText(id));
}

std::string FormatCatalogueMessage(Common::MessageId id,
                                   const std::vector<std::u16string>& arguments) {
    // Format takes a pointer and a count, so the wrapped arguments need an array that lives until
    // it returns.
    std::vector<TextFormat::Argument> values(arguments.begin(), arguments.end());
    const std::unique_ptr<TextFormat::MessageFormat> format = TextFormat::CreateMessageFormat();
    return Common::ConvertToUtf8(format->Format(Common::GetMessageText(id), values.data(),
                                                static_cast<int32_t>(values.size())));
}
