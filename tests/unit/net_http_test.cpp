// The HTTPS request helper against local TLS servers: peer and host verification, body limits, redirects,
// the overall deadline and CONNECT tunnels.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "net_test_util.hpp"

namespace kelm::nettest {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// What the test server saw of one request.
struct Seen {
    std::string method, target, body, sni, authorization;
};

using Respond = std::function<asio::awaitable<void>(std::shared_ptr<TlsStream>, const Seen&)>;

asio::awaitable<void> writeText(std::shared_ptr<TlsStream> s, std::string text) {
    co_await asio::async_write(*s, asio::buffer(text), kUse);
}

asio::awaitable<void> shutdownAndClose(std::shared_ptr<TlsStream> s) {
    co_await s->async_shutdown(kUse);
    boost::system::error_code ec;
    s->next_layer().close(ec);
}

std::string reply(unsigned status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

// Reads requests one per connection, records them, and lets `respond` answer.
unsigned short serveHttps(asio::io_context& ioc, const KeyPair& cert, std::shared_ptr<std::vector<Seen>> seen,
                          Respond respond) {
    return serveTls(ioc, cert, [seen, respond](std::shared_ptr<TlsStream> s) -> asio::awaitable<void> {
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(*s, buf, req, kUse);
        if (ec) co_return;
        Seen one;
        one.method = std::string(req.method_string());
        one.target = std::string(req.target());
        one.body = req.body();
        if (const char* sni = SSL_get_servername(s->native_handle(), TLSEXT_NAMETYPE_host_name))
            one.sni = sni;
        one.authorization = std::string(req[http::field::authorization]);
        seen->push_back(one);
        co_await respond(s, one);
    });
}

Respond fixed(unsigned status, std::string body) {
    return [status, body](std::shared_ptr<TlsStream> s, const Seen&) -> asio::awaitable<void> {
        co_await writeText(s, reply(status, body));
        co_await shutdownAndClose(s);
    };
}

Result<net::HttpResponse> fetchNow(asio::io_context& ioc, net::HttpRequest req, net::FetchOptions opts = {}) {
    return runUntilDone(ioc, net::fetch(std::move(req), std::move(opts)));
}

net::HttpRequest get(const std::string& url) {
    net::HttpRequest r;
    r.url = url;
    return r;
}

class NetHttp : public ::testing::Test {
protected:
    TestCa ca{"Kelm Test CA"};
    CleanNetEnv env{ca.caFile()};
    KeyPair cert = ca.issue({"DNS:localhost", "DNS:kelm.test", "IP:127.0.0.1"});
    asio::io_context ioc;
    std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
};

TEST_F(NetHttp, VerifiesChainAndHostName) {
    TestCa stranger("Unknown CA");
    struct Case {
        std::string name;
        KeyPair cert;
        std::string host;
        std::string error;  // empty: the request succeeds
        std::string sni;
    };
    const std::vector<Case> cases = {
        {"trusted, IP literal", cert, "127.0.0.1", "", ""},
        {"trusted, host name", cert, "localhost", "", "localhost"},
        {"unknown CA", stranger.issue({"IP:127.0.0.1"}), "127.0.0.1", "certificate verify failed", ""},
        {"name not in certificate", ca.issue({"DNS:kelm.test", "IP:127.0.0.1"}), "localhost",
         "certificate verify failed: hostname mismatch", ""},
        {"IP not in certificate", ca.issue({"DNS:localhost", "IP:127.0.0.2"}), "127.0.0.1",
         "certificate verify failed: IP address mismatch", ""},
        {"certificate without names", ca.issue({}), "127.0.0.1", "certificate verify failed", ""},
    };
    for (const auto& c : cases) {
        asio::io_context local;
        auto port = serveHttps(local, c.cert, seen, fixed(200, "hello"));
        seen->clear();
        auto r = fetchNow(local, get("https://" + c.host + ":" + std::to_string(port) + "/x"));
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
            EXPECT_EQ(r->status, 200u) << c.name;
            EXPECT_EQ(r->body, "hello") << c.name;
            ASSERT_EQ(seen->size(), 1u) << c.name;
            EXPECT_EQ(seen->at(0).sni, c.sni) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            std::string text = r.error().text;
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
            std::string want = c.error;
            std::transform(want.begin(), want.end(), want.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
            EXPECT_NE(text.find(want), std::string::npos) << c.name << ": " << r.error().text;
            EXPECT_TRUE(seen->empty()) << c.name;
        }
    }
}

TEST_F(NetHttp, SendsMethodHeadersAndBody) {
    auto port = serveHttps(ioc, cert, seen, fixed(201, "{}"));
    net::HttpRequest req;
    req.method = "POST";
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/api/kelms/hello?x=1";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    req.body = R"({"a":"b"})";
    auto r = fetchNow(ioc, req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 201u);
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ(seen->at(0).method, "POST");
    EXPECT_EQ(seen->at(0).target, "/api/kelms/hello?x=1");
    EXPECT_EQ(seen->at(0).body, R"({"a":"b"})");
    EXPECT_EQ(seen->at(0).authorization, "Bearer t");
}

TEST_F(NetHttp, RefusesBadRequestsBeforeConnecting) {
    const std::vector<std::pair<std::string, net::HttpRequest>> cases = {
        {"plain http", get("http://127.0.0.1:1/")},
        {"header value with a line break",
         {"GET", "https://127.0.0.1:1/", {{"Authorization", "Bearer a\r\nX: y"}}, ""}},
        {"not an address", get("https://exa mple.com/")},
        {"unknown method", {"GE T", "https://127.0.0.1:1/", {}, ""}},
    };
    for (const auto& [name, req] : cases) {
        asio::io_context local;
        auto r = fetchNow(local, req);
        EXPECT_FALSE(r.ok()) << name;
    }
}

TEST_F(NetHttp, CapsKeptBodyAndStreamsToSink) {
    auto port = serveHttps(ioc, cert, seen,
                           [](std::shared_ptr<TlsStream> s, const Seen& req) -> asio::awaitable<void> {
                               // /len/N: N bytes with a length; /chunked/N: N bytes in chunks of 7
                               auto slash = req.target.rfind('/');
                               size_t n = std::stoul(req.target.substr(slash + 1));
                               std::string body(n, 'x');
                               if (req.target.starts_with("/len/")) {
                                   co_await writeText(s, reply(200, body));
                               } else {
                                   std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
                                   for (size_t i = 0; i < n; i += 7) {
                                       size_t k = std::min<size_t>(7, n - i);
                                       char hex[16];
                                       std::snprintf(hex, sizeof hex, "%zx", k);
                                       out += std::string(hex) + "\r\n" + body.substr(i, k) + "\r\n";
                                   }
                                   out += "0\r\n\r\n";
                                   co_await writeText(s, out);
                               }
                               co_await shutdownAndClose(s);
                           });
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string path;
        bool withSink;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"/len/100", false, true},      {"/len/101", false, false}, {"/chunked/100", false, true},
        {"/chunked/101", false, false}, {"/len/0", false, true},    {"/len/300000", true, true},
        {"/chunked/5000", true, true},
    };
    for (const auto& c : cases) {
        net::FetchOptions opts;
        opts.maxBody = 100;
        std::string streamed;
        unsigned statusSeen = 0;
        if (c.withSink) {
            opts.sink = [&](std::string_view chunk) -> Status {
                streamed.append(chunk);
                return {};
            };
            opts.onStatus = [&](unsigned st) -> Status {
                statusSeen = st;
                return {};
            };
        }
        auto r = runUntilDone(ioc, net::fetch(get(base + c.path), opts));
        ioc.restart();
        size_t want = std::stoul(c.path.substr(c.path.rfind('/') + 1));
        if (!c.ok) {
            ASSERT_FALSE(r.ok()) << c.path;
            EXPECT_NE(r.error().text.find("body exceeds 100 bytes"), std::string::npos) << r.error().text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text;
        if (c.withSink) {
            EXPECT_EQ(statusSeen, 200u);
            EXPECT_EQ(streamed, std::string(want, 'x')) << c.path;
            EXPECT_TRUE(r->body.empty());
        } else {
            EXPECT_EQ(r->body, std::string(want, 'x')) << c.path;
        }
    }
}

TEST_F(NetHttp, StatusAndSinkErrorsAbort) {
    auto port = serveHttps(ioc, cert, seen, fixed(404, std::string(50, 'y')));
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    net::FetchOptions byStatus;
    byStatus.onStatus = [](unsigned st) -> Status {
        if (st != 200) return Error{"download: status " + std::to_string(st)};
        return {};
    };
    auto r = runUntilDone(ioc, net::fetch(get(url), byStatus));
    ioc.restart();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "download: status 404");

    net::FetchOptions bySink;
    bySink.sink = [](std::string_view) -> Status { return Error{"disk full"}; };
    r = runUntilDone(ioc, net::fetch(get(url), bySink));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "disk full");
}

TEST_F(NetHttp, FollowsRedirectsUpToTheLimit) {
    auto port = serveHttps(
        ioc, cert, seen, [](std::shared_ptr<TlsStream> s, const Seen& req) -> asio::awaitable<void> {
            // /r/<code>/<n>: n more redirects with that code, relative, then 200
            auto parts = req.target.substr(3);
            auto slash = parts.find('/');
            std::string code = parts.substr(0, slash);
            int n = std::stoi(parts.substr(slash + 1));
            std::string out = n == 0 ? reply(200, "done:" + req.method + ":" + req.body)
                                     : reply(static_cast<unsigned>(std::stoi(code)), "",
                                             "Location: " + std::to_string(n - 1) + "\r\n");
            co_await writeText(s, out);
            co_await shutdownAndClose(s);
        });
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string name, method, path;
        int maxRedirects;
        unsigned status;   // 0: an error
        std::string body;  // of the final answer, or a part of the error
    };
    const std::vector<Case> cases = {
        {"within the limit", "GET", "/r/302/3", 3, 200, "done:GET:"},
        {"one over the limit", "GET", "/r/301/4", 3, 0, "stopped after 3 redirects"},
        {"not followed when the limit is 0", "GET", "/r/302/1", 0, 302, ""},
        {"303 turns POST into GET", "POST", "/r/303/1", 5, 200, "done:GET:"},
        {"307 repeats POST with its body", "POST", "/r/307/2", 5, 200, "done:POST:payload"},
        {"308 repeats POST with its body", "POST", "/r/308/1", 5, 200, "done:POST:payload"},
    };
    for (const auto& c : cases) {
        net::HttpRequest req{c.method, base + c.path, {}, c.method == "POST" ? "payload" : ""};
        net::FetchOptions opts;
        opts.maxRedirects = c.maxRedirects;
        auto r = runUntilDone(ioc, net::fetch(req, opts));
        ioc.restart();
        if (c.status == 0) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_NE(r.error().text.find(c.body), std::string::npos) << c.name << ": " << r.error().text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->body, c.body) << c.name;
    }
}

TEST_F(NetHttp, RedirectToAnotherHostDropsCredentials) {
    auto port = serveHttps(
        ioc, cert, seen, [](std::shared_ptr<TlsStream> s, const Seen& req) -> asio::awaitable<void> {
            std::string out =
                req.target == "/away"
                    ? reply(302, "",
                            "Location: https://localhost:" +
                                std::to_string(s->next_layer().local_endpoint().port()) + "/there\r\n")
                    : reply(200, "ok");
            co_await writeText(s, out);
            co_await shutdownAndClose(s);
        });
    net::HttpRequest req{
        "GET", "https://127.0.0.1:" + std::to_string(port) + "/away", {{"Authorization", "Bearer t"}}, ""};
    net::FetchOptions opts;
    opts.maxRedirects = 2;
    auto r = runUntilDone(ioc, net::fetch(req, opts));
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ(seen->at(0).authorization, "Bearer t");
    EXPECT_EQ(seen->at(1).target, "/there");
    EXPECT_EQ(seen->at(1).authorization, "");
}

TEST_F(NetHttp, OneDeadlineCoversTheWholeExchange) {
    // Each server stalls at a different step; none of them ever gives up by itself.
    auto stallTcp = serveTcp(ioc, [](std::shared_ptr<asio::ip::tcp::socket> s) -> asio::awaitable<void> {
        co_await sleepFor(10s);
        s->close();
    });
    auto stallHeader =
        serveHttps(ioc, cert, seen, [](std::shared_ptr<TlsStream> s, const Seen&) -> asio::awaitable<void> {
            co_await sleepFor(10s);
            s->next_layer().close();
        });
    auto dripBody =
        serveHttps(ioc, cert, seen, [](std::shared_ptr<TlsStream> s, const Seen&) -> asio::awaitable<void> {
            // Every step on its own is quick; only the total is too long.
            co_await writeText(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            for (int i = 0; i < 1000; ++i) {
                co_await writeText(s, "x");
                co_await sleepFor(20ms);
            }
        });
    struct Case {
        std::string name;
        unsigned short port;
        std::string step;
    };
    const std::vector<Case> cases = {
        {"TLS never answered", stallTcp, "tls handshake: timed out"},
        {"no reply", stallHeader, "read response: timed out"},
        {"body trickles", dripBody, "read body: timed out"},
    };
    for (const auto& c : cases) {
        net::FetchOptions opts;
        opts.timeout = 300ms;
        auto start = std::chrono::steady_clock::now();
        auto r =
            runUntilDone(ioc, net::fetch(get("https://127.0.0.1:" + std::to_string(c.port) + "/"), opts));
        ioc.restart();
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().text.find(c.step), std::string::npos) << c.name << ": " << r.error().text;
        EXPECT_GE(took, 300ms) << c.name;
        EXPECT_LT(took, 3s) << c.name;
    }
}

// A tiny HTTP proxy: answers CONNECT with `status`, then relays bytes to the local port `to`.
struct ProxyLog {
    std::vector<std::string> targets, authorizations;
};

unsigned short serveProxy(asio::io_context& ioc, unsigned short to, unsigned status,
                          std::shared_ptr<ProxyLog> log) {
    return serveTcp(
        ioc, [to, status, log](std::shared_ptr<asio::ip::tcp::socket> client) -> asio::awaitable<void> {
            boost::beast::flat_buffer buf;
            http::request_parser<http::empty_body> p;
            auto [ec, n] = co_await http::async_read_header(*client, buf, p, kUse);
            if (ec) co_return;
            log->targets.push_back(std::string(p.get().method_string()) + " " +
                                   std::string(p.get().target()));
            log->authorizations.push_back(std::string(p.get()[http::field::proxy_authorization]));
            if (status != 200) {
                co_await asio::async_write(*client, asio::buffer(reply(status, "")), kUse);
                co_return;
            }
            auto server = std::make_shared<asio::ip::tcp::socket>(client->get_executor());
            auto [cec] = co_await server->async_connect({asio::ip::make_address("127.0.0.1"), to}, kUse);
            if (cec) co_return;
            std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            co_await asio::async_write(*client, asio::buffer(ok), kUse);
            auto pump = [](std::shared_ptr<asio::ip::tcp::socket> from,
                           std::shared_ptr<asio::ip::tcp::socket> into) -> asio::awaitable<void> {
                std::vector<char> b(16384);
                for (;;) {
                    auto [rec, got] = co_await from->async_read_some(asio::buffer(b), kUse);
                    if (rec) break;
                    auto [wec, put] = co_await asio::async_write(*into, asio::buffer(b.data(), got), kUse);
                    if (wec) break;
                }
                boost::system::error_code ignored;
                into->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            };
            asio::co_spawn(client->get_executor(), pump(server, client), asio::detached);
            co_await pump(client, server);
        });
}

TEST_F(NetHttp, TunnelsThroughTheEnvironmentsProxy) {
    auto server = serveHttps(ioc, cert, seen, fixed(200, "via proxy"));
    auto log = std::make_shared<ProxyLog>();
    auto good = serveProxy(ioc, server, 200, log);
    auto refusing = serveProxy(ioc, server, 407, log);
    struct Case {
        std::string name, variable, proxy, noProxy, url;
        std::string error;         // empty: success
        std::string target, auth;  // what the proxy saw; empty target: not used
    };
    const std::string direct = "https://127.0.0.1:" + std::to_string(server) + "/";
    const std::vector<Case> cases = {
        {"https_proxy", "https_proxy", "http://127.0.0.1:" + std::to_string(good), "", "https://kelm.test/a",
         "", "CONNECT kelm.test:443", ""},
        {"ALL_PROXY with credentials", "ALL_PROXY", "http://us%65r:p%40ss@127.0.0.1:" + std::to_string(good),
         "", "https://kelm.test:8443/b", "", "CONNECT kelm.test:8443", "Basic dXNlcjpwQHNz"},
        {"proxy refuses", "HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(refusing), "",
         "https://kelm.test/", "proxy CONNECT: status 407", "CONNECT kelm.test:443", ""},
        {"loopback goes direct", "https_proxy", "http://127.0.0.1:1", "", direct, "", "", ""},
        {"proxy unreachable", "https_proxy", "http://127.0.0.1:1", "", "https://kelm.test/",
         "proxy connect 127.0.0.1:1", "", ""},
        {"unsupported proxy scheme", "all_proxy", "socks5://127.0.0.1:1080", "", "https://kelm.test/",
         "unsupported proxy scheme", "", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv proxyVar(c.variable, c.proxy);
        ScopedEnv noProxy("no_proxy",
                          c.noProxy.empty() ? std::nullopt : std::optional<std::string>(c.noProxy));
        log->targets.clear();
        log->authorizations.clear();
        auto r = runUntilDone(ioc, net::fetch(get(c.url)));
        ioc.restart();
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
            EXPECT_EQ(r->body, "via proxy") << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
            EXPECT_EQ(r.error().text.find("p%40ss"), std::string::npos);
        }
        if (c.target.empty()) {
            EXPECT_TRUE(log->targets.empty()) << c.name;
        } else {
            ASSERT_EQ(log->targets.size(), 1u) << c.name;
            EXPECT_EQ(log->targets[0], c.target) << c.name;
            EXPECT_EQ(log->authorizations[0], c.auth) << c.name;
        }
    }
}

TEST(NetServiceBase, FromEnvironmentOrBuiltIn) {
    {
        ScopedEnv v("SORVEN_KELM_SERVICE", "https://127.0.0.1:8443/");
        EXPECT_EQ(net::serviceBase(), "https://127.0.0.1:8443");
    }
    ScopedEnv unset("SORVEN_KELM_SERVICE", std::nullopt);
    EXPECT_TRUE(net::serviceBase().starts_with("https://"));
}

}  // namespace
}  // namespace kelm::nettest
