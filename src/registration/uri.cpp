#include "registration/uri.h"

#include <algorithm>

#include "core/placeholders.h"

namespace Http {

void StdMapUriQuery::Set(const std::string&, const std::string&) {}
bool StdMapUriQuery::Has(const std::string&) const { return false; }
void StdMapUriQuery::Remove(const std::string&) {}
const std::string* StdMapUriQuery::Find(const std::string&) const { return nullptr; }

SimpleUri::SimpleUri(const std::string& address) {
    if (address.empty()) return;
    const size_t end = address.size();
    const size_t question = std::min(address.find('?'), end);

    // Only a ':' followed by "//" and at least one more character starts with a scheme; in
    // "host:80" the first ':' is the port's.
    size_t start = 0;
    const size_t colon = address.find(':');
    if (colon != std::string::npos && end - colon > 3 && address.compare(colon, 3, "://") == 0) {
        scheme_ = address.substr(0, colon);
        start = colon + 3;
    }

    // The authority ends at the first '/' or '?' after its start, whichever comes first: a '/'
    // inside the query is no path.
    const size_t slash = std::min(address.find('/', start), end);
    const size_t hostEnd = std::max(std::min(slash, question), start);
    const size_t portColon = std::min(address.find(':', start), hostEnd);
    authority_.host = address.substr(start, portColon - start);
    if (portColon < hostEnd) {
        const std::string port = address.substr(portColon + 1, hostEnd - portColon - 1);
        Common::ParseDecimalU32(port.c_str(), authority_.port);
    }
    if (slash < question)
        path_.path = address.substr(slash, question - slash);
    if (question < end) query_ = address.substr(question + 1);
}

void SimpleUri::AppendQueryString(const std::string& text) {
    if (!query_.empty()) query_ += '&';
    query_ += text;
}

}  // namespace Http
