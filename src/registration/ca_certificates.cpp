/*
 * Turns PEM certificates on disk into DER blobs that own their bytes, so callers handle no OpenSSL
 * objects. The system lookup settles on one location, the first existing file or else the first
 * existing directory, and passes it to the single-file reader or to the directory scan, which
 * calls that same reader for its files. The single-file reader loads OpenSSL before it parses and
 * wraps a Common::Error from below in one that names the path. The parsing helpers rely on that
 * load having happened.
 */
#include "registration/ca_certificates.h"

#include <cstring>
#include <memory>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/log.h"
#include "core/placeholders.h"
#include "core/text_conversion.h"
#include "files/path.h"
#include "files/whole_file.h"
#include "registration/openssl_errors.h"
#include "registration/openssl_functions.h"

namespace Http {

const char* const kSystemCaFiles[5] = {
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
};

const char* const kSystemCaDirectories[4] = {
    "/etc/pki/tls/certs",
    "/etc/ssl/certs",
    "/etc/openssl/certs",
    "/usr/local/share/certs",
};

namespace {

// A file's skipped failure is only worth a warning: the directory's other files may do.
constexpr int kSkippedFileLogLevel = 3;

using OpenSsl::BioPtr;
using OpenSsl::X509Ptr;

DerCertificate X509ToDer(X509* certificate) {
    BioPtr bio(OpenSsl::BIO_new(OpenSsl::BIO_s_mem()));
    if (!bio || OpenSsl::i2d_X509_bio(bio.get(), certificate) != 1) {
        // The error thrown next carries a catalogue text, not OpenSSL's, so the queue is emptied
        // here; entries left in it could be mistaken for the cause of a later failure on this
        // thread.
        OpenSsl::ERR_clear_error();
        throw Common::Error(kCaCertificatesErrorCode, Common::Msg::Asn1InternalError,
                            ERROR_LOCATION());
    }
    char* data = nullptr;
    // BIO_get_mem_data, through the loader.
    const long length = OpenSsl::BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);
    if (!data || length < 1)
        throw Common::Error(kCaCertificatesErrorCode, Common::Msg::DerSerializeFailed,
                            ERROR_LOCATION());
    // The pointer received above leads into the BIO's own buffer, which is freed with bio on
    // return, so the bytes are copied out.
    std::shared_ptr<uint8_t[]> bytes(new uint8_t[static_cast<size_t>(length)]);
    std::memcpy(bytes.get(), data, static_cast<size_t>(length));
    return DerCertificate{std::move(bytes), static_cast<uint64_t>(length)};
}

DerCertificateList ReadPemCertificates(const FileUtils::SharedBuffer& content) {
    // BIO_new_mem_buf refuses a null pointer. A buffer without data is therefore passed as a
    // non-null pointer with its length of 0, and fails in the loop like a file that holds no
    // certificate.
    static const char kEmpty[] = "";
    const void* bytes = content.Data() ? static_cast<const void*>(content.Data()) : kEmpty;
    OpenSsl::ERR_clear_error();
    // ReadBinaryFile stops at 2 GiB - 1, so the length fits an int.
    BioPtr bio(OpenSsl::BIO_new_mem_buf(bytes, static_cast<int>(content.Size())));
    if (!bio) throw SslError(ERROR_LOCATION());
    DerCertificateList list;
    for (;;) {
        X509Ptr certificate(OpenSsl::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (certificate) {
            list.push_back(X509ToDer(certificate.get()));
            continue;
        }
        // Running out of PEM blocks shows up as "no start line", which is the normal end once a
        // certificate was read. With two good certificates the third read ends this way and both
        // are returned. If the second block fails for another reason, the whole file is refused,
        // its first certificate included.
        const unsigned long last = OpenSsl::ERR_peek_last_error();
        if (!list.empty() && ERR_GET_LIB(last) == ERR_LIB_PEM &&
            ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
            OpenSsl::ERR_clear_error();
            return list;
        }
        throw SslError(ERROR_LOCATION());
    }
}

Common::Error NoLocationError() {
    std::u16string text = Common::GetMessageText(Common::Msg::CaLocationNotFound);
    for (const char* file : kSystemCaFiles) text += u"\n  file: " + Common::MakeUString(file);
    for (const char* dir : kSystemCaDirectories) text += u"\n  dir:  " + Common::MakeUString(dir);
    return Common::Error(kCaCertificatesErrorCode, text.c_str(), ERROR_LOCATION());
}

// A directory of single-certificate files and hash links: a README, a script or a dangling link
// among them must not make every request fail, so such files are skipped.
DerCertificateList EnumDirectory(const std::u16string& directory) {
    DerCertificateList list;
    // Keeps its success state until a file fails; each later failure replaces the earlier one.
    Common::Error lastFailure;
    FileUtils::EnumerateFilesInDirectory(
        directory,
        [&](const std::u16string&, const std::u16string& path) {
            try {
                DerCertificateList certificates = EnumCACertificatesInFile(path);
                // The reader returns a complete list or throws, so a file adds all its
                // certificates or none. Repeats are not removed: whoever uses the list has to
                // accept the same certificate twice.
                list.insert(list.end(), certificates.begin(), certificates.end());
            } catch (const Common::Error& error) {
                Common::LogError(kSkippedFileLogLevel, error);
                lastFailure = error;
            }
            return false;
        },
        /*recurse=*/false, /*followLinks=*/true);
    if (list.empty()) {
        Common::Error error(
            kCaCertificatesErrorCode,
            Common::FormatMessage1(Common::GetMessageText(Common::Msg::CaDirectoryEmpty), directory)
                .c_str(),
            ERROR_LOCATION());
        if (!lastFailure.IsSuccess()) error.SetCause(lastFailure);
        throw error;
    }
    return list;
}

}  // namespace

DerCertificateList EnumSystemCACertificates() {
    for (const char* file : kSystemCaFiles) {
        const std::u16string path = Common::MakeUString(file);
        // Existence alone decides. If this file turns out unreadable or damaged, the error goes to
        // the caller and no later candidate is tried.
        if (FileUtils::FileExist(path)) return EnumCACertificatesInFile(path);
    }
    for (const char* dir : kSystemCaDirectories) {
        const std::u16string path = Common::MakeUString(dir);
        if (FileUtils::DirectoryExist(path)) return EnumDirectory(path);
    }
    throw NoLocationError();
}

DerCertificateList EnumCACertificatesInFile(const std::u16string& path) {
    try {
        // Inside the try, so that a Common::Error from loading the library is also reported
        // against the path.
        OpenSsl::LoadOpenSsl();
        return ReadPemCertificates(FileUtils::ReadBinaryFile(path));
    } catch (const Common::Error& cause) {
        Common::Error error(
            kCaCertificatesErrorCode,
            Common::FormatMessage1(Common::GetMessageText(Common::Msg::CaFileLoadFailed), path)
                .c_str(),
            ERROR_LOCATION());
        error.SetCause(cause);
        throw error;
    }
}

}  // namespace Http
