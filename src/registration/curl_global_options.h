#pragma once

// What every request of one curl transport factory gets: TLS peer and host verification, the
// trusted CAs (a bundle file, or a provider whose DER certificates are loaded once per instance
// and added to each TLS context libcurl makes), a pinned public key, the time-out, redirect
// following and the HTTP proxy. Clients set an instance up before they share it; after that it
// is only applied, from any thread.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/thread.h"
#include "registration/ca_certificates.h"

namespace Http::Curl {

class GlobalOptions {
  public:
    // Verification of peer and host on, no CA source, pin, time-out or proxy.
    GlobalOptions();
    // Drops this instance's cached certificates.
    virtual ~GlobalOptions();
    GlobalOptions(const GlobalOptions&) = delete;
    GlobalOptions& operator=(const GlobalOptions&) = delete;

    // 0 turns the host-name check off; any other value checks (CURLOPT_SSL_VERIFYHOST 2).
    void SetVerifyHost(int64_t verify);
    // Passed as it is to CURLOPT_SSL_VERIFYPEER.
    void SetVerifyPeer(int64_t verify);
    // A PEM bundle for CURLOPT_CAINFO (empty: none); a provider wins over it.
    void SetCaFile(const std::string& path);
    // The provider of the CAs to trust (empty: none); its certificates are loaded again on the
    // next request.
    void SetCaDataProvider(CaDataProvider provider);
    // The value of CURLOPT_PINNEDPUBLICKEY (empty: no pin).
    void SetPinnedPublicKey(const std::string& key);
    // The whole-request time-out in seconds; 0 keeps the transport's own.
    void SetTimeout(int64_t seconds);
    // The proxy "host:port" (an empty host: no proxy; a host written with its port keeps that
    // port) with its login and password.
    void SetProxy(const std::string& host, uint16_t port, const std::string& login,
                  const std::string& password);

    // Sets the options on the easy handle. Throws the provider's Common::Error when its
    // certificates are not loaded yet and it fails (the next call tries again).
    void Apply(CURL* handle);

  private:
    void ApplyTlsOptions(CURL* handle);

    std::string caFile_;
    std::string pinnedPublicKey_;
    int64_t verifyHost_ = 2;
    int64_t verifyPeer_ = 1;
    int64_t timeout_ = 0;
    std::string proxy_;
    std::string proxyLogin_;
    std::string proxyPassword_;
    Common::Mutex caDataLock_;
    // -1: no provider; 0: provider set, certificates not loaded; 1: loaded.
    std::atomic<int64_t> caDataState_{-1};
    CaDataProvider caDataProvider_;
};

// libcurl's TLS-context callback (user data: the GlobalOptions): adds the instance's loaded
// certificates to the context's store. CURLE_OK, or CURLE_ABORTED_BY_CALLBACK (traced) when
// nothing is loaded for the instance or a certificate cannot be added. Never throws.
CURLcode ssl_ctx_callback(CURL* handle, void* sslContext, void* userData) noexcept;

}  // namespace Http::Curl
