// Cost of a value write to a hive file holding 10, 1,000 and 10,000 keys (each write durable
// before it returns: the lock, the merge with what other writers changed, a temporary copy,
// fsync, rename), in the two ways callers write: through a key they keep open, and through the
// path helpers, which make a new registry instance for every call (its mount table, its reading
// of the hive, the write). Both are measured against the floor measured in the same run and
// directory: a bare write of a file of the hive's size, fsync and rename. The three take turns
// write by write, so a change in the machine's load hits them alike. Goal for both: at most 1.5
// times the floor at 10 and 1,000 keys, at most 2 times at 10,000.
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

#include "core/catalogue.h"
#include "core/command.h"
#include "core/text_conversion.h"
#include "files/posix_dir.h"
#include "registry/file_accessor.h"
#include "registry/helpers.h"
#include "registry/hive_file.h"
#include "registry/root_key.h"
#include "registry/tree.h"
#include "registry/value_encoding.h"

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

// Seconds for `count` value writes as WriteRegistryValue makes them, each through a new
// instance whose machine-wide hives lie in base instead of the system's directory: the mount
// table with the current user's mount, the lookup of the key's hive, its reading and the write.
// Negative on a failure.
double HelperRound(const std::string& base, int count, int& serial) {
    const char16_t* maker = Common::GetMessageText(Common::Msg::MakerName);
    const std::u16string path = u"Software\\" + std::u16string(maker ? maker : u"") + u"\\Global";
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i, ++serial) {
        auto mounts = Common::Registry::CreateStandardTree(W(base));
        if (!mounts) return -1;
        Common::Registry::AddMount(
            *mounts, u"HKEY_CURRENT_USER",
            {Common::Registry::PerUserRegistryDirectory(), u".hkcu_", u".config"});
        std::unique_ptr<posix_dir> current(OpenCurrentDir());
        std::unique_ptr<rio_dir> fileSystemRoot(current->OpenDir(u"/"));
        std::unique_ptr<Common::RegKey> root;
        if (!fileSystemRoot ||
            !Common::Registry::DoCreateRegistry(root, Common::HKEY_LOCAL_MACHINE,
                                                fileSystemRoot.get(), std::move(mounts))
                 .IsSuccess())
            return -1;
        const Common::RegistryValueVariant data(W("setting " + std::to_string(serial)));
        if (!Common::Registry::WriteValue(static_cast<Common::Registry::RegKeyImpl&>(*root), &path,
                                          u"Written", data)
                 .IsSuccess())
            return -1;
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

// What one way of writing took over the measured rounds.
struct Totals {
    double hive = 0;
    double cpu = 0;
};

// The whole content of a file.
std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Print(const char* way, const Size& size, const std::string& hivePath, const Totals& totals,
           const Totals& floor, int writes) {
    struct stat hive {};
    ::stat(hivePath.c_str(), &hive);
    const double ratio = totals.hive / floor.hive;
    printf(
        "registry: value write %s at %5d keys (%7lld bytes): %6.2f ms (%.2f ms of it processor "
        "time), floor %6.2f ms (%.2f ms), ratio %.2f (goal <= %.1f)%s\n",
        way, size.keys, static_cast<long long>(hive.st_size), totals.hive * 1000 / writes,
        totals.cpu * 1000 / writes, floor.hive * 1000 / writes, floor.cpu * 1000 / writes, ratio,
        size.goal, ratio <= size.goal ? "" : "  MISSED");
}

// Measures one size in directory: the open key in its "open" directory, the helpers in its
// "helpers" directory (their machine-wide base); false on a failure.
bool Measure(const std::string& directory, const Size& size) {
    const std::string openDir = directory + "/open";
    const std::string helperDir = directory + "/helpers";
    ::mkdir(openDir.c_str(), 0700);
    ::mkdir(helperDir.c_str(), 0700);
    const std::string openPath = openDir + "/Global.config";
    const std::string helperPath = helperDir + "/Global.config";
    std::ofstream(openPath, std::ios::binary) << HiveText(size.keys);
    std::ofstream(helperPath, std::ios::binary) << HiveText(size.keys);
    auto root = OpenHive(openDir);
    int serial = 0;
    Totals open;
    Totals helpers;
    Totals floor;
    for (int round = 0; round <= kRounds; ++round) {
        // One write of each kind in turn, so a change in the machine's load hits all three.
        for (int i = 0; i < size.writesPerRound; ++i) {
            const std::string content = Content(openPath);
            double cpuStart = CpuSeconds();
            const double hive = HiveRound(*root, 1, serial);
            const double hiveCpu = CpuSeconds() - cpuStart;
            cpuStart = CpuSeconds();
            const double helper = HelperRound(helperDir, 1, serial);
            const double helperCpu = CpuSeconds() - cpuStart;
            cpuStart = CpuSeconds();
            const double bare = FloorRound(directory, content, 1);
            const double bareCpu = CpuSeconds() - cpuStart;
            if (hive < 0 || helper < 0 || bare < 0) return false;
            if (round == 0) continue;  // warming up
            open.hive += hive;
            open.cpu += hiveCpu;
            helpers.hive += helper;
            helpers.cpu += helperCpu;
            floor.hive += bare;
            floor.cpu += bareCpu;
        }
    }
    root.reset();
    const int writes = kRounds * size.writesPerRound;
    Print("through an open key     ", size, openPath, open, floor, writes);
    Print("through the path helpers", size, helperPath, helpers, floor, writes);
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
