// The upgrade tool's standard output as the setup program reads it: the bytes go to the object
// framing in chunks, and each object to the dispatcher with a recording control. Cutting the
// stream differently must never change what the control hears.
//
// Input: the first byte seeds the chunk sizes; the rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "setup/upgrade_ipc_bridge.h"

namespace {

using namespace EnterpriseUpgrade;

// Writes one line per call, so two runs can be compared.
class RecordingControl final : public IpcControl {
  public:
    explicit RecordingControl(std::string& log) : log_(log) {}
    void OnCompletion(uint32_t status, const Common::Error& error) override {
        Add("completion", std::to_string(status), error);
    }
    void OnActionScheduling(const ActionInfo& action) override { Add("scheduling", action); }
    void OnActionSchedulingSkipped(const ActionInfo& action, const Common::Error& error) override {
        Add("skipped", action, error);
    }
    void OnActionInInterest(const ActionInfo& action, const std::u16string& details) override {
        Add("in", action, details);
    }
    void OnActionOutOfInterest(const ActionInfo& action, uint32_t status,
                               const Common::Error& error) override {
        Add("out " + std::to_string(status), action, error);
    }
    void OnActionProgress(const ActionInfo& action, uint32_t current, uint32_t total) override {
        Add("progress " + std::to_string(current) + "/" + std::to_string(total), action);
    }
    void OnActionMessage(const ActionInfo& action, const std::u16string& details) override {
        Add("message", action, details);
    }
    void OnActionIssue(const ActionInfo& action, const Common::Error& error) override {
        Add("issue", action, error);
    }

  private:
    void Add(const std::string& kind, const ActionInfo& action) {
        log_ += kind + "|" + action.action + "|" + action.workflow + "\n";
    }
    void Add(const std::string& kind, const ActionInfo& action, const std::u16string& details) {
        Add(kind, action);
        log_.append(reinterpret_cast<const char*>(details.data()), details.size() * 2);
        log_ += "\n";
    }
    void Add(const std::string& kind, const ActionInfo& action, const Common::Error& error) {
        Add(kind, action, error.Text());
        log_ += std::to_string(error.Code()) + "\n";
    }
    void Add(const std::string& kind, const std::string& status, const Common::Error& error) {
        Add(kind, ActionInfo{status, ""}, error);
    }
    std::string& log_;
};

class RecordingTrap final : public IpcCompletionTrap {
  public:
    explicit RecordingTrap(std::string& log) : log_(log) {}
    void Complete(const Common::Error& error) override {
        log_ += "complete " + std::to_string(error.Code()) + "\n";
    }

  private:
    std::string& log_;
};

// Everything the control and the trap heard from the stream cut into chunks; a seed of 0 gives
// the stream in one write.
std::string Run(const uint8_t* data, size_t size, uint32_t seed) {
    std::string log;
    RecordingTrap trap(log);
    IpcBridge bridge(std::make_shared<RecordingControl>(log), trap);
    JsonStream stream(bridge);
    size_t offset = 0;
    while (offset < size) {
        size_t chunk = size - offset;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            chunk = std::min<size_t>(chunk, 1 + (seed >> 16) % 17);
        }
        // Each chunk is a heap block of its own size, so a read past its end is caught.
        std::unique_ptr<uint8_t[]> block(new uint8_t[chunk]);
        std::copy(data + offset, data + offset + chunk, block.get());
        uint64_t written = 0;
        stream.Write(block.get(), chunk, written);
        if (written != chunk) __builtin_trap();
        offset += chunk;
    }
    return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t seed = data[0] + 1u;
    if (Run(data + 1, size - 1, 0) != Run(data + 1, size - 1, seed)) __builtin_trap();
    return 0;
}
