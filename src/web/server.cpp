/*
 * Serves the local HTTP interface: an accept loop spawns one session coroutine per connection,
 * which parses requests with Beast and routes them to the page, the JSON snapshot, the QR image, a
 * server-sent event stream or the extension WebSocket upgrade. The event stream and the extension
 * reader take over the socket and outlive the request loop. Extension connections live in a
 * process-wide registry that extBroadcast walks under its own lock. gOpts is filled by serveUI
 * before any session starts.
 */
#include "web/server.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/change_queue.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "web/callers.hpp"
#include "web/ext.hpp"
#include "web/page.hpp"
#include "web/qr.hpp"

namespace kelm::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Completion token that returns the error code in a tuple instead of throwing, so each await
// checks it.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// A body above 64 KiB fails the parse with a Beast error, which is answered with 400 and a
// hang-up.
constexpr std::size_t kMaxRequestBody = 64 * 1024;
constexpr std::string_view kEventMessage = "data: update\n\n";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Copied by serveUI; holds the write time limit and inbound size limit for extension sockets.
ServeOptions gOpts;

// ---------------------------------------------------------------------------------------------------
// A lock for coroutines on the one network thread: holding it across a write never blocks the thread.

class AsyncLock {
public:
    // A one-slot channel: the lock is held while the slot is full, so a second lock() suspends in
    // async_send until unlock() empties it.
    explicit AsyncLock(const asio::any_io_executor& ex) : slot_(ex, 1) {}
    asio::awaitable<void> lock() {
        error_code none;
        co_await slot_.async_send(none, asio::use_awaitable);
    }
    void unlock() {
        // Taking the held value lets one waiting sender complete; on an empty slot this does
        // nothing.
        slot_.try_receive([](error_code) {});
    }

private:
    asio::experimental::channel<void(error_code)> slot_;
};

struct Unlocker {
    AsyncLock& l;
    ~Unlocker() { l.unlock(); }
};

// ---------------------------------------------------------------------------------------------------
// Extension sockets: a minimal RFC 6455 server side. Inbound messages are never kept; the only message
// the program sends is the scan push.

struct ExtConn {
    explicit ExtConn(tcp::socket s) : sock(std::move(s)), writeLock(sock.get_executor()) {}
    tcp::socket sock;
    AsyncLock writeLock;  // one frame on the wire at a time (scan push, pong, close answer)
    bool closed = false;

    // closed makes this idempotent. Closing also makes the pending read in extReader fail, which
    // ends that reader.
    void close() {
        if (closed) return;
        closed = true;
        error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }
};

struct ExtConns {
    std::mutex mu;  // membership only; never held across a suspension
    std::set<std::shared_ptr<ExtConn>> conns;
    std::unique_ptr<AsyncLock> broadcastLock;  // serialises whole broadcasts

    void add(const std::shared_ptr<ExtConn>& c) {
        std::lock_guard lock(mu);
        conns.insert(c);
    }
    void remove(const std::shared_ptr<ExtConn>& c) {
        std::lock_guard lock(mu);
        conns.erase(c);
    }
    // A copy, so a broadcast can await writes without holding mu.
    std::vector<std::shared_ptr<ExtConn>> list() {
        std::lock_guard lock(mu);
        return {conns.begin(), conns.end()};
    }
};

ExtConns& extConns() {
    static ExtConns r;
    return r;
}

// Builds an unmasked final frame: FIN plus opcode, then the length in 7 bits, or 126 and 16 bits,
// or 127 and 64 bits, big-endian. A 300-byte text payload starts 0x81, 126, 0x01, 0x2C.
std::string frameOf(unsigned opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    const uint64_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        f.push_back(126);
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(127);
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    f.append(payload);
    return f;
}

// Writes one frame within the write time limit; a write that overruns closes the connection.
asio::awaitable<bool> writeFrame(std::shared_ptr<ExtConn> c, unsigned opcode, std::string_view payload) {
    std::string frame = frameOf(opcode, payload);
    co_await c->writeLock.lock();
    Unlocker unlock{c->writeLock};
    if (c->closed) co_return false;
    // If the timer fires first, its handler closes the socket, which aborts the write with an
    // error; a cancelled timer gets an error code and leaves the socket alone.
    asio::steady_timer timer(c->sock.get_executor());
    timer.expires_after(gOpts.extWriteTimeout);
    timer.async_wait([c](error_code ec) {
        if (!ec) c->close();
    });
    auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(frame), nothrow);
    timer.cancel();
    // A write that completed after the timer had already closed the connection still counts as
    // failure.
    co_return !ec && !c->closed;
}

// Reads frames from the socket, starting with bytes that arrived behind the handshake.
class FrameReader {
public:
    FrameReader(tcp::socket& s, std::string initial) : s_(s), buf_(std::move(initial)) {}

    // Reads until at least n bytes are buffered; false once the socket errors or closes.
    asio::awaitable<bool> need(std::size_t n) {
        char tmp[8192];
        while (buf_.size() < n) {
            auto [ec, k] = co_await s_.async_read_some(asio::buffer(tmp), nothrow);
            if (ec) co_return false;
            buf_.append(tmp, k);
        }
        co_return true;
    }
    unsigned char at(std::size_t i) const { return static_cast<unsigned char>(buf_[i]); }
    // Returns n bytes from offset and drops everything up to their end, so take(header, 4) removes
    // header and mask together and the payload then starts at 0.
    std::string take(std::size_t offset, std::size_t n) {
        std::string out = buf_.substr(offset, n);
        buf_.erase(0, offset + n);
        return out;
    }

private:
    tcp::socket& s_;
    std::string buf_;
};

// Reads one extension's frames until it closes, errs or breaks a framing rule, then unregisters
// and closes it. Data frames are checked for order and size and dropped; pings get pongs and a
// close gets its status echoed.
asio::awaitable<void> extReader(std::shared_ptr<ExtConn> c, std::string initial) {
    FrameReader r(c->sock, std::move(initial));
    bool inMessage = false;
    uint64_t messageSize = 0;
    for (;;) {
        if (!co_await r.need(2)) break;
        const bool fin = r.at(0) & 0x80;
        const unsigned rsv = r.at(0) & 0x70;
        const unsigned op = r.at(0) & 0x0F;
        const bool masked = r.at(1) & 0x80;
        uint64_t len = r.at(1) & 0x7F;
        std::size_t header = 2;
        // No extension was agreed, and a client must mask every frame.
        if (rsv != 0 || !masked) break;
        if (len == 126) {
            if (!co_await r.need(4)) break;
            len = (uint64_t(r.at(2)) << 8) | r.at(3);
            header = 4;
        } else if (len == 127) {
            if (!co_await r.need(10)) break;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | r.at(2 + i);
            header = 10;
        }
        // Control frames must be unfragmented, at most 125 bytes, and only close, ping or pong.
        if (op >= 8) {
            if (!fin || len > 125 || (op != 8 && op != 9 && op != 10)) break;
        } else {
            if (op > 2) break;
            if ((op == 0) != inMessage) break;  // a continuation needs a message, a new message none
            // Sizes add up over fragments: three 40 KiB frames count 120 KiB against
            // extMaxInbound, and the count resets on the final frame.
            messageSize += len;
            if (messageSize > gOpts.extMaxInbound) break;
            inMessage = !fin;
            if (fin) messageSize = 0;
        }
        // A whole frame is the header, 4 mask bytes, then the payload.
        if (!co_await r.need(header + 4 + len)) break;
        std::string mask = r.take(header, 4);
        std::string payload = r.take(0, len);
        if (op < 8) continue;  // data is read and dropped
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        if (op == 9) {
            (void)co_await writeFrame(c, 0xA, payload);
        } else if (op == 8) {
            // Answer with the same status code and no reason text; that ends the socket.
            std::string code = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
            // A one-byte close body cannot hold a status code and gets no answer; an empty body is
            // answered with an empty close.
            if (payload.size() != 1) (void)co_await writeFrame(c, 0x8, code);
            break;
        }
    }
    extConns().remove(c);
    c->close();
}

// Computes Sec-WebSocket-Accept: SHA-1 of the key plus the protocol's fixed suffix,
// base64-encoded. EVP_EncodeBlock writes 28 characters and a NUL for the 20-byte digest, which
// fits the 29-byte buffer.
std::string websocketAccept(std::string_view key) {
    std::string in(key);
    in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A 16-byte nonce encodes to 22 base64 characters followed by two padding signs; any other shape
// is refused.
bool isStandardBase64Of16(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (char ch : key.substr(0, 22)) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                  ch == '+' || ch == '/';
        if (!ok) return false;
    }
    return true;
}

// Searches every instance of the header and every comma-separated token, ignoring case, so
// "keep-alive, Upgrade" matches upgrade.
bool headerListsToken(const Request& req, http::field f, std::string_view token) {
    auto range = req.equal_range(f);
    for (auto it = range.first; it != range.second; ++it) {
        for (const auto& t : http::token_list(it->value())) {
            if (beast::iequals(t, token)) return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// HTTP

template <class Name>
std::string firstHeader(const Request& req, Name f) {
    auto it = req.find(f);
    return it == req.end() ? std::string() : std::string(it->value());
}

CallerHeaders callerHeaders(const Request& req) {
    return CallerHeaders{firstHeader(req, http::field::origin), firstHeader(req, http::field::referer),
                         firstHeader(req, "Sec-Fetch-Site")};
}

bool fromLocalHost(const Request& req) {
    return localHost(req.count(http::field::host), firstHeader(req, http::field::host));
}

Response plainError(const Request& req, http::status status, std::string_view message) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(message) + "\n";
    // Keep-alive follows the request, so a refusal on a kept-alive connection lets the session
    // read the next request.
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

Response okResponse(const Request& req, std::string_view contentType, std::string body) {
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, contentType);
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

std::string pathOf(std::string_view target) {
    auto q = target.find('?');
    return std::string(target.substr(0, q));
}

// The event stream: one message at once, then one per change signal, until the client goes away.
asio::awaitable<void> watchClose(tcp::socket& sock, std::shared_ptr<ChangeQueue> q,
                                 std::shared_ptr<bool> ended) {
    // Reads and discards until the client closes or errs, then sets the flag and signals the queue
    // so serveEvents wakes from receive and stops.
    char tmp[1024];
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(tmp), nothrow);
        if (ec) break;
    }
    *ended = true;
    q->trySend();
}

asio::awaitable<void> serveEvents(beast::tcp_stream& stream, const Request& req, State& state) {
    // HTTP/1.1 streams chunks on a kept-alive connection; HTTP/1.0 writes raw bytes and marks the
    // connection to close, so the body ends when the socket does.
    const bool chunked = req.version() >= 11;
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    if (chunked) {
        res.chunked(true);
    } else {
        res.keep_alive(false);
    }
    http::response_serializer<http::empty_body> sr{res};
    auto [hec, hn] = co_await http::async_write_header(stream, sr, nothrow);
    if (hec) co_return;

    auto ex = co_await asio::this_coro::executor;
    auto q = std::make_shared<ChangeQueue>(ex);
    auto ended = std::make_shared<bool>(false);
    // A change between this subscribe and the first write waits in the queue, so it still yields
    // one more message.
    state.subscribe(q);
    asio::co_spawn(ex, watchClose(stream.socket(), q, ended), asio::detached);

    const std::string chunk = std::string(kEventMessage);
    for (;;) {
        // Write errors are ignored: the stream ends when the client's side of the connection ends.
        if (chunked) {
            co_await asio::async_write(stream.socket(), http::make_chunk(asio::buffer(chunk)), nothrow);
        } else {
            co_await asio::async_write(stream.socket(), asio::buffer(chunk), nothrow);
        }
        // Signals coalesce in the queue, so a burst of changes gives one message per wake.
        co_await q->receive();
        if (*ended) break;
    }
    // The session then returns without its own shutdown; the stream's destructor closes the
    // socket.
    state.unsubscribe(q);
}

// The extension socket's opening handshake; refusals are answered as plain text with the version header.
asio::awaitable<void> serveExt(beast::tcp_stream& stream, beast::flat_buffer& buffer, const Request& req) {
    // Every refusal carries the version header, so a client speaking another version learns which
    // one is served.
    auto refuse = [&](http::status st, std::string_view msg) {
        Response res = plainError(req, st, msg);
        res.set("Sec-Websocket-Version", "13");
        return res;
    };
    std::optional<Response> refusal;
    // Checks run in order and the first failure picks the status: a POST with correct upgrade
    // headers gets 405 before its origin is looked at.
    if (!headerListsToken(req, http::field::connection, "upgrade") ||
        !headerListsToken(req, http::field::upgrade, "websocket")) {
        refusal = refuse(http::status::bad_request, "Bad Request");
    } else if (req.method() != http::verb::get) {
        refusal = refuse(http::status::method_not_allowed, "Method Not Allowed");
    } else if (!headerListsToken(req, http::field::sec_websocket_version, "13")) {
        refusal = refuse(http::status::bad_request, "Bad Request");
    } else if (!fromLocalHost(req) || !extensionOrigin(callerHeaders(req))) {
        refusal = refuse(http::status::forbidden, "Forbidden");
    } else if (!isStandardBase64Of16(firstHeader(req, http::field::sec_websocket_key))) {
        refusal = refuse(http::status::bad_request, "Bad Request");
    }
    if (refusal) {
        // A refusal always ends the connection, even when the request asked to keep it alive.
        refusal->keep_alive(false);
        co_await http::async_write(stream, *refusal, nothrow);
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    }

    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocketAccept(firstHeader(req, http::field::sec_websocket_key)) + "\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream.socket(), asio::buffer(answer), nothrow);
    if (ec) co_return;
    // Bytes the parser read past the request may already be the client's first frames, so they
    // seed the frame reader.
    std::string initial(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    // release_socket takes the socket out of the Beast stream, so the session ends without
    // touching it and the connection lives on in the registry and the reader.
    auto conn = std::make_shared<ExtConn>(stream.release_socket());
    extConns().add(conn);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, extReader(conn, std::move(initial)), asio::detached);
}

// Handles one connection's requests in order until an error, a close, or a handoff to the event
// stream or the extension socket.
asio::awaitable<void> session(tcp::socket sock, State& state) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxRequestBody);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
        if (ec) {
            // Only Beast HTTP parse errors get a 400; a client closing between requests
            // (end_of_stream), cutting one off (partial_message) or a socket error just ends the
            // session.
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                // A malformed request: say so and hang up.
                Request dummy;
                // Version 1.1 without keep-alive makes the 400 go out with Connection: close.
                dummy.version(11);
                dummy.keep_alive(false);
                Response res = plainError(dummy, http::status::bad_request, "Bad Request");
                co_await http::async_write(stream, res, nothrow);
            }
            break;
        }
        Request req = parser.release();
        const std::string path = pathOf(req.target());

        // /ext always hands off, refused or not; /events hands off only when accepted, otherwise
        // it falls through to the 403 below.
        if (path == "/events" || path == "/ext") {
            if (path == "/ext") {
                co_await serveExt(stream, buffer, req);
                co_return;
            }
            if (fromLocalHost(req) && trustedCaller(callerHeaders(req))) {
                co_await serveEvents(stream, req, state);
                co_return;
            }
        }

        Response res;
        // Only these routes check the caller; the page and 404s are served to any request.
        if (path == "/state" || path == "/qr.png" || path == "/events") {
            if (!fromLocalHost(req) || !trustedCaller(callerHeaders(req))) {
                res = plainError(req, http::status::forbidden, "forbidden");
            } else if (path == "/state") {
                // The snapshot is a copy: it is encoded after the State's lock has been released.
                res = okResponse(req, "application/json", snapshotJson(state.snapshot()) + "\n");
            } else {
                auto png = qrPng(std::string(kQrPrefix) + state.pairCode());
                res = png ? okResponse(req, "image/png", std::move(png.value()))
                          : plainError(req, http::status::internal_server_error, "qr");
            }
        } else if (path == "/") {
            res = okResponse(req, "text/html; charset=utf-8", std::string(kStatusPage));
        } else {
            res = plainError(req, http::status::not_found, "404 page not found");
        }

        // HEAD gets the same status and headers, including the body's Content-Length, with no
        // body.
        if (req.method() == http::verb::head) {
            http::response_serializer<http::string_body> sr{res};
            auto [wec, wn] = co_await http::async_write_header(stream, sr, nothrow);
            if (wec) break;
        } else {
            auto [wec, wn] = co_await http::async_write(stream, res, nothrow);
            if (wec) break;
        }
        // A response without keep-alive, such as one to an HTTP/1.0 request that did not ask for
        // it, ends the session.
        if (res.need_eof()) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Errors that leave the listening socket usable; any other ends the program through fatal.
bool temporaryAcceptError(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_reset;
}

}  // namespace

// Made on the first broadcast from the caller's executor and reused after, so broadcasts run one
// after another.
asio::awaitable<void> extBroadcast(std::string message) {
    auto& reg = extConns();
    if (!reg.broadcastLock)
        reg.broadcastLock = std::make_unique<AsyncLock>(co_await asio::this_coro::executor);
    co_await reg.broadcastLock->lock();
    Unlocker unlock{*reg.broadcastLock};
    // Connections added after the list was taken miss this message; a failed write closes the
    // socket, which also ends its reader.
    for (const auto& c : reg.list()) {
        if (!co_await writeFrame(c, 0x1, message)) {
            c->close();
            reg.remove(c);
        }
    }
}

asio::awaitable<void> serveUI(tcp::acceptor acceptor, State& state, ServeOptions opts) {
    gOpts = opts;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(nothrow);
        if (ec) {
            if (temporaryAcceptError(ec)) {
                // Out of descriptors or a client that gave up: pause briefly and go on accepting.
                asio::steady_timer pause(ex, std::chrono::milliseconds(50));
                co_await pause.async_wait(nothrow);
                continue;
            }
            fatal("serve: " + ec.message());
        }
        asio::co_spawn(ex, session(std::move(sock), state), asio::detached);
    }
}

}  // namespace kelm::web
