#include <sys/stat.h>

#include "flow/setup_driver.h"

int main(int argc, char** argv) {
    // What the run makes is root's alone to change, whatever umask the caller left; a file that
    // needs another mode sets it itself.
    umask(022);
    return SetupMain(argc, argv);
}
