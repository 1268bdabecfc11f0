#pragma once

// Message patterns filled with a text and a number, for the registration helpers and the
// driver (SubstituteNumber, the one-number form, lives in core/placeholders.h).

#include <cstdint>
#include <string>

// "{0}" = the text, "{1}" = the number in decimal.
std::string SubstituteTextAndNumber(const std::string& pattern, const std::string& text,
                                    uint32_t number);

// "{0}" = the UTF-16 text as UTF-8 (null: empty), "{1}" = the number in decimal.
std::string SubstituteWideTextAndNumber(const std::string& pattern, const char16_t* text,
                                        uint64_t number);

// The number as decimal UTF-16 text.
std::u16string NumberToWideText(uint32_t number);
