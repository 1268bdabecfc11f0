#pragma once

// Message patterns filled with a text and a number, for the registration helpers and the
// driver (SubstituteNumber, the one-number form, lives in core/placeholders.h).

#include <cstdint>
#include <string>
#include <vector>

#include "core/catalogue.h"

// "{0}" = the text, "{1}" = the number in decimal.
std::string SubstituteTextAndNumber(const std::string& pattern, const std::string& text,
                                    uint32_t number);

// "{0}" = the UTF-16 text as UTF-8 (null: empty), "{1}" = the number in decimal.
std::string SubstituteWideTextAndNumber(const std::string& pattern, const char16_t* text,
                                        uint64_t number);

// The number as decimal UTF-16 text.
std::u16string NumberToWideText(uint32_t number);

// The catalogue text as UTF-8.
std::string CatalogueText(Common::MessageId id);

// The catalogue pattern filled with the arguments by the full message formatter, as UTF-8.
std::string FormatCatalogueMessage(Common::MessageId id, const std::vector<std::u16string>& arguments);
