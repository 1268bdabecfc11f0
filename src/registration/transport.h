#pragma once

// The HTTP transport every REST call of the registration code goes through: a factory of
// transports, and a transport with one operation per method, each taking a TransportRequest and
// giving a TransportResult. HTTP error statuses are results; only a failed exchange is an
// error (a Common::Error, thrown or handed to the request's onResult).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace Http {

// Where a transport sends its requests.
struct ServerAddress {
    std::string url;    // scheme and host, optionally a path (UTF-8)
    uint32_t port = 0;  // 0: the URL decides
};

// Basic authentication; an empty login means none.
struct TransportCredentials {
    std::u16string login;
    std::u16string password;
};

// Sent as "Authorization: <type> <token>".
struct TransportToken {
    std::string type;
    std::string token;
};

// The file part of a multipart form post.
struct TransportFilePart {
    std::string name;    // form field name; empty means "filepart"
    std::string unused;  // not read by the transport
    std::string fileName;
    std::string contentType;
    std::vector<uint8_t> data;
};

// Durations of one transfer in microseconds.
struct TransportTimings {
    int64_t nameLookup = 0;
    int64_t connect = 0;
    int64_t tlsConnect = 0;
    int64_t preTransfer = 0;
    int64_t startTransfer = 0;
    int64_t redirect = 0;
};

struct TransportResult {
    // The final response's header fields; repeated fields joined by ", ", each "Set-Cookie"
    // value followed by ";".
    std::map<std::string, std::string> headers;
    std::vector<uint8_t> body;
    int64_t status = 0;    // 0 while none was received
    double totalTime = 0;  // seconds
    std::optional<TransportTimings> timings;
    ServerAddress server{"", 80};
};

struct TransportRequest {
    std::string path;  // appended to the base URL with exactly one '/' between
    std::map<std::string, std::string> headers;
    std::vector<uint8_t> body;
    std::map<std::string, std::string> query;  // unescaped
    // When set, receives the outcome (success or the failure) and the operation returns a
    // result whose status is 100.
    std::function<void(const Common::Error&, TransportResult)> onResult;
    bool collectTimings = false;
    // Bytes to download, downloaded, to upload, uploaded; setting *cancel aborts the transfer.
    std::function<void(int64_t, int64_t, int64_t, int64_t, bool* cancel)> onProgress;
};

class Transport {
  public:
    Transport() = default;
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    virtual TransportResult Head(const TransportRequest& request) = 0;
    virtual TransportResult Get(const TransportRequest& request) = 0;
    virtual TransportResult Post(const TransportRequest& request) = 0;
    // A multipart form post of the one file part.
    virtual TransportResult Post(const TransportRequest& request,
                                 const TransportFilePart& part) = 0;
    virtual TransportResult Put(const TransportRequest& request) = 0;
    // Sends the body only when it is not empty.
    virtual TransportResult Delete(const TransportRequest& request) = 0;
    virtual TransportResult Patch(const TransportRequest& request) = 0;
};

class TransportFactory {
  public:
    TransportFactory() = default;
    virtual ~TransportFactory() = default;
    TransportFactory(const TransportFactory&) = delete;
    TransportFactory& operator=(const TransportFactory&) = delete;

    // A new transport owned by the caller.
    virtual std::unique_ptr<Transport> CreateTransport(const ServerAddress& address,
                                                       const TransportCredentials& credentials) = 0;
    virtual std::unique_ptr<Transport> CreateTransport(const ServerAddress& address,
                                                       const TransportToken& token) = 0;
};

}  // namespace Http
