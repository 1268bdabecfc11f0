/*
 * Runs servers as child processes for tests: a scripted Python fake that records requests,
 * tinyproxy and nginx. Each constructor keeps its files under dir_, spawns the program through
 * ServerProcess and waits for a sign that it is up, which is a port file for the fake and an
 * accepted connection for the other two. port_ is set only after that; a failed start prints the
 * server's output to stderr and returns early. What the fake saw comes back through its log of
 * JSON lines, read afresh on each call.
 */
#include "support/http_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace TestSupport {
namespace {

// Characters outside the alphabet are skipped, so padding and line breaks add nothing, and fewer
// than 8 bits left at the end are dropped. "TWE=" has the values 19, 22 and 4: the second
// completes 'M' with 4 bits left over, the third completes 'a' with 2 left over.
std::string Base64Decode(const std::string& text) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t value = kAlphabet.find(c);
        if (value == std::string::npos) continue;
        bits = bits << 6 | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>(bits >> count & 0xFF));
        }
    }
    return out;
}

// The address must be dotted decimal, since inet_pton looks up no host names; the port is given in
// host byte order.
sockaddr_in Ipv4(const std::string& address, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    return addr;
}

// The file is looked for before the clock is, so even a wait of 0 seconds checks once. The steady
// clock keeps a change of the system time from stretching or cutting the wait.
bool WaitForFile(const std::string& path, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

// A file that cannot be opened gives an empty string, the same as an empty file, so a log that
// does not exist yet reads as one without entries.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const TlsFiles& TestTls() {
    // Made once; removed when the process ends.
    static ScratchDir dir("tls");
    // The function runs on the first call only, and dir has to be declared above it because the
    // paths are built from it. If the script fails, the paths are filled in all the same and the
    // message on stderr is the only sign.
    static const TlsFiles files = [] {
        TlsFiles f;
        f.dir = dir.Path();
        const std::string command =
            std::string(AGENT_TLS_FIXTURE_SCRIPT) + " '" + f.dir + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "cannot make the TLS fixture in %s\n", f.dir.c_str());
        const auto at = [&](const char* name) { return f.dir + "/" + name; };
        f.ca = at("ca.pem");
        f.caKey = at("ca.key");
        f.server = at("server.pem");
        f.serverKey = at("server.key");
        f.expired = at("expired.pem");
        f.expiredKey = at("expired.key");
        f.wrongHost = at("wronghost.pem");
        f.wrongHostKey = at("wronghost.key");
        f.ca2 = at("ca2.pem");
        f.server2 = at("server2.pem");
        f.server2Key = at("server2.key");
        f.bundle = at("bundle.pem");
        // Unlike the other fields this holds the content of the file, not its path.
        f.pin = ReadAll(at("server.pin"));
        return f;
    }();
    return files;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back.
uint16_t FreePort(const std::string& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr = Ipv4(address, 0);
    uint16_t port = 0;
    socklen_t length = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    // The socket must go before the server can bind the port itself, so the number is not
    // reserved: use it soon.
    close(fd);
    return port;
}

bool WaitForListener(const std::string& address, uint16_t port, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Each try takes a new socket, because the state of one whose connect failed is
        // unspecified. The connection that succeeds is closed without sending anything, so the
        // server sees one empty visit.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in addr = Ipv4(address, port);
        const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ServerProcess::Start(const std::vector<std::string>& argv, const std::string& outputFile) {
    // One object holds one child at most; an earlier one is ended first, or its pid would be lost
    // and it would never be reaped.
    Stop();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // The actions run in the order they are added, so descriptor 1 is already the output file when
    // 2 is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which live until the spawn is over; posix_spawn
    // wants char* but does not change them.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // No search through PATH takes place, so the first argument must be the path of the program.
    // Success means that the child was created, not that it serves yet, hence the separate waits
    // in the constructors.
    const int result = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return false;
    pid_ = pid;
    return true;
}

void ServerProcess::Stop() {
    // The guard matters beyond saving a call: kill with 0 or -1 would signal a whole group of
    // processes or nearly all of them.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the child has ended and reaps it, so no zombie stays behind; pid_ is then
    // cleared because the kernel may give the number to another process.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Names compare without regard to case and the first match wins. `found` may be null; it tells a
// missing header from one with an empty value.
std::string RecordedRequest::Header(const std::string& name, bool* found) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            if (found) *found = true;
            return value;
        }
    }
    if (found) *found = false;
    return {};
}

FakeHttpsServer::FakeHttpsServer(const Options& options)
    : address_(options.address), tls_(options.tls) {
    const std::string portFile = dir_.Path() + "/port";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     AGENT_FAKES_DIR "/recording_https_server.py",
                                     "--bind",
                                     address_,
                                     "--port",
                                     std::to_string(options.port),
                                     "--port-file",
                                     portFile,
                                     "--log",
                                     dir_.Path() + "/requests.log",
                                     "--script",
                                     dir_.Path() + "/script.json"};
    if (tls_) {
        // Certificate and key fall back separately, so a test that names a certificate made for
        // another key must name that key as well.
        argv.insert(argv.end(), {"--cert", options.cert.empty() ? TestTls().server : options.cert,
                                 "--key", options.key.empty() ? TestTls().serverKey : options.key});
    }
    // Waiting for the port file rather than connecting keeps a probe out of what Connections()
    // counts.
    if (!process_.Start(argv, dir_.Path() + "/output.log") || !WaitForFile(portFile, 20)) {
        std::fprintf(stderr, "the HTTPS fake did not start: %s\n",
                     ReadAll(dir_.Path() + "/output.log").c_str());
        return;
    }
    port_ = static_cast<uint16_t>(std::atoi(ReadAll(portFile).c_str()));
}

std::string FakeHttpsServer::BaseUrl() const {
    return std::string(tls_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_);
}

// The text is written beside the script and renamed over it, so a reader finds the old script or
// the new one, never half of one. The unnamed stream closes at the end of its statement, before
// the rename.
void FakeHttpsServer::Script(const std::string& json) const {
    const std::string path = dir_.Path() + "/script.json";
    const std::string temporary = path + ".tmp";
    std::ofstream(temporary, std::ios::binary) << json;
    std::rename(temporary.c_str(), path.c_str());
}

std::vector<RecordedRequest> FakeHttpsServer::Requests() const {
    std::vector<RecordedRequest> requests;
    std::istringstream lines(ReadAll(dir_.Path() + "/requests.log"));
    std::string line;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(lines, line)) {
        Json::Value record;
        // A line that does not parse, such as a last one still being written, is skipped; a later
        // call reads the log again and can pick it up.
        if (!reader->parse(line.data(), line.data() + line.size(), &record, nullptr)) continue;
        if (record["event"].asString() != "request") continue;
        RecordedRequest request;
        request.connection = record["conn"].asInt();
        request.time = record["time"].asDouble();
        request.method = record["method"].asString();
        request.target = record["target"].asString();
        request.path = record["path"].asString();
        request.query = record["query"].asString();
        for (const Json::Value& header : record["headers"])
            request.headers.emplace_back(header[0].asString(), header[1].asString());
        // Bodies and form data are base64 in the log, as JSON strings cannot carry arbitrary
        // bytes.
        request.body = Base64Decode(record["body"].asString());
        for (const Json::Value& part : record["form"]) {
            request.form.push_back({part["name"].asString(), part["filename"].asString(),
                                    part["content_type"].asString(),
                                    Base64Decode(part["data"].asString())});
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

int FakeHttpsServer::Connections() const {
    std::istringstream lines(ReadAll(dir_.Path() + "/requests.log"));
    std::string line;
    int count = 0;
    // Matches the raw text, including the single space after the colon, so the count depends on
    // how the fake lays out its JSON.
    while (std::getline(lines, line))
        if (line.find("\"event\": \"connect\"") != std::string::npos) ++count;
    return count;
}

Tinyproxy::Tinyproxy(const std::string& login, const std::string& password) {
    const uint16_t port = FreePort("127.0.0.1");
    const std::string config = dir_.Path() + "/tinyproxy.conf";
    std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\n"
                          << "LogFile \"" << dir_.Path() << "/tinyproxy.log\"\nLogLevel Info\n"
                          << "MaxClients 100\nBasicAuth " << login << " " << password << "\n";
    // -d keeps tinyproxy in the foreground, so the pid that Stop signals is the proxy's own.
    if (!process_.Start({"/usr/bin/tinyproxy", "-d", "-c", config}, dir_.Path() + "/output.log") ||
        !WaitForListener("127.0.0.1", port, 20)) {
        std::fprintf(stderr, "tinyproxy did not start: %s\n",
                     ReadAll(dir_.Path() + "/output.log").c_str());
        return;
    }
    port_ = port;
}

std::string Tinyproxy::Log() const {
    return ReadAll(dir_.Path() + "/tinyproxy.log");
}

Nginx::Nginx(const std::string& address, const std::string& root) : address_(address) {
    const uint16_t port = FreePort(address);
    const std::string& d = dir_.Path();
    const std::string config = d + "/nginx.conf";
    // With the daemon and the master process off, nginx stays the single process that was spawned,
    // and Stop reaches it. The pid file and the temporary paths all point into the test's
    // directory, so the system's default places are not needed.
    std::ofstream(config) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                          << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
                          << "events { worker_connections 1024; }\n"
                          << "http {\n  access_log off;\n  client_body_temp_path " << d
                          << ";\n  proxy_temp_path " << d << ";\n  fastcgi_temp_path " << d
                          << ";\n  uwsgi_temp_path " << d << ";\n  scgi_temp_path " << d
                          << ";\n  keepalive_requests 100000;\n  sendfile on;\n"
                          << "  server {\n    listen " << address << ":" << port << " ssl;\n"
                          << "    ssl_certificate " << TestTls().server << ";\n"
                          << "    ssl_certificate_key " << TestTls().serverKey << ";\n"
                          << "    root " << root << ";\n  }\n}\n";
    if (!process_.Start({"/usr/sbin/nginx", "-p", d, "-c", config}, d + "/output.log") ||
        !WaitForListener(address, port, 20)) {
        std::fprintf(stderr, "nginx did not start: %s %s\n", ReadAll(d + "/output.log").c_str(),
                     ReadAll(d + "/error.log").c_str());
        return;
    }
    port_ = port;
}

// The path must begin with a slash, since nothing is put between it and the port: "/a" on port
// 8443 ends in ":8443/a".
std::string Nginx::Url(const std::string& path) const {
    return "https://" + address_ + ":" + std::to_string(port_) + path;
}

}  // namespace TestSupport
