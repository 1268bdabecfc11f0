// Asks the weak-modules question on the terminal it runs in, with newt started as the setup
// program starts it: weak_question_driver <result file>. Writes "result 1" (Next >) or
// "result 0" (Cancel) to the result file when the question is answered.

#include <clocale>
#include <cstdio>

#include "kmod/weak_modules.h"
#include "newt_start.h"
#include "setup/terminal_text.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ScreenTest::EndSoonAfterHangUp();
    std::setlocale(LC_CTYPE, "");
    if (!ScreenTest::StartNewt()) return 4;
    const bool answer = AskWeakModulesFallback();
    if (FILE* results = std::fopen(argv[1], "w")) {
        std::fprintf(results, "result %d\n", answer ? 1 : 0);
        std::fclose(results);
    }
    ScreenTest::NewtFinished();
    return 0;
}
