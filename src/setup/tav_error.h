#pragma once

// The failure of an agent-core flat-interface call as a C++ exception: the fields of the
// returned tav_error_t record, copied before the record is freed.

#include <cstdint>
#include <exception>
#include <string>

#include "agentcore/tav.h"

namespace Tav {

class Error : public std::exception {
  public:
    // Copies the record (not null); a missing text becomes an empty one.
    explicit Error(const tav_error_t& record);
    ~Error() override = default;

    // The record's message.
    const char* what() const noexcept override { return message_.c_str(); }

    int32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::string& domain() const { return domain_; }
    const std::string& serverCode() const { return serverCode_; }
    int32_t httpStatus() const { return httpStatus_; }

  private:
    int32_t code_;
    std::string message_;
    std::string domain_;
    std::string serverCode_;
    int32_t httpStatus_;
};

// Frees the record in every case; throws Error when it is not null and its code is not 0.
void ThrowOnFailure(tav_error_t* record);

}  // namespace Tav
