// A child for the process tests: prints what it was given.
//   process_probe fds    one line "<fd> <link target>" per open descriptor
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "fds") != 0) return 2;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 3;
    std::string out;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = atoi(entry->d_name);
        if (fd == dirfd(dir)) continue;
        char path[64];
        char target[4096] = {};
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        if (readlink(path, target, sizeof target - 1) < 0) continue;
        out += std::to_string(fd) + " " + target + "\n";
    }
    closedir(dir);
    fputs(out.c_str(), stdout);
    return 0;
}
