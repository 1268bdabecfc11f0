#pragma once

// The functions of OpenSSL's crypto library (libcrypto 3) that the system calls. The library is
// not linked: the program loads it at run time through the library loader (the system's copy or
// the one extracted from its archive), and each function below is looked up there on its first
// call. Calling one before libcrypto is loaded ends the process ("Symbol not found"). Each
// entry has the signature of OpenSSL's own declaration and is called like it.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "core/library_loader.h"

namespace Common::Crypto {

#define AGENT_CRYPTO_FUNCTION(name)                                      \
    inline constinit const Common::LazyFunction<decltype(::name)> name { \
#name                                                            \
    }

// Library set-up and random bytes.
AGENT_CRYPTO_FUNCTION(OPENSSL_init_crypto);
AGENT_CRYPTO_FUNCTION(RAND_bytes);

// The calling thread's error queue.
AGENT_CRYPTO_FUNCTION(ERR_get_error_all);
AGENT_CRYPTO_FUNCTION(ERR_error_string_n);
AGENT_CRYPTO_FUNCTION(ERR_clear_error);
AGENT_CRYPTO_FUNCTION(ERR_peek_last_error);
AGENT_CRYPTO_FUNCTION(ERR_error_string);

// Library contexts and providers.
AGENT_CRYPTO_FUNCTION(OSSL_LIB_CTX_new);
AGENT_CRYPTO_FUNCTION(OSSL_LIB_CTX_free);
AGENT_CRYPTO_FUNCTION(OSSL_PROVIDER_load);

// Symmetric ciphers.
AGENT_CRYPTO_FUNCTION(EVP_CIPHER_fetch);
AGENT_CRYPTO_FUNCTION(EVP_CIPHER_free);
AGENT_CRYPTO_FUNCTION(EVP_CIPHER_CTX_new);
AGENT_CRYPTO_FUNCTION(EVP_CIPHER_CTX_free);
AGENT_CRYPTO_FUNCTION(EVP_CIPHER_CTX_set_key_length);
AGENT_CRYPTO_FUNCTION(EVP_CipherInit_ex2);
AGENT_CRYPTO_FUNCTION(EVP_CipherUpdate);
AGENT_CRYPTO_FUNCTION(EVP_CIPHER_CTX_set_padding);
AGENT_CRYPTO_FUNCTION(EVP_aes_256_ecb);
AGENT_CRYPTO_FUNCTION(EVP_aes_256_cbc);
AGENT_CRYPTO_FUNCTION(EVP_EncryptInit_ex);
AGENT_CRYPTO_FUNCTION(EVP_EncryptUpdate);
AGENT_CRYPTO_FUNCTION(EVP_EncryptFinal_ex);
AGENT_CRYPTO_FUNCTION(EVP_DecryptInit_ex);
AGENT_CRYPTO_FUNCTION(EVP_DecryptUpdate);

// Message digests.
AGENT_CRYPTO_FUNCTION(EVP_sha256);
AGENT_CRYPTO_FUNCTION(EVP_MD_CTX_new);
AGENT_CRYPTO_FUNCTION(EVP_MD_CTX_free);
AGENT_CRYPTO_FUNCTION(EVP_DigestInit_ex);
AGENT_CRYPTO_FUNCTION(EVP_DigestUpdate);
AGENT_CRYPTO_FUNCTION(EVP_DigestFinal_ex);
AGENT_CRYPTO_FUNCTION(EVP_get_digestbyname);

// Memory BIOs and PEM texts.
AGENT_CRYPTO_FUNCTION(BIO_new);
AGENT_CRYPTO_FUNCTION(BIO_s_mem);
AGENT_CRYPTO_FUNCTION(BIO_write);
AGENT_CRYPTO_FUNCTION(BIO_ctrl);
AGENT_CRYPTO_FUNCTION(BIO_free);
AGENT_CRYPTO_FUNCTION(BIO_new_mem_buf);
AGENT_CRYPTO_FUNCTION(PEM_read_bio_PrivateKey);
AGENT_CRYPTO_FUNCTION(PEM_read_bio_PUBKEY);
AGENT_CRYPTO_FUNCTION(PEM_write_bio_PUBKEY);

// RSA signatures and keys built from their numbers.
AGENT_CRYPTO_FUNCTION(EVP_PKEY_free);
AGENT_CRYPTO_FUNCTION(EVP_DigestSignInit);
AGENT_CRYPTO_FUNCTION(EVP_DigestSignUpdate);
AGENT_CRYPTO_FUNCTION(EVP_DigestSignFinal);
AGENT_CRYPTO_FUNCTION(EVP_DigestVerifyInit);
AGENT_CRYPTO_FUNCTION(EVP_DigestVerifyUpdate);
AGENT_CRYPTO_FUNCTION(EVP_DigestVerifyFinal);
AGENT_CRYPTO_FUNCTION(BN_new);
AGENT_CRYPTO_FUNCTION(BN_bin2bn);
AGENT_CRYPTO_FUNCTION(BN_free);
AGENT_CRYPTO_FUNCTION(OSSL_PARAM_BLD_new);
AGENT_CRYPTO_FUNCTION(OSSL_PARAM_BLD_push_BN);
AGENT_CRYPTO_FUNCTION(OSSL_PARAM_BLD_to_param);
AGENT_CRYPTO_FUNCTION(OSSL_PARAM_BLD_free);
AGENT_CRYPTO_FUNCTION(OSSL_PARAM_free);
AGENT_CRYPTO_FUNCTION(EVP_PKEY_CTX_new_from_name);
AGENT_CRYPTO_FUNCTION(EVP_PKEY_CTX_free);
AGENT_CRYPTO_FUNCTION(EVP_PKEY_fromdata_init);
AGENT_CRYPTO_FUNCTION(EVP_PKEY_fromdata);

#undef AGENT_CRYPTO_FUNCTION

}  // namespace Common::Crypto
