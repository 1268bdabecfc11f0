#pragma once

// Fixtures of the kernel-module tests: recording fakes of system tools (tests/fakes/
// recording_tool under the tool's name, in a directory of the test's or, in the sandbox, at the
// real path), a module table in the kernel's format through the interface seam, and a running
// kernel and distribution of the test's choosing. Answers are kept per process (FindProgram,
// depmod, the distribution), so every case runs in a child.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kmod/kernel_interfaces.h"
#include "kmod/system_facts.h"
#include "setup/log_capture.h"
#include "setup/uname_record.h"
#include "support/run_in_child.h"
#include "support/scratch_dir.h"

namespace KmodTest {

inline constexpr char kRecordingTool[] = AGENT_FAKES_DIR "/recording_tool";

inline bool InSandbox() {
    const char* value = std::getenv("AGENT_IN_SANDBOX");
    return value != nullptr && std::string(value) == "1";
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

inline size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Recording fakes and the log of their calls.
class FakeTools {
  public:
    FakeTools() { setenv("FAKE_TOOL_DIR", scratch_.Path().c_str(), 1); }
    // Removes the fakes installed outside the test's directory (also those a child installed)
    // and puts back the real tools they stood in for.
    ~FakeTools() {
        std::istringstream list(ReadText(scratch_.Path() + "/installed.list"));
        for (std::string path; std::getline(list, path);) {
            std::filesystem::remove(path);
            if (std::filesystem::exists(path + ".kmod-test-saved"))
                std::filesystem::rename(path + ".kmod-test-saved", path);
        }
    }
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;
    // The fake named NAME at PATH (a full path; its directory is made), answering with the bash
    // fragment ANSWER.
    void Install(const std::string& path, const std::string& answer = "") const {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        const bool outside = path.compare(0, scratch_.Path().size(), scratch_.Path()) != 0;
        if (outside && std::filesystem::exists(path) &&
            !std::filesystem::exists(path + ".kmod-test-saved"))
            std::filesystem::rename(path, path + ".kmod-test-saved");
        std::filesystem::remove(path);
        std::filesystem::copy_file(kRecordingTool, path);
        chmod(path.c_str(), 0755);
        if (outside)
            std::ofstream(scratch_.Path() + "/installed.list", std::ios::app) << path << "\n";
        Answer(std::filesystem::path(path).filename(), answer);
    }
    // A fake in the test's own bin directory (put first on PATH by PrependBinToPath).
    void InstallInBin(const std::string& name, const std::string& answer = "") const {
        Install(Bin() + "/" + name, answer);
    }
    void Answer(const std::string& name, const std::string& answer) const {
        WriteText(scratch_.Path() + "/" + name + ".answer", answer);
    }
    // Records the standard input and the environment of NAME from now on.
    void RecordInput(const std::string& name) const {
        WriteText(scratch_.Path() + "/" + name + ".stdin", "");
        WriteText(scratch_.Path() + "/" + name + ".env", "");
    }
    std::string Bin() const { return scratch_.Path() + "/bin"; }
    void PrependBinToPath() const {
        std::filesystem::create_directories(Bin());
        const char* old = std::getenv("PATH");
        setenv("PATH", (Bin() + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
    }
    // Every recorded call, one "<name> <arguments>" a line.
    std::string Calls() const { return ReadText(scratch_.Path() + "/calls.log"); }
    std::vector<std::string> CallLines() const {
        std::vector<std::string> lines;
        std::istringstream in(Calls());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string Input(const std::string& name) const {
        return ReadText(scratch_.Path() + "/" + name + ".stdin");
    }
    std::string Environment(const std::string& name) const {
        return ReadText(scratch_.Path() + "/" + name + ".env");
    }
    const std::string& Dir() const { return scratch_.Path(); }

  private:
    TestSupport::ScratchDir scratch_{"kmod-fakes"};
};

// A module table in the kernel's format, made the one in force.
inline void UseModuleTable(const std::string& path, const std::string& lines) {
    WriteText(path, lines);
    KernelInterfaces::Paths paths = KernelInterfaces::GetPaths();
    paths.modules = path;
    KernelInterfaces::SetPaths(paths);
}

// The running kernel as uname tells it.
inline void UseKernel(const std::string& release, const std::string& machine = "x86_64") {
    SetUnameReplacement(UnameRecord{release, machine});
}

// The detected distribution (none without an id).
inline void UseDistro(const std::string& id, uint32_t flags) {
    Kmod::SetDistroForTests(Kmod::DistroForTests{id, flags});
}

// The release of Debian's linux-headers-amd64 (its build tree below /lib/modules); empty without.
inline std::string HeadersRelease() {
    std::string release;
    for (const auto& entry : std::filesystem::directory_iterator("/lib/modules"))
        if (std::filesystem::exists(entry.path() / "build/Makefile"))
            release = entry.path().filename();
    return release;
}

// A tiny dkms package of the two snapshot modules (blinkio26 VERSION, installed to /updates)
// added to the real dkms tree, with a uname first on PATH that tells dkms the headers' RELEASE
// runs. In the sandbox only.
inline void AddTestDkmsPackage(const FakeTools& fakes, const std::string& release,
                               const std::string& version = "1.0") {
    const std::string source = "/usr/src/blinkio26-" + version;
    const std::string build = "M=${dkms_tree}/blinkio26/" + version + "/build";
    for (const char* module : {"blinkio26", "kestbd26"})
        WriteText(source + "/" + module + ".c",
                  "#include <linux/module.h>\nMODULE_LICENSE(\"GPL\");\n"
                  "static int __init t_init(void) { return 0; }\n"
                  "static void __exit t_exit(void) {}\nmodule_init(t_init);\n"
                  "module_exit(t_exit);\n");
    WriteText(source + "/Kbuild", "obj-m := blinkio26.o kestbd26.o\n");
    WriteText(source + "/dkms.conf",
              "PACKAGE_NAME=\"blinkio26\"\nPACKAGE_VERSION=\"" + version + "\"\n"
              "BUILT_MODULE_NAME[0]=\"blinkio26\"\nDEST_MODULE_LOCATION[0]=\"/updates\"\n"
              "BUILT_MODULE_NAME[1]=\"kestbd26\"\nDEST_MODULE_LOCATION[1]=\"/updates\"\n"
              "MAKE[0]=\"make -C ${kernel_source_dir} " + build + " modules\"\n"
              "CLEAN=\"make -C ${kernel_source_dir} " + build + " clean\"\n"
              "AUTOINSTALL=\"no\"\n");
    // A plain wrapper, not a recording fake: it answers whichever fake directory is in force.
    fakes.PrependBinToPath();
    WriteText(fakes.Bin() + "/uname",
              "#!/bin/bash\n[[ $1 == -r ]] && { echo " + release +
                  "; exit 0; }\nexec /usr/bin/uname \"$@\"\n",
              0755);
    ASSERT_EQ(std::system(("dkms add -m blinkio26 -v " + version + " >/dev/null 2>&1").c_str()), 0);
}

inline void RemoveTestDkmsPackage(const std::string& version = "1.0") {
    (void)!std::system(
        ("dkms remove -m blinkio26 -v " + version + " --all >/dev/null 2>&1").c_str());
    std::filesystem::remove_all("/usr/src/blinkio26-" + version);
    std::filesystem::remove_all("/var/lib/dkms/blinkio26");
}

// Runs body in a child and expects it to end cleanly.
inline void InChild(const std::function<void()>& body) {
    const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
        body();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err << result.out;
}

}  // namespace KmodTest
