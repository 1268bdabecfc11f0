// Initialises the security core in a process of its own and asks it for random bytes: prints
// "ok <count>", or for a failure one line per record, "0x<code> <text>", each followed by its
// parameters as "  <name>=<value>" lines.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/library_loader.h"
#include "core/text_conversion.h"
#include "registry/security_core.h"

namespace {

void PrintChain(const Common::Error& error) {
    for (const Common::ErrorRecord* record = error.Record(); record; record = record->next) {
        const Common::Error one =
            Common::Error::FromRecord(const_cast<Common::ErrorRecord*>(record));
        std::printf("0x%X %s\n", one.Code(), Common::Utf16PtrToUtf8(one.Text().c_str()).c_str());
        const std::string names = one.FieldNames();
        size_t at = 0;
        while (at < names.size()) {
            size_t comma = names.find(',', at);
            if (comma == std::string::npos) comma = names.size();
            const std::string name = names.substr(at, comma - at);
            at = comma + 1;
            if (name[0] == '$') continue;
            if (const char* text = one.StringParam(name.c_str()))
                std::printf("  %s=%s\n", name.c_str(), text);
            else
                std::printf("  %s=%llu\n", name.c_str(),
                            static_cast<unsigned long long>(one.NumberParam(name.c_str())));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !Common::try_load("libcrypto.so.3")) return 2;
    try {
        Security::InitializeCore(ERROR_LOCATION().site);
        const FileUtils::SharedBuffer bytes =
            Security::RandBytes(std::strtoull(argv[1], nullptr, 10));
        std::printf("ok %llu\n", static_cast<unsigned long long>(bytes.Size()));
    } catch (const Common::Error& error) {
        PrintChain(error);
    }
    return 0;
}
