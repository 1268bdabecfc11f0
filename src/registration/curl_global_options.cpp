#include "registration/curl_global_options.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/error_text.h"
#include "core/log.h"
#include "core/recursive_lock.h"
#include "core/text_conversion.h"
#include "registration/openssl_errors.h"
#include "registration/openssl_functions.h"
#include "setup/http_proxy_settings.h"

namespace Http::Curl {
namespace {

constexpr int kTraceLevel = 4;
constexpr const char kComponent[] = "curl";
constexpr long kMaxRedirects = 10;

using OpenSsl::BioPtr;
using OpenSsl::X509Ptr;

// The certificates one instance's provider returned. They are decoded once, on the first TLS
// context that needs them: decoding a distribution's bundle for every connection would cost
// more than the handshake itself.
class CaDataEntry {
  public:
    explicit CaDataEntry(DerCertificateList list) : certificates_(std::move(list)) {}
    CaDataEntry(const CaDataEntry&) = delete;
    CaDataEntry& operator=(const CaDataEntry&) = delete;

    // Adds the certificates to the store; throws the decoding or adding error, the
    // certificates before the failing one staying in the store.
    void AddTo(X509_STORE* store) const {
        {
            // Written once under the lock, read only after it by every thread.
            Common::MutexGuard guard(lock_);
            if (!decoded_) Decode();
        }
        for (const X509Ptr& certificate : decodedCertificates_) Add(store, certificate.get());
        if (!decodeError_.IsSuccess()) throw decodeError_;
    }

  private:
    void Decode() const {
        decoded_ = true;
        try {
            for (const DerCertificate& der : certificates_) {
                BioPtr bio(OpenSsl::BIO_new_mem_buf(der.data.get(), static_cast<int>(der.size)));
                X509Ptr certificate(bio ? OpenSsl::d2i_X509_bio(bio.get(), nullptr) : nullptr);
                if (!certificate) throw SslError(ERROR_LOCATION());
                decodedCertificates_.push_back(std::move(certificate));
            }
        } catch (const Common::Error& error) {
            decodeError_ = error;
        }
    }

    static void Add(X509_STORE* store, X509* certificate) {
        if (OpenSsl::X509_STORE_add_cert(store, certificate) == 1) return;
        const unsigned long last = OpenSsl::ERR_peek_last_error();
        if (ERR_GET_LIB(last) != ERR_LIB_X509 ||
            ERR_GET_REASON(last) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
            throw SslError(ERROR_LOCATION());
        OpenSsl::ERR_clear_error();
    }

    const DerCertificateList certificates_;
    mutable Common::Mutex lock_;
    mutable bool decoded_ = false;
    mutable std::vector<X509Ptr> decodedCertificates_;
    mutable Common::Error decodeError_;
};

// Per live instance, its loaded certificates; exists while any instance lives.
struct CaDataContext {
    std::map<const void*, std::shared_ptr<const CaDataEntry>> entries;
};

// Guards the instance count and the context; taken after an instance's CA data lock.
Common::RecursiveLock g_lock;
int64_t g_instances = 0;
CaDataContext* g_context = nullptr;

void TraceCallbackFailure(const char* text) {
    LogPrintf(kTraceLevel, kComponent, "== ssl_ctx_callback: %s", nullptr, text);
}

}  // namespace

GlobalOptions::GlobalOptions() {
    Common::RecursiveLockGuard guard(g_lock);
    if (g_instances++ == 0) g_context = new CaDataContext;
}

GlobalOptions::~GlobalOptions() {
    Common::RecursiveLockGuard guard(g_lock);
    if (--g_instances == 0) {
        delete g_context;
        g_context = nullptr;
    } else {
        g_context->entries.erase(this);
    }
}

void GlobalOptions::SetVerifyHost(int64_t verify) {
    verifyHost_ = verify;
}

void GlobalOptions::SetVerifyPeer(int64_t verify) {
    verifyPeer_ = verify;
}

void GlobalOptions::SetCaFile(const std::string& path) {
    caFile_ = path;
}

void GlobalOptions::SetCaDataProvider(CaDataProvider provider) {
    // Sequentially consistent stores publish the state like a full fence.
    caDataState_.store(provider ? 0 : -1, std::memory_order_seq_cst);
    Common::MutexGuard guard(caDataLock_);
    std::swap(caDataProvider_, provider);
}

void GlobalOptions::SetPinnedPublicKey(const std::string& key) {
    pinnedPublicKey_ = key;
}

void GlobalOptions::SetTimeout(int64_t seconds) {
    timeout_ = seconds;
}

void GlobalOptions::SetProxy(const std::string& host, uint16_t port, const std::string& login,
                             const std::string& password) {
    proxy_ = host.empty() ? std::string() : ProxyHostPort(host, port);
    proxyLogin_ = login;
    proxyPassword_ = password;
}

void GlobalOptions::ApplyTlsOptions(CURL* handle) {
    if (caDataState_.load(std::memory_order_acquire) == 0) {
        Common::MutexGuard guard(caDataLock_);
        // Checked again under the lock, so concurrent first requests load once.
        if (caDataState_.load(std::memory_order_acquire) == 0) {
            auto entry = std::make_shared<const CaDataEntry>(caDataProvider_());
            {
                Common::RecursiveLockGuard contextGuard(g_lock);
                g_context->entries[this] = std::move(entry);
            }
            caDataState_.store(1, std::memory_order_seq_cst);
        }
    }
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, static_cast<long>(verifyPeer_));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verifyHost_ != 0 ? 2L : 0L);
    if (caDataState_.load(std::memory_order_acquire) != -1) {
        // The provider's certificates are the only ones trusted: libcurl's built-in bundle file
        // and directory would add others, and a missing bundle file fails every request.
        curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_callback);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    } else if (!caFile_.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile_.c_str());
    }
    if (!pinnedPublicKey_.empty())
        curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, pinnedPublicKey_.c_str());
}

void GlobalOptions::Apply(CURL* handle) {
    ApplyTlsOptions(handle);
    if (timeout_ != 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeout_));
    // Redirects stay on https unless the transport widens them, so no body or password is
    // ever sent again in clear, and a loop ends.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // An empty proxy text keeps libcurl from taking one from the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    if (!proxy_.empty()) {
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy_.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME,
                         proxyLogin_.empty() ? nullptr : proxyLogin_.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD,
                         proxyPassword_.empty() ? nullptr : proxyPassword_.c_str());
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    }
}

CURLcode ssl_ctx_callback(CURL*, void* sslContext, void* userData) noexcept {
    try {
        std::shared_ptr<const CaDataEntry> entry;
        {
            Common::RecursiveLockGuard guard(g_lock);
            if (g_context) {
                auto found = g_context->entries.find(userData);
                if (found != g_context->entries.end()) entry = found->second;
            }
        }
        OpenSsl::LoadOpenSsl();
        X509_STORE* store = sslContext
                                ? OpenSsl::SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext))
                                : nullptr;
        if (!store || !entry) {
            TraceCallbackFailure("not ready");
            return CURLE_ABORTED_BY_CALLBACK;
        }
        try {
            entry->AddTo(store);
        } catch (const Common::Error& error) {
            TraceCallbackFailure(
                Common::Utf16PtrToUtf8(Common::ErrorToText(error).c_str()).c_str());
            return CURLE_ABORTED_BY_CALLBACK;
        }
        return CURLE_OK;
    } catch (...) {
        // Nothing may cross libcurl; a shortage of memory fails only this request.
        try {
            TraceCallbackFailure("unexpected failure");
        } catch (...) {
        }
        return CURLE_ABORTED_BY_CALLBACK;
    }
}

}  // namespace Http::Curl
