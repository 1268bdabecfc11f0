// Extraction speed of the ZIP reader against its peers on the same archives, measured in one
// run: a large deflated member against `unzip -p` and a bare zlib inflate + CRC-32 loop, a
// stored member against a read + CRC-32 loop over its archive, the same work as the reader's
// checked copy (`cat`, which checks nothing, is shown for reference). Also the peak memory of a
// reading process for a small and the large member, which must not grow with the member's size.
//
// Usage: zip_bench [work directory] [megabytes of /usr/lib to pack, default 300]
// The work directory receives the data files and the archives made by zip. One that is given
// keeps them, and they are reused when present; without one they go into a fresh directory
// below $TMPDIR (or /var/tmp) that the run removes.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "could_not_measure.h"
#include "files/posix_dir.h"
#include "files/zip_archive.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kOutputBuffer = 256 * 1024;

// Fills path with up to `bytes` bytes of the regular files below /usr/lib, in walk order.
void MakeData(const fs::path& path, uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    uint64_t written = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             "/usr/lib", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && written < bytes; it.increment(ec)) {
        if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        while (in && written < bytes) {
            in.read(buffer.data(), static_cast<std::streamsize>(
                                       std::min<uint64_t>(buffer.size(), bytes - written)));
            out.write(buffer.data(), in.gcount());
            written += static_cast<uint64_t>(in.gcount());
        }
    }
}

int Run(const std::string& command) {
    return std::system(command.c_str());
}

// The best of three runs, in seconds.
double Best(const std::function<void()>& body) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Reads the archive's only member through the ZIP reader, the file opened as the installer
// opens the packages bundle; the bytes read, 0 on any error.
uint64_t ReadWithReader(const fs::path& archivePath) {
    std::unique_ptr<posix_dir> directory(OpenCurrentDir());
    const std::string path = archivePath.string();
    std::unique_ptr<i_file> file(
        directory->OpenI(std::u16string(path.begin(), path.end()).c_str(), true));
    auto* random = dynamic_cast<ri_file*>(file.get());
    if (!random) return 0;
    file.release();
    std::unique_ptr<i_dir> archive(OpenZipArchive(random));
    if (!archive) return 0;
    std::unique_ptr<i_dir::iterator> it(archive->GetIterator());
    if (!it) return 0;
    std::unique_ptr<i_file> member(archive->OpenI(it.get(), true));
    if (!member) return 0;
    std::vector<char> buffer(kOutputBuffer);
    uint64_t total = 0;
    for (;;) {
        uint64_t count = 0;
        member->Read(buffer.data(), buffer.size(), count);
        if (member->Bad()) return 0;
        if (count == 0) return total;
        total += count;
    }
}

uint16_t Le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The first member inflated with zlib alone, straight from the file in 32 KiB reads, with its
// CRC-32 checked against the local header: what any reader has to do at the least. The bytes
// produced, 0 on a mismatch.
uint64_t RawInflate(const fs::path& archivePath) {
    FILE* f = std::fopen(archivePath.c_str(), "rb");
    if (!f) return 0;
    unsigned char header[30];
    if (std::fread(header, 1, sizeof header, f) != sizeof header) return std::fclose(f), 0;
    std::fseek(f, 30 + Le16(header + 26) + Le16(header + 28), SEEK_SET);
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    std::vector<unsigned char> in(32768), out(kOutputBuffer);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t total = 0;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        if (z.avail_in == 0) {
            z.avail_in = static_cast<uInt>(std::fread(in.data(), 1, in.size(), f));
            z.next_in = in.data();
            if (z.avail_in == 0) break;
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        result = inflate(&z, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) break;
        const size_t produced = out.size() - z.avail_out;
        crc = crc32_z(crc, out.data(), produced);
        total += produced;
    }
    inflateEnd(&z);
    std::fclose(f);
    const uint32_t expected = static_cast<uint32_t>(header[14] | header[15] << 8 |
                                                    header[16] << 16 | uint32_t{header[17]} << 24);
    return crc == expected ? total : 0;
}

// The archive file read in 256 KiB pieces with zlib's CRC-32 over every piece: the least a
// reader that checks a stored member has to do. The bytes read.
uint64_t ReadWithCrc(const fs::path& archivePath) {
    FILE* f = std::fopen(archivePath.c_str(), "rb");
    if (!f) return 0;
    std::vector<unsigned char> buffer(kOutputBuffer);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t total = 0;
    for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0; total += got)
        crc = crc32_z(crc, buffer.data(), got);
    std::fclose(f);
    return crc == 0x12345678 ? 0 : total;  // keeps the CRC from being optimised away
}

// The peak resident memory, in KiB, of a child process that reads the member.
long PeakMemoryOfReading(const fs::path& archivePath) {
    const pid_t child = fork();
    if (child == 0) _exit(ReadWithReader(archivePath) ? 0 : 1);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

void Ratio(const char* what, double peer, double ours, const char* goal) {
    std::printf("%-40s %8.3f s  ours %8.3f s  ratio %5.2fx  (goal %s)\n", what, peer, ours,
                peer / ours, goal);
}

int Measure(int argc, char** argv) {
    // The run's own work directory (none when one is given).
    RemovedAtEnd own;
    fs::path work;
    if (argc > 1) {
        work = argv[1];
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/var/tmp") + "/zip_bench.XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return CouldNotMeasure("no work directory");
        own.path = templ;
        work = templ;
    }
    const uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300;
    fs::create_directories(work);
    const fs::path data = work / "data.bin";
    const fs::path small = work / "small.bin";
    const fs::path deflated = work / "deflated.zip";
    const fs::path stored = work / "stored.zip";
    const fs::path smallDeflated = work / "small-deflated.zip";
    if (!fs::exists(deflated) || !fs::exists(stored) || !fs::exists(smallDeflated)) {
        std::printf("packing %llu MB of /usr/lib into %s ...\n",
                    static_cast<unsigned long long>(megabytes), work.c_str());
        MakeData(data, megabytes << 20);
        MakeData(small, std::max<uint64_t>(1, megabytes / 10) << 20);
        fs::remove(deflated);
        fs::remove(stored);
        fs::remove(smallDeflated);
        if (Run("cd '" + work.string() + "' && zip -q -6 deflated.zip data.bin && zip -q -0 " +
                "stored.zip data.bin && zip -q -6 small-deflated.zip small.bin") != 0) {
            return CouldNotMeasure("zip failed");
        }
    }
    const uint64_t size = fs::file_size(data);

    uint64_t got = 0;
    const double oursDeflated = Best([&] { got = ReadWithReader(deflated); });
    if (got != size) {
        std::fprintf(stderr, "the reader read %llu of %llu bytes\n",
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(size));
        return CouldNotMeasure("the reader did not read the whole member");
    }
    const double unzip = Best([&] { Run("unzip -p '" + deflated.string() + "' > /dev/null"); });
    const double raw = Best([&] { got = RawInflate(deflated); });
    const double oursStored = Best([&] { got = ReadWithReader(stored); });
    const double cat = Best([&] { Run("cat '" + stored.string() + "' > /dev/null"); });
    const double readCrc = Best([&] { got = ReadWithCrc(stored); });

    std::printf("member: %.1f MB (deflated archive %.1f MB)\n", size / 1048576.0,
                fs::file_size(deflated) / 1048576.0);
    Ratio("deflated: unzip -p > /dev/null", unzip, oursDeflated, ">= 1.3x");
    Ratio("deflated: raw zlib inflate + CRC-32", raw, oursDeflated, ">= 0.9x");
    Ratio("stored: read + zlib CRC-32 loop", readCrc, oursStored, ">= 0.8x");
    Ratio("stored: cat > /dev/null", cat, oursStored, "none: no CRC check, for reference");
    std::printf("peak memory of a reading process: small member %ld KiB, large member %ld KiB\n",
                PeakMemoryOfReading(smallDeflated), PeakMemoryOfReading(deflated));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return MeasureOrSay([&] { return Measure(argc, argv); });
}
