#pragma once

// The OpenSSL functions the HTTP code calls itself. libcurl brings the system's libssl and
// libcrypto into the process; these entries are looked up through the library loader, which
// finds that same instance, so certificates made here are the objects libcurl's TLS contexts
// know (never X509 objects of a second copy of the library).

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "core/library_loader.h"

namespace Http::OpenSsl {

#define AGENT_OPENSSL_FUNCTION(name)                                     \
    inline constinit const Common::LazyFunction<decltype(::name)> name { \
#name                                                            \
    }

AGENT_OPENSSL_FUNCTION(BIO_new);
AGENT_OPENSSL_FUNCTION(BIO_new_mem_buf);
AGENT_OPENSSL_FUNCTION(BIO_s_mem);
AGENT_OPENSSL_FUNCTION(BIO_ctrl);
AGENT_OPENSSL_FUNCTION(BIO_free);
AGENT_OPENSSL_FUNCTION(PEM_read_bio_X509);
AGENT_OPENSSL_FUNCTION(i2d_X509_bio);
AGENT_OPENSSL_FUNCTION(d2i_X509_bio);
AGENT_OPENSSL_FUNCTION(X509_free);
AGENT_OPENSSL_FUNCTION(X509_STORE_add_cert);
AGENT_OPENSSL_FUNCTION(ERR_get_error);
AGENT_OPENSSL_FUNCTION(ERR_peek_last_error);
AGENT_OPENSSL_FUNCTION(ERR_error_string_n);
AGENT_OPENSSL_FUNCTION(ERR_clear_error);
// From libssl.
AGENT_OPENSSL_FUNCTION(SSL_CTX_get_cert_store);

#undef AGENT_OPENSSL_FUNCTION

// Owners of OpenSSL objects, freed through the entries above.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Makes the loader know libssl and libcrypto (the instances already in the process); once per
// process, later calls return at once. Cannot fail where libcurl could be loaded.
void LoadOpenSsl();

}  // namespace Http::OpenSsl
