// Cost of a value write through an open key of a hive file holding 10, 1,000 and 10,000 keys
// (each write durable before it returns: the lock, the merge with what other writers changed,
// a temporary copy, fsync, rename), against the floor measured in the same run and directory:
// a bare write of a file of the hive's size, fsync and rename. The two take turns round by
// round, so a change in the machine's load hits both alike. Goal: at most 1.5 times the floor
// at 10 and 1,000 keys, at most 2 times at 10,000.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/command.h"
#include "core/text_conversion.h"
#include "files/posix_dir.h"
#include "registry/file_accessor.h"
#include "registry/helpers.h"
#include "registry/hive_file.h"
#include "registry/tree.h"

namespace {

struct Size {
    int keys;
    int writesPerRound;
    double goal;
};
constexpr Size kSizes[] = {{10, 20, 1.5}, {1000, 20, 1.5}, {10000, 8, 2.0}};
constexpr int kRounds = 5;  // after one round of warming up

std::u16string W(const std::string& text) {
    return Common::MakeUString(text.c_str());
}

// A hive of `keys` keys, each with one value, and one value of its own, in the written form.
std::string HiveText(int keys) {
    std::string text =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<registry name=\"Global\">";
    text += "\r\n\t<value name=\"Written\" type=\"TString\">\"first\"</value>";
    for (int i = 0; i < keys; ++i) {
        char name[16];
        snprintf(name, sizeof name, "Key%05d", i);
        text += "\r\n\t<key name=\"" + std::string(name) + "\">\r\n\t\t<value name=\"Setting\" " +
                "type=\"TString\">\"value " + std::to_string(i) + "\"</value>\r\n\t</key>";
    }
    return text + "\r\n</registry>\r\n";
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

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time this thread has used, in seconds.
double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds for `count` value writes through the open root key; negative on a failure.
double HiveRound(Common::RegKey& root, int count, int& serial) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i, ++serial) {
        const Common::RegistryValueVariant data(W("setting " + std::to_string(serial)));
        if (!Common::WriteKeyValue(root, u"Written", data).IsSuccess()) return -1;
    }
    return Seconds(start);
}

// Seconds for `count` bare replacements of a file by `content`: write, fsync, rename.
double FloorRound(const std::string& directory, const std::string& content, int count) {
    const std::string temporary = directory + "/floor.tmp";
    const std::string target = directory + "/floor.bin";
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        const bool written =
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            ::fsync(fd) == 0;
        ::close(fd);
        if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) return -1;
    }
    return Seconds(start);
}

// Measures one size in directory; false on a failure.
bool Measure(const std::string& directory, const Size& size) {
    const std::string hivePath = directory + "/Global.config";
    std::ofstream(hivePath, std::ios::binary) << HiveText(size.keys);
    auto root = OpenHive(directory);
    int serial = 0;
    double hiveTotal = 0;
    double floorTotal = 0;
    double cpuTotal = 0;
    for (int round = 0; round <= kRounds; ++round) {
        const double cpuStart = CpuSeconds();
        const double hive = HiveRound(*root, size.writesPerRound, serial);
        const double cpu = CpuSeconds() - cpuStart;
        std::ifstream in(hivePath, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        const double floor = FloorRound(directory, content, size.writesPerRound);
        if (hive < 0 || floor < 0) return false;
        if (round == 0) continue;  // warming up
        hiveTotal += hive;
        floorTotal += floor;
        cpuTotal += cpu;
    }
    root.reset();
    struct stat hive {};
    ::stat(hivePath.c_str(), &hive);
    const int writes = kRounds * size.writesPerRound;
    const double ratio = hiveTotal / floorTotal;
    printf(
        "registry: value write at %5d keys (%7lld bytes): %6.2f ms (%.2f ms of it processor "
        "time), floor %6.2f ms, ratio %.2f (goal <= %.1f)%s\n",
        size.keys, static_cast<long long>(hive.st_size), hiveTotal * 1000 / writes,
        cpuTotal * 1000 / writes, floorTotal * 1000 / writes, ratio, size.goal,
        ratio <= size.goal ? "" : "  MISSED");
    return true;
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
    bool failed = false;
    for (const Size& size : kSizes) {
        if (!Measure(directory, size)) {
            fprintf(stderr, "registry: a write failed at %d keys in %s\n", size.keys,
                    directory.c_str());
            failed = true;
            break;
        }
    }
    if (made) Common::RunAndWait("rm -rf " + Common::QuoteShellArgument(directory));
    return failed ? 1 : 0;
}
