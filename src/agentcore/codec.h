#pragma once

// Base64 (RFC 4648 section 4) from bytes and base64url (section 5) to bytes, in narrow text,
// over the project's coder.

#include <stdexcept>
#include <string>
#include <string_view>

namespace Tav {

// A text that is not valid Base64 or base64url.
class Base64Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Base64url, padding optional (restored before decoding); Base64Error for anything else.
std::string Base64UrlDecode(std::string_view text);

}  // namespace Tav
