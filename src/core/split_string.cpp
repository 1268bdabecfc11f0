/*
 * Cuts a text by repeated finds from just past the last hit; a separator at the very end leaves
 * position equal to the size, where substr validly gives an empty piece.
 */
#include "core/split_string.h"

namespace Common {

std::vector<std::string>& SplitString(const std::string& text, char separator,
                                      std::vector<std::string>& pieces) {
    size_t position = 0;
    for (size_t found; (found = text.find(separator, position)) != std::string::npos;
         position = found + 1)
        pieces.push_back(text.substr(position, found - position));
    pieces.push_back(text.substr(position));
    return pieces;
}

}  // namespace Common
