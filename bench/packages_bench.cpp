// Every question the install transaction asks of a product package (six properties, size,
// requirements, conflicts, obsoletes; ten rounds) for 30 packages built by rpmbuild, against one
// `rpm -qp --queryformat '%{NAME}'` per package in a shell loop over the same files, in the same
// run. Prints the time ratio (goal <= 1.2); nothing fails on it.
// Usage: packages_bench [scratch directory]   (default $TMPDIR or /tmp)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "could_not_measure.h"
#include "packages/package_rpm.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRounds = 10;
constexpr int kRuns = 3;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Measure(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
    std::string templ = base + "/packages_bench.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return CouldNotMeasure("no scratch directory");
    const std::string dir = templ;
    const RemovedAtEnd removed{dir};
    setenv("HOME", dir.c_str(), 1);
    const std::string rpms = dir + "/rpms";
    if (std::system((std::string(MAKE_PACKAGES) + " " + MODEL_SPECS + " " + rpms + " 28").c_str()) != 0)
        return CouldNotMeasure("cannot make the packages");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(rpms)) files.push_back(entry.path());
    std::printf("%zu packages\n", files.size());

    double ours = 1e30;
    double peer = 1e30;
    for (int run = 0; run < kRuns; ++run) {
        // Each package owns (and deletes) a copy of its file.
        std::vector<std::unique_ptr<PackageRPM>> packages;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string copy = dir + "/copy" + std::to_string(i) + ".rpm";
            fs::copy_file(files[i], copy, fs::copy_options::overwrite_existing);
            packages.push_back(std::make_unique<PackageRPM>(copy));
        }
        auto start = std::chrono::steady_clock::now();
        uint64_t sink = 0;
        for (int round = 0; round < kRounds; ++round)
            for (const auto& package : packages) {
                for (int index = 0; index < kPropertyCount; ++index) {
                    Processor::String value;
                    package->GetProperty(index, value);
                    sink += static_cast<uint64_t>(value.length());
                }
                sink += package->GetSize();
                DependencyList requires_;
                package->GetRequires(requires_);
                std::vector<std::string> names;
                package->GetConflicts(names);
                package->GetObsoletes(names);
                sink += requires_.size() + names.size();
            }
        ours = std::min(ours, Seconds(start));
        start = std::chrono::steady_clock::now();
        if (std::system(("for f in " + rpms + "/*.rpm; do rpm -qp \"$f\" --queryformat "
                         "'%{NAME}' > /dev/null; done").c_str()) != 0)
            return CouldNotMeasure("an rpm query failed");
        peer = std::min(peer, Seconds(start));
        if (sink == 0) return CouldNotMeasure("the packages answered no question");
    }
    std::printf("all questions, %d rounds: %.3f s; one rpm query per package: %.3f s; "
                "time ratio %.2f (goal <= 1.2)\n",
                kRounds, ours, peer, ours / peer);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return MeasureOrSay([&] { return Measure(argc, argv); });
}
