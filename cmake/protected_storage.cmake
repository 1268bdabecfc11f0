# Build-time settings of the protected storage, kept here and nowhere else. Every writer and
# reader of scrambled data in one build (session-encrypted files, session keys, obscured values)
# uses the same values; a deployment sets its own with -D<setting>=<value> when it configures.
# The values end up in generated headers under ${AGENT_GENERATED_DIR}/files/ and /registry/.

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

set(AGENT_SESSION_HASH_BLOCK
    "bd836709b6e0e8cbc36c3b24ef07ec081936ba3fce79429c84873e2652a31b1e73497fc4a55e14a62f3c5792fd06a4baedd2cd3535544feedb27e4c6b7358d46713146738c23e9d35ab1ed0754d86a9da7461455865dad61ddf3f4d09fca3b60ffc9bf7501c7ac9ffc107a4477ae0986fbf77e21f51a0fef638bea5d25229e47"
    CACHE STRING "Block mixed into the session key derivation: 128 bytes as 256 hexadecimal digits")
set(AGENT_OBSCURER_MARKER "C1yCuMbkHgj" CACHE STRING
    "Marker put before every obscured text: 11 printable ASCII characters")

if(NOT AGENT_SESSION_HASH_BLOCK MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "AGENT_SESSION_HASH_BLOCK must be 256 hexadecimal digits")
endif()
string(LENGTH "${AGENT_SESSION_HASH_BLOCK}" agent_session_hash_block_length)
if(NOT agent_session_hash_block_length EQUAL 256)
  message(FATAL_ERROR "AGENT_SESSION_HASH_BLOCK must be 256 hexadecimal digits")
endif()
string(LENGTH "${AGENT_OBSCURER_MARKER}" agent_obscurer_marker_length)
if(NOT agent_obscurer_marker_length EQUAL 11 OR NOT AGENT_OBSCURER_MARKER MATCHES "^[ -~]*$")
  message(FATAL_ERROR "AGENT_OBSCURER_MARKER must be 11 printable ASCII characters")
endif()
string(REGEX REPLACE "(..)" "0x\\1, " agent_session_hash_block_bytes "${AGENT_SESSION_HASH_BLOCK}")
string(HEX "${AGENT_OBSCURER_MARKER}" agent_obscurer_marker_hex)
string(REGEX REPLACE "(..)" "0x\\1, " agent_obscurer_marker_units "${agent_obscurer_marker_hex}")
file(CONFIGURE OUTPUT ${AGENT_GENERATED_DIR}/registry/protected_storage_settings.h CONTENT
"#pragma once

// Generated from the build settings AGENT_SESSION_HASH_BLOCK and AGENT_OBSCURER_MARKER
// (cmake/protected_storage.cmake).

namespace Scrambler::detail {

// The block mixed into both digests of the session key derivation.
inline constexpr unsigned char kSessionHashBlock[128] = {${agent_session_hash_block_bytes}};

}  // namespace Scrambler::detail

namespace Serialization::detail {

// The 11 UTF-16 units put before every obscured text.
inline constexpr char16_t kObscurerMarker[11] = {${agent_obscurer_marker_units}};

}  // namespace Serialization::detail
" @ONLY)
