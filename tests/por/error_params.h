#pragma once

// Error records of a test kind whose parameters (numbers, narrow and UTF-16 texts) and field
// list are chosen by the test, for the comparison of error values.

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/error_location.h"

namespace PorTest {

struct ParamSet {
    std::string fieldNames = "$module";
    std::map<std::string, std::variant<int64_t, std::string, std::u16string>> values;
};

namespace detail {

struct ParamRecord : Common::ErrorRecord {
    const ParamSet* params;
};

inline const ParamSet& Params(const Common::ErrorRecord* r) {
    return *static_cast<const ParamRecord*>(r)->params;
}
inline uint64_t Number(const Common::ErrorRecord* r, const char* name) {
    auto it = Params(r).values.find(name);
    if (it == Params(r).values.end()) return 0;
    const auto* n = std::get_if<int64_t>(&it->second);
    return n ? static_cast<uint64_t>(*n) : 0;
}
inline const char* Narrow(const Common::ErrorRecord* r, const char* name) {
    if (std::strcmp(name, "$module") == 0) return Common::kModuleTag;
    auto it = Params(r).values.find(name);
    if (it == Params(r).values.end()) return nullptr;
    const auto* s = std::get_if<std::string>(&it->second);
    return s ? s->c_str() : nullptr;
}
inline const char16_t* Wide(const Common::ErrorRecord* r, const char* name) {
    auto it = Params(r).values.find(name);
    if (it == Params(r).values.end()) return nullptr;
    const auto* s = std::get_if<std::u16string>(&it->second);
    return s ? s->c_str() : nullptr;
}
inline const char* Fields(const Common::ErrorRecord* r) {
    return Params(r).fieldNames.c_str();
}
inline const Common::ErrorKind kParamKind = {Common::ErrorKind::PlainFree,
                                             Common::ErrorKind::PlainClone,
                                             Common::ErrorKind::WideText,
                                             Number,
                                             Narrow,
                                             Wide,
                                             Fields};

// Parameter sets live as long as the test program.
inline std::deque<ParamSet>& Store() {
    static std::deque<ParamSet> store;
    return store;
}

}  // namespace detail

// An error of one record of the test kind with the given parameters.
inline Common::Error ParamError(uint32_t code, ParamSet params) {
    detail::Store().push_back(std::move(params));
    Common::ErrorRecord* record = Common::AllocateErrorRecord(
        sizeof(detail::ParamRecord), code, &detail::kParamKind, ERROR_LOCATION());
    static_cast<detail::ParamRecord*>(record)->params = &detail::Store().back();
    return Common::Error::FromRecord(record);
}

// error with cause as its cause.
inline Common::Error Caused(Common::Error error, const Common::Error& cause) {
    error.SetCause(cause);
    return error;
}

}  // namespace PorTest
