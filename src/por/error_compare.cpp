#include "por/error_compare.h"

#include <cstring>

namespace Por::Util {
namespace {

using Common::ErrorRecord;

// An error value sharing the chain from `record` on, for as long as the comparison needs it.
Common::Error ShareChain(const ErrorRecord* record) {
    return Common::Error::FromRecord(const_cast<ErrorRecord*>(record));
}

size_t WideLength(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// One parameter name present in both records: its wide texts, else its narrow texts, else its
// numbers decide. 0 when they tie.
int32_t CompareParameter(const ErrorRecord* l, const ErrorRecord* r, const char* name) {
    const char16_t* wl = l->kind->WideParam(l, name);
    const char16_t* wr = r->kind->WideParam(r, name);
    if (wl != nullptr && wr != nullptr) {
        const size_t lenL = WideLength(wl);
        const size_t lenR = WideLength(wr);
        if (lenL > lenR) return -1;  // the longer text orders first
        if (lenL < lenR) return 1;
        const int c = std::memcmp(wl, wr, (lenL + 1) * sizeof(char16_t));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (wl != nullptr) return 1;
    if (wr != nullptr) return -1;

    const char* sl = l->kind->StringParam(l, name);
    const char* sr = r->kind->StringParam(r, name);
    if (sl != nullptr && sr != nullptr) {
        const int c = std::strcmp(sl, sr);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (sl != nullptr) return 1;
    if (sr != nullptr) return -1;

    // Compared directly: a wrapping difference would misorder numbers more than 2^63 apart.
    const auto nl = static_cast<int64_t>(l->kind->NumberParam(l, name));
    const auto nr = static_cast<int64_t>(r->kind->NumberParam(r, name));
    if (nl > nr) return -1;  // the larger number orders first
    if (nl < nr) return 1;
    return 0;
}

// Steps through the two field lists name by name; the last name of each list (the one without
// a comma after it) is never compared.
int32_t CompareParameters(const ErrorRecord* l, const ErrorRecord* r) {
    const char* a = l->kind->FieldNames(l);
    const char* b = r->kind->FieldNames(r);
    if (a == nullptr && b == nullptr) return 0;
    if (b == nullptr) return 1;
    if (a == nullptr) return -1;
    std::string name;
    for (;;) {
        const char* ca = std::strchr(a, ',');
        const char* cb = std::strchr(b, ',');
        if (ca == nullptr && cb == nullptr) return 0;
        if (cb == nullptr) return 1;
        if (ca == nullptr) return -1;
        const size_t la = static_cast<size_t>(ca - a);
        const size_t lb = static_cast<size_t>(cb - b);
        const int c = std::memcmp(a, b, la < lb ? la : lb);
        if (c != 0) return c < 0 ? -1 : 1;
        if (la != lb) return la < lb ? -1 : 1;
        name.assign(a, la);
        const int32_t r2 = CompareParameter(l, r, name.c_str());
        if (r2 != 0) return r2;
        a = ca + 1;
        b = cb + 1;
    }
}

}  // namespace

int32_t CompareErrors(const Common::Error& left, const Common::Error& right) {
    const ErrorRecord* l = left.Record();
    const ErrorRecord* r = right.Record();
    if (l == nullptr && r == nullptr) return 0;
    if (l == nullptr) return r->code != 0 ? -1 : 0;
    if (r == nullptr) return l->code != 0 ? 1 : 0;
    if (l->code != r->code) return l->code < r->code ? -1 : 1;
    if (l->code == 0) return 0;
    {
        const Common::Error causeL = ShareChain(l->next);
        const Common::Error causeR = ShareChain(r->next);
        const int32_t c = CompareErrors(causeL, causeR);
        if (c != 0) return c;
    }
    return CompareParameters(l, r);
}

int32_t CompareErrorValues(const Value::Error& left, const Value::Error& right) {
    return CompareErrors(left.Get(), right.Get());
}

}  // namespace Por::Util
