#pragma once

// A TCP port the kernel hands out, for servers that take their port from a configuration file.

#include <cstdint>
#include <string>

namespace TestSupport {

// A port nobody listens on at the moment, on the address (0 when the kernel gives none).
uint16_t FreePort(const std::string& address);

}  // namespace TestSupport
