#pragma once

// Helpers of the TextFormat tests: the English default locale of text_test_support.h for every
// test program that includes this, UTF-8 views of UTF-16 results, arguments of each
// alternative, an error record with parameters, and a catalogue whose plural rule has three
// forms.

#include <cstring>
#include <string>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/text_conversion.h"
#include "text/format_argument.h"
#include "text_test_support.h"

namespace TextFormatTest {

inline std::string Utf8(const std::u16string& text) {
    std::string out;
    Common::Utf16ToUtf8(out, text.c_str(), text.size());
    return out;
}

inline TextFormat::Argument Str(const std::u16string& text) {
    return TextFormat::Argument(std::in_place_index<TextFormat::ARG_STRING>, text);
}
inline TextFormat::Argument I64(int64_t value) {
    return TextFormat::Argument(std::in_place_index<TextFormat::ARG_INT64>, value);
}
inline TextFormat::Argument U64(uint64_t value) {
    return TextFormat::Argument(std::in_place_index<TextFormat::ARG_UINT64>, value);
}
inline TextFormat::Argument Dbl(double value) {
    return TextFormat::Argument(std::in_place_index<TextFormat::ARG_DOUBLE>, value);
}

// A record kind with the parameters "code" (the number 13) and "$module".
inline uint64_t CodeParam(const Common::ErrorRecord*, const char* name) {
    return std::strcmp(name, "code") == 0 ? 13 : 0;
}
inline const char* CodeAndModuleNames(const Common::ErrorRecord*) {
    return "code,$module";
}
inline const Common::ErrorKind kCodeKind = {Common::ErrorKind::PlainFree,
                                            Common::ErrorKind::PlainClone,
                                            Common::ErrorKind::WideText,
                                            CodeParam,
                                            Common::ErrorKind::ModuleParam,
                                            Common::ErrorKind::NoWideParam,
                                            CodeAndModuleNames};

// An error of kCodeKind with a text and a location.
inline Common::Error MakeCodeError(uint32_t code, const char16_t* text, const char* function,
                                   const char* file, uint32_t line, uint64_t site = 0x1234) {
    const size_t bytes = Common::InlineTextBytes(text);
    Common::ErrorRecord* record =
        Common::AllocateErrorRecord(sizeof(Common::ErrorRecord) + bytes, code, &kCodeKind,
                                    Common::ErrorLocation{site, file, function, line});
    record->text = Common::PlaceErrorText(record, text, sizeof(Common::ErrorRecord), bytes);
    return Common::Error::FromRecord(record);
}

// Makes the current catalogue a copy of the built-in one whose plural rule is the three-form
// one (message 2854 "0"). For a child process: the catalogue stays loaded.
inline void UseThreeFormPluralRule() {
    static std::string block;
    const Common::CatalogueBlock builtin = Common::CurrentCatalogueBlock();
    block.assign(reinterpret_cast<const char*>(builtin.start), builtin.size);
    const uint32_t entry = Common::Msg::PluralRuleSwitch.entryOffset;
    const uint32_t text = static_cast<uint32_t>(block.size());
    block += std::string("0\0", 2);
    auto put = [](std::string& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(block, entry, text - entry);
    put(block, 0, static_cast<uint32_t>(block.size()));
    Common::SetCatalogueMemberReader([](const char*, uint32_t* length) {
        auto* copy = new unsigned char[block.size()];
        std::memcpy(copy, block.data(), block.size());
        *length = static_cast<uint32_t>(block.size());
        return copy;
    });
    Common::LoadMessageCatalogue();
}

}  // namespace TextFormatTest
