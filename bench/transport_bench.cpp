// The curl transport against the curl tool on the same loopback nginx (HTTPS with the
// openssl-made test certificate) in one run:
//   - 2,000 sequential GETs of a 1 KiB file through one transport against one `curl` run that
//     fetches the same 2,000 URLs over one connection (goal: at least 0.67 of curl's rate);
//   - one GET of a 15 MiB file (within the transport's 16 MiB reply bound) against
//     `curl -o /dev/null` (goal: at least 0.8 of its throughput), with the growth of the
//     process's peak memory against the body's size (goal: at most 2, so the result is moved out of
//     the transport, not copied).
// A step that fails ends the run with "could not measure: ..."; nginx and the scratch
// directory go with it.
//
// Usage: transport_bench [requests, default 2000] [MiB, default 15, at most 16]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "could_not_measure.h"
#include "registration/curl_transport.h"
#include "support/http_servers.h"
#include "support/scratch_dir.h"

namespace {

double Seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds the command took; thrown when it fails.
double Run(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return Seconds(start);
}

long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

namespace {

int Measure(int requests, long megabytes) {
    const TestSupport::TlsFiles& tls = TestSupport::TestTls();
    TestSupport::ScratchDir dir("transport-bench");
    dir.Write("small", std::string(1024, 's'), 0644);
    {
        std::ofstream big(dir.Path() + "/big", std::ios::binary);
        const std::string block(1 << 20, 'b');
        for (long i = 0; i < megabytes; ++i) big << block;
    }
    TestSupport::Nginx nginx("127.0.0.2", dir.Path());
    if (nginx.Port() == 0) return CouldNotMeasure("nginx did not start");

    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    options->SetCaFile(tls.ca);
    Http::Curl::TransportFactory factory(options);
    auto transport = factory.CreateTransport(Http::ServerAddress{nginx.Url(""), 0},
                                             Http::TransportCredentials{});
    Http::TransportRequest request;
    request.path = "/small";

    // Warm-up of both, then the measured runs.
    for (int i = 0; i < 20; ++i) transport->Get(request);
    const std::string curlSmall = "curl -s --cacert '" + tls.ca + "' '" + nginx.Url("/small") +
                                  "?n=[1-" + std::to_string(requests) + "]' >/dev/null";
    Run("curl -s --cacert '" + tls.ca + "' '" + nginx.Url("/small") + "?n=[1-20]' >/dev/null");

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        request.query = {{"n", std::to_string(i)}};
        const Http::TransportResult result = transport->Get(request);
        if (result.status != 200 || result.body.size() != 1024)
            return CouldNotMeasure(("small request " + std::to_string(i) + " failed").c_str());
    }
    const double ours = Seconds(start);
    const double tool = Run(curlSmall);
    std::printf("%d sequential 1 KiB GETs over one connection:\n", requests);
    std::printf("  transport  %8.0f requests/s\n", requests / ours);
    std::printf("  curl       %8.0f requests/s\n", requests / tool);
    std::printf("  ratio      %8.2f (goal: at least 0.67)\n", tool / ours);

    request.query.clear();
    request.path = "/big";
    const double bytes = static_cast<double>(megabytes) * (1 << 20);
    // What the process holds before the large replies, so the peak is the growth they cause.
    const double before = static_cast<double>(PeakKilobytes()) * 1024;
    // The best of three runs of each, taken in turns: the machine may be busy.
    double toolBig = 1e9, oursBig = 1e9;
    for (int round = 0; round < 3; ++round) {
        toolBig = std::min(toolBig, Run("curl -s -o /dev/null --cacert '" + tls.ca + "' '" +
                                        nginx.Url("/big") + "'"));
        start = std::chrono::steady_clock::now();
        const Http::TransportResult big = transport->Get(request);
        oursBig = std::min(oursBig, Seconds(start));
        if (big.status != 200 || big.body.size() != static_cast<size_t>(bytes))
            return CouldNotMeasure("the large GET failed");
    }
    const double peak = static_cast<double>(PeakKilobytes()) * 1024 - before;
    std::printf("one GET of %ld MiB:\n", megabytes);
    std::printf("  transport  %8.0f MB/s\n", bytes / oursBig / 1e6);
    std::printf("  curl       %8.0f MB/s\n", bytes / toolBig / 1e6);
    std::printf("  ratio      %8.2f (goal: at least 0.8)\n", toolBig / oursBig);
    std::printf("  peak memory growth %.2f x the body (goal: at most 2)\n", peak / bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
    const long megabytes = argc > 2 ? std::atol(argv[2]) : 15;
    if (requests <= 0 || megabytes <= 0 ||
        static_cast<size_t>(megabytes) << 20 > Http::Curl::CurlDetails::kMaxReplyBodyBytes)
        return CouldNotMeasure("the counts must be positive and the reply within 16 MiB");
    return MeasureOrSay([&] { return Measure(requests, megabytes); });
}
