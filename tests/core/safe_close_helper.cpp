// Closes a descriptor twice through the guarded close, for the tests of VELTRANO_SAFE_CLOSE
// (read once before main, so each mode needs a process of its own).
//   safe_close_helper checked     the second close with the checks on
//   safe_close_helper disabled    the same between DisableCloseChecks and EnableCloseChecks
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/process.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool disabled = strcmp(argv[1], "disabled") == 0;
    const int fd = open("/dev/null", O_RDONLY);
    if (fd < 0 || Common::SafeClose(fd) != 0) return 3;
    if (disabled) Common::DisableCloseChecks();
    const int result = Common::SafeClose(fd);
    const int error = errno;
    if (disabled) Common::EnableCloseChecks();
    printf("result=%d errno=%s\n", result, error == EBADF ? "EBADF" : strerror(error));
    return 0;
}
