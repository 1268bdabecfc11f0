#pragma once

// A scenario of a driver program on a real terminal: the driver runs in a tmux pane (80x24 unless
// the test names another size) on a
// private server, started as "<driver> <result file> <scenario>"; screens are read with
// capture-pane and keys sent with send-keys. The driver writes "result <n>" to the result file
// when its scenario ends. When the pane goes, so do the driver and what it started.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"

namespace ScreenTest {

using namespace std::chrono_literals;

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Pane {
  public:
    Pane(const std::string& driver, const std::string& scenario,
         const std::vector<std::pair<std::string, std::string>>& env = {}, int columns = 80,
         int rows = 24)
        : dir_("setup-screen"),
          socket_(dir_.Path() + "/tmux"),
          results_(dir_.Path() + "/results"),
          log_(dir_.Path() + "/setup.log") {
        std::string command = "env TERM=screen LANG=C.UTF-8 LC_ALL=C.UTF-8 SETUP_LOG=" + log_;
        for (const auto& [name, value] : env) command += " " + name + "=" + value;
        command += " " + driver + " " + results_ + " " + scenario;
        Tmux("-f /dev/null new-session -d -s t -x " + std::to_string(columns) + " -y " +
             std::to_string(rows) + " " + Quote(command));
        panePid_ = std::atoi(Output("display-message -p -t t '#{pane_pid}'").c_str());
        paneStart_ = Stat(panePid_).start;
    }
    // The pane's process leads a session and process group of its own. Hung up, it ends its
    // dialogs and then itself; whatever of its group is left after three seconds is killed, so
    // that no driver outlives a failed case on a terminal that is gone.
    ~Pane() {
        Tmux("kill-server");
        if (paneStart_.empty()) return;
        for (int i = 0; i < 60; ++i) {
            const ProcessStat stat = Stat(panePid_);
            if (stat.start != paneStart_) return;
            if (stat.state == "Z") break;
            std::this_thread::sleep_for(50ms);
        }
        if (Stat(panePid_).start == paneStart_) kill(-panePid_, SIGKILL);
    }
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    // The pane's text, one line per row.
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        std::istringstream text(Output("capture-pane -p -t t"));
        for (std::string row; std::getline(text, row);) rows.push_back(row);
        return rows;
    }
    std::string Screen() const {
        std::string screen;
        for (const std::string& row : Rows()) screen += row + "\n";
        return screen;
    }
    // Waits (up to 10 s) until the screen shows the text; false when it never does.
    bool WaitFor(const std::string& text) const {
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
            if (Screen().find(text) != std::string::npos) return true;
        return false;
    }
    // The row that holds the text, or "".
    std::string RowWith(const std::string& text) const {
        for (const std::string& row : Rows())
            if (row.find(text) != std::string::npos) return row;
        return "";
    }
    int RowIndex(const std::string& text) const {
        const std::vector<std::string> rows = Rows();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    void Keys(const std::string& keys) const { Tmux("send-keys -t t " + keys); }
    void Type(const std::string& text) const { Tmux("send-keys -t t -l " + Quote(text)); }
    void Kill() const { Tmux("kill-server"); }

    // The scenario's result (waits up to 10 s for the driver to finish); -100 when it never
    // finishes.
    int Result() const {
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
            const std::string text = ReadFile(results_);
            const size_t at = text.find("result ");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                return std::atoi(text.c_str() + at + 7);
        }
        return -100;
    }
    std::string Results() const { return ReadFile(results_); }
    std::string Log() const { return ReadFile(log_); }
    bool Finished() const { return Results().find("result ") != std::string::npos; }

  private:
    void Tmux(const std::string& arguments) const {
        std::system(("LC_ALL=C.UTF-8 tmux -u -S " + socket_ + " " + arguments + " >/dev/null 2>&1")
                        .c_str());
    }
    std::string Output(const std::string& arguments) const {
        std::string out;
        FILE* pipe = popen(
            ("LC_ALL=C.UTF-8 tmux -u -S " + socket_ + " " + arguments + " 2>/dev/null").c_str(),
            "r");
        if (pipe == nullptr) return out;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
        return out;
    }

    // A process's state and start time from its /proc stat line (both empty when there is
    // none): a pid seen again with the same start time is the same process.
    struct ProcessStat {
        std::string state;
        std::string start;
    };
    static ProcessStat Stat(pid_t pid) {
        if (pid <= 0) return {};
        const std::string line = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t end = line.rfind(')');
        if (end == std::string::npos) return {};
        std::istringstream fields(line.substr(end + 1));
        ProcessStat stat;
        fields >> stat.state;
        std::string field;
        for (int i = 4; i <= 22; ++i)
            if (!(fields >> field)) return {};
        stat.start = field;
        return stat;
    }

    TestSupport::ScratchDir dir_;
    std::string socket_;
    std::string results_;
    std::string log_;
    pid_t panePid_ = -1;
    std::string paneStart_;
};

}  // namespace ScreenTest
