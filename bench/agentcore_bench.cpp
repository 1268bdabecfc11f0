// Status requests to a canned-reply server on a unix socket: ours (socket reuse allowed)
// against a libcurl loop doing the same requests on one reused handle, in the same run (goal:
// at least 0.8 of its rate). Also 32 threads sharing one connection with the default handle
// limit.

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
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

size_t Collect(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The same requests by a bare libcurl loop: one handle, reused, so one connection; the seconds
// they took, or -1 (and why, on stderr) when one fails.
double CurlLoop(const std::string& socketPath) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return -1;
    std::string body;
    curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
    curl_easy_setopt(handle, CURLOPT_URL, "http://localhost/api/agent/v1/status");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(kTimeoutMs));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        body.clear();
        const CURLcode code = curl_easy_perform(handle);
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK || status != 200 || body != kBody) {
            std::fprintf(stderr, "libcurl request failed: %s, status %ld\n",
                         curl_easy_strerror(code), status);
            curl_easy_cleanup(handle);
            return -1;
        }
    }
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    curl_easy_cleanup(handle);
    return seconds;
}

int Measure() {
    char dir[] = "/tmp/agentcore-bench.XXXXXX";
    if (!mkdtemp(dir)) return CouldNotMeasure("no temporary directory");
    const RemovedAtEnd removed{dir};
    // The server's threads are detached and stay blocked in accept and read; they end with the
    // process.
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
    // The best of three rounds of each, taken in turns: the machine may be busy.
    double ours = 1e30, curl = 1e30;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 3; ++round) {
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i)
            if (!Fetch(connection, request)) return CouldNotMeasure("our requests failed");
        ours = std::min(ours, Seconds(std::chrono::steady_clock::now() - start));
        const double loop = CurlLoop(socketPath);
        if (loop < 0) return CouldNotMeasure("the libcurl requests failed");
        curl = std::min(curl, loop);
    }

    std::printf("status requests over the unix socket: %d\n", kRequests);
    std::printf(
        "  ours: %.0f req/s\n  libcurl loop: %.0f req/s\n"
        "  ratio ours/libcurl: %.2f (goal >= 0.80)\n",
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

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = MeasureOrSay(Measure);
    curl_global_cleanup();
    return status;
}
