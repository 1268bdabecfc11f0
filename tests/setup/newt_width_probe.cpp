// Starts newt on the terminal it runs in, converts a text 100 columns wide with the widths -1
// and -2, ends newt and writes the screen's column count and both results, one a line, to the
// file named by its argument.

#include <clocale>
#include <cstdio>

#include "core/library_loader.h"
#include "newt_start.h"
#include "setup/newt_functions.h"
#include "setup/terminal_text.h"

using ScreenTest::NewtFinished;
using ScreenTest::NewtInit;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::setlocale(LC_CTYPE, "");
    if (!Common::try_load("libnewt.so.0.52")) return 3;
    static const char16_t text[] =
        u"0123456789012345678901234567890123456789012345678901234567890123456789"
        u"012345678901234567890123456789";
    NewtInit();
    NewtActive = 1;
    const char* screen = UStringToLocal(text, -1);
    const char* less = UStringToLocal(text, -2);
    int columns = 0;
    int rows = 0;
    Newt::GetScreenSize(&columns, &rows);
    NewtFinished();
    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) return 4;
    std::fprintf(out, "%d\n%s\n%s\n", columns, screen, less);
    return std::fclose(out) == 0 ? 0 : 5;
}
