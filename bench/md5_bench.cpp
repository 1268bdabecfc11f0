// Compares our MD5 with md5sum on the same 64 MiB file: best of several runs of each, printed as
// a throughput ratio.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/md5.h"

namespace {

// 67,108,864 bytes. Must stay a multiple of 8: WriteTestFile stores eight bytes at a time, the
// last store starting at size - 8.
constexpr size_t kFileSize = 64 << 20;
constexpr size_t kReadBlock = 1 << 20;
constexpr int kRuns = 7;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool WriteTestFile(const std::string& path) {
    std::vector<unsigned char> data(kFileSize);
    // The fixed seed gives the same bytes on every run; the unsigned arithmetic below wraps by
    // design.
    uint64_t x = 42;
    for (size_t i = 0; i < data.size(); i += 8) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        memcpy(data.data() + i, &z, 8);
    }
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = fwrite(data.data(), 1, data.size(), file) == data.size();
    // fclose comes first so the file is closed even after a short write, and its result counts
    // because buffered data may fail only when flushed.
    return fclose(file) == 0 && written;
}

// Hashes the file with our MD5, reading it in large blocks; empty on a read error.
std::string OurDigest(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    std::vector<unsigned char> buffer(kReadBlock);
    Common::Md5Context context;
    Common::Md5Init(context);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        // An interrupted read delivered nothing, so repeating it neither skips nor hashes bytes
        // twice.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return {};
        }
        if (n == 0) break;
        Common::Md5Update(context, buffer.data(), static_cast<size_t>(n));
    }
    close(fd);
    unsigned char digest[16];
    Common::Md5Final(context, digest);
    char hex[33];
    // Each call writes two digits and a terminator that the next call overwrites. The last, at i =
    // 15, fills hex[30] to hex[32], hence 33 characters.
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Runs md5sum on the file and returns the digest it prints; empty when it fails.
std::string Md5sumDigest(const std::string& path) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execlp("md5sum", "md5sum", path.c_str(), static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit leaves the stdio buffers inherited from the parent
        // unflushed, and status 127 makes the parent return an empty digest.
        _exit(127);
    }
    // While the parent held this write end, the read loop below would never see end of file.
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    // Drained before waitpid, so the child cannot block on a full pipe while the parent waits for
    // it.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.size() < 32) return {};
    return text.substr(0, 32);
}

}  // namespace

int main() {
    const char* tmp = getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/md5_bench.XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so dir holds the real name from here on.
    if (mkdtemp(dir.data()) == nullptr) {
        fprintf(stderr, "md5: cannot create a scratch directory: %s\n", strerror(errno));
        return 1;
    }
    const std::string path = dir + "/data.bin";
    int status = 0;
    if (!WriteTestFile(path)) {
        fprintf(stderr, "md5: cannot write %s\n", path.c_str());
        status = 1;
    } else {
        double ours = 1e30, theirs = 1e30;
        std::string ourDigest, theirDigest;
        for (int run = 0; run < kRuns; ++run) {
            auto start = std::chrono::steady_clock::now();
            ourDigest = OurDigest(path);
            ours = std::min(ours, Seconds(start));
            // This time includes starting the md5sum process and reading its output through the
            // pipe.
            start = std::chrono::steady_clock::now();
            theirDigest = Md5sumDigest(path);
            theirs = std::min(theirs, Seconds(start));
        }
        // Two failures would compare equal as empty strings, so emptiness is tested separately.
        if (ourDigest.empty() || theirDigest.empty() || ourDigest != theirDigest) {
            fprintf(stderr, "md5: digests differ: ours '%s', md5sum '%s'\n", ourDigest.c_str(),
                    theirDigest.c_str());
            status = 1;
        } else {
            const double mb = static_cast<double>(kFileSize) / 1e6;
            // Throughput is inverse to time, so the ratio is theirs over ours: 0.100 s against
            // 0.090 s prints 671 MB/s, 746 MB/s and 0.90.
            printf("md5: ours %.0f MB/s, md5sum %.0f MB/s, ratio %.2f (goal >= 0.9)\n", mb / ours,
                   mb / theirs, theirs / ours);
        }
    }
    // Failed runs come through here too, so the 64 MiB file is not left behind.
    std::filesystem::remove_all(dir);
    return status;
}
