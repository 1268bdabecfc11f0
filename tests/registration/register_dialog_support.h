#pragma once

// Shared pieces of the registration dialog tests: the fake cloud or registration server with
// the certificate the helpers' CA bundle trusts, the recording RegisterAgent put where the
// product installs it (sandbox only), and the dialog driver in a tmux pane.

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "registration/register_helper.h"
#include "screen_pane.h"
#include "support/http_servers.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace DialogTest {

namespace fs = std::filesystem;

inline constexpr char kFakeDir[] = "/var/lib/register-agent-fake";
inline const std::string kFixtureCa = FIXTURE_DIR "/ca.pem";

// A recording fake presenting the certificate of the helpers' CA bundle.
inline std::unique_ptr<TestSupport::FakeHttpsServer> TrustedServer(
    const std::string& address = "127.0.0.2", uint16_t port = 0) {
    TestSupport::FakeHttpsServer::Options options;
    options.address = address;
    options.port = port;
    options.cert = FIXTURE_DIR "/cloud.pem";
    options.key = FIXTURE_DIR "/cloud.key";
    return std::make_unique<TestSupport::FakeHttpsServer>(options);
}

inline std::string Reply(int status, const std::string& body) {
    Json::Value text(body);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return "{\"status\": " + std::to_string(status) + ", \"body\": " + Json::writeString(writer, text) +
           "}";
}

inline std::vector<TestSupport::RecordedRequest> RequestsTo(
    const TestSupport::FakeHttpsServer& server, const std::string& path) {
    std::vector<TestSupport::RecordedRequest> found;
    for (const TestSupport::RecordedRequest& request : server.Requests())
        if (request.path == path) found.push_back(request);
    return found;
}

// One run of the recording RegisterAgent: its argv and its options file.
struct ToolRun {
    std::vector<std::string> argv;
    std::string content;
};

inline std::vector<ToolRun> Runs() {
    std::vector<ToolRun> runs;
    std::ifstream in(std::string(kFakeDir) + "/runs.log");
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (std::string line; std::getline(in, line);) {
        Json::Value record;
        if (!reader->parse(line.data(), line.data() + line.size(), &record, nullptr)) continue;
        ToolRun run;
        for (const Json::Value& arg : record["argv"]) run.argv.push_back(arg.asString());
        run.content = TestSupport::ShellOutput("printf %s '" + record["content"].asString() +
                                               "' | base64 -d");
        runs.push_back(run);
    }
    return runs;
}

// In the sandbox: the recording RegisterAgent where the product has its tool, no runs yet.
inline void InstallFakeTool() {
    ASSERT_TRUE(std::getenv("AGENT_IN_SANDBOX"))
        << "writes /usr/lib/Veltrano and /var/run: run it in the sandbox";
    fs::remove_all(kFakeDir);
    fs::create_directories(kFakeDir);
    fs::create_directories("/var/run/Veltrano");
    const fs::path tool = RegisterAgentPath();
    fs::create_directories(tool.parent_path());
    fs::copy_file(FAKES_DIR "/RegisterAgent", tool, fs::copy_options::overwrite_existing);
}

// The dialog driver in a pane with the command line, one argument a line in a file.
class DriverPane {
  public:
    DriverPane(const std::vector<std::string>& args,
               std::vector<std::pair<std::string, std::string>> env = {}, int columns = 80,
               int rows = 24)
        : args_(dir_.Path() + "/args") {
        std::ofstream out(args_);
        for (const std::string& arg : args) out << arg << "\n";
        out.close();
        env.emplace_back("DRIVER_ARGS", args_);
        pane_ = std::make_unique<ScreenTest::Pane>(DIALOG_DRIVER, "register", env, columns, rows);
    }
    ScreenTest::Pane& operator*() { return *pane_; }
    ScreenTest::Pane* operator->() { return pane_.get(); }

  private:
    TestSupport::ScratchDir dir_{"dialog-driver"};
    std::string args_;
    std::unique_ptr<ScreenTest::Pane> pane_;
};

}  // namespace DialogTest
