#pragma once

// Loopback servers of the HTTP tests, started and stopped by the tests themselves: the TLS
// material made by the openssl tool, the recording HTTPS fake (tests/fakes/recording_https_server.py),
// tinyproxy with basic authentication and nginx serving files over HTTPS. Each server binds a
// free port of one loopback address and goes when its object goes. Servers target 127.0.0.2 and
// up, since 127.0.0.1 is in the proxy bypass list of the code under test.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/free_port.h"
#include "support/scratch_dir.h"

namespace TestSupport {

// The certificates of tests/support/tls/make_tls_fixture.sh, made once per process.
struct TlsFiles {
    std::string dir;
    std::string ca, caKey;                // the test root CA
    std::string server, serverKey;        // for 127.0.0.2 to 127.0.0.9
    std::string expired, expiredKey;      // the same names, expired
    std::string wrongHost, wrongHostKey;  // for other names only
    std::string ca2;                      // a second root CA
    std::string server2, server2Key;      // signed by the second CA
    std::string bundle;                   // ca, ca2 and trailing text
    std::string pin;                      // "sha256//..." of the server's public key
};
const TlsFiles& TestTls();

// The whole content of a file ("" when it cannot be read).
std::string ReadAll(const std::string& path);

// A child process with its output in a file; ended with SIGTERM when the object goes.
class ServerProcess {
  public:
    ServerProcess() = default;
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts argv with stdout and stderr appended to outputFile; false when it cannot start.
    bool Start(const std::vector<std::string>& argv, const std::string& outputFile);
    // Ends the process and waits for it (nothing when none runs).
    void Stop();
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// One request as the fake received it.
struct RecordedRequest {
    int connection = 0;
    double time = 0;  // arrival, seconds since the epoch
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Parts of a multipart body: name, file name, content type, data.
    struct Part {
        std::string name, filename, contentType, data;
    };
    std::vector<Part> form;

    // The value of the first header of that name (any case), or "" (found: whether there is).
    std::string Header(const std::string& name, bool* found = nullptr) const;
};

// The recording HTTPS (or HTTP) fake.
class FakeHttpsServer {
  public:
    struct Options {
        std::string address = "127.0.0.2";
        uint16_t port = 0;  // 0: a free one
        bool tls = true;
        std::string cert;  // default: the test server certificate
        std::string key;
    };
    FakeHttpsServer() : FakeHttpsServer(Options{}) {}
    // Starts the server and waits until it listens; Port() is 0 when it does not.
    explicit FakeHttpsServer(const Options& options);

    uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }
    // "https://<address>:<port>" (or http).
    std::string BaseUrl() const;
    // The base URL followed by path.
    std::string Url(const std::string& path) const { return BaseUrl() + path; }
    // Makes json (an object from path to reply, see the fake) the reply script.
    void Script(const std::string& json) const;
    // The requests received so far, in order.
    std::vector<RecordedRequest> Requests() const;
    // The connections accepted so far.
    int Connections() const;

  private:
    ScratchDir dir_{"fake-https"};
    std::string address_;
    bool tls_ = true;
    uint16_t port_ = 0;
    ServerProcess process_;
};

// tinyproxy on 127.0.0.1 with basic authentication.
class Tinyproxy {
  public:
    Tinyproxy(const std::string& login, const std::string& password);
    uint16_t Port() const { return port_; }
    // tinyproxy's log so far.
    std::string Log() const;

  private:
    ScratchDir dir_{"tinyproxy"};
    uint16_t port_ = 0;
    ServerProcess process_;
};

// nginx serving a directory over HTTPS with the test server certificate, keep-alive on.
class Nginx {
  public:
    Nginx(const std::string& address, const std::string& root);
    uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const;

  private:
    ScratchDir dir_{"nginx"};
    std::string address_;
    uint16_t port_ = 0;
    ServerProcess process_;
};

// Waits up to `seconds` until something accepts TCP connections at address:port.
bool WaitForListener(const std::string& address, uint16_t port, double seconds);

}  // namespace TestSupport
