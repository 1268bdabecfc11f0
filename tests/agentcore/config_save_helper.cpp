// Saves one fixed registration below the home directory given as the first argument and prints
// "saved" or the error; the configuration tests run it under strace to fail or kill it at
// chosen system calls.

#include <cstdio>
#include <exception>

#include "agentcore/config.h"
#include "agentcore/library.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Tav::Settings().homePath = argv[1];
    Tav::StoredRegistration registration;
    registration.server = "https://new-server:9877";
    registration.agentId = "new-agent";
    registration.zmqGatewayAddresses = {"tcp://new-gateway:1", "tcp://new-gateway:2"};
    registration.idpAddress = "https://new-idp";
    registration.oauthClientId = "new-client";
    registration.oauthClientSecret = "new-secret";
    try {
        registration.Save();
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
    std::printf("saved\n");
    return 0;
}
