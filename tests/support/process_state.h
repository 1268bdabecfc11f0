#pragma once

// What a test reads of the processes a child started: whether one is gone, and the pid a shell
// wrote to a file.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace TestSupport {

// True once the process is gone, or a zombie that the test does not reap, within two seconds.
inline bool GoneSoon(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (!stat || close == std::string::npos || text.compare(close + 2, 1, "Z") == 0)
            return true;
        usleep(10000);
    }
    return false;
}

// The pid written to the file, waiting up to five seconds for it; -1 when none came.
inline pid_t ReadPidFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream file(path);
        pid_t pid = -1;
        if (file >> pid) return pid;
        usleep(10000);
    }
    return -1;
}

}  // namespace TestSupport
