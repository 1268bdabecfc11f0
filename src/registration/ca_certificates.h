#pragma once

// Trust material of the curl transport: the distribution's CA certificates and the certificates
// of one PEM file, each as a list of DER blobs in file order. Every failure is a Common::Error
// with the code kCaCertificatesErrorCode.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Http {

inline constexpr uint32_t kCaCertificatesErrorCode = 0x247FFFF;

// One certificate in DER form; copies share the bytes.
struct DerCertificate {
    std::shared_ptr<const uint8_t[]> data;
    uint64_t size = 0;
};

using DerCertificateList = std::vector<DerCertificate>;

// Gives the certificates to trust, or throws Common::Error.
using CaDataProvider = std::function<DerCertificateList()>;

// The bundle files tried first, in order, then the directories.
extern const char* const kSystemCaFiles[5];
extern const char* const kSystemCaDirectories[4];

// Every certificate of the first system CA bundle file that exists, else of the first system CA
// directory that exists (its files, links followed, subdirectories not entered; files that
// yield no certificate are logged and skipped). Throws kCaCertificatesErrorCode "Can't find CA
// certificates location. Tried: ..." when neither exists, and "No CA certificates found in
// directory: '<dir>'" (the last file's error as cause) when the directory yields none.
DerCertificateList EnumSystemCACertificates();

// The certificates of the PEM file at path, in order; text after the last one is ignored.
// Throws kCaCertificatesErrorCode "Can't load CA certificates from file: '<path>'" with the
// cause (the read error, or "SSL: <OpenSSL's text>") when the file cannot be read, holds no
// certificate or a damaged one.
DerCertificateList EnumCACertificatesInFile(const std::u16string& path);

}  // namespace Http
