#pragma once

// Splitting a narrow text at one separator character.

#include <string>
#include <vector>

namespace Common {

// Appends to pieces every piece of text between separators, in order, and the piece after the
// last separator: empty pieces are kept ("a,,b," gives "a", "", "b", ""), a text without the
// separator gives itself (also when empty). The list is appended to, never cleared. Returns
// pieces.
std::vector<std::string>& SplitString(const std::string& text, char separator,
                                      std::vector<std::string>& pieces);

}  // namespace Common
