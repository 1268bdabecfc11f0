// The package container: a program whose file carries the product's packages in its ".zip"
// section. Run by itself it only says what it is and how to unpack them; the setup program reads
// the file as its packages bundle and never runs it.
//
// It links nothing but the C library, so that it runs on any x86-64 Linux it is copied to.

#include <cstdio>

namespace {

// Prints the two lines naming the program as it was called; returns the exit status, 0.
int ContainerMain(int argc, char** argv) {
    const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "agentpayload";
    std::puts("This is container for RPMs set.");
    std::printf("Run \"unzip %s\" if you want to extract the packages.\n", self);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return ContainerMain(argc, argv);
}
