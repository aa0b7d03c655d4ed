// Address parsing, redirect resolution, proxy addresses, no_proxy matching and the choice of proxy.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/proxy.hpp"
#include "net/url.hpp"
#include "pairing/relay.hpp"

namespace kelm::net {
namespace {

TEST(NetUrl, ParsesAbsoluteAddresses) {
    struct Case {
        std::string text;
        bool ok;
        std::string scheme, host;
        unsigned short port;
        bool ip;
        std::string target, hostHeader;
    };
    const std::vector<Case> cases = {
        {"https://Pair.Example.COM/api/kelms/mine", true, "https", "pair.example.com", 443, false,
         "/api/kelms/mine", "pair.example.com"},
        {"https://127.0.0.1:8443", true, "https", "127.0.0.1", 8443, true, "/", "127.0.0.1:8443"},
        {"wss://[::1]:9000/api/kelms/ws?token=a.b-c&v=0.1.9", true, "wss", "::1", 9000, true,
         "/api/kelms/ws?token=a.b-c&v=0.1.9", "[::1]:9000"},
        {"wss://host.example/ws", true, "wss", "host.example", 443, false, "/ws", "host.example"},
        {"https://user:pw@host.example:443/p?q=1#frag", true, "https", "host.example", 443, false, "/p?q=1",
         "host.example"},
        {"HTTPS://host.example/a%20b", true, "https", "host.example", 443, false, "/a%20b", "host.example"},
        {"ftp://host.example/", false, "", "", 0, false, "", ""},
        {"https:///path", false, "", "", 0, false, "", ""},
        {"https://host.example:0/", false, "", "", 0, false, "", ""},
        {"https://host.example:65536/", false, "", "", 0, false, "", ""},
        {"https://host.example:12a/", false, "", "", 0, false, "", ""},
        {"https://ho%41st/", false, "", "", 0, false, "", ""},
        {"/relative/only", false, "", "", 0, false, "", ""},
        {"https://host.example/a b", false, "", "", 0, false, "", ""},
        {"https://host.example/\r\nX: y", false, "", "", 0, false, "", ""},
        {"", false, "", "", 0, false, "", ""},
    };
    for (const auto& c : cases) {
        auto u = parseUrl(c.text);
        ASSERT_EQ(u.ok(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(u->scheme, c.scheme) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->hostIsIp, c.ip) << c.text;
        EXPECT_EQ(u->target, c.target) << c.text;
        EXPECT_EQ(u->hostHeader(), c.hostHeader) << c.text;
    }
}

TEST(NetUrl, ResolvesRedirectLocations) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"https://a.example/dl/v1/kelm.zip", "https://cdn.example/x.zip", "https://cdn.example/x.zip"},
        {"https://a.example/dl/v1/kelm.zip", "/other", "https://a.example/other"},
        {"https://a.example/dl/v1/kelm.zip", "v2.zip?sig=1", "https://a.example/dl/v1/v2.zip?sig=1"},
        {"https://a.example/dl/v1/kelm.zip", "../up", "https://a.example/dl/up"},
        {"https://a.example:8443/dl/x", "//b.example/y", "https://b.example/y"},
        {"https://a.example/x?q=1", "?q=2", "https://a.example/x?q=2"},
        {"https://a.example/x", "y#frag", "https://a.example/y"},
    };
    for (const auto& [base, ref, want] : cases) {
        auto r = resolveUrl(base, ref);
        ASSERT_TRUE(r.ok()) << ref << ": " << r.error().text;
        EXPECT_EQ(*r, want) << base << " + " << ref;
    }
    EXPECT_FALSE(resolveUrl("https://a.example/", "http://[bad").ok());
}

TEST(NetUrl, RedactsQueriesAndCredentials) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wss://h.example/api/kelms/ws?token=SECRET&v=0.1.9", "wss://h.example/api/kelms/ws"},
        {"https://user:pw@h.example:8443/p#f", "https://h.example:8443/p"},
        {"https://h.example", "https://h.example"},
        {"not a url ?token=SECRET", "not a url "},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redactUrl(in), want) << in;
    auto bad = parseUrl("wss://h.example/ws?token=SE CRET");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text.find("SE"), std::string::npos) << bad.error().text;
}

TEST(NetRelayAddress, UsesTheServiceHostWithWss) {
    EXPECT_EQ(relaySocketUrl("https://127.0.0.1:8443", "tok_en-1"),
              "wss://127.0.0.1:8443/api/kelms/ws?token=tok_en-1&v=0.1.9");
    EXPECT_EQ(relaySocketUrl("https://pair.example", "t"), "wss://pair.example/api/kelms/ws?token=t&v=0.1.9");
    // The token goes in as stored; one that no address can hold makes the dial fail, not the request.
    EXPECT_FALSE(parseUrl(relaySocketUrl("https://pair.example", "a b\r\nX: y")).ok());
}

TEST(NetProxy, ParsesProxyAddresses) {
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        unsigned short port;
        bool creds;
        std::string user, password;
    };
    const std::vector<Case> cases = {
        {"http://proxy.corp:3128", true, "proxy.corp", 3128, false, "", ""},
        {"http://proxy.corp", true, "proxy.corp", 80, false, "", ""},
        {"proxy.corp:8080", true, "proxy.corp", 8080, false, "", ""},
        {"http://10.0.0.1:3128/", true, "10.0.0.1", 3128, false, "", ""},
        {"http://[fd00::1]:3128", true, "fd00::1", 3128, false, "", ""},
        {"HTTP://Proxy.Corp:3128", true, "proxy.corp", 3128, false, "", ""},
        {"http://alice:s%3Acret@proxy.corp:3128", true, "proxy.corp", 3128, true, "alice", "s:cret"},
        {"http://alice@proxy.corp:3128", true, "proxy.corp", 3128, true, "alice", ""},
        {"  http://proxy.corp:3128  ", true, "proxy.corp", 3128, false, "", ""},
        {"https://proxy.corp:3128", false, "", 0, false, "", ""},
        {"socks5://proxy.corp:1080", false, "", 0, false, "", ""},
        {"http://proxy.corp:99999", false, "", 0, false, "", ""},
        {"http://proxy.corp:3128/path", false, "", 0, false, "", ""},
        {"http://:3128", false, "", 0, false, "", ""},
        {"http://pro xy:3128", false, "", 0, false, "", ""},
    };
    for (const auto& c : cases) {
        auto p = parseProxyUrl(c.text);
        ASSERT_EQ(p.ok(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(p.error().text.find("proxy.corp"), std::string::npos) << p.error().text;
            continue;
        }
        EXPECT_EQ(p->host, c.host) << c.text;
        EXPECT_EQ(p->port, c.port) << c.text;
        EXPECT_EQ(p->hasCredentials, c.creds) << c.text;
        EXPECT_EQ(p->user, c.user) << c.text;
        EXPECT_EQ(p->password, c.password) << c.text;
    }
    auto withCreds = parseProxyUrl("http://Aladdin:open%20sesame@p:1");
    ASSERT_TRUE(withCreds.ok());
    EXPECT_EQ(withCreds->basicAuthorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(NetProxy, MatchesNoProxyLists) {
    struct Case {
        std::string list, host;
        unsigned short port;
        bool match;
    };
    const std::vector<Case> cases = {
        {"", "example.com", 443, false},
        {"*", "anything.example", 443, true},
        {" * ", "anything.example", 443, true},
        {"example.com", "example.com", 443, true},
        {"example.com", "api.example.com", 443, true},
        {"example.com", "notexample.com", 443, false},
        {"example.com", "example.com.evil.net", 443, false},
        {".example.com", "example.com", 443, true},
        {".example.com", "a.b.example.com", 443, true},
        {"*.example.com", "a.example.com", 443, true},
        {"EXAMPLE.com", "Api.Example.COM", 443, true},
        {"example.com.", "example.com", 443, true},
        {"other.net, example.com ,third.org", "api.example.com", 443, true},
        {"other.net,,third.org", "example.com", 443, false},
        {"example.com:443", "example.com", 443, true},
        {"example.com:8443", "example.com", 443, false},
        {"example.com:bad", "example.com", 443, false},
        {"10.1.2.3", "10.1.2.3", 443, true},
        {"10.1.2.3", "10.1.2.4", 443, false},
        {"10.1.2.3:8443", "10.1.2.3", 8443, true},
        {"10.1.2.3:8443", "10.1.2.3", 443, false},
        {"10.0.0.0/8", "10.200.3.4", 443, true},
        {"10.0.0.0/8", "11.0.0.1", 443, false},
        {"10.0.0.0/8", "ten.example", 443, false},
        {"fd00::/8", "fd12::5", 443, true},
        {"::ffff:10.1.2.3", "10.1.2.3", 443, true},
        {"fd00::1", "[fd00::1]", 443, true},
        {"[fd00::1]:443", "fd00::1", 443, true},
        {"[fd00::1]:443", "fd00::1", 8443, false},
        {"10.1.2.3", "3.10.1.2.3", 443, false},
        {".", "example.com", 443, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.match)
            << "no_proxy=\"" << c.list << "\" host " << c.host << ":" << c.port;
    }
}

TEST(NetProxy, ChoosesTheProxyFromTheEnvironment) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::string host;
        std::string want;  // host:port of the proxy, "" for direct, "error" for an error
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, "pair.example", ""},
        {"https_proxy", {{"https_proxy", "http://p1:1"}}, "pair.example", "p1:1"},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://p2:2"}}, "pair.example", "p2:2"},
        {"lower case first",
         {{"https_proxy", "http://p1:1"}, {"HTTPS_PROXY", "http://p2:2"}},
         "pair.example",
         "p1:1"},
        {"all_proxy when no https_proxy", {{"all_proxy", "http://p3:3"}}, "pair.example", "p3:3"},
        {"ALL_PROXY", {{"ALL_PROXY", "http://p4:4"}}, "pair.example", "p4:4"},
        {"https_proxy before all_proxy",
         {{"ALL_PROXY", "http://p4:4"}, {"HTTPS_PROXY", "http://p2:2"}},
         "pair.example",
         "p2:2"},
        {"http_proxy is not for https", {{"http_proxy", "http://p5:5"}}, "pair.example", ""},
        {"blank counts as unset",
         {{"https_proxy", "  "}, {"all_proxy", "http://p3:3"}},
         "pair.example",
         "p3:3"},
        {"no_proxy", {{"https_proxy", "http://p1:1"}, {"no_proxy", "example"}}, "pair.example", ""},
        {"NO_PROXY", {{"https_proxy", "http://p1:1"}, {"NO_PROXY", "pair.example"}}, "pair.example", ""},
        {"no_proxy elsewhere",
         {{"https_proxy", "http://p1:1"}, {"no_proxy", "other.example"}},
         "pair.example",
         "p1:1"},
        {"localhost direct", {{"https_proxy", "http://p1:1"}}, "localhost", ""},
        {"loopback direct", {{"https_proxy", "http://p1:1"}}, "127.0.0.1", ""},
        {"IPv6 loopback direct", {{"https_proxy", "http://p1:1"}}, "::1", ""},
        {"unusable setting", {{"https_proxy", "socks5://p:1"}}, "pair.example", "error"},
        {"unusable setting but not asked",
         {{"https_proxy", "socks5://p:1"}, {"no_proxy", "*"}},
         "pair.example",
         ""},
    };
    for (const auto& c : cases) {
        EnvLookup env = [&](const std::string& n) {
            auto it = c.env.find(n);
            return it == c.env.end() ? std::string() : it->second;
        };
        auto r = proxyFor(c.host, 443, env);
        if (c.want == "error") {
            EXPECT_FALSE(r.ok()) << c.name;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
        EXPECT_EQ(r.value() ? r.value()->hostAndPort() : std::string(), c.want) << c.name;
    }
}

}  // namespace
}  // namespace kelm::net
