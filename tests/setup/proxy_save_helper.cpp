// Saves the proxy record given as arguments (host, port, login, password) into the global
// settings and prints "saved" or "failed"; the proxy tests run it under strace to fail or kill
// it at chosen system calls.

#include <cstdio>
#include <cstdlib>

#include "setup/http_proxy_settings.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    HttpProxySettings settings;
    settings.host = argv[1];
    settings.port = static_cast<uint16_t>(std::atoi(argv[2]));
    settings.login = argv[3];
    settings.password = argv[4];
    std::printf("%s\n", settings.Save() ? "saved" : "failed");
    return 0;
}
