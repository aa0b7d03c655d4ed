#pragma once
// A wss:// client for the relay socket: the opening (TCP, proxy, TLS, handshake) under one time limit,
// no extra request headers, no subprotocol, no compression; whole messages read under a size cap and an
// absolute read deadline that only the caller renews; text writes one at a time.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/constants.hpp"
#include "core/error.hpp"

namespace kelm::net {

// A larger inbound message ends the connection like a read failure.
inline constexpr std::size_t kWsMaxMessage = 16 * 1024 * 1024;

struct DialOptions {
    std::chrono::nanoseconds openTimeout = kDialTimeout;
    std::size_t maxMessage = kWsMaxMessage;
};

class WebSocket {
public:
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Opens the socket on the calling coroutine's executor. Error texts carry the address without its
    // query, which holds the token.
    static boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> dial(std::string url,
                                                                           DialOptions opts = {});

    // The next whole data message, text or binary. Pings are answered and close frames end reading,
    // inside; neither renews the read deadline.
    boost::asio::awaitable<Result<std::string>> read();

    // Writes one text message. Writers queue: two messages never interleave on the connection.
    boost::asio::awaitable<Status> writeText(std::string text);

    // From now on the connection closes when `fromNow` has passed without another call.
    void setReadDeadline(std::chrono::nanoseconds fromNow);

    // Closes the TCP connection without a close frame; pending reads and writes fail.
    void close();

private:
    struct Impl;
    explicit WebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelm::net
