// The packages bundle against the tools that do the same work, on the same bytes in the same
// run (best of several runs each, printed as throughput ratios; nothing fails on them):
//   - the header check of a shell-headed bundle with a 1 GiB data part against md5sum of the
//     same bytes in a file of their own;
//   - extraction of a 300 MB deflated member from a container stand-in against unzip -p.
// A step that fails ends the run with "could not measure: ..." and the scratch directory goes.
// Usage: bundle_bench [scratch directory]   (default $TMPDIR or /tmp; needs about 2 GB there)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/file_lock.h"
#include "could_not_measure.h"
#include "files/posix_file.h"
#include "setup/command_line_options.h"
#include "setup/installer_error.h"
#include "setup/packages_bundle.h"

namespace {

constexpr int kRuns = 3;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

template <typename Body>
double Best(Body body) {
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!body()) return -1;
        best = std::min(best, Seconds(start));
    }
    return best;
}

// Prints the ratio; false when a side failed.
bool Report(const char* what, double ours, double peer, const char* goal) {
    if (ours < 0 || peer < 0) return false;
    std::printf("%s: ours %.3f s, peer %.3f s, throughput ratio %.2f (goal %s)\n", what, ours,
                peer, peer / ours, goal);
    std::fflush(stdout);
    return true;
}

int Measure(const std::string& base) {
    std::string templ = base + "/bundle_bench.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return CouldNotMeasure("no scratch directory");
    const std::string dir = templ;
    const RemovedAtEnd removed{dir};

    // 1 GiB of pseudo-random data behind a 4096-byte header naming its size and MD5.
    const std::string data = dir + "/data";
    const std::string bundle = dir + "/shell.bundle";
    if (!Shell("head -c 1073741824 /dev/urandom > " + data) ||
        !Shell("{ printf '#!/bin/bash\\nlet INSTALLER_SIZE=4096\\nlet INSTALLER_DATA_SIZE=1073741824"
               "\\nINSTALLER_DATA_MD5=\"%s\"\\n' $(md5sum < " + data + " | cut -c1-32); "
               "head -c 4096 /dev/zero; } | head -c 4096 > " + bundle + " && cat " + data +
               " >> " + bundle))
        return CouldNotMeasure("cannot make the bundle");
    int run = 0;
    const double ours = Best([&] {
        const int fd = Common::GetDescriptor(bundle.c_str(), O_RDONLY, 0);
        if (fd < 0) return false;
        posix_file file(fd, true);
        try {
            // A fresh name each run: a passed check is remembered by path.
            ValidateBundle(file, bundle + "#" + std::to_string(++run));
        } catch (const Error&) {
            return false;
        }
        return true;
    });
    const double peer = Best([&] { return Shell("md5sum " + data + " > /dev/null"); });
    if (!Report("ValidateBundle 1 GiB against md5sum", ours, peer, ">= 0.9"))
        return CouldNotMeasure("the bundle check or md5sum failed");
    std::filesystem::remove(data);
    std::filesystem::remove(bundle);

    // A 300 MB member that deflates (text with some variety) in a container stand-in.
    const std::string stage = dir + "/stage";
    std::filesystem::create_directories(stage);
    if (!Shell("seq 1 40000000 | head -c 300000000 > " + stage + "/big.rpm") ||
        !Shell("cd " + stage + " && zip -q -D -X ../big.zip big.rpm && cp /bin/true ../container"
               " && objcopy --add-section .zip=../big.zip ../container"))
        return CouldNotMeasure("cannot make the container");
    const std::string container = dir + "/container";
    Options::PackagesBundle = container.c_str();
    const std::string out = dir + "/out";
    std::filesystem::create_directories(out);
    const double extract = Best([&] {
        try {
            ExtractDataFile(out, "big.rpm");
        } catch (const Error&) {
            return false;
        }
        return true;
    });
    const double unzip =
        Best([&] { return Shell("unzip -p " + dir + "/big.zip big.rpm > " + out + "/peer"); });
    if (!Report("ExtractDataFile 300 MB deflated against unzip -p", extract, unzip, ">= 1.0"))
        return CouldNotMeasure("the extraction or unzip failed");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
    return MeasureOrSay([&] { return Measure(base); });
}
