#pragma once
// Inside src/net only: a verified TLS connection to a host, opened directly or through the environment's
// proxy, with one absolute deadline that closes the connection when it passes. Heavy includes stay here,
// away from the rest of the program.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "net/url.hpp"

namespace kelm::net::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using SteadyTime = std::chrono::steady_clock::time_point;

// Always held by a shared_ptr: the deadline's handler only keeps a weak one.
class Transport : public std::enable_shared_from_this<Transport> {
public:
    explicit Transport(const boost::asio::any_io_executor& ex);
    ~Transport();

    TlsStream& stream() { return stream_; }

    // Closes the connection at `t` (or never, for the steady clock's maximum). Replaces any earlier one.
    void setDeadline(SteadyTime t);
    bool timedOut() const { return timedOut_; }

    // Resolves, connects (through a CONNECT tunnel when the environment names a proxy for the host) and
    // completes a TLS handshake that verifies the chain and the host name.
    boost::asio::awaitable<Status> open(const Url& url);

    // Closes the TCP connection without any goodbye; pending operations end with an error.
    void close();

    // An error text for a failed operation: "what: timed out" once the deadline has passed.
    Error failure(std::string_view what, const boost::system::error_code& ec) const;

private:
    boost::asio::awaitable<Status> connectTcp(const std::string& host, unsigned short port);
    boost::asio::awaitable<Status> tunnel(const Url& url, const std::string& authorization);

    std::shared_ptr<boost::asio::ssl::context> ctx_;
    boost::asio::ip::tcp::resolver resolver_;
    TlsStream stream_;
    boost::asio::steady_timer deadline_;
    bool timedOut_ = false;
};

}  // namespace kelm::net::detail
