// Cost of value writes to a hive file of 200 values, each through a registry instance of its
// own as separate runs of the product make them (read, parse, merge under the exclusive lock,
// write a temporary copy, fsync, rename), against the physical floor measured in the same run
// and directory: fsync'ed 4 KiB writes. The two take turns round by round, so a change in the
// machine's load hits both alike.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "core/command.h"
#include "core/text_conversion.h"
#include "files/posix_dir.h"
#include "registry/file_accessor.h"
#include "registry/hive_file.h"
#include "registry/tree.h"

namespace {

constexpr int kValues = 200;
constexpr int kWrites = 1000;
constexpr int kRounds = 10;  // of kWrites / kRounds each, after one round of warming up

std::u16string W(const std::string& text) {
    return Common::MakeUString(text.c_str());
}

// A new instance whose root key is the hive file Global.config in directory.
std::unique_ptr<Common::RegKey> OpenHive(const std::string& directory) {
    std::unique_ptr<posix_dir> current(OpenCurrentDir());
    std::unique_ptr<rio_dir> dir(current->OpenDir(W(directory).c_str()));
    auto item = Common::Registry::CreateFileItem(
        u"Global", Common::Registry::CreateCommonFileAccessor(std::move(dir), u"Global.config"));
    return std::make_unique<Common::Registry::RegKeyImpl>(
        Common::Registry::Node::Make(u"Global", nullptr, std::move(item)));
}

// Sets value number `index` to text through an instance of its own; false on a failure.
bool WriteValue(const std::string& directory, int index, const std::string& text) {
    auto root = OpenHive(directory);
    std::unique_ptr<Common::RegValue> value;
    const std::u16string name = W("Value" + std::to_string(index));
    if (!root->CreateValue(name.c_str(), value).IsSuccess()) return false;
    return value->SetValue(Common::RegistryValueVariant(W(text)), false).IsSuccess();
}

// Microseconds per write of `count` value writes.
double HiveRound(const std::string& directory, int count, int& serial) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i, ++serial)
        if (!WriteValue(directory, serial % kValues, "setting " + std::to_string(serial)))
            return -1;
    const std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    return elapsed.count() / count;
}

// Microseconds per write of `count` 4 KiB writes, each followed by fsync.
double FloorRound(int fd, int count) {
    char block[4096];
    std::fill(std::begin(block), std::end(block), 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        block[0] = static_cast<char>('a' + i % 26);
        if (::pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) return -1;
        if (::fsync(fd) != 0) return -1;
    }
    const std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    return elapsed.count() / count;
}

}  // namespace

int main(int argc, char** argv) {
    // The directory to measure in: the first argument, else a new one below TMPDIR or /var/tmp.
    std::string directory = argc > 1 ? argv[1] : "";
    bool made = false;
    if (directory.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp && *tmp ? tmp : "/var/tmp") + "/registry-bench.XXXXXX";
        if (!mkdtemp(pattern.data())) {
            perror("registry: mkdtemp");
            return 1;
        }
        directory = pattern;
        made = true;
    }

    int serial = 0;
    for (int i = 0; i < kValues; ++i, ++serial)
        if (!WriteValue(directory, i, "setting " + std::to_string(i))) {
            fprintf(stderr, "registry: the hive could not be made in %s\n", directory.c_str());
            return 1;
        }
    const std::string floorPath = directory + "/floor.bin";
    const int fd = ::open(floorPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror("registry: open");
        return 1;
    }

    const int perRound = kWrites / kRounds;
    double hiveTotal = 0;
    double floorTotal = 0;
    bool failed = false;
    for (int round = 0; round <= kRounds && !failed; ++round) {
        const double hive = HiveRound(directory, perRound, serial);
        const double floor = FloorRound(fd, perRound);
        failed = hive < 0 || floor < 0;
        if (round == 0) continue;  // warming up
        hiveTotal += hive * perRound;
        floorTotal += floor * perRound;
    }
    ::close(fd);
    struct stat hive {};
    ::stat((directory + "/Global.config").c_str(), &hive);
    if (made) Common::RunAndWait("rm -rf " + Common::QuoteShellArgument(directory));
    if (failed) {
        fprintf(stderr, "registry: a write failed\n");
        return 1;
    }

    printf("registry: %d value writes to a hive of %d values (%lld bytes): %.0f us each\n", kWrites,
           kValues, static_cast<long long>(hive.st_size), hiveTotal / kWrites);
    printf("registry: %d fsync'ed 4 KiB writes in the same directory: %.0f us each\n", kWrites,
           floorTotal / kWrites);
    printf("registry: value write over the physical floor: ratio %.2f\n", hiveTotal / floorTotal);
    return 0;
}
