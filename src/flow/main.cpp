#include "flow/setup_driver.h"

int main(int argc, char** argv) { return SetupMain(argc, argv); }
