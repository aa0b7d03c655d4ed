#pragma once
// The relay link: keeps the one WebSocket to the pairing service, mirrors its progress in the State,
// decrypts and acknowledges scans, and hands them to the extension push.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/error.hpp"
#include "pairing/device_key.hpp"
#include "pairing/registration.hpp"

namespace kelm {

class State;

struct RelayTimings {
    std::chrono::nanoseconds pauseAfterError = kRelayPauseAfterError;  // after a failed mine or dial
    std::chrono::nanoseconds pause = kRelayPause;                      // after every other cycle
    std::chrono::nanoseconds readDeadline = kRelayReadDeadline;        // renewed by every data message
    std::chrono::nanoseconds pingInterval = kRelayPingInterval;
};

// One open relay socket.
class RelayLink {
public:
    virtual ~RelayLink() = default;
    // The next whole data message; any failure ends the link.
    virtual boost::asio::awaitable<Result<std::string>> read() = 0;
    // One text message; concurrent writers take turns.
    virtual boost::asio::awaitable<Status> write(std::string text) = 0;
    virtual void setReadDeadline(std::chrono::nanoseconds fromNow) = 0;
    // Closes the connection without a close frame.
    virtual void close() = 0;
};

// What the relay link asks of the rest of the world. The real one talks to the pairing service, the
// extension sockets and the browser; tests stand in for it.
class RelayPeers {
public:
    virtual ~RelayPeers() = default;
    virtual boost::asio::awaitable<Result<MineReply>> mine(const Config& config) = 0;
    virtual boost::asio::awaitable<Result<Config>> registerIdentity(const DeviceKey& key, State& state) = 0;
    virtual boost::asio::awaitable<Result<std::shared_ptr<RelayLink>>> dial(const Config& config) = 0;
    virtual boost::asio::awaitable<void> extBroadcast(std::string message) = 0;
    virtual void openPage() = 0;
};

// The pairing service, web::extBroadcast and openBrowser on the page address.
RelayPeers& servicePeers();

// "wss://" + the base's host part + "/api/kelms/ws?token=" + the token as stored + "&v=" + the version.
std::string relaySocketUrl(std::string_view serviceBase, std::string_view token);

// The acknowledgement text: {"id":…,"ok":…,"type":"ack"} and a line feed.
std::string ackJson(std::string_view id, bool ok);

// Runs for ever on the calling coroutine's executor, with the real peers and durations.
boost::asio::awaitable<void> relay(Config config, DeviceKey key, State& state);
boost::asio::awaitable<void> relay(Config config, DeviceKey key, State& state, RelayPeers& peers,
                                   RelayTimings timings);

}  // namespace kelm
