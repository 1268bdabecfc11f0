// Any bytes as the serverless registration files: loading them gives a record or one of the
// documented exceptions (the configuration layer's own, or yaml-cpp's), nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "agentcore/config.h"
#include "agentcore/library.h"

namespace {

// One scratch directory per process, created at start-up and set as the library's home path; each
// input then overwrites the same two files beneath it.
std::string gHome;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    // An empty input skips fwrite and leaves an empty file, since "wb" has already truncated the
    // previous input.
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/agentcore-config-fuzz.XXXXXX";
    // mkdtemp replaces the six X's in place, so templ holds the real path only after this call.
    if (!mkdtemp(templ.data())) std::abort();
    gHome = templ;
    if (system(("mkdir -p " + gHome + "/var/vantel").c_str()) != 0) std::abort();
    Tav::Settings().homePath = gHome;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteFile(gHome + "/var/vantel/reg.yml", data, size);
    WriteFile(gHome + "/var/vantel/oauth.yml", data, size);
    try {
        const auto document = Tav::LoadConfig("reg");
        (void)Tav::GetConfigString(*document, "registration/server", "");
        Tav::StoredRegistration registration;
        // An exception of a type not caught below leaves the function and ends the fuzzer as a
        // crash.
        registration.Load();
    } catch (const Tav::ConfigParserException&) {
    } catch (const YAML::Exception&) {
    }
    return 0;
}
