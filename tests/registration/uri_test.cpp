/*
 * Checks how Http::SimpleUri splits an address into scheme, authority, path and query, and how its
 * setters change those parts. The parser rejects none of the odd addresses in the table; it gives
 * empty parts or port 0 instead, and the rows fix exactly which. The remaining tests cover joining
 * query strings and replacing parts after parsing.
 */
#include "registration/uri.h"

#include <gtest/gtest.h>

namespace {

// An address and its expected parts. An empty text means the part is absent; port 0 means no port
// was given or it has no leading digits.
struct ParseCase {
    const char* address;
    const char* scheme;
    const char* host;
    uint32_t port;
    const char* path;
    const char* query;
};

TEST(SimpleUriTest, ParsesAddresses) {
    const ParseCase cases[] = {
        {"https://agent.example.com:8443/api/v1?a=1&b=2", "https", "agent.example.com", 8443,
         "/api/v1", "a=1&b=2"},
        {"https://agent.example.com", "https", "agent.example.com", 0, "", ""},
        // The first ':' is not followed by "//": no scheme.
        {"gateway.example.com:9877", "", "gateway.example.com", 9877, "", ""},
        // ":80" is only three characters, so no scheme is looked for.
        {"gateway.example.com:80", "", "gateway.example.com", 80, "", ""},
        // A ':' after the first '/' belongs to the path.
        {"http://host/a:8080/b", "http", "host", 0, "/a:8080/b", ""},
        {"host?x=1", "", "host", 0, "", "x=1"},
        // A '/' inside the query is no path.
        {"host?next=/b", "", "host", 0, "", "next=/b"},
        {"", "", "", 0, "", ""},
        {"http://", "", "http", 0, "//", ""},
        {"http://h:", "http", "h", 0, "", ""},
        {"http://h:abc/", "http", "h", 0, "/", ""},
        {"http://h: 12x", "http", "h", 12, "", ""},
        {"http://u@h:1#f", "http", "u@h", 1, "", ""},
        {"?", "", "", 0, "", ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.address);
        const Http::SimpleUri uri(c.address);
        EXPECT_EQ(uri.GetScheme(), c.scheme);
        const Http::UriAuthority authority = uri.GetAuthority();
        EXPECT_EQ(authority.host, c.host);
        EXPECT_EQ(authority.port, c.port);
        // User information is not split off while parsing: "u@h" stays whole in the host.
        EXPECT_EQ(authority.user, "");
        EXPECT_EQ(authority.password, "");
        EXPECT_EQ(uri.GetPath().path, c.path);
        EXPECT_EQ(uri.GetQueryString(), c.query);
        // A fragment is dropped, not stored: "#f" shows up neither here nor in the port.
        EXPECT_EQ(uri.GetFragment(), "");
        // Holds even for the row with "a=1": parsing fills the query string, not the parameters
        // behind GetQuery.
        EXPECT_FALSE(uri.GetQuery().Has("a"));
    }
}

// The '&' is put in only when there is already a query, so appending to an empty one gives no
// leading '&'.
TEST(SimpleUriTest, AppendQueryString) {
    Http::SimpleUri uri("http://h/p?a=1");
    uri.AppendQueryString("b=2");
    EXPECT_EQ(uri.GetQueryString(), "a=1&b=2");
    Http::SimpleUri empty;
    empty.AppendQueryString("b=2");
    EXPECT_EQ(empty.GetQueryString(), "b=2");
}

TEST(SimpleUriTest, SettersReplaceWholeParts) {
    Http::SimpleUri uri("http://h:1/p?q");
    uri.SetAuthority({"u", "pw", "other", 7});
    uri.SetPath({"/x", "", "", "", ""});
    uri.SetScheme("https");
    // An empty text clears the old "q" rather than leaving it.
    uri.SetQueryString("");
    uri.SetFragment("f");
    EXPECT_EQ(uri.GetAuthority().user, "u");
    EXPECT_EQ(uri.GetAuthority().port, 7u);
    EXPECT_EQ(uri.GetPath().path, "/x");
    EXPECT_EQ(uri.GetScheme(), "https");
    EXPECT_EQ(uri.GetQueryString(), "");
    EXPECT_EQ(uri.GetFragment(), "f");
    // A change made through GetQuery does not reach the address: the next call finds no "a".
    uri.GetQuery().Set("a", "1");
    EXPECT_EQ(uri.GetQuery().Find("a"), nullptr);
}

}  // namespace
