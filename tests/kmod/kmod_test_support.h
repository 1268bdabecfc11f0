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

// Runs body in a child and expects it to end cleanly.
inline void InChild(const std::function<void()>& body) {
    const TestSupport::ChildResult result = TestSupport::RunInChild([&] {
        body();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err << result.out;
}

}  // namespace KmodTest
