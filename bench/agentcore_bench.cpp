// Status requests to a canned-reply server on a unix socket: ours (socket reuse allowed)
// against one curl process fetching the same URLs, in the same run. Also 32 threads sharing
// one connection with the default handle limit.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agentcore/connection.h"
#include "agentcore/library.h"
#include "could_not_measure.h"

namespace {

constexpr int kRequests = 10000;
// Per request: a reply that never comes ends the run instead of stalling it.
constexpr int64_t kTimeoutMs = 10000;
const std::string kBody = "{\"location\":\"http://localhost\",\"upstream\":{}}";

// Answers every request on a connection with the same reply, keeping the connection open.
void Serve(int client) {
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
            pending.erase(0, end + 4);
            if (write(client, reply.data(), reply.size()) < 0) break;
        }
    }
    close(client);
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One request that must come back with the canned body; false (and why, on stderr) otherwise.
bool Fetch(Tav::TavConnection& connection, const Tav::TavRequest& request) {
    try {
        const std::string body = connection.Perform(request);
        if (body == kBody) return true;
        std::fprintf(stderr, "unexpected reply body: %s\n", body.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "request failed: %s\n", e.what());
    }
    return false;
}

// The run's directory goes with the run, however it ends.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

int main() {
    char dir[] = "/tmp/agentcore-bench.XXXXXX";
    if (!mkdtemp(dir)) return CouldNotMeasure("no temporary directory");
    const RemovedAtEnd removed{dir};
    const std::string socketPath = std::string(dir) + "/vantel.sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0)
        return CouldNotMeasure("cannot listen on the unix socket");
    std::thread([listener] {
        for (;;) {
            const int client = accept(listener, nullptr, nullptr);
            if (client < 0) return;
            std::thread(Serve, client).detach();
        }
    }).detach();

    setenv("VANTEL_REUSE_UNIX_SOCKETS", "1", 1);
    Tav::TavConnectionImpl connection(socketPath, 32);
    Tav::TavRequest request;
    request.method = "GET";
    request.path = "/api/agent/v1/status";
    request.viaUnixSocket = 1;
    request.timeout = kTimeoutMs;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i)
        if (!Fetch(connection, request)) return CouldNotMeasure("our requests failed");
    const double ours = Seconds(std::chrono::steady_clock::now() - start);

    const std::string config = std::string(dir) + "/urls";
    {
        std::ofstream out(config);
        for (int i = 0; i < kRequests; ++i)
            out << "url = \"http://localhost/api/agent/v1/status\"\noutput = \"/dev/null\"\n";
    }
    start = std::chrono::steady_clock::now();
    const std::string command =
        "curl -sS --fail --max-time 600 -K " + config + " --unix-socket " + socketPath;
    if (std::system(command.c_str()) != 0) return CouldNotMeasure("curl failed");
    const double curl = Seconds(std::chrono::steady_clock::now() - start);

    std::printf("status requests over the unix socket: %d\n", kRequests);
    std::printf("  ours: %.0f req/s\n  curl: %.0f req/s\n  ratio ours/curl: %.2f (goal >= 0.80)\n",
                kRequests / ours, kRequests / curl, curl / ours);

    std::atomic<int> left{kRequests};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    start = std::chrono::steady_clock::now();
    for (int t = 0; t < 32; ++t)
        threads.emplace_back([&] {
            while (!failed && left.fetch_sub(1) > 0)
                if (!Fetch(connection, request)) failed = true;
        });
    for (auto& thread : threads) thread.join();
    if (failed) return CouldNotMeasure("requests from 32 threads failed");
    std::printf("  32 threads, limit 32: %.0f req/s\n",
                kRequests / Seconds(std::chrono::steady_clock::now() - start));
    return 0;
}
