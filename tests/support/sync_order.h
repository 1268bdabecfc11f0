#pragma once

// Whether a program forced a new file to the disk before it renamed it over its target, read
// from the trace `strace -f -y -e trace=fsync,fdatasync,rename,renameat,renameat2` wrote of it:
// a crash between a rename and the data reaching the disk leaves an empty file under the
// target's name on many file systems.

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace TestSupport {

// The strace command line that records what SyncedBeforeRename reads into trace. The leak
// checker of sanitizer builds cannot run under ptrace: the traced program goes without it.
inline std::string SyncTraceCommand(const std::string& trace) {
    return "strace -f -y -qq -E LSAN_OPTIONS=detect_leaks=0 "
           "-e trace=fsync,fdatasync,rename,renameat,renameat2 -o '" +
           trace + "' ";
}

// "" when every rename onto a file named target (its last path component) in the trace was
// preceded by an fsync or fdatasync of a descriptor of the renamed file, and there was one;
// else what was wrong.
inline std::string SyncedBeforeRename(const std::string& trace, const std::string& target) {
    std::ifstream in(trace);
    if (!in) return "no trace at " + trace;
    std::vector<std::string> synced;  // the paths of the descriptors synced so far
    const std::regex sync(R"((fsync|fdatasync)\(\d+<([^>]*)>\) = 0)");
    const std::regex rename(R"re(rename(at2?)?\(.*?"([^"]*)".*?"([^"]*)".*\) = 0)re");
    const auto last = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    int renames = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, sync)) {
            synced.push_back(last(match[2]));
        } else if (std::regex_search(line, match, rename) && last(match[3]) == last(target)) {
            ++renames;
            bool found = false;
            for (const std::string& path : synced) found = found || path == last(match[2]);
            if (!found) return "renamed unsynced: " + line;
            synced.clear();  // the next rename needs a sync of its own
        }
    }
    return renames > 0 ? "" : "no rename onto " + target + " in " + trace;
}

}  // namespace TestSupport
