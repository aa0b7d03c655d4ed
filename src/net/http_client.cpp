/*
 * Performs one HTTPS exchange by opening a fresh detail::Transport for each hop and following
 * redirects in a loop that rewrites the request in place until a final answer arrives. The
 * deadline is computed once from the timeout before the first hop, and every connection shares it,
 * so redirects spend the same time budget. Headers are validated before sending, and credentials
 * are dropped when a redirect changes host or port. The body is read in fixed chunks, either into
 * the response under a size cap or into the caller's sink. serviceBase picks the service address
 * from the environment.
 */
#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <vector>

#include "net/transport.hpp"
#include "net/url.hpp"
#include "platform/platform.hpp"

namespace kelm::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
// With as_tuple, awaited operations return their error_code alongside the result instead of
// throwing, so each step checks the code and the deadline flag itself.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kBuiltInServiceBase = "https://pair.sorven.app";
// The body is read into one reused buffer of this size, so memory per read stays bounded even when
// a sink takes a large download.
constexpr std::size_t kChunk = 64 * 1024;
// A response header block larger than this makes async_read_header fail, which is reported as a
// read error.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

bool isRedirect(unsigned s) {
    return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

// Compares byte by byte after tolower on unsigned char, so header names match regardless of case;
// different lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A value that the caller passes on (a bearer token, say) must not be able to start a header of its own.
Status checkHeader(const std::string& name, const std::string& value) {
    // Names may not contain control characters, space, DEL, bytes of 128 or above, or a colon.
    // Values may not contain CR, LF or NUL, which would end the header line early.
    if (name.empty()) return Error{"empty header name"};
    for (unsigned char c : name) {
        if (c <= ' ' || c >= 127 || c == ':') return Error{"invalid header name \"" + name + "\""};
    }
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return Error{"invalid value for header \"" + name + "\""};
    }
    return {};
}

void dropHeader(Headers& h, std::string_view name) {
    // Removes every entry whose name matches case-insensitively, so "Authorization" and
    // "AUTHORIZATION" both go.
    std::erase_if(h, [&](const auto& kv) { return equalFold(kv.first, name); });
}

}  // namespace

std::string serviceBase() {
    std::string base = platform::getEnv("SORVEN_KELM_SERVICE");
    if (base.empty()) base = kBuiltInServiceBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

asio::awaitable<Result<HttpResponse>> fetch(HttpRequest req, FetchOptions opts) {
    auto ex = co_await asio::this_coro::executor;
    // The timeout is converted to an absolute steady-clock time here, before the loop, so it
    // bounds the whole chain of redirects rather than each hop.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.timeout);

    for (int followed = 0;; ++followed) {
        // Rebuilt on every hop, so error texts name the address actually being requested after a
        // redirect.
        const std::string context = req.method + " " + redactUrl(req.url);
        auto url = parseUrl(req.url);
        if (!url) co_return wrap(context, url.error());
        if (url->scheme != "https") co_return Error{context + ": unsupported scheme \"" + url->scheme + "\""};
        const http::verb verb = http::string_to_verb(req.method);
        if (verb == http::verb::unknown) co_return Error{context + ": unknown method"};

        // The trailing 11 selects HTTP/1.1; the target is the path and query taken from the parsed
        // URL.
        http::request<http::string_body> msg{verb, url->target, 11};
        msg.set(http::field::host, url->hostHeader());
        for (const auto& [name, value] : req.headers) {
            if (auto st = checkHeader(name, value); !st) co_return wrap(context, st.error());
            msg.insert(name, value);
        }
        // prepare_payload sets Content-Length, so a POST, PUT or PATCH with an empty body still
        // sends "Content-Length: 0".
        if (!req.body.empty() || verb == http::verb::post || verb == http::verb::put ||
            verb == http::verb::patch) {
            msg.body() = req.body;
            msg.prepare_payload();
        }

        // Each hop gets a new connection. The Transport lives in a shared_ptr because
        // setDeadline's handler holds only a weak reference to it.
        auto t = std::make_shared<detail::Transport>(ex);
        t->setDeadline(deadline);
        if (auto st = co_await t->open(*url); !st) co_return wrap(context, st.error());

        auto [wec, wn] = co_await http::async_write(t->stream(), msg, kUse);
        // Checking timedOut as well means a socket closed by the deadline is reported as "timed
        // out" rather than as the socket's own error.
        if (wec || t->timedOut()) co_return wrap(context, t->failure("write request", wec));

        boost::beast::flat_buffer buf;
        http::response_parser<http::buffer_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);  // the cap below applies to kept bodies only
        // A HEAD answer may announce a Content-Length without sending a body; skip stops the
        // parser from waiting for those bytes.
        if (verb == http::verb::head) parser.skip(true);
        auto [hec, hn] = co_await http::async_read_header(t->stream(), buf, parser, kUse);
        if (hec || t->timedOut()) co_return wrap(context, t->failure("read response", hec));
        const unsigned status = parser.get().result_int();

        // Redirects are only followed when a limit is given and a Location header is present.
        // Otherwise the redirect status falls through and is returned like any other response.
        if (opts.maxRedirects > 0 && isRedirect(status)) {
            auto location = parser.get()[http::field::location];
            if (!location.empty()) {
                t->close();
                // Counts redirects already followed: with maxRedirects 2, hops 0 and 1 follow, and
                // a third redirect (followed == 2) is an error.
                if (followed >= opts.maxRedirects) {
                    co_return Error{context + ": stopped after " + std::to_string(opts.maxRedirects) +
                                    " redirects"};
                }
                // Location may be relative, so it is resolved against the current URL before being
                // parsed and compared.
                auto next = resolveUrl(req.url, location);
                if (!next) co_return wrap(context, next.error());
                auto nextUrl = parseUrl(*next);
                if (!nextUrl) co_return wrap(context, nextUrl.error());
                // Credentials go to the host they were meant for, not to wherever it points.
                if (nextUrl->host != url->host || nextUrl->port != url->port) {
                    dropHeader(req.headers, "authorization");
                    dropHeader(req.headers, "cookie");
                }
                // 301, 302 and 303 turn a request with a body into a GET without one; 307 and 308 repeat it.
                if ((status == 301 || status == 302 || status == 303) && verb != http::verb::get &&
                    verb != http::verb::head) {
                    req.method = "GET";
                    req.body.clear();
                    dropHeader(req.headers, "content-type");
                    dropHeader(req.headers, "content-length");
                }
                req.url = std::move(next.value());
                continue;
            }
        }

        // Runs only for the response that is not followed, after any redirects, and before any
        // body is read.
        if (opts.onStatus) {
            if (auto st = opts.onStatus(status); !st) {
                t->close();
                co_return st.error();
            }
        }

        HttpResponse resp;
        resp.status = status;
        if (!opts.sink) {
            // A declared length over the cap fails before any body bytes are read. Chunked bodies
            // have no length here and are caught by the running total below.
            if (auto len = parser.content_length(); len && *len > opts.maxBody) {
                t->close();
                co_return Error{context + ": body exceeds " + std::to_string(opts.maxBody) + " bytes"};
            }
        }
        std::vector<char> chunk(kChunk);
        while (!parser.is_done()) {
            // buffer_body writes into the memory it is given and decrements size as it fills, so
            // it is reset to the whole chunk before each read.
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            auto [rec, rn] = co_await http::async_read(t->stream(), buf, parser, kUse);
            // need_buffer only means the chunk filled up before the body ended; it is treated as
            // progress, and the loop hands over a fresh buffer.
            if (rec == http::error::need_buffer) rec = {};
            if (rec || t->timedOut()) co_return wrap(context, t->failure("read body", rec));
            // The bytes written are the chunk size minus what the parser left unused; for example,
            // 65536 − 65000 leaves 536 bytes of body.
            const std::size_t got = chunk.size() - parser.get().body().size;
            if (got == 0) continue;
            std::string_view piece(chunk.data(), got);
            if (opts.sink) {
                if (auto st = opts.sink(piece); !st) {
                    t->close();
                    co_return st.error();
                }
            } else {
                // Checked before appending, so the kept body never grows past maxBody even when
                // the server sends more than it declared.
                if (resp.body.size() + got > opts.maxBody) {
                    t->close();
                    co_return Error{context + ": body exceeds " + std::to_string(opts.maxBody) + " bytes"};
                }
                resp.body.append(piece);
            }
        }
        t->close();
        co_return resp;
    }
}

}  // namespace kelm::net
