// Any argument vector given to the secret masking, as the setup program masks its own: every
// argument keeps its length, and each of its bytes stays or becomes 'X'.
//
// Input: the arguments separated by NUL bytes; each is a heap block of its own size, so a read
// or write past an argument's end is caught.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "setup/system_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> originals(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            originals.emplace_back();
        else
            originals.back().push_back(static_cast<char>(data[i]));
    }
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<char*> argv;
    for (const std::string& arg : originals) {
        blocks.emplace_back(new char[arg.size() + 1]);
        std::memcpy(blocks.back().get(), arg.c_str(), arg.size() + 1);
        argv.push_back(blocks.back().get());
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    HideSecretArguments(argc, argv.data(), "-password");
    HideSecretArguments(argc, argv.data(), "-token");
    for (size_t i = 0; i < originals.size(); ++i) {
        const std::string& before = originals[i];
        if (std::strlen(argv[i]) != before.size()) __builtin_trap();
        for (size_t k = 0; k < before.size(); ++k)
            if (argv[i][k] != before[k] && argv[i][k] != 'X') __builtin_trap();
    }
    return 0;
}
