// TLS connection set-up with the curl global options' CA sources against the curl tool, on the
// same loopback nginx in one run: 200 new connections each with the system provider (the
// distribution's CA certificates, with the test CA added, put into every TLS context), with
// SetCaFile of a bundle holding the same certificates, and `curl --cacert <bundle>`. Prints the
// median time to the end of the TLS handshake (time_appconnect) of each and the ratios against
// curl (goal: at most 1.3, printed beside each ratio).
//
// Usage: ca_bench [connections, default 200]

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "could_not_measure.h"
#include "registration/ca_certificates.h"
#include "registration/curl_global_options.h"
#include "support/http_servers.h"
#include "support/scratch_dir.h"

namespace {

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds to the end of the handshake of each of n requests, each on a new handle (so a new
// connection and TLS context).
std::vector<double> Connect(Http::Curl::GlobalOptions& options, const std::string& url, int n) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        CURL* handle = curl_easy_init();
        options.Apply(handle);
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Discard);
        const CURLcode code = curl_easy_perform(handle);
        curl_off_t appconnect = 0;
        curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &appconnect);
        curl_easy_cleanup(handle);
        if (code != CURLE_OK)
            throw std::runtime_error(std::string("a request failed: ") + curl_easy_strerror(code));
        times.push_back(static_cast<double>(appconnect) / 1e6);
    }
    return times;
}

std::vector<double> CurlTool(const std::string& bundle, const std::string& url, int n) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        const std::string command =
            "curl -s -o /dev/null --cacert '" + bundle + "' -w '%{time_appconnect}' '" + url + "'";
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[64] = {};
        const size_t got = pipe ? fread(buffer, 1, sizeof buffer - 1, pipe) : 0;
        const bool ran = pipe != nullptr && pclose(pipe) == 0 && got > 0;
        if (!ran) throw std::runtime_error("curl failed");
        times.push_back(std::atof(buffer));
    }
    return times;
}

int Measure(int n) {
    const TestSupport::TlsFiles& tls = TestSupport::TestTls();
    TestSupport::ScratchDir dir("ca-bench");
    dir.Write("index.html", "ok", 0644);
    std::ifstream system("/etc/ssl/certs/ca-certificates.crt"), ca(tls.ca);
    std::ostringstream bundleText;
    bundleText << system.rdbuf() << ca.rdbuf();
    const std::string bundle = dir.Write("bundle.pem", bundleText.str(), 0644);

    TestSupport::Nginx nginx("127.0.0.2", dir.Path());
    if (nginx.Port() == 0) return CouldNotMeasure("nginx did not start");
    const std::string url = nginx.Url("/index.html");

    Http::Curl::GlobalOptions provider;
    provider.SetCaDataProvider([&] {
        Http::DerCertificateList list = Http::EnumSystemCACertificates();
        const Http::DerCertificateList test =
            Http::EnumCACertificatesInFile(Common::MakeUString(tls.ca.c_str()));
        list.insert(list.end(), test.begin(), test.end());
        return list;
    });
    Http::Curl::GlobalOptions file;
    file.SetCaFile(bundle);

    // One warm-up round of each, then the measured rounds.
    Connect(provider, url, 5);
    Connect(file, url, 5);
    CurlTool(bundle, url, 5);
    const double withProvider = Median(Connect(provider, url, n));
    const double withFile = Median(Connect(file, url, n));
    const double withCurl = Median(CurlTool(bundle, url, n));

    std::printf("%d new connections, median time to the end of the TLS handshake:\n", n);
    std::printf("  system provider  %8.3f ms  ratio %.2fx curl (goal <= 1.3x)\n",
                withProvider * 1e3, withProvider / withCurl);
    std::printf("  SetCaFile        %8.3f ms  ratio %.2fx curl (goal <= 1.3x)\n", withFile * 1e3,
                withFile / withCurl);
    std::printf("  curl --cacert    %8.3f ms\n", withCurl * 1e3);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    if (n <= 0) return CouldNotMeasure("the number of connections must be positive");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = MeasureOrSay([n] { return Measure(n); });
    curl_global_cleanup();
    return status;
}
