#pragma once

// Runs tests/fakes/agent_core_service.py for a test: a home directory whose socket it serves, a
// state directory with its replies and its request log.

#include <gtest/gtest.h>
#include <picojson.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"

#ifndef AGENT_FAKES_DIR
#error "AGENT_FAKES_DIR must name tests/fakes"
#endif

namespace TestSupport {

struct RecordedRequest {
    std::string via;  // "unix" or "tcp"
    int connection = 0;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double time = 0;

    // The value of the first header of that name (case-insensitive), or "<none>".
    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
        return "<none>";
    }
};

// A Python fake run as a child: its state directory holds replies.json, requests.log and the
// port it listens on.
class FakeServer {
  public:
    FakeServer() = default;
    virtual ~FakeServer() { Stop(); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Starts the script with its arguments and waits for its port.
    void Launch(const std::vector<std::string>& arguments) {
        std::filesystem::remove(State() + "/port");
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv{const_cast<char*>("python3")};
            for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv("/usr/bin/python3", argv.data());
            _exit(127);
        }
        for (int i = 0; i < 1000 && !std::filesystem::exists(State() + "/port"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port_ = 0;
        std::ifstream(State() + "/port") >> port_;
        ASSERT_GT(port_, 0) << "the fake " << arguments[0] << " did not start";
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string State() const { return state_.Path(); }
    int Port() const { return port_; }

    // Replaces the scripted replies (a JSON array of rules).
    void SetRules(const std::string& rules) const {
        const std::string temporary = State() + "/replies.json.tmp";
        std::ofstream(temporary) << "{\"rules\": " << rules << "}";
        std::filesystem::rename(temporary, State() + "/replies.json");
    }

    std::vector<RecordedRequest> Requests() const {
        std::vector<RecordedRequest> requests;
        std::ifstream log(State() + "/requests.log");
        std::string line;
        while (std::getline(log, line)) {
            picojson::value value;
            if (!picojson::parse(value, line).empty()) continue;
            auto& object = value.get<picojson::object>();
            RecordedRequest request;
            request.via = object["via"].get<std::string>();
            request.connection = static_cast<int>(object["connection"].get<double>());
            request.method = object["method"].get<std::string>();
            request.path = object["path"].get<std::string>();
            request.body = object["body"].get<std::string>();
            request.time = object["time"].get<double>();
            for (const auto& header : object["headers"].get<picojson::array>()) {
                const auto& pair = header.get<picojson::array>();
                request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
            requests.push_back(std::move(request));
        }
        return requests;
    }
    void ClearRequests() const { std::ofstream(State() + "/requests.log", std::ios::trunc); }

  private:
    ScratchDir state_{"fake-server"};
    pid_t pid_ = -1;
    int port_ = 0;
};

// tests/fakes/agent_core_service.py for the home directory.
class FakeAgentCore : public FakeServer {
  public:
    explicit FakeAgentCore(const std::string& home) : home_(home) {
        std::filesystem::create_directories(State() + "/tmp");
        Start();
    }
    void Start() { Launch({std::string(AGENT_FAKES_DIR) + "/agent_core_service.py", home_, State()}); }
    std::string Location() const { return "http://127.0.0.1:" + std::to_string(Port()); }
    std::string SocketPath() const { return home_ + "/var/run/vantel/vantel.sock"; }

  private:
    std::string home_;
};

// tests/fakes/https_server.py with a certificate and its key, on a given port or any.
class FakeHttps : public FakeServer {
  public:
    FakeHttps(const std::string& cert, const std::string& key, int port = 0) {
        Launch({std::string(AGENT_FAKES_DIR) + "/https_server.py", cert, key, State(),
                std::to_string(port)});
    }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(Port()); }
};

}  // namespace TestSupport
