// The transport's header and body receivers fed what a server may send: the input is cut at
// line feeds into pieces, each going to the header receiver when its first byte is even and
// to the body receiver otherwise. Both must take every piece whole; the body must hold
// exactly the body pieces, and no header name may hold a ':'.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "registration/curl_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Http::Curl::CurlDetails::RequestScope scope;
    std::string body;
    size_t start = 0;
    while (start < size) {
        const void* feed = std::memchr(data + start, '\n', size - start);
        const size_t end =
            feed ? static_cast<size_t>(static_cast<const uint8_t*>(feed) - data) + 1 : size;
        std::string piece(reinterpret_cast<const char*>(data + start), end - start);
        const bool header = (data[start] & 1) == 0;
        const size_t taken =
            header ? Http::Curl::CurlDetails::ReceiveHeader(piece.data(), 1, piece.size(), &scope)
                   : Http::Curl::CurlDetails::ReceiveBody(piece.data(), 1, piece.size(), &scope);
        if (taken != piece.size()) __builtin_trap();
        if (!header) body += piece;
        start = end;
    }
    if (std::string(scope.result.body.begin(), scope.result.body.end()) != body) __builtin_trap();
    for (const auto& [name, value] : scope.result.headers)
        if (name.find(':') != std::string::npos) __builtin_trap();
    return 0;
}
