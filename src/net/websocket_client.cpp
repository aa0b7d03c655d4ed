/*
 * Opens a TLS WebSocket over a Transport, which supplies the connected stream, one absolute
 * deadline and the failure texts, and then reads and writes whole messages on it. dial gives the
 * opening its own deadline and lifts it once the handshake succeeds. After that, the deadline
 * moves only when setReadDeadline is called. Every operation checks the transport's timeout flag
 * as well as the error code, and copies the shared Impl first so the stream outlives the WebSocket
 * object while the call is suspended.
 */
#include "net/websocket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/transport.hpp"
#include "net/url.hpp"

namespace kelm::net {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
// Completions come back as tuples holding the error code instead of throwing.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct WebSocket::Impl {
    Impl(std::shared_ptr<detail::Transport> t, const asio::any_io_executor& ex)
        : transport(std::move(t)), ws(transport->stream()), writeLock(ex, 1) {}

    std::shared_ptr<detail::Transport> transport;
    websocket::stream<detail::TlsStream&> ws;
    // Holding the one slot is holding the lock: a second writer's send waits until the first takes it out.
    asio::experimental::channel<void(error_code)> writeLock;
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<Result<std::shared_ptr<WebSocket>>> WebSocket::dial(std::string url, DialOptions opts) {
    auto ex = co_await asio::this_coro::executor;
    const std::string context = "dial " + redactUrl(url);
    auto u = parseUrl(url);
    if (!u) co_return wrap(context, u.error());
    if (u->scheme != "wss") co_return Error{context + ": unsupported scheme \"" + u->scheme + "\""};

    auto transport = std::make_shared<detail::Transport>(ex);
    transport->setDeadline(std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.openTimeout));
    if (auto st = co_await transport->open(*u); !st) co_return wrap(context, st.error());

    auto impl = std::make_shared<Impl>(transport, ex);
    impl->ws.read_message_max(opts.maxMessage);
    websocket::response_type res;
    auto [ec] = co_await impl->ws.async_handshake(res, u->hostHeader(), u->target, kUse);
    // A passed deadline counts as failure even when the handshake call itself returned no error.
    if (ec || transport->timedOut()) {
        // A declined upgrade reports the HTTP status the server answered with, unless the deadline
        // had already passed.
        if (!transport->timedOut() && ec == websocket::error::upgrade_declined) {
            co_return Error{context + ": handshake: status " + std::to_string(res.result_int())};
        }
        co_return wrap(context, transport->failure("handshake", ec));
    }
    // Lifts the opening deadline; from here on only setReadDeadline sets one.
    transport->setDeadline(detail::SteadyTime::max());
    co_return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

asio::awaitable<Result<std::string>> WebSocket::read() {
    // The local copy keeps Impl alive across the suspension even if the WebSocket is destroyed in
    // the meantime.
    auto impl = impl_;
    boost::beast::flat_buffer buf;
    auto [ec, n] = co_await impl->ws.async_read(buf, kUse);
    if (ec || impl->transport->timedOut()) co_return impl->transport->failure("read", ec);
    co_return boost::beast::buffers_to_string(buf.data());
}

asio::awaitable<Status> WebSocket::writeText(std::string text) {
    auto impl = impl_;
    error_code none;
    // Filling the channel's single slot takes the lock. A concurrent writer's send suspends here
    // until the slot is emptied again.
    auto [lec] = co_await impl->writeLock.async_send(none, kUse);
    if (lec) co_return Error{"write: " + lec.message()};
    struct Unlock {
        Impl& impl;
        // Runs on every return after the lock was taken, success or failure, and empties the slot
        // so the next queued writer proceeds.
        ~Unlock() {
            impl.writeLock.try_receive([](error_code) {});
        }
    } unlock{*impl};
    // Marks outgoing frames as text rather than binary.
    impl->ws.text(true);
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text), kUse);
    if (ec || impl->transport->timedOut()) co_return impl->transport->failure("write", ec);
    co_return Status{};
}

void WebSocket::setReadDeadline(std::chrono::nanoseconds fromNow) {
    impl_->transport->setDeadline(std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(fromNow));
}

void WebSocket::close() {
    impl_->transport->close();
}

}  // namespace kelm::net
