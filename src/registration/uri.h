#pragma once

// A small value model of a URI: scheme, authority, path, query text and fragment, all narrow
// texts kept as given (nothing is escaped or unescaped). The agent-core service hands out its
// addresses as "scheme://host:port" texts; SimpleUri splits them.

#include <cstdint>
#include <string>

#include "core/non_copyable.h"

namespace Http {

struct UriAuthority {
    std::string user;
    std::string password;
    std::string host;
    uint32_t port = 0;
};

struct UriPath {
    std::string path;
    // Further path parts that nothing here fills or reads.
    std::string extra1;
    std::string extra2;
    std::string extra3;
    std::string extra4;
};

// The parsed query items. Nothing in this system reads them: the only implementation keeps none.
class UriQuery : public Common::NonCopyable {
  public:
    virtual ~UriQuery() = default;
    // Adds or replaces an item.
    virtual void Set(const std::string& name, const std::string& value) = 0;
    // True when the item is present.
    virtual bool Has(const std::string& name) const = 0;
    // Removes the item.
    virtual void Remove(const std::string& name) = 0;
    // The item's value, or null when absent.
    virtual const std::string* Find(const std::string& name) const = 0;
};

class Uri : public Common::NonCopyable {
  public:
    virtual ~Uri() = default;
    virtual std::string GetScheme() const = 0;
    virtual void SetScheme(const std::string& scheme) = 0;
    virtual UriAuthority GetAuthority() const = 0;
    virtual void SetAuthority(const UriAuthority& authority) = 0;
    virtual UriPath GetPath() const = 0;
    virtual void SetPath(const UriPath& path) = 0;
    // The query text without its '?'.
    virtual std::string GetQueryString() const = 0;
    virtual void SetQueryString(const std::string& query) = 0;
    // Appends the text to the query text, with "&" in front unless the query text is empty.
    virtual void AppendQueryString(const std::string& text) = 0;
    virtual const UriQuery& GetQuery() const = 0;
    virtual UriQuery& GetQuery() = 0;
    virtual std::string GetFragment() const = 0;
    virtual void SetFragment(const std::string& fragment) = 0;
};

// Keeps no items: its setters do nothing and its readers answer "absent".
class StdMapUriQuery final : public UriQuery {
  public:
    void Set(const std::string& name, const std::string& value) override;
    bool Has(const std::string& name) const override;
    void Remove(const std::string& name) override;
    const std::string* Find(const std::string& name) const override;
};

class SimpleUri final : public Uri {
  public:
    // Every text empty, port 0.
    SimpleUri() = default;
    // Splits "[scheme://]host[:port][/path][?query]". At and number signs mean nothing here, so
    // user, password and fragment stay empty; a port without digits reads as 0. Cannot fail.
    explicit SimpleUri(const std::string& address);

    std::string GetScheme() const override { return scheme_; }
    void SetScheme(const std::string& scheme) override { scheme_ = scheme; }
    UriAuthority GetAuthority() const override { return authority_; }
    void SetAuthority(const UriAuthority& authority) override { authority_ = authority; }
    UriPath GetPath() const override { return path_; }
    void SetPath(const UriPath& path) override { path_ = path; }
    std::string GetQueryString() const override { return query_; }
    void SetQueryString(const std::string& query) override { query_ = query; }
    void AppendQueryString(const std::string& text) override;
    const UriQuery& GetQuery() const override { return queryItems_; }
    UriQuery& GetQuery() override { return queryItems_; }
    std::string GetFragment() const override { return fragment_; }
    void SetFragment(const std::string& fragment) override { fragment_ = fragment; }

  private:
    std::string scheme_;
    UriAuthority authority_;
    UriPath path_;
    std::string query_;
    StdMapUriQuery queryItems_;
    std::string fragment_;
};

}  // namespace Http
