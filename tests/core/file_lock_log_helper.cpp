// Runs one lock-manager scenario that passes through every kind of diagnostics line, for the
// LX_SUPP_LOG test: argument 1 is a directory holding the 256-byte file "data".

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/file_lock.h"

namespace {

int Lock(int fd, short type, off_t start, off_t len) {
    struct flock record = {};
    record.l_type = type;
    record.l_whence = SEEK_SET;
    record.l_start = start;
    record.l_len = len;
    return Common::LinuxExRangeLock(fd, F_SETLK, &record);
}

int64_t ReportCifs(int) {
    return Common::kCifsFileSystemType;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string data = std::string(argv[1]) + "/data";
    const std::string cifs = std::string(argv[1]) + "/cifs";

    const int a = Common::GetDescriptor(data.c_str(), O_RDWR, 0);
    const int b = Common::GetDescriptor(data.c_str(), O_RDWR, 0);
    if (a < 0 || b < 0) return 3;
    Lock(a, F_WRLCK, 0, 100);
    Lock(b, F_RDLCK, 50, 10);  // conflict without waiting
    Lock(a, F_UNLCK, 0, 5);    // not a locked range
    Lock(a, F_UNLCK, 0, 100);
    Lock(a, F_WRLCK, 10, 0);  // to the largest offset
    Lock(a, F_UNLCK, 10, 0);

    // Another process holds [150, 160): the system refuses it to us.
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return 4;
    const pid_t child = fork();
    if (child == 0) {
        close(release[1]);
        const int fd = open(data.c_str(), O_RDWR);
        struct flock record = {};
        record.l_type = F_WRLCK;
        record.l_whence = SEEK_SET;
        record.l_start = 150;
        record.l_len = 10;
        fcntl(fd, F_SETLK, &record);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        if (read(release[0], &byte, 1) < 0) _exit(1);
        _exit(0);
    }
    close(release[0]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) return 5;
    Lock(a, F_WRLCK, 150, 10);
    close(release[1]);
    waitpid(child, nullptr, 0);

    // b is kept while a holds a range, then closed together with a.
    Lock(a, F_RDLCK, 0, 10);
    Common::LinuxExClose(b);
    Common::LinuxExClose(a);
    Common::LinuxExClose(999);  // never opened

    if (FILE* f = std::fopen(cifs.c_str(), "wb")) std::fclose(f);
    Common::detail::SetFileSystemTypeQuery(&ReportCifs);
    const int c = Common::GetDescriptor(cifs.c_str(), O_RDWR, 0);
    Lock(c, F_RDLCK, 0, 10);  // a range on CIFS outside a network mount
    Common::LinuxExClose(c);
    return 0;
}
