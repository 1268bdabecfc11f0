// Scrambles its first argument with the scrambling primitive in a process of its own and
// prints "ok <hex of the result>", or "error 0x<code> <text>" when it throws.

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/library_loader.h"
#include "core/text_conversion.h"
#include "files/scramble.h"

int main(int argc, char** argv) {
    if (argc != 2 || !Common::try_load("libcrypto.so.3")) return 2;
    try {
        const FileUtils::SharedBuffer out =
            FileUtils::ScrambleBuffer(argv[1], std::strlen(argv[1]), 1);
        std::printf("ok ");
        for (uint64_t i = 0; i < out.Size(); ++i) std::printf("%02x", out.Data()[i]);
        std::printf("\n");
    } catch (const Common::Error& error) {
        std::printf("error 0x%X %s\n", error.Code(),
                    Common::Utf16PtrToUtf8(error.Text().c_str()).c_str());
    }
    return 0;
}
