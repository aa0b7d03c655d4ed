#pragma once
// The local HTTP server on 127.0.0.1:4780: the status page, the State as JSON, the pairing QR code, the
// event stream and the extension sockets.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

#include "core/constants.hpp"

namespace kelm {
class State;
}

namespace kelm::web {

struct ServeOptions {
    // A write to an extension socket that takes longer is abandoned and the socket closed, so one stuck
    // extension cannot hold up the scan push.
    std::chrono::nanoseconds extWriteTimeout = kExtWriteTimeout;
    // Inbound extension messages are discarded; one larger than this closes the socket.
    std::size_t extMaxInbound = kExtMaxInbound;
};

// Serves on the bound listener. When accepting fails for good, logs the error and ends the process with
// status 1; it never returns otherwise.
boost::asio::awaitable<void> serveUI(boost::asio::ip::tcp::acceptor acceptor, State& state,
                                     ServeOptions opts = {});

}  // namespace kelm::web
