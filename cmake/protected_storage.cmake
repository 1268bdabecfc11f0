# Build-time settings of the protected storage, kept here and nowhere else. Every writer and
# reader of scrambled data in one build (session-encrypted files, session keys, obscured values)
# uses the same values; a deployment sets its own with -D<setting>=<value> when it configures.
# The values end up in a generated header under ${AGENT_GENERATED_DIR}/files/.

set(AGENT_SCRAMBLING_KEY "NGiXghpjXxMKdOr4KDlVhgUB" CACHE STRING
    "Scrambling key: 24 printable ASCII characters, the first 8 the IV, the last 16 the key")

string(LENGTH "${AGENT_SCRAMBLING_KEY}" agent_scrambling_key_length)
if(NOT agent_scrambling_key_length EQUAL 24 OR NOT AGENT_SCRAMBLING_KEY MATCHES "^[ -~]*$")
  message(FATAL_ERROR "AGENT_SCRAMBLING_KEY must be 24 printable ASCII characters")
endif()
# As byte values, so that no character needs quoting in C++.
string(HEX "${AGENT_SCRAMBLING_KEY}" agent_scrambling_key_hex)
string(REGEX REPLACE "(..)" "0x\\1, " agent_scrambling_key_bytes "${agent_scrambling_key_hex}")
file(CONFIGURE OUTPUT ${AGENT_GENERATED_DIR}/files/scrambling_key.h CONTENT
"#pragma once

// Generated from the build setting AGENT_SCRAMBLING_KEY (cmake/protected_storage.cmake).

namespace FileUtils::detail {

// The scrambling key setting: 24 ASCII characters and a terminating zero.
inline constexpr char kScramblingKeySetting[25] = {${agent_scrambling_key_bytes}0};

}  // namespace FileUtils::detail
" @ONLY)
