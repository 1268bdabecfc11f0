/*
 * Turns a failed flat-interface call into an exception that holds its own copies of the texts.
 */
#include "setup/tav_error.h"

#include <memory>

namespace Tav {

namespace {

std::string TextOf(const char* text) {
    return text ? std::string(text) : std::string();
}

}  // namespace

Error::Error(const tav_error_t& record)
    : code_(record.code),
      message_(TextOf(record.message)),
      domain_(TextOf(record.domain)),
      serverCode_(TextOf(record.server_code)),
      httpStatus_(record.http_status) {}

void ThrowOnFailure(tav_error_t* record) {
    // The owner frees the record even when the throw below leaves; Error has copied it by then.
    const std::unique_ptr<tav_error_t, void (*)(tav_error_t*)> owner(record, tav_error_free);
    if (record && record->code != 0) throw Error(*record);
}

}  // namespace Tav
