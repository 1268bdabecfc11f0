/* A library that says when it is loaded: its constructor appends a line to the file named by
   MARKER_LOG, so a test can count how often the loader ran it. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void MarkLoaded(void) {
    const char* log = getenv("MARKER_LOG");
    if (log == NULL) return;
    FILE* file = fopen(log, "a");
    if (file == NULL) return;
    fputs("loaded\n", file);
    fclose(file);
}

int marker_value(void) { return 42; }
