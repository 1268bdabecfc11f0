#pragma once

// The process's store of open scrambler sessions: made empty by the security core's
// initialisation, which owns it; every session operation holds a strong reference to it for the
// length of its call (Security::LockSessionalStorage). Destroying it drops every session.

#include <cstdint>
#include <map>
#include <memory>

#include "core/thread.h"

namespace Scrambler::Impl {

// One open session; defined with the session operations.
class ScramblerSession;

class SessionalStorage {
  public:
    SessionalStorage() = default;
    virtual ~SessionalStorage() = default;
    SessionalStorage(const SessionalStorage&) = delete;
    SessionalStorage& operator=(const SessionalStorage&) = delete;

    // The last session id handed out (ids start at 1); guarded by mutex.
    uint32_t lastId = 0;
    // Guards lastId and sessions; held only to assign, look up or remove an entry.
    Common::Mutex mutex;
    // The open sessions by id; guarded by mutex.
    std::map<uint32_t, std::shared_ptr<ScramblerSession>> sessions;
};

}  // namespace Scrambler::Impl
