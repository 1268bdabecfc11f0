/*
 * Sends requests to the agent-core service on a bounded set of reusable curl handles. Roundtrip
 * borrows a loan, PerformTransfer configures curl and runs the exchange, and the loan then goes
 * back or is let go according to how the transfer ended; Perform adds the status check. One mutex
 * guards the pool's lists and its count of pending aborts, another guards the location.
 * CreateTavConnection asks for the location over the unix socket before it hands the connection
 * out, because later requests build their URLs from it.
 */
#include "agentcore/connection.h"

#include <picojson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agentcore/curl.h"
#include "agentcore/errors.h"
#include "agentcore/library.h"

namespace Tav {

namespace {

// The integer value of an environment variable as strtol reads it; nullopt when unset.
bool EnvInteger(const char* name, long& value) {
    // When the variable is unset, value stays untouched, so callers set it to 0 beforehand. Text
    // that isn't a number still counts as set and reads as 0.
    const char* text = std::getenv(name);
    if (!text) return false;
    value = std::strtol(text, nullptr, 10);
    return true;
}

// The string itself is the read position: each call copies what fits and erases it from the front.
// A 40000-byte body read through a 16384-byte buffer goes out as 16384, 16384 and 7232 bytes; a
// return of 0 tells curl that the body has ended.
size_t ReadBody(char* buffer, size_t size, size_t count, void* data) {
    auto* body = static_cast<std::string*>(data);
    const size_t n = std::min(body->size(), size * count);
    std::memcpy(buffer, body->data(), n);
    body->erase(0, n);
    return n;
}

// The deleter of the pool's shared handles, so it runs on whichever thread drops the last
// reference.
void CleanupHandle(CURL* handle) {
    curl_easy_cleanup(handle);
    LibraryLog(kLogDebug, "cURL's handle is cleaned up");
}

}  // namespace

std::string JoinUrl(const std::string& base, const std::string& path) {
    if (base.empty()) return path;
    if (path.empty()) return base;
    const bool baseSlash = base.back() == '/';
    const bool pathSlash = path.front() == '/';
    if (baseSlash && pathSlash) return base.substr(0, base.size() - 1) + path;
    if (!baseSlash && !pathSlash) return base + "/" + path;
    return base + path;
}

std::string DefaultSocketPath() {
    return JoinUrl(ResolveHomePath(), "/var/run/vantel/vantel.sock");
}

std::shared_ptr<HandleLoan> CurlHandlesPool::BorrowHandle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Both conditions are checked again after each wake-up, since another thread may have taken
    // the slot first. Pending aborts have to count on their own: DropBorrowed empties borrowed_,
    // so its size alone would let new loans start beside transfers that are still stopping.
    while (borrowed_.size() >= limit_ || pendingAborts_ > 0) {
        if (pendingAborts_ > 0)
            abortsDone_.wait(lock);
        else
            slotFree_.wait(lock);
    }
    // A handle is created only when none is idle, so idle and lent handles together stay within
    // the limit. If curl_easy_init fails, nothing has been entered in borrowed_ yet and no slot is
    // lost.
    if (idle_.empty()) {
        CURL* raw = curl_easy_init();
        if (!raw) throw TavErrorException(kNoMemory, "");
        LibraryLog(kLogDebug, "new cURL handle is created");
        idle_.push_front(std::shared_ptr<CURL>(raw, &CleanupHandle));
    }
    auto loan = std::make_shared<HandleLoan>();
    loan->handle = std::move(idle_.front());
    idle_.pop_front();
    // DropBorrowed reaches a running transfer only through this list.
    borrowed_.push_front(loan);
    return loan;
}

void CurlHandlesPool::Return(const std::shared_ptr<HandleLoan>& loan, bool keep,
                             const char* notFound) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A loan is missing here either because DropBorrowed forgot it or because it was never lent;
    // its dropped flag tells the two apart. A dropped handle doesn't return to idle_, it closes
    // with its loan.
    auto it = std::find(borrowed_.begin(), borrowed_.end(), loan);
    if (it == borrowed_.end()) {
        // A dropped loan that ended without a transfer failure still ends its pending abort.
        if (!loan->dropped)
            LibraryLog(kLogError, notFound);
        else
            CountOffLocked(*loan);
        return;
    }
    // Without keep, the loan holds the pool's last reference to the handle. Either way exactly one
    // slot becomes free, so waking one borrower is enough.
    if (keep) idle_.push_front(loan->handle);
    borrowed_.erase(it);
    slotFree_.notify_one();
}

void CurlHandlesPool::PutBackHandle(const std::shared_ptr<HandleLoan>& loan) {
    Return(loan, true, "an attempt to put back a cURL's handle which wasn't borrowed");
}

void CurlHandlesPool::ReleaseHandle(const std::shared_ptr<HandleLoan>& loan) {
    Return(loan, false, "an attempt to release a cURL's handle which wasn't borrowed");
}

void CurlHandlesPool::DropBorrowed() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With three handles lent, the count becomes 3 and each ending loan takes one off. No loan
    // starts while the count is above 0, so a second drop in that time finds borrowed_ empty and
    // adds nothing.
    pendingAborts_ += borrowed_.size();
    for (auto& loan : borrowed_) loan->dropped = true;
    borrowed_.clear();
    // Borrowers waiting for a slot now wait for the aborts instead.
    slotFree_.notify_all();
}

bool CurlHandlesPool::CountOffLocked(HandleLoan& loan) {
    if (!loan.dropped) return false;
    // An aborted transfer comes here twice, from CountAbortedTransfer and again when Roundtrip
    // releases the loan. Without the counted flag, one of two dropped loans would bring the count
    // to 0 alone and let borrowers in while the other still runs.
    if (!loan.counted && pendingAborts_ > 0) {
        loan.counted = true;
        if (--pendingAborts_ == 0) {
            abortsDone_.notify_all();
            slotFree_.notify_all();
        }
    }
    return true;
}

// Takes the pool mutex itself, so it must not be called with that mutex held; Return, which holds
// it, calls CountOffLocked directly.
bool CurlHandlesPool::CountAbortedTransfer(HandleLoan& loan) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountOffLocked(loan);
}

size_t CurlHandlesPool::IdleCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

std::string TavConnectionImpl::GetLocation() {
    std::lock_guard<std::mutex> lock(locationMutex_);
    return location_;
}

void TavConnectionImpl::SetLocation(const std::string& location) {
    std::lock_guard<std::mutex> lock(locationMutex_);
    location_ = location;
}

void TavConnectionImpl::RefreshLocation() {
    // The query runs without locationMutex_, because its own transfer calls GetLocation, which
    // locks it. If the query throws, the old location stays.
    const std::string location = QueryLocation(*this);
    LibraryLog(kLogInfo, "Refreshed vantel location: " + location);
    SetLocation(location);
}

TavResponse TavConnectionImpl::Roundtrip(const TavRequest& request) {
    std::shared_ptr<HandleLoan> loan = pool_.BorrowHandle();
    TavResponse response;
    try {
        response = PerformTransfer(*loan, request);
    } catch (const TavErrorException& error) {
        // An aborted loan has already left the pool, so its handle is let go. After other errors
        // the handle is kept, as the next transfer resets it anyway; without a return on each path
        // the slot would stay taken.
        if (error.code() == kAborted)
            pool_.ReleaseHandle(loan);
        else
            pool_.PutBackHandle(loan);
        throw;
    } catch (...) {
        pool_.PutBackHandle(loan);
        throw;
    }
    pool_.PutBackHandle(loan);
    return response;
}

std::string TavConnectionImpl::Perform(const TavRequest& request) {
    TavResponse response = Roundtrip(request);
    CheckReplyStatus(response);
    return std::move(response.body);
}

TavResponse TavConnectionImpl::PerformTransfer(HandleLoan& loan, const TavRequest& request) {
    CURL* handle = loan.handle.get();
    const std::string location = GetLocation();
    if (Settings().maxLogLevel >= kLogDebug)
        LibraryLog(kLogDebug, "performing " + request.method + " request to " +
                                  JoinUrl(location, request.path));
    // Clears the options of the previous request, including pointers into its finished stack
    // frame, but keeps the handle's open connections for reuse.
    curl_easy_reset(handle);
    // ReadBody consumes the string it is given, so it works on a copy and the caller can send the
    // same request again.
    std::string bodyCopy = request.body;
    if (request.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method == "PUT" || request.method == "DELETE" ||
               request.method == "PATCH") {
        // POST mode carries the body out under the custom method.
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        // Method names are compared exactly, so "get" in lower case ends here too, before anything
        // is sent.
        throw TavErrorException(kInvalidArgument, "");
    }
    if (request.method != "GET" && request.method != "HEAD") {
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, &ReadBody);
        curl_easy_setopt(handle, CURLOPT_READDATA, &bodyCopy);
        // With null POSTFIELDS curl pulls the body through ReadBody. The explicit size gives it
        // the Content-Length, 0 for an empty body.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyCopy.size()));
    }
    // Before the first location query a placeholder host completes the URL; the unix socket, not
    // the host, then decides where curl connects.
    const std::string url = JoinUrl(location.empty() ? "http://localhost" : location, request.path);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (!request.user.empty()) curl_easy_setopt(handle, CURLOPT_USERNAME, request.user.c_str());
    if (!request.password.empty())
        curl_easy_setopt(handle, CURLOPT_PASSWORD, request.password.c_str());

    struct HeaderList {
        curl_slist* list = nullptr;
        void Add(const std::string& line) {
            // A failed append returns null and leaves the old list intact, so list changes only on
            // success. The destructor frees it on every way out, exceptions included.
            curl_slist* extended = curl_slist_append(list, line.c_str());
            if (!extended) throw TavErrorException(kNoMemory, "");
            list = extended;
        }
        ~HeaderList() { curl_slist_free_all(list); }
    } headers;
    for (const auto& line : request.headers) headers.Add(line);
    headers.Add("User-Agent: tav-c/1.0");
    std::string unitName = Settings().unitName;
    // The environment wins over the setting even when its value is empty, which then leaves the
    // header out.
    if (const char* env = std::getenv("VANTEL_CONNECT_UNIT_NAME")) unitName = env;
    if (!unitName.empty()) headers.Add("X-Unit-Name: " + unitName);

    curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,::1,127.0.0.1");
    // Threads share the pool: curl must not swap the process's SIGPIPE handler around each
    // transfer (one thread's restore would leave another's write unguarded, and the swap costs
    // two system calls a request); it sends with MSG_NOSIGNAL instead.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    std::string socketPath;
    if (request.viaUnixSocket) {
        socketPath = socketPath_.empty() ? DefaultSocketPath() : socketPath_;
        curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
        long reuse = 0;
        // By default the socket connection is closed after each request; only a non-zero number in
        // the variable keeps it open for the next one.
        if (!EnvInteger("VANTEL_REUSE_UNIX_SOCKETS", reuse) || reuse == 0)
            curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    }
    long verbose = 0;
    if (EnvInteger("VANTEL_CONNECT_VERBOSE", verbose)) {
        curl_easy_setopt(handle, CURLOPT_VERBOSE, verbose != 0 ? 1L : 0L);
        // Curl's built-in verbose output would print credential headers as they are, so the
        // redacting trace is installed along with the option.
        SetRedactedTrace(handle);
    }
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, Settings().verifyPeer ? 1L : 0L);

    TavResponse response;
    ReplyBody received{&response.body};
    SetResponseBodyReceiver(handle, &received);
    SetResponseHeadersReceiver(handle, &response.headers);
    char errorBuffer[CURL_ERROR_SIZE + 1] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    // Every transfer watches its loan, so that DropHandles can stop it.
    const ProgressContext progress{&request, &loan.dropped};
    SetProgressCallback(handle, &progress);
    long http09 = 0;
    curl_easy_setopt(handle, CURLOPT_HTTP09_ALLOWED,
                     EnvInteger("VANTEL_CONNECT_HTTP09", http09) && http09 != 0 ? 1L : 0L);
    const uint64_t fallback = Settings().defaultTimeout;
    // The request's own time-out comes first, then the library default; if both are 0, curl sets
    // no limit.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     request.timeout > 0 ? static_cast<long>(request.timeout)
                                         : static_cast<long>(fallback));

    const CURLcode result = curl_easy_perform(handle);
    // The buffer and the header list die with this frame: curl must not keep them.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    if (result != CURLE_OK) {
        // The drop is checked first because it must be counted off before the error leaves, or
        // waiting borrowers would be held up longer. An oversized body comes next, since curl
        // itself reports that only as a write error.
        if (pool_.CountAbortedTransfer(loan))
            throw TavErrorException(kAborted, "request is aborted from client's side");
        if (received.tooLarge) {
            const std::string text = "the reply of " + request.method + " " + request.path +
                                     " is larger than " + std::to_string(Curl::kMaxReplyBodyBytes) +
                                     " bytes";
            LibraryLog(kLogError, text);
            throw TavErrorException(kBadResponse, text);
        }
        // The buffer starts zeroed, so a first byte of 0 means curl gave no detail and the general
        // text for the code is used.
        const std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
        LibraryLog(kLogError, "failed to perform request " + request.method + " " + request.path +
                                  ": '" + text + "'");
        throw TavErrorException(result == CURLE_UNSUPPORTED_PROTOCOL ? kUnsupportedProtocol
                                                                     : kConnectionError,
                                text);
    }
    // A status such as 404 is a normal result here; only Perform turns it into an error.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int32_t>(status);
    response.retryAfter = RetryAfterMs(handle);
    response.requestLine = request.method + " " + request.path;
    return response;
}

std::string ParseLocation(const std::string& body) {
    picojson::value value;
    const std::string error = ParseJson(body, value);
    if (!error.empty() || !value.is<picojson::object>()) {
        // Both the log and the exception carry the redacted body, not the raw reply.
        const std::string shown = RedactBody(body, false);
        LibraryLog(kLogError, "can't parse json '" + shown + "': " + error);
        throw TavErrorException(kBadResponse, shown);
    }
    const auto& object = value.get<picojson::object>();
    const auto it = object.find("location");
    if (it == object.end() || !it->second.is<std::string>()) {
        const std::string shown = RedactBody(body, false);
        LibraryLog(kLogError, "can't find 'location' field in json '" + shown + "'");
        throw TavErrorException(kBadResponse, shown);
    }
    return it->second.get<std::string>();
}

std::string QueryLocation(TavConnection& connection) {
    TavRequest request;
    request.method = "GET";
    request.path = "/api/agent/v1/status";
    // The socket path doesn't depend on the location, so this works while the location is still
    // empty.
    request.viaUnixSocket = 1;
    return ParseLocation(connection.Perform(request));
}

std::shared_ptr<TavConnection> CreateTavConnection(const std::string& socketPath,
                                                   uint16_t handleLimit) {
    auto connection = std::make_shared<TavConnectionImpl>(socketPath, handleLimit);
    // If this first query throws, the caller gets no connection at all.
    const std::string location = QueryLocation(*connection);
    connection->SetLocation(location);
    LibraryLog(kLogInfo, "Vantel location: " + location);
    return connection;
}

}  // namespace Tav
