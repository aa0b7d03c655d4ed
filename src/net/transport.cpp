/*
 * Opens a verified TLS client connection for fetch. proxyFor chooses between a direct TCP connect
 * and a CONNECT tunnel through a proxy, then host-name or IP verification is configured and the
 * handshake runs. A steady timer armed by setDeadline closes the socket when the absolute deadline
 * passes, and each step checks timedOut_ afterwards so its error reads as a timeout. All
 * Transports share one process-wide TLS context, rebuilt when SSL_CERT_FILE or SSL_CERT_DIR
 * changes. fetch sets the deadline before open, so it covers lookup and connect as well.
 */
#include "net/transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <mutex>

#include "net/proxy.hpp"
#include "platform/platform.hpp"

namespace kelm::net::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using boost::system::error_code;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// One context serves every connection; it is rebuilt when the trust settings of the environment change,
// so SSL_CERT_FILE and SSL_CERT_DIR are honoured as they are at the time of the request.
std::shared_ptr<ssl::context> clientContext() {
    static std::mutex mu;
    static std::shared_ptr<ssl::context> cached;
    static std::string cachedKey;
    // The key is read before locking; a changed value of either variable differs from cachedKey
    // and triggers a rebuild.
    std::string key = platform::getEnv("SSL_CERT_FILE") + '\n' + platform::getEnv("SSL_CERT_DIR");
    std::lock_guard lock(mu);
    if (cached && key == cachedKey) return cached;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // Protocol versions below TLS 1.2 are refused.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    error_code ec;
    ctx->set_default_verify_paths(ec);  // a missing default bundle leaves only the platform's roots
    platform::addSystemRootCertificates(ctx->native_handle());
    // With verify_peer, a chain that does not lead to a loaded root fails the handshake.
    ctx->set_verify_mode(ssl::verify_peer);
    cached = ctx;
    cachedKey = key;
    return ctx;
}

}  // namespace

// ctx_ is declared before stream_, so the context exists when the stream is built from *ctx_.
Transport::Transport(const asio::any_io_executor& ex)
    : ctx_(clientContext()), resolver_(ex), stream_(ex, *ctx_), deadline_(ex) {}

Transport::~Transport() = default;

void Transport::setDeadline(SteadyTime t) {
    // Setting a new expiry cancels any pending wait, whose handler then sees an error code and
    // returns.
    deadline_.expires_at(t);
    if (t == SteadyTime::max()) return;
    deadline_.async_wait([weak = weak_from_this()](const error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        // A handler already queued when the deadline moved sees the new, later expiry and stands down.
        if (!self || self->deadline_.expiry() > std::chrono::steady_clock::now()) return;
        // timedOut_ is set before closing, so the operations that fail as a result report "timed
        // out".
        self->timedOut_ = true;
        self->close();
    });
}

void Transport::close() {
    error_code ignored;
    // Cancelling the resolver ends a lookup in progress. Closing the underlying socket aborts
    // connect, write, read and handshake operations.
    resolver_.cancel();
    stream_.next_layer().close(ignored);
}

Error Transport::failure(std::string_view what, const error_code& ec) const {
    // Once the deadline has fired, the cause is always "timed out", whatever error code the
    // operation returned.
    std::string cause = timedOut_ ? "timed out" : ec.message();
    return Error{std::string(what) + ": " + cause};
}

asio::awaitable<Status> Transport::connectTcp(const std::string& host, unsigned short port) {
    // IPv6 literals are bracketed in the text so "host:port" reads unambiguously.
    std::string where =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    auto [rec, endpoints] = co_await resolver_.async_resolve(host, std::to_string(port), kUse);
    if (rec || timedOut_) co_return failure("lookup " + where, rec);
    auto [cec, ep] = co_await asio::async_connect(stream_.next_layer(), endpoints, kUse);
    if (cec || timedOut_) co_return failure("connect " + where, cec);
    error_code ignored;
    // Disables Nagle's algorithm; failing to set it does not fail the connection.
    stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return Status{};
}

asio::awaitable<Status> Transport::tunnel(const Url& url, const std::string& authorization) {
    // The request line and Host both name the target, not the proxy.
    std::string req = "CONNECT " + url.hostAndPort() + " HTTP/1.1\r\nHost: " + url.hostAndPort() + "\r\n";
    if (!authorization.empty()) req += "Proxy-Authorization: " + authorization + "\r\n";
    req += "\r\n";
    auto& sock = stream_.next_layer();
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kUse);
    if (wec || timedOut_) co_return failure("proxy CONNECT", wec);

    boost::beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    // Without skip, the parser could wait for a body that a tunnel's answer never has.
    parser.skip(true);  // a tunnel's answer has no body
    auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, kUse);
    if (rec || timedOut_) co_return failure("proxy CONNECT", rec);
    unsigned status = parser.get().result_int();
    // Any status outside 2xx, including a 407 asking for proxy credentials, fails the tunnel.
    if (status < 200 || status > 299) {
        co_return Error{"proxy CONNECT: status " + std::to_string(status)};
    }
    // The server speaks first only after our TLS hello; anything already here is not from it.
    if (buf.size() != 0) co_return Error{"proxy CONNECT: unexpected data after the answer"};
    co_return Status{};
}

asio::awaitable<Status> Transport::open(const Url& url) {
    auto proxy = proxyFor(url.host, url.port, [](const std::string& n) { return platform::getEnv(n); });
    if (!proxy) co_return proxy.error();
    if (proxy.value()) {
        const ProxyUrl& p = *proxy.value();
        auto st = co_await connectTcp(p.host, p.port);
        // Prefixes "proxy " so a failure names the proxy connection rather than the target, for
        // example "proxy connect [::1]:3128: ...".
        if (!st) co_return Error{"proxy " + st.text()};
        std::string auth = p.hasCredentials ? p.basicAuthorization() : std::string();
        st = co_await tunnel(url, auth);
        if (!st) co_return st;
    } else {
        auto st = co_await connectTcp(url.host, url.port);
        if (!st) co_return st;
    }

    SSL* ssl = stream_.native_handle();
    // Server name indication is for names only; an IP literal is checked against the certificate's
    // IP addresses instead.
    if (!url.hostIsIp && SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
        co_return Error{"tls: cannot set server name"};
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Wildcards must cover a whole label, so a certificate for "f*.example.com" does not match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // IP literals are matched against the certificate's IP addresses, and names against its DNS
    // names.
    int set = url.hostIsIp ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
    if (set != 1) co_return Error{"tls: cannot set the expected host"};

    auto [hec] = co_await stream_.async_handshake(ssl::stream_base::client, kUse);
    if (hec || timedOut_) {
        // The verify result separates a certificate rejection from other handshake errors, giving
        // a more specific message.
        long verify = SSL_get_verify_result(ssl);
        if (!timedOut_ && verify != X509_V_OK) {
            co_return Error{"tls handshake: certificate verify failed: " +
                            std::string(X509_verify_cert_error_string(verify))};
        }
        co_return failure("tls handshake", hec);
    }
    co_return Status{};
}

}  // namespace kelm::net::detail
