// Prints what the program knows of its own path: GetModulePath on the first line, and on the
// second GetModulePathW with every unit from 0x80 up written as <XXXX>.

#include <cstdio>

#include "core/program_path.h"

int main() {
    std::printf("%s\n", Common::GetModulePath().c_str());
    for (char16_t unit : Common::GetModulePathW()) {
        if (unit < 0x80)
            std::printf("%c", static_cast<char>(unit));
        else
            std::printf("<%04X>", static_cast<unsigned>(unit));
    }
    std::printf("\n");
    return 0;
}
