#pragma once

// The transport to the local agent-core service: one TavRequest becomes one HTTP exchange over
// libcurl, through the service's unix socket or at the location the service reports, on a
// bounded pool of curl handles shared by the caller's threads.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "agentcore/records.h"

namespace Tav {

class TavConnection {
  public:
    virtual ~TavConnection() = default;
    // Roundtrip, then the status check (TavErrorException outside 200-299); the reply body.
    virtual std::string Perform(const TavRequest& request) = 0;
    // One exchange, whatever the status.
    virtual TavResponse Roundtrip(const TavRequest& request) = 0;
    // The service location; empty until known.
    virtual std::string GetLocation() = 0;
    // Asks the service for its location again and keeps it.
    virtual void RefreshLocation() = 0;
    // Abandons every handle lent at this moment; their transfers stop with code 12.
    virtual void DropHandles() = 0;
};

// One loan of a handle: the handle stays alive while its request runs, and `dropped` tells the
// transfer that DropHandles abandoned it.
struct HandleLoan {
    std::shared_ptr<CURL> handle;
    std::atomic<bool> dropped{false};
    bool counted = false;  // its pending abort is counted off (under the pool's mutex)
};

class CurlHandlesPool {
  public:
    explicit CurlHandlesPool(uint16_t limit) : limit_(limit ? limit : 1) {}

    // Blocks while `limit` handles are lent or dropped loans have not ended.
    std::shared_ptr<HandleLoan> BorrowHandle();
    // Back to the front of the idle list.
    void PutBackHandle(const std::shared_ptr<HandleLoan>& loan);
    // Out of the pool; the handle closes when its last user lets go.
    void ReleaseHandle(const std::shared_ptr<HandleLoan>& loan);
    // Forgets every lent handle; new loans wait until each of them has ended.
    void DropBorrowed();
    // The loan, dropped while it ran, has ended: counts it off the pending aborts (once) and
    // wakes the waiting borrowers with the last one. True when the loan was dropped.
    bool CountAbortedTransfer(HandleLoan& loan);

    size_t IdleCount();

  private:
    void Return(const std::shared_ptr<HandleLoan>& loan, bool keep, const char* notFound);
    bool CountOffLocked(HandleLoan& loan);

    std::list<std::shared_ptr<CURL>> idle_;
    std::list<std::shared_ptr<HandleLoan>> borrowed_;
    const uint16_t limit_;
    std::mutex mutex_;
    std::condition_variable slotFree_;
    size_t pendingAborts_ = 0;
    std::condition_variable abortsDone_;
};

class TavConnectionImpl : public TavConnection {
  public:
    TavConnectionImpl(std::string socketPath, uint16_t limit)
        : socketPath_(std::move(socketPath)), pool_(limit) {}

    std::string Perform(const TavRequest& request) override;
    TavResponse Roundtrip(const TavRequest& request) override;
    std::string GetLocation() override;
    void RefreshLocation() override;
    void DropHandles() override { pool_.DropBorrowed(); }

    CurlHandlesPool& Pool() { return pool_; }
    void SetLocation(const std::string& location);

  private:
    TavResponse PerformTransfer(HandleLoan& loan, const TavRequest& request);

    std::string socketPath_;
    CurlHandlesPool pool_;
    std::mutex locationMutex_;
    std::string location_;
};

// Makes the connection and runs the first location query over the socket.
std::shared_ptr<TavConnection> CreateTavConnection(const std::string& socketPath,
                                                   uint16_t handleLimit);

// base + path with exactly one "/" at the seam; either side alone when the other is empty.
std::string JoinUrl(const std::string& base, const std::string& path);
// <home>/var/run/vantel/vantel.sock
std::string DefaultSocketPath();
// GET /api/agent/v1/status over the socket; its "location".
std::string QueryLocation(TavConnection& connection);
// The "location" string of a status reply; code 4 with the body as text otherwise.
std::string ParseLocation(const std::string& body);

}  // namespace Tav
